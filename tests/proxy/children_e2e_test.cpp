// Proxy mode end to end with real children: the shipped flxclient as the proxy, one child
// flxclient per device, the stand-in's flow server behind them. Three devices send v9, IPFIX
// and sFlow from 127.0.0.2-4; a fourth, limited to 1000 flows/s, is offered ten times that.
// A device that posts mvflow batches to the proxy's "/flx" reaches the flow server through its
// child's HTTP listener.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "children_e2e_util.h"
#include "record/batch.h"
#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"
#include "support/standin_proc.h"
#include "support/test_cert.h"

namespace {

using namespace flx::proxy::e2e;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-children-token";
constexpr const char* TEE_EMAIL = "tee@example.com";
constexpr const char* TEE_TOKEN = "e2e-tee-token";

// The shipped binary as the proxy of the stand-in's devices: the flow port (and, unless `health`
// is "off", the health port above it), children from childBase on, the fast waits; `extra` flags
// after these. Its output goes to `log`.
pid_t spawnProxy(const ts::StandinProc& standin, const std::string& cid, int port, int childBase,
                 const std::filesystem::path& log, const std::string& health,
                 const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {FLX_CLIENT_BIN,
                                   "-api=" + standin.BaseURL(),
                                   std::string("-api_email=") + EMAIL,
                                   "-client_id=" + cid,
                                   "-port=" + std::to_string(port),
                                   "-base_port=" + std::to_string(childBase),
                                   "-metrics=none",
                                   "-servers=" + standin.BaseURL(),
                                   "-tag_url=" + standin.BaseURL(),
                                   "-healthcheck=" + health};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env = {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return ts::Spawn(args, log, env);
}

// Whether the proxy logging to `log` reads its flow socket (bounded wait).
bool listening(const std::filesystem::path& log) {
  return eventually(
      [&] {
        return ts::Slurp(log.string()).find("ProxyListener.listenUdp (regular flow) running") !=
               std::string::npos;
      },
      400);
}

TEST(ProxyChildren, EachDeviceReachesTheFlowServerThroughItsChild) {
  const int64_t base = 100000 + (getpid() % 100000) * 10;
  std::vector<Device> devs = {
      {base + 1, "v9dev" + std::to_string(getpid()), "127.0.0.2", "netflow.v9", "v9", 1000000},
      {base + 2, "ixdev" + std::to_string(getpid()), "127.0.0.3", "ipfix", "ipfix", 1000000},
      {base + 3, "sfdev" + std::to_string(getpid()), "127.0.0.4", "sflow", "sflow", 1000000},
      {base + 4, "capped" + std::to_string(getpid()), "127.0.0.5", "netflow.v9", "v9", 1000},
  };
  Json list = DevicesJson(devs);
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
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, devs); }};
  // Single-flow datagrams from each device, again and again, until its child posts records:
  // the first ones may reach a proxy that is not listening yet, the detection datagram and
  // what queues behind it while the child starts are not delivered, and the child may not be
  // listening yet either. Every one of them is the same flow (one seed, index 0), so those
  // that arrive late are told apart from the measured flows below.
  auto warmedUp = [&] {
    auto by = recordsBySender(flows);
    for (const auto& d : devs)
      if (by[d.ClientId()].empty()) return false;
    return true;
  };
  const auto warmEnd = std::chrono::steady_clock::now() + 60s;
  while (!warmedUp() && std::chrono::steady_clock::now() < warmEnd) {
    auto by = recordsBySender(flows);
    for (const auto& d : devs)
      if (by[d.ClientId()].empty()) (void)flowgen(port, d, {"-count=1", "-seed=4242"});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(warmedUp()) << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);
  // The records of the measured flows of each device, without the warm-up's.
  MeasuredRecords measuredBySender(flows);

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
        auto by = measuredBySender();
        for (size_t i = 0; i < 3; i++)
          if (int64_t(by[devs[i].ClientId()].size()) < sent[devs[i].ClientId()]) return false;
        return true;
      },
      400));
  // The capped device: about the budget kept, each record's rate scaled so that the sum of
  // sample rates stands for what was offered; its last intervals are the last to arrive.
  auto representedOf = [](const std::vector<Json>& recs) {
    double sum = 0;
    for (const auto& r : recs) sum += r.value("sampleRate", 0.0) / 100.0;
    return sum;
  };
  const double least = 0.75 * double(cappedSent);
  (void)eventually([&] { return representedOf(measuredBySender()[devs[3].ClientId()]) >= least; },
                   400);
  auto after = measuredBySender();
  for (size_t i = 0; i < 3; i++) {
    auto id = devs[i].ClientId();
    const auto& recs = after[id];
    std::set<FlowTuple> distinct;
    for (const auto& r : recs) {
      EXPECT_EQ(r.value("deviceId", int64_t(0)), devs[i].id);
      distinct.insert(tupleOf(r));
    }
    EXPECT_EQ(int64_t(recs.size()), sent[id]) << id;
    EXPECT_EQ(int64_t(distinct.size()), sent[id]) << id << ": duplicated or lost flows";
  }
  const auto& capped = after[devs[3].ClientId()];
  size_t kept = capped.size();
  double represented = representedOf(capped);
  EXPECT_LT(kept, size_t(cappedSent / 4)) << "the budget held";
  EXPECT_GT(kept, 1000u);
  EXPECT_NEAR(represented, double(cappedSent), 0.25 * double(cappedSent))
      << "kept " << kept << " of " << cappedSent;
}

