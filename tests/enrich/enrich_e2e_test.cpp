// Proxy mode end to end with -mask_file and -dns: the shipped flxclient as the proxy, its child
// for one device, dnsmasq as the DNS server and the stand-in as flow server and internal API.
// The records at the flow server carry masked sources (each generated flow's source cut to /24, or
// whole in the excluded range), and the internal API never receives an address that the mask
// would change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <tuple>

#include "encode.h"
#include "proxy/children_e2e_util.h"
#include "support/loopback.h"
#include "support/standin_proc.h"

namespace {

using namespace flx::proxy::e2e;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-enrich-token";
constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";

bool inNet(int64_t a, uint32_t net, int len) {
  uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
  return (static_cast<uint32_t>(a) & mask) == net;
}

uint32_t v4(const std::string& t) {
  in_addr a;
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

TEST(EnrichE2E, ProxyChildMasksItsRecordsAndPostsNoHiddenAddress) {
  if (!ts::HaveProgram(DNSMASQ)) GTEST_SKIP() << "dnsmasq is not installed";
  const int64_t base = 300000 + (getpid() % 100000) * 10;
  std::vector<Device> devs = {
      {base + 1, "enrich" + std::to_string(getpid()), "127.0.0.2", "netflow.v9", "v9", 1000000}};
  ts::TempDir work("flx_enrich_e2e");
  // Sources (10.0.0.0/8) are masked to /24 except 10.0.0.0/12 (a sixteenth of the generated
  // sources); destinations (172.16.0.0/12) stay whole.
  std::ofstream(work.path / "mask") << "24,48\n10.0.0.0/8\n!10.0.0.0/12\n";
  uint16_t dnsPort = ts::FreeUdpPort();
  pid_t dns = ts::Spawn({DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         "--listen-address=127.0.0.1", "--port=" + std::to_string(dnsPort),
                         "--pid-file=", "--ptr-record=1.0.16.172.in-addr.arpa,dst-one.example"},
                        work.path / "dnsmasq.log");
  ASSERT_GT(dns, 0);
  AtEnd dnsStop{[&] {
    kill(dns, SIGTERM);
    ts::WaitExit(dns, 5s);
  }};
  ASSERT_TRUE(ts::WaitUdpBound(dnsPort, 10s, dns));

  std::string flows = (work.path / "flows.jsonl").string();
  ts::StandinProc standin(FLX_STANDIN, Json{{"devices", DevicesJson(devs)}}.dump(), EMAIL, TOKEN,
                          {"-flows=" + flows});
  ASSERT_TRUE(standin.Up());
  int port = ts::FreeLoopbackPort(SOCK_DGRAM);
  int childBase = ts::FreeLoopbackPorts(4);
  std::string cid = "9:e2eenrich" + std::to_string(getpid()) + ":3";
  pid_t px = ts::Spawn(
      {FLX_CLIENT_BIN, "-api=" + standin.BaseURL(), std::string("-api_email=") + EMAIL,
       "-client_id=" + cid, "-port=" + std::to_string(port),
       "-base_port=" + std::to_string(childBase), "-metrics=none", "-servers=" + standin.BaseURL(),
       "-tag_url=" + standin.BaseURL(), "-sampleInterval=1000", "-healthcheck=off",
       "-mask_file=" + (work.path / "mask").string(), "-dns=127.0.0.1:" + std::to_string(dnsPort)},
      work.path / "proxy.log", {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN});
  ASSERT_GT(px, 0);
  AtEnd guard{[&] { stopProxyAndChildren(px, cid, devs); }};

  auto records = [&] { return recordsBySender(flows)[devs[0].ClientId()]; };
  // Flows until the child posts records (the first datagrams may find no listener yet). Each
  // run's flows are those flowgen makes of its seed: the source each record was sent with, by
  // what the mask leaves whole (destination and ports); a tuple sent twice tells nothing.
  constexpr int FLOWS_PER_RUN = 100;
  using Key = std::tuple<int64_t, int64_t, int64_t>;
  std::map<Key, int64_t> sentSource;  // -1: sent more than once
  for (int i = 0; i < 300 && records().size() < 200; i++) {
    const int seed = 11 + i;
    for (int k = 0; k < FLOWS_PER_RUN; k++) {
      const flx::flowgen::Flow f = flx::flowgen::MakeFlow(uint64_t(seed), uint64_t(k), 0);
      auto [it, fresh] = sentSource.emplace(Key{f.dstAddr, f.srcPort, f.dstPort}, f.srcAddr);
      if (!fresh) it->second = -1;
    }
    (void)flowgen(port, devs[0],
                  {"-count=" + std::to_string(FLOWS_PER_RUN), "-seed=" + std::to_string(seed)});
    std::this_thread::sleep_for(100ms);
  }
  auto recs = records();
  ASSERT_GE(recs.size(), 200u) << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);

  // Each record's flow, found by what the mask leaves whole: sent from the excluded range, its
  // source is whole; from the rest of 10.0.0.0/8, cut to /24. So the records in the excluded
  // range are exactly those sent from there.
  int masked = 0, excluded = 0, sentExcluded = 0, unknown = 0;
  for (const Json& r : recs) {
    int64_t src = r.value("ipv4SrcAddr", int64_t(0));
    int64_t dst = r.value("ipv4DstAddr", int64_t(0));
    ASSERT_TRUE(inNet(src, 0x0A000000, 8)) << r.dump();
    EXPECT_TRUE(inNet(dst, 0xAC100000, 12)) << r.dump();
    auto it = sentSource.find(
        Key{dst, r.value("l4SrcPort", int64_t(0)), r.value("l4DstPort", int64_t(0))});
    if (it == sentSource.end()) {
      unknown++;
      continue;
    }
    const int64_t sent = it->second;
    if (sent < 0) continue;
    if (inNet(src, 0x0A000000, 12)) {
      excluded++;
    } else {
      EXPECT_EQ(src & 0xFF, 0) << r.dump();
      masked++;
    }
    if (inNet(sent, 0x0A000000, 12)) {
      sentExcluded++;
      EXPECT_EQ(src, sent) << "an excluded source was cut: " << r.dump();
    } else {
      EXPECT_EQ(src, sent & ~int64_t{0xFF}) << r.dump();
    }
  }
  EXPECT_GT(masked, 0);
  EXPECT_EQ(unknown, 0) << "records of flows that were never sent";
  EXPECT_GT(sentExcluded, 0) << "no record came from the excluded range";
  EXPECT_EQ(excluded, sentExcluded);

  // The child's tagger posts every second: wait for posts of destinations (which the mask
  // leaves whole) in both columns; then no posted address is one that the mask would change.
  auto populators = [&] {
    std::vector<Json> out;
    for (const Json& q : standin.Requests())
      if (q.value("endpoint", "") == "populators") out.push_back(q);
    return out;
  };
  auto postedDsts = [&] {
    std::set<std::string> cols;
    for (const Json& q : populators())
      for (const Json& u : q["body"].value("upserts", Json::array()))
        if (inNet(v4(u["criteria"][0]["addr"][0]), 0xAC100000, 12)) cols.insert(q["path"]);
    return cols.size();
  };
  ASSERT_TRUE(eventually([&] { return postedDsts() == 2; }, 600))
      << ts::Slurp((work.path / "proxy.log").string()).substr(0, 4000);
  int posted = 0;
  for (const Json& q : populators()) {
    EXPECT_TRUE(q.value("token_ok", false));
    for (const Json& u : q["body"].value("upserts", Json::array())) {
      std::string addr = u["criteria"][0]["addr"][0];
      uint32_t a = v4(addr);
      ASSERT_NE(a, 0u) << addr;
      posted++;
      if (inNet(a, 0x0A000000, 8) && !inNet(a, 0x0A000000, 12)) {
        EXPECT_EQ(a & 0xFF, 0u) << "a hidden address reached the API: " << addr;
      }
      if (addr == "172.16.0.1") {
        EXPECT_EQ(u["value"], "dst-one.example");
      }
    }
  }
  EXPECT_GT(posted, 0);
}

}  // namespace
