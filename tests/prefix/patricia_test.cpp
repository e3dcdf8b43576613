// The Patricia trie: the shapes its edge cases give, its wrong uses, the prefix texts, and random
// inserts and removes checked against a brute-force table after every step.
#include "prefix/patricia.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace flx::prefix::patricia {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A trie released at the end of the test (its data is the test's).
struct TrieDelete {
  void operator()(patricia_tree_t* t) const { EXPECT_TRUE(Destroy_Patricia(t).ok()); }
};
using Trie = std::unique_ptr<patricia_tree_t, TrieDelete>;

Trie NewTrie(int maxbits) {
  auto t = New_Patricia(maxbits);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return Trie(t.ok() ? *t : nullptr);
}

PrefixRef P(std::string_view text) {
  auto p = ascii2prefix(0, text);
  EXPECT_TRUE(p.ok()) << text << ": " << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

patricia_node_t* Insert(patricia_tree_t* t, std::string_view text) {
  auto n = make_and_lookup(t, text);
  EXPECT_TRUE(n.ok()) << text << ": " << n.error().message();
  return n.ok() ? *n : nullptr;
}

std::string Text(const patricia_node_t* n) {
  if (n == nullptr) return "none";
  if (n->prefix == nullptr) return "glue";
  return prefix_toa2x(n->prefix, 1).value_or("?");
}

std::string Exact(const patricia_tree_t* t, std::string_view text) {
  auto n = try_search_exact(t, text);
  return n.ok() ? Text(*n) : "error: " + n.error().message();
}

std::string Best(const patricia_tree_t* t, std::string_view text, int inclusive = 1) {
  auto p = P(text);
  auto n = patricia_search_best2(t, p.get(), inclusive);
  return n.ok() ? Text(*n) : "error: " + n.error().message();
}

void ExpectSound(const patricia_tree_t* t) {
  auto e = patricia_check_invariants(t);
  EXPECT_TRUE(e.ok()) << e.message();
}

// ---- Shapes ----

TEST(PatriciaTrie, GlueNodeMadeThenFilled) {
  Trie t = NewTrie(32);
  patricia_node_t* a = Insert(t.get(), "10.1.0.0/16");
  patricia_node_t* b = Insert(t.get(), "10.2.0.0/16");
  ASSERT_NE(t->head, nullptr);
  EXPECT_EQ(t->head->prefix, nullptr);
  EXPECT_EQ(t->head->bit, 14u);
  EXPECT_EQ(t->head->l, a);
  EXPECT_EQ(t->head->r, b);
  EXPECT_EQ(t->num_active_node, 3);
  ExpectSound(t.get());

  patricia_node_t* glue = t->head;
  patricia_node_t* c = Insert(t.get(), "10.0.0.0/14");
  EXPECT_EQ(c, glue);  // the glue node takes the prefix
  EXPECT_EQ(Text(c), "10.0.0.0/14");
  EXPECT_EQ(c->data, nullptr);
  EXPECT_EQ(t->num_active_node, 3);
  ExpectSound(t.get());
}

TEST(PatriciaTrie, PresentPrefixKeepsItsNodeAndData) {
  Trie t = NewTrie(32);
  patricia_node_t* n = Insert(t.get(), "10.0.0.0/8");
  EXPECT_EQ(n->data, nullptr);
  int mark = 0;
  n->data = &mark;
  // The same key written with other host bits: the node keeps the address first written.
  EXPECT_EQ(Insert(t.get(), "10.9.9.9/8"), n);
  EXPECT_EQ(n->data, &mark);
  EXPECT_EQ(Text(n), "10.0.0.0/8");
  EXPECT_EQ(t->num_active_node, 1);
  n->data = nullptr;
}

TEST(PatriciaTrie, ExactAndBestSearches) {
  Trie t = NewTrie(32);
  Insert(t.get(), "10.0.0.0/8");
  Insert(t.get(), "10.1.0.0/16");
  EXPECT_EQ(Best(t.get(), "10.1.2.3/32"), "10.1.0.0/16");
  EXPECT_EQ(Best(t.get(), "10.2.0.0/32"), "10.0.0.0/8");
  EXPECT_EQ(Best(t.get(), "11.0.0.0/32"), "none");
  EXPECT_EQ(Exact(t.get(), "10.0.0.0/16"), "none");
  EXPECT_EQ(Exact(t.get(), "10.1.255.255/16"), "10.1.0.0/16");
  EXPECT_EQ(Best(t.get(), "10.1.0.0/16", 1), "10.1.0.0/16");
  EXPECT_EQ(Best(t.get(), "10.1.0.0/16", 0), "10.0.0.0/8");
  EXPECT_EQ(Best(t.get(), "10.0.0.0/8", 0), "none");
  // A shorter query than every stored prefix.
  EXPECT_EQ(Best(t.get(), "10.0.0.0/4"), "none");
}

TEST(PatriciaTrie, RemovalShapes) {
  Trie t = NewTrie(32);
  Insert(t.get(), "10.0.0.0/8");
  Insert(t.get(), "10.0.0.0/16");
  Insert(t.get(), "10.128.0.0/16");
  ASSERT_EQ(t->num_active_node, 3);

  // Two children: the node stays as a glue node.
  patricia_node_t* eight = *try_search_exact(t.get(), "10.0.0.0/8");
  ASSERT_TRUE(patricia_remove(t.get(), eight).ok());
  EXPECT_EQ(t->num_active_node, 3);
  EXPECT_EQ(t->head, eight);
  EXPECT_EQ(eight->prefix, nullptr);
  EXPECT_EQ(Exact(t.get(), "10.0.0.0/8"), "none");
  EXPECT_EQ(Best(t.get(), "10.1.0.0/32"), "none");
  ExpectSound(t.get());

  // A leaf under a glue node takes the glue node with it.
  ASSERT_TRUE(lookup_then_remove(t.get(), "10.0.0.0/16").ok());
  EXPECT_EQ(t->num_active_node, 1);
  EXPECT_EQ(Text(t->head), "10.128.0.0/16");
  EXPECT_EQ(t->head->parent, nullptr);
  ExpectSound(t.get());

  // One child: the child takes the node's place.
  Insert(t.get(), "10.0.0.0/8");
  EXPECT_EQ(Text(t->head), "10.0.0.0/8");
  ASSERT_TRUE(lookup_then_remove(t.get(), "10.0.0.0/8").ok());
  EXPECT_EQ(Text(t->head), "10.128.0.0/16");
  // Nothing found: nothing removed.
  ASSERT_TRUE(lookup_then_remove(t.get(), "10.0.0.0/8").ok());
  ASSERT_TRUE(lookup_then_remove(t.get(), "10.128.0.0/16").ok());
  EXPECT_EQ(t->head, nullptr);
  EXPECT_EQ(t->num_active_node, 0);
}

TEST(PatriciaTrie, FamiliesShareKeys) {
  Trie t = NewTrie(128);
  patricia_node_t* v4 = Insert(t.get(), "10.0.0.0/8");
  EXPECT_EQ(Insert(t.get(), "a00::/8"), v4);
  EXPECT_EQ(t->num_active_node, 1);
  EXPECT_EQ(Exact(t.get(), "a00::/8"), "10.0.0.0/8");
}

TEST(PatriciaTrie, ReferencesTakenAndDropped) {
  Trie t = NewTrie(32);
  PrefixRef p = P("192.0.2.0/24");
  ASSERT_EQ(p->ref_count, 1);
  auto n = patricia_lookup(t.get(), p.get());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->prefix, p.get());
  EXPECT_EQ(p->ref_count, 2);
  ASSERT_TRUE(patricia_lookup(t.get(), p.get()).ok());  // present: no new reference
  EXPECT_EQ(p->ref_count, 2);
  ASSERT_TRUE(patricia_remove(t.get(), *n).ok());
  EXPECT_EQ(p->ref_count, 1);

  // A record of the caller's (count 0) is copied: the trie never holds it.
  prefix_t own;
  const uint8_t addr[4] = {198, 51, 100, 0};
  ASSERT_TRUE(New_Prefix2(kFamilyIPv4, addr, 24, &own).ok());
  EXPECT_EQ(own.ref_count, 0);
  n = patricia_lookup(t.get(), &own);
  ASSERT_TRUE(n.ok());
  EXPECT_NE((*n)->prefix, &own);
  EXPECT_EQ((*n)->prefix->ref_count, 1);
  EXPECT_EQ(own.ref_count, 0);

  // Clearing drops the trie's references; the trie is usable again.
  PrefixRef q = P("203.0.113.0/24");
  ASSERT_TRUE(patricia_lookup(t.get(), q.get()).ok());
  EXPECT_EQ(q->ref_count, 2);
  ASSERT_TRUE(Clear_Patricia(t.get()).ok());
  EXPECT_EQ(q->ref_count, 1);
  EXPECT_EQ(t->head, nullptr);
  EXPECT_EQ(t->num_active_node, 0);
  Insert(t.get(), "10.0.0.0/8");
  EXPECT_EQ(t->num_active_node, 1);
}