// The pids of the running flxclient processes whose command line names this client id (a
// process that has ended and is not reaped yet has an empty command line: not counted).
std::vector<pid_t> childPids(const std::string& clientId) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ts::Slurp("/proc/" + name + "/cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (argv.empty() || argv[0] != FLX_CLIENT_BIN) continue;
    if (std::find(argv.begin(), argv.end(), "-client_id=" + clientId) != argv.end())
      out.push_back(pid_t(std::atoi(name.c_str())));
  }
  return out;
}

TEST(ProxyChildren, ARestartedProxyEndsWithOneChildPerDevice) {
  // A proxy killed with SIGKILL leaves its children running. The next run must stop them
  // before it starts its own: else both bind the same ports, and with the devices arriving in
  // the other order a device's flows reach the other device's old child.
  const int64_t base = 500000 + (getpid() % 100000) * 10;
  std::vector<Device> devs = {
      {base + 1, "rsa" + std::to_string(getpid()), "127.0.0.2", "netflow.v9", "v9", 1000000},
      {base + 2, "rsb" + std::to_string(getpid()), "127.0.0.3", "netflow.v9", "v9", 1000000},
  };
  Json list = DevicesJson(devs);
  ts::TempDir work("flx_children_restart");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int childBase = ts::FreeLoopbackPorts(4 * int(devs.size()));
  std::string cid = "9:e2erestart" + std::to_string(getpid()) + ":3";
  auto startProxy = [&](const std::string& logName) {
    return ts::Spawn({FLX_CLIENT_BIN, "-api=" + standin.BaseURL(),
                      std::string("-api_email=") + EMAIL, "-client_id=" + cid,
                      "-port=" + std::to_string(port), "-base_port=" + std::to_string(childBase),
                      "-metrics=none", "-servers=" + standin.BaseURL(),
                      "-tag_url=" + standin.BaseURL(), "-sampleInterval=1000", "-healthcheck=off"},
                     work.path / logName,
                     {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  };
  pid_t px = startProxy("proxy1.log");
  ASSERT_GT(px, 0);
  AtEnd guard{[&] {
    stopProxyAndChildren(px, cid, devs);
    for (const auto& d : devs)
      for (pid_t p : childPids(d.ClientId())) kill(p, SIGKILL);
  }};
  // Warm-up: single-flow datagrams (all the same flow) from the device until records of its
  // child arrive after the given line of the flow server's file.
  auto lineCount = [&] {
    std::string t = ts::Slurp(flows);
    return size_t(std::count(t.begin(), t.end(), '\n'));
  };
  // Whether records of the device were posted after the given line (a child posts batches
  // without records too: those do not count).
  auto postedSince = [&](size_t from, const Device& d) {
    std::istringstream in(ts::Slurp(flows));
    size_t n = 0, records = 0;
    for (std::string line; std::getline(in, line); n++) {
      if (n < from) continue;
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (!j.contains("batch")) {
        records++;
      } else {
        if (records > 0 && j.value("sender_id", "") == d.ClientId()) return true;
        records = 0;
      }
    }
    return false;
  };
  auto warmUp = [&](size_t from, const Device& d) {
    for (int i = 0; i < 600 && !postedSince(from, d); i++) {
      (void)flowgen(port, d, {"-count=1", "-seed=4242"});
      std::this_thread::sleep_for(100ms);
    }
    return postedSince(from, d);
  };
  // First run: device a, then b (a's child gets the first port pair, b's the second).
  for (const auto& d : devs)
    ASSERT_TRUE(warmUp(0, d)) << ts::Slurp((work.path / "proxy1.log").string()).substr(0, 4000);
  std::map<std::string, pid_t> first;
  for (const auto& d : devs) {
    auto pids = childPids(d.ClientId());
    ASSERT_EQ(pids.size(), 1u) << d.ClientId();
    first[d.ClientId()] = pids[0];
  }
  kill(px, SIGKILL);
  ASSERT_EQ(ts::WaitExitCode(px, 10s), 128 + SIGKILL);
  for (const auto& d : devs) EXPECT_EQ(childPids(d.ClientId()).size(), 1u) << "left running";

  // Second run: device b first, then a. Its start stops what the first run left before it
  // listens; what the old children post until then comes before the mark.
  px = startProxy("proxy2.log");
  ASSERT_GT(px, 0);
  ASSERT_TRUE(eventually(
      [&] {
        return ts::Slurp((work.path / "proxy2.log").string())
                   .find("ProxyListener.listenUdp (regular flow) running") != std::string::npos;
      },
      400))
      << ts::Slurp((work.path / "proxy2.log").string()).substr(0, 4000);
  const size_t mark = lineCount();
  for (auto it = devs.rbegin(); it != devs.rend(); ++it)
    ASSERT_TRUE(warmUp(mark, *it))
        << ts::Slurp((work.path / "proxy2.log").string()).substr(0, 4000);
  for (const auto& d : devs) {
    auto pids = childPids(d.ClientId());
    ASSERT_EQ(pids.size(), 1u) << d.ClientId() << ": one child per device";
    EXPECT_NE(pids[0], first[d.ClientId()]) << "the first run's child is gone";
  }
  // The first run's children were told to stop and drained (their output is the first run's),
  // none had to be killed.
  const std::string log2 = ts::Slurp((work.path / "proxy2.log").string());
  EXPECT_NE(log2.find("Stopping lingering process"), std::string::npos) << log2.substr(0, 6000);
  EXPECT_EQ(log2.find("Killing lingering process"), std::string::npos) << log2.substr(0, 6000);
  const std::string log1 = ts::Slurp((work.path / "proxy1.log").string());
  size_t graceful = 0;
  for (size_t at = 0;
       (at = log1.find("Graceful shutdown complete, using code 0", at)) != std::string::npos; at++)
    graceful++;
  EXPECT_EQ(graceful, devs.size());

  // Every flow of each device arrives once, under its own device, through its new child.
  // The records of the measured flows of each device, without the warm-up's.
  MeasuredRecords measuredBySender(flows);
  std::map<std::string, int64_t> sent;
  for (size_t i = 0; i < devs.size(); i++)
    sent[devs[i].ClientId()] =
        flowgen(port, devs[i], {"-count=2000", "-rate=20000", "-seed=" + std::to_string(31 + i)});
  auto total = [&] {
    size_t n = 0;
    for (const auto& [id, recs] : measuredBySender()) n += recs.size();
    return int64_t(n);
  };
  const int64_t all = sent[devs[0].ClientId()] + sent[devs[1].ClientId()];
  ASSERT_TRUE(eventually([&] { return total() >= all; }, 400)) << total() << " of " << all;
  auto after = measuredBySender();
  for (const auto& d : devs) {
    const auto& recs = after[d.ClientId()];
    std::set<FlowTuple> distinct;
    for (const auto& r : recs) {
      EXPECT_EQ(r.value("deviceId", int64_t(0)), d.id) << d.ClientId();
      distinct.insert(tupleOf(r));
    }
    EXPECT_EQ(int64_t(recs.size()), sent[d.ClientId()]) << d.ClientId();
    EXPECT_EQ(int64_t(distinct.size()), sent[d.ClientId()]) << d.ClientId();
  }
}

// Stale files of an earlier run may name the pid of a process that has nothing to do with
// them: another flxclient (here two other proxies) is left running; only a process started for
// the file's own client id is stopped (a second start of the same proxy ends the first).
TEST(ProxyChildren, AStalePidFileNamingAnotherFlxclientLeavesItRunning) {
  ts::TempDir work("flx_children_stale_pid");
  ts::StandinProc standin(FLX_STANDIN, R"({"devices": []})", EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  const std::string pid = std::to_string(getpid());
  auto startProxy = [&](const std::string& cid, const std::string& logName) {
    return spawnProxy(standin, cid, ts::FreeLoopbackPort(SOCK_DGRAM), ts::FreeLoopbackPorts(4),
                      work.path / logName, "off");
  };
  // Two unrelated proxies, each with its own client id.
  const std::string other1 = "9:e2estaleother1x" + pid + ":3";
  const std::string other2 = "9:e2estaleother2x" + pid + ":3";
  const std::string cid = "9:e2estale" + pid + ":3";
  const std::string childId = "7:e2estalechild" + pid + ":9";
  const std::string childPidFile = "/tmp/flxclient." + childId + ".pid";
  std::vector<pid_t> started;
  AtEnd guard{[&] {
    for (pid_t p : started) {
      kill(p, SIGKILL);
      ts::WaitExitCode(p, 10s);
    }
    for (const std::string& id : {other1, other2, cid}) {
      ::unlink(("/tmp/flxproxy_agent." + id + ".pid").c_str());
      ::unlink(("/tmp/flxproxy_agent." + id + ".launched").c_str());
    }
    ::unlink(childPidFile.c_str());
  }};
  const pid_t u1 = startProxy(other1, "other1.log");
  ASSERT_GT(u1, 0);
  started.push_back(u1);
  const pid_t u2 = startProxy(other2, "other2.log");
  ASSERT_GT(u2, 0);
  started.push_back(u2);
  ASSERT_TRUE(listening(work.path / "other1.log"))
      << ts::Slurp((work.path / "other1.log").string());
  ASSERT_TRUE(listening(work.path / "other2.log"))
      << ts::Slurp((work.path / "other2.log").string());
  // The proxy's own pid file names the first, its launched-children list a child whose pid
  // file names the second.
  auto plant = [](const std::string& path, const std::string& text) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
  };
  plant("/tmp/flxproxy_agent." + cid + ".pid", std::to_string(u1));
  plant("/tmp/flxproxy_agent." + cid + ".launched", childId);
  plant(childPidFile, std::to_string(u2));

  const pid_t px = startProxy(cid, "proxy.log");
  ASSERT_GT(px, 0);
  started.push_back(px);
  ASSERT_TRUE(listening(work.path / "proxy.log")) << ts::Slurp((work.path / "proxy.log").string());
  EXPECT_FALSE(gone(u1)) << "the pid file's unrelated flxclient was stopped";
  EXPECT_FALSE(gone(u2)) << "the listed child's unrelated flxclient was stopped";
  const std::string log = ts::Slurp((work.path / "proxy.log").string());
  EXPECT_EQ(log.find("lingering process"), std::string::npos) << log.substr(0, 6000);
  EXPECT_NE(log.find("was not started for client id " + cid), std::string::npos)
      << log.substr(0, 6000);
  EXPECT_NE(log.find("was not started for client id " + childId), std::string::npos)
      << log.substr(0, 6000);

  // The same proxy started again: the first one is its own lingering instance, and goes.
  const pid_t again = startProxy(cid, "again.log");
  ASSERT_GT(again, 0);
  started.push_back(again);
  ASSERT_TRUE(listening(work.path / "again.log")) << ts::Slurp((work.path / "again.log").string());
  EXPECT_TRUE(eventually([&] { return gone(px); }, 200));
  EXPECT_NE(ts::Slurp((work.path / "again.log").string())
                .find("Killing lingering process " + std::to_string(px)),
            std::string::npos);
  EXPECT_FALSE(gone(u1));
  EXPECT_FALSE(gone(u2));
}

// The flows the proxy counted as not delivered to its one child ("Undelivered: D datagrams, F
// flows" on the device's status line), or -1 without such a line.
int64_t undeliveredFlows(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(Undelivered: \d+ datagrams, (\d+) flows)")))
    return -1;
  return std::stoll(m[1]);
}

// The packets and flows a device's sender took while it detected the flow type and started
// the child ("Start-up drops: P packets, F flows" on its status line), or -1 without the line.
int64_t startupDropFlows(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(Start-up drops: \d+ packets, (\d+) flows)")))
    return -1;
  return std::stoll(m[1]);
}

// A device that starts with a burst: the datagram its type is detected on and those that queue
// while its child starts are not delivered, and are counted; the others reach the flow server
// or are counted as undelivered. Together they are every flow sent.
TEST(ProxyChildren, AColdStartDeliversOrCountsEveryFlow) {
  const int64_t id = 600000 + (getpid() % 100000);
  Device d{id, "coldstart" + std::to_string(getpid()), "127.0.0.7", "netflow.v5", "v5", 1000000};
  ts::TempDir work("flx_children_cold_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", DevicesJson({d})}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPorts(2);  // the flow port and the health port above it
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2ecold" + std::to_string(getpid()) + ":3";
  pid_t px = spawnProxy(standin, cid, port, childBase, work.path / "proxy.log", "127.0.0.1",
                        {"-sampleInterval=1000"});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {d}); }};
  auto status = [&] { return ts::AskLoopback(port + 1, "status\n"); };
  auto proxyLog = [&] { return ts::Slurp((work.path / "proxy.log").string()).substr(0, 8000); };
  ASSERT_TRUE(listening(work.path / "proxy.log")) << proxyLog();
  // Four flows a datagram, from the first one on, while the device's sender is made, detects
  // and launches the child.
  const int64_t sent =
      flowgen(port, d, {"-count=4000", "-rate=4000", "-flows_per_datagram=4", "-seed=21"});
  ASSERT_EQ(sent, 4000);
  auto count = [&] { return int64_t(recordsBySender(flows)[d.ClientId()].size()); };
  auto accounted = [&] {
    const std::string st = status();
    return count() + std::max<int64_t>(0, undeliveredFlows(st)) +
           std::max<int64_t>(0, startupDropFlows(st));
  };
  ASSERT_TRUE(eventually([&] { return accounted() >= sent; }, 600))
      << accounted() << " of " << sent << "\n"
      << status() << "\n"
      << proxyLog();
  EXPECT_EQ(accounted(), sent) << status();
  EXPECT_GT(startupDropFlows(status()), 0) << status();
  // Nothing was refused by the sender's queues.
  EXPECT_NE(status().find(". Dropped: 0 packets, 0 flows"), std::string::npos) << status();
}

