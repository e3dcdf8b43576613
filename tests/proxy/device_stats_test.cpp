// Device statistics from the proxy to the load balancer's stand-in on 127.0.0.1:0: the limiter's
// minute report and shared-plan rate on a manual clock, a full report queue, and the assembled
// proxy with devices sending from loopback aliases, its construction error and its close notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child_test_util.h"
#include "proxy/limiter.h"
#include "proxy/proxy.h"
#include "proxy_test_util.h"
#include "support/lb_standin.h"
#include "support/loopback.h"
#include "support/standin_proc.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestDevice;
using testsupport::LbStandIn;

runtime::Logger quiet{runtime::Level::Off};

devicestat::Options dialOpts() {
  devicestat::Options o;
  o.dial.deadline = std::chrono::system_clock::now() + 10s;
  return o;
}

// A limiter on a manual clock reporting to the stand-in: 2 flows/s over 15-s intervals (a
// budget of 30 one-flow NetFlow v5 packets), a report every 60 s.
class LimiterStats : public ::testing::Test {
 protected:
  void start(std::shared_ptr<TestDevice> d, devicestat::Options so = dialOpts()) {
    ASSERT_TRUE(lb_.Up());
    auto st = devicestat::NewDeviceStatForProxy(ctx_.get_token(), quiet, lb_.Addr(), "", "", so);
    ASSERT_TRUE(st.ok()) << st.error().message();
    stater_ = std::move(st.value());
    LimiterOptions o;
    o.clock = &clock_;
    o.rng = &rng_;
    o.registry = &reg_;
    o.stater = stater_.get();
    limiter_ =
        NewReservoirLimiter(in_, out_, 2, 15s, NewFlowCounter("netflow.v5", quiet, "t", &reg_),
                            false, quiet, "5:42:0", d, "5.UDP.42", o);
    // The limiter task and the report timer.
    ASSERT_TRUE(clock_.WaitForSleepers(2));
  }
  void TearDown() override {
    lb_.Hold(false);
    in_->Close();
    if (limiter_) limiter_->Fed();
    while (out_->Pop()) {
    }
    if (limiter_) limiter_->Join();
    ctx_.request_stop();
    if (stater_) stater_->Close();
    devicestat::InstallGrpcLogger(quiet, runtime::SystemClock());  // the test's clock goes away
  }
  // Moves the clock to the end of the next interval (the sampler takes what is queued first).
  void nextInterval() {
    size_t taken = limiter_->Reservoirs();
    clock_.Advance(15s);
    ASSERT_TRUE(eventually([&] { return limiter_->Reservoirs() == taken + 1; }));
  }
  void push(int n) {
    for (int i = 0; i < n; i++) ASSERT_TRUE(in_->TryPush(v5_ + std::to_string(i)));
  }
  // Offers n one-flow packets in an interval of their own and returns the counts that the first
  // packet replayed for it carries (discarded, total).
  std::pair<uint64_t, uint64_t> offer(int n) {
    while (out_->TryPop()) {
    }
    push(n);
    nextInterval();  // handed to the smoother
    nextInterval();  // the next one arrives: whatever is left is flushed
    auto first = out_->PopFor(10s);
    if (!first || !first->includeDiscard) return {~0ull, ~0ull};
    return {first->discard, first->total};
  }

  LbStandIn lb_;
  std::stop_source ctx_;
  std::unique_ptr<devicestat::DeviceStat> stater_;
  runtime::ManualClock clock_;
  runtime::Random rng_{3};
  metrics::Registry reg_;
  std::shared_ptr<LimiterIn> in_ = std::make_shared<LimiterIn>(1000);
  std::shared_ptr<LimiterOut> out_ = std::make_shared<LimiterOut>(1000);
  std::unique_ptr<Limiter> limiter_;
  const Packet v5_{"\x00\x05\x00\x01", 4};
};

