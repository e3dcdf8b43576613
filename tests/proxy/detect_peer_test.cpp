// Flow-type detection and flow counting on what real exporters send: softflowd (NetFlow v5, v9
// and IPFIX, whose flow counts are exact) and pmacctd (nfprobe v9 and sfprobe sFlow).
#include <gtest/gtest.h>

#include <fstream>

#include "metrics/registry.h"
#include "proxy/detect.h"
#include "support/peer_harness.h"

namespace flx::proxy {
namespace {

using namespace testsupport;

runtime::Logger quiet{runtime::Level::Off};

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SoftflowdDetect : public ::testing::TestWithParam<int> {};

TEST_P(SoftflowdDetect, TypeAndFlowCounts) {
  if (!HaveProgram("/usr/sbin/softflowd")) GTEST_SKIP() << "softflowd is not installed";
  const int version = GetParam();
  TempDir dir("flx_proxy_detect");
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeCapture(truth);
  Listener l;
  auto dgrams = RunSoftflowd(dir.path, pcap, version, l.port, l);
  ASSERT_FALSE(dgrams.empty()) << "softflowd sent nothing";
  const char* want = version == 5 ? "netflow.v5" : version == 9 ? "netflow.v9" : "ipfix";
  metrics::Registry reg;
  auto counter = NewFlowCounter(want, quiet, "softflowd", &reg);
  uint64_t flows = 0;
  int must = 0;
  for (const auto& d : dgrams) {
    auto t = GetFlowType("auto", bytes(d), false, quiet, "1:softflowd:1");
    EXPECT_EQ(t.type, want);
    EXPECT_TRUE(t.autodetect);
    auto c = counter->CountFlows(bytes(d));
    EXPECT_NE(c.when, INVALID);
    if (c.when == MUST_SEND) must++;
    flows += c.flows;
  }
  EXPECT_EQ(flows, truth.size());
  if (version != 5) {
    EXPECT_GE(must, 1) << "the template datagram is must-send";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SoftflowdDetect, ::testing::Values(5, 9, 10));

TEST(PmacctDetect, NfprobeAndSfprobe) {
  if (!HaveProgram("/usr/sbin/pmacctd")) GTEST_SKIP() << "pmacctd is not installed";
  TempDir dir("flx_proxy_detect_pm");
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeCapture(truth);
  Listener nf, sf;
  std::string conf =
      "plugins: nfprobe[v9], sfprobe[sf]\nnfprobe_version[v9]: 9\nnfprobe_receiver[v9]: "
      "127.0.0.1:" +
      std::to_string(nf.port) + "\nnfprobe_timeouts[v9]: tcp=1:udp=1:maxlife=2\n" +
      "sfprobe_receiver[sf]: 127.0.0.1:" + std::to_string(sf.port) +
      "\nsfprobe_agentip[sf]: 127.0.0.1\nsampling_rate: 1\n";
  ASSERT_TRUE(ExportWithPmacctd(dir.path, pcap, conf, std::chrono::seconds(60)));
  auto v9 = nf.Drain(500);
  auto sflow = sf.Drain(500);
  ASSERT_FALSE(v9.empty()) << "nfprobe sent nothing";
  ASSERT_FALSE(sflow.empty()) << "sfprobe sent nothing";
  metrics::Registry reg;
  auto v9c = NewFlowCounter("netflow.v9", quiet, "nfprobe", &reg);
  uint64_t flows = 0;
  for (const auto& d : v9) {
    EXPECT_EQ(detectFlowType(bytes(d), quiet, "nfprobe").type, "netflow.v9");
    flows += v9c->CountFlows(bytes(d)).flows;
  }
  EXPECT_GE(flows, truth.size());  // pmacct may count some flows twice
  auto sfc = NewFlowCounter("sflow", quiet, "sfprobe", &reg);
  uint64_t samples = 0;
  for (const auto& d : sflow) {
    auto t = detectFlowType(bytes(d), quiet, "sfprobe");
    EXPECT_EQ(t.type, "sflow");
    EXPECT_TRUE(t.sure);
    auto c = sfc->CountFlows(bytes(d));
    EXPECT_EQ(c.when, SAMPLE);
    samples += c.flows;
  }
  EXPECT_GT(samples, 0u);
}

}  // namespace
}  // namespace flx::proxy
