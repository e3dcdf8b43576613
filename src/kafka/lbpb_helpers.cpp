#include "kafka/lbpb_helpers.h"

namespace flx::kafka {

namespace {
template <typename T>
std::unique_ptr<T> copyOf(const T* m) {
  // A message's copy constructor copies every field deeply, unknown fields and maps included.
  return m ? std::make_unique<T>(*m) : nullptr;
}
}  // namespace

runtime::TimePoint LastUpdate2Time(const lbpb::Device& d) {
  return runtime::TimePoint(std::chrono::seconds(d.last_update()));
}

bool RecentUpdate(const lbpb::Device& d, runtime::TimePoint t) {
  return LastUpdate2Time(d) > t - std::chrono::minutes(15);
}

int32_t ExpectedFps(const lbpb::Device& d) { return d.max_fps() != 0 ? d.max_fps() : d.plan_fps(); }

std::vector<std::string> RelayNamesList(const lbpb::Device& d) {
  std::vector<std::string> out;
  out.reserve(d.relay_names_size());
  for (const auto& [name, flag] : d.relay_names()) out.push_back(name);
  return out;
}

bool EqualRelays(const lbpb::Device& a, const lbpb::Device& b) {
  if (a.relay_names_size() != b.relay_names_size()) return false;
  for (const auto& [name, flag] : a.relay_names()) {
    auto it = b.relay_names().find(name);
    if (it == b.relay_names().end() || it->second != flag) return false;
  }
  return true;
}

bool Equal(const lbpb::Device& a, const lbpb::Device& b) {
  return a.cid() == b.cid() && a.did() == b.did() && a.dest() == b.dest() && a.pin() == b.pin() &&
         a.cur_fps() == b.cur_fps() && a.max_fps() == b.max_fps() && a.plan_fps() == b.plan_fps() &&
         a.last_update() == b.last_update() && a.relay_name() == b.relay_name() &&
         a.plan_id() == b.plan_id() && EqualRelays(a, b);
}

std::string Name(const lbpb::Dest& d) { return d.has_node() ? d.node().name() : ""; }

bool Equal(const lbpb::Dest& a, const lbpb::Dest& b) {
  if (a.has_node() != b.has_node()) return false;
  if (a.has_node() && (a.node().name() != b.node().name() || a.node().flag() != b.node().flag())) {
    return false;
  }
  return a.low_fps() == b.low_fps() && a.yellow_fps() == b.yellow_fps() &&
         a.red_fps() == b.red_fps() && a.cur_fps() == b.cur_fps() &&
         a.num_clients() == b.num_clients() && a.state() == b.state() && a.is_full() == b.is_full();
}

std::unique_ptr<lbpb::MoveRequest> Copy(const lbpb::MoveRequest* m) { return copyOf(m); }
std::unique_ptr<lbpb::Device> Copy(const lbpb::Device* d) { return copyOf(d); }
std::unique_ptr<lbpb::Dest> Copy(const lbpb::Dest* d) { return copyOf(d); }
std::unique_ptr<lbpb::Node> Copy(const lbpb::Node* n) { return copyOf(n); }

}  // namespace flx::kafka
