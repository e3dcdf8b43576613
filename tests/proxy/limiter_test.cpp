// The sampling limiter: the reservoir's budget, evictions and replay order, the limiter's even
// replay over the next interval, and the one task that runs every limiter's steps (jobs at their
// own periods, removal while due, many devices, a full output), on a manual clock.
#include "proxy/limiter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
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

// A reservoir limiter of a NetFlow v5 device on a manual clock, with its queues.
struct V5Limiter {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng;
  std::shared_ptr<LimiterIn> in = std::make_shared<LimiterIn>(1000);
  std::shared_ptr<LimiterOut> out = std::make_shared<LimiterOut>(1000);
  std::unique_ptr<Limiter> l;

  V5Limiter(uint64_t rate, runtime::Duration interval, uint64_t seed, const std::string& metric)
      : rng(seed) {
    LimiterOptions o;
    o.clock = &clock;
    o.rng = &rng;
    o.registry = &reg;
    l = NewReservoirLimiter(in, out, rate, interval, NewFlowCounter("netflow.v5", quiet, "t", &reg),
                            false, quiet, "1:2:0", nullptr, metric, o);
  }
};

TEST(Limiter, ReplaysEvenlyOverTheNextInterval) {
  // 2 flows/s over 15 s: a budget of 30 one-flow NetFlow v5 packets.
  V5Limiter lim(2, 15s, 5, "1.UDP.2");
  auto& [reg, clock, rng, in, out, l] = lim;
  Packet v5("\x00\x05\x00\x01", 4);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(in->TryPush(v5 + std::to_string(i)));
  l->Fed();  // taken within DRAIN_DELAY
  clock.Advance(DRAIN_DELAY);
  ASSERT_TRUE(eventually([&] { return in->Size() == 0; }));
  clock.Advance(15s - DRAIN_DELAY);  // the interval ends: its reservoir goes to the smoother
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
  l->Fed();
  ASSERT_TRUE(eventually([&] { return out->Closed() && out->Size() == 29u; })) << out->Size();
  size_t rest = 0;
  while (out->Pop()) rest++;
  EXPECT_EQ(rest, 29u);
  l->Join();
  EXPECT_EQ(reg.Get("proxy_FlowsIn.1.UDP.2"), nullptr) << "the limiter's meters are unregistered";
}

// Dial-out telemetry in relay frames is not sampled: each frame goes out with the run that takes
// it in, not with the next interval's replay (which held it 1 to 2 intervals), and leaves the
// interval's budget and counts to the flows.
TEST(Limiter, RelayFramesGoOutWithTheirRun) {
  // A budget of 2 one-flow packets an interval.
  V5Limiter lim(2, 1s, 7, "1.UDP.3");
  auto& [reg, clock, rng, in, out, l] = lim;
  // The limiter ends once its input is closed; on a failed assertion too.
  struct Ends {
    std::shared_ptr<LimiterIn> in;
    Limiter* l;
    ~Ends() {
      in->Close();
      l->Fed();
    }
  } ends{in, l.get()};
  auto frame = [](std::string_view payload) {
    Packet f("\x88\x89\x90\x91\x92", 5);
    const uint32_t n = uint32_t(payload.size() + 1);
    for (int i = 3; i >= 0; i--) f.push_back(char(n >> (8 * i)));
    f.push_back('\0');
    return f + std::string(payload);
  };
  const Packet v5("\x00\x05\x00\x01", 4);
  ASSERT_TRUE(in->TryPush(frame("first")));
  ASSERT_TRUE(in->TryPush(v5 + "a"));
  ASSERT_TRUE(in->TryPush(v5 + "b"));
  ASSERT_TRUE(in->TryPush(frame("second")));
  l->Fed();
  clock.Advance(DRAIN_DELAY);
  ASSERT_TRUE(eventually([&] { return out->Size() == 2; })) << out->Size();
  auto a = out->TryPop(), b = out->TryPop();
  EXPECT_EQ(a->data, frame("first"));
  EXPECT_EQ(b->data, frame("second"));
  EXPECT_FALSE(a->includeDiscard);
  EXPECT_EQ(a->flows, 1u);
  EXPECT_TRUE(IsRelayFrame(a->data));
  // The flows wait for the next interval, whose counts hold them alone: both fit the budget.
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return l->Reservoirs() == 1; }));
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return out->Size() == 2; })) << out->Size();
  auto f = out->TryPop();
  EXPECT_EQ(f->data, v5 + "a");
  EXPECT_TRUE(f->includeDiscard);
  EXPECT_EQ(f->discard, 0u);
  EXPECT_EQ(f->total, 2u);
}

