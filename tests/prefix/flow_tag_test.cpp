// The flow-tag matcher: a table of tags against flows (one row per kind of condition), the
// result text and its limit, tags hung on a trie and found by address, the AS table loader,
// address ranges and the string array.
#include "prefix/flow_tag.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flx::prefix::patricia {
namespace {

using ::testing::HasSubstr;

// What a tag is made of; the empty lists set no condition.
struct TagSpec {
  uint16_t tcp_flags = 0;
  std::vector<uint32_t> protos{}, interfaces{}, ports{}, asns{}, nexthop_asns{};
  std::vector<std::string> aspath{}, community{};
  std::vector<uint64_t> macs{};
  std::vector<uint32_t> countries{};
  std::vector<v4_cidr_t> v4cidrs{};
  std::vector<v6_cidr_t> v6cidrs{};
};

std::unique_ptr<flow_tag_t> MakeTag(const TagSpec& s, std::string_view value) {
  return new_flow_tag(s.tcp_flags, value, s.protos, s.interfaces, s.ports, s.asns, s.nexthop_asns,
                      s.aspath, s.community, s.macs, s.countries, s.v4cidrs, s.v6cidrs);
}

// The flow's attributes, with values that no row's tag lists unless it means to.
struct Flow {
  uint16_t tcp_flags = 0x10;
  uint16_t port = 8080;
  uint8_t proto = 6;
  uint16_t interface = 7;
  uint32_t asn = 64512;
  uint32_t nexthop_asn = 64513;
  std::string aspath = "64512 64513";
  std::string community = "64512:1";
  uint64_t mac = 0xa0b0c0d0e0f0;
  uint32_t country = 0x4445;
  uint32_t nexthopv4 = 0;  // network byte order
  std::optional<std::array<uint8_t, 16>> nexthopv6;
};

struct Checked {
  std::optional<std::string> buffer;
  size_t len = 99;
  int overflow = 99;
  std::string Text() const { return buffer ? buffer->substr(0, len) : "none"; }
};

Checked Check(const flow_tag_t* tag, const Flow& f) {
  Checked c;
  c.buffer = check_tag(tag, f.tcp_flags, f.port, f.proto, f.interface, f.asn, f.nexthop_asn,
                       f.aspath, f.community, f.mac, f.country, f.nexthopv4,
                       f.nexthopv6 ? &*f.nexthopv6 : nullptr, c.len, c.overflow);
  return c;
}

uint32_t V4(const char* text) {  // network byte order
  uint32_t a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a;
}
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}
v4_cidr_t Cidr4(const char* ip, const char* mask) {
  v4_cidr_t c;
  uint32_t a = V4(ip), m = V4(mask);
  std::memcpy(c.ip.data(), &a, 4);
  std::memcpy(c.mask.data(), &m, 4);
  return c;
}
v6_cidr_t Cidr6(const char* ip, const char* mask) { return v6_cidr_t{V6(ip), V6(mask)}; }

struct Row {
  const char* what;
  TagSpec tag;
  std::function<void(Flow&)> flow;  // changes from the default flow
  bool matches;
};

