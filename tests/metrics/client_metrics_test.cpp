#include "metrics/client_metrics.h"

#include <gtest/gtest.h>

namespace flx::metrics {
namespace {

class ClientMetricsTest : public ::testing::Test {
 protected:
  Registry reg;
  std::vector<std::string> names() {
    std::vector<std::string> out;
    reg.Each([&](const std::string& n, const std::shared_ptr<Metric>&) { out.push_back(n); });
    return out;
  }
};

TEST_F(ClientMetricsTest, RegistersEveryNameWithTheConvertedId) {
  auto c = NewClientMetrics("1013:edge-router-4:2280", &reg);
  EXPECT_EQ(reg.Size(), 39u);
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"Pkts", Kind::Meter},
      {"DownsampleFPS", Kind::Meter},
      {"HTTPBacklog", Kind::Gauge},
      {"OrigSampleRate", Kind::Histogram},
      {"BGPVrfTotal", Kind::Gauge},
      {"BGPWithdrawals", Kind::Meter},
      {"BGP6Total", Kind::Gauge},
      {"BGP6Withdrawals", Kind::Meter},
      {"SNMPCounterTime", Kind::Timer},
      {"InterfacesSeen", Kind::Gauge},
      {"STInterfaceChanged", Kind::Gauge},
      {"SDMLeaderFlowsOut", Kind::Meter},
  };
  for (const auto& cs : cases) {
    auto m = reg.Get(std::string("client_") + cs.name + ".1013.edge-router-4.2280");
    ASSERT_NE(m, nullptr) << cs.name;
    EXPECT_EQ(m->GetKind(), cs.kind) << cs.name;
  }
  // The IPv6 table has no VRF or segment-routing names.
  EXPECT_EQ(reg.Get("client_BGP6VrfTotal.1013.edge-router-4.2280"), nullptr);
  EXPECT_EQ(reg.Get("client_BGP6SrTotal.1013.edge-router-4.2280"), nullptr);
  // The rejected-packets meter stays absent until marked.
  EXPECT_EQ(reg.Get("client_RejectedPackets.1013.edge-router-4.2280"), nullptr);
  c->RejectedPkts->Mark(2);
  EXPECT_EQ(reg.FindMeter("client_RejectedPackets.1013.edge-router-4.2280")->Count(), 2);
}

TEST_F(ClientMetricsTest, NamesFollowTheField) {
  auto c = NewClientMetrics("abc", &reg);
  EXPECT_EQ(reg.Get("client_Total.abc"), c->Total);
  EXPECT_EQ(reg.Get("client_DownsampleFPS.abc"), c->TotalFlowsOut);
  EXPECT_EQ(reg.Get("client_BGPBacklog.abc"), c->BGP4.BGPBacklog);
  EXPECT_EQ(reg.Get("client_BGP6Backlog.abc"), c->BGP6.BGPBacklog);
  EXPECT_NE(reg.Get("client_BGPBacklog.abc"), c->BGP4.BGPErrors);
  EXPECT_EQ(reg.Get("client_SNMPErrors.abc"), c->SnmpErrors);
  EXPECT_EQ(reg.Get("client_SNMPInterfaceTotal.abc"), c->SnmpIntTotal);
}

TEST_F(ClientMetricsTest, UpdateSampleAndFirstRegistrationWins) {
  auto first = NewClientMetrics("1:r:2", &reg);
  auto second = NewClientMetrics("1:r:2", &reg);
  second->UpdateSample(10, 1000, 7);
  // The second set's metrics were not registered: the registry still holds the first set's.
  EXPECT_EQ(first->TotalFlowsOut->Count(), 0);
  EXPECT_EQ(second->TotalFlowsOut->Count(), 7);
  EXPECT_EQ(reg.Get("client_DownsampleFPS.1.r.2"), first->TotalFlowsOut);
  auto o = second->OrigSampleRate->Snapshot();
  auto n = second->NewSampleRate->Snapshot();
  EXPECT_EQ(o.count, 1);
  EXPECT_EQ(o.Max(), 10);
  EXPECT_EQ(n.Max(), 1000);
}

TEST_F(ClientMetricsTest, ProxySet) {
  auto p = NewProxyMetrics("7:proxy-a:9", &reg);
  EXPECT_EQ(p->mid, "7.proxy-a.9");
  EXPECT_EQ(reg.Size(), 16u);
  for (const char* n :
       {"Total", "TotalFail", "FailQueue", "TotalGood", "TotalUnknown", "UnknownQueue", "Clients",
        "MalformedMACs", "MalformedCountries", "MalformedCIDRs", "UdpBuffers", "DroppedUdp",
        "DroppedHttp", "DroppedUnk", "SDMNullLeaderEndDate", "SDMBadLeaderStartDate"})
    EXPECT_NE(reg.Get(std::string(n) + ".7.proxy-a.9"), nullptr) << n;

  p->MarkUnknown(7);
  EXPECT_EQ(p->UnknownQueue->Value(), 7);
  EXPECT_EQ(p->Total->Count(), 1);
  EXPECT_EQ(p->Unknown->Count(), 1);
  p->MarkGood();
  p->MarkFail();
  EXPECT_EQ(p->Total->Count(), 3);
  EXPECT_EQ(p->Goods->Count(), 1);
  EXPECT_EQ(p->Fails->Count(), 1);
  p->AddClient();
  EXPECT_EQ(p->Clients->Count(), 1);
}

}  // namespace
}  // namespace flx::metrics
