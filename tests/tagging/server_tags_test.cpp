// The service's part of a batch: the answer checked against its request, the AS fill, and the
// application of tags, key-value tags, mappings and classifier columns, on the edge cases that
// decide between writers, and field by field against a brute-force expectation on seeded random
// batches (records in one message and in messages of their own, pools of one and of three).
#include "tagging/server_tags.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <unordered_map>

#include "batch_fixtures.h"
#include "tag_fixtures.h"
#include "tagging/flow_scan.h"

namespace flx::tagging {
namespace {

using namespace testing;

constexpr uint32_t A = 0x0A000001, B = 0x0A000002, C = 0x0A000003;

FlowTag PlainTag(uint64_t id, std::string text) {
  FlowTag t;
  t.set_id(id);
  t.set_tag(std::move(text));
  return t;
}
FlowTag ProtocolTag(uint64_t id, std::string text, uint32_t protocol) {
  FlowTag t = PlainTag(id, std::move(text));
  t.add_protocols(protocol);
  t.set_hasprotocols(true);
  return t;
}
FlowTag KVTag(uint64_t id, int64_t edate, uint32_t column, uint32_t value, bool source = true) {
  FlowTag t = PlainTag(id, "kv");
  t.set_iskvtag(true);
  t.set_edateunixnano(edate);
  TagKV* kv = source ? t.add_sourcetagkvs() : t.add_destinationtagkvs();
  kv->set_id(column);
  kv->set_value(value);
  return t;
}

LocalTagResults EmptyLocal(size_t n) {
  LocalTagResults l;
  l.Reset(n);
  return l;
}

// Runs the steps after the answer on a batch; the answer must fit.
class ServerTags : public WithFlexMapping {
 protected:
  ServerTagStats Apply(TestBatch& b, const TagResponseBatch& a, LocalTagResults& local,
                       BatchWorkers& workers) {
    auto req = RequestFor(b.Flows());
    auto d = CheckAnswer(req->request, a);
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return {};
    BatchAnswer in{req->builder, a, *d};
    FillASNs(b.Flows(), in, workers);
    FlowScan scan = ScanFlows(std::span<const record::FLX>(b.Flows()));
    settings.columns = LookupServerTagColumns(
        columns, [](std::string_view n) { return n == "Application Name" ? APP_NAME_ID : 0u; },
        bool(settings.classify));
    settings.log = &log;
    settings.logPrefix = "test ";
    settings.recycler = &recycler;
    return CheckServerTags(b.Flows(), local, in, scan, settings, workers);
  }
  ServerTagStats Apply(TestBatch& b, const AnswerSpec& s, LocalTagResults& local) {
    auto req = RequestFor(b.Flows());
    return Apply(b, MakeAnswer(req->request, s), local, pool);
  }

