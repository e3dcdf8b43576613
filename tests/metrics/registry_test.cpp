#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace flx::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Meter, MarkCountsAndTickMovesRates) {
  runtime::ManualClock clock;
  Meter m(&clock);
  m.Mark(200);
  m.Mark(100);
  EXPECT_EQ(m.Count(), 300);
  // Rates move only on a tick: marking alone leaves them at zero.
  EXPECT_EQ(m.Rate1(), 0);
  m.Tick();
  EXPECT_DOUBLE_EQ(m.Rate1(), 60.0);  // 300 events over one 5 s interval
  EXPECT_DOUBLE_EQ(m.Rate5(), 60.0);
  EXPECT_DOUBLE_EQ(m.Rate15(), 60.0);
  // An idle interval decays the 1-minute rate faster than the 15-minute rate.
  m.Tick();
  EXPECT_LT(m.Rate1(), m.Rate5());
  EXPECT_LT(m.Rate5(), m.Rate15());
  EXPECT_NEAR(m.Rate1(), 60.0 * std::exp(-5.0 / 60.0), 1e-9);
  clock.Advance(10s);
  EXPECT_DOUBLE_EQ(m.RateMean(), 30.0);
}

TEST(Meter, MarksFromManyThreadsAllCount) {
  Meter m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++) m.Mark(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Count(), 80000);
}

TEST(MeterTicker, TicksEveryFiveSecondsOnItsClock) {
  runtime::ManualClock clock;
  MeterTicker ticker(clock);
  auto m = std::make_shared<Meter>(&clock);
  ticker.Add(m);
  ticker.Start();
  m->Mark(50);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  // The tick happens on the ticker's thread; wait (bounded) until it has gone back to sleep.
  for (int i = 0; i < 1000 && m->Rate1() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_DOUBLE_EQ(m->Rate1(), 10.0);
  ticker.Stop();
}

TEST(Histogram, SnapshotFigures) {
  runtime::ManualClock clock;
  Histogram h(&clock);
  for (int64_t v : {5, 1, 4, 2, 3}) h.Update(v);
  auto s = h.Snapshot();
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(s.Min(), 1);
  EXPECT_EQ(s.Max(), 5);
  EXPECT_DOUBLE_EQ(s.Mean(), 3.0);
  EXPECT_NEAR(s.StdDev(), std::sqrt(2.0), 1e-12);
  auto ps = s.Percentiles({0.5, 0.75, 0.99});
  EXPECT_DOUBLE_EQ(ps[0], 3.0);
  EXPECT_DOUBLE_EQ(ps[1], 4.5);
  EXPECT_DOUBLE_EQ(ps[2], 5.0);
  h.Clear();
  EXPECT_EQ(h.Snapshot().count, 0);
  EXPECT_TRUE(h.Snapshot().values.empty());
}

TEST(Histogram, SampleKeepsAtMost1028ValuesAndFavoursRecentOnes) {
  runtime::ManualClock clock;
  Histogram h(&clock);
  for (int i = 0; i < 5000; i++) h.Update(1);
  clock.Advance(10min);  // weight of newer values grows by e^(0.015*600) ~ 8100
  for (int i = 0; i < 2000; i++) h.Update(1000);
  auto s = h.Snapshot();
  EXPECT_EQ(s.count, 7000);
  EXPECT_EQ(s.values.size(), SAMPLE_SIZE);
  EXPECT_GT(s.Percentile(0.05), 999.0);  // old values all but vanished
  // Past the hourly rescale the sample still works.
  clock.Advance(2h);
  h.Update(7);
  EXPECT_EQ(h.Snapshot().count, 7001);
}

TEST(Timer, DurationsAndMeter) {
  runtime::ManualClock clock;
  Timer t(&clock);
  t.Update(1500us);
  t.UpdateSince(clock.Now() - 2500us);
  auto s = t.Snapshot();
  EXPECT_EQ(s.hist.count, 2);
  EXPECT_EQ(s.hist.Min(), 1500000);
  EXPECT_EQ(s.hist.Max(), 2500000);
  EXPECT_EQ(s.meter.count, 2);
  auto c = t.SnapshotAndClear();
  EXPECT_EQ(c.hist.count, 2);
  EXPECT_EQ(t.Count(), 0);
}

TEST(Registry, TakenNameKeepsFirstMetric) {
  Registry r;
  auto a = std::make_shared<Counter>();
  auto b = std::make_shared<Counter>();
  EXPECT_TRUE(r.Register("x", a));
  EXPECT_FALSE(r.Register("x", b));
  EXPECT_FALSE(r.Register("empty", nullptr));
  EXPECT_EQ(r.Get("x"), a);
  EXPECT_EQ(r.Get("empty"), nullptr);
}

TEST(Registry, GetOrRegisterReturnsTheSameMetricAndRefusesOtherKinds) {
  Registry r;
  auto m1 = r.GetOrRegisterMeter("m");
  auto m2 = r.GetOrRegisterMeter("m");
  EXPECT_EQ(m1, m2);
  // A name that holds a meter hands out a detached counter instead of breaking the caller.
  auto c = r.GetOrRegisterCounter("m");
  ASSERT_NE(c, nullptr);
  c->Inc(3);
  EXPECT_EQ(r.Get("m")->GetKind(), Kind::Meter);
  EXPECT_EQ(r.FindMeter("m"), m1);
  EXPECT_EQ(r.GetOrRegisterGauge("g")->GetKind(), Kind::Gauge);
  EXPECT_EQ(r.GetOrRegisterGaugeFloat64("f")->GetKind(), Kind::GaugeFloat64);
  EXPECT_EQ(r.GetOrRegisterHistogram("h")->GetKind(), Kind::Histogram);
  EXPECT_EQ(r.GetOrRegisterTimer("t")->GetKind(), Kind::Timer);
  EXPECT_EQ(r.FindMeter("g"), nullptr);
}

TEST(Registry, ConcurrentGetOrRegisterMakesOneMeter) {
  Registry r;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; i++) r.GetOrRegisterMeter("shared")->Mark(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.FindMeter("shared")->Count(), 800);
}

TEST(Registry, EachUnregisterAndSeparateRegistries) {
  Registry a, b;
  a.GetOrRegisterCounter("c2");
  a.GetOrRegisterCounter("c1");
  b.GetOrRegisterCounter("other");
  std::vector<std::string> names;
  a.Each([&](const std::string& n, const std::shared_ptr<Metric>&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2"}));
  a.Unregister("c1");
  a.Unregister("missing");
  EXPECT_EQ(a.Size(), 1u);
  EXPECT_EQ(b.Size(), 1u);
  EXPECT_EQ(a.Get("other"), nullptr);
}

TEST(ConvertId, ColonsBecomeDots) {
  EXPECT_EQ(ConvertId("1013:edge-router-4:2280"), "1013.edge-router-4.2280");
  EXPECT_EQ(ConvertId(""), "");
}

}  // namespace
}  // namespace flx::metrics