TEST(PatriciaTrie, RefPrefixOfAnUncountedRecordCopiesIt) {
  prefix_t own;
  const uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8};
  ASSERT_TRUE(New_Prefix2(kFamilyIPv6, addr, 32, &own).ok());
  PrefixRef copy = Ref_Prefix(&own);
  ASSERT_NE(copy.get(), &own);
  EXPECT_EQ(copy->ref_count, 1);
  EXPECT_EQ(own.ref_count, 0);
  EXPECT_EQ(prefix_toa2x(copy.get(), 1), "2001:db8::/32");
  PrefixRef again = Ref_Prefix(copy.get());
  EXPECT_EQ(again.get(), copy.get());
  EXPECT_EQ(copy->ref_count, 2);
  EXPECT_EQ(Ref_Prefix(nullptr), nullptr);
}

TEST(PatriciaTrie, WalksAndClearingVisitEveryPrefix) {
  Trie t = NewTrie(32);
  // Shape: 10/8 (prefix) with children 10.0/16 and a glue node over 10.128/16 and 10.192/16.
  for (const char* p : {"10.0.0.0/8", "10.0.0.0/16", "10.128.0.0/16", "10.192.0.0/16"})
    Insert(t.get(), p);
  ASSERT_EQ(t->num_active_node, 5);
  std::vector<std::string> seen;
  auto visit = [&](prefix_t* p, void*) { seen.push_back(prefix_toa2x(p, 1).value_or("?")); };
  ASSERT_TRUE(patricia_process(t.get(), visit).ok());
  EXPECT_THAT(seen, ElementsAre("10.0.0.0/8", "10.0.0.0/16", "10.128.0.0/16", "10.192.0.0/16"));
  seen.clear();
  auto calls = patricia_walk_inorder(t->head, visit);
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(*calls, 4u);
  EXPECT_THAT(seen, ElementsAre("10.0.0.0/16", "10.0.0.0/8", "10.128.0.0/16", "10.192.0.0/16"));

  // Clearing hands every datum to the release callback, none for nodes without data.
  std::vector<int> ids = {1, 2, 3};
  int k = 0;
  for (const char* p : {"10.0.0.0/16", "10.128.0.0/16", "10.192.0.0/16"})
    (*try_search_exact(t.get(), p))->data = &ids[k++];
  std::multiset<int> released;
  ASSERT_TRUE(
      Clear_Patricia(t.get(), [&](void* d) { released.insert(*static_cast<int*>(d)); }).ok());
  EXPECT_EQ(released, (std::multiset<int>{1, 2, 3}));
  EXPECT_EQ(t->num_active_node, 0);
}

