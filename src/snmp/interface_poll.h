// One interface poll: the 22 interface columns walked in order into one InterfaceData per
// ifIndex (addresses, VRFs, stack, LLDP neighbours), alias inheritance and the QFX copy rule, the
// busiest-interface filter, the diff against the API's listing, and the "snmp" upload request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/client_metrics.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "snmp/device_data.h"
#include "snmp/session.h"
#include "snmp/tracker.h"

namespace flx::snmp {

inline constexpr size_t MAX_SNMP_LEN = 128;

// One VPN routing and forwarding instance as the device reports it.
struct vrf {
  std::string Name, Descr, RD, RT;
  uint64_t ExtRD = 0;
};

// What survives from poll to poll in a process: the VRF records and whether the system group
// has been uploaded.
struct InterfacePollState {
  std::map<std::string, vrf> vrfs;
  bool got1timeData = false;
  // The lines of single rows an agent's answer may repeat for every row of every poll: each the
  // first of a minute, then the count (made at the first poll, on its logger).
  std::shared_ptr<runtime::LimitedLogSet> rowLines;
};

// Hands every polled interface (before the busiest-interface filter) to a publisher.
using InterfacePollSubmitter = std::function<void(const InterfaceMap&)>;

runtime::Result<APIRequest> PollSNMPInterface(runtime::Logger& log,
                                              InterfaceTracker& interfaceTracker, Session& server,
                                              const DeviceData* lastRunData,
                                              metrics::ClientMetrics* mets, int64_t companyId,
                                              const InterfacePollSubmitter& submitter,
                                              InterfacePollState& state, Env& env);

// The part of a description before its first "."; "" when it has none.
std::string parentInterfaceDescriptionFromDescription(std::string_view description);
// A route distinguisher as its 64-bit form (type in the top 16 bits); 0 for other text.
uint64_t getVRFExtRD(std::string_view rd);

}  // namespace flx::snmp