TEST(FlowTag, ConditionsTable) {
  auto none = [](Flow&) {};
  const std::vector<Row> rows = {
      {"no condition", {}, none, true},
      {"no condition, empty texts", {}, [](Flow& f) { f.aspath = f.community = ""; }, true},
      {"flags share a bit", {.tcp_flags = 18}, [](Flow& f) { f.tcp_flags = 2; }, true},
      {"flags share none", {.tcp_flags = 18}, [](Flow& f) { f.tcp_flags = 1; }, false},
      {"protocol listed", {.protos = {17, 6}}, none, true},
      {"protocol not listed", {.protos = {17}}, none, false},
      {"protocol above 8 bits", {.protos = {256 + 6}}, none, false},
      {"interface listed", {.interfaces = {7}}, none, true},
      {"interface not listed", {.interfaces = {8}}, none, false},
      {"interface above 16 bits", {.interfaces = {65536 + 7}}, none, false},
      {"port listed", {.ports = {443, 8080}}, none, true},
      {"port not listed", {.ports = {443}}, none, false},
      {"port above 16 bits", {.ports = {65536 + 8080}}, none, false},
      {"AS listed", {.asns = {64512}}, none, true},
      {"AS not listed", {.asns = {64513}}, none, false},
      {"next-hop AS listed", {.nexthop_asns = {64513}}, none, true},
      {"next-hop AS not listed", {.nexthop_asns = {64512}}, none, false},
      {"MAC listed", {.macs = {0xa0b0c0d0e0f0}}, none, true},
      {"MAC not listed", {.macs = {0xa0b0c0d0e0f1}}, none, false},
      {"country listed", {.countries = {0x5553, 0x4445}}, none, true},
      {"country not listed", {.countries = {0x5553}}, none, false},
      {"every list must hold", {.ports = {8080}, .asns = {1}}, none, false},
      {"IPv4 next hop in a network",
       {.v4cidrs = {Cidr4("10.0.0.0", "255.0.0.0")}},
       [](Flow& f) { f.nexthopv4 = V4("10.1.2.3"); },
       true},
      {"IPv4 next hop outside",
       {.v4cidrs = {Cidr4("10.0.0.0", "255.0.0.0")}},
       [](Flow& f) { f.nexthopv4 = V4("11.1.2.3"); },
       false},
      {"IPv4 network with a bit mask",
       {.v4cidrs = {Cidr4("10.0.5.0", "255.0.255.0")}},
       [](Flow& f) { f.nexthopv4 = V4("10.77.5.9"); },
       true},
      {"IPv4 networks, no next hop", {.v4cidrs = {Cidr4("10.0.0.0", "255.0.0.0")}}, none, true},
      {"IPv6 next hop in a network",
       {.v6cidrs = {Cidr6("2001:db8::", "ffff:ffff::")}},
       [](Flow& f) { f.nexthopv6 = V6("2001:db8::1"); },
       true},
      {"IPv6 next hop outside",
       {.v6cidrs = {Cidr6("2001:db8::", "ffff:ffff::")}},
       [](Flow& f) { f.nexthopv6 = V6("2001:db9::1"); },
       false},
      {"IPv6 networks, an IPv4 next hop",
       {.v6cidrs = {Cidr6("2001:db8::", "ffff:ffff::")}},
       [](Flow& f) {
         f.nexthopv4 = V4("192.0.2.1");
         f.nexthopv6 = V6("2001:db9::1");
       },
       true},
      {"IPv6 networks, no next hop", {.v6cidrs = {Cidr6("2001:db8::", "ffff:ffff::")}}, none, true},
      {"AS path matches", {.aspath = {"^64512 "}}, none, true},
      {"AS path matches within", {.aspath = {"(^| )64513$"}}, none, true},
      {"AS path does not match", {.aspath = {"^64513"}}, none, false},
      {"AS path, one pattern of several", {.aspath = {"^1 ", "^64512"}}, none, true},
      {"AS path empty", {.aspath = {"^$|64512"}}, [](Flow& f) { f.aspath = ""; }, false},
      {"community matches", {.community = {"^64512:[0-9]+$"}}, none, true},
      {"community does not match", {.community = {"^64512:2$"}}, none, false},
      {"community empty", {.community = {".*"}}, [](Flow& f) { f.community = ""; }, false},
  };
  for (const Row& r : rows) {
    auto tag = MakeTag(r.tag, "v");
    ASSERT_NE(tag, nullptr) << r.what;
    Flow f;
    r.flow(f);
    Checked c = Check(tag.get(), f);
    EXPECT_EQ(c.Text(), r.matches ? "v" : "") << r.what;
    EXPECT_EQ(c.overflow, 0) << r.what;
  }
}

