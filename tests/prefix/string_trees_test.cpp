#include "prefix/string_trees.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "prefix/address.h"

namespace flx::prefix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

uint32_t V4(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a && a->size == 4) << text;
  return a ? (uint32_t{a->bytes[0]} << 24 | uint32_t{a->bytes[1]} << 16 |
              uint32_t{a->bytes[2]} << 8 | a->bytes[3])
           : 0;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? std::vector<uint8_t>(a->bytes.begin(), a->bytes.begin() + a->size)
           : std::vector<uint8_t>{};
}

std::string Best(const StringTrees& t, std::string_view addr) {
  auto b = Bytes(addr);
  std::string tag;
  bool found = b.size() == 4 ? t.FindBestMatch(V4(addr), {}, &tag) : t.FindBestMatch(0, b, &tag);
  return found ? tag : "<none>";
}

TEST(StringTrees, SetReplacesAndAddAppends) {
  runtime::Logger log;
  StringTrees t(&log);
  t.SetPrefix("10.0.0.0/8", "a");
  t.SetPrefix("10.0.0.0/8", "b");
  EXPECT_EQ(t.Length, 1);
  EXPECT_EQ(Best(t, "10.1.2.3"), "b");
  EXPECT_THAT(t.FindAllMatches(Bytes("10.1.2.3"), 32), ElementsAre("b"));

  t.AddPrefix("10.1.0.0/16", "x");
  t.AddPrefix("10.1.0.0/16", "x");
  EXPECT_EQ(t.Length, 3);
  EXPECT_THAT(t.FindAllMatches(Bytes("10.1.2.3"), 32), ElementsAre("b", "x", "x"));
  EXPECT_EQ(Best(t, "10.1.2.3"), "x");
  EXPECT_EQ(Best(t, "10.2.0.0"), "b");
}

TEST(StringTrees, RemoveTouchesOnlyTheExactPrefixAndEqualTags) {
  auto fill = [](StringTrees& t) {
    t.AddPrefix("10.0.0.0/8", "x");
    t.AddPrefix("10.1.0.0/16", "x");
    t.AddPrefix("10.1.0.0/16", "x");
    t.AddPrefix("10.1.0.0/16", "y");
    t.AddPrefix("10.1.2.0/24", "x");
  };
  StringTrees miss(nullptr);
  fill(miss);
  EXPECT_FALSE(miss.RemovePrefix("10.1.0.0/16", "z"));
  EXPECT_FALSE(miss.RemovePrefix("10.1.0.0/17", "x"));  // not a stored prefix
  EXPECT_EQ(miss.Length, 5);

  StringTrees both(nullptr);
  fill(both);
  EXPECT_TRUE(both.RemovePrefix("10.1.0.0/16", "x"));
  EXPECT_EQ(both.Length, 3);
  EXPECT_THAT(both.FindAllMatches(Bytes("10.1.2.3"), 32), ElementsAre("x", "y", "x"));
  EXPECT_FALSE(both.RemovePrefix("10.1.0.0/16", "x"));
  EXPECT_TRUE(both.RemovePrefix("10.1.0.0/16", "y"));
  EXPECT_EQ(both.Length, 2);
  EXPECT_THAT(both.FindAllMatches(Bytes("10.1.2.3"), 32), ElementsAre("x", "x"));
}

TEST(StringTrees, BadPrefixTextChangesNothing) {
  StringTrees t(nullptr);
  for (const char* bad : {"10.0.0.256/8", "10.0.0.0/129", "nonsense", ""}) {
    t.SetPrefix(bad, "a");
    t.AddPrefix(bad, "a");
    EXPECT_FALSE(t.RemovePrefix(bad, "a")) << bad;
  }
  EXPECT_EQ(t.Length, 0);
  EXPECT_EQ(Best(t, "10.0.0.1"), "<none>");
}

TEST(StringTrees, FamiliesAndOddAddresses) {
  StringTrees t(nullptr);
  t.SetPrefix("2001:db8::/32", "v6");
  t.SetPrefix("192.0.2.0/24", "v4");
  // Only IPv6 prefixes answer IPv6 lookups and the reverse.
  EXPECT_EQ(Best(t, "2001:db8::1"), "v6");
  EXPECT_EQ(Best(t, "192.0.2.7"), "v4");
  EXPECT_EQ(Best(t, "2001:db9::1"), "<none>");
  EXPECT_EQ(Best(t, "198.51.100.1"), "<none>");
  // A mapped address searches the IPv4 tree in FindAllMatches.
  EXPECT_THAT(t.FindAllMatches(Bytes("::ffff:192.0.2.7"), 32), ElementsAre("v4"));
  // A 5-byte address: the zero-length key of the IPv6 tree; only ::/0 answers.
  std::array<uint8_t, 5> five{1, 2, 3, 4, 5};
  EXPECT_THAT(t.FindAllMatches(five, 32), IsEmpty());
  t.SetPrefix("::/0", "root6");
  EXPECT_THAT(t.FindAllMatches(five, 32), ElementsAre("root6"));
  // addr 0 always searches the IPv6 tree; a short addr6 is the zero-length key.
  std::string tag;
  EXPECT_TRUE(t.FindBestMatch(0, std::span<const uint8_t>(five.data(), 3), &tag));
  EXPECT_EQ(tag, "root6");
  t.SetPrefix("0.0.0.0/0", "root4");
  EXPECT_EQ(Best(t, "198.51.100.1"), "root4");
}

// Longest match against a brute-force scan of the same random prefixes.
TEST(StringTrees, BestMatchAgreesWithBruteForce) {
  std::mt19937 rng(7);
  StringTrees t(nullptr);
  std::map<std::pair<uint32_t, int>, std::string> ref;
  for (int i = 0; i < 2000; i++) {
    int len = static_cast<int>(rng() % 25) + 8;
    uint32_t a = rng() & (len == 0 ? 0 : ~0u << (32 - len));
    std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                       std::to_string(len);
    std::string tag = "t" + std::to_string(i);
    t.SetPrefix(text, tag);
    ref[{a, len}] = tag;
  }
  EXPECT_EQ(t.Length, static_cast<int64_t>(ref.size()));
  for (int i = 0; i < 5000; i++) {
    uint32_t q = i % 2 ? rng() : std::next(ref.begin(), rng() % ref.size())->first.first | 1;
    const std::string* want = nullptr;
    int wantLen = -1;
    for (const auto& [k, v] : ref) {
      uint32_t mask = ~0u << (32 - k.second);
      if ((q & mask) == k.first && k.second > wantLen) {
        want = &v;
        wantLen = k.second;
      }
    }
    const std::string* got = t.FindBestMatchRef(q, {});
    ASSERT_EQ(got == nullptr, want == nullptr) << q;
    if (got) EXPECT_EQ(*got, *want);
  }
}

}  // namespace
}  // namespace flx::prefix