TEST(PatriciaTrie, WrongUseIsAnError) {
  Trie v4 = NewTrie(32);
  PrefixRef p = P("10.0.0.0/8");
  PrefixRef wide = P("2001:db8::/48");
  EXPECT_FALSE(New_Patricia(129).ok());
  EXPECT_FALSE(New_Patricia(-1).ok());
  EXPECT_FALSE(patricia_lookup(nullptr, p.get()).ok());
  EXPECT_FALSE(patricia_lookup(v4.get(), nullptr).ok());
  EXPECT_FALSE(patricia_search_exact(nullptr, p.get()).ok());
  EXPECT_FALSE(patricia_search_best(v4.get(), nullptr).ok());
  // Longer than the trie's maxbits: refused, nothing inserted.
  auto r = patricia_lookup(v4.get(), wide.get());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("exceeds the trie's 32 bits"));
  EXPECT_FALSE(make_and_lookup(v4.get(), "::1").ok());
  EXPECT_FALSE(try_search_best(v4.get(), "::1").ok());
  EXPECT_EQ(v4->num_active_node, 0);
  // A record the caller filled beyond its family's width, or with a family of none of ours.
  prefix_t bad;
  bad.family = kFamilyIPv4;
  bad.bitlen = 33;
  EXPECT_FALSE(patricia_lookup(v4.get(), &bad).ok());
  EXPECT_EQ(prefix_toa2x(&bad, 0), std::nullopt);
  bad.bitlen = 8;
  bad.family = 7;
  EXPECT_FALSE(patricia_search_exact(v4.get(), &bad).ok());
  EXPECT_EQ(prefix_toa(&bad), std::nullopt);

  patricia_node_t* n = Insert(v4.get(), "10.0.0.0/8");
  EXPECT_FALSE(patricia_remove(nullptr, n).ok());
  EXPECT_FALSE(patricia_remove(v4.get(), nullptr).ok());
  Trie other = NewTrie(32);
  Insert(other.get(), "10.0.0.0/8");
  EXPECT_THAT(patricia_remove(v4.get(), other->head).message(), HasSubstr("not in this trie"));
  Insert(v4.get(), "10.0.0.0/16");
  Insert(v4.get(), "10.128.0.0/16");
  ASSERT_TRUE(patricia_remove(v4.get(), n).ok());
  EXPECT_THAT(patricia_remove(v4.get(), n).message(), HasSubstr("glue"));
  EXPECT_EQ(v4->num_active_node, 3);
  ExpectSound(v4.get());

  EXPECT_FALSE(patricia_process(v4.get(), {}).ok());
  EXPECT_FALSE(patricia_process(nullptr, [](prefix_t*, void*) {}).ok());
  EXPECT_FALSE(patricia_walk_inorder(nullptr, [](prefix_t*, void*) {}).ok());
  EXPECT_FALSE(patricia_walk_inorder(v4->head, {}).ok());
  EXPECT_FALSE(Clear_Patricia(nullptr).ok());
  EXPECT_FALSE(Destroy_Patricia(nullptr).ok());
  EXPECT_FALSE(lookup_then_remove(v4.get(), "not a prefix").ok());

  // Releasing a record that is not counted.
  prefix_t own;
  EXPECT_FALSE(Deref_Prefix(&own).ok());
  EXPECT_TRUE(Deref_Prefix(nullptr).ok());
}

