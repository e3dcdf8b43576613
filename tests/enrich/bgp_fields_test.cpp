// Route data on real flow records: AS path, communities, hop ASNs, next hop, prefix and length,
// the SID, dst_rpki; the meters; the route query of the command port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "bgp_test_util.h"
#include "enrich/bgp/bgp.h"
#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp {
namespace {

using namespace testutil;

std::string line(std::string update, const std::string& ip = "10.0.0.1") {
  return R"({"neighbor":{"ip":")" + ip + R"(","message":{"update":)" + update + "}}}";
}

uint32_t ip4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return ntohl(a.s_addr);
}
std::array<uint8_t, 16> ip6(const char* s) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, s, b.data());
  return b;
}

std::vector<std::pair<uint32_t, uint32_t>> customs(const record::FLX& r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto l = r.Custom();
  for (uint32_t i = 0; i < l.Len(); i++)
    out.emplace_back(l.At(i).Id(), l.At(i).Value().Uint32Val());
  return out;
}

constexpr uint32_t kRpkiCol = 77, kSidCol = 88;

struct Tables {
  std::unique_ptr<prefix::rpki::Cache> cache = fixtureCache();
  BGP b{quiet(), 65001, cache.get()};
  std::shared_ptr<const flow::CustomColumn> cols = flow::NewCustomColumn({{"DST_SR_SID", kSidCol}});
  Tables() {
    b.SetRouteRPKIColumnID(kRpkiCol);
    feed(b, line(R"({"attribute":{"as-path":[100,200,300],"community":[[1,2],[3,4]]},
        "announce":{"ipv4 unicast":{"10.0.0.9":["10.0.0.0/8"],
                                    "::ffff:10.0.0.8":["20.0.0.0/8"],
                                    "2001:db8::1":["30.0.0.0/8"]}}})"));
    feed(b, line(R"({"attribute":{"as-path":[100]},
        "announce":{"ipv4 unicast":{"10.0.0.7":["10.1.1.2/31","0.0.0.0/0"]}}})"));
    feed(b, line(R"({"announce":{"ipv4 nlri-mpls":{"1.1.1.1":[{"nlri":"40.0.0.0/8","label":[[16]]},
        {"nlri":"41.0.0.0/8","label":[[15]]}]}}})"));
    feed(b, line(R"({"attribute":{"as-path":[7,8]},
        "announce":{"ipv4 mpls-vpn":{"10.0.0.6":[{"nlri":"50.0.0.0/8","rd":"1:2"},
                                                  {"nlri":"60.0.0.0/8","rd":"3:4"}]}}})"));
  }
};