TEST(FlowTag, TagHoldsCopiesAndLeavesOutBadPatterns) {
  std::vector<uint32_t> ports = {80};
  TagSpec s{.ports = ports, .aspath = {"(", "^64512"}, .community = {"["}};
  testing::internal::CaptureStderr();
  auto tag = MakeTag(s, "web");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(tag, nullptr);
  EXPECT_THAT(err, HasSubstr("could not compile regex \""));
  EXPECT_EQ(tag->bgp_aspath_count(), 1u);
  EXPECT_EQ(tag->bgp_community_count(), 0u);  // no pattern left: any community text
  EXPECT_EQ(tag->protos, nullptr);            // empty arrays make no list
  EXPECT_EQ(tag->v4cidrs, nullptr);
  ports[0] = 443;  // the tag has its own copy
  EXPECT_EQ(tag->ports->ints, std::vector<uint32_t>{80});
  Flow f;
  f.port = 80;
  f.community = "";
  EXPECT_EQ(Check(tag.get(), f).Text(), "web");
}

TEST(FlowTag, ResultTextAndItsLimit) {
  Flow f;
  Checked c = Check(nullptr, f);
  EXPECT_EQ(c.buffer, std::nullopt);
  EXPECT_EQ(c.len, 0u);
  EXPECT_EQ(c.overflow, 0);

  auto chain = MakeTag({}, "a");
  chain->next = MakeTag({}, "bc");
  chain->next->next = MakeTag({.asns = {1}}, "unseen");
  c = Check(chain.get(), f);
  EXPECT_EQ(c.len, 4u);
  EXPECT_EQ(c.Text(), "a bc");
  ASSERT_EQ(c.buffer->size(), MAX_DEC);
  EXPECT_EQ(c.buffer->find_first_not_of(' ', 4), std::string::npos);  // blanks after the text

  // No match: a blank buffer of length 0.
  auto miss = MakeTag({.asns = {1}}, "x");
  c = Check(miss.get(), f);
  EXPECT_EQ(c.len, 0u);
  EXPECT_EQ(*c.buffer, std::string(MAX_DEC, ' '));

  struct Case {
    std::vector<size_t> values;  // lengths of the chain's values
    size_t len;
    int overflow;
  };
  for (const Case& k : std::vector<Case>{
           {{1000, 91}, 1092, 0},     // fills the buffer exactly
           {{1000, 92}, 1000, 1},     // the blank is not counted, the value is
           {{1000, 92, 1}, 1000, 1},  // the check ends at the overflow
           {{1091}, 1091, 0},
           {{1092}, 0, 1},  // never fits
           {{5000}, 0, 1},
       }) {
    auto head = MakeTag({}, std::string(k.values[0], 'a'));
    flow_tag_t* last = head.get();
    for (size_t i = 1; i < k.values.size(); i++) {
      last->next = MakeTag({}, std::string(k.values[i], static_cast<char>('a' + i)));
      last = last->next.get();
    }
    c = Check(head.get(), f);
    EXPECT_EQ(c.len, k.len) << k.values.size() << " " << k.values.back();
    EXPECT_EQ(c.overflow, k.overflow) << k.values.size() << " " << k.values.back();
    EXPECT_EQ(c.buffer->size(), MAX_DEC);
    if (k.len == 1092) {
      EXPECT_EQ(c.buffer->substr(1000, 2), " b");
    }
  }
}