// A job of the shared limiter task that replays at its own period, as a limiter's replay does
// (due at whole periods from its start): it notes the clock's time of every run; it can be made
// to stop asking.
class PeriodicJob : public LimiterTimer::Job {
 public:
  PeriodicJob(runtime::Duration period, runtime::TimePoint start = {})
      : period_(period), next_(start + period) {}
  runtime::TimePoint RunDue(runtime::TimePoint now) override {
    std::lock_guard g(mu_);
    runs_.push_back(now);
    if (stopAsking_) return runtime::TimePoint::max();
    while (next_ <= now) next_ += period_;
    return next_;
  }
  size_t Runs() {
    std::lock_guard g(mu_);
    return runs_.size();
  }
  std::vector<runtime::TimePoint> Times() {
    std::lock_guard g(mu_);
    return runs_;
  }
  void StopAsking() {
    std::lock_guard g(mu_);
    stopAsking_ = true;
  }

 private:
  const runtime::Duration period_;
  runtime::TimePoint next_;
  std::mutex mu_;
  std::vector<runtime::TimePoint> runs_;
  bool stopAsking_ = false;
};

// The limiters' task runs above the thread that made it where the process may raise it
// (CAP_SYS_NICE), at its level where not: every device's datagrams wait for that one thread.
TEST(LimiterTimer, RunsAboveItsMakerWhereItMay) {
  struct NiceJob : LimiterTimer::Job {
    runtime::TimePoint RunDue(runtime::TimePoint) override {
      errno = 0;
      const int n = getpriority(PRIO_PROCESS, id_t(gettid()));
      nice.store(errno == 0 ? n : -100);
      return runtime::TimePoint::max();
    }
    std::atomic<int> nice{100};
  } job;
  bool privileged = false;  // CAP_SYS_NICE (bit 23) among the effective capabilities
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0)
      privileged = (std::stoull(line.substr(7), nullptr, 16) >> 23) & 1;
  const int own = getpriority(PRIO_PROCESS, id_t(gettid()));
  runtime::ManualClock clock;
  LimiterTimer timer(clock, runtime::Duration(0));
  timer.Schedule(&job, clock.Now());
  ASSERT_TRUE(eventually([&] { return job.nice.load() != 100; }));
  EXPECT_EQ(job.nice.load(), privileged ? std::max(-20, own - DATAGRAM_THREAD_BOOST) : own);
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(gettid())), own) << "the maker stays where it was";
  timer.Remove(&job);
}

TEST(LimiterTimer, ManyJobsEachAtItsOwnPeriod) {
  runtime::ManualClock clock;
  LimiterTimer timer(clock, runtime::Duration(0));
  const runtime::TimePoint t0 = clock.Now();
  // 200 jobs with periods of 10 to 209 ms, each first due one period from the start.
  std::vector<std::unique_ptr<PeriodicJob>> jobs;
  for (int i = 0; i < 200; i++) {
    jobs.push_back(std::make_unique<PeriodicJob>(std::chrono::milliseconds(10 + i), t0));
    timer.Schedule(jobs.back().get(), t0 + std::chrono::milliseconds(10 + i));
  }
  EXPECT_EQ(timer.Jobs(), 200u);
  // One second in steps of 5 ms; after each step every job has run once per period passed.
  for (int step = 1; step <= 200; step++) {
    clock.Advance(5ms);
    const auto elapsed = std::chrono::milliseconds(5 * step);
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < 200; i++)
        if (jobs[size_t(i)]->Runs() != size_t(elapsed / std::chrono::milliseconds(10 + i)))
          return false;
      return true;
    })) << "at "
        << elapsed.count() << " ms";
  }
  // Run k of each came at the first step at or after k + 1 periods from the start.
  for (int i : {0, 7, 99, 199}) {
    const auto period = std::chrono::milliseconds(10 + i);
    auto times = jobs[size_t(i)]->Times();
    for (size_t k = 0; k < times.size(); k++) {
      const runtime::TimePoint due = t0 + period * int64_t(k + 1);
      EXPECT_GE(times[k], due) << i << " run " << k;
      EXPECT_LT(times[k] - due, 5ms) << i << " run " << k;
    }
  }
  EXPECT_LE(timer.Wakeups(), 200u + 2u) << "one wake-up per step, not one per job";
  for (auto& j : jobs) timer.Remove(j.get());
  EXPECT_EQ(timer.Jobs(), 0u);
}