TEST(BGPFields, IPv4RecordsTableOfCases) {
  Tables t;
  // 0.0.0.0/0 catches everything else; keep it off the SID cases with a second table.
  struct Case {
    std::string name;
    uint32_t src, dst;
    uint64_t srcRD, dstRD;
    std::string srcPath, dstPath, dstCommunity;
    uint32_t dstAs, dstNextHopAs, dstSecond, dstThird, dstNextHop, dstPrefix;
    uint8_t dstLength;
    std::vector<std::pair<uint32_t, uint32_t>> custom;
  };
  uint64_t rd12 = *GetExtComVal("1:2"), rd34 = *GetExtComVal("3:4");
  std::vector<Case> cases = {
      // Another AS than the ROA's (4), covered by 0.0.0.0/0 whose validation is unknown: 7.
      {"unicast, rpki origin mismatch under an unknown route",
       ip4("20.1.1.1"),
       ip4("10.2.3.4"),
       0,
       0,
       "100 200 300",
       "100 200 300",
       "1:2 3:4",
       300,
       100,
       200,
       300,
       ip4("10.0.0.9"),
       ip4("10.0.0.0"),
       8,
       {{kRpkiCol, 7}}},
      {"mapped next hop uses its last four bytes",
       0,
       ip4("20.1.1.1"),
       0,
       0,
       "",
       "100 200 300",
       "1:2 3:4",
       300,
       100,
       200,
       300,
       ip4("10.0.0.8"),
       ip4("20.0.0.0"),
       8,
       {{kRpkiCol, 1}}},
      {"IPv6 next hop writes 0",
       0,
       ip4("30.1.1.1"),
       0,
       0,
       "",
       "100 200 300",
       "1:2 3:4",
       300,
       100,
       200,
       300,
       0,
       ip4("30.0.0.0"),
       8,
       {{kRpkiCol, 1}}},
      {"a /31 gets no rpki",
       0,
       ip4("10.1.1.3"),
       0,
       0,
       "",
       "100",
       "",
       100,
       100,
       0,
       0,
       ip4("10.0.0.7"),
       ip4("10.1.1.2"),
       31,
       {}},
      {"default route: no prefix, length, rpki",
       0,
       ip4("99.1.1.1"),
       0,
       0,
       "",
       "100",
       "",
       100,
       100,
       0,
       0,
       ip4("10.0.0.7"),
       0,
       0,
       {}},
      {"src under dstRD, dst under srcRD",
       ip4("50.1.1.1"),
       ip4("60.1.1.1"),
       rd34,
       rd12,
       "7 8",
       "7 8",
       "",
       8,
       7,
       8,
       0,
       ip4("10.0.0.6"),
       ip4("60.0.0.0"),
       8,
       {}},
      {"VRF miss writes nothing, no SID",
       0,
       ip4("40.1.1.1"),
       rd12,
       0,
       "",
       "",
       "",
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    record::Record r = record::NewFLX();
    uint64_t lookups = t.b.Stats.lookups.load();
    t.b.SetFlowBGPFields(r, t.cols.get(), c.src, c.dst, c.srcRD, c.dstRD);
    EXPECT_EQ(t.b.Stats.lookups.load(), lookups + 2) << c.name;
    EXPECT_EQ(t.b.Stats.backlog.load(), 0u) << c.name;
    EXPECT_EQ(std::string(r.SrcBgpAsPathBytes()), c.srcPath) << c.name;
    EXPECT_EQ(std::string(r.DstBgpAsPathBytes()), c.dstPath) << c.name;
    EXPECT_EQ(std::string(r.DstBgpCommunityBytes()), c.dstCommunity) << c.name;
    EXPECT_EQ(r.DstAs(), c.dstAs) << c.name;
    EXPECT_EQ(r.DstNextHopAs(), c.dstNextHopAs) << c.name;
    EXPECT_EQ(r.DstSecondAsn(), c.dstSecond) << c.name;
    EXPECT_EQ(r.DstThirdAsn(), c.dstThird) << c.name;
    EXPECT_EQ(r.Ipv4DstNextHop(), c.dstNextHop) << c.name;
    EXPECT_EQ(r.DstRoutePrefix(), c.dstPrefix) << c.name;
    EXPECT_EQ(r.DstRouteLength(), c.dstLength) << c.name;
    EXPECT_EQ(customs(r), c.custom) << c.name;
  }
}

TEST(BGPFields, SegmentRoutingSidWhenNoUnicastRoute) {
  Tables t;
  feed(t.b, line(R"({"withdraw":{"ipv4 unicast":["0.0.0.0/0"]}})"));
  struct Case {
    uint32_t dst;
    std::vector<std::pair<uint32_t, uint32_t>> custom;
  };
  std::vector<Case> cases = {
      {ip4("40.1.1.1"), {{kSidCol, 16}}}, {ip4("41.1.1.1"), {}}, {ip4("42.1.1.1"), {}}};
  for (const auto& c : cases) {
    record::Record r = record::NewFLX();
    t.b.SetFlowBGPFields(r, t.cols.get(), 0, c.dst, 0, 0);
    EXPECT_EQ(customs(r), c.custom) << c.dst;
  }
  // A device without the column gets no SID.
  auto none = flow::NewCustomColumn({});
  record::Record r = record::NewFLX();
  t.b.SetFlowBGPFields(r, none.get(), 0, ip4("40.1.1.1"), 0, 0);
  EXPECT_TRUE(customs(r).empty());
}

TEST(BGPFields, IPv6Records) {
  auto cache = fixtureCache();
  BGP b(quiet(), 1, cache.get());
  b.SetRouteRPKIColumnID(kRpkiCol);
  feed(b, line(R"({"attribute":{"as-path":[5,600]},
      "announce":{"ipv6 unicast":{"2001:db8::1":["2001:db8::/32","2001:db8:1::/126","2001:db8:2::/127"],
                                  "::ffff:10.0.0.1":["::/0"]}}})",
               "2001:db8::9"));
  struct Case {
    const char* dst;
    std::string prefix;  // hex of the 16 bytes, "" when unset
    uint8_t length;
    std::vector<std::pair<uint32_t, uint32_t>> custom;
    size_t nextHopLen;
  };
  std::vector<Case> cases = {
      {"2001:db8:5::1", "2001:db8::", 32, {{kRpkiCol, 5}}, 16},
      // Longer than the ROA allows (3), covered by the valid /32: 6.
      {"2001:db8:1::1", "2001:db8:1::", 126, {{kRpkiCol, 6}}, 16},
      {"2001:db8:2::1", "2001:db8:2::", 127, {}, 16},
      {"2002::1", "::", 0, {{kRpkiCol, 1}}, 16},
  };
  for (const auto& c : cases) {
    record::Record r = record::NewFLX();
    auto d = ip6(c.dst);
    b.SetFlowBGP6Fields(r, nullptr, {}, d);
    auto want = ip6(c.prefix.c_str());
    EXPECT_EQ(std::vector<uint8_t>(r.Ipv6DstRoutePrefix().begin(), r.Ipv6DstRoutePrefix().end()),
              std::vector<uint8_t>(want.begin(), want.end()))
        << c.dst;
    EXPECT_EQ(r.DstRouteLength(), c.length) << c.dst;
    EXPECT_EQ(customs(r), c.custom) << c.dst;
    EXPECT_EQ(r.Ipv6DstNextHop().size(), c.nextHopLen) << c.dst;
    EXPECT_EQ(std::string(r.DstBgpAsPathBytes()), "5 600") << c.dst;
    // The absent source matches only ::/0.
    EXPECT_EQ(r.Ipv6SrcRoutePrefix().size(), 16u) << c.dst;
  }
}