// The flows a device's senders' queues refused or held when they ended ("Dropped: P packets, F
// flows" on its status line, its earlier senders' included), or -1 without the line.
int64_t droppedFlows(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(Dropped: \d+ packets, (\d+) flows)"))) return -1;
  return std::stoll(m[1]);
}

// How often `what` stands in the text.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A device's settings change while it sends: the configuration poller closes its child (which
// posts what it was handed) and its next datagrams start a new sender and child. What reached
// the closing sender meanwhile and what the new one took while its child started are counted
// on the device's status line; with what reached the flow server and what was not delivered,
// they are every flow sent.
TEST(ProxyChildren, ASettingsChangeMidStreamDeliversOrCountsEveryFlow) {
  const int64_t id = 650000 + (getpid() % 100000);
  Device d{id, "changed" + std::to_string(getpid()), "127.0.0.8", "netflow.v5", "v5", 1000000};
  Json list = DevicesJson({d});
  list[0]["updated_date"] = "2026-01-01T00:00:00Z";
  ts::TempDir work("flx_children_change_e2e");
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPorts(2);  // the flow port and the health port above it
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2echange" + std::to_string(getpid()) + ":3";
  // The configuration poller looks every second.
  pid_t px = spawnProxy(standin, cid, port, childBase, work.path / "proxy.log", "127.0.0.1",
                        {"-sampleInterval=1000"}, {"FLX_CONFIG_POLL=1"});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {d}); }};
  auto status = [&] { return ts::AskLoopback(port + 1, "status\n"); };
  auto proxyLog = [&] { return ts::Slurp((work.path / "proxy.log").string()); };
  ASSERT_TRUE(listening(work.path / "proxy.log")) << proxyLog().substr(0, 8000);
  // The records the flow server took from the device's children, as it counts them.
  httplib::Client api("127.0.0.1", standin.Port());
  auto count = [&]() -> int64_t {
    auto r = api.Get("/_standin/flx");
    if (!r || r->status != 200) return -1;
    auto j = Json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains(d.ClientId())) return 0;
    return j[d.ClientId()].value("records", int64_t(0));
  };
  // One stream of eight seconds, four flows a datagram.
  std::atomic<int64_t> sent{-1};
  std::jthread gen([&] {
    sent = flowgen(port, d, {"-count=16000", "-rate=2000", "-flows_per_datagram=4", "-seed=31"});
  });
  // Once the first child posts, the device's settings change.
  ASSERT_TRUE(eventually([&] { return count() > 0; }, 200)) << status() << proxyLog();
  auto changed = api.Post("/_standin/device/" + std::to_string(id),
                          R"({"updated_date": "2026-02-01T00:00:00Z"})", "application/json");
  ASSERT_TRUE(changed && changed->status == 200);
  // The old child is stopped and a new one launched while the stream goes on.
  ASSERT_TRUE(eventually([&] { return occurrences(proxyLog(), "Launching new agent") == 2; }, 200))
      << proxyLog().substr(0, 12000);
  gen.join();
  ASSERT_EQ(sent.load(), 16000);
  EXPECT_NE(proxyLog().find("Found new config"), std::string::npos);
  auto accounted = [&] {
    const std::string st = status();
    return count() + std::max<int64_t>(0, undeliveredFlows(st)) +
           std::max<int64_t>(0, startupDropFlows(st)) + std::max<int64_t>(0, droppedFlows(st));
  };
  ASSERT_TRUE(eventually([&] { return accounted() >= sent; }, 600))
      << accounted() << " of " << sent << "\n"
      << status() << "\n"
      << proxyLog().substr(0, 12000);
  EXPECT_EQ(accounted(), sent) << status();
  // The closing sender refused what came while its child drained; the count outlived it.
  EXPECT_GT(droppedFlows(status()), 0) << status();
}

