// What the proxy's end-to-end tests with real children share: devices in the stand-in, the
// generator, the records the flow server decoded, and stopping the proxy and its children.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/peer_harness.h"
#include "support/process.h"

namespace flx::proxy::e2e {

namespace ts = flx::testsupport;
using Json = nlohmann::json;
using namespace std::chrono_literals;

template <typename F>
inline bool eventually(F f, int tries) {
  for (int i = 0; i < tries; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

struct Device {
  int64_t id;
  std::string name, src, flowType, proto;
  int64_t maxFps;
  std::string ClientId() const { return "7:" + name + ":" + std::to_string(id); }
};

// The stand-in's device list: company 7, each device sending from its own address.
inline Json DevicesJson(const std::vector<Device>& devs) {
  Json list = Json::array();
  for (const auto& d : devs)
    list.push_back({{"id", std::to_string(d.id)},
                    {"company_id", "7"},
                    {"device_name", d.name},
                    {"device_flow_type", d.flowType},
                    {"sending_ips", {d.src}},
                    {"max_flow_rate", d.maxFps},
                    {"max_big_flow_rate", 30},
                    {"device_sample_rate", "1"}});
  return list;
}

// Sends from a loopback alias; the flows sent, or -1.
inline int64_t flowgen(int port, const Device& d, const std::vector<std::string>& extra) {
  ts::TempDir dir("flx_children_flowgen");
  std::vector<std::string> args = {FLX_FLOWGEN, "-dst=127.0.0.1:" + std::to_string(port),
                                   "-src=" + d.src, "-proto=" + d.proto, "-json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto j = Json::parse(ts::Run(args, dir.path), nullptr, false);
  return j.is_object() ? j.value("flows", int64_t(-1)) : -1;
}

// Whether the process has ended (a zombie waiting for whoever adopted it counts as ended).
inline bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string st = ts::Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = st.rfind(')');
  return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'Z';
}

// Ends the proxy, then every child of this run (the proxy leaves its children running) through
// the child's own pid file; a graceful stop would retry its posts to the stopped stand-in. All
// children are killed first and then waited for.
inline void stopProxyAndChildren(pid_t px, const std::string& cid,
                                 const std::vector<Device>& devs) {
  kill(px, SIGTERM);
  ts::WaitExitCode(px, 10s);
  std::vector<int> killed;
  for (const auto& d : devs) {
    std::string pf = "/tmp/flxclient." + d.ClientId() + ".pid";
    int cpid = std::atoi(ts::Slurp(pf).c_str());
    ::unlink(pf.c_str());
    if (cpid <= 1) continue;
    kill(cpid, SIGKILL);
    killed.push_back(cpid);
  }
  for (int cpid : killed) eventually([&] { return gone(cpid); }, 100);
  ::unlink(("/tmp/flxproxy_agent." + cid + ".pid").c_str());
  ::unlink(("/tmp/flxproxy_agent." + cid + ".launched").c_str());
}

struct AtEnd {
  std::function<void()> f;
  ~AtEnd() { f(); }
};

// The records the flow server decoded, per sender id.
inline std::map<std::string, std::vector<Json>> recordsBySender(const std::string& path) {
  std::map<std::string, std::vector<Json>> out;
  std::vector<Json> pending;
  std::istringstream in(ts::Slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("batch")) {
      auto& v = out[j.value("sender_id", "")];
      v.insert(v.end(), pending.begin(), pending.end());
      pending.clear();
    } else {
      pending.push_back(std::move(j));
    }
  }
  return out;
}

// What tells one generated flow from another in the decoded records.
using FlowTuple = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>;
inline FlowTuple tupleOf(const Json& r) {
  return FlowTuple{r.value("ipv4SrcAddr", int64_t(0)), r.value("ipv4DstAddr", int64_t(0)),
                   r.value("l4SrcPort", int64_t(0)), r.value("l4DstPort", int64_t(0)),
                   r.value("inBytes", int64_t(0))};
}

// The flow server's records per sender id, less those it held when made (a warm-up's).
class MeasuredRecords {
 public:
  explicit MeasuredRecords(std::string path) : path_(std::move(path)) {
    for (const auto& [id, recs] : recordsBySender(path_))
      for (const auto& r : recs) warm_.insert(tupleOf(r));
  }
  std::map<std::string, std::vector<Json>> operator()() const {
    auto by = recordsBySender(path_);
    for (auto& [id, recs] : by)
      std::erase_if(recs, [&](const Json& r) { return warm_.count(tupleOf(r)) > 0; });
    return by;
  }

 private:
  std::string path_;
  std::set<FlowTuple> warm_;
};

}  // namespace flx::proxy::e2e