// The state a record gets is the one remembered for its route's prefix text however the table
// came to hold the route: announced, a text replacing another at the same key, withdrawn and
// announced again by another AS, a pass (the feed changing the table during one), a rebuild.
TEST(BGPFields, RecordRPKIStateFollowsTheRoute) {
  auto cache = fixtureCache();
  ASSERT_TRUE(cache);
  BGP b(quiet(), 1, cache.get());
  b.SetRouteRPKIColumnID(kRpkiCol);
  auto ann = [&](uint32_t as, const std::string& prefixes) {
    feed(b, line(R"({"attribute":{"as-path":[)" + std::to_string(as) +
                 R"(]},"announce":{"ipv4 unicast":{"10.255.0.1":[)" + prefixes + "]}}}"));
  };
  auto withdraw = [&](const std::string& prefixes) {
    feed(b, line(R"({"withdraw":{"ipv4 unicast":[)" + prefixes + "]}}"));
  };
  // The record's state of dst against the route's own, which is returned.
  auto state = [&](const char* dst, const std::string& step) -> uint32_t {
    record::Record r = record::NewFLX();
    b.SetFlowBGPFields(r, nullptr, 0, ip4(dst), 0, 0);
    const uint32_t a = ip4(dst);
    std::array<uint8_t, 4> bytes{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    auto found = b.LookupRoute(bytes);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    if (found) want.emplace_back(kRpkiCol, b.RouteRPKI(found->prefix));
    EXPECT_EQ(customs(r), want) << step << ": " << dst;
    return want.empty() ? 0 : want[0].second;
  };
  auto all = [&](const std::string& step) {
    for (const char* a : {"10.9.1.1", "10.1.2.3", "203.0.113.9", "192.0.2.1"}) state(a, step);
  };
  ann(900, R"("10.9.0.0/16")");
  ann(100, R"("10.0.0.0/8")");
  ann(7, R"("203.0.113.0/24","192.0.2.0/24")");
  EXPECT_EQ(state("10.9.1.1", "announced"), 5u);
  all("announced");
  ann(555, R"("10.9.0.1/16")");  // the same key: this text's route from now on
  all("same key");
  withdraw(R"("10.9.0.1/16")");
  all("withdrawn");
  ann(555, R"("10.9.0.0/16")");  // the text's remembered 5 stays until a pass
  EXPECT_EQ(state("10.9.1.1", "announced again"), 5u);
  b.RefreshRPKI();
  EXPECT_EQ(state("10.9.1.1", "pass"), 6u);
  all("pass");
  b.rpkiPassHookForTest = [&] {
    ann(900, R"("10.9.0.0/16")");
    withdraw(R"("203.0.113.0/24")");
  };
  b.RefreshRPKI();
  b.rpkiPassHookForTest = nullptr;
  EXPECT_EQ(state("10.9.1.1", "changed during a pass"), 5u);
  all("changed during a pass");
  b.ClearRIB();
  BGPRoute r;
  r.srcAS = 900;
  r.AsPath = "900";
  {
    runtime::WriterLock l(b.Mutex());
    ASSERT_FALSE(b.AddRoutes({"10.9.0.0/16"}, {r}));
  }
  EXPECT_EQ(state("10.9.1.1", "rebuilt"), 5u);
  all("rebuilt");
}

TEST(BGPFields, MetersAndRouteQuery) {
  Tables t;
  metrics::BGPMetrics m = metrics::newBGPMetrics();
  t.b.metrics_for_test(&m);
  record::Record r = record::NewFLX();
  t.b.SetFlowBGPFields(r, t.cols.get(), ip4("10.1.1.1"), ip4("20.1.1.1"), 0, 0);
  t.b.UpdateMeter();
  EXPECT_EQ(m.BGPTotal->Value(), 5);
  EXPECT_EQ(m.BGPVrfTotal->Value(), 2);
  EXPECT_EQ(m.BGPSrTotal->Value(), 2);
  EXPECT_EQ(m.BGPLookups->Count(), 2);
  EXPECT_GT(m.BGPUpdates->Count(), 0);
  int64_t updates = m.BGPUpdates->Count();
  t.b.UpdateMeter();  // nothing between: every meter marked 0
  EXPECT_EQ(m.BGPLookups->Count(), 2);
  EXPECT_EQ(m.BGPUpdates->Count(), updates);

  auto a = [](uint32_t v) {
    return std::array<uint8_t, 4>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  EXPECT_EQ(t.b.ShowRoute("", a(ip4("10.2.3.4"))),
            "\tPrefix: 10.0.0.0/8\n \tNexthop: 10.0.0.9\n\tASPath: 100 200 300\n\tCommunity: 1:2 "
            "3:4\n\tsrcAS: 300, nexthopAS: 100, secondHopAS: 200, thirdHopAS: 300\n\n");
  EXPECT_EQ(t.b.ShowRoute("1:2", a(ip4("50.0.0.1"))),
            "\tPrefix: 0:1:0:2::3200:0/104 rd:1:2\n \tNexthop: 10.0.0.6\n\tASPath: 7 8\n"
            "\tCommunity: \n\tsrcAS: 8, nexthopAS: 7, secondHopAS: 8, thirdHopAS: 0\n\n");
  EXPECT_EQ(t.b.ShowRoute("9:9", a(ip4("50.0.0.1"))), "No route for 50.0.0.1\n");
  auto v6 = ip6("2001:db8::1");
  EXPECT_EQ(t.b.ShowRoute("1:2", v6), "No route for 2001:db8::1\n");
}

}  // namespace
}  // namespace flx::enrich::bgp