TEST(FlowTag, TagTreeByLongestPrefix) {
  auto made = New_Patricia(32);
  ASSERT_TRUE(made.ok());
  patricia_tree_t* tree = *made;
  auto first = MakeTag({}, "first");
  auto second = MakeTag({.ports = {53}}, "second");
  auto specific = MakeTag({}, "specific");
  EXPECT_EQ(load_flow_tag("10.0.0.0/8", first, tree), 1);
  EXPECT_EQ(first, nullptr);  // the tree has it
  EXPECT_EQ(load_flow_tag("10.0.0.0/8", second, tree), 1);
  EXPECT_EQ(load_flow_tag("10.1.0.0/16", specific, tree), 1);

  auto bad = MakeTag({}, "bad");
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_flow_tag("10.0.0.300/8", bad, tree), 0);
  EXPECT_EQ(load_flow_tag("2001:db8::/48", bad, tree), 0);  // longer than the tree's keys
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "couldn't make node for prefix [10.0.0.300/8]\n"
            "couldn't make node for prefix [2001:db8::/48]\n");
  ASSERT_NE(bad, nullptr);  // still the caller's

  Flow f;
  f.port = 53;
  auto node = best_from_ipv4_host_byte_order(tree, 0x0a020304);  // 10.2.3.4
  ASSERT_TRUE(node.ok() && *node != nullptr);
  EXPECT_EQ(Check(static_cast<flow_tag_t*>((*node)->data), f).Text(), "first second");
  node = best_from_ipv4_network_byte_order(tree, V4("10.1.2.3"));
  ASSERT_TRUE(node.ok() && *node != nullptr);
  // Only the most specific prefix's chain.
  EXPECT_EQ(Check(static_cast<flow_tag_t*>((*node)->data), f).Text(), "specific");
  node = best_from_ipv4_host_byte_order(tree, 0x0b000001);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node, nullptr);
  EXPECT_FALSE(best_from_ipv6_network_byte_order(tree, V6("::1")).ok());
  close_tag_tree(tree);
  close_tag_tree(nullptr);
  close_tree(nullptr);

  made = New_Patricia(128);
  ASSERT_TRUE(made.ok());
  tree = *made;
  auto v6 = MakeTag({}, "v6");
  EXPECT_EQ(load_flow_tag("2001:db8::/32", v6, tree), 1);
  node = best_from_ipv6_network_byte_order(tree, V6("2001:db8:1::1"));
  ASSERT_TRUE(node.ok() && *node != nullptr);
  EXPECT_EQ(Check(static_cast<flow_tag_t*>((*node)->data), f).Text(), "v6");
  close_tag_tree(tree);
}

TEST(FlowTag, ListsNetworksAndPatternsAlone) {
  EXPECT_EQ(check_int(nullptr, 1), 0);
  EXPECT_EQ(check_int(make_int_list({}).get(), 0), 0);
  const uint64_t macs[] = {1, 2};
  EXPECT_EQ(check_int64(make_int64_list(macs).get(), 2), 1);
  EXPECT_EQ(make_cidrv4_list({}), nullptr);
  EXPECT_EQ(make_cidrv6_list({}), nullptr);
  const v4_cidr_t nets[] = {Cidr4("192.0.2.0", "255.255.255.0"), Cidr4("0.0.0.7", "0.0.0.255")};
  auto list = make_cidrv4_list(nets);
  EXPECT_EQ(list->num_cidrs(), 2u);
  const std::array<uint8_t, 4> in{198, 51, 100, 7}, out{198, 51, 100, 8};
  EXPECT_EQ(check_v4_cidrs(list.get(), in), 1);  // by the second network's odd mask
  EXPECT_EQ(check_v4_cidrs(list.get(), out), 0);
  EXPECT_EQ(check_v4_cidrs(nullptr, in), 0);
  EXPECT_EQ(contains_v6(Cidr6("::", "::"), V6("2001:db8::1")), 1);  // mask of no bits
  EXPECT_EQ(check_regex({}, ""), 1);
}

TEST(FlowTag, MakeMaskRanges) {
  struct Case {
    uint32_t network;
    int len;
    uint32_t lower, upper;
  };
  for (const Case& c : std::vector<Case>{{0x0a010203, 24, 0x0a010200, 0x0a0102ff},
                                         {0x0a010203, 0, 0, 0xffffffff},
                                         {0x0a010203, 32, 0x0a010203, 0x0a010203},
                                         {0x0a010203, 1, 0, 0x7fffffff},
                                         {0x0a010203, 31, 0x0a010202, 0x0a010203}}) {
    auto m = make_mask(c.network, c.len);
    ASSERT_TRUE(m.ok()) << c.len;
    EXPECT_EQ(m->lower, c.lower) << c.len;
    EXPECT_EQ(m->upper, c.upper) << c.len;
    EXPECT_EQ(check_addr(*m, c.lower), 1);
    EXPECT_EQ(check_addr(*m, c.upper), 1);
    if (c.upper != 0xffffffff) {
      EXPECT_EQ(check_addr(*m, c.upper + 1), 0);
    }
  }
  EXPECT_FALSE(make_mask(0, 33).ok());
  EXPECT_FALSE(make_mask(0, -1).ok());
}

