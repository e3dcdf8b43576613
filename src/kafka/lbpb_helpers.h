// Hand-written operations on the load balancer's messages (proto/lbpb): the age of a device's
// last update, its expected flow rate, its relay names, equality and deep copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lbpb/lbpb.pb.h"
#include "runtime/clock.h"

namespace flx::kafka {

// True when the device's last update lies strictly after t minus 15 minutes.
bool RecentUpdate(const lbpb::Device& d, runtime::TimePoint t);
// The moment of the device's last update.
runtime::TimePoint LastUpdate2Time(const lbpb::Device& d);
// MaxFps when it is not 0, else PlanFps.
int32_t ExpectedFps(const lbpb::Device& d);
// Every relay name, whatever its flag, in no fixed order.
std::vector<std::string> RelayNamesList(const lbpb::Device& d);
// Equal in every field but the unknown ones, relay maps included.
bool Equal(const lbpb::Device& a, const lbpb::Device& b);
// The same relay names with the same flags.
bool EqualRelays(const lbpb::Device& a, const lbpb::Device& b);
// The name of the destination's node; "" when it has none.
std::string Name(const lbpb::Dest& d);
// Equal in every field; the nodes by their contents (both absent, or the same name and flag).
bool Equal(const lbpb::Dest& a, const lbpb::Dest& b);

// Deep copies (sharing nothing with the source); null for null.
std::unique_ptr<lbpb::MoveRequest> Copy(const lbpb::MoveRequest* m);
std::unique_ptr<lbpb::Device> Copy(const lbpb::Device* d);
std::unique_ptr<lbpb::Dest> Copy(const lbpb::Dest* d);
std::unique_ptr<lbpb::Node> Copy(const lbpb::Node* n);

}  // namespace flx::kafka
