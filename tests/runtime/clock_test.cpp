#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesThem) {
  ManualClock clock;
  const TimePoint t0 = clock.Now();
  bool woke = false;
  std::jthread sleeper([&](std::stop_token st) { woke = clock.SleepFor(90s, st); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(89s);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // still asleep
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now(), t0 + 90s);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ManualClock, SetAndStop) {
  struct Case {
    std::string name;
    bool stop;  // end the sleep by the stop token, else by Set
  };
  for (const Case& c : {Case{"set", false}, Case{"stop", true}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const TimePoint target = clock.Now() + 24h;
    bool reached = !c.stop;
    std::jthread sleeper([&](std::stop_token st) { reached = clock.SleepUntil(target, st); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (c.stop) {
      sleeper.request_stop();
    } else {
      clock.Set(target + 1s);
    }
    sleeper.join();
    EXPECT_EQ(reached, !c.stop);
  }
  ManualClock clock;
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - 1s, std::stop_token()));  // past: at once
  EXPECT_FALSE(clock.WaitForSleepers(1, 1ms));
}

TEST(SystemClock, PastDeadlinesAndStops) {
  Clock& c = SystemClock();
  const TimePoint a = c.Now();
  EXPECT_TRUE(c.SleepUntil(a - 1s, std::stop_token()));
  EXPECT_GE(c.Now(), a);
  std::stop_source ss;
  ss.request_stop();
  EXPECT_FALSE(c.SleepFor(1h, ss.get_token()));  // an already stopped token ends it at once
}

}  // namespace
}  // namespace flx::runtime
