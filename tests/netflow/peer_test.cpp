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
  Listener probe;  // an unused port: bind, read the number, release
  uint16_t port = probe.port;
  close(probe.fd);
  probe.fd = -1;
  fs::path store = dir / "nfcapd";
  fs::create_directories(store);
  pid_t pid = Spawn({"/usr/bin/nfcapd", "-w", store.string(), "-b", "127.0.0.1", "-p",
                     std::to_string(port), "-t", "3600"},
                    dir / "nfcapd.log");
  if (pid < 0) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (const auto& d : dgrams) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGTERM);
  WaitExit(pid, std::chrono::seconds(10));
  std::string out = Run(
      {"/usr/bin/nfdump", "-q", "-R", store.string(), "-o", "fmt:%pr|%sa|%sp|%da|%dp|%pkt|%byt"},
      dir);
  Flows flows;
  std::istringstream in(out);
  std::string line;
  for (int n = 0; n < 100000 && std::getline(in, line); n++) {
    auto c = Split(line, '|');
    if (c.size() != 7) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    for (auto& x : c) x = trim(x);
    unsigned proto = c[0] == "TCP" ? 6 : c[0] == "UDP" ? 17 : unsigned(std::atoi(c[0].c_str()));
    auto& t = flows[{c[1], c[3], unsigned(std::stoul(c[2])), unsigned(std::stoul(c[4])), proto}];
    t.first += std::stoull(c[5]);
    t.second += std::stoull(c[6]);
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
  fs::path conf = dir.path / "pmacctd.conf";
  std::ofstream(conf) << "daemonize: false\n"
                      << "pcap_savefile: " << pcap.string() << "\n"
                      << "pcap_savefile_wait: true\n"
                      << "plugins: nfprobe[v9], nfprobe[ipfix]\n"
                      << "nfprobe_version[v9]: 9\n"
                      << "nfprobe_receiver[v9]: 127.0.0.1:" << v9.port << "\n"
                      << "nfprobe_version[ipfix]: 10\n"
                      << "nfprobe_receiver[ipfix]: 127.0.0.1:" << ipfix.port << "\n"
                      << "nfprobe_timeouts: tcp=1:udp=1:maxlife=2:general=1:expint=1\n";
  pid_t pid = Spawn({"/usr/sbin/pmacctd", "-f", conf.string()}, dir.path / "pmacctd.log");
  ASSERT_GT(pid, 0);
  // pmacctd waits before it reads a capture and exports when it is stopped; it needs about
  // ten seconds for both, whatever this test does.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  kill(pid, SIGINT);
  WaitExit(pid, std::chrono::seconds(10));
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
