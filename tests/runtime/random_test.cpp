#include "runtime/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RandDuration, BoundsAndResolution) {
  struct Case {
    bool seconds;
    int64_t from, to;
    Duration lo, hi;  // [lo, hi), or exactly lo when equal
  };
  const Case cases[] = {
      {true, 10, 20, 10s, 20s},
      {true, 3, 7, 3s, 7s},
      {false, 300, 700, 300ms, 700ms},
      {false, 5, 3, 5ms, 5ms},
      {false, 7, 7, 7ms, 7ms},
      {true, 4, 1, 4s, 4s},
      {false, 0, 1, 0ms, 1ms},
      {false, 0, 1 << 30, 0ms, Duration(int64_t{1} << 30) * 1000000},
  };
  Random rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " " << c.from << " " << c.to);
    for (int i = 0; i < 200; i++) {
      Duration d = c.seconds ? RandDurationSeconds(c.from, c.to, rng)
                             : RandDurationMilliseconds(c.from, c.to, rng);
      if (c.lo == c.hi) {
        ASSERT_EQ(d, c.lo);
      } else {
        ASSERT_GE(d, c.lo);
        ASSERT_LT(d, c.hi);
      }
      ASSERT_EQ(d % 1ms, 0ns);
    }
  }
}

TEST(Random, SeedRepeatsAndRangesHold) {
  Random a(99), b(99);
  for (int i = 0; i < 50; i++) ASSERT_EQ(a.Uint64(), b.Uint64());
  a.Seed(5);
  b.Seed(5);
  EXPECT_EQ(RandDurationSeconds(10, 20, a), RandDurationSeconds(10, 20, b));
  for (int i = 0; i < 1000; i++) {
    float f = a.Float32();
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    ASSERT_LT(a.Uint64n(3), 3u);
  }
  EXPECT_EQ(a.Uint64n(0), 0u);
  EXPECT_EQ(a.Uint64n(1), 0u);
}

TEST(Random, ProcessGeneratorIsSafeFromManyThreads) {
  SeedProcessRandom(1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; i++) {
        Duration d = RandDurationMilliseconds(10, 20);
        if (d < 10ms || d >= 20ms) ADD_FAILURE() << d.count();
      }
    });
  }
}

}  // namespace
}  // namespace flx::runtime