TEST(LimiterTimer, RemovedOrUnscheduledWhileDue) {
  runtime::ManualClock clock;
  LimiterTimer timer(clock, runtime::Duration(0));
  const runtime::TimePoint t0 = clock.Now();
  PeriodicJob kept(10ms, t0), removed(10ms, t0), quiet(10ms, t0), later(10ms, t0);
  for (auto* j : {&kept, &removed, &quiet}) timer.Schedule(j, t0 + 10ms);
  // A job scheduled twice runs at the earlier time, once.
  timer.Schedule(&later, t0 + 30ms);
  timer.Schedule(&later, t0 + 20ms);
  timer.Schedule(&later, t0 + 25ms);
  quiet.StopAsking();
  // Due, but removed before the clock reaches it: it never runs.
  timer.Remove(&removed);
  clock.Advance(10ms);
  ASSERT_TRUE(eventually([&] { return kept.Runs() == 1 && quiet.Runs() == 1; }));
  clock.Advance(10ms);
  ASSERT_TRUE(eventually([&] { return kept.Runs() == 2 && later.Runs() == 1; }));
  EXPECT_EQ(later.Times()[0], t0 + 20ms);
  // Scheduled again after it stopped asking: it runs once more.
  timer.Schedule(&quiet, clock.Now() + 5ms);
  clock.Advance(10ms);
  ASSERT_TRUE(eventually([&] { return kept.Runs() == 3 && later.Runs() == 2; }));
  ASSERT_TRUE(eventually([&] { return quiet.Runs() == 2; }));
  EXPECT_EQ(removed.Runs(), 0u);
  // Removed while due (the clock already past it): Remove returns with the job not running,
  // and it does not run after.
  clock.Advance(50ms);
  timer.Remove(&kept);
  size_t after = kept.Runs(), laterBefore = later.Runs();
  clock.Advance(50ms);
  // The task has run since (a job due with it did).
  ASSERT_TRUE(eventually([&] { return later.Runs() > laterBefore; }));
  EXPECT_EQ(kept.Runs(), after);
  EXPECT_EQ(quiet.Runs(), 2u);
  timer.Remove(&later);
  timer.Remove(&quiet);
}

// Limiters of many devices on one task: each replays its own interval's reservoir evenly, every
// device's kept packets reach its own output, and the task wakes once for devices due together.
TEST(Limiter, ManyDevicesShareOneTask) {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng(9);
  LimiterTimer timer(clock, runtime::Duration(0));
  constexpr int DEVICES = 50;
  struct Dev {
    std::shared_ptr<LimiterIn> in = std::make_shared<LimiterIn>(1000);
    std::shared_ptr<LimiterOut> out = std::make_shared<LimiterOut>(1000);
    std::unique_ptr<Limiter> l;
  };
  std::vector<Dev> devs(DEVICES);
  Packet v5("\x00\x05\x00\x01", 4);
  for (int d = 0; d < DEVICES; d++) {
    LimiterOptions o;
    o.clock = &clock;
    o.rng = &rng;
    o.registry = &reg;
    o.timer = &timer;
    // Device d keeps d + 1 one-flow packets a second (1-s intervals), and is offered twice that.
    devs[d].l = NewReservoirLimiter(devs[d].in, devs[d].out, uint64_t(d + 1), 1s,
                                    NewFlowCounter("netflow.v5", quiet, "t", &reg), false, quiet,
                                    "1:" + std::to_string(d) + ":0", nullptr,
                                    "1.UDP." + std::to_string(d), o);
    for (int i = 0; i < 2 * (d + 1); i++) ASSERT_TRUE(devs[d].in->TryPush(v5 + std::to_string(i)));
    devs[d].l->Fed();
  }
  EXPECT_EQ(timer.Jobs(), size_t(DEVICES));
  clock.Advance(1s);  // every interval ends at once
  ASSERT_TRUE(eventually([&] {
    for (auto& d : devs)
      if (d.l->Reservoirs() != 1) return false;
    return true;
  }));
  // Half the interval later, each has released about half of what it kept; after the whole
  // interval, all of it.
  clock.Advance(500ms);
  ASSERT_TRUE(eventually([&] {
    for (int d = 0; d < DEVICES; d++)
      if (devs[d].out->Size() != size_t((d + 1) / 2)) return false;
    return true;
  }));
  clock.Advance(500ms);
  ASSERT_TRUE(eventually([&] {
    for (int d = 0; d < DEVICES; d++)
      if (devs[d].out->Size() != size_t(d + 1)) return false;
    return true;
  }));
  for (int d = 0; d < DEVICES; d++) {
    auto first = devs[d].out->TryPop();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->includeDiscard);
    EXPECT_EQ(first->discard, uint64_t(d + 1)) << d;
    EXPECT_EQ(first->total, uint64_t(2 * (d + 1))) << d;
  }
  for (auto& d : devs) {
    d.in->Close();
    d.l->Fed();
  }
  for (auto& d : devs) {
    while (d.out->Pop()) {
    }
    d.l->Join();
  }
  devs.clear();  // each leaves the task as it goes
  EXPECT_EQ(timer.Jobs(), 0u);
}