  BatchWorkers pool{2};
  MapRecycler recycler;
  ColumnIDByName columns = ColumnsWithout({});
  ServerTagSettings settings;
  LinesLogger log;
};

TEST(ServerTagsAnswer, MisfitsAreRefused) {
  TestBatch b(3, false);
  b[0].SetIpv4SrcAddr(A), b[0].SetIpv4DstAddr(B), b[0].SetSrcEthMac(1);
  b[1].SetIpv6SrcAddr(record::Bytes(V6Bytes({0x20, 0x01}, 1))), b[1].SetIpv4DstAddr(A);
  b[2].SetDstEthMac(2);
  auto req = RequestFor(b.Flows());
  ASSERT_EQ(req->request.ipv4addresses_size(), 2);
  ASSERT_EQ(req->request.ipv6addresses_size(), 1);
  ASSERT_EQ(req->request.macaddresses_size(), 3);  // 1, 0, 2
  AnswerSpec s;
  s.tags = {PlainTag(1, "one"), PlainTag(2, "two")};
  s.mappings = {Mapping(1, "bad host")};
  s.v4Tags[A] = {0, 1};
  s.v4Maps[B] = {0};
  s.macTags[1] = {1};
  const TagResponseBatch good = MakeAnswer(req->request, s);
  ASSERT_TRUE(CheckAnswer(req->request, good).ok());

  struct Case {
    const char* name;
    std::function<void(TagResponseBatch&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"IPv4ASNs short", [](auto& a) { a.mutable_ipv4asns()->RemoveLast(); },
       "IPv4ASNs has 1 entries for 2 IPv4 addresses"},
      {"IPv6ASNs long", [](auto& a) { a.add_ipv6asns(7); },
       "IPv6ASNs has 2 entries for 1 IPv6 addresses"},
      {"IPv4TagIndexes short", [](auto& a) { a.mutable_ipv4tagindexes()->RemoveLast(); },
       "IPv4TagIndexes has 1 entries for 2 IPv4 addresses"},
      {"IPv6TagIndexes missing", [](auto& a) { a.clear_ipv6tagindexes(); },
       "IPv6TagIndexes has 0 entries for 1 IPv6 addresses"},
      {"MACAddressIndexes long", [](auto& a) { a.add_macaddressindexes(); },
       "MACAddressIndexes has 4 entries for 3 MAC addresses"},
      {"IPv4IPMappingIndexes short",
       [](auto& a) { a.mutable_ipv4ipmappingindexes()->RemoveLast(); },
       "IPv4IPMappingIndexes has 1 entries"},
      {"IPv6IPMappingIndexes missing", [](auto& a) { a.clear_ipv6ipmappingindexes(); },
       "IPv6IPMappingIndexes has 0 entries"},
      {"tag position past the tags",
       [](auto& a) { a.mutable_macaddressindexes(2)->add_indexes(2); },
       "position 2 of MACAddressIndexes[2] outside the 2 tags"},
      {"huge tag position", [](auto& a) { a.mutable_ipv6tagindexes(0)->add_indexes(0xFFFFFFFF); },
       "position 4294967295 of IPv6TagIndexes[0] outside the 2 tags"},
      {"mapping position past the mappings",
       [](auto& a) { a.mutable_ipv4ipmappingindexes(0)->add_indexes(1); },
       "position 1 of IPv4IPMappingIndexes[0] outside the 1 mappings"},
      {"tag positions but no tags", [](auto& a) { a.clear_tags(); }, "outside the 0 tags"},
      {"tag bytes that do not decode", [](auto& a) { a.mutable_tags(1)->set_bytes("\xff\xff"); },
       "tag 1 does not decode"},
      {"mapping bytes that do not decode",
       [](auto& a) { a.mutable_globalmappings(0)->set_bytes("\x0a\x05x"); },
       "mapping 0 does not decode"},
  };
  for (const Case& c : cases) {
    TagResponseBatch a = good;
    c.spoil(a);
    auto d = CheckAnswer(req->request, a);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_NE(d.error().message().find(c.error), std::string::npos)
        << c.name << ": " << d.error().message();
  }

  // A fitting answer's tags come decoded, without the interface-name flag.
  TagResponseBatch a = good;
  FlowTag named = PlainTag(9, "named");
  named.set_hasinterfacenameregexes(true);
  a.mutable_tags(0)->set_bytes(Marshal(named));
  auto d = CheckAnswer(req->request, a);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->flowTags.size(), 2u);
  EXPECT_EQ(d->flowTags[0].ID(), 9u);
  EXPECT_FALSE(d->flowTags[0].Tag().hasinterfacenameregexes());
  ASSERT_EQ(d->ipMappings.size(), 1u);
  EXPECT_EQ(d->ipMappings[0].value(), "bad host");
}

// The answer's per-address lists laid out flat: every list of every kind in its order, each
// position turned into the decoded tag (mapping) it names, repeats and empty lists kept.
TEST(ServerTagsAnswer, FlatListsNameTheDecodedEntries) {
  TestBatch b(3, false);
  const std::vector<uint8_t> v6a = V6Bytes({0x20, 0x01}, 1), v6b = V6Bytes({0xfe, 0x80}, 2);
  b[0].SetIpv4SrcAddr(A), b[0].SetIpv4DstAddr(B), b[0].SetSrcEthMac(1);
  b[1].SetIpv6SrcAddr(record::Bytes(v6a)), b[1].SetIpv4DstAddr(C);
  b[2].SetIpv6DstAddr(record::Bytes(v6b)), b[2].SetDstEthMac(2);
  auto req = RequestFor(b.Flows());
  const std::string k6a = NewFlowIP(0, v6a).IPv6, k6b = NewFlowIP(0, v6b).IPv6;
  AnswerSpec s;
  for (uint64_t id = 1; id <= 6; id++) s.tags.push_back(PlainTag(id * 10, "t"));
  s.mappings = {Mapping(1, "m0"), Mapping(3, "m1"), Mapping(4, "12"), Mapping(1, "unused")};
  s.v4Tags[A] = {5, 1, 5};
  s.v4Tags[C] = {3};
  s.v6Tags[k6b] = {1, 0};
  s.macTags[1] = {4};
  s.macTags[2] = {0, 4};
  s.v4Maps[B] = {2, 0};
  s.v6Maps[k6a] = {1};
  const TagResponseBatch a = MakeAnswer(req->request, s);
  auto d = CheckAnswer(req->request, a);
  ASSERT_TRUE(d.ok()) << d.error().message();
  struct Kind {
    const char* name;
    const google::protobuf::RepeatedPtrField<IndexArray>& lists;
    const DecodedAnswer::Lists& flat;
    bool tags;
  };
  const Kind kinds[] = {{"IPv4 tags", a.ipv4tagindexes(), d->ipv4Tags, true},
                        {"IPv6 tags", a.ipv6tagindexes(), d->ipv6Tags, true},
                        {"MAC tags", a.macaddressindexes(), d->macTags, true},
                        {"IPv4 mappings", a.ipv4ipmappingindexes(), d->ipv4Mappings, false},
                        {"IPv6 mappings", a.ipv6ipmappingindexes(), d->ipv6Mappings, false}};
  for (const Kind& k : kinds) {
    ASSERT_EQ(k.flat.size(), size_t(k.lists.size())) << k.name;
    for (int l = 0; l < k.lists.size(); l++) {
      const std::span<const uint32_t> got = k.flat[size_t(l)];
      ASSERT_EQ(got.size(), size_t(k.lists[l].indexes_size())) << k.name << " " << l;
      for (size_t j = 0; j < got.size(); j++) {
        const uint32_t p = k.lists[l].indexes(int(j));
        if (k.tags)
          EXPECT_EQ(d->flowTags[got[j]].ID(), s.tags[p].id()) << k.name << " " << l << " " << j;
        else
          EXPECT_EQ(d->ipMappings[got[j]].value(), s.mappings[p].value())
              << k.name << " " << l << " " << j;
      }
    }
  }
}

TEST(ServerTagsCDN, Values) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t want;
  };
  const Case cases[] = {
      {"12", true, 12},
      {"-1", true, 4294967295u},
      {"+7", true, 7},
      {"0", true, 0},
      {"2147483647", true, 2147483647u},
      {"-2147483648", true, 0x80000000u},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"++1", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(ParseCDNValue(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.want) << c.text;
  }
}

