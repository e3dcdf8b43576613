#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "prefix/bool_tree.h"
#include "prefix/string_tree.h"
#include "prefix/uint32_tree.h"
#include "prefix/uint64_tree.h"
#include "runtime/asan.h"

namespace flx::prefix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

IPv4Address V4(std::string_view text) {
  auto r = ParseIPFromString(text);
  EXPECT_TRUE(r.ok() && r->v4) << text;
  return r.ok() && r->v4 ? *r->v4 : IPv4Address{};
}

template <typename T>
bool Equal(const T& a, const T& b) {
  return a == b;
}

// ---- Shapes and results of single operations ----

TEST(PrefixTree, InsertionShapes) {
  auto t = string_tree::NewTreeV4();
  EXPECT_EQ(t.Add(V4("0.0.0.0/0"), "root"), (string_tree::TreeV4::AddResult{true, 1}));

  t.Add(V4("10.0.0.0/8"), "a");
  t.Add(V4("10.1.0.0/16"), "b");
  auto n = t.Nodes();
  ASSERT_EQ(t.NodesLength(), 4u);
  EXPECT_EQ(n[1].Left, 2u);  // 10 begins with a 0 bit
  EXPECT_EQ(+n[2].prefixLength, 8u);
  EXPECT_EQ(n[2].Left, 3u);
  EXPECT_EQ(+n[3].prefixLength, 8u);  // the /16 adds 8 bits of its own
  EXPECT_EQ(n[3].prefix, 0x01000000u);

  // A /7 above the /8, which keeps one bit of its own.
  t.Add(V4("10.0.0.0/7"), "c");
  n = t.Nodes();
  EXPECT_EQ(n[1].Left, 4u);
  EXPECT_EQ(+n[4].prefixLength, 7u);
  EXPECT_EQ(n[4].Left, 2u);
  EXPECT_EQ(+n[2].prefixLength, 1u);
  EXPECT_EQ(t.CheckInvariants(), "");
  EXPECT_THAT(t.FindTags(V4("10.1.2.3")), ElementsAre("root", "c", "a", "b"));

  // Splitting a node in the middle makes an untagged common node with the two as children.
  auto u = string_tree::NewTreeV4();
  u.Add(V4("10.1.0.0/16"), "x");
  u.Add(V4("10.128.0.0/9"), "y");
  n = u.Nodes();
  uint32_t common = n[1].Left;
  EXPECT_EQ(+n[common].prefixLength, 8u);
  EXPECT_EQ(+n[common].TagCount, 0);
  EXPECT_NE(n[common].Left, 0u);
  EXPECT_NE(n[common].Right, 0u);
  EXPECT_EQ(+n[n[common].Left].prefixLength, 8u);   // 10.1/16: 8 more bits after 10/8
  EXPECT_EQ(+n[n[common].Right].prefixLength, 1u);  // 10.128/9: one more bit
  EXPECT_EQ(u.CheckInvariants(), "");
  EXPECT_THAT(u.FindTags(V4("10.128.1.1")), ElementsAre("y"));
  EXPECT_THAT(u.FindTags(V4("10.1.1.1")), ElementsAre("x"));
  EXPECT_THAT(u.FindTags(V4("10.2.1.1")), IsEmpty());
}

