#include "runtime/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "runtime/clock.h"
#include "runtime/random.h"

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

// A real bound on waiting for the ticker's task; the tests never wait for time to pass.
constexpr auto TASK_WAIT = 10s;

TimePoint nextTick(Ticker& t) {
  std::optional<TimePoint> v = t.C.PopFor(TASK_WAIT);
  EXPECT_TRUE(v.has_value()) << "no tick";
  return v.value_or(TimePoint());
}

// True when no tick is waiting once the task sleeps on the clock again.
bool idle(Ticker& t, ManualClock& clock) {
  EXPECT_TRUE(clock.WaitForSleepers(1));
  return !t.C.TryPop().has_value();
}

TEST(JitterTicker, FirstTickInTheWindowThenEveryPeriod) {
  struct Case {
    Duration d;
    uint32_t windowStart, windowEnd;
    Duration lo, hi;  // the first tick lies in [lo, hi), or at lo when they are equal
  };
  const Case cases[] = {
      {1h, 25, 100, 15min, 60min}, {1h, 50, 50, 30min, 30min}, {1h, 0, 0, 0s, 0s},
      {3h, 6, 12, 648s, 1296s},    {10s, 100, 150, 10s, 15s},
  };
  for (uint64_t seed : {1u, 2u, 3u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.d.count() << " " << c.windowStart << ".." << c.windowEnd
                                      << " seed " << seed);
      ManualClock clock;
      Random rng(seed);
      const TimePoint created = clock.Now();
      auto t = NewJitterTicker(c.d, c.windowStart, c.windowEnd, clock, rng);
      if (c.lo == c.hi) {
        EXPECT_EQ(t->Jitter(), c.lo);
      } else {
        EXPECT_GE(t->Jitter(), c.lo);
        EXPECT_LT(t->Jitter(), c.hi);
      }
      if (t->Jitter() > 0s) {
        ASSERT_TRUE(idle(*t, clock));
        clock.Advance(t->Jitter() - 1ns);
        ASSERT_TRUE(idle(*t, clock));
        clock.Advance(1ns);
      }
      const TimePoint first = created + t->Jitter();
      EXPECT_EQ(nextTick(*t), first);
      for (int k = 1; k <= 3; k++) {
        ASSERT_TRUE(idle(*t, clock));
        clock.Advance(c.d);
        EXPECT_EQ(nextTick(*t), first + k * c.d);
      }
      t->Stop();
    }
  }
}

TEST(JitterTicker, SlowReaderFindsAtMostThreeTicks) {
  // However the ten periods pass (one jump or ten steps), the reader finds the first tick, the
  // one behind it and the one the interval source kept; then the schedule goes on.
  for (int steps : {1, 10}) {
    SCOPED_TRACE(steps);
    ManualClock clock;
    Random rng(7);
    auto t = NewJitterTicker(1h, 50, 50, clock, rng);
    const TimePoint first = clock.Now() + 30min;
    clock.Advance(30min);
    for (int i = 0; i < steps; i++) clock.Advance(10h / steps);
    EXPECT_EQ(nextTick(*t), first);
    EXPECT_EQ(nextTick(*t), first + 1h);
    EXPECT_EQ(nextTick(*t), first + 2h);
    ASSERT_TRUE(idle(*t, clock));
    clock.Advance(1h);
    EXPECT_EQ(nextTick(*t), first + 11h);
  }
}

TEST(JitterTicker, ClockJumpBringsAtMostThreeLateTicks) {
  ManualClock clock;
  Random rng(7);
  auto t = NewJitterTicker(1min, 0, 0, clock, rng);
  const TimePoint first = clock.Now();
  EXPECT_EQ(nextTick(*t), first);
  ASSERT_TRUE(idle(*t, clock));
  clock.Advance(5min + 30s);
  EXPECT_EQ(t->C.Size(), 3u);
  EXPECT_EQ(nextTick(*t), first + 1min);
  EXPECT_EQ(nextTick(*t), first + 2min);
  EXPECT_EQ(nextTick(*t), first + 3min);
  ASSERT_TRUE(idle(*t, clock));
  clock.Advance(30s);
  EXPECT_EQ(nextTick(*t), first + 6min);
}