class AsnFile : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/flx_asn_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& content) {
    path_ = dir_ + "/asn.txt";
    std::ofstream(path_) << content;
    return path_;
  }
  std::string dir_, path_;
};

std::string AsnOf(const patricia_tree_t* t, const char* text) {
  auto n = try_search_exact(t, text);
  if (!n.ok() || *n == nullptr || (*n)->data == nullptr) return "none";
  return static_cast<const char*>((*n)->data);
}

TEST_F(AsnFile, LoadsLinesAsTheReaderCutsThem) {
  std::string content =
      "65000,10.0.0.0/8\n"
      "65001,10.1.0.0/16\n"
      "65002,10.0.0.0/8\n"  // repeated: replaces the AS text
      "no comma here\n"     // skipped
      "65003,not-a-prefix\n"
      "65007,192.0.2.2\n"  // a bare address keeps its line end and does not read
      "65008,2001:db8::/48\n"
      // 199 characters, then the rest of the line read as a line of its own.
      "65004,10.2.0.0/16" +
      std::string(190, ' ') + "65005,10.3.0.0/16\n" +
      "65006,192.0.2.1";  // a bare address on a last line without a line end
  auto made = New_Patricia(32);
  ASSERT_TRUE(made.ok());
  patricia_tree_t* t = *made;
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_asn(Write(content), t), 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "couldn't make asn node for asn [65003] prefix [not-a-prefix\n]\n"
            "couldn't make asn node for asn [65007] prefix [192.0.2.2\n]\n"
            "couldn't make asn node for asn [65008] prefix [2001:db8::/48\n]\n"
            "loaded 6 asn records\n");
  EXPECT_EQ(AsnOf(t, "10.0.0.0/8"), "65002");
  EXPECT_EQ(AsnOf(t, "10.1.0.0/16"), "65001");
  EXPECT_EQ(AsnOf(t, "10.2.0.0/16"), "65004");
  EXPECT_EQ(AsnOf(t, "10.3.0.0/16"), "        65005");
  EXPECT_EQ(AsnOf(t, "192.0.2.1/32"), "65006");
  // Five prefixes and three glue nodes: 10.1/16 and 10.2/16 part at bit 14, 10.2/16 and 10.3/16
  // at bit 15, 10/8 and 192.0.2.1 at bit 0.
  EXPECT_EQ(t->num_active_node, 8);

  // A second file adds to the table.
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_asn(Write("65009,10.0.0.0/8\n"), t), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(AsnOf(t, "10.0.0.0/8"), "65009");
  close_asn_tree(t);
  close_asn_tree(nullptr);
}

TEST_F(AsnFile, MissingFileLoadsNothing) {
  auto made = New_Patricia(32);
  ASSERT_TRUE(made.ok());
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_asn(dir_ + "/missing.txt", *made), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loaded 0 asn records\n");
  EXPECT_EQ((*made)->num_active_node, 0);
  close_tree(*made);
}

TEST(FlowTag, StringArray) {
  strary_t a;
  _alloc_strary(a.v, 3);
  ASSERT_EQ(a.v.size(), 3u);
  EXPECT_EQ(a.v[2], nullptr);
  a.s = {1, 2, 3};
  a.n = 3;
  a.v[1] = "b";
  EXPECT_STREQ(strary_item(a, 1), "b");
  EXPECT_EQ(strary_item(a, 3), nullptr);
  EXPECT_EQ(strary_item(a, -1), nullptr);
  EXPECT_EQ(strary_size(a, 2), 3u);
  EXPECT_EQ(strary_size(a, 3), 0u);
  a.n = 10;  // a count beyond the arrays reads nothing beyond them
  EXPECT_EQ(strary_item(a, 5), nullptr);
  EXPECT_EQ(strary_size(a, 5), 0u);
  free_strary(a);
  EXPECT_TRUE(a.v.empty() && a.s.empty());
  std::vector<const char*> v;
  _alloc_strary(v, -2);
  EXPECT_TRUE(v.empty());
  _alloc_strary(v, 2);
  _free_strary(v, 2);
  EXPECT_TRUE(v.empty());
}

}  // namespace
}  // namespace flx::prefix::patricia
