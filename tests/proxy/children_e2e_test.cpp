// Proxy mode end to end with real children: the shipped flxclient as the proxy, one child
// flxclient per device, the stand-in's flow server behind them. Three devices send v9, IPFIX
// and sFlow from 127.0.0.2-4; a fourth, limited to 1000 flows/s, is offered ten times that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"
#include "support/standin_proc.h"

namespace {

using namespace std::chrono_literals;
namespace ts = flx::testsupport;
using Json = nlohmann::json;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-children-token";

template <typename F>
bool eventually(F f, int tries) {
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

// Sends from a loopback alias; the flows sent, or -1.
int64_t flowgen(int port, const Device& d, const std::vector<std::string>& extra) {
  ts::TempDir dir("flx_children_flowgen");
  std::vector<std::string> args = {FLX_FLOWGEN, "-dst=127.0.0.1:" + std::to_string(port),
                                   "-src=" + d.src, "-proto=" + d.proto, "-json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto j = Json::parse(ts::Run(args, dir.path), nullptr, false);
  return j.is_object() ? j.value("flows", int64_t(-1)) : -1;
}

// The records the flow server decoded, per sender id.
std::map<std::string, std::vector<Json>> recordsBySender(const std::string& path) {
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

TEST(ProxyChildren, EachDeviceReachesTheFlowServerThroughItsChild) {
  const int64_t base = 100000 + (getpid() % 100000) * 10;
  std::vector<Device> devs = {
      {base + 1, "v9dev" + std::to_string(getpid()), "127.0.0.2", "netflow.v9", "v9", 1000000},
      {base + 2, "ixdev" + std::to_string(getpid()), "127.0.0.3", "ipfix", "ipfix", 1000000},
      {base + 3, "sfdev" + std::to_string(getpid()), "127.0.0.4", "sflow", "sflow", 1000000},
      {base + 4, "capped" + std::to_string(getpid()), "127.0.0.5", "netflow.v9", "v9", 1000},
  };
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
  ts::TempDir work("flx_children_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  // Even: a port pair for each child and as many again for children started anew.
  int childBase = ts::FreeLoopbackPorts(4 * int(devs.size()));
  std::string pid = std::to_string(getpid());
  std::string cid = "9:e2echildren" + pid + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-base_port=" + std::to_string(childBase), "-metrics=none", "-servers=" + standin.BaseURL(),
       "-tag_url=" + standin.BaseURL(), "-sampleInterval=1000", "-healthcheck=off"},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  // Every child of this run is ended at the end (the proxy leaves its children running),
  // through its own pid file; a graceful stop would retry its posts to the stopped stand-in.
  auto stopChildren = [&] {
    for (const auto& d : devs) {
      std::string pf = "/tmp/flxclient." + d.ClientId() + ".pid";
      int cpid = std::atoi(ts::Slurp(pf).c_str());
      if (cpid <= 1) continue;
      kill(cpid, SIGKILL);
      eventually([&] { return kill(cpid, 0) != 0; }, 100);
      ::unlink(pf.c_str());
    }
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    kill(px, SIGTERM);
    ts::WaitExitCode(px, 10s);
    stopChildren();
    ::unlink(("/tmp/flxproxy_agent." + cid + ".pid").c_str());
  }};
  std::this_thread::sleep_for(300ms);
  // A first burst from each device makes its sender and child (detection packets are not
  // delivered); then wait until every child posts.
  for (const auto& d : devs) ASSERT_GT(flowgen(port, d, {"-count=50"}), 0) << d.name;
  ASSERT_TRUE(eventually(
      [&] {
        auto by = recordsBySender(flows);
        for (const auto& d : devs)
          if (!by.count(d.ClientId())) return false;
        return true;
      },
      600))
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);
  std::this_thread::sleep_for(1500ms);  // the burst's replay is over
  auto before = recordsBySender(flows);

  // Exact per device: every flow arrives once, at its child's flow server post.
  std::map<std::string, int64_t> sent;
  for (size_t i = 0; i < 3; i++)
    sent[devs[i].ClientId()] =
        flowgen(port, devs[i], {"-count=3000", "-rate=20000", "-seed=" + std::to_string(7 + i)});
  // The capped device: 10 000 flows/s for 3 s against a budget of 1000 per 1-s interval.
  int64_t cappedSent = flowgen(port, devs[3], {"-rate=10000", "-duration=3", "-seed=99"});
  ASSERT_GT(cappedSent, 20000);
  ASSERT_TRUE(eventually(
      [&] {
        auto by = recordsBySender(flows);
        for (size_t i = 0; i < 3; i++) {
          auto id = devs[i].ClientId();
          if (int64_t(by[id].size() - before[id].size()) < sent[id]) return false;
        }
        return true;
      },
      400));
  std::this_thread::sleep_for(3s);  // the capped device's last intervals
  auto after = recordsBySender(flows);
  for (size_t i = 0; i < 3; i++) {
    auto id = devs[i].ClientId();
    auto& recs = after[id];
    std::set<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>> distinct;
    for (size_t k = before[id].size(); k < recs.size(); k++) {
      const auto& r = recs[k];
      EXPECT_EQ(r.value("deviceId", int64_t(0)), devs[i].id);
      distinct.insert({r.value("ipv4SrcAddr", int64_t(0)), r.value("ipv4DstAddr", int64_t(0)),
                       r.value("l4SrcPort", int64_t(0)), r.value("l4DstPort", int64_t(0)),
                       r.value("inBytes", int64_t(0))});
    }
    EXPECT_EQ(int64_t(recs.size() - before[id].size()), sent[id]) << id;
    EXPECT_EQ(int64_t(distinct.size()), sent[id]) << id << ": duplicated or lost flows";
  }
  // The capped device: about the budget kept, each record's rate scaled so that the sum of
  // sample rates stands for what was offered.
  auto& capped = after[devs[3].ClientId()];
  size_t kept = capped.size() - before[devs[3].ClientId()].size();
  double represented = 0;
  for (size_t k = before[devs[3].ClientId()].size(); k < capped.size(); k++)
    represented += capped[k].value("sampleRate", 0.0) / 100.0;
  EXPECT_LT(kept, size_t(cappedSent / 4)) << "the budget held";
  EXPECT_GT(kept, 1000u);
  EXPECT_NEAR(represented, double(cappedSent), 0.25 * double(cappedSent))
      << "kept " << kept << " of " << cappedSent;
}

}  // namespace
