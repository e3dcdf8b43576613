// Real exporters as peers: softflowd reads a capture this test writes and exports it as NetFlow
// v5, v9 and IPFIX to a loopback port the test listens on. The datagrams go through the v5 and
// the IPFIX/v9 adaptors and the records are compared with tshark's decode of the same datagrams
// and with the flows of the capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "flow/ipfix_adaptor.h"
#include "flow/netflowv5.h"
#include "support/peer_harness.h"

namespace flx::flow {
namespace {

namespace fs = std::filesystem;
using namespace flx::testsupport;

// The datagrams through an adaptor; flows keyed as the others.
Flows adaptorFlows(FlowAdaptor& a, const std::vector<std::string>& dgrams, int* failed) {
  Flows flows;
  for (const auto& dg : dgrams) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(dg.data()), dg.size());
    auto res = a.Decode(b, nullptr);
    if (!res.ok) {
      ++*failed;
      continue;
    }
    for (const auto& r : res.records) {
      auto& t = flows[{IpText(r.Ipv4SrcAddr()), IpText(r.Ipv4DstAddr()), r.L4SrcPort(),
                       r.L4DstPort(), r.Protocol()}];
      t.first += r.InPkts() + r.OutPkts();
      t.second += r.InBytes() + r.OutBytes();
    }
  }
  return flows;
}

TEST(FlowAdaptorPeerTest, SoftflowdThroughTheAdaptors) {
  if (!HaveProgram("/usr/sbin/softflowd") || !HaveProgram("/usr/bin/tshark")) {
    GTEST_SKIP() << "softflowd or tshark missing";
  }
  TempDir dir("flx_flow_peer");
  Flows truth;
  fs::path pcap = dir.path / "flows.pcap";
  std::ofstream(pcap, std::ios::binary) << MakeCapture(truth);
  runtime::Logger log(runtime::Level::Off);
  for (int version : {5, 9, 10}) {
    SCOPED_TRACE(version);
    Listener l;
    auto dgrams = RunSoftflowd(dir.path, pcap, version, l.port, l);
    ASSERT_FALSE(dgrams.empty());
    metrics::Registry reg;
    std::unique_ptr<FlowAdaptor> a;
    if (version == 5) {
      a = std::make_unique<V5>(log, "1:peer:1", nullptr, V5Options{&reg, nullptr});
    } else {
      a = std::make_unique<IPFix>(log, "1:peer:1", nullptr, nullptr, IPFixOptions{&reg, nullptr});
    }
    int failed = 0;
    Flows got = adaptorFlows(*a, dgrams, &failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(got, truth);
    Flows ts = TsharkFlows(dir.path, dgrams, l.port);
    if (version == 9) {
      // tshark stops a v9 datagram at its Count: what it decodes must agree with ours.
      EXPECT_FALSE(ts.empty());
      for (const auto& [k, v] : ts) {
        auto it = got.find(k);
        ASSERT_NE(it, got.end()) << std::get<0>(k) << " " << std::get<1>(k);
        EXPECT_EQ(it->second, v);
      }
    } else {
      EXPECT_EQ(got, ts);
    }
  }
}

}  // namespace
}  // namespace flx::flow
