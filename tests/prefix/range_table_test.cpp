// A tree's answers flattened into ranges: for random trees of nested networks, repeated ones and
// the /0 network, every address at a network's edges and many random ones must get the value of
// the tree's own longest-prefix answer; and boundary lists merged give each list's value.
#include "prefix/range_table.h"

#include <gtest/gtest.h>

#include <random>

#include "prefix/uint32_tree.h"

namespace flx::prefix {
namespace {

// value + 1 of the first tag of the deepest tagged network (0: none).
auto plusOne = [](const auto&, const std::vector<uint32_t>& tags) { return tags.front() + 1; };

TEST(RangeTable, AnswersAsTheTreeDoes) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    uint32_tree::TreeV4 t4;
    uint32_tree::TreeV6 t6;
    std::vector<uint32_t> probes4 = {0, ~0u};
    std::vector<Uint128> probes6 = {0, ~Uint128(0)};
    const int count = seed == 1 ? 0 : int(rng() % 400);
    for (int i = 0; i < count; i++) {
      // Networks near two bases, so that they nest and share edges; some added twice.
      const uint32_t base = rng() % 2 ? 0x0a010000u : 0xc0a80000u;
      const uint32_t a = rng() % 4 ? base ^ (rng() & 0xffff) : uint32_t(rng());
      const size_t len = seed == 2 && i == 0 ? 0 : rng() % 33;
      const IPv4Address k = NewIPv4Address(a, len);
      t4.Add(k, uint32_t(rng() % 50));
      const auto [s, e] = RangeOf(k);
      for (uint32_t p : {s, e, s - 1, e + 1}) probes4.push_back(p);
      const uint64_t hi = rng() % 2 ? 0x26001f0000000000ull : (uint64_t(rng()) << 32) | rng();
      const IPv6Address k6 = NewIPv6AddressFromWords(hi ^ (rng() & 0xfff), rng() % 3 ? rng() : 0,
                                                     len * 4 <= 128 ? len * 4 : 128);
      t6.Add(k6, uint32_t(rng() % 50));
      const auto [s6, e6] = RangeOf(k6);
      for (Uint128 p : {s6, e6, s6 - 1, e6 + 1}) probes6.push_back(p);
    }
    for (int i = 0; i < 5000; i++) {
      probes4.push_back(rng() % 2 ? 0x0a010000u ^ (rng() & 0xffff) : uint32_t(rng()));
      probes6.push_back((Uint128(0x26001f0000000000ull ^ (rng() & 0xfff)) << 64) | rng());
    }
    const RangeTable<uint32_t, uint32_t> r4(Boundaries<uint32_t, uint32_t>(t4, plusOne));
    const RangeTable<Uint128, uint32_t> r6(Boundaries<Uint128, uint32_t>(t6, plusOne));
    for (uint32_t p : probes4) {
      const uint32_t* want = t4.FindDeepestTagRef(NewIPv4Address(p, 32));
      ASSERT_EQ(r4.Find(p), want ? *want + 1 : 0) << FormatIPv4(p);
    }
    for (Uint128 p : probes6) {
      const uint32_t* want =
          t6.FindDeepestTagRef(NewIPv6AddressFromWords(uint64_t(p >> 64), uint64_t(p), 128));
      ASSERT_EQ(r6.Find(p), want ? *want + 1 : 0) << FormatIPv6(uint64_t(p >> 64), uint64_t(p));
    }
  }
}

TEST(RangeTable, MergedListsKeepEachListsValue) {
  const std::vector<std::pair<uint32_t, int>> a = {{0, 0}, {10, 1}, {20, 0}};
  const std::vector<std::pair<uint32_t, int>> b = {{0, 5}, {15, 6}, {20, 7}, {30, 5}};
  const auto m = MergeBoundaries<uint32_t, int>(
      [&](size_t i, size_t j) { return a[i].second * 10 + b[j].second; }, a, b);
  const std::vector<std::pair<uint32_t, int>> want = {{0, 5}, {10, 15}, {15, 16}, {20, 7}, {30, 5}};
  EXPECT_EQ(m, want);
  const RangeTable<uint32_t, int> t(m);
  EXPECT_EQ(t.Ranges(), 5u);
  for (auto [addr, v] : std::vector<std::pair<uint32_t, int>>{
           {0, 5}, {9, 5}, {10, 15}, {14, 15}, {15, 16}, {19, 16}, {20, 7}, {30, 5}, {~0u, 5}}) {
    EXPECT_EQ(t.Find(addr), v) << addr;
  }
}

}  // namespace
}  // namespace flx::prefix
