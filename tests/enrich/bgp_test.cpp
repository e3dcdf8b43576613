// The BGP feed line format and the route tables built from it: route distinguishers, both line
// schemas and the expansion, routes and their shared objects, the labelled and VRF tables,
// lookups against a brute-force reference, and the RPKI state of routes.
#include "enrich/bgp/bgp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "bgp_test_util.h"
#include "enrich/bgp/feed_line.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp {
namespace {

using namespace testutil;

std::string hex8(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

TEST(RouteDistinguisher, ValuesAndErrors) {
  struct Case {
    std::string rd;
    std::string want;  // 16 hex digits, or the error text
  };
  const std::string cidr = "L3VPN cidr conversion error";
  std::vector<Case> cases = {
      {"1:2", "0000000100000002"},
      {"10.0.0.1:7", "00010a0000010007"},
      {"70000:3", "0002000111700003"},
      {"65535:4294967295", "0000ffffffffffff"},
      {"0:0", "0000000000000000"},
      {"70000:70000", cidr},
      {"10.0.0.1:70000", cidr},
      {"1:2:3", cidr},
      {"12", cidr},
      {"2001:db8::1:5", cidr},
      {"x:1", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1:-2", "strconv.ParseUint: parsing \"-2\": invalid syntax"},
      {"4294967296:1", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = GetExtComVal(c.rd);
    EXPECT_EQ(v.ok() ? hex8(*v) : v.error().message(), c.want) << c.rd;
  }
}

TEST(RouteDistinguisher, ExtendedPrefixTextAndLookupKey) {
  struct Case {
    std::string rd, nlri, text;
  };
  std::vector<Case> cases = {{"1:2", "10.0.0.0/8", "0:1:0:2::a00:0/104"},
                             {"0:0", "10.0.0.0/8", "::a00:0/104"},
                             {"1:2", "10.1.2.3/24", "0:1:0:2::a01:200/120"}};
  for (const auto& c : cases) {
    BGPL3VPN e;
    e.RD = c.rd;
    e.NLRI = c.nlri;
    ASSERT_TRUE(SetL3VpnRDCidr(e).ok());
    EXPECT_EQ(e.ExtPrefixText(), c.text);
  }
  auto k = GetExtNLRI(*GetExtComVal("1:2"), 0x0a010203);
  std::array<uint8_t, 16> want{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 10, 1, 2, 3};
  EXPECT_EQ(k, want);
  BGPL3VPN bad;
  bad.RD = "1:2";
  for (std::string nlri : {"eor", "2001:db8::/32", ""}) {
    bad.NLRI = nlri;
    EXPECT_EQ(SetL3VpnRDCidr(bad), ErrorL3VPNCidr()) << nlri;
  }
}

// Lines of both schemas: whether they decode, the family the expansion picks, what they carry.
TEST(FeedLine, DecodesBothSchemasAndExpands) {
  struct Case {
    std::string name, line;
    std::string decodeErr;  // "" when it decodes; "*" any error
    std::string expandErr;  // "" when it expands
    bool v6 = false;
    size_t announced = 0, withdrawn = 0;  // unicast entries of the chosen family
  };
  std::vector<Case> cases = {
      {"current v4",
       R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[1,2]},
          "announce":{"ipv4 unicast":{"10.0.0.9":["1.0.0.0/8","2.0.0.0/8"]},
                      "ipv6 unicast":{"::1":["2001:db8::/32"]}},
          "withdraw":{"ipv4 unicast":["3.0.0.0/8"]}}}}})",
       "", "", false, 2, 1},
      {"mapped neighbour picks v4",
       R"({"neighbor":{"ip":"::ffff:10.0.0.1","message":{"update":{
          "announce":{"ipv4 unicast":{"10.0.0.9":["1.0.0.0/8"]}}}}}})",
       "", "", false, 1, 0},
      {"v6 neighbour picks v6",
       R"({"neighbor":{"ip":"2001:db8::1","message":{"update":{
          "announce":{"ipv4 unicast":{"10.0.0.9":["1.0.0.0/8"]},
                      "ipv6 unicast":{"::":["2001:db8::/32","2001:db9::/32"]}}}}}})",
       "", "", true, 2, 0},
      {"keys in another case",
       R"({"NEIGHBOR":{"IP":"10.0.0.1","Message":{"Update":{
          "Announce":{"IPV4 Unicast":{"10.0.0.9":["1.0.0.0/8"]}}}}}})",
       "", "", false, 1, 0},
      {"older schema",
       R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[5]},
          "announce":{"ipv4 unicast":{"10.0.0.9":{"1.0.0.0/8":{},"2.0.0.0/8":null}}},
          "withdraw":{"ipv4 unicast":{"3.0.0.0/8":{"x":{}},"4.0.0.0/8":null}}}}}})",
       "", "", false, 2, 2},
      {"labelled overflow falls to the older schema, no routes",
       R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{
          "announce":{"ipv4 nlri-mpls":{"10.0.0.9":[{"nlri":"1.0.0.0/8","label":[[4294967296]]}]}}}}}})",
       "", "", false, 0, 0},
      {"AS over 32 bits with lists: rejected",
       R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[4294967296]},
          "announce":{"ipv4 unicast":{"10.0.0.9":["1.0.0.0/8"]}}}}}})",
       "*", "", false, 0, 0},
      {"negative AS",
       R"({"neighbor":{"ip":"1.2.3.4","message":{"update":{"attribute":{"as-path":[-1]}}}}})", "*",
       "", false, 0, 0},
      {"empty line", "", "*", "", false, 0, 0},
      {"blank line", " \n", "*", "", false, 0, 0},
      {"two values", R"({"neighbor":{}} {})", "*", "", false, 0, 0},
      {"not an object", "[1,2]", "*", "", false, 0, 0},
      {"missing ip", R"({"neighbor":{"message":{}}})", "", "invalid addr ", false, 0, 0},
      {"bad ip", R"({"neighbor":{"ip":"x"}})", "", "invalid addr x", false, 0, 0},
      {"bad rd fails the whole line",
       R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{
          "announce":{"ipv4 unicast":{"10.0.0.9":["1.0.0.0/8"]},
                      "ipv4 mpls-vpn":{"10.0.0.9":[{"nlri":"eor","rd":"1:2"}]}}}}}})",
       "", "L3VPN cidr conversion error", false, 1, 0},
  };
  for (const auto& c : cases) {
    BGPAdvert a;
    runtime::Error err = DecodeLine(c.line, a);
    if (c.decodeErr == "*") {
      EXPECT_TRUE(err) << c.name;
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    runtime::Error ex = UnmarshalIPs(a);
    EXPECT_EQ(ex.message(), c.expandErr) << c.name;
    if (ex) continue;
    EXPECT_EQ(a.useV6, c.v6) << c.name;
    size_t n = 0;
    for (const auto& [nh, l] : a.AnnounceIPs()) n += l.size();
    EXPECT_EQ(n, c.announced) << c.name;
    EXPECT_EQ(a.WithdrawIPs().size(), c.withdrawn) << c.name;
  }
}