// The text limit: a tag is added only while the text plus the tag stays below 1092 bytes.
TEST_F(ServerTags, TextLimit) {
  TestBatch b(4, false);
  for (int i = 0; i < 4; i++) b[i].SetIpv4SrcAddr(A + uint32_t(i));
  AnswerSpec s;
  s.tags = {PlainTag(1, std::string(91, 'a')), PlainTag(2, std::string(92, 'b')),
            PlainTag(3, std::string(1092, 'c')), PlainTag(4, "short")};
  s.v4Tags[A] = {0};
  s.v4Tags[A + 1] = {1};
  s.v4Tags[A + 2] = {2, 3};  // the long one never fits; the short one after it does
  s.v4Tags[A + 3] = {0, 1};  // both fit an empty text
  LocalTagResults local = EmptyLocal(4);
  local.SourceTags[0] = local.SourceTags[1] = std::string(1000, 'x');
  Apply(b, s, local);
  EXPECT_EQ(b[0].SrcFlowTags(), std::string(1000, 'x') + "," + std::string(91, 'a'));
  EXPECT_EQ(b[1].SrcFlowTags(), std::string(1000, 'x'));
  EXPECT_EQ(b[2].SrcFlowTags(), "short");
  EXPECT_EQ(b[3].SrcFlowTags(), std::string(91, 'a') + "," + std::string(92, 'b'));
  for (int i = 0; i < 4; i++) EXPECT_EQ(b[i].DstFlowTags(), "") << i;
}

// An answer of many tags that no position names: only the named tags and mappings are decoded
// (unnamed bytes that do not decode do not refuse the answer), each once however often it is
// named, and the records get exactly the named ones.
TEST_F(ServerTags, UnnamedAnswerEntriesAreNotDecoded) {
  TestBatch b(2, false);
  b[0].SetIpv4SrcAddr(A), b[0].SetIpv4DstAddr(B), b[0].SetSrcEthMac(1);
  b[1].SetIpv4SrcAddr(B);
  auto req = RequestFor(b.Flows());
  AnswerSpec s;
  for (uint64_t id = 1; id <= 50000; id++) s.tags.push_back(PlainTag(id, "u" + std::to_string(id)));
  s.mappings = {Mapping(1, "unused host"), Mapping(1, "bad host")};
  s.v4Tags[A] = {40000, 7};
  s.v4Tags[B] = {7};
  s.macTags[1] = {40000};
  s.v4Maps[A] = {1};
  TagResponseBatch a = MakeAnswer(req->request, s);
  a.mutable_tags(3)->set_bytes("\xff\xff");
  a.mutable_tags(49999)->set_bytes("\xff\xff");
  a.mutable_globalmappings(0)->set_bytes("\x0a\x05x");
  auto d = CheckAnswer(req->request, a);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->flowTags.size(), 2u);
  EXPECT_EQ(d->flowTags[0].ID(), 8u);  // answer order: position 7, then 40000
  EXPECT_EQ(d->TagAt(40000).ID(), 40001u);
  EXPECT_EQ(d->unusedTags, 49998u);
  ASSERT_EQ(d->ipMappings.size(), 1u);
  EXPECT_EQ(d->MappingAt(1).value(), "bad host");
  EXPECT_EQ(d->unusedMappings, 1u);
  // A named entry that does not decode still refuses the answer.
  a.mutable_tags(7)->set_bytes("\xff\xff");
  auto bad = CheckAnswer(req->request, a);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("tag 7 does not decode"), std::string::npos);

  LocalTagResults local = EmptyLocal(2);
  Apply(b, s, local);
  EXPECT_EQ(b[0].SrcFlowTags(), "u40001,u8");
  EXPECT_EQ(b[0].DstFlowTags(), "u8");
  EXPECT_EQ(b[1].SrcFlowTags(), "u8");
}