// Refusals are counted and logged through the process logger: the first of each kind at once,
// the rest of the minute only counted, and the next line carries their number, so that a search
// refused for every flow cannot flood the log.
TEST(PatriciaTrie, RefusalsAreCountedAndLogged) {
  auto lines = [](const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
    }
    return n;
  };
  patricia_refusal_log_reset();
  const patricia_refusals_t before = patricia_refusals();
  Trie v4 = NewTrie(32);
  PrefixRef wide = P("2001:db8::/48");
  std::string text;
  {
    testsupport::LogCapture log;
    EXPECT_FALSE(ascii2prefix(0, "1.2.3.4.5").ok());
    EXPECT_FALSE(ascii2prefix(0, std::string(64, '1') + "/8").ok());  // over-long address part
    EXPECT_FALSE(make_and_lookup(v4.get(), "256.1.1.1/8").ok());
    const uint8_t a[16] = {10};
    EXPECT_FALSE(New_Prefix(kFamilyIPv4, std::span(a, 4), 33).ok());
    EXPECT_FALSE(patricia_search_best(v4.get(), wide.get()).ok());
    for (int i = 0; i < 1000; i++) EXPECT_FALSE(patricia_search_exact(v4.get(), wide.get()).ok());
    // The next line of a kind says how many were refused since its last one.
    patricia_refusal_log_reset();
    EXPECT_FALSE(try_search_best(v4.get(), "::1").ok());
    text = log.Text();
  }
  runtime::LogToStdout(false);  // as before the capture: later tests compare standard output
  EXPECT_THAT(text, HasSubstr("[Warn] [FLX] (patricia) Refused a prefix text: \"1.2.3.4.5\" is "
                              "not an IPv4 address"));
  EXPECT_THAT(text, HasSubstr("[Warn] [FLX] (patricia) Refused a prefix: prefix length 33 "
                              "exceeds the family's 32 bits"));
  EXPECT_THAT(text,
              HasSubstr("[Warn] [FLX] (patricia) Refused a trie operation: "
                        "patricia_search_best2: prefix length 48 exceeds the trie's 32 bits"));
  EXPECT_THAT(text, HasSubstr("[Warn] [FLX] (patricia) Refused a trie operation: "
                              "patricia_search_best2: prefix length 128 exceeds the trie's 32 bits "
                              "(1001 refused since the last line)"));
  EXPECT_EQ(lines(text, "(patricia) Refused a prefix text"), 1u) << text;
  EXPECT_EQ(lines(text, "(patricia) Refused a trie operation"), 2u) << text;
  const patricia_refusals_t after = patricia_refusals();
  EXPECT_EQ(after.texts - before.texts, 3u);
  EXPECT_EQ(after.prefixes - before.prefixes, 1u);
  EXPECT_EQ(after.trie - before.trie, 1002u);
  EXPECT_EQ(v4->num_active_node, 0);
}

