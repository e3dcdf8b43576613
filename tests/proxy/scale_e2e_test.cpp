// Proxy mode with a hundred devices: the shipped flxclient as the proxy, a real child per
// device, the stand-in's flow server behind them. Every device sends from its own loopback
// address at a low rate, and every flow of every device reaches the flow server once, through
// that device's child.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <iostream>
#include <set>
#include <tuple>

#include "children_e2e_util.h"
#include "support/loopback.h"
#include "support/standin_proc.h"

namespace {

using namespace flx::proxy::e2e;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-scale-token";
constexpr int DEVICES = 100;
constexpr const char* FIRST_SOURCE = "127.0.3.1";  // then 127.0.3.2, ... 127.0.3.100

std::string sourceOf(int i) { return "127.0.3." + std::to_string(1 + i); }

// Sends from every device's address at once; the flows each sent, empty on failure.
std::vector<int64_t> sendFromAll(int port, const std::vector<std::string>& extra) {
  ts::TempDir dir("flx_scale_flowgen");
  std::vector<std::string> args = {FLX_FLOWGEN,
                                   "-dst=127.0.0.1:" + std::to_string(port),
                                   std::string("-src=") + FIRST_SOURCE,
                                   "-sources=" + std::to_string(DEVICES),
                                   "-proto=v9",
                                   "-json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto j = Json::parse(ts::Run(args, dir.path), nullptr, false);
  if (!j.is_object() || !j.contains("per_source")) return {};
  return j["per_source"].get<std::vector<int64_t>>();
}

TEST(ProxyScale, AHundredDevicesEachReachTheFlowServerThroughTheirChild) {
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count()) +
           " s";
  };
  const int64_t base = 500000 + (getpid() % 10000) * 1000;
  std::vector<Device> devs;
  for (int i = 0; i < DEVICES; i++) {
    devs.push_back({base + i, "scale" + std::to_string(i) + "p" + std::to_string(getpid()),
                    sourceOf(i), "netflow.v9", "v9", 1000000});
  }
  Json list = DevicesJson(devs);
  ts::TempDir work("flx_scale_e2e");
  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", list}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int childBase = ts::FreeLoopbackPorts(4 * DEVICES);
  ASSERT_GT(childBase, 0);
  std::string cid = "9:e2escale" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-base_port=" + std::to_string(childBase), "-metrics=none", "-servers=" + standin.BaseURL(),
       "-tag_url=" + standin.BaseURL(), "-sampleInterval=1000", "-healthcheck=off",
       "-rcvbuf_size=8388608"},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, devs); }};

  // A flow from every device, again and again, until every device's child posts records: the
  // detection datagram and what queues while a child starts are not delivered. These warm-up
  // flows are told apart from the measured ones below by their seeds.
  auto missing = [&] {
    auto by = recordsBySender(flows);
    int n = 0;
    for (const auto& d : devs) n += by[d.ClientId()].empty() ? 1 : 0;
    return n;
  };
  const auto warmEnd = std::chrono::steady_clock::now() + 120s;
  while (missing() > 0 && std::chrono::steady_clock::now() < warmEnd) {
    (void)sendFromAll(port, {"-count=" + std::to_string(DEVICES), "-seed=4242"});
    std::this_thread::sleep_for(500ms);
  }
  std::cout << "every child posting at " << since() << std::endl;
  ASSERT_EQ(missing(), 0) << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);
  // The records of the measured flows of each device, without the warm-up's.
  MeasuredRecords measuredBySender(flows);

  // 300 flows from each device at 200 flows/s (20 000 flows/s in all, 22 a datagram). On a busy
  // machine the kernel may drop datagrams at the proxy's or a child's socket: those are counted
  // there, and nothing else may be missing.
  auto kernelDropsNow = [&] {
    return ts::UdpDrops(port, port) + ts::UdpDrops(childBase, childBase + 4 * DEVICES);
  };
  const long long drops0 = kernelDropsNow();
  constexpr int PER_DATAGRAM = 22;
  std::vector<int64_t> sent = sendFromAll(
      port, {"-count=" + std::to_string(300 * DEVICES), "-rate=" + std::to_string(200 * DEVICES),
             "-per_datagram=" + std::to_string(PER_DATAGRAM), "-seed=7"});
  ASSERT_EQ(sent.size(), size_t(DEVICES));
  auto arrived = [&] {
    auto by = measuredBySender();
    for (int i = 0; i < DEVICES; i++)
      if (int64_t(by[devs[i].ClientId()].size()) < sent[i]) return false;
    return true;
  };
  // Each look reads the whole records file: bounded by time, not by the number of looks.
  const auto arriveEnd = std::chrono::steady_clock::now() + 60s;
  while (!arrived() && std::chrono::steady_clock::now() < arriveEnd)
    std::this_thread::sleep_for(500ms);
  std::cout << "measured flows arrived at " << since() << std::endl;
  auto after = measuredBySender();
  const long long kernelDrops = kernelDropsNow() - drops0;
  int64_t total = 0, got = 0;
  for (int i = 0; i < DEVICES; i++) {
    const auto& recs = after[devs[i].ClientId()];
    std::set<FlowTuple> distinct;
    for (const auto& r : recs) {
      EXPECT_EQ(r.value("deviceId", int64_t(0)), devs[i].id) << devs[i].ClientId();
      distinct.insert(tupleOf(r));
    }
    EXPECT_EQ(distinct.size(), recs.size()) << devs[i].ClientId() << ": duplicated flows";
    if (kernelDrops == 0) {
      EXPECT_EQ(int64_t(recs.size()), sent[i]) << devs[i].ClientId();
    }
    EXPECT_LE(int64_t(recs.size()), sent[i]) << devs[i].ClientId();
    total += sent[i];
    got += int64_t(recs.size());
  }
  // Whole datagrams only: what is missing is at most what the kernel dropped.
  EXPECT_LE(total - got, kernelDrops * PER_DATAGRAM)
      << kernelDrops << " datagrams dropped by the kernel\n"
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);
  std::cout << "checked at " << since() << "; " << got << " of " << total << " flows delivered, "
            << kernelDrops
            << " datagrams dropped by the kernel at the proxy's or the children's sockets\n";
}

}  // namespace