TEST(FeedLine, CommunitiesKeepTwoNumbersAndL3vpnEntriesComplete) {
  BGPAdvert a;
  ASSERT_TRUE(DecodeLine(R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{
      "attribute":{"community":[[1,2,3],[4],null]},
      "announce":{"ipv4 mpls-vpn":{"10.0.0.9":[{"nlri":"10.1.2.3/24","rd":"1:2","label":[[16]]}]}},
      "withdraw":{"ipv4 mpls-vpn":[{"nlri":"10.2.0.0/16","rd":"0:0"}]}}}}})",
                         a)
                  .ok());
  ASSERT_EQ(a.Attribute.Community.size(), 3u);
  EXPECT_EQ(a.Attribute.Community[0], (std::array<uint32_t, 2>{1, 2}));
  EXPECT_EQ(a.Attribute.Community[1], (std::array<uint32_t, 2>{4, 0}));
  ASSERT_TRUE(UnmarshalIPs(a).ok());
  EXPECT_EQ(a.Announce.IPL3VPN["10.0.0.9"][0].String(),
            "NLRI: 10.1.2.3/24, RD: 1:2, extNLRI: [0 0 0 1 0 0 0 2 0 0 0 0 10 1 2 0], "
            "0:1:0:2::a01:200/120");
  EXPECT_EQ(a.Withdraw.IPL3VPN[0].ExtPrefixText(), "::a02:0/112");
}