// A delivery that records what the limiter task hands it, and on which thread.
class RecordingDelivery : public LimiterDelivery {
 public:
  void Deliver(std::vector<MsgAndDiscard>& run) override {
    std::lock_guard g(mu_);
    for (auto& m : run) got_.push_back(std::move(m));
    threads_.insert(std::this_thread::get_id());
    runs_++;
    run.clear();
  }
  std::vector<MsgAndDiscard> Got() {
    std::lock_guard g(mu_);
    return got_;
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return got_.size();
  }
  size_t Runs() {
    std::lock_guard g(mu_);
    return runs_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<MsgAndDiscard> got_;
  std::set<std::thread::id> threads_;
  size_t runs_ = 0;
};

// Many devices fed at different moments, each limiter handing its replay to its own delivery on
// the task: every device's packets arrive whole and in order, in runs of a step, nothing on the
// output queues (which only close at the end); the devices due in the same step share one
// wake-up of the task; a device whose input closes while it is due gets the rest of its replay
// at once, without holding the others.
TEST(Limiter, DeliveryOnTheTaskTakesEveryDeviceWholeAndInOrder) {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng(11);
  LimiterTimer timer(clock, runtime::Duration(0));
  constexpr int DEVICES = 100;
  struct Dev {
    std::shared_ptr<LimiterIn> in = std::make_shared<LimiterIn>(1000);
    std::shared_ptr<LimiterOut> out = std::make_shared<LimiterOut>(1000);
    RecordingDelivery delivery;
    std::unique_ptr<Limiter> l;
  };
  std::vector<Dev> devs(DEVICES);
  Packet v5("\x00\x05\x00\x01", 4);
  // Devices start at different moments (ten every 3 ms) and are fed 10 + d packets each, in
  // runs.
  for (int d = 0; d < DEVICES; d++) {
    LimiterOptions o;
    o.clock = &clock;
    o.rng = &rng;
    o.registry = &reg;
    o.timer = &timer;
    o.delivery = &devs[d].delivery;
    // A budget of 1000 one-flow packets a 1-s interval: nothing is discarded.
    devs[d].l = NewReservoirLimiter(
        devs[d].in, devs[d].out, 1000, 1s, NewFlowCounter("netflow.v5", quiet, "t", &reg), false,
        quiet, "1:" + std::to_string(d) + ":0", nullptr, "1.UDP." + std::to_string(d), o);
    for (int i = 0; i < 10 + d; i++) {
      ASSERT_TRUE(devs[d].in->TryPush(v5 + std::to_string(d) + "." + std::to_string(i)));
      if (i % 4 == 3) devs[d].l->Fed();
    }
    devs[d].l->Fed();
    if (d % 10 == 9 && d < DEVICES - 1) clock.Advance(3ms);
  }
  // Their intervals end within 27 ms of each other, on one point of the step grid.
  clock.Advance(1050ms - 27ms);
  ASSERT_TRUE(eventually([&] {
    for (auto& d : devs)
      if (d.l->Reservoirs() != 1) return false;
    return true;
  }));
  // The replay, a step at a time; half-way through device 0 stops (its input closes).
  const uint64_t wakeups0 = timer.Wakeups();
  for (int step = 1; step <= 20; step++) {
    clock.Advance(50ms);
    if (step == 10) {
      devs[0].in->Close();
      devs[0].l->Fed();
      ASSERT_TRUE(eventually([&] { return devs[0].out->Closed(); }));
      EXPECT_EQ(devs[0].delivery.Size(), 10u) << "the rest at once when the input closes";
    }
    // Every device has had each sample due by now, whatever its step. A device's replay runs
    // from the end of its own interval: the clock stood at 1 050 ms when the steps began, and
    // the devices of group g (ten each) ended theirs at 1 000 + 3g ms. (The task may run a step
    // before or after the check: both must hold.)
    auto elapsedOf = [&](int d) {
      return std::chrono::milliseconds(50 * step + 50 - 3 * (d / 10));
    };
    ASSERT_TRUE(eventually([&] {
      for (int d = 1; d < DEVICES; d++) {
        const size_t n = size_t(10 + d), got = devs[d].delivery.Size();
        // Due by now: floor(elapsed / period); at most a step (250 ms) of them may wait.
        const size_t due = std::min(n, size_t(elapsedOf(d) * int64_t(n) / 1s));
        const size_t slack = size_t(250ms * int64_t(n) / 1s) + 1;
        if (got > due || got + slack < due) return false;
      }
      return true;
    })) << "at step "
        << step;
  }
  for (int d = 1; d < DEVICES; d++)
    ASSERT_TRUE(eventually([&] { return devs[d].delivery.Size() == size_t(10 + d); })) << d;
  EXPECT_LE(timer.Wakeups() - wakeups0, 20u + 5u) << "one wake-up a step for every device";
  const auto self = std::this_thread::get_id();
  for (int d = 0; d < DEVICES; d++) {
    auto got = devs[d].delivery.Got();
    ASSERT_EQ(got.size(), size_t(10 + d)) << d;
    EXPECT_TRUE(got[0].includeDiscard) << d;
    EXPECT_EQ(got[0].discard, 0u) << d;
    EXPECT_EQ(got[0].total, uint64_t(10 + d)) << d;
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_EQ(got[i].data.substr(4), std::to_string(d) + "." + std::to_string(i)) << d;
    EXPECT_LE(devs[d].delivery.Runs(), 5u) << "a run a step, not a delivery per packet";
    EXPECT_EQ(devs[d].delivery.Threads().count(self), 0u) << "delivered on the limiter task";
    EXPECT_EQ(devs[d].out->Size(), 0u);
    EXPECT_EQ(devs[d].out->Closed(), d == 0);
  }
  for (auto& d : devs) {
    d.in->Close();
    d.l->Fed();
  }
  for (auto& d : devs) {
    ASSERT_TRUE(eventually([&] { return d.out->Closed(); }));
    d.l->Join();
  }
  devs.clear();
  EXPECT_EQ(timer.Jobs(), 0u);
}

// A device fed all the time: the limiter runs at every drain delay for its input, and those runs
// hand the child nothing; the replay goes out in one run a step (four an interval here), every
// packet delivered in order. A count of runs, on a manual clock.
TEST(Limiter, AFedDeviceIsHandedARunAStepWhateverItsInput) {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng(13);
  LimiterTimer timer(clock, runtime::Duration(0));
  auto in = std::make_shared<LimiterIn>(1000);
  auto out = std::make_shared<LimiterOut>(1000);
  RecordingDelivery delivery;
  LimiterOptions o;
  o.clock = &clock;
  o.rng = &rng;
  o.registry = &reg;
  o.timer = &timer;
  o.delivery = &delivery;
  // 1 000 flows/s over 1-s intervals, fed 45 one-flow packets a second (as a device of 1 000
  // flows/s in datagrams of 22): nothing is discarded, and a step is a quarter of the interval.
  auto l = NewReservoirLimiter(in, out, 1000, 1s, NewFlowCounter("netflow.v5", quiet, "t", &reg),
                               false, quiet, "1:7:0", nullptr, "1.UDP.7", o);
  Packet v5("\x00\x05\x00\x01", 4);
  constexpr int SECONDS = 5, STEPS = SECONDS * 20;  // steps of the drain delay, 50 ms
  int sent = 0;
  for (int step = 0; step < STEPS; step++) {
    for (int k = 0; k < (step % 4 == 0 ? 3 : 2); k++)
      ASSERT_TRUE(in->TryPush(v5 + std::to_string(sent++)));
    l->Fed();
    const uint64_t runs = timer.Runs();
    clock.Advance(DRAIN_DELAY);
    // The task runs the limiter at this point (its input is due): wait for that run to end.
    ASSERT_TRUE(eventually([&] { return timer.Runs() > runs; })) << step;
  }
  ASSERT_EQ(sent, SECONDS * 45);
  // The last interval's replay, a step at a time (the limiter is due at each).
  for (int step = 0; step < 8 && delivery.Size() < size_t(sent); step++) {
    const uint64_t runs = timer.Runs();
    clock.Advance(250ms);
    ASSERT_TRUE(eventually([&] { return timer.Runs() > runs; })) << step;
  }
  ASSERT_TRUE(eventually([&] { return delivery.Size() == size_t(sent); })) << delivery.Size();
  auto got = delivery.Got();
  for (int i = 0; i < sent; i++) ASSERT_EQ(got[size_t(i)].data.substr(4), std::to_string(i)) << i;
  // SECONDS intervals replayed, each in four runs (the last of them when the next interval
  // begins); handed a run at every drain it would be twenty an interval.
  EXPECT_LE(delivery.Runs(), size_t(4 * SECONDS + 1)) << delivery.Runs();
  EXPECT_GE(delivery.Runs(), size_t(4 * SECONDS - 4));
  in->Close();
  l->Fed();
  ASSERT_TRUE(eventually([&] { return out->Closed(); }));
  l->Join();
}

// A full output queue makes the replay wait, without holding up the other limiters on the task.
TEST(Limiter, FullOutputWaitsWithoutHoldingOthers) {
  metrics::Registry reg;
  runtime::ManualClock clock;
  runtime::Random rng(3);
  LimiterTimer timer(clock, runtime::Duration(0));
  LimiterOptions o;
  o.clock = &clock;
  o.rng = &rng;
  o.registry = &reg;
  o.timer = &timer;
  Packet v5("\x00\x05\x00\x01", 4);
  auto inA = std::make_shared<LimiterIn>(100), inB = std::make_shared<LimiterIn>(100);
  auto outA = std::make_shared<LimiterOut>(2), outB = std::make_shared<LimiterOut>(100);
  auto a = NewReservoirLimiter(inA, outA, 10, 1s, NewFlowCounter("netflow.v5", quiet, "a", &reg),
                               false, quiet, "1:1:0", nullptr, "1.UDP.1", o);
  auto b = NewReservoirLimiter(inB, outB, 10, 1s, NewFlowCounter("netflow.v5", quiet, "b", &reg),
                               false, quiet, "1:2:0", nullptr, "1.UDP.2", o);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(inA->TryPush(v5 + std::to_string(i)));
    ASSERT_TRUE(inB->TryPush(v5 + std::to_string(i)));
  }
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return a->Reservoirs() == 1 && b->Reservoirs() == 1; }));
  clock.Advance(1s);  // both replayed whole: A's output holds 2, B's all 10
  ASSERT_TRUE(eventually([&] { return outB->Size() == 10u && outA->Size() == 2u; }));
  // A's reader takes them: the rest follows (the waiting replay tries again), in order.
  std::vector<std::string> got;
  for (int k = 0; k < 10; k++) {
    auto m = outA->PopFor(10s);
    ASSERT_TRUE(m) << k;
    got.push_back(m->data.substr(4));
    clock.Advance(1ms);
  }
  for (int i = 0; i < 10; i++) EXPECT_EQ(got[size_t(i)], std::to_string(i));
  for (auto* in : {&inA, &inB}) (*in)->Close();
  a->Fed();
  b->Fed();
  while (outA->Pop()) {
  }
  while (outB->Pop()) {
  }
  a->Join();
  b->Join();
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