// Key-value tags replace only values of older edits; the first entry of the side's list counts.
TEST_F(ServerTags, KeyValueDates) {
  TestBatch b(5, false);
  for (int i = 0; i < 5; i++) b[i].SetIpv4SrcAddr(A), b[i].SetIpv4DstAddr(B);
  AnswerSpec s;
  FlowTag two = KVTag(2, 100, 300, 7);
  two.add_sourcetagkvs()->set_id(301);  // a second entry is not used
  s.tags = {KVTag(1, 100, 300, 5), two, KVTag(3, 100, 300, 9, /*source=*/false),
            KVTag(4, 50, 300, 11, /*source=*/false)};
  s.v4Tags[A] = {0};     // source side: tag 1 (date 100) for column 300
  s.v4Tags[B] = {2, 3};  // destination: only tag 3 has destination entries
  LocalTagResults local = EmptyLocal(5);
  local.Columns.Set(0, 300, Populator::Number(1, 100));  // same date: kept
  local.Columns.Set(1, 300, Populator::Number(1, 99));   // older: replaced
  local.Columns.Set(3, 300, Populator::Number(1, 150));  // newer: kept
  local.Columns.Set(4, 300, Populator::Text("t"));       // date 0: replaced
  Apply(b, s, local);
  // Destination tag 3 (date 100) sees what the source side left: equal dates keep the value.
  EXPECT_EQ(CustomEntries(b[0]), (std::vector<CustomEntry>{{300, "#1"}}));
  EXPECT_EQ(CustomEntries(b[1]), (std::vector<CustomEntry>{{300, "#5"}}));
  EXPECT_EQ(CustomEntries(b[2]), (std::vector<CustomEntry>{{300, "#5"}}));
  EXPECT_EQ(CustomEntries(b[3]), (std::vector<CustomEntry>{{300, "#1"}}));
  EXPECT_EQ(CustomEntries(b[4]), (std::vector<CustomEntry>{{300, "#5"}}));
  EXPECT_EQ(local.Columns[1].at(300).EDateUnixNano(), 100);
  for (int i = 0; i < 5; i++) EXPECT_EQ(b[i].SrcFlowTags(), "") << "kv tags add no text";

  // A key-value tag without entries for the side is not applied; tag 2's first entry is.
  TestBatch c(1, false);
  c[0].SetIpv4SrcAddr(A), c[0].SetIpv4DstAddr(B);
  AnswerSpec s2 = s;
  s2.v4Tags[A] = {2};  // destination-only tag on the source side: nothing
  s2.v4Tags[B] = {1};  // tag 2 on the destination: it has only source entries: nothing
  LocalTagResults l2 = EmptyLocal(1);
  Apply(c, s2, l2);
  EXPECT_TRUE(CustomEntries(c[0]).empty());
  s2.v4Tags[A] = {1};
  TestBatch d(1, false);
  d[0].SetIpv4SrcAddr(A);
  LocalTagResults l3 = EmptyLocal(1);
  Apply(d, s2, l3);
  EXPECT_EQ(CustomEntries(d[0]), (std::vector<CustomEntry>{{300, "#7"}}));
}

// Address and MAC lists: a tag listed for both is tested once; a tag with address criteria is
// never applied through the MAC; the interface test decides per side.
TEST_F(ServerTags, AddressMACAndInterfaces) {
  TestBatch b(3, false);
  b[0].SetIpv4SrcAddr(A), b[0].SetSrcEthMac(5), b[0].SetDstEthMac(6);
  b[1].SetSrcEthMac(5), b[1].SetDstEthMac(6);  // no addresses: MAC lists only
  b[2].SetIpv4SrcAddr(C), b[2].SetIpv4DstAddr(C), b[2].SetInputPort(10), b[2].SetOutputPort(20);
  AnswerSpec s;
  FlowTag withAddrs = PlainTag(2, "addr");
  withAddrs.set_hasipaddresses(true);
  s.tags = {PlainTag(1, "both"), withAddrs, PlainTag(3, "mac"), PlainTag(4, "iface"),
            PlainTag(1, "same id")};
  s.v4Tags[A] = {0};
  s.macTags[5] = {0, 1, 2, 4};  // 1 already tested, 2 has addresses, 3 applies, id 1 again
  s.macTags[6] = {1, 2};
  s.v4Tags[C] = {3};
  SetsPerTag allowed;
  allowed[4] = std::make_shared<Uint32Set>(Uint32Set{20});  // tag 4: interface 20 only
  settings.interfaceTest = SNMPIDMatcher(std::make_shared<const SetsPerTag>(allowed));
  LocalTagResults local = EmptyLocal(3);
  local.SourceTags[0] = "local";
  Apply(b, s, local);
  EXPECT_EQ(b[0].SrcFlowTags(), "local,both,mac");
  EXPECT_EQ(b[0].DstFlowTags(), "mac");
  EXPECT_EQ(b[1].SrcFlowTags(), "both,mac");  // through the MAC; id 1 once
  EXPECT_EQ(b[2].SrcFlowTags(), "");          // input interface 10 excluded
  EXPECT_EQ(b[2].DstFlowTags(), "iface");     // output interface 20 allowed
}

// The predicate still decides: a tag listed for the address that does not match is not added.
TEST_F(ServerTags, PredicateDecides) {
  TestBatch b(2, true);
  b[0].SetIpv4SrcAddr(A), b[0].SetProtocol(6);
  b[1].SetIpv4SrcAddr(A), b[1].SetProtocol(17);
  AnswerSpec s;
  s.tags = {ProtocolTag(1, "tcp", 6), ProtocolTag(2, "udp", 17)};
  s.v4Tags[A] = {0, 1};
  LocalTagResults local = EmptyLocal(2);
  Apply(b, s, local);
  EXPECT_EQ(b[0].SrcFlowTags(), "tcp");
  EXPECT_EQ(b[1].SrcFlowTags(), "udp");
}