// ---- Prefix records and texts ----

TEST(PatriciaPrefix, NewPrefixChecksFamilyBytesAndLength) {
  const uint8_t a[16] = {10, 1, 2, 3, 9, 9, 9, 9};
  auto p = New_Prefix(kFamilyIPv4, std::span(a, 4), -1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->bitlen, 32);
  EXPECT_EQ((*p)->ref_count, 1);
  // Only the family's bytes are taken; the record holds 16 all the same.
  EXPECT_EQ(std::vector<uint8_t>((*p)->add.begin(), (*p)->add.end()),
            (std::vector<uint8_t>{10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(prefix_tochar(p->get()), (*p)->add.data());
  EXPECT_EQ(prefix_tochar(nullptr), nullptr);
  auto v6 = New_Prefix(kFamilyIPv6, a, -1);
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)->bitlen, 128);
  EXPECT_TRUE(New_Prefix(kFamilyIPv4, std::span(a, 4), 32).ok());
  EXPECT_TRUE(New_Prefix(kFamilyIPv6, a, 128).ok());
  EXPECT_FALSE(New_Prefix(kFamilyIPv4, std::span(a, 4), 33).ok());
  EXPECT_FALSE(New_Prefix(kFamilyIPv6, a, 129).ok());
  EXPECT_FALSE(New_Prefix(kFamilyIPv6, std::span(a, 4), 8).ok());  // 4 bytes for 16
  EXPECT_FALSE(New_Prefix(7, a, 8).ok());
}

TEST(PatriciaPrefix, CompWithMask) {
  const uint8_t a[4] = {10, 1, 0xf0, 0};
  const uint8_t b[4] = {10, 1, 0xff, 0};
  EXPECT_EQ(comp_with_mask(a, b, 0), 1);
  EXPECT_EQ(comp_with_mask(a, b, 16), 1);
  EXPECT_EQ(comp_with_mask(a, b, 20), 1);
  EXPECT_EQ(comp_with_mask(a, b, 21), 0);
  EXPECT_EQ(comp_with_mask(a, a, 32), 1);
  EXPECT_EQ(comp_with_mask(a, a, 33), 0);  // beyond the strings
}

struct TextCase {
  int family;
  std::string text;
  std::string want;  // the text form with the length, or "none"
};

TEST(PatriciaPrefix, TextsReadAsTheTrieReadsThem) {
  const std::vector<TextCase> cases = {
      {0, "10.1.2.3/8", "10.1.2.3/8"},  // the address is kept as written
      {0, "10/8", "10.0.0.0/8"},
      {0, "10.1", "10.1.0.0/32"},
      {0, "010.001.0.0255/16", "10.1.0.255/16"},  // leading zeros read decimally
      {0, "1.2.3.4/33", "1.2.3.4/32"},
      {0, "1.2.3.4/-1", "1.2.3.4/32"},
      {0, "1.2.3.4/x", "1.2.3.4/0"},
      {0, "1.2.3.4/ 12", "1.2.3.4/12"},
      {0, "1.2.3.4/8\n", "1.2.3.4/8"},
      {0, "1.2.3.4.5", "none"},
      {0, "256.1.1.1", "none"},
      {0, "1.2.3.4\n", "none"},
      {0, "", "none"},
      {0, "::1", "::1/128"},
      {0, "::ffff:10.0.0.1/120", "::ffff:10.0.0.1/120"},
      {0, "2001:DB8::1/200", "2001:db8::1/128"},
      {10, "2001:db8::/32", "2001:db8::/32"},
      {2, "2001:db8::/32", "none"},
      {10, "10.0.0.0/8", "none"},
      {7, "10.0.0.0/8", "none"},
      // The address part is shorter than 64 bytes.
      {0, std::string(56, '0') + "1.2.3.4/8", "1.2.3.4/8"},
      {0, std::string(57, '0') + "1.2.3.4/8", "none"},
      {0, std::string(57, '0') + "1.2.3.4", "none"},
      {0, std::string(500, ':') + "/8", "none"},
  };
  for (const TextCase& c : cases) {
    auto p = ascii2prefix(c.family, c.text);
    std::string got = p.ok() ? prefix_toa2x(p->get(), 1).value_or("?") : "none";
    EXPECT_EQ(got, c.want) << c.family << " " << c.text;
  }
  EXPECT_FALSE(ascii2prefix(0, std::string_view()).ok());
}

TEST(PatriciaPrefix, IPv4TextResults) {
  struct Case {
    std::string_view text;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3.4", 1},
                                         {"10", 1},
                                         {"1.2.3.", -1},
                                         {"", -1},
                                         {"a", -1},
                                         {"1..2", -1},
                                         {"1.2.3.4.", 0},
                                         {"1.2.3.4 ", 0},
                                         {"1.2.3.256", 0},
                                         {"99999999999", 0}}) {
    uint8_t out[4] = {};
    EXPECT_EQ(my_inet_pton(kFamilyIPv4, c.text, out), c.want) << c.text;
  }
  uint8_t out[16];
  EXPECT_EQ(my_inet_pton(kFamilyIPv6, "2001:db8::1", out), 1);
  EXPECT_EQ(my_inet_pton(kFamilyIPv6, "2001:db8::1", std::span(out, 4)), -1);  // too small
  errno = 0;
  EXPECT_EQ(my_inet_pton(7, "1.2.3.4", out), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(PatriciaPrefix, TextFormsByValueAndIntoABuffer) {
  EXPECT_EQ(prefix_toa(nullptr), "(Null)");
  PrefixRef p = P("192.0.2.1/24");
  EXPECT_EQ(prefix_toa(p.get()), "192.0.2.1");
  EXPECT_EQ(prefix_toa2x(p.get(), 1), "192.0.2.1/24");
  // The longest text form fits the documented size.
  PrefixRef longest = P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
  ASSERT_LT(prefix_toa2x(longest.get(), 1)->size(), kPrefixTextSize);
  PrefixRef mapped = P("::ffff:255.255.255.255/128");
  ASSERT_LT(prefix_toa2x(mapped.get(), 1)->size(), kPrefixTextSize);

  char buf[kPrefixTextSize];
  EXPECT_STREQ(prefix_toa2(p.get(), buf), "192.0.2.1");
  EXPECT_STREQ(prefix_toa2(nullptr, buf), "(Null)");
  char small[9];  // "192.0.2.1" and its terminator need 10
  EXPECT_EQ(prefix_toa2(p.get(), small), nullptr);
  // Each call has its own text: many at once never share a buffer.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; i++) texts.push_back(*prefix_toa(P("10.0.0." + std::to_string(i)).get()));
  for (int i = 0; i < 40; i++) EXPECT_EQ(texts[i], "10.0.0." + std::to_string(i));
}

// ---- Against a brute-force table ----

// A key as the trie sees it: the first bitlen address bits, as '0' and '1'.
std::string Bits(const std::array<uint8_t, 16>& a, int len) {
  std::string s;
  for (int i = 0; i < len; i++) s += (a[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return s;
}

struct Stored {
  intptr_t id;
  std::array<uint8_t, 16> add;  // as first written
};

class Reference {
 public:
  explicit Reference(int maxbits) : maxbits_(maxbits) {}
  std::map<std::string, Stored, std::less<>> keys;

  // Prefix nodes plus the points where the keys branch: the longest common prefixes of keys
  // next to each other in bit order, where neither begins the other.
  int32_t Nodes() const {
    std::set<std::string> nodes;
    std::string prev;
    bool first = true;
    for (const auto& [k, v] : keys) {
      nodes.insert(k);
      if (!first) {
        size_t i = 0;
        while (i < prev.size() && i < k.size() && prev[i] == k[i]) i++;
        if (i < prev.size() && i < k.size()) nodes.insert(k.substr(0, i));
      }
      prev = k;
      first = false;
    }
    return static_cast<int32_t>(nodes.size());
  }

  // The longest stored key that begins `q`, strictly shorter when not inclusive.
  const std::string* Best(std::string_view q, bool inclusive) const {
    for (int l = static_cast<int>(q.size()) - (inclusive ? 0 : 1); l >= 0; l--) {
      auto it = keys.find(q.substr(0, static_cast<size_t>(l)));
      if (it != keys.end()) return &it->first;
    }
    return nullptr;
  }

  int maxbits_;
};

struct RandomPrefixes {
  std::mt19937_64 rng;
  bool v6;
  std::vector<std::array<uint8_t, 16>> bases;

  RandomPrefixes(uint64_t seed, bool ipv6) : rng(seed), v6(ipv6) {
    for (int i = 0; i < 4; i++) {
      std::array<uint8_t, 16> b{};
      for (int j = 0; j < (v6 ? 16 : 4); j++) b[j] = static_cast<uint8_t>(rng());
      bases.push_back(b);
    }
  }

  // Addresses near a few bases (a few bits flipped), so that keys share long runs of bits and
  // the trie branches, glues and splices often; lengths anywhere within the width.
  PrefixRef Next(int width) {
    std::array<uint8_t, 16> a = bases[rng() % bases.size()];
    int flips = static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; i++) {
      int b = static_cast<int>(rng() % width);
      a[b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    int len = static_cast<int>(rng() % (width + 1));
    if (rng() % 4 == 0) len = std::min(width, len / 8 * 8);  // byte lengths more often
    auto p = New_Prefix(v6 ? kFamilyIPv6 : kFamilyIPv4, a, len);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  }
};

void CompareWithReference(const patricia_tree_t* t, const Reference& ref, RandomPrefixes& gen,
                          int width) {
  ExpectSound(t);
  ASSERT_EQ(t->num_active_node, ref.Nodes());
  for (const auto& [k, v] : ref.keys) {
    prefix_t p;  // the caller's own record: nothing allocated
    ASSERT_TRUE(
        New_Prefix2(gen.v6 ? kFamilyIPv6 : kFamilyIPv4, v.add, static_cast<int>(k.size()), &p)
            .ok());
    auto n = patricia_search_exact(t, &p);
    ASSERT_TRUE(n.ok() && *n != nullptr) << k;
    ASSERT_EQ(reinterpret_cast<intptr_t>((*n)->data), v.id) << k;
    ASSERT_EQ((*n)->prefix->add, v.add) << k;
  }
  for (int i = 0; i < 10; i++) {
    PrefixRef q = gen.Next(width);
    std::string bits = Bits(q->add, q->bitlen);
    auto exact = patricia_search_exact(t, q.get());
    ASSERT_TRUE(exact.ok());
    ASSERT_EQ(*exact != nullptr, ref.keys.count(bits) == 1) << bits;
    for (int inclusive : {0, 1}) {
      auto best = patricia_search_best2(t, q.get(), inclusive);
      ASSERT_TRUE(best.ok());
      const std::string* want = ref.Best(bits, inclusive);
      if (want == nullptr) {
        ASSERT_EQ(*best, nullptr) << bits << " inclusive " << inclusive;
      } else {
        ASSERT_NE(*best, nullptr) << bits << " inclusive " << inclusive;
        ASSERT_EQ(reinterpret_cast<intptr_t>((*best)->data), ref.keys.at(*want).id)
            << bits << " inclusive " << inclusive;
      }
    }
  }
}

void RunAgainstReference(bool v6, uint64_t seed, int steps) {
  const int width = v6 ? 128 : 32;
  Trie t = NewTrie(width);
  Reference ref(width);
  RandomPrefixes gen(seed, v6);
  intptr_t next_id = 1;
  for (int step = 0; step < steps; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    PrefixRef p = gen.Next(width);
    std::string bits = Bits(p->add, p->bitlen);
    if (gen.rng() % 3 != 0) {
      // Insert, half of the time through the text form.
      patricia_node_t* n;
      if (gen.rng() % 2 == 0) {
        auto r = patricia_lookup(t.get(), p.get());
        ASSERT_TRUE(r.ok()) << r.error().message();
        n = *r;
      } else {
        n = Insert(t.get(), *prefix_toa2x(p.get(), 1));
      }
      ASSERT_NE(n, nullptr);
      auto it = ref.keys.find(bits);
      if (it == ref.keys.end()) {
        ASSERT_EQ(n->data, nullptr);
        n->data = reinterpret_cast<void*>(next_id);
        ref.keys[bits] = Stored{next_id++, p->add};
      } else {
        ASSERT_EQ(reinterpret_cast<intptr_t>(n->data), it->second.id);
      }
    } else if (!ref.keys.empty()) {
      // Remove a stored key, found by one of its addresses.
      auto it = ref.keys.begin();
      std::advance(it, static_cast<long>(gen.rng() % ref.keys.size()));
      auto q = New_Prefix(v6 ? kFamilyIPv6 : kFamilyIPv4, it->second.add,
                          static_cast<int>(it->first.size()));
      auto n = patricia_search_exact(t.get(), q->get());
      ASSERT_TRUE(n.ok() && *n != nullptr);
      (*n)->data = nullptr;
      ASSERT_TRUE(patricia_remove(t.get(), *n).ok());
      ref.keys.erase(it);
    }
    CompareWithReference(t.get(), ref, gen, width);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Both walks see every stored key: pre-order in bit order, in order with each key between
  // the keys that continue it with a 0 and those that continue it with a 1.
  std::vector<std::string> pre, in;
  auto into = [](std::vector<std::string>& out) {
    return [&out](prefix_t* p, void*) { out.push_back(Bits(p->add, p->bitlen)); };
  };
  ASSERT_TRUE(patricia_process(t.get(), into(pre)).ok());
  std::vector<std::string> want;
  for (const auto& [k, v] : ref.keys) want.push_back(k);
  EXPECT_EQ(pre, want);
  if (t->head != nullptr) {
    auto calls = patricia_walk_inorder(t->head, into(in));
    ASSERT_TRUE(calls.ok());
    EXPECT_EQ(*calls, ref.keys.size());
    auto inKey = [](const std::string& k) {
      std::string s;
      for (char c : k) s += c == '0' ? 'a' : 'c';
      return s + 'b';
    };
    std::sort(want.begin(), want.end(),
              [&](const std::string& a, const std::string& b) { return inKey(a) < inKey(b); });
    EXPECT_EQ(in, want);
  }
  size_t released = 0;
  ASSERT_TRUE(Clear_Patricia(t.get(), [&](void*) { released++; }).ok());
  EXPECT_EQ(released, ref.keys.size());
}

TEST(PatriciaTrie, IPv4AgainstBruteForce) {
  for (uint64_t seed : {1, 2, 3}) RunAgainstReference(false, seed, 1500);
}

TEST(PatriciaTrie, IPv6AgainstBruteForce) {
  for (uint64_t seed : {4, 5, 6}) RunAgainstReference(true, seed, 1000);
}

}  // namespace
}  // namespace flx::prefix::patricia