TEST(ProxyChildren, AcrossAChildsKillAndRestartEveryFlowIsDeliveredOrCounted) {
  const int64_t id = 700000 + (getpid() % 100000);
  Device d{id, "restarted" + std::to_string(getpid()), "127.0.0.6", "netflow.v9", "v9", 1000000};
  Json list = Json::array();
  list.push_back({{"id", std::to_string(d.id)},
                  {"company_id", "7"},
                  {"device_name", d.name},
                  {"device_flow_type", d.flowType},
                  {"sending_ips", {d.src}},
                  {"max_flow_rate", d.maxFps},
                  {"max_big_flow_rate", 30},
                  {"device_sample_rate", "1"}});
  ts::TempDir work("flx_children_restart_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPorts(2);  // the flow port and the health port above it
  int childBase = ts::FreeLoopbackPorts(8);
  std::string cid = "9:e2ekilledchild" + std::to_string(getpid()) + ":3";
  pid_t px = spawnProxy(standin, cid, port, childBase, work.path / "proxy.log", "127.0.0.1",
                        {"-sampleInterval=1000"});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {d}); }};
  auto status = [&] { return ts::AskLoopback(port + 1, "status\n"); };
  auto proxyLog = [&] { return ts::Slurp((work.path / "proxy.log").string()).substr(0, 8000); };
  // Every record of the device counts. A probe (one flow) is sent again and again until the
  // child posts one: the first ones start the sender and the child, and while the child starts
  // they are counted as undelivered.
  auto count = [&] { return int64_t(recordsBySender(flows)[d.ClientId()].size()); };
  int64_t probes = 0;
  auto probeUntilPosted = [&](const std::string& seed) {
    const int64_t before = count();
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (count() == before && std::chrono::steady_clock::now() < end) {
      int64_t n = flowgen(port, d, {"-count=1", "-seed=" + seed});
      if (n > 0) probes += n;
      std::this_thread::sleep_for(100ms);
    }
    return count() > before;
  };
  ASSERT_TRUE(probeUntilPosted("4242")) << proxyLog();
  ASSERT_TRUE(eventually([&] { return undeliveredFlows(status()) >= 0; }, 200)) << status();
  // A first run, posted whole while the child runs. Once it is, the limiter has released
  // whatever the warm-up left behind (earlier intervals are replayed first): the baseline.
  const int64_t warm = count();
  const int64_t a = flowgen(port, d, {"-count=500", "-rate=2000", "-seed=11"});
  ASSERT_GT(a, 0);
  ASSERT_TRUE(eventually([&] { return count() - warm >= a; }, 600)) << status() << proxyLog();
  const int64_t postedBefore = count();
  const int64_t undeliveredBefore = undeliveredFlows(status());
  probes = 0;

  // The child is killed; the launcher starts it again after its pause.
  const std::string pidFile = "/tmp/flxclient." + d.ClientId() + ".pid";
  const int cpid = std::atoi(ts::Slurp(pidFile).c_str());
  ASSERT_GT(cpid, 1);
  ASSERT_EQ(kill(cpid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return kill(cpid, 0) != 0; }, 200));
  // Sent while it is down: nothing reaches it, and nothing may go uncounted.
  const int64_t b = flowgen(port, d, {"-count=500", "-rate=2000", "-seed=12"});
  ASSERT_GT(b, 0);
  ASSERT_TRUE(eventually([&] { return undeliveredFlows(status()) - undeliveredBefore >= b; }, 400))
      << status() << "\n"
      << proxyLog();
  // Back: probes until the new child posts one, then a last measured run.
  ASSERT_TRUE(probeUntilPosted("4343")) << proxyLog();
  const int64_t c = flowgen(port, d, {"-count=500", "-rate=2000", "-seed=13"});
  ASSERT_GT(c, 0);
  const int64_t sent = b + probes + c;
  auto accounted = [&] {
    return (count() - postedBefore) + (undeliveredFlows(status()) - undeliveredBefore);
  };
  ASSERT_TRUE(eventually([&] { return accounted() >= sent; }, 600))
      << accounted() << " of " << sent << "\n"
      << status() << "\n"
      << proxyLog();
  EXPECT_EQ(accounted(), sent) << status();
  const std::string log = ts::Slurp((work.path / "proxy.log").string());
  EXPECT_NE(log.find("the child is not running or not listening"), std::string::npos)
      << log.substr(0, 8000);
  EXPECT_NE(log.find("the child is back; "), std::string::npos) << log.substr(0, 8000);
}