// Mappings into their columns: later ones win, CDN values read as numbers, bad ones logged once
// for the batch with their count and the column's old value kept.
TEST_F(ServerTags, Mappings) {
  TestBatch b(3, false);
  for (int i = 0; i < 3; i++) b[i].SetIpv4SrcAddr(A), b[i].SetIpv4DstAddr(B);
  AnswerSpec s;
  s.mappings = {Mapping(1, "host one"), Mapping(1, "host two"), Mapping(3, "cc"),
                Mapping(4, "12"),       Mapping(4, "abc"),      Mapping(4, "-1"),
                Mapping(9, "ignored")};
  s.v4Maps[A] = {0, 1, 2, 3, 4, 6};
  s.v4Maps[B] = {5, 4, 0};
  LocalTagResults local = EmptyLocal(3);
  local.Columns.Set(0, 106, Populator::Number(77, 0));
  Apply(b, s, local);
  for (int i = 0; i < 3; i++) {
    auto got = CustomEntries(b[i]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(
        got,
        (std::vector<CustomEntry>{
            {101, "host two"}, {102, "host one"}, {103, "cc"}, {105, "#12"}, {106, "#4294967295"}}))
        << i;
  }
  // One line for the batch: 6 bad values (two per record).
  EXPECT_EQ(log.Count("Error converting CDN_INT value abc to int"), 1u);
  EXPECT_EQ(log.Count("6 mappings of this batch"), 1u);

  // The old value stays when the only CDN mapping is bad.
  TestBatch c(1, false);
  c[0].SetIpv4DstAddr(B);
  AnswerSpec s2;
  s2.mappings = {Mapping(4, "abc")};
  s2.v4Maps[B] = {0};
  LocalTagResults l2 = EmptyLocal(1);
  l2.Columns.Set(0, 106, Populator::Number(77, 0));
  Apply(c, s2, l2);
  EXPECT_EQ(CustomEntries(c[0]), (std::vector<CustomEntry>{{106, "#77"}}));
}

// Columns the device lacks are not written; mapping columns too.
TEST_F(ServerTags, MissingColumns) {
  columns = ColumnsWithout({"src_cloud_service", "dst_cloud", "SRC_THREAT_HOST"});
  settings.classify = [kept = std::make_shared<KeptTexts>()](const record::FLX&, uint32_t ott,
                                                             uint32_t app, std::string_view s2,
                                                             std::string_view s3) {
    ClassifierValues v;
    v.srcType = ott, v.dstType = app, v.hostDirection = 0;
    v.application = kept->Keep(std::string(s2) + "/" + std::string(s3));
    v.srcCloud = "sc", v.dstCloud = "dc", v.srcCloudService = "scs", v.dstCloudService = "dcs";
    v.trafficProfile = "inbound";
    return v;
  };
  TestBatch b(1, false);
  b[0].SetIpv4SrcAddr(A);
  {
    record::Custom_List l = record::NewCustomList(b[0].Seg(), 1);
    l.At(0).SetId(FlexID(FLEX_STR_SLOT + 2));
    l.At(0).Value().SetStrVal("two");
    b[0].SetCustom(l);
  }
  AnswerSpec s;
  s.mappings = {Mapping(1, "host")};
  s.v4Maps[A] = {0};
  LocalTagResults local = EmptyLocal(1);
  Apply(b, s, local);
  auto got = CustomEntries(b[0]);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], CustomEntry(FlexID(FLEX_STR_SLOT + 2), "two"));  // the old entry first
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(std::vector<CustomEntry>(got.begin() + 1, got.end()),
            (std::vector<CustomEntry>{{107, "#111"},  // SERVICE_NAME's id handed through
                                      {108, "#120"},  // "Application Name"'s id
                                      {109, "#0"},    // zero values are written too
                                      {110, "two/"},
                                      {112, "sc"},
                                      {115, "dcs"},
                                      {116, "inbound"}}));
}