TEST(PrefixTree, SetAndAddResults) {
  using R = uint64_tree::TreeV4::AddResult;
  auto t = uint64_tree::NewTreeV4();
  uint64_tree::MatchesFunc eq = Equal<uint64_t>;
  EXPECT_EQ(t.Set(V4("10.0.0.0/8"), 1), (R{true, 1}));
  EXPECT_EQ(t.Set(V4("10.0.0.0/8"), 2), (R{false, 1}));
  EXPECT_THAT(t.FindTags(V4("10.0.0.1")), ElementsAre(2u));

  EXPECT_EQ(t.Add(V4("11.0.0.0/8"), 1), (R{true, 1}));
  EXPECT_EQ(t.Add(V4("11.0.0.0/8"), 2), (R{true, 2}));
  EXPECT_EQ(t.Add(V4("11.0.0.0/8"), 3), (R{true, 3}));
  EXPECT_EQ(t.Set(V4("11.0.0.0/8"), 9), (R{false, 3}));
  EXPECT_THAT(t.FindTags(V4("11.0.0.1")), ElementsAre(9u, 2u, 3u));

  // A matcher refuses a duplicate; without one it is appended.
  EXPECT_EQ(t.Add(V4("11.0.0.0/8"), 2, eq), (R{false, 3}));
  EXPECT_EQ(t.Add(V4("11.0.0.0/8"), 2), (R{true, 4}));
  EXPECT_THAT(t.FindTags(V4("11.0.0.1")), ElementsAre(9u, 2u, 3u, 2u));
  EXPECT_EQ(t.CheckInvariants(), "");
}

TEST(PrefixTree, CapacityGrowth) {
  auto t = bool_tree::NewTreeV4();
  EXPECT_EQ(t.NodesLength(), 2u);
  EXPECT_EQ(t.NodesCapacity(), 2u);
  // Each key adds one leaf under the root's 0 side or below the previous one.
  const char* keys[] = {"0.0.0.0/1", "0.0.0.0/2", "0.0.0.0/3", "0.0.0.0/4"};
  const std::size_t want[] = {6, 14, 14, 30};
  for (int i = 0; i < 4; i++) {
    t.Add(V4(keys[i]), true);
    EXPECT_EQ(t.NodesLength(), 3u + i);
    EXPECT_EQ(t.NodesCapacity(), want[i]) << "after insertion " << i + 1;
  }
}