// A process's NUL-separated argument or environment list, as one text with newlines.
std::string procList(pid_t pid, const char* what) {
  std::string s = ts::Slurp("/proc/" + std::to_string(pid) + "/" + what);
  std::replace(s.begin(), s.end(), '\0', '\n');
  return s;
}

// URLs with passwords and a tee token: none shows on the proxy's command line or its child's,
// nor in any line either of them logs; the child gets each URL whole in its environment, and
// its records reach the flow server.
TEST(ProxyChildren, SecretsOfUrlsStayOffEveryCommandLineAndLogLine) {
  const int64_t id = 800000 + (getpid() % 100000);
  Device dev{id, "secretive" + std::to_string(getpid()), "127.0.0.2", "netflow.v9", "v9", 1000000};
  Json list = Json::array();
  list.push_back({{"id", std::to_string(id)},
                  {"company_id", "7"},
                  {"device_name", dev.name},
                  {"device_flow_type", dev.flowType},
                  {"sending_ips", {dev.src}},
                  {"max_flow_rate", dev.maxFps},
                  {"max_big_flow_rate", 30},
                  {"device_sample_rate", "1"}});
  ts::TempDir work("flx_children_secrets_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  const std::string hostPort = "127.0.0.1:" + std::to_string(standin.Port());
  const std::string servers = "http://flxuser:SRV-PASSWORD@" + hostPort;
  const std::string api = "http://apiuser:API-PASSWORD@" + hostPort;
  const std::string tags = "http://taguser:TAG-PASSWORD@" + hostPort;
  const std::string creds = "https://dsuser:DS-PASSWORD@127.0.0.1:1/creds";
  // A metrics sink nobody listens at, with a password and a token.
  const std::string metrics = "http://metuser:MET-PASSWORD@127.0.0.1:1/write?db=x&token=MET-TOKEN";
  const char* SECRETS[] = {"SRV-PASSWORD", "API-PASSWORD", "TAG-PASSWORD", "DS-PASSWORD",
                           "TEE-SECRET",   "MET-PASSWORD", "MET-TOKEN",    TOKEN};
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2echildrensecrets" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + api, std::string("-api_email=") + EMAIL, "-client_id=" + cid,
       "-port=" + std::to_string(port), "-base_port=" + std::to_string(childBase),
       "-metrics=" + metrics, "-servers", servers, "-tag_url=" + tags,
       "-device_stat_ssl_url=" + creds, "-tee_mvproxy=mvflows:127.0.0.1:1:7:9:tee@x:TEE-SECRET",
       "-sampleInterval=1000", "-healthcheck=off"},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {dev}); }};
  ASSERT_TRUE(eventually(
      [&] {
        (void)flowgen(port, dev, {"-count=1", "-seed=4242"});
        return recordsBySender(flows).count(dev.ClientId()) > 0;
      },
      600))
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 6000);

  const std::string proxyArgs = procList(px, "cmdline");
  ASSERT_NE(proxyArgs.find("-tee_mvproxy="), std::string::npos) << proxyArgs;
  for (const char* s : SECRETS) EXPECT_EQ(proxyArgs.find(s), std::string::npos) << proxyArgs;
  const int child = std::atoi(ts::Slurp("/tmp/flxclient." + dev.ClientId() + ".pid").c_str());
  ASSERT_GT(child, 1);
  const std::string childArgs = procList(child, "cmdline");
  ASSERT_NE(childArgs.find("-servers=http://flxuser:xxxxx@" + hostPort), std::string::npos)
      << childArgs;
  for (const char* s : SECRETS) EXPECT_EQ(childArgs.find(s), std::string::npos) << childArgs;
  const std::string childEnv = procList(child, "environ");
  for (const std::string& kv : {"FLX_SERVERS=" + servers, "FLX_API=" + api, "FLX_TAG_URL=" + tags,
                                "FLX_DEVICE_STAT_SSL_URL=" + creds, "FLX_METRICS=" + metrics})
    EXPECT_NE(childEnv.find(kv + "\n"), std::string::npos) << kv;
  // Every line of the proxy and of its child (which writes to the same output): the metrics
  // setting is shown by both, masked.
  const std::string log = ts::Slurp((work.path / "proxy.log").string());
  for (const char* s : SECRETS) {
    size_t at = log.find(s);
    EXPECT_EQ(at, std::string::npos)
        << s
        << " in: " << (at == std::string::npos ? "" : log.substr(log.rfind('\n', at) + 1, 300));
  }
  const std::string shown =
      "Setting metrics: http://metuser:xxxxx@127.0.0.1:1/write?db=x&token=xxxxx";
  size_t first = log.find(shown);
  EXPECT_NE(first, std::string::npos) << log.substr(0, 6000);
  EXPECT_NE(log.find(shown, first + 1), std::string::npos) << "the child's line";
}