// An old entry of a mapped column stays in front of the new one; an empty dictionary keeps the
// list as it was and the texts are still written; AS numbers are filled only where 0.
TEST_F(ServerTags, RecordsAndASFill) {
  TestBatch b(3, true);
  const auto v6 = V6Bytes({0x20, 0x01, 0x0d, 0xb8}, 9);
  b[0].SetIpv4SrcAddr(A), b[0].SetSrcAs(65001), b[0].SetIpv6DstAddr(record::Bytes(v6));
  b[1].SetIpv4SrcAddr(A), b[1].SetIpv4DstAddr(B);
  b[2].SetIpv4SrcAddr(C);
  for (int i = 0; i < 3; i++) {
    record::Custom_List l = record::NewCustomList(b[i].Seg(), 1);
    l.At(0).SetId(101);
    l.At(0).Value().SetStrVal("old");
    b[i].SetCustom(l);
  }
  AnswerSpec s;
  s.mappings = {Mapping(1, "new")};
  s.v4Maps[A] = {0};
  s.v4ASN[A] = 13335;
  s.v4ASN[B] = 0;
  s.v6ASN[NewFlowIP(0, v6).IPv6] = 64512;
  LocalTagResults local = EmptyLocal(3);
  local.SourceTags[2] = "kept";
  Apply(b, s, local);
  EXPECT_EQ(CustomEntries(b[0]), (std::vector<CustomEntry>{{101, "old"}, {101, "new"}}));
  EXPECT_EQ(CustomEntries(b[2]), (std::vector<CustomEntry>{{101, "old"}}));
  EXPECT_EQ(b[2].SrcFlowTags(), "kept");
  EXPECT_EQ(b[0].SrcAs(), 65001u);
  EXPECT_EQ(b[0].DstAs(), 64512u);
  EXPECT_EQ(b[1].SrcAs(), 13335u);
  EXPECT_EQ(b[1].DstAs(), 0u);
  EXPECT_EQ(b[2].SrcAs(), 0u);

  // An empty record handle in a batch is asked about (no addresses, MACs 0) and left alone.
  std::vector<record::FLX> withEmpty = {record::FLX(), b[1]};
  auto req = RequestFor(withEmpty);
  AnswerSpec s2;
  s2.tags = {PlainTag(1, "t")};
  s2.macTags[0] = {0};
  const TagResponseBatch a = MakeAnswer(req->request, s2);
  auto d = CheckAnswer(req->request, a);
  ASSERT_TRUE(d.ok());
  BatchAnswer in{req->builder, a, *d};
  FillASNs(withEmpty, in, pool);
  FlowScan scan = ScanFlows(std::span<const record::FLX>(withEmpty));
  LocalTagResults l2 = EmptyLocal(2);
  l2.Columns.Set(0, 101, Populator::Text("x"));
  CheckServerTags(withEmpty, l2, in, scan, settings, pool);
  EXPECT_EQ(withEmpty[0].SrcFlowTags(), "");
  EXPECT_EQ(b[1].SrcFlowTags(), "t");
}

// ---- Brute force ------------------------------------------------------------------------------

struct World {
  std::vector<uint32_t> v4 = {0, A, B, C, 0x0A000004};
  std::vector<std::vector<uint8_t>> v6 = {V6Bytes({0x20, 0x01}, 1), V6Bytes({0xfe, 0x80}, 2)};
  std::vector<uint64_t> macs = {0, 1, 2, 3};
  std::vector<uint32_t> kvColumns = {101, 105, 300, 301};
};

std::string randomText(std::mt19937& rng, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::string s(len(rng), 'a');
  for (char& c : s) c = char('a' + rng() % 26);
  return s;
}

// The expectation of one record, written from the rules directly. Its columns fill a hash table
// in the order of the writes: the order the new entries come in.
struct Expected {
  std::string src, dst;
  std::unordered_map<uint32_t, Populator> columns;
};