TEST_F(LimiterStats, ReportsEachMinuteAndAppliesTheSharedPlanRate) {
  auto d = std::make_shared<TestDevice>(5, 42, "edge", "netflow.v5");
  d->sharedPlan = true;
  d->planId = 3;
  d->maxFps = 5000;
  lb_.SetNewRate(2000);
  start(d);
  EXPECT_EQ(offer(40), std::make_pair(uint64_t(10), uint64_t(40)));  // 0 s to 30 s
  EXPECT_EQ(limiter_->Budget(), 30u);
  nextInterval();
  nextInterval();  // 60 s: the minute's report and the rate query
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.proxy.size() == 1 && lb_.rates.size() == 1; }));
  {
    std::lock_guard g(lb_.mu);
    EXPECT_EQ(lb_.proxy[0].company_id(), 5);
    EXPECT_EQ(lb_.proxy[0].device_id(), 42);
    EXPECT_GE(lb_.proxy[0].fps_pre_cap(), 0);
    EXPECT_EQ(lb_.rates[0].company_id(), 5u);
    EXPECT_EQ(lb_.rates[0].device_id(), 42u);
    EXPECT_EQ(lb_.rates[0].plan_id(), 3u);
    EXPECT_EQ(lb_.rates[0].max_fps(), 5000u);
    EXPECT_EQ(lb_.rates[0].current_rate(), 2u);  // the device's configured rate
  }
  // 2000 flows/s over 15 s; the interval opened at 60 s may still have had the old budget.
  ASSERT_TRUE(eventually([&] { return limiter_->Budget() == 30000u; }));
  nextInterval();                                                     // 75 s
  EXPECT_EQ(offer(100), std::make_pair(uint64_t(0), uint64_t(100)));  // 75 s to 105 s

  // Back to the configured rate: its budget again.
  lb_.SetNewRate(2);
  nextInterval();  // 120 s
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.rates.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return limiter_->Budget() == 30u; }));
  nextInterval();  // 135 s
  EXPECT_EQ(offer(40), std::make_pair(uint64_t(10), uint64_t(40)));

  // No answer changes nothing.
  lb_.SetNewRate(0);
  nextInterval();  // 180 s
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.rates.size() == 3 && lb_.proxy.size() == 3; }));
  EXPECT_EQ(limiter_->Budget(), 30u);
}

TEST_F(LimiterStats, AFullQueueDropsTheMinutesReport) {
  auto d = std::make_shared<TestDevice>(5, 42, "edge", "netflow.v5");  // no shared plan
  devicestat::Options so = dialOpts();
  so.queueLen = 2;
  lb_.Hold(true);
  start(d, so);
  auto* q = stater_->DeviceMetricChan();
  // Every send task waits on the held stand-in; then the queue fills.
  for (int i = 1; i <= int(devicestat::SENDERS); i++) {
    ASSERT_TRUE(q->TryPush({1, 1, 1}));
    ASSERT_TRUE(lb_.WaitFor([&] { return lb_.waiting == i; }));
  }
  ASSERT_TRUE(q->TryPush({1, 1, 1}));
  ASSERT_TRUE(q->TryPush({1, 1, 1}));
  uint64_t dropped = q->Dropped();
  for (int i = 0; i < 4; i++) nextInterval();  // 60 s: the report finds the queue full
  ASSERT_TRUE(eventually([&] { return q->Dropped() == dropped + 1; }));
  lb_.Hold(false);
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.proxy.size() == devicestat::SENDERS + 2; }));
  for (int i = 0; i < 4; i++) nextInterval();  // 120 s: room again
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.proxy.size() == devicestat::SENDERS + 3; }));
  std::lock_guard g(lb_.mu);
  EXPECT_EQ(lb_.proxy.back().device_id(), 42);
  EXPECT_TRUE(lb_.rates.empty()) << "no rate query for a device without a shared plan";
}

// --- the assembled proxy --------------------------------------------------------------------

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "devstat-token-3";

struct Sent {
  const char* src;
  int64_t id;
  double rate;  // flows per second offered
};
const Sent DEVICES[] = {{"127.0.0.2", 42, 300}, {"127.0.0.3", 43, 1500}};

std::string devicesJson() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : DEVICES)
    list.push_back({{"id", std::to_string(d.id)},
                    {"company_id", "7"},
                    {"device_name", "dev" + std::to_string(d.id)},
                    {"device_flow_type", "netflow.v9"},
                    {"sending_ips", {d.src}},
                    {"max_flow_rate", 1000000}});
  return nlohmann::json{{"devices", list}}.dump();
}