// The body of a device's post: the 80-byte batch header, then a packed batch of one record per
// key (the key as the source port).
std::string mvflowPost(uint32_t firstKey, uint32_t count) {
  flx::record::BatchWriter w;
  w.Begin(count);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (uint32_t k = firstKey; k < firstKey + count; k++) {
    flx::record::FLX r = w.Next();
    r.SetTimestampNano(now);
    r.SetIpv4SrcAddr(0x0A000001);
    r.SetIpv4DstAddr(0x0A000002);
    r.SetL4SrcPort(k);
    r.SetL4DstPort(443);
    r.SetProtocol(6);
    r.SetInBytes(1000 + k);
    r.SetInPkts(2);
  }
  std::string body(80, '\0');
  w.Finish(&body, true);
  return body;
}

TEST(ProxyChildren, PostedBatchesReachTheFlowServerThroughTheDevicesChild) {
  const int64_t id = 300000 + (getpid() % 100000);
  const std::string name = "poster" + std::to_string(getpid());
  Device dev{id, name, "", "mvflow", "", 1000000};
  Json list = Json::array();
  list.push_back({{"id", std::to_string(id)},
                  {"company_id", "7"},
                  {"device_name", name},
                  {"device_flow_type", "mvflow"},
                  {"max_flow_rate", dev.maxFps},
                  {"max_big_flow_rate", 30},
                  {"device_sample_rate", "1"}});
  ts::TempDir work("flx_children_http_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  // An HTTP tee: a second flow server, over https with a certificate made here, that takes
  // only the tee's own credentials. The tee setting comes from the environment; the same
  // entry over plain http is refused (it would carry the token in clear).
  ts::TestCert cert;
  std::string teeFlows = (work.path / "tee.jsonl").string();
  ts::StandinProc teeServer(
      FLX_STANDIN, R"({"devices": []})", TEE_EMAIL, TEE_TOKEN,
      {"-flows=" + teeFlows, "-tls_cert=" + cert.cert, "-tls_key=" + cert.key});
  ASSERT_TRUE(teeServer.Up());
  const std::string teeEntry =
      "127.0.0.1:" + std::to_string(teeServer.Port()) + ":7:9:" + TEE_EMAIL + ":" + TEE_TOKEN;
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int httpPort = ts::FreeLoopbackPort(SOCK_STREAM);
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2echildrenhttp" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-http=127.0.0.1:" + std::to_string(httpPort), "-base_port=" + std::to_string(childBase),
       "-metrics=none", "-servers=" + standin.BaseURL(), "-tag_url=" + standin.BaseURL(),
       "-sampleInterval=1000", "-healthcheck=off", "-tls_cert_file=" + cert.cert,
       "-tls_key_file=" + cert.key, "-tls_ca_file=" + cert.cert},
      work.path / "proxy.log",
      {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN,
       "FLX_TEE_MVPROXY=mvflow:" + teeEntry + ",mvflows:" + teeEntry});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {dev}); }};
  httplib::Client c("127.0.0.1", httpPort);
  c.set_connection_timeout(2);
  const httplib::Headers creds = {{"X-TW-Auth-Email", EMAIL}, {"X-TW-Auth-API-Token", TOKEN}};
  const std::string path = "/flx?sender_id=" + dev.ClientId();
  auto post = [&](const std::string& body) {
    auto r = c.Post(path, creds, body, "application/flx");
    return r && r->status == 200;
  };
  // Probes (keys from 60000 on) until one reaches the flow server: the first makes the sender
  // and the child, and those posted while the child starts are not delivered.
  uint32_t probe = 60000;
  ASSERT_TRUE(eventually(
      [&] {
        (void)post(mvflowPost(probe++, 1));
        return recordsBySender(flows).count(dev.ClientId()) > 0;
      },
      1200))
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 6000);

  auto measured = [&](const std::string& file = "", const std::string& sender = "") {
    std::map<int64_t, int> seen;
    auto by = recordsBySender(file.empty() ? flows : file);
    for (const Json& r : by[sender.empty() ? dev.ClientId() : sender]) {
      int64_t k = r.value("l4SrcPort", int64_t(0));
      if (k >= 1 && k <= 1000) seen[k]++;
    }
    return seen;
  };
  // Twenty batches of 50 records: each record arrives once, with the device's id. They go in
  // fours, each four delivered before the next: the device's queue to its child holds at most 10
  // posts and drops (and counts) the rest, which a loaded machine reaches with twenty at once.
  for (uint32_t b = 0; b < 20; b++) {
    ASSERT_TRUE(post(mvflowPost(1 + 50 * b, 50))) << b;
    if (b % 4 == 3)
      ASSERT_TRUE(eventually([&] { return measured().size() == 50 * (b + 1); }, 600))
          << measured().size() << " of " << 50 * (b + 1) << "\n"
          << ts::Slurp((work.path / "proxy.log").string()).substr(0, 6000);
  }
  std::this_thread::sleep_for(1500ms);  // anything duplicated would have arrived by now
  for (auto [k, n] : measured()) EXPECT_EQ(n, 1) << "record " << k;
  auto by = recordsBySender(flows);
  for (const Json& r : by[dev.ClientId()]) EXPECT_EQ(r.value("deviceId", int64_t(0)), id);
  // The tee got every posted batch as the device sent it, under the entry's sender id.
  ASSERT_TRUE(eventually([&] { return measured(teeFlows, "7::9").size() == 1000; }, 200))
      << measured(teeFlows, "7::9").size() << " of 1000 at the tee";
  for (auto [k, n] : measured(teeFlows, "7::9")) EXPECT_EQ(n, 1) << "tee record " << k;
  const std::string log = ts::Slurp((work.path / "proxy.log").string());
  EXPECT_NE(log.find("it carries API credentials, which are sent over https only"),
            std::string::npos)
      << log.substr(0, 6000);
  EXPECT_EQ(log.find(TEE_TOKEN), std::string::npos) << "the tee's token reached the log";
  EXPECT_NE(log.find("New sender connected: " + dev.ClientId() + " -> http://127.0.0.1:"),
            std::string::npos)
      << log.substr(0, 6000);
  EXPECT_EQ(log.find(TOKEN), std::string::npos) << "the token reached the log";
}

}  // namespace