std::string line(const std::string& update, const std::string& ip = "10.0.0.1") {
  return R"({"neighbor":{"ip":")" + ip + R"(","message":{"update":)" + update + "}}}";
}

std::array<uint8_t, 4> v4(const char* s) {
  std::array<uint8_t, 4> b{};
  inet_pton(AF_INET, s, b.data());
  return b;
}
std::array<uint8_t, 16> v6(const char* s) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, s, b.data());
  return b;
}

TEST(RouteTable, RoutesOfALine) {
  BGP b(quiet(), 100, nullptr);
  feed(b, line(R"({"attribute":{"as-path":[],"community":[[1,2],[3,4]]},
      "announce":{"ipv4 unicast":{"10.0.0.1":["1.0.0.0/8","2.0.0.0/8","eor"],
                                   "::ffff:10.0.0.2":["3.0.0.0/8"],
                                   "0.0.0.0":["4.0.0.0/8"], "self":["5.0.0.0/8","bad/99"]}}})"));
  feed(b, line(R"({"attribute":{"as-path":[1,2,3,4]},
      "announce":{"ipv4 unicast":{"::":["6.0.0.0/8"], "10.0.0.1":["7.0.0.0/8"]}}})"));
  feed(b, line(R"({"attribute":{"as-path":[7]},
      "announce":{"ipv4 unicast":{"10.0.0.3":["8.0.0.0/8"]}}})"));
  EXPECT_EQ(b.Routes(), 8);
  EXPECT_EQ(b.Stats.updates.load(), 10u);
  EXPECT_EQ(b.Stats.errors.load(), 1u);

  struct Case {
    const char* addr;
    const char* prefix;
    const char* aspath;
    const char* community;
    uint32_t src, next, second, third;
    size_t nhLen;
    bool viaDefault;
  };
  std::vector<Case> cases = {
      {"1.1.1.1", "1.0.0.0/8", "100", "1:2 3:4", 100, 100, 0, 0, 4, false},
      {"3.1.1.1", "3.0.0.0/8", "100", "1:2 3:4", 100, 100, 0, 0, 16, false},
      {"4.1.1.1", "4.0.0.0/8", "100", "1:2 3:4", 100, 100, 0, 0, 4, true},
      {"5.1.1.1", "5.0.0.0/8", "100", "1:2 3:4", 100, 100, 0, 0, 0, false},
      {"6.1.1.1", "6.0.0.0/8", "1 2 3 4", "", 4, 1, 2, 3, 16, true},
      {"8.1.1.1", "8.0.0.0/8", "7", "", 7, 7, 0, 0, 4, false},
  };
  for (const auto& c : cases) {
    auto f = b.LookupRoute(v4(c.addr));
    ASSERT_TRUE(f) << c.addr;
    EXPECT_EQ(f->prefix, c.prefix);
    EXPECT_EQ(f->route->AsPath, c.aspath) << c.addr;
    EXPECT_EQ(f->route->Community, c.community) << c.addr;
    EXPECT_EQ(f->route->srcAS, c.src) << c.addr;
    EXPECT_EQ(f->route->nextHopAS, c.next) << c.addr;
    EXPECT_EQ(f->route->secondHopAS, c.second) << c.addr;
    EXPECT_EQ(f->route->thirdHopAS, c.third) << c.addr;
    EXPECT_EQ(f->route->NextHop().size(), c.nhLen) << c.addr;
    EXPECT_EQ(f->route->viaDefault, c.viaDefault) << c.addr;
  }
  auto r3 = b.LookupRoute(v4("3.1.1.1"));
  EXPECT_EQ(r3->route->NextHop()[15], 2);  // ::ffff:10.0.0.2 kept as its 16 bytes
  // Two prefixes of one next hop share a route; re-announcing one replaces only it.
  EXPECT_EQ(b.LookupRoute(v4("1.1.1.1"))->route, b.LookupRoute(v4("2.1.1.1"))->route);
  feed(b, line(R"({"attribute":{"as-path":[9]},
      "announce":{"ipv4 unicast":{"10.0.0.1":["1.0.0.0/8"]}}})"));
  EXPECT_EQ(b.LookupRoute(v4("1.1.1.1"))->route->srcAS, 9u);
  EXPECT_EQ(b.LookupRoute(v4("2.1.1.1"))->route->srcAS, 100u);
  // Withdrawals: a stored prefix, one never announced, eor.
  feed(b, line(R"({"withdraw":{"ipv4 unicast":["1.0.0.0/8","9.0.0.0/8","eor"]}})"));
  EXPECT_FALSE(b.LookupRoute(v4("1.1.1.1")));
  EXPECT_EQ(b.Routes(), 7);
  EXPECT_EQ(b.Stats.withdrawals.load(), 3u);
  EXPECT_EQ(b.Stats.errors.load(), 1u);
  b.ClearRIB();
  EXPECT_EQ(b.Routes(), 0);
  EXPECT_FALSE(b.LookupRoute(v4("2.1.1.1")));
}

