// The device-statistics client against an in-process load balancer on 127.0.0.1:0: per-device
// rates from the proxy's queue, the shared-plan rate, pings, the client's own figures on the
// manual clock, and the throttled library logger.
#include "devicestat/devicestat.h"

#include <gtest/gtest.h>

#include "support/lb_standin.h"
#include "support/log_capture.h"

namespace flx::devicestat {
namespace {

using namespace std::chrono_literals;

class DeviceStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lb_.Up());
    opts_.dial.deadline = std::chrono::system_clock::now() + 10s;
  }
  void TearDown() override {
    lb_.Shutdown();
    InstallGrpcLogger(log_, runtime::SystemClock());  // the test's clock goes away
  }
  std::string addr() const { return lb_.Addr(); }

  testsupport::LbStandIn lb_;
  runtime::Logger log_{runtime::Level::Info};
  Options opts_;
};

TEST_F(DeviceStatTest, TheProxySendsEachQueuedRateAndAsksSharedPlanRates) {
  std::stop_source ctx;
  auto d = NewDeviceStatForProxy(ctx.get_token(), log_, addr(), "", "", opts_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d.value()->DeviceMetricChan()->TryPush(DeviceMetric{7, 42, 1234}));
  ASSERT_TRUE(lb_.WaitFor([&] { return !lb_.proxy.empty() && lb_.pings > 0; }));
  EXPECT_EQ(lb_.proxy[0].company_id(), 7);
  EXPECT_EQ(lb_.proxy[0].device_id(), 42);
  EXPECT_EQ(lb_.proxy[0].fps_pre_cap(), 1234);

  auto deadline = std::chrono::system_clock::now() + 5s;
  EXPECT_EQ(d.value()->GetNewRate(deadline, 7, 42, 0, 5000, 100, 90), 0u);  // no plan: no call
  EXPECT_EQ(d.value()->GetNewRate(deadline, 7, 42, 3, 5000, 100, 90), 12000u);
  {
    std::lock_guard g(lb_.mu);
    ASSERT_EQ(lb_.rates.size(), 1u);
    EXPECT_EQ(lb_.rates[0].plan_id(), 3u);
    EXPECT_EQ(lb_.rates[0].max_fps(), 5000u);
    EXPECT_EQ(lb_.rates[0].current_rate(), 100u);
    EXPECT_EQ(lb_.rates[0].pre_sample_fps(), 90u);
  }
  ctx.request_stop();  // the proxy's context ends the ping loop
  d.value()->Close();
}

// A load balancer that fails every query, query after query (one a device and interval): the
// line is the first of a minute, then the count.
TEST_F(DeviceStatTest, FailedQueriesAreLoggedOnceAMinute) {
  testsupport::LogCapture cap;
  std::stop_source ctx;
  auto d = NewDeviceStatForProxy(ctx.get_token(), log_, addr(), "", "", opts_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  lb_.failRates.store(true);
  constexpr int N = 40;
  for (int i = 0; i < N; i++) {
    auto deadline = std::chrono::system_clock::now() + 5s;
    EXPECT_EQ(d.value()->GetNewRate(deadline, 7, 42 + i, 3, 5000, 100, 90), 0u);
  }
  ctx.request_stop();
  d.value()->Close();
  const std::string logs = cap.Text();
  size_t n = 0;
  for (size_t at = logs.find("could not get a new rate for "); at != std::string::npos;
       at = logs.find("could not get a new rate for ", at + 1))
    n++;
  // The first; a run slow enough to pass a minute adds the summary.
  EXPECT_GE(n, 1u) << logs;
  EXPECT_LE(n, 2u) << logs;
}

TEST_F(DeviceStatTest, AClientSendsItsFiguresOnTheJitteredTicker) {
  runtime::ManualClock clock;
  opts_.clock = &clock;
  metrics::Registry reg;
  auto mets = metrics::NewClientMetrics("1:dev:42", &reg);
  mets->SnmpSeen->Update(1);
  mets->BGP4.BGPTotal->Update(int64_t(1) << 33 | 5);  // cut to 32 bits
  std::stop_source ctx;
  auto d = NewDeviceStat(ctx.get_token(), log_, 1, 42, addr(), "", "", mets.get(), "ipfix", opts_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Both the ping loop (after its first ping) and the ticker must wait on the clock before it
  // moves: a ticker that reads the time after the move would fall due 300 s too late.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(300s);  // the first tick lies in [75 s, 300 s)
  ASSERT_TRUE(lb_.WaitFor([&] { return !lb_.stats.empty(); }));
  const auto& s = lb_.stats[0];
  EXPECT_EQ(s.company_id(), 1);
  EXPECT_EQ(s.device_id(), 42);
  EXPECT_EQ(s.snmp_seen(), 1);
  EXPECT_EQ(s.flow_type(), "ipfix");
  EXPECT_EQ(s.bgp_routes(), 5);
  d.value()->Close();
}

TEST(GrpcLogger, OneLinePerMinute) {
  runtime::ManualClock clock;
  runtime::Logger log(runtime::Level::Off);
  InstallGrpcLogger(log, clock);
  EXPECT_FALSE(GrpcLogPasses(clock.Now() + 10s));  // none in the first 60 s
  clock.Advance(61s);
  EXPECT_TRUE(GrpcLogPasses(clock.Now()));
  EXPECT_FALSE(GrpcLogPasses(clock.Now() + 5s));
  EXPECT_FALSE(GrpcLogPasses(clock.Now() + 10s));
  EXPECT_TRUE(GrpcLogPasses(clock.Now() + 61s));
  InstallGrpcLogger(log, runtime::SystemClock());
}

TEST(DeviceStatConnect, AnUnreachableAddressFailsTheConstructor) {
  runtime::Logger log(runtime::Level::Off);
  Options o;
  o.dial.deadline = std::chrono::system_clock::now() + 500ms;
  std::stop_source ctx;
  EXPECT_FALSE(NewDeviceStatForProxy(ctx.get_token(), log, "not an address", "", "", o).ok());
}

}  // namespace
}  // namespace flx::devicestat