TEST(JitterTicker, ProgrammingErrorsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualClock clock;
  EXPECT_DEATH(NewJitterTicker(0s, 25, 100, clock), "non-positive interval for NewJitterTicker");
  EXPECT_DEATH(NewJitterTicker(-1s, 25, 100, clock), "non-positive interval for NewJitterTicker");
  EXPECT_DEATH(NewJitterTicker(1h, 60, 50, clock),
               "windowStart is bigger than windowEnd for NewJitterTicker");
}

TEST(FixedTimer, FirstTickAtStartThenEveryInterval) {
  struct Case {
    Duration startOffset;  // start relative to the creation time
    Duration firstAfter;   // when the first tick comes
  };
  const Case cases[] = {{-10min, 0s}, {0s, 0s}, {90s, 90s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startOffset.count());
    ManualClock clock;
    const TimePoint created = clock.Now();
    auto t = NewFixedTimer(created + c.startOffset, 5min, clock);
    if (c.firstAfter > 0s) {
      ASSERT_TRUE(idle(*t, clock));
      clock.Advance(c.firstAfter);
    }
    const TimePoint first = created + c.firstAfter;
    EXPECT_EQ(nextTick(*t), first);
    for (int k = 1; k <= 2; k++) {
      ASSERT_TRUE(idle(*t, clock));
      clock.Advance(5min);
      EXPECT_EQ(nextTick(*t), first + k * 5min);
    }
  }
}

TEST(Ticker, StopEndsTheTaskWhereverItWaits) {
  enum class At { FirstDelay, Interval, BacklogFull };
  for (At at : {At::FirstDelay, At::Interval, At::BacklogFull}) {
    SCOPED_TRACE(static_cast<int>(at));
    ManualClock clock;
    Random rng(3);
    auto t = NewJitterTicker(1h, at == At::FirstDelay ? 50 : 0, at == At::FirstDelay ? 50 : 0,
                             clock, rng);
    if (at == At::Interval) {
      EXPECT_TRUE(t->C.PopFor(TASK_WAIT).has_value());
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    if (at == At::BacklogFull) {
      clock.Advance(3h);  // nobody reads: the backlog is full
    } else {
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    t->Stop();  // returns: the task has ended
    t->Stop();
    EXPECT_EQ(clock.Sleepers(), 0);
    if (at == At::FirstDelay) {
      EXPECT_FALSE(t->C.TryPop().has_value());
    } else {
      clock.Advance(10h);  // nothing arrives after Stop beyond what was already due
      EXPECT_LE(t->C.Size(), 3u);
    }
  }
}

// A ticker without a task: nothing arrives before its due time; a reader that waits until
// NextDue finds the tick there (and NextDue then moves a period on), a tick left unread makes
// NextDue due at once, and Stop ends the schedule.
TEST(PolledJitterTicker, ReaderFindsEachTickByItsDueTime) {
  Random rng(5);
  auto slow = NewPolledJitterTicker(1h, 100, 100, rng);
  EXPECT_FALSE(slow->C.TryPop().has_value());
  EXPECT_GT(slow->C.NextDue(), SystemClock().Now() + 30min);

  auto t = NewPolledJitterTicker(20ms, 100, 100, rng);
  TimePoint due = t->C.NextDue();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_until(due);  // waits for the schedule, not for a guess
    std::optional<TimePoint> tick = t->C.TryPop();
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(*tick, due);
    while (t->C.TryPop()) {
    }
    TimePoint next = t->C.NextDue();
    EXPECT_GT(next, due);
    EXPECT_EQ((next - due) % 20ms, Duration::zero()) << "stays on whole periods";
    due = next;
  }
  std::this_thread::sleep_until(due);
  EXPECT_LE(t->C.NextDue(), SystemClock().Now()) << "a tick waits: due now";
  while (t->C.TryPop()) {
  }
  const TimePoint wouldTick = t->C.NextDue();
  t->Stop();
  std::this_thread::sleep_until(wouldTick + 20ms);  // two ticks would have fallen due
  EXPECT_FALSE(t->C.TryPop().has_value()) << "nothing after Stop";
}

}  // namespace
}  // namespace flx::runtime
