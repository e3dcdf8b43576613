#include "runtime/random.h"

#include <cmath>
#include <limits>
#include <random>

namespace flx::runtime {

namespace {

uint64_t seedFromSystem() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

int64_t saturate(__int128 v) {
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v > hi ? hi : v < lo ? lo : v);
}

// from + trunc(span * r) in the unit of from, kept below from + span when span > 0 (a float
// product can round up to span itself).
int64_t drawIn(int64_t from, int64_t span, Random& rng) {
  if (span <= 0) return from;
  float r = rng.Float32();
  auto off = static_cast<int64_t>(std::trunc(static_cast<float>(span) * r));
  if (off >= span) off = span - 1;
  if (off < 0) off = 0;
  return saturate(static_cast<__int128>(from) + off);
}

}  // namespace

uint64_t Random::Uint64() {
  uint64_t z =
      state_.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Random::Uint64n(uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-and-reject: unbiased.
  for (;;) {
    unsigned __int128 m = static_cast<unsigned __int128>(Uint64()) * n;
    auto low = static_cast<uint64_t>(m);
    if (low >= n || low >= (-n) % n) return static_cast<uint64_t>(m >> 64);
  }
}

float Random::Float32() { return static_cast<float>(Uint64() >> 40) / 16777216.0f; }

Random& ProcessRandom() {
  static Random r(seedFromSystem());
  return r;
}

void SeedProcessRandom(uint64_t seed) { ProcessRandom().Seed(seed); }

Duration RandDurationMilliseconds(int64_t from, int64_t to, Random& rng) {
  if (to < from) to = from;
  int64_t ms = drawIn(from, saturate(static_cast<__int128>(to) - from), rng);
  return Duration(saturate(static_cast<__int128>(ms) * 1000000));
}

Duration RandDurationSeconds(int64_t from, int64_t to, Random& rng) {
  if (to < from) to = from;
  int64_t fromMs = saturate(static_cast<__int128>(from) * 1000);
  int64_t spanMs = saturate((static_cast<__int128>(to) - from) * 1000);
  int64_t ms = drawIn(fromMs, spanMs, rng);
  return Duration(saturate(static_cast<__int128>(ms) * 1000000));
}

}  // namespace flx::runtime