namespace {

// The custom list of a decoded record as id -> value object.
std::map<int64_t, Json> customsOf(const Json& r) {
  std::map<int64_t, Json> out;
  for (const Json& c : r.value("custom", Json::array())) out[c["id"].get<int64_t>()] = c["value"];
  return out;
}

// The proxy's metrics relay (-http_udr=auto) to a real child: an exposition posted to the
// proxy with ?name= reaches the bootstrapped device's child at "/expo", and the records it
// builds reach the flow server under the device's id.
TEST(ProxyChildren, ExpositionsThroughTheMetricsRelayReachTheFlowServer) {
  const int64_t id = 500000 + (getpid() % 100000);
  const std::string name = "expodev" + std::to_string(getpid());
  Device dev{id, name, "127.0.0.6", "netflow.v9", "v9", 1000000};
  Json list = Json::array();
  list.push_back({{"id", std::to_string(id)},
                  {"company_id", "7"},
                  {"device_name", name},
                  {"device_flow_type", "netflow.v9"},
                  {"sending_ips", {dev.src}},
                  {"max_flow_rate", dev.maxFps},
                  {"max_big_flow_rate", 30},
                  {"device_sample_rate", "1"},
                  {"custom_columns",
                   "APP_PROTOCOL=1,INT00=100,INT64_00=200,INT64_01=201,STR00=300,STR01=301,"
                   "STR02=302"}});
  ts::TempDir work("flx_children_expo_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);  // free for TCP too: the relay listens there
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2echildrenexpo" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-base_port=" + std::to_string(childBase), "-metrics=none", "-servers=" + standin.BaseURL(),
       "-tag_url=" + standin.BaseURL(), "-healthcheck=off", "-http_udr=auto",
       "-bootstrap_devices=" + std::to_string(id)},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, {dev}); }};

  const std::string body =
      "udr{in_bytes=\"1000\",protocol=\"6\",inet_src_addr=\"10.1.2.3\",str01=\"hello\"} 1 "
      "1700000000123\n"
      "# TYPE temp gauge\ntemp{room=\"a\"} 21.7\n";
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(35);
  // Until the child is up, the relay answers 500 ("Try again"): nothing was delivered then.
  std::string last;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = c.Post("/metrics?name=" + name, body, "text/plain");
        last = r ? std::to_string(r->status) + " " + r->body : "no answer";
        return r && r->status == 200;
      },
      1200))
      << last << "\n"
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 6000);
  EXPECT_EQ(last, "200 GOOD");

  std::vector<Json> recs;
  ASSERT_TRUE(eventually(
      [&] {
        recs = recordsBySender(flows)[dev.ClientId()];
        return recs.size() >= 2;
      },
      600))
      << recs.size();
  ASSERT_EQ(recs.size(), 2u);
  const Json* udr = nullptr;
  const Json* gen = nullptr;
  for (const Json& r : recs) (r.value("protocol", 0) == 6 ? udr : gen) = &r;
  ASSERT_TRUE(udr && gen);
  EXPECT_EQ(udr->value("deviceId", int64_t(0)), id);
  EXPECT_EQ(udr->value("inBytes", int64_t(0)), 1000);
  EXPECT_EQ(udr->value("ipv4SrcAddr", int64_t(0)), 0x0A010203);
  EXPECT_EQ(udr->value("timestamp", int64_t(0)), 1700000000123);
  EXPECT_EQ(customsOf(*udr), (std::map<int64_t, Json>{{301, {{"strVal", "hello"}}}}));
  EXPECT_EQ(gen->value("deviceId", int64_t(0)), id);
  EXPECT_EQ(gen->value("protocol", 0), 20);
  EXPECT_EQ(customsOf(*gen), (std::map<int64_t, Json>{{1, {{"uint64Val", 7}}},
                                                      {100, {{"uint32Val", 1}}},
                                                      {200, {{"uint64Val", 21}}},
                                                      {201, {{"uint64Val", 0}}},
                                                      {300, {{"strVal", "temp"}}},
                                                      {301, {{"strVal", "room"}}},
                                                      {302, {{"strVal", "a"}}}}));
}