class ProxyStats : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lb_.Up());
    registry_.Init(&quiet, "1:proxy:5", false);
    registry_.NoHandoff();
    parts_.registry = &registry_;
    parts_.metricsRegistry = &mreg_;
    parts_.configureSink = false;
    parts_.deviceStat = dialOpts();
    parts_.deviceStatPeriod = 1s;
    s_.proxyID = "1:proxy:5";
    s_.apiEmail = EMAIL;
    s_.apiPassword = TOKEN;
    s_.userAgentBase = "Morvex: test";
    s_.sampleIntervalMs = 1000;
    s_.healthcheck = "off";
    s_.proxyIP = "127.0.0.1";                         // the children's host
    s_.basePort = testsupport::FreeLoopbackPorts(8);  // even: four child port pairs reserved
    s_.executable = FLX_STUB_CHILD;
    s_.environ = {"STUB_CHILD_DIR=" + stub_.Path()};
    s_.deviceStatTarget = lb_.Addr();
  }
  std::string hostname() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
  }

  LbStandIn lb_;
  handoff::Registry registry_;
  metrics::Registry mreg_;
  testing::StubDir stub_;
  ProxyParts parts_;
  ProxySettings s_;
};

TEST_F(ProxyStats, DevicesOnLoopbackAliasesAreReportedAndCloseNotifiesTheLoadBalancer) {
  testsupport::StandinProc standin(FLX_STANDIN, devicesJson(), EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  s_.apiUrl = standin.BaseURL();
  auto p = NewProxyFromAPI(quiet, s_, parts_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Proxy& px = **p;
  ProxyRunArgs a;
  a.listenUdpAddr = "127.0.0.1:0";
  ASSERT_FALSE(px.Run(a));
  int port = px.GetListener().UdpPort();

  // Each device sends at its rate until both have been reported with a rate above 0 (the
  // fifteen-minute rate has its first value once the meters tick, within 5 s).
  testsupport::TempDir dir("flx_devstat_flowgen");
  std::vector<std::thread> gens;
  for (const auto& d : DEVICES)
    gens.emplace_back([&, d] {
      testsupport::Run(
          {FLX_FLOWGEN, "-dst=127.0.0.1:" + std::to_string(port), std::string("-src=") + d.src,
           "-proto=v9", "-rate=" + std::to_string(int(d.rate)), "-duration=8"},
          dir.path);
    });
  auto seen = [&](int64_t id) {
    for (const auto& r : lb_.proxy)
      if (r.device_id() == id && r.fps_pre_cap() > 0) return true;
    return false;
  };
  bool both = lb_.WaitFor([&] { return seen(42) && seen(43); }, 30s);
  for (auto& g : gens) g.join();
  ASSERT_TRUE(both);
  {
    std::lock_guard g(lb_.mu);
    for (const auto& r : lb_.proxy) {
      EXPECT_EQ(r.company_id(), 7);
      const Sent* d = r.device_id() == 42 ? &DEVICES[0] : &DEVICES[1];
      EXPECT_EQ(r.device_id(), d->id);
      // Never above what was offered (twice that, for a sender that catches up after a stall).
      EXPECT_GE(r.fps_pre_cap(), 0);
      EXPECT_LE(r.fps_pre_cap(), int32_t(2 * d->rate)) << d->src;
    }
    EXPECT_TRUE(lb_.downs.empty());
  }

  px.Close(false);
  ASSERT_TRUE(lb_.WaitFor([&] { return lb_.downs.size() == 1; }));
  std::lock_guard g(lb_.mu);
  EXPECT_EQ(lb_.downs[0].from().name(), hostname());
  EXPECT_EQ(lb_.downs[0].to().name(), hostname());
  EXPECT_FALSE(lb_.downs[0].from().has_flag());
}

TEST_F(ProxyStats, AHandoffCloseSendsNoNoticeAndABadAddressFailsConstruction) {
  s_.apiUrl = "http://127.0.0.1:1";
  {
    auto p = NewProxyFromAPI(quiet, s_, parts_);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_NE((*p)->Stater(), nullptr);
    (*p)->Close(true);
  }
  {
    s_.deviceStatTarget = "";  // no client at all
    auto p = NewProxyFromAPI(quiet, s_, parts_);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->Stater(), nullptr);
    (*p)->Close(false);
  }
  EXPECT_FALSE(lb_.WaitFor([&] { return !lb_.downs.empty(); }, 300ms));

  s_.deviceStatTarget = "not an address";
  auto p = NewProxyFromAPI(quiet, s_, parts_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("Could not create/start new DeviceStat: ", 0), 0u)
      << p.error().message();
}

}  // namespace
}  // namespace flx::proxy