void runBruteForce(uint32_t seed, bool shared, int threads) {
  std::mt19937 rng(seed);
  World w;
  const size_t n = 300;
  TestBatch b(n, shared);
  std::vector<std::vector<CustomEntry>> oldEntries(n);
  for (size_t i = 0; i < n; i++) {
    record::FLX& f = b[i];
    const auto side = [&](bool src) {
      const size_t k = rng() % (w.v4.size() + w.v6.size());
      if (k < w.v4.size()) {
        src ? f.SetIpv4SrcAddr(w.v4[k]) : f.SetIpv4DstAddr(w.v4[k]);
      } else {
        const auto& a = w.v6[k - w.v4.size()];
        src ? f.SetIpv6SrcAddr(record::Bytes(a)) : f.SetIpv6DstAddr(record::Bytes(a));
      }
    };
    side(true), side(false);
    f.SetSrcEthMac(w.macs[rng() % w.macs.size()]);
    f.SetDstEthMac(w.macs[rng() % w.macs.size()]);
    f.SetProtocol(rng() % 2 ? 6 : 17);
    f.SetInputPort(rng() % 3), f.SetOutputPort(rng() % 3);
    if (rng() % 3 == 0) f.SetSrcAs(65001);
    const uint32_t old = rng() % 3;
    record::Custom_List l = record::NewCustomList(f.Seg(), old);
    for (uint32_t k = 0; k < old; k++) {
      l.At(k).SetId(k == 0 ? FlexID(FLEX_STR_SLOT + 2) : 101);
      l.At(k).Value().SetStrVal(randomText(rng, 5));
      oldEntries[i].emplace_back(l.At(k).Id(), l.At(k).Value().StrVal());
    }
    if (old) f.SetCustom(l);
  }
  auto req = RequestFor(b.Flows());

  // Tags: plain (some long), key-value, protocol criteria, address criteria, repeated ids.
  AnswerSpec s;
  const size_t tagCount = 16;
  for (size_t t = 0; t < tagCount; t++) {
    FlowTag tag = rng() % 2 ? ProtocolTag(t + 1, randomText(rng, 500), 6)
                            : PlainTag(t + 1, randomText(rng, 500));
    if (t == tagCount - 1) tag.set_id(3);  // the same id twice in one answer
    if (rng() % 4 == 0) tag.set_hasipaddresses(true);
    if (rng() % 3 == 0) {
      tag.set_iskvtag(true);
      tag.set_edateunixnano(int64_t(rng() % 4) * 50);
      for (int k = int(rng() % 3); k > 0; k--) {
        TagKV* kv = rng() % 2 ? tag.add_sourcetagkvs() : tag.add_destinationtagkvs();
        kv->set_id(w.kvColumns[rng() % w.kvColumns.size()]);
        kv->set_value(rng() % 1000);
      }
    }
    s.tags.push_back(tag);
  }
  const char* cdn[] = {"12", "-1", "abc", "99999999999", "+5"};
  for (int m = 0; m < 8; m++) {
    const uint32_t type = std::array<uint32_t, 4>{1, 3, 4, 7}[rng() % 4];
    s.mappings.push_back(Mapping(type, type == 4 ? cdn[rng() % 5] : randomText(rng, 8)));
  }
  const auto positions = [&](size_t limit) {
    std::vector<uint32_t> v;
    for (int k = int(rng() % 5); k > 0; k--) v.push_back(uint32_t(rng() % limit));
    return v;
  };
  for (uint32_t a : req->request.ipv4addresses()) {
    s.v4Tags[a] = positions(tagCount), s.v4Maps[a] = positions(s.mappings.size());
    s.v4ASN[a] = rng() % 3 == 0 ? 0 : 64000 + a % 100;
  }
  for (const std::string& a : req->request.ipv6addresses()) {
    s.v6Tags[a] = positions(tagCount), s.v6Maps[a] = positions(s.mappings.size());
    s.v6ASN[a] = 64600 + uint32_t(a.size());
  }
  for (uint64_t m : req->request.macaddresses()) s.macTags[m] = positions(tagCount);
  const TagResponseBatch answer = MakeAnswer(req->request, s);

  SetsPerTag allowed;
  allowed[2] = std::make_shared<Uint32Set>(Uint32Set{1});
  allowed[5] = std::make_shared<Uint32Set>(Uint32Set{0, 2});
  const auto interfaceOK = [&](uint64_t tag, uint32_t iface) {
    auto it = allowed.find(tag);
    return it == allowed.end() || it->second->Contains(iface);
  };

  LocalTagResults local = EmptyLocal(n);
  for (size_t i = 0; i < n; i++) {
    if (rng() % 2) local.SourceTags[i] = randomText(rng, 1100);
    if (rng() % 2) local.DestTags[i] = randomText(rng, 300);
    if (rng() % 3 == 0)
      local.Columns.Set(i, w.kvColumns[rng() % w.kvColumns.size()],
                        Populator::Number(rng() % 10, int64_t(rng() % 4) * 50));
  }

  // The expectation, from the answer by address.
  std::vector<Expected> want(n);
  const std::map<std::string, uint32_t>& col = DeviceColumns();
  uint64_t badCDN = 0;
  for (size_t i = 0; i < n; i++) {
    const record::FLX& f = b[i];
    Expected& e = want[i];
    e.src = local.SourceTags[i], e.dst = local.DestTags[i];
    for (const auto& [id, p] : local.Columns[i]) e.columns[id] = p;
    const auto applySide = [&](bool src) {
      const FlowIP ip = src ? NewFlowIP(f.Ipv4SrcAddr(), f.Ipv6SrcAddr())
                            : NewFlowIP(f.Ipv4DstAddr(), f.Ipv6DstAddr());
      std::vector<uint32_t> addrTags, maps;
      if (ip.Type == IPType::IPv4) addrTags = s.v4Tags[ip.IPv4], maps = s.v4Maps[ip.IPv4];
      if (ip.Type == IPType::IPv6) addrTags = s.v6Tags[ip.IPv6], maps = s.v6Maps[ip.IPv6];
      const std::vector<uint32_t> macTags = s.macTags[src ? f.SrcEthMac() : f.DstEthMac()];
      std::string& text = src ? e.src : e.dst;
      const uint32_t iface = src ? f.InputPort() : f.OutputPort();
      const uint32_t protocol = f.Protocol();
      const auto apply = [&](const FlowTag& t) {
        if (!interfaceOK(t.id(), iface)) return;
        const bool match = !t.hasprotocols() || t.protocols(0) == protocol;
        if (t.iskvtag()) {
          const auto& kvs = src ? t.sourcetagkvs() : t.destinationtagkvs();
          if (kvs.empty()) return;
          const int64_t held =
              e.columns.count(kvs[0].id()) ? e.columns[kvs[0].id()].EDateUnixNano() : 0;
          if (held < t.edateunixnano() && match)
            e.columns[kvs[0].id()] = Populator::Number(kvs[0].value(), t.edateunixnano());
        } else if (text.size() + t.tag().size() < 1092 && match) {
          text += (text.empty() ? "" : ",") + t.tag();
        }
      };
      std::set<uint64_t> seen;
      for (uint32_t p : addrTags) seen.insert(s.tags[p].id()), apply(s.tags[p]);
      for (uint32_t p : macTags)
        if (seen.insert(s.tags[p].id()).second && !s.tags[p].hasipaddresses()) apply(s.tags[p]);
      return maps;
    };
    const auto applyMaps = [&](const std::vector<uint32_t>& maps, const char* pre) {
      for (uint32_t p : maps) {
        const IPMapping& m = s.mappings[p];
        const std::string prefix(pre);
        if (m.type() == 1) e.columns[col.at(prefix + "_THREAT_HOST")] = Populator::Text(m.value());
        if (m.type() == 3)
          e.columns[col.at(prefix + "_THREAT_BNETCC")] = Populator::Text(m.value());
        if (m.type() == 4) {
          const long long v = m.value() == "12"   ? 12
                              : m.value() == "-1" ? -1
                              : m.value() == "+5" ? 5
                                                  : 1LL << 40;
          if (v == 1LL << 40)
            badCDN++;
          else
            e.columns[col.at(prefix + "_CDN_INT")] = Populator::Number(uint32_t(v), 0);
        }
      }
    };
    applyMaps(applySide(true), "SRC");
    const std::vector<uint32_t> dstMaps = applySide(false);
    std::string_view str02;  // the record's own text, as the classifier hands it on
    for (const CustomEntry& c : oldEntries[i])
      if (c.first == FlexID(FLEX_STR_SLOT + 2)) str02 = c.second;
    // The classifier's columns in the order of its values: the numbers, then the texts.
    e.columns[col.at("TRF_ORIGINATION")] = Populator::Number(f.Protocol(), 0);
    e.columns[col.at("application")] = Populator::Text(str02);
    applyMaps(dstMaps, "DST");
  }
  std::vector<uint32_t> wantSrcAs(n), wantDstAs(n);
  for (size_t i = 0; i < n; i++) {
    const auto asOf = [&](const FlowIP& ip, uint32_t as) -> uint32_t {
      if (as != 0) return as;
      if (ip.Type == IPType::IPv4) return s.v4ASN[ip.IPv4];
      if (ip.Type == IPType::IPv6) return s.v6ASN[ip.IPv6];
      return 0;
    };
    wantSrcAs[i] = asOf(NewFlowIP(b[i].Ipv4SrcAddr(), b[i].Ipv6SrcAddr()), b[i].SrcAs());
    wantDstAs[i] = asOf(NewFlowIP(b[i].Ipv4DstAddr(), b[i].Ipv6DstAddr()), b[i].DstAs());
  }

  // The run.
  auto d = CheckAnswer(req->request, answer);
  ASSERT_TRUE(d.ok()) << d.error().message();
  BatchAnswer in{req->builder, answer, *d};
  BatchWorkers workers(threads);
  MapRecycler recycler;
  FillASNs(b.Flows(), in, workers);
  FlowScan scan = ScanFlows(std::span<const record::FLX>(b.Flows()));
  ServerTagSettings settings;
  settings.columns = LookupServerTagColumns(ColumnsWithout({}), nullptr, true);
  settings.interfaceTest = SNMPIDMatcher(std::make_shared<const SetsPerTag>(allowed));
  settings.recycler = &recycler;
  // Only the application and the origination columns exist on this device's classifier.
  settings.columns.dstTrafficType = settings.columns.hostDirection = 0;
  settings.columns.srcCloud = settings.columns.dstCloud = 0;
  settings.columns.srcCloudService = settings.columns.dstCloudService = 0;
  settings.columns.trafficProfileSimple = 0;
  settings.classify = [](const record::FLX& f, uint32_t, uint32_t, std::string_view s2,
                         std::string_view) {
    ClassifierValues v;
    v.srcType = f.Protocol();
    v.application = s2;  // the record's own text
    return v;
  };
  LinesLogger log;
  settings.log = &log;
  const ServerTagStats stats = CheckServerTags(b.Flows(), local, in, scan, settings, workers);

  EXPECT_EQ(stats.badCDNValues, badCDN);
  EXPECT_EQ(log.Count("Error converting CDN_INT value"), badCDN ? 1u : 0u);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " record " << i);
    const record::FLX& f = b[i];
    EXPECT_EQ(f.SrcFlowTags(), want[i].src);
    EXPECT_EQ(f.DstFlowTags(), want[i].dst);
    EXPECT_EQ(f.SrcAs(), wantSrcAs[i]);
    EXPECT_EQ(f.DstAs(), wantDstAs[i]);
    std::vector<CustomEntry> got = CustomEntries(f);
    std::vector<CustomEntry> wantEntries = oldEntries[i];
    ASSERT_GE(got.size(), oldEntries[i].size());
    EXPECT_EQ(std::vector<CustomEntry>(got.begin(), got.begin() + long(oldEntries[i].size())),
              oldEntries[i]);
    const std::vector<CustomEntry> added(got.begin() + long(oldEntries[i].size()), got.end());
    std::vector<CustomEntry> wantAdded;
    for (const auto& [id, p] : want[i].columns) wantAdded.push_back(EntryOf(id, p));
    std::vector<CustomEntry> sortedAdded = added, sortedWant = wantAdded;
    std::sort(sortedAdded.begin(), sortedAdded.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(sortedAdded, sortedWant);
    EXPECT_EQ(added, wantAdded);  // and in the table's order
  }
}

TEST_F(ServerTags, BruteForce) {
  for (uint32_t seed = 1; seed <= 6; seed++)
    for (bool shared : {false, true})
      for (int threads : {1, 3}) runBruteForce(seed, shared, threads);
}

}  // namespace
}  // namespace flx::tagging