#ifdef FLX_STATIC_ARCHIVES
// Every child is a process of the shipped binary: it carries the heavy libraries whose static
// archives the build found, so that a child's start does not map and relocate them, and still
// runs. (The children's command lines, environments and pid files are the tests above.)
TEST(ProxyChildren, TheChildsBinaryLoadsNoSharedFormOfTheLibrariesItCarries) {
  auto loaded = ts::RunForOutput({"env", "LD_TRACE_LOADED_OBJECTS=1", FLX_CLIENT_BIN}, "");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_NE(loaded->find("libc.so"), std::string::npos) << *loaded;
  std::stringstream names(FLX_STATIC_ARCHIVES);
  for (std::string name; std::getline(names, name, ',');) {
    if (name.empty()) continue;
    EXPECT_EQ(loaded->find("/lib" + name + ".so"), std::string::npos) << name << ":\n" << *loaded;
    EXPECT_EQ(loaded->find("/lib" + name + "-"), std::string::npos) << name << ":\n" << *loaded;
  }
  auto version = ts::RunForOutput({FLX_CLIENT_BIN, "-v"}, "");
  ASSERT_TRUE(version.has_value());
  EXPECT_NE(version->find("FLXAgent: "), std::string::npos) << *version;
}
#endif

}  // namespace