TEST(RouteTable, V6FamilyByNeighbour) {
  BGP b(quiet(), 1, nullptr);
  feed(b, line(R"({"announce":{"ipv4 unicast":{"10.0.0.1":["1.0.0.0/8"]},
      "ipv6 unicast":{"2001:db8::1":["2001:db8::/32"]}}})",
               "2001:db8::9"));
  EXPECT_EQ(b.Routes(), 1);
  auto f = b.LookupRoute(v6("2001:db8:1::5"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->prefix, "2001:db8::/32");
  EXPECT_EQ(f->route->NextHop().size(), 16u);
  EXPECT_FALSE(b.LookupRoute(v4("1.1.1.1")));
}

TEST(RouteTable, VrfAndLabelledTables) {
  BGP b(quiet(), 1, nullptr);
  feed(b, line(R"({"attribute":{"as-path":[65000]},
      "announce":{"ipv4 mpls-vpn":{"::ffff:10.9.9.9":[{"nlri":"10.0.0.0/8","rd":"1:2"}],
                                    "10.9.9.8":[{"nlri":"10.1.0.0/16","rd":"1:2"}]}}})"));
  // A line with both kinds gets the VRF update only: the labelled entries come on their own.
  feed(b, line(R"({"announce":{"ipv4 nlri-mpls":{"10.9.9.9":[{"nlri":"10.0.0.0/8","label":[[20,3]]},
                                     {"nlri":"11.0.0.0/8","label":[]},
                                     {"nlri":"12.0.0.0/8","label":[[]]},
                                     {"nlri":"x","label":[[1]]},
                                     {"nlri":"eor"}]}}})"));
  EXPECT_EQ(b.VrfRoutes(), 2);
  EXPECT_EQ(b.SrRoutes(), 1);
  EXPECT_EQ(b.srSidStats.errors.load(), 3u);
  EXPECT_EQ(b.srSidStats.updates.load(), 5u);
  uint64_t rd = *GetExtComVal("1:2");
  auto f = b.LookupVrfRoute(rd, 0x0a020304);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->prefix, "0:1:0:2::a00:0/104");
  EXPECT_EQ(f->route->NextHop().size(), 4u);  // mapped next hop: 4 bytes in the VRF table
  EXPECT_EQ(f->route->NextHop()[3], 9);
  EXPECT_EQ(b.LookupVrfRoute(rd, 0x0a010203)->prefix, "0:1:0:2::a01:0/112");
  EXPECT_FALSE(b.LookupVrfRoute(*GetExtComVal("1:3"), 0x0a020304));
  EXPECT_EQ(b.LookupSid(0x0a000001), std::optional<uint32_t>(20));
  EXPECT_FALSE(b.LookupSid(0x0b000001));
  feed(b, line(R"({"withdraw":{"ipv4 mpls-vpn":[{"nlri":"10.1.0.0/16","rd":"1:2"}]}})"));
  feed(b, line(R"({"withdraw":{"ipv4 nlri-mpls":[{"nlri":"10.0.0.0/8"}]}})"));
  EXPECT_EQ(b.LookupVrfRoute(rd, 0x0a010203)->prefix, "0:1:0:2::a00:0/104");
  EXPECT_FALSE(b.LookupSid(0x0a000001));
  EXPECT_EQ(b.VrfRoutes(), 1);
  EXPECT_EQ(b.SrRoutes(), 0);
}