TEST(PrefixTree, Lookups) {
  auto t = string_tree::NewTreeV4();
  EXPECT_THAT(t.FindTags(V4("1.2.3.4")), IsEmpty());
  EXPECT_EQ(t.FindDeepestTag(V4("1.2.3.4")), std::nullopt);
  EXPECT_EQ(t.FindDeepestTags(V4("1.2.3.4")), std::nullopt);

  t.Add(V4("0.0.0.0/0"), "A");
  EXPECT_EQ(t.FindDeepestTags(V4("1.2.3.4")), (std::vector<std::string>{"A"}));
  t.Add(V4("10.0.0.0/8"), "B");
  t.Add(V4("10.1.0.0/16"), "C");
  t.Add(V4("10.1.0.0/16"), "C2");
  struct Case {
    const char* key;
    std::vector<std::string> all;
    std::string deepest;
    std::vector<std::string> deepestAll;
  } cases[] = {
      {"10.1.2.3/32", {"A", "B", "C", "C2"}, "C", {"C", "C2"}},
      {"10.2.0.0/16", {"A", "B"}, "B", {"B"}},
      {"11.0.0.0/32", {"A"}, "A", {"A"}},
      {"10.0.0.0/4", {"A"}, "A", {"A"}},  // the /8 is more specific than the key
      {"10.1.0.0/16", {"A", "B", "C", "C2"}, "C", {"C", "C2"}},
      {"10.1.0.0/15", {"A", "B"}, "B", {"B"}},
      {"0.0.0.0/0", {"A"}, "A", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(t.FindTags(V4(c.key)), c.all);
    EXPECT_EQ(t.FindDeepestTag(V4(c.key)), c.deepest);
    EXPECT_EQ(*t.FindDeepestTagRef(V4(c.key)), c.deepest);
    EXPECT_EQ(t.FindDeepestTags(V4(c.key)), c.deepestAll);
  }
  EXPECT_THAT(
      t.FindTagsWithFilter(V4("10.1.2.3"), [](const std::string& s) { return s.size() == 1; }),
      ElementsAre("A", "B", "C"));
  EXPECT_THAT(t.FindTagsWithFilter(V4("10.1.2.3"), nullptr), ElementsAre("A", "B", "C", "C2"));
  std::vector<std::string> into{"keep"};
  t.FindTagsInto(V4("10.2.0.0"), into);
  EXPECT_THAT(into, ElementsAre("keep", "A", "B"));

  // Host bits beyond a key's length do not matter.
  EXPECT_EQ(t.FindDeepestTag(IPv4Address{0x0A01FFFF, 16}), "C");
}

TEST(PrefixTree, DeleteRepairsTheShape) {
  uint64_tree::MatchesFunc eq = Equal<uint64_t>;
  {
    // Kept tags that the matcher pairs collapse into one.
    auto t = uint64_tree::NewTreeV4();
    for (uint64_t v : {1, 1, 2}) t.Add(V4("10.0.0.0/8"), v);
    EXPECT_EQ(t.Delete(V4("10.0.0.0/8"), eq, 2), 1);
    EXPECT_THAT(t.FindTags(V4("10.0.0.1")), ElementsAre(1u));
    EXPECT_EQ(t.CheckInvariants(), "");
  }
  {
    // An emptied leaf goes; its untagged parent absorbs the other child, tags and children.
    auto t = uint64_tree::NewTreeV4();
    t.Add(V4("10.1.0.0/16"), 1);
    t.Add(V4("10.128.0.0/9"), 2);
    t.Add(V4("10.128.5.0/24"), 3);
    uint32_t common = t.Nodes()[1].Left;
    EXPECT_EQ(t.Delete(V4("10.1.0.0/16"), eq, 1), 1);
    EXPECT_EQ(t.CheckInvariants(), "");
    auto n = t.Nodes();
    EXPECT_EQ(n[1].Left, common);
    EXPECT_EQ(+n[common].prefixLength, 9u);
    EXPECT_EQ(+n[common].TagCount, 1);
    EXPECT_EQ(t.FreeCount(), 2u);
    EXPECT_THAT(t.FindTags(V4("10.128.5.1")), ElementsAre(2u, 3u));
    EXPECT_THAT(t.FindTags(V4("10.1.0.1")), IsEmpty());
    // The leaf was freed last: the next insertion reuses it.
    std::size_t length = t.NodesLength();
    t.Add(V4("192.168.0.0/16"), 4);
    EXPECT_EQ(t.NodesLength(), length);
    EXPECT_EQ(t.FreeCount(), 1u);
    EXPECT_EQ(t.CheckInvariants(), "");
  }
  {
    // An emptied node with one child: the child takes its place with the joined prefix.
    auto t = uint64_tree::NewTreeV4();
    t.Add(V4("10.0.0.0/8"), 1);
    t.Add(V4("10.1.0.0/16"), 2);
    EXPECT_EQ(t.Delete(V4("10.0.0.0/8"), eq, 1), 1);
    EXPECT_EQ(t.CheckInvariants(), "");
    auto n = t.Nodes();
    EXPECT_EQ(+n[n[1].Left].prefixLength, 16u);
    EXPECT_THAT(t.FindTags(V4("10.1.2.3")), ElementsAre(2u));
    EXPECT_EQ(t.FreeCount(), 1u);
  }
  {
    // The root keeps its place; keys that end inside a node or name an untagged branch delete
    // nothing.
    auto t = uint64_tree::NewTreeV4();
    t.Add(V4("0.0.0.0/0"), 7);
    t.Add(V4("10.1.0.0/16"), 1);
    t.Add(V4("10.128.0.0/9"), 2);
    EXPECT_EQ(t.Delete(V4("10.0.0.0/12"), eq, 1), 0);
    EXPECT_EQ(t.Delete(V4("10.0.0.0/8"), eq, 1), 0);   // the untagged common node
    EXPECT_EQ(t.Delete(V4("10.1.0.0/16"), eq, 5), 0);  // no tag matches
    EXPECT_EQ(t.Delete(V4("10.1.0.0/16"), nullptr, 1), 0);
    EXPECT_EQ(t.Delete(V4("0.0.0.0/0"), eq, 7), 1);
    EXPECT_EQ(t.CheckInvariants(), "");
    EXPECT_THAT(t.FindTags(V4("10.1.2.3")), ElementsAre(1u));
    EXPECT_EQ(t.FindDeepestTag(V4("11.0.0.0")), std::nullopt);
  }
}

TEST(PrefixTree, CloneSharesNothing) {
  auto t = string_tree::NewTreeV6();
  auto key = [](uint64_t left, std::size_t len) { return IPv6Address{left, 0, len}; };
  t.Add(key(0x20010db800000000ull, 32), "doc");
  t.Add(key(0x20010db800010000ull, 48), "site");
  auto c = t.Clone();
  EXPECT_EQ(c.NodesLength(), t.NodesLength());
  EXPECT_EQ(c.NodesCapacity(), t.NodesCapacity());
  t.Delete(
      key(0x20010db800010000ull, 48), [](auto&, auto&) { return true; }, "");
  t.Set(key(0x20010db800000000ull, 32), "changed");
  EXPECT_THAT(c.FindTags(key(0x20010db800010001ull, 64)), ElementsAre("doc", "site"));
  EXPECT_THAT(t.FindTags(key(0x20010db800010001ull, 64)), ElementsAre("changed"));
  EXPECT_EQ(c.CheckInvariants(), "");
}

// ---- Every instance against a brute-force reference ----

template <typename Key>
struct KeyOps;
template <>
struct KeyOps<IPv4Address> {
  static constexpr std::size_t W = 32;
  static IPv4Address Make(uint64_t left, uint64_t, std::size_t len) {
    return {static_cast<uint32_t>(left >> 32), len};
  }
  static IPv4Address Masked(IPv4Address k, std::size_t len) {
    return {k.Address & _leftMasks32[len], len};
  }
  static std::tuple<uint64_t, uint64_t, std::size_t> Id(const IPv4Address& k) {
    return {k.Address, 0, k.Length};
  }
};
template <>
struct KeyOps<IPv6Address> {
  static constexpr std::size_t W = 128;
  static IPv6Address Make(uint64_t left, uint64_t right, std::size_t len) {
    return {left, right, len};
  }
  static IPv6Address Masked(IPv6Address k, std::size_t len) {
    if (len <= 64) return {k.Left & _leftMasks64[len], 0, len};
    return {k.Left, k.Right & _leftMasks64[len - 64], len};
  }
  static std::tuple<uint64_t, uint64_t, std::size_t> Id(const IPv6Address& k) {
    return {k.Left, k.Right, k.Length};
  }
};

template <typename T>
T MakeTag(uint64_t v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "tag" + std::to_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return (v & 1) != 0;
  } else {
    return static_cast<T>(v * 0x100000001ull);
  }
}

