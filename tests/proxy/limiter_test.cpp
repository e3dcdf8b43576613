// The sampling limiter: the reservoir's budget, evictions and replay order, and the limiter's
// even replay over the next interval, on a manual clock.
#include "proxy/limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "proxy_test_util.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

runtime::Logger quiet{runtime::Level::Off};

Reservoir::Meters meters(metrics::Registry& r) {
  return {r.GetOrRegisterMeter("in"), r.GetOrRegisterMeter("out"),
          std::make_shared<metrics::DeferredMeter>("dp", &r),
          std::make_shared<metrics::DeferredMeter>("df", &r)};
}

TEST(Reservoir, UnderBudgetKeepsEverything) {
  metrics::Registry reg;
  runtime::Random rng(1);
  Reservoir r(TargetFlows(1000, 15s), meters(reg), rng);
  EXPECT_EQ(r.TargetWeight(), 15000u);
  for (int i = 0; i < 100; i++) r.Add("p" + std::to_string(i), 10);
  auto first = r.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->includeDiscard);
  EXPECT_EQ(first->discard, 0u);
  EXPECT_EQ(first->total, 1000u);
  EXPECT_EQ(first->data, "p0");
  int n = 1;
  while (auto m = r.Next()) {
    EXPECT_FALSE(m->includeDiscard);
    n++;
  }
  EXPECT_EQ(n, 100);
}

TEST(Reservoir, OverBudgetAndMusts) {
  metrics::Registry reg;
  for (uint64_t seed = 1; seed <= 20; seed++) {
    runtime::Random rng(seed);
    Reservoir r(100, meters(reg), rng);
    uint64_t added = 0;
    for (int i = 0; i < 50; i++) {
      uint64_t w = 1 + uint64_t(i % 7);
      r.Add("s", w);
      added += w;
      ASSERT_LE(r.CurrentWeight(), 100u);
      ASSERT_EQ(r.CurrentWeight() + r.DiscardFlows(), added);
    }
    // Musts are never discarded and push winners out until the budget holds or none are left.
    r.AddMust("m1", 60);
    r.AddMust("m2", 60);
    added += 120;
    EXPECT_EQ(r.CurrentWeight() + r.DiscardFlows(), added);
    EXPECT_EQ(r.Winners(), 0u);
    EXPECT_EQ(r.Musts(), 2u);
    auto a = r.Next(), b = r.Next();
    EXPECT_EQ(a->data, "m1");
    EXPECT_TRUE(a->includeMust);
    EXPECT_EQ(a->total, added);
    EXPECT_EQ(b->data, "m2");
    EXPECT_FALSE(r.Next());
  }
}

TEST(Reservoir, ZeroBudgetFallbackAndNothing) {
  metrics::Registry reg;
  runtime::Random rng(3);
  Reservoir zero(TargetFlows(1000, 900ms), meters(reg), rng);  // under a second: budget 0
  EXPECT_EQ(zero.TargetWeight(), 0u);
  zero.Add("a", 1);
  zero.AddMust("m", 4);
  EXPECT_EQ(zero.Winners(), 0u);
  EXPECT_EQ(zero.DiscardFlows(), 1u);
  auto m = zero.Next();
  EXPECT_EQ(m->data, "m");
  EXPECT_EQ(m->discard, 1u);
  EXPECT_EQ(m->total, 5u);

  Reservoir fb(100, meters(reg), rng);
  fb.AddFallback("f1");
  fb.AddFallback("f2");
  auto f = fb.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "f2");
  EXPECT_TRUE(f->includeMust);
  EXPECT_FALSE(f->includeDiscard);
  EXPECT_FALSE(fb.Next());

  Reservoir empty(100, meters(reg), rng);
  EXPECT_FALSE(empty.Next());
}

TEST(Limiter, ReplaysEvenlyOverTheNextInterval) {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng(5);
  auto in = std::make_shared<LimiterIn>(1000);
  auto out = std::make_shared<LimiterOut>(1000);
  LimiterOptions o;
  o.clock = &clock;
  o.rng = &rng;
  o.registry = &reg;
  // 2 flows/s over 15 s: a budget of 30 one-flow NetFlow v5 packets.
  auto l = NewReservoirLimiter(in, out, 2, 15s, NewFlowCounter("netflow.v5", quiet, "t", &reg),
                               false, quiet, "1:2:0", nullptr, "1.UDP.2", o);
  Packet v5("\x00\x05\x00\x01", 4);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(in->TryPush(v5 + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return in->Size() == 0; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  clock.Advance(15s);  // the interval ends: its reservoir goes to the smoother
  ASSERT_TRUE(eventually([&] { return l->Reservoirs() == 1; }));
  EXPECT_EQ(out->Size(), 0u) << "nothing is sent when the interval begins";
  for (int step = 1; step <= 4; step++) {
    clock.Advance(500ms);  // 15 s over 30 packets
    ASSERT_TRUE(eventually([&] { return out->Size() == size_t(step); })) << step;
  }
  auto first = out->TryPop();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->includeDiscard);
  EXPECT_EQ(first->discard, 10u);
  EXPECT_EQ(first->total, 40u);
  // Closing the input flushes what is left at once and closes the output.
  in->Close();
  ASSERT_TRUE(eventually([&] { return out->Closed() && out->Size() == 29u; })) << out->Size();
  size_t rest = 0;
  while (out->Pop()) rest++;
  EXPECT_EQ(rest, 29u);
  l->Join();
  EXPECT_EQ(reg.Get("proxy_FlowsIn.1.UDP.2"), nullptr) << "the limiter's meters are unregistered";
}

TEST(Limiter, PassthroughForwardsEverything) {
  auto in = std::make_shared<LimiterIn>(10);
  auto out = std::make_shared<LimiterOut>(10);
  auto l = NewPassthroughLimiter(in, out);
  ASSERT_TRUE(in->TryPush("a"));
  ASSERT_TRUE(in->TryPush("b"));
  in->Close();
  auto a = out->Pop(), b = out->Pop();
  EXPECT_EQ(a->data, "a");
  EXPECT_FALSE(a->includeDiscard);
  EXPECT_EQ(b->data, "b");
  EXPECT_FALSE(out->Pop());
  l->Join();
}

}  // namespace
}  // namespace flx::proxy