TEST(RouteTable, AddAndRemoveRoutesCheckLengths) {
  BGP b(quiet(), 1, nullptr);
  {
    runtime::WriterLock l(b.Mutex());
    EXPECT_EQ(b.AddRoutes({"1.0.0.0/8", "2.0.0.0/8"}, {BGPRoute{}}).message(),
              "Missmatch on length of routes (1) and subnets (2)");
    EXPECT_TRUE(b.AddRoutes({"1.0.0.0/8"}, {BGPRoute{}}).ok());
  }
  EXPECT_EQ(b.Routes(), 1);
}

// Random announcements and withdrawals over nested prefixes; every lookup matches the longest
// stored prefix found by a scan.
TEST(RouteTable, LookupsMatchABruteForceReference) {
  BGP b(quiet(), 1, nullptr);
  std::mt19937 rng(7);
  std::map<std::string, std::pair<uint32_t, int>> ref;  // text -> (network, length)
  auto text = [](uint32_t a, int len) {
    char s[32];
    snprintf(s, sizeof s, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
    return std::string(s);
  };
  for (int round = 0; round < 60; round++) {
    std::string ann, wd;
    std::set<std::string> announced;
    for (int i = 0; i < 20; i++) {
      int len = 8 + rng() % 17;
      uint32_t a = (0x0a000000 | (rng() & 0x00ffffff)) & (len ? ~0u << (32 - len) : 0);
      std::string t = text(a, len);
      if (rng() % 3 == 0 && !ref.empty()) {
        auto it = std::next(ref.begin(), rng() % ref.size());
        if (announced.count(it->first)) continue;
        wd += (wd.empty() ? "\"" : ",\"") + it->first + "\"";
        ref.erase(it);
      } else {
        ann += (ann.empty() ? "\"" : ",\"") + t + "\"";
        ref[t] = {a, len};
        announced.insert(t);
      }
    }
    // Withdrawals apply after announcements within a line: keep the two apart.
    feed(b, line(R"({"withdraw":{"ipv4 unicast":[)" + wd + "]}}"));
    feed(b, line(R"({"announce":{"ipv4 unicast":{"10.255.0.1":[)" + ann + "]}}}"));
  }
  ASSERT_EQ(b.Routes(), static_cast<int64_t>(ref.size()));
  for (int i = 0; i < 3000; i++) {
    uint32_t a = 0x0a000000 | (rng() & 0x00ffffff);
    std::string want;
    int best = -1;
    for (const auto& [t, nl] : ref) {
      uint32_t mask = nl.second ? ~0u << (32 - nl.second) : 0;
      if ((a & mask) == nl.first && nl.second > best) best = nl.second, want = t;
    }
    std::array<uint8_t, 4> bytes{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    auto f = b.LookupRoute(bytes);
    EXPECT_EQ(f ? f->prefix : "", want) << text(a, 32);
  }
}

// The unicast lookup table (entries by key: a hash of IPv4 keys, a tree of IPv6 ones, the direct
// IPv4 index) against a tree of prefix texts, and its index against its hash: random sets and
// removals of nested IPv4 prefixes from /0 to /32 (also two texts of one key, mapped IPv6 forms and
// bare addresses) and of IPv6 ones; every lookup, covering list and length agree after each round.
TEST(RouteTable, UnicastTableAgreesWithTheTextTree) {
  std::mt19937 rng(11);
  std::map<std::string, std::shared_ptr<const BGPRoute>> nodes;  // the route map's elements
  UnicastRoutes table;
  TreePair texts;
  auto v4text = [&](uint32_t a, int len) {
    char s[64];
    switch (rng() % 8) {
      case 0:  // the IPv4-mapped IPv6 form
        snprintf(s, sizeof s, "::ffff:%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                 a & 255, len + 96);
        break;
      case 1:  // host bits set: another text of the same key
        a |= len < 32 ? rng() & (~0u >> len) : 0;
        [[fallthrough]];
      default:
        snprintf(s, sizeof s, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                 len);
    }
    return std::string(s);
  };
  // Addresses from a few /16s so that the prefixes nest; now and then the whole space.
  auto addr = [&] {
    static const uint32_t bases[] = {0x0a000000, 0x0a010000, 0xc0a80000, 0x64400000};
    return rng() % 16 == 0 ? uint32_t(rng()) : bases[rng() % 4] | (rng() & 0xffff);
  };
  std::vector<std::string> held;
  for (int round = 0; round < 200; round++) {
    for (int i = 0; i < 40; i++) {
      const uint32_t r = rng() % 100;
      std::string t;
      if (r < 35 && !held.empty()) {
        t = held[rng() % held.size()];  // removal of a held text
        EXPECT_EQ(table.Remove(t).fromTrees, texts.RemovePrefix(t, t)) << t;
        nodes.erase(t);
        continue;
      }
      if (r < 40) {
        t = rng() % 2
                ? "10.1.2.3"
                : "2001:db8::" + std::to_string(rng() % 8) + "/" + std::to_string(32 + rng() % 97);
      } else {
        int len = r < 42 ? int(rng() % 8) : r < 80 ? 8 + int(rng() % 17) : 25 + int(rng() % 8);
        t = v4text(addr() & (len ? ~0u << (32 - len) : 0), len);
      }
      auto route = std::make_shared<BGPRoute>();
      route->srcAS = rng();
      nodes.insert_or_assign(t, route);
      EXPECT_EQ(table.Set(t, route).ok(), texts.SetPrefix(t, t).ok()) << t;
      held.push_back(t);
    }
    ASSERT_EQ(table.Length(), texts.Length()) << "round " << round;
    // Every text keeps its route, also one whose key another text took since.
    ASSERT_EQ(table.Size(), nodes.size()) << "round " << round;
    for (const auto& [t, r] : nodes) {
      auto h = table.Find(t);
      ASSERT_TRUE(h && *h->route == r) << t;
    }
    for (int i = 0; i < 300; i++) {
      const uint32_t a = addr();
      std::array<uint8_t, 4> b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
      const std::string* want = texts.FindDeepest(b);
      const RouteEntry* got = table.FindDeepest(b);
      ASSERT_EQ(got ? got->Text() : "-", want ? *want : "-") << round << " " << a;
      ASSERT_EQ(got, table.FindDeepest4ByKeysForTest(a)) << round << " " << a;
      if (got) {
        ASSERT_EQ(got->route, nodes.at(got->Text()));
        const RouteEntry n = NetOfText(got->Text());
        EXPECT_EQ(got->length, n.length);
        EXPECT_EQ(got->Net().size(), n.Net().size());
        EXPECT_TRUE(std::equal(n.Net().begin(), n.Net().end(), got->Net().begin()));
      }
      const int len = int(rng() % 33);
      auto all = table.FindAllMatches(b, len);
      auto allTexts = texts.FindAllMatches(b, len);
      ASSERT_TRUE(all.ok() && allTexts.ok());
      std::vector<std::string> gotTexts;
      for (const RouteEntry* e : *all) gotTexts.push_back(e->Text());
      ASSERT_EQ(gotTexts, *allTexts);
    }
    for (int i = 0; i < 20; i++) {
      std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      b[15] = uint8_t(rng() % 8);
      const std::string* want = texts.FindDeepest(b);
      const RouteEntry* got = table.FindDeepest(b);
      ASSERT_EQ(got ? got->Text() : "-", want ? *want : "-");
    }
  }
  // Everything removed: no answer left, no index word left behind.
  for (const auto& [t, r] : nodes) table.Remove(t);
  EXPECT_EQ(table.Length(), 0u);
  EXPECT_EQ(table.Size(), 0u);
  for (int i = 0; i < 2000; i++) EXPECT_EQ(table.FindDeepest4(addr()), nullptr);
}

// Announces the prefixes (quoted, comma-separated) with the AS path [as].
void announceFrom(BGP& b, uint32_t as, const std::string& prefixes) {
  feed(b, line(R"({"attribute":{"as-path":[)" + std::to_string(as) +
               R"(]},"announce":{"ipv4 unicast":{"10.255.0.1":[)" + prefixes + "]}}}"));
}

TEST(RouteRPKI, StatesAgainstTheCache) {
  auto cache = fixtureCache();
  ASSERT_TRUE(cache);
  BGP b(quiet(), 1, cache.get());
  auto ann = [&](uint32_t as, const std::string& prefixes) { announceFrom(b, as, prefixes); };
  ann(100, R"("10.0.0.0/8","10.1.0.0/16")");
  ann(100, R"("10.1.2.0/24")");    // too long for the ROA: 3, covered by valid routes: 6
  ann(900, R"("10.9.0.0/16")");    // valid
  ann(901, R"("10.9.1.0/24")");    // the /16 ROA is too short, its covering route is valid: 6
  ann(555, R"("10.2.0.0/16")");    // another AS: 4; covered by 10.0.0.0/8 valid: 6
  ann(7, R"("192.0.2.0/24")");     // AS 0: 2
  ann(7, R"("203.0.113.0/24")");   // no ROA: 1
  ann(301, R"("198.51.0.0/16")");  // mismatch, nothing covering: 4
  ann(300, R"("198.51.7.0/24")");  // too long (3); covered by an invalid route: stays 3
  struct Case {
    const char* prefix;
    uint32_t want;
  };
  std::vector<Case> cases = {{"10.0.0.0/8", 5},     {"10.1.2.0/24", 6},   {"10.9.0.0/16", 5},
                             {"10.9.1.0/24", 6},    {"10.2.0.0/16", 6},   {"192.0.2.0/24", 2},
                             {"203.0.113.0/24", 1}, {"198.51.0.0/16", 4}, {"198.51.7.0/24", 3}};
  for (const auto& c : cases) EXPECT_EQ(b.RouteRPKI(c.prefix), c.want) << c.prefix;
  // The route's own state comes from CheckValid: the ones of routes with no covering route.
  EXPECT_EQ(cache->CheckValid(v4("198.51.0.0"), 301, 16), 4u);
  EXPECT_EQ(cache->CheckValid(v4("203.0.113.0"), 7, 24), 1u);

  // A covering route whose validation is unknown gives 7, and 7 is not remembered: it follows
  // the covering route when that changes.
  ann(7, R"("203.0.0.0/8")");
  ann(7, R"("203.0.113.128/25")");
  EXPECT_EQ(b.RouteRPKI("203.0.113.128/25"), 1u);  // own state unknown
  ann(300, R"("198.0.0.0/8")");                    // no ROA at /8: unknown
  EXPECT_EQ(b.RouteRPKI("198.51.7.0/24"), 7u);
  feed(b, line(R"({"withdraw":{"ipv4 unicast":["198.0.0.0/8"]}})"));
  EXPECT_EQ(b.RouteRPKI("198.51.7.0/24"), 3u);
  // A remembered 5 stays until a pass recomputes it.
  b.RefreshRPKI();
  EXPECT_EQ(b.RouteRPKI("10.0.0.0/8"), 5u);
  EXPECT_EQ(b.RouteRPKI("nothing"), 0u);
}

// The pass works its states out beside the feed and swaps them in at the end: what the feed
// changed meanwhile must not be undone by states worked out before the change.
TEST(RouteRPKI, FeedChangesDuringAPassAreKept) {
  auto cache = fixtureCache();
  ASSERT_TRUE(cache);
  BGP b(quiet(), 1, cache.get());
  auto ann = [&](uint32_t as, const std::string& prefixes) { announceFrom(b, as, prefixes); };
  ann(100, R"("10.0.0.0/8")");
  ann(900, R"("10.9.0.0/16")");   // valid: 5, remembered
  ann(7, R"("203.0.113.0/24")");  // no ROA: 1, remembered
  ASSERT_EQ(b.RouteRPKI("10.9.0.0/16"), 5u);
  b.rpkiPassHookForTest = [&] {
    feed(b, line(R"({"withdraw":{"ipv4 unicast":["10.9.0.0/16","203.0.113.0/24"]}})"));
  };
  b.RefreshRPKI();
  b.rpkiPassHookForTest = nullptr;
  EXPECT_EQ(b.RouteRPKI("203.0.113.0/24"), 0u);
  // Announced again by another AS: its own state is 4, covered by a valid route 6 (a 5 left
  // over from before the withdrawal would stick).
  ann(555, R"("10.9.0.0/16")");
  EXPECT_EQ(b.RouteRPKI("10.9.0.0/16"), 6u);

  // Announced during the pass: the route as it stands at the end.
  b.rpkiPassHookForTest = [&] { ann(555, R"("10.8.0.0/16")"); };
  b.RefreshRPKI();
  EXPECT_EQ(b.RouteRPKI("10.8.0.0/16"), 6u);
  EXPECT_EQ(b.RouteRPKI("10.0.0.0/8"), 5u);
}

// The states of a pass reach the routes the feed changes while it runs. The ROAs change before
// the pass (a ROA for 203.0.113.0/24, AS 7, comes), so the pass turns the remembered 1 (no ROA) of
// 203.0.113.0/24 into 5; behind 16 384 other routes, so that its state is copied in by the second
// slice of the write lock. Whatever the feed does meanwhile, the route ends with the pass's 5 and
// not with the 1 remembered before it.
TEST(RouteRPKI, PassStatesReachRoutesTheFeedChangesMeanwhile) {
  const std::string path = ::testing::TempDir() + "/flx_bgp_pass_roas.json";
  auto writeRoas = [&](bool withNew) {
    std::ofstream o(path, std::ios::trunc);
    o << R"({"metadata":{"counts":2,"generated":1700000000,"valid":1700003600,"signature":"",)"
      << R"("signatureDate":""},"roas":[{"prefix":"10.0.0.0/8","maxLength":16,"asn":"AS100",)"
      << R"("ta":"ripe"})"
      << (withNew ? R"(,{"prefix":"203.0.113.0/24","maxLength":24,"asn":"AS7","ta":"ripe"})" : "")
      << "]}";
  };
  struct Case {
    const char* name;
    bool beforeSwap;        // the change comes before the swap, else while the states are copied in
    const char* announced;  // announced by AS 7 then
  };
  const std::vector<Case> cases = {
      // Another text of the key takes it: the text put out of the trees keeps its route.
      {"another text of the key", true, "203.0.113.1/24"},
      // Announced again before its state was copied in: it reads the pass's state first.
      {"announced again", false, "203.0.113.0/24"},
      // Put out of the trees before its state was copied in: it leaves with the pass's state.
      {"another text of the key while copied in", false, "203.0.113.1/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRoas(false);
    prefix::rpki::CacheOptions o;
    o.refreshTask = false;
    auto cache = prefix::rpki::NewCache(path, "", "", quiet(), "[rpki] ", o);
    ASSERT_TRUE(cache.ok()) << cache.error().message();
    BGP b(quiet(), 1, cache.value().get());
    std::string filler;
    for (uint32_t i = 0; i < 16384; i++) {
      filler += (i ? ",\"11." : "\"11.") + std::to_string(i >> 8) + "." + std::to_string(i & 255) +
                ".0/24\"";
    }
    announceFrom(b, 64, filler);
    announceFrom(b, 7, R"("203.0.113.0/24")");
    ASSERT_EQ(b.RouteRPKI("203.0.113.0/24"), 1u);  // no ROA: remembered
    writeRoas(true);
    ASSERT_TRUE(cache.value()->UpdateFile().ok());
    int applied = 0;
    auto change = [&] { announceFrom(b, 7, "\"" + std::string(c.announced) + "\""); };
    if (c.beforeSwap) {
      b.rpkiPassHookForTest = change;
    } else {
      b.rpkiApplyHookForTest = [&] {
        if (applied++ != 0) return;
        EXPECT_EQ(b.RouteRPKI("203.0.113.0/24"), 5u);  // not yet copied in, read as the pass's
        change();
      };
    }
    b.RefreshRPKI();
    EXPECT_EQ(b.RouteRPKI("203.0.113.0/24"), 5u);
    EXPECT_EQ(b.RouteRPKI(c.announced), 5u);
    EXPECT_EQ(b.RouteRPKI("11.0.0.0/24"), 1u);
    if (!c.beforeSwap) EXPECT_GE(applied, 2);
  }
}

}  // namespace
}  // namespace flx::enrich::bgp