// The tree's meaning, kept the plain way: masked prefix -> tags in position order.
template <typename Tree>
struct Reference {
  using Key = typename Tree::Key;
  using T = typename Tree::Tag;
  using Ops = KeyOps<Key>;
  std::map<std::tuple<uint64_t, uint64_t, std::size_t>, std::vector<T>> m;

  std::vector<T>* at(Key k, bool create) {
    auto id = Ops::Id(Ops::Masked(k, k.Length));
    auto it = m.find(id);
    if (it == m.end()) return create ? &m[id] : nullptr;
    return &it->second;
  }
  typename Tree::AddResult Set(Key k, const T& tag) {
    auto& v = *at(k, true);
    if (v.empty()) {
      v.push_back(tag);
      return {true, 1};
    }
    v[0] = tag;
    return {false, static_cast<int>(v.size())};
  }
  typename Tree::AddResult Add(Key k, const T& tag, bool withMatcher) {
    auto& v = *at(k, true);
    if (withMatcher) {
      for (const T& x : v) {
        if (x == tag) return {false, static_cast<int>(v.size())};
      }
    }
    v.push_back(tag);
    return {true, static_cast<int>(v.size())};
  }
  int Delete(Key k, bool all, const T& value) {
    auto* v = at(k, false);
    if (v == nullptr) return 0;
    std::vector<T> kept;
    int deleted = 0;
    for (const T& x : *v) {
      if (all || x == value) {
        deleted++;
        continue;
      }
      bool dup = false;
      for (const T& y : kept) dup = dup || all || y == x;
      if (!dup) kept.push_back(x);
    }
    *v = kept;
    if (v->empty()) m.erase(Ops::Id(Ops::Masked(k, k.Length)));
    return deleted;
  }
  std::vector<std::vector<T>> Covering(Key k) const {
    std::vector<std::vector<T>> out;
    for (std::size_t len = 0; len <= k.Length; len++) {
      auto it = m.find(Ops::Id(Ops::Masked(k, len)));
      if (it != m.end() && !it->second.empty()) out.push_back(it->second);
    }
    return out;
  }
};

