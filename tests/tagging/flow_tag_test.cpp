// The tag model: the side tests of a client tag against flow records, criterion by criterion; the
// AS-path and community patterns with their result caches; the FlowTag operations.
#include "tagging/flow_tag.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tag_fixtures.h"
#include "tagging/wire.h"

namespace flx::tagging {
namespace {

using namespace testing;

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

SharedUint32Set set32(std::initializer_list<uint32_t> v) {
  return std::make_shared<const Uint32Set>(v);
}

// One tag (text format, then a hook on the client tag for the resolved tables), one flow, and
// the expected source and destination results.
struct SideCase {
  const char* name;
  const char* tag;
  std::function<void(ClientFlowTag&)> resolve;
  std::function<void(Flow&)> flow;
  bool src, dst;
};

class TagSideTest : public WithFlexMapping {};

TEST_F(TagSideTest, OneRowPerCriterion) {
  const uint32_t STR00 = FlexID(FLEX_STR_SLOT), STR03 = FlexID(FLEX_STR_SLOT + 3),
                 INT00 = FlexID(FLEX_INT_SLOT), APP = FlexID(FLEX_APP_PROTOCOL_SLOT),
                 I64_02 = FlexID(2), INET04 = FlexID(FLEX_INET_SLOT + 4);
  const std::vector<SideCase> cases = {
      {"no criterion matches every flow", "ID: 1", nullptr, [](Flow&) {}, true, true},
      {"tcp flags: any bit of the tag's", "HasTCPFlags: true TCPFlags: 2", nullptr,
       [](Flow& f) { f.R().SetTcpFlags(0x12); }, true, true},
      {"tcp flags: no common bit", "HasTCPFlags: true TCPFlags: 2", nullptr,
       [](Flow& f) { f.R().SetTcpFlags(0x10); }, false, false},
      {"tcp flags: a set flag with no bits", "HasTCPFlags: true", nullptr,
       [](Flow& f) { f.R().SetTcpFlags(0xFF); }, false, false},
      {"protocol 255 can match", "HasProtocols: true Protocols: [6, 255]", nullptr,
       [](Flow& f) { f.R().SetProtocol(255); }, true, true},
      {"protocol 256 never", "HasProtocols: true Protocols: [256]", nullptr,
       [](Flow& f) { f.R().SetProtocol(256); }, false, false},
      {"interfaces: input port on the source side, output port on the destination side",
       "HasInterfaceNameRegexes: true",
       [](ClientFlowTag& t) { t.SetSNMPInterfaceIDsFromRegexes(set32({10})); },
       [](Flow& f) { f.R().SetInputPort(10), f.R().SetOutputPort(11); }, true, false},
      {"interfaces: an empty resolved set matches nothing", "HasInterfaceNameRegexes: true",
       nullptr, [](Flow& f) { f.R().SetInputPort(0), f.R().SetOutputPort(0); }, false, false},
      {"ports: both bounds count",
       "HasPorts: true PortRanges {Start: 80 End: 80} PortRanges {Start: 1000 End: 2000}", nullptr,
       [](Flow& f) { f.R().SetL4SrcPort(2000), f.R().SetL4DstPort(1000); }, true, true},
      {"ports: outside every range",
       "HasPorts: true PortRanges {Start: 80 End: 80} PortRanges {Start: 1000 End: 2000}", nullptr,
       [](Flow& f) { f.R().SetL4SrcPort(79), f.R().SetL4DstPort(2001); }, false, false},
      {"ports: a set flag without ranges", "HasPorts: true", nullptr,
       [](Flow& f) { f.R().SetL4SrcPort(0); }, false, false},
      {"ports without their flag are not tested", "PortRanges {Start: 1 End: 1}", nullptr,
       [](Flow& f) { f.R().SetL4SrcPort(9); }, true, true},
      {"asn: source AS and destination AS", "HasASNs: true ASNRanges {Start: 64500 End: 64510}",
       nullptr, [](Flow& f) { f.R().SetSrcAs(64510), f.R().SetDstAs(64511); }, true, false},
      {"vlan 4096 still accepted", "HasVLans: true VLanRanges {Start: 4000 End: 5000}", nullptr,
       [](Flow& f) { f.R().SetVlanIn(4096), f.R().SetVlanOut(4097); }, true, false},
      {"last-hop AS names: the flow's own AS against the resolved set", "HasLastHopASNames: true",
       [](ClientFlowTag& t) { t.SetLastHopASNIDsFromNameRegexes(set32({64500})); },
       [](Flow& f) { f.R().SetSrcAs(64500), f.R().SetDstAs(1); }, true, false},
      {"last-hop AS names: no resolved table matches nothing", "HasLastHopASNames: true", nullptr,
       [](Flow& f) { f.R().SetSrcAs(64500); }, false, false},
      {"next-hop AS names: the next-hop AS against the resolved set", "HasNextHopASNames: true",
       [](ClientFlowTag& t) { t.NextHopASNIDsFromNameRegexes = set32({7}); },
       [](Flow& f) { f.R().SetSrcNextHopAs(8), f.R().SetDstNextHopAs(7); }, false, true},
      {"next-hop AS ranges", "HasNextHopASNs: true NextHopASNRanges {Start: 1 End: 9}", nullptr,
       [](Flow& f) { f.R().SetSrcNextHopAs(9), f.R().SetDstNextHopAs(10); }, true, false},
      {"MACs", "HasMACs: true MACs: [0x0000AABBCCDDEEFF]", nullptr,
       [](Flow& f) { f.R().SetSrcEthMac(0xAABBCCDDEEFF), f.R().SetDstEthMac(0xAABBCCDDEEFE); },
       true, false},
      {"countries", "HasCountries: true Countries: [17, 21]", nullptr,
       [](Flow& f) { f.R().SetSrcGeo(3), f.R().SetDstGeo(21); }, false, true},
      {"IPv4 next hop inside a prefix; 0 never matches",
       "HasNextHopV4S: true NextHopV4S: ['bogus', '10.0.0.0/8']", nullptr,
       [](Flow& f) { f.R().SetIpv4SrcNextHop(ip4(10, 1, 2, 3)), f.R().SetIpv4DstNextHop(0); }, true,
       false},
      {"IPv4 next hop 0 does not match even 0.0.0.0/0",
       "HasNextHopV4S: true NextHopV4S: ['0.0.0.0/0']", nullptr,
       [](Flow& f) { f.R().SetIpv4SrcNextHop(0), f.R().SetIpv4DstNextHop(1); }, false, true},
      {"IPv4 next hop: a bare address is no prefix", "HasNextHopV4S: true NextHopV4S: ['10.1.2.3']",
       nullptr, [](Flow& f) { f.R().SetIpv4SrcNextHop(ip4(10, 1, 2, 3)); }, false, false},
      {"IPv6 next hop: 16 bytes inside a prefix, none absent",
       "HasNextHopV6S: true NextHopV6S: ['2001:db8::/32']", nullptr,
       [](Flow& f) {
         auto b = V6Bytes({0x20, 0x01, 0x0d, 0xb8}, 1);
         f.R().SetIpv6SrcNextHop(b);
       },
       true, false},
      {"IPv6 next hop in IPv4-mapped form against an IPv4 prefix",
       "HasNextHopV6S: true NextHopV6S: ['10.0.0.0/8']", nullptr,
       [](Flow& f) {
         auto b = V6Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 1}, 1);
         f.R().SetIpv6DstNextHop(b);
       },
       false, true},
      {"AS path: _ is a boundary", "HasBGPASPaths: true BGPASPaths: ['_7018_']", nullptr,
       [](Flow& f) { f.R().SetSrcBgpAsPath("174 7018 3356"), f.R().SetDstBgpAsPath("17018"); },
       true, false},
      {"AS path: every pattern refused matches nothing",
       "HasBGPASPaths: true BGPASPaths: ['(7018', '']", nullptr,
       [](Flow& f) { f.R().SetSrcBgpAsPath("7018"), f.R().SetDstBgpAsPath(""); }, false, false},
      {"community", "HasBGPCommunity: true BGPCommunity: ['65000:1[0-9]_']", nullptr,
       [](Flow& f) {
         f.R().SetSrcBgpCommunity("65000:100 65000:12"), f.R().SetDstBgpCommunity("65000:1x");
       },
       true, false},
      {"flex text: exact ignoring case, the same columns for both sides",
       "HasStr00: true Str00 {Action: 1 Value: 'abc'}", nullptr,
       [&](Flow& f) {
         f.Cols({{STR00, std::string("ABC")}});
       },
       true, true},
      {"flex text: a constrained slot without a column",
       "HasStr03: true Str03 {Action: 2 Value: 'ab'}", nullptr,
       [&](Flow& f) {
         f.Cols({{STR00, std::string("abcd")}});
       },
       false, false},
      {"flex: 32-bit, 64-bit and address slots together",
       "HasInt00: true Int00 {Start: 5 End: 6} HasAppProtocol: true AppProtocol {Start: 0 End: 0} "
       "HasInt6402: true Int6402 {Start: 4294967296 End: 4294967296} HasInet04: true "
       "Inet04 {IP: '\\n\\000\\000\\000' IPMask: '\\377\\000\\000\\000'}",
       nullptr,
       [&](Flow& f) {
         f.Cols({{7, std::string("not flexible")},
                 {INT00, uint32_t(6)},
                 {APP, uint32_t(0)},
                 {I64_02, uint64_t(1) << 32},
                 {INET04, TypedV4(10, 9, 9, 9)}});
       },
       true, true},
      {"flex: the first column of a slot decides", "HasStr03: true Str03 {Action: 2 Value: 'ab'}",
       nullptr,
       [&](Flow& f) {
         f.Cols({{STR03, std::string("xab")}, {STR03, std::string("abc")}});
       },
       false, false},
      {"fixed criteria pass, a flexible one fails",
       "HasPorts: true PortRanges {Start: 1 End: 65535} HasInt00: true Int00 {Start: 5 End: 6}",
       nullptr,
       [&](Flow& f) {
         f.R().SetL4SrcPort(80), f.R().SetL4DstPort(80), f.Cols({{INT00, uint32_t(7)}});
       },
       false, false},
  };
  for (const SideCase& c : cases) {
    ClientFlowTag t = NewClientFlowTag(TagFromText(c.tag));
    if (c.resolve) c.resolve(t);
    Flow f;
    c.flow(f);
    EXPECT_EQ(t.MatchesFlowSource(f), c.src) << c.name;
    EXPECT_EQ(t.MatchesFlowDestination(f), c.dst) << c.name;
  }
}

