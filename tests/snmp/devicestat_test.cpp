// The device-statistics client against an in-process load balancer on 127.0.0.1:0: per-device
// rates from the proxy's queue, the shared-plan rate, pings, the client's own figures on the
// manual clock, and the throttled library logger.
#include "snmp/devicestat.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace flx::devicestat {
namespace {

using namespace std::chrono_literals;

class StandIn final : public ::devicestat::DeviceStat::Service, public lbpb::LoadBalancer::Service {
 public:
  grpc::Status SendStats(grpc::ServerContext*, const ::devicestat::StatRequest* r,
                         ::devicestat::StatReply* out) override {
    std::lock_guard g(mu_);
    stats.push_back(*r);
    out->set_status(1);
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status SendProxyDeviceStats(grpc::ServerContext*,
                                    const ::devicestat::ProxyDeviceStatRequest* r,
                                    ::devicestat::StatReply*) override {
    std::lock_guard g(mu_);
    proxy.push_back(*r);  // no status in the reply
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status GetSharedPlanRate(grpc::ServerContext*, const ::devicestat::SharedPlanRateRequest* r,
                                 ::devicestat::SharedPlanRateReply* out) override {
    std::lock_guard g(mu_);
    rates.push_back(*r);
    out->set_new_rate(12000);
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const lbpb::Empty*, lbpb::Empty*) override {
    std::lock_guard g(mu_);
    pings++;
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // Waits (10 s at most) until pred holds.
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::devicestat::StatRequest> stats;
  std::vector<::devicestat::ProxyDeviceStatRequest> proxy;
  std::vector<::devicestat::SharedPlanRateRequest> rates;
  int pings = 0;
};

class DeviceStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(static_cast<::devicestat::DeviceStat::Service*>(&lb_));
    b.RegisterService(static_cast<lbpb::LoadBalancer::Service*>(&lb_));
    server_ = b.BuildAndStart();
    ASSERT_GT(port_, 0);
    opts_.dial.deadline = std::chrono::system_clock::now() + 10s;
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    InstallGrpcLogger(log_, runtime::SystemClock());  // the test's clock goes away
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  StandIn lb_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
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
    std::lock_guard g(lb_.mu_);
    ASSERT_EQ(lb_.rates.size(), 1u);
    EXPECT_EQ(lb_.rates[0].plan_id(), 3u);
    EXPECT_EQ(lb_.rates[0].max_fps(), 5000u);
    EXPECT_EQ(lb_.rates[0].current_rate(), 100u);
    EXPECT_EQ(lb_.rates[0].pre_sample_fps(), 90u);
  }
  ctx.request_stop();  // the proxy's context ends the ping loop
  d.value()->Close();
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
