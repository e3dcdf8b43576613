// Real exporters as peers: softflowd reads a capture this test writes and exports it as NetFlow
// v5, v9 and IPFIX to a loopback port the test listens on. The decoded flows are compared with
// the flows of the capture and with independent decoders of the same datagrams (tshark; nfdump
// for v9, since tshark stops a v9 datagram at its Count).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "netflow/decoder.h"
#include "support/peer_harness.h"

namespace flx::netflow {
namespace {

namespace fs = std::filesystem;
using namespace flx::testsupport;

Flows decodeAll(const std::vector<std::string>& dgrams, int* errors) {
  auto s = session::New();
  Decoder d(s.get());
  Message m;
  Flows flows;
  auto take = [&](std::span<const Field> fields) {
    std::string src, dst;
    unsigned sp = 0, dp = 0, pr = 0;
    uint64_t pk = 0, by = 0;
    for (const auto& f : fields) {
      if (!f.entry) continue;
      const std::string& n = f.entry->Name;
      if (n == "sourceIPv4Address") src = translate::ValueString(f.value);
      if (n == "destinationIPv4Address") dst = translate::ValueString(f.value);
      if (n == "sourceTransportPort") sp = unsigned(f.value.u);
      if (n == "destinationTransportPort") dp = unsigned(f.value.u);
      if (n == "protocolIdentifier") pr = unsigned(f.value.u);
      if (n == "packetDeltaCount") pk = f.value.u;
      if (n == "octetDeltaCount") by = f.value.u;
    }
    if (src.empty()) return;
    auto& t = flows[{src, dst, sp, dp, pr}];
    t.first += pk;
    t.second += by;
  };
  for (const auto& dg : dgrams) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(dg.data()), dg.size());
    if (auto e = d.Read(b, m)) {
      ADD_FAILURE() << e.message();
      ++*errors;
      continue;
    }
    if (m.kind == MessageKind::V5) {
      for (const auto& r : m.v5.Records) {
        auto ip = [](const IPv4& a) {
          return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                 "." + std::to_string(a[3]);
        };
        auto& t = flows[{ip(r.SrcAddr), ip(r.DstAddr), r.SrcPort, r.DstPort, r.Protocol}];
        t.first += r.Packets;
        t.second += r.Bytes;
      }
    } else if (m.kind == MessageKind::V9) {
      for (const auto& set : m.v9.DataFlowSets)
        for (const auto& r : set.Records) take(r.Fields);
    } else if (m.kind == MessageKind::Ipfix) {
      for (const auto& set : m.ipfix.DataSets)
        for (const auto& r : set.Records) take(r.Fields);
    }
  }
  return flows;
}

// nfdump's decode of the same datagrams, replayed to nfcapd on loopback.
Flows nfdumpFlows(const fs::path& dir, const std::vector<std::string>& dgrams) {
  Flows flows;
  for (const DecodedRecord& r : NfdumpRecords(dir, dgrams)) {
    auto num = [&](const char* k) { return std::stoull(r.at(k)); };
    auto& t = flows[{r.at("sa"), r.at("da"), unsigned(num("sp")), unsigned(num("dp")),
                     unsigned(num("pr"))}];
    t.first += num("pkt");
    t.second += num("byt");
  }
  return flows;
}

class SoftflowdPeerTest : public ::testing::TestWithParam<int> {};

TEST_P(SoftflowdPeerTest, DecodesWhatItExports) {
  if (!HaveProgram("/usr/sbin/softflowd")) GTEST_SKIP() << "softflowd is not installed";
  const int version = GetParam();
  TempDir dir("flx_netflow_peer");
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeCapture(truth);
  Listener l;
  auto dgrams = RunSoftflowd(dir.path, pcap, version, l.port, l);
  ASSERT_FALSE(dgrams.empty()) << "softflowd sent nothing";
  int errors = 0;
  Flows ours = decodeAll(dgrams, &errors);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(ours, truth);

  if (version == 9) {
    if (!HaveProgram("/usr/bin/nfcapd") || !HaveProgram("/usr/bin/nfdump")) {
      GTEST_SKIP() << "nfdump is not installed";
    }
    EXPECT_EQ(ours, nfdumpFlows(dir.path, dgrams));
  } else {
    if (!HaveProgram("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(ours, TsharkFlows(dir.path, dgrams, l.port));
  }
}

// pmacct's NetFlow probe exports the same capture as v9 and IPFIX at once, to two ports. It
// counts some packets twice, so volumes are compared with the independent decoders only; the
// flows themselves must be the capture's.
TEST(PmacctPeerTest, DecodesV9AndIpfix) {
  if (!HaveProgram("/usr/sbin/pmacctd")) GTEST_SKIP() << "pmacctd is not installed";
  TempDir dir("flx_netflow_peer");
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeCapture(truth);
  Listener v9, ipfix;
  std::ostringstream conf;
  conf << "plugins: nfprobe[v9], nfprobe[ipfix]\n"
       << "nfprobe_version[v9]: 9\n"
       << "nfprobe_receiver[v9]: 127.0.0.1:" << v9.port << "\n"
       << "nfprobe_version[ipfix]: 10\n"
       << "nfprobe_receiver[ipfix]: 127.0.0.1:" << ipfix.port << "\n"
       << "nfprobe_timeouts: tcp=1:udp=1:maxlife=2:general=1:expint=1\n";
  // pmacctd exports when it is stopped, once it has read the whole capture.
  ASSERT_TRUE(ExportWithPmacctd(dir.path, pcap, conf.str(), std::chrono::seconds(60)))
      << "pmacctd did not run";
  auto d9 = v9.Drain(500), d10 = ipfix.Drain(500);
  ASSERT_FALSE(d9.empty()) << "pmacctd sent no v9";
  ASSERT_FALSE(d10.empty()) << "pmacctd sent no IPFIX";
  int errors = 0;
  Flows ours9 = decodeAll(d9, &errors), ours10 = decodeAll(d10, &errors);
  EXPECT_EQ(errors, 0);
  for (const Flows* f : {&ours9, &ours10}) {
    EXPECT_EQ(f->size(), truth.size());
    for (const auto& entry : *f) EXPECT_TRUE(truth.count(entry.first)) << std::get<0>(entry.first);
  }
  if (!HaveProgram("/usr/bin/nfcapd") || !HaveProgram("/usr/bin/nfdump")) {
    GTEST_SKIP() << "nfdump is not installed";
  }
  EXPECT_EQ(ours9, nfdumpFlows(dir.path, d9));
  if (!HaveProgram("/usr/bin/tshark")) {
    GTEST_SKIP() << "tshark is not installed";
  }
  EXPECT_EQ(ours10, TsharkFlows(dir.path, d10, ipfix.port));
}

INSTANTIATE_TEST_SUITE_P(Versions, SoftflowdPeerTest, ::testing::Values(5, 9, 10),
                         [](const auto& i) { return "v" + std::to_string(i.param); });

}  // namespace
}  // namespace flx::netflow