template <typename Tree>
class PrefixTreeDifferential : public ::testing::Test {};

using Instances = ::testing::Types<uint64_tree::TreeV4, uint64_tree::TreeV6, string_tree::TreeV4,
                                   string_tree::TreeV6, uint32_tree::TreeV4, uint32_tree::TreeV6,
                                   bool_tree::TreeV4, bool_tree::TreeV6>;
TYPED_TEST_SUITE(PrefixTreeDifferential, Instances);

#if FLX_ASAN
constexpr int kScale = 10;  // the sanitized build is an order of magnitude slower
#else
constexpr int kScale = 1;
#endif

TYPED_TEST(PrefixTreeDifferential, MatchesBruteForce) {
  using Tree = TypeParam;
  using Key = typename Tree::Key;
  using T = typename Tree::Tag;
  using Ops = KeyOps<Key>;
  constexpr std::size_t W = Ops::W;

  std::mt19937_64 rng(0x5eed0000 + W + sizeof(T));
  auto below = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  // Keys cluster around a few bases so that prefixes nest, share paths and split nodes; the
  // bits beyond a key's length are random (they must not matter).
  std::vector<std::pair<uint64_t, uint64_t>> bases;
  for (int i = 0; i < 12; i++) bases.push_back({rng(), rng()});
  auto randomKey = [&](bool full) {
    auto [l, r] = bases[below(bases.size())];
    std::size_t len = full ? W : below(W + 1);
    if (!full && below(4) == 0) len = W - below(3);  // many host routes
    // Flip one bit somewhere: siblings and splits at every depth.
    std::size_t flip = below(W);
    if (W == 32) {
      l ^= (1ull << 63) >> flip;
    } else if (flip < 64) {
      l ^= (1ull << 63) >> flip;
    } else {
      r ^= (1ull << 63) >> (flip - 64);
    }
    if (below(8) == 0) {
      l = rng();
      r = rng();
    }
    return Ops::Make(l, r, len);
  };

  Tree tree;
  Reference<Tree> ref;
  typename Tree::MatchesFunc eq = [](const T& a, const T& b) { return a == b; };
  typename Tree::MatchesFunc all = [](const T&, const T&) { return true; };
  std::vector<Key> stored;

  const int rounds = 20;
  const int opsPerRound = 400 / kScale;
  const int lookupsPerRound = 100000 / rounds / kScale;
  std::size_t maxPrefixes = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A run of changes: mostly inserts in the first half of the rounds, mostly deletes later, so
    // the tree grows, shrinks to nearly empty, and reuses freed nodes.
    int deletePercent = round < rounds / 2 ? 30 : 65;
    for (int op = 0; op < opsPerRound; op++) {
      bool del = !stored.empty() && static_cast<int>(below(100)) < deletePercent;
      std::string what;
      if (!del) {
        Key k = randomKey(false);
        T tag = MakeTag<T>(below(4));
        int kind = static_cast<int>(below(3));
        typename Tree::AddResult got, want;
        if (kind == 0) {
          got = tree.Set(k, tag);
          want = ref.Set(k, tag);
        } else {
          got = tree.Add(k, tag, kind == 1 ? eq : nullptr);
          want = ref.Add(k, tag, kind == 1);
        }
        stored.push_back(k);
        what = "insert " + k.String();
        ASSERT_EQ(got, want) << what;
      } else {
        // Mostly a stored prefix (with other host bits), sometimes any key.
        Key k = below(5) == 0 ? randomKey(false) : stored[below(stored.size())];
        bool everything = below(4) == 0;
        T value = MakeTag<T>(below(4));
        int got = tree.Delete(k, everything ? all : eq, value);
        int want = ref.Delete(k, everything, value);
        what = "delete " + k.String();
        ASSERT_EQ(got, want) << what;
      }
      ASSERT_EQ(tree.CheckInvariants(), "") << "after " << what;
      ASSERT_EQ(tree.TagEntries(),
                [&] {
                  std::size_t n = 0;
                  for (auto& [id, v] : ref.m) n += v.size();
                  return n;
                }())
          << "after " << what;
      maxPrefixes = std::max(maxPrefixes, ref.m.size());
    }

    // The whole content, in address order.
    std::vector<std::pair<std::tuple<uint64_t, uint64_t, std::size_t>, std::vector<T>>> walked;
    tree.ForEachPrefix([&](const Key& k, const std::vector<T>& tags) {
      walked.push_back({Ops::Id(k), tags});
    });
    std::vector<std::pair<std::tuple<uint64_t, uint64_t, std::size_t>, std::vector<T>>> want(
        ref.m.begin(), ref.m.end());
    ASSERT_EQ(walked, want);

    // Lookups of random keys: addresses near the stored ones and prefixes of any length.
    for (int i = 0; i < lookupsPerRound; i++) {
      Key k = randomKey(below(2) == 0);
      auto covering = ref.Covering(k);
      std::vector<T> flat;
      for (auto& v : covering) flat.insert(flat.end(), v.begin(), v.end());
      ASSERT_EQ(tree.FindTags(k), flat) << k.String();
      std::optional<T> deepest;
      std::optional<std::vector<T>> deepestAll;
      if (!covering.empty()) {
        deepest = covering.back().front();
        deepestAll = covering.back();
      }
      ASSERT_EQ(tree.FindDeepestTag(k), deepest) << k.String();
      ASSERT_EQ(tree.FindDeepestTags(k), deepestAll) << k.String();
      if (i % 8 == 0) {
        T keep = MakeTag<T>(1);
        std::vector<T> filtered;
        for (const T& x : flat) {
          if (x == keep) filtered.push_back(x);
        }
        ASSERT_EQ(tree.FindTagsWithFilter(k, [&](const T& x) { return x == keep; }), filtered);
      }
    }

    // The batch lookup answers as the single one, for batches of any size.
    {
      std::vector<Key> batch;
      for (int i = 0; i < 300; i++) batch.push_back(randomKey(below(2) == 0));
      std::vector<const T*> out(batch.size());
      std::size_t n = below(batch.size() + 1);
      tree.FindDeepestTagRefs(std::span(batch).first(n), out);
      for (std::size_t i = 0; i < n; i++) {
        std::optional<T> want = tree.FindDeepestTag(batch[i]);
        ASSERT_EQ(out[i] != nullptr, want.has_value()) << batch[i].String();
        if (want) {
          ASSERT_EQ(*out[i], *want) << batch[i].String();
        }
      }
    }

    // A clone answers alike and stays as it was while the tree changes on.
    if (round == rounds / 2) {
      Tree copy = tree.Clone();
      Reference<Tree> snapshot = ref;
      for (int op = 0; op < 50 && !stored.empty(); op++) {
        Key k = stored[below(stored.size())];
        tree.Delete(k, all, T{});
        ref.Delete(k, true, T{});
      }
      ASSERT_EQ(copy.CheckInvariants(), "");
      for (int i = 0; i < 2000 / kScale; i++) {
        Key k = randomKey(true);
        std::vector<T> flat;
        for (auto& v : snapshot.Covering(k)) flat.insert(flat.end(), v.begin(), v.end());
        ASSERT_EQ(copy.FindTags(k), flat) << k.String();
      }
    }
  }
  // The runs did build and tear down trees of some size.
  EXPECT_GT(maxPrefixes, 200u / kScale);
}

}  // namespace
}  // namespace flx::prefix