TEST_F(TagSideTest, TheFirstFailingCriterionEndsTheTest) {
  // Ports come before AS paths: the pattern is never run, so nothing is cached.
  ClientFlowTag t = NewClientFlowTag(TagFromText(
      "HasPorts: true PortRanges {Start: 1 End: 1} HasBGPASPaths: true BGPASPaths: ['_1_']"));
  Flow f;
  f.R().SetSrcBgpAsPath("1 2");
  EXPECT_FALSE(t.MatchesFlowSource(f));
  EXPECT_EQ(t.ASPathCacheSize(), 0u);
  f.R().SetL4SrcPort(1);
  EXPECT_TRUE(t.MatchesFlowSource(f));
  EXPECT_EQ(t.ASPathCacheSize(), 1u);
}

TEST(TagPatternTranslation, TheExamplesAndTheEdges) {
  const std::pair<const char*, const char*> cases[] = {
      {"_7018_", "(^7018$|^7018 | 7018$| 7018 )+"},
      {"_7018", "(^7018| 7018)+"},
      {"7018_", "(7018$|7018 )+"},
      {"7018", "(7018)+"},
      {"_", "(^$|^ | $| )+"},
      {"__", "(^$|^ | $|  )+"},
      {"_174_7018_", "(^174 7018$|^174 7018 | 174 7018$| 174 7018 )+"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getTagRegex(in), want) << in;
}

TEST(TagPatterns, BoundaryPatternOnPaths) {
  ClientFlowTag t = NewClientFlowTag(TagFromText("BGPASPaths: ['_7018_']"));
  for (const char* p : {"7018", "7018 3356", "174 7018", "174 7018 3356"})
    EXPECT_TRUE(t.MatchesBGPASPath(p)) << p;
  for (const char* p : {"17018", "70181", "", "174 70180"})
    EXPECT_FALSE(t.MatchesBGPASPath(p)) << p;
}

TEST(TagPatterns, RefusedPatternsAreSkippedAndCounted) {
  const uint64_t before = RefusedTagPatterns();
  // A back-reference (no linear-time engine has one), bad syntax, an empty text, and a pattern
  // whose program needs more than the memory cap; the last one compiles.
  FlowTag tag = TagFromText("BGPCommunity: ['(a)\\\\1', '[', '']");
  std::string huge = "x";
  for (int i = 0; i < 30000; i++) huge += "|" + std::to_string(i * 7919);
  tag.add_bgpcommunity(huge);
  tag.add_bgpcommunity("65000:1");
  ClientFlowTag t = NewClientFlowTag(tag);
  EXPECT_TRUE(t.MatchesBGPCommunity("65000:1"));
  EXPECT_FALSE(t.MatchesBGPCommunity("aa"));
  EXPECT_EQ(RefusedTagPatterns() - before, 4u);
}

TEST(TagPatterns, TheResultCacheStartsOverPastItsBound) {
  ClientFlowTag t = NewClientFlowTag(TagFromText("BGPASPaths: ['_1_']"));
  for (size_t i = 0; i < MAX_REGEX_CACHE_SIZE + 1; i++) t.MatchesBGPASPath(std::to_string(i));
  EXPECT_EQ(t.ASPathCacheSize(), MAX_REGEX_CACHE_SIZE + 1);
  EXPECT_TRUE(t.MatchesBGPASPath("1"));  // cached: no new entry
  EXPECT_EQ(t.ASPathCacheSize(), MAX_REGEX_CACHE_SIZE + 1);
  EXPECT_FALSE(t.MatchesBGPASPath("new text"));
  EXPECT_EQ(t.ASPathCacheSize(), 1u);
  // The community test without its cache stores nothing.
  ClientFlowTag c = NewClientFlowTag(TagFromText("BGPCommunity: ['1:1']"));
  EXPECT_TRUE(c.MatchesBGPCommunityNoCache("1:1"));
  EXPECT_EQ(c.CommunityCacheSize(), 0u);
}

TEST(TagPatterns, ManyTasksTestOneTagAtOnce) {
  // Copies share the compiled patterns and the cache; every task gets the same answers.
  const ClientFlowTag t = NewClientFlowTag(TagFromText("BGPASPaths: ['_3356_']"));
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int w = 0; w < 6; w++) {
    workers.emplace_back([&, w] {
      ClientFlowTag mine = t;
      for (int i = 0; i < 3000; i++) {
        const int n = (i * 7 + w) % 500;
        const std::string path = std::to_string(n) + (n % 3 == 0 ? " 3356" : " 33566");
        if (mine.MatchesBGPASPath(path) != (n % 3 == 0)) wrong++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.ASPathCacheSize(), 500u);
}

TEST(FlowTagOps, UpdateHasBoolsFollowsTheLists) {
  FlowTag t = TagFromText(
      "Addrs: ['10.0.0.0/8'] Interfaces: [3] PortRanges {Start: 1 End: 2} VLanRanges {} "
      "TCPFlags: 0 DeviceIDs: [4] Str16 {Action: 1} Inet00 {} AppProtocol {} Int6404 {} "
      "HasMACs: true IsKVTag: true");
  UpdateHasBools(t);
  EXPECT_TRUE(t.hasipaddresses() && t.hasinterfaces() && t.hasports() && t.hasvlans());
  EXPECT_FALSE(t.hastcpflags());
  EXPECT_FALSE(t.hasmacs());        // its list is empty
  EXPECT_FALSE(t.hasdeviceinfo());  // DeviceIDs alone do not count
  EXPECT_TRUE(t.iskvtag());         // untouched
  EXPECT_EQ(GenerateFlexibleFlowColumnsBitmask(t),
            (uint64_t(1) << 28) | (uint64_t(1) << 29) | (uint64_t(1) << 5) | (uint64_t(1) << 4));
  for (const char* dev :
       {"DeviceID: 9", "DeviceName: 'r1'", "SiteNameRegexes: ['x']", "DeviceTypeRegexes: ['y']"}) {
    FlowTag d = TagFromText(dev);
    UpdateHasBools(d);
    EXPECT_TRUE(d.hasdeviceinfo()) << dev;
    EXPECT_TRUE(IsValid(d)) << dev;
  }
  FlowTag none = TagFromText("ID: 5 Tag: 'x' Protocols: [6]");
  EXPECT_FALSE(IsValid(none));  // lists without flags
  none.set_hasinet03(true);
  EXPECT_TRUE(IsValid(none));
}

TEST(FlowTagOps, MatchesDeviceID) {
  struct Case {
    const char* tag;
    uint32_t id;
    bool want;
  } cases[] = {
      {"DeviceIDs: [3, 7, 9]", 8, true},  // no device criterion
      {"HasDeviceInfo: true DeviceIDs: [3, 7, 9]", 7, true},
      {"HasDeviceInfo: true DeviceIDs: [3, 7, 9]", 8, false},
      {"HasDeviceInfo: true DeviceIDs: [3, 7, 9]", 10, false},
      {"HasDeviceInfo: true DeviceIDs: [3, 7, 9]", 3, true},
      {"HasDeviceInfo: true DeviceID: 4 DeviceIDs: [7]", 7, false},
      {"HasDeviceInfo: true DeviceID: 4", 4, true},
      {"HasDeviceInfo: true", 4, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesDeviceID(TagFromText(c.tag), c.id), c.want) << c.tag;
}

TEST(FlowTagOps, MarshalWithTagIDGoldenBytes) {
  const FlowTag t = TagFromText("ID: 1 Tag: 'a' HasPorts: true PortRanges {Start: 80 End: 81}");
  auto b = MarshalWithTagID(t);
  ASSERT_TRUE(b.ok());
  // 8-byte id, then ID (1), Tag (4), PortRanges (6: Start 80, End 81), HasPorts (33: a two-byte
  // key, 0x88 0x02).
  const std::string want(
      "\0\0\0\0\0\0\0\x01"
      "\x08\x01"
      "\x22\x01"
      "a"
      "\x32\x04\x08\x50\x10\x51"
      "\x88\x02\x01",
      8 + 14);
  EXPECT_EQ(*b, want);
  FlowTag big = TagFromText("ID: 0x0102030405060708");
  EXPECT_EQ(MarshalWithTagID(big)->substr(0, 8), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(UnmarshalFlowTag(MarshalWithTagID(big)->substr(8))->id(), 0x0102030405060708u);
}

TEST(FlowTagOps, LocalCacheDropsWhatTheServiceEvaluates) {
  FlowTag t = TagFromText(
      "ID: 3 SiteNameRegexes: ['s'] DeviceTypeRegexes: ['d'] InterfaceNameRegexes: ['eth.*'] "
      "DeviceName: 'r1' DeviceID: 12 DeviceIDs: [1, 2] HasDeviceInfo: true "
      "HasInterfaceNameRegexes: true HasLastHopASNames: true LastHopASNames: ['x']");
  FlowTag p = t;
  PrepareForClientCache(p);
  EXPECT_EQ(p.sitenameregexes_size(), 0);
  EXPECT_EQ(p.devicename(), "");
  EXPECT_FALSE(p.hasdeviceinfo());
  EXPECT_EQ(p.devicetyperegexes_size(), 1);  // kept by PrepareForClientCache
  EXPECT_EQ(p.deviceids_size(), 2);

  ClientFlowTag c = NewClientFlowTagForLocalCache(t);
  EXPECT_EQ(c.Tag().sitenameregexes_size() + c.Tag().devicetyperegexes_size() +
                c.Tag().interfacenameregexes_size() + c.Tag().deviceids_size(),
            0);
  EXPECT_EQ(c.Tag().devicename(), "");
  EXPECT_FALSE(c.Tag().hasdeviceinfo());
  EXPECT_EQ(c.Tag().deviceid(), 12u);
  EXPECT_TRUE(c.Tag().hasinterfacenameregexes());
  EXPECT_EQ(c.Tag().lasthopasnames_size(), 1);
  ASSERT_TRUE(c.LastHopASNIDsFromNameRegexes && c.NextHopASNIDsFromNameRegexes);
  EXPECT_TRUE(c.LastHopASNIDsFromNameRegexes->Empty());
  // The interface flag stays: no flow matches while the resolved set is empty.
  Flow f;
  f.R().SetInputPort(1);
  EXPECT_FALSE(c.MatchesFlowSource(f));
  c.SetSNMPInterfaceIDsFromRegexes(set32({1}));
  c.MutableTag().set_haslasthopasnames(false);
  EXPECT_TRUE(c.MatchesFlowSource(f));
  EXPECT_FALSE(c.MatchesFlowDestination(f));
}

TEST(FlowTagOps, ActiveFieldCount) {
  ClientFlowTag t = NewClientFlowTag(
      TagFromText("HasPorts: true HasTCPFlags: true HasBGPCommunity: true HasIPAddresses: true "
                  "HasInterfaces: true HasDeviceInfo: true HasStr05: true HasInet00: true"));
  EXPECT_EQ(t.ActiveFieldCount(), 5);  // three fixed criteria, two flexible
  t.MutableTag().set_hasstr05(false);
  EXPECT_EQ(t.ActiveFieldCount(), 5);  // the bitmask is what counts, until it is brought up to date
  t.UpdateFlexibleFlowColumnsBitmask();
  EXPECT_EQ(t.ActiveFieldCount(), 4);
}

}  // namespace
}  // namespace flx::tagging
