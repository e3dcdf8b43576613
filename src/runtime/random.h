// Random numbers for jitter and back-off: a small thread-safe generator, one process-wide
// instance, and the two random-duration helpers.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/clock.h"

namespace flx::runtime {

// A splitmix64 generator whose state is one atomic word: safe to call from any thread without
// a lock. Not for secrets.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  void Seed(uint64_t seed) { state_.store(seed, std::memory_order_relaxed); }
  uint64_t Uint64();
  // Uniform in [0, n); 0 when n is 0.
  uint64_t Uint64n(uint64_t n);
  // Uniform in [0, 1) as a 32-bit float (24 random bits, never 1).
  float Float32();

 private:
  std::atomic<uint64_t> state_;
};

// The process-wide generator, seeded from the system's entropy at first use.
Random& ProcessRandom();
// Reseeds the process-wide generator (tests use a fixed seed to repeat a run).
void SeedProcessRandom(uint64_t seed);

// from + trunc((to - from) * r) milliseconds for r uniform in [0, 1) (product in 32-bit float);
// a `to` below `from` counts as `from`. The result lies in [from, to) ms, or is `from` when the
// bounds are equal.
Duration RandDurationMilliseconds(int64_t from, int64_t to, Random& rng = ProcessRandom());
// The same over seconds with millisecond resolution: [from, to) s.
Duration RandDurationSeconds(int64_t from, int64_t to, Random& rng = ProcessRandom());

}  // namespace flx::runtime
