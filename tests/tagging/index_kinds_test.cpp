// Each field index kind on its own edge cases and limits, driven as the tag index drives it.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "index_fixtures.h"
#include "tagging/inet_index.h"
#include "tagging/prefix_index.h"
#include "tagging/server_index.h"
#include "tagging/tcp_flags_index.h"
#include "tagging/value_index.h"

namespace flx::tagging {
namespace {

using namespace testing;
using Ids = std::set<uint64_t>;

class FieldIndexFlex : public WithFlexMapping {};

// --- address index -------------------------------------------------------------------------------

class FieldIndexInet : public WithFlexMapping {
 protected:
  void SetUp() override {
    WithFlexMapping::SetUp();
    index = NewFlexInetFieldIndex(2, &recycler);
    d = std::make_unique<IndexDriver>(index.get());
    d->Begin();
  }
  // Inet02 of a tag from CIDR texts (any text ParseCIDR reads), or raw address and mask bytes.
  static FlowTag tag(uint64_t id, const std::vector<std::string>& cidrs) {
    FlowTag t;
    t.set_id(id);
    for (const std::string& c : cidrs) {
      auto net = prefix::ParseCIDR(c);
      EXPECT_TRUE(net.ok()) << c;
      FlexIPAddress* a = t.add_inet02();
      a->set_ip(std::string(net->IP.begin(), net->IP.end()));
      a->set_ipmask(std::string(net->Mask.begin(), net->Mask.end()));
    }
    t.set_hasinet02(!cidrs.empty());
    return t;
  }
  Ids match(const Addr& a) {
    Batch b;
    b.flows.push_back(Flow().Cols({{FlexID(31), a}}));
    b.Finish();
    const Ids src = d->Match(0, true, b.records[0], b.scan);
    EXPECT_EQ(d->Match(0, false, b.records[0], b.scan), src) << "the sides differ";
    return src;
  }

  MapRecycler recycler;
  std::unique_ptr<TagFieldIndex> index;
  std::unique_ptr<IndexDriver> d;
};

TEST_F(FieldIndexInet, NameSlotAndFlag) {
  EXPECT_EQ(index->FieldName(), "INET_02");
  d->Add(tag(1, {"10.0.0.0/8"}), true);
  EXPECT_FALSE(d->Cached().at(1).Tag().hasinet02());
  // Slot 31 is read, not a neighbour.
  Batch b;
  b.flows.push_back(Flow().Cols({{FlexID(30), TypedV4(10, 1, 1, 1)}}));
  b.flows.push_back(Flow().Cols({{FlexID(31), TypedV4(10, 1, 1, 1)}}));
  b.Finish();
  EXPECT_EQ(d->Match(0, true, b.records[0], b.scan), Ids{});
  EXPECT_EQ(d->Match(1, true, b.records[1], b.scan), Ids{1});
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(NewFlexInetFieldIndex(k, &recycler)->FieldName(),
              std::string("INET_0") + char('0' + k));
  }
}

TEST_F(FieldIndexInet, Networks) {
  d->Add(tag(1, {"10.0.0.0/8", "10.1.0.0/16"}), true);
  d->Add(tag(2, {"10.1.0.0/16"}), true);
  d->Add(tag(3, {"192.0.2.0/24", "192.0.2.0/24"}), true);  // one network twice
  d->Add(tag(4, {"2001:db8::/32"}), true);
  d->Add(tag(5, {}), false);  // no networks: not constrained
  d->Add(tag(6, {"0.0.0.0/0"}), true);
  d->CheckSlots();
  const auto v6 = [](uint8_t third, uint8_t last) {
    return TypedV6(V6Bytes({0x20, 0x01, 0x0d, third}, last));
  };
  struct Case {
    const char* name;
    Addr flow;
    Ids want;
  } cases[] = {
      {"covered by both networks of tag 1, found once", TypedV4(10, 1, 2, 3), {1, 2, 6}},
      {"through the /8 alone", TypedV4(10, 2, 0, 1), {1, 6}},
      {"a network listed twice", TypedV4(192, 0, 2, 9), {3, 6}},
      {"outside every IPv4 network but the default route", TypedV4(11, 0, 0, 1), {6}},
      {"IPv6 inside", v6(0xb8, 1), {4}},
      {"IPv6 outside", v6(0xb9, 1), {}},
      {"IPv4-mapped IPv6 is looked up among IPv6 networks",
       TypedV6(V6Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2}, 3)),
       {}},
      {"16 bytes", Addr{V6Bytes({10, 1, 2, 3}, 0)}, {}},
      {"18 bytes",
       [] {
         Addr a = TypedV4(10, 1, 2, 3);
         a.bytes.push_back(0);
         return a;
       }(),
       {}},
      {"family byte 5",
       [] {
         Addr a = TypedV4(10, 1, 2, 3);
         a.bytes[0] = 5;
         return a;
       }(),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.flow), c.want) << c.name;

  // No column at all: no address.
  Batch none;
  none.flows.emplace_back();
  none.Finish();
  EXPECT_EQ(d->Match(0, true, none.records[0], none.scan), Ids{});

  // Deleting one of two tags on a network leaves the other; the twice-listed network goes.
  d->Delete(2);
  d->Delete(3);
  d->CheckSlots();
  EXPECT_EQ(match(TypedV4(10, 1, 2, 3)), (Ids{1, 6}));
  EXPECT_EQ(match(TypedV4(192, 0, 2, 9)), Ids{6});
  d->Delete(6);
  EXPECT_EQ(match(TypedV4(11, 0, 0, 1)), Ids{});
}

TEST_F(FieldIndexInet, NetworksThatDoNotParse) {
  // A mask that is no prefix mask is filed with length 0: every IPv4 address.
  FlowTag odd;
  odd.set_id(1);
  FlexIPAddress* a = odd.add_inet02();
  a->set_ip(std::string("\x0a\x00\x00\x00", 4));
  a->set_ipmask(std::string("\xff\x00\xff\x00", 4));
  d->Add(odd, true);
  // A tag whose networks all fail to parse is indexed and never matches.
  FlowTag bad;
  bad.set_id(2);
  bad.add_inet02()->set_ip("abc");
  bad.add_inet02()->set_ip("");
  d->Add(bad, true);
  d->CheckSlots();
  EXPECT_EQ(match(TypedV4(172, 16, 0, 1)), Ids{1});
  EXPECT_EQ(match(TypedV6(V6Bytes({0x20, 0x01}, 1))), Ids{});
  EXPECT_EQ(index->Status()["indexed_tags"].dump(),
            R"({"count":2,"ids":{"1":{"v4":["10.0.0.0/0"],"v6":[]},"2":{"v4":[],"v6":[]}}})");
}

TEST_F(FieldIndexInet, StatusAndSecondAdd) {
  d->Add(tag(7, {"10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8"}), true);
  EXPECT_EQ(index->Status()["indexed_tags"].dump(),
            R"({"count":1,"ids":{"7":{"v4":["10.0.0.0/8","10.0.0.0/8"],"v6":["2001:db8::/32"]}}})");
  // A second add without a delete: the id is added at its new networks and stays at the old
  // ones, and the delete removes it only from the new.
  d->Add(tag(7, {"192.0.2.0/24"}), true);
  EXPECT_EQ(match(TypedV4(10, 9, 9, 9)), Ids{7});
  EXPECT_EQ(match(TypedV4(192, 0, 2, 1)), Ids{7});
  d->Delete(7);
  EXPECT_EQ(match(TypedV4(192, 0, 2, 1)), Ids{});
  EXPECT_EQ(match(TypedV4(10, 9, 9, 9)), Ids{7});  // left behind, as the second add leaves it
}

TEST(FieldIndexInetDeathTest, FieldIndexOutOfRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MapRecycler r;
  EXPECT_DEATH(NewFlexInetFieldIndex(5, &r), "Invalid fieldIndex 5 for INETXX column");
  EXPECT_DEATH(NewFlexInetFieldIndex(-1, &r), "Invalid fieldIndex -1 for INETXX column");
}

// --- string prefix index -------------------------------------------------------------------------

class FieldIndexPrefix : public WithFlexMapping {
 protected:
  void SetUp() override {
    WithFlexMapping::SetUp();
    index = StrIndex(&recycler, 3);
    d = std::make_unique<IndexDriver>(index.get());
  }
  // Str03 of (action, value) pairs.
  static FlowTag tag(uint64_t id, const std::vector<std::pair<uint32_t, std::string>>& matches) {
    FlowTag t;
    t.set_id(id);
    for (const auto& [action, value] : matches) {
      FlexStringMatch* m = t.add_str03();
      m->set_action(action);
      m->set_value(value);
    }
    t.set_hasstr03(!matches.empty());
    return t;
  }
  Ids match(const std::string& text) {
    Batch b;
    b.flows.push_back(Flow().Cols({{FlexID(15), text}}));
    b.Finish();
    const Ids src = d->Match(0, true, b.records[0], b.scan);
    EXPECT_EQ(d->Match(0, false, b.records[0], b.scan), src);
    return src;
  }

  MapRecycler recycler;
  std::unique_ptr<PrefixFieldIndex> index;
  std::unique_ptr<IndexDriver> d;
};

TEST_F(FieldIndexPrefix, ExactAndPrefixCriteria) {
  EXPECT_EQ(index->FieldName(), "STR03");
  d->Begin();
  d->Add(tag(1, {{2, "a"}}), true);
  d->Add(tag(2, {{2, "AB"}}), true);
  d->Add(tag(3, {{2, "abc"}}), true);
  d->Add(tag(4, {{1, "abc"}}), true);
  d->Add(tag(5, {{1, "ab"}}), true);
  d->Add(tag(6, {{2, "abcd"}}), true);
  d->Add(tag(7, {{2, ""}}), true);      // empty prefix: every non-empty text
  d->Add(tag(8, {{1, ""}}), true);      // empty exact: never
  d->Add(tag(9, {{0, "abc"}}), true);   // action 0 only: indexed, no node
  d->Add(tag(10, {{3, "AbC"}}), true);  // any other non-zero action is a prefix
  d->Add(tag(11, {}), false);
  d->Commit();
  d->CheckSlots();
  EXPECT_FALSE(d->Cached().at(1).Tag().hasstr03());
  EXPECT_EQ(index->NodeIDsOfTag(9)->size(), 0u);
  EXPECT_EQ(index->NodeForValue("abc")->Criteria().size(), 3u);  // tags 3, 4 and 10 share it
  struct Case {
    std::string text;
    Ids want;
  } cases[] = {
      {"abc", {1, 2, 3, 4, 7, 10}},
      {"ABC", {1, 2, 3, 4, 7, 10}},
      {"abcdef", {1, 2, 3, 6, 7, 10}},
      {"ab", {1, 2, 5, 7}},
      {"b", {7}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.text), c.want) << c.text;
}

TEST_F(FieldIndexPrefix, OtherScripts) {
  d->Begin();
  d->Add(tag(1, {{2, "STRASSE"}, {1, "Straße"}}), true);
  d->Add(tag(2, {{2, "ΣΟΦ"}}), true);
  d->Add(tag(3, {{1, "Москва"}}), true);
  d->Add(tag(4, {{2, "東京"}}), true);
  d->Add(tag(5, {{2, "\xff\xfe"}}), true);  // invalid bytes read as U+FFFD both ways
  d->Commit();
  struct Case {
    std::string text;
    Ids want;
  } cases[] = {
      {"strasse 5", {1}}, {"STRASSE", {1}}, {"straße", {1}}, {"STRAßE", {1}}, {"σοφία", {2}},
      {"ΣΟΦΊΑ", {2}},     {"МОСКВА", {3}},  {"москва!", {}}, {"東京都", {4}}, {"\xff\xfe\xfd", {5}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.text), c.want) << c.text;
}

// The text is lowered only as far as the longest value reaches; lowering can change the length
// in bytes (U+1E9E, 3 bytes, lowers to U+00DF, 2 bytes).
TEST_F(FieldIndexPrefix, TextsLongerThanEveryValue) {
  d->Begin();
  d->Add(tag(1, {{1, "aß"}}), true);
  d->Add(tag(2, {{2, "aß"}}), true);
  d->Add(tag(3, {{1, "a"}}), true);
  d->Commit();
  const std::string sharpS = "\u1E9E";
  struct Case {
    std::string text;
    Ids want;
  } cases[] = {
      {"Aß", {1, 2}},
      {"A" + sharpS, {1, 2}},
      {"A" + sharpS + "x", {2}},
      {"A" + sharpS + sharpS, {2}},
      {"A" + sharpS + sharpS + sharpS, {2}},
      {"a", {3}},
      {"A" + std::string(5000, 'x'), {}},
      {"aß" + std::string(5000, 'x'), {2}},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.text), c.want) << c.text.substr(0, 20);
}

TEST_F(FieldIndexPrefix, TransactionsAndNodes) {
  d->Begin();
  d->Add(tag(1, {{2, "Foo"}}), true);
  // A value new in this transaction is not found before the commit.
  EXPECT_EQ(match("foobar"), Ids{});
  d->Commit();
  EXPECT_EQ(match("foobar"), Ids{1});

  // Values differing in case share the node; a new criterion on a known value is seen at once.
  d->Begin();
  d->Add(tag(2, {{1, "foo"}}), true);
  EXPECT_EQ(match("FOO"), (Ids{1, 2}));
  EXPECT_EQ(index->NodeForValue("foo")->Criteria().size(), 2u);
  // After its last tag is deleted a value keeps its key and node; a later tag reuses them.
  d->Delete(1);
  d->Delete(2);
  d->Commit();
  d->CheckSlots();
  EXPECT_EQ(match("foo"), Ids{});
  EXPECT_EQ(index->TreeKeys(), 1u);
  d->Begin();
  d->Add(tag(3, {{2, "FOO"}, {2, "foo"}}), true);  // one value twice: one node id twice
  d->Commit();
  EXPECT_EQ(index->TreeKeys(), 1u);
  EXPECT_EQ(*index->NodeIDsOfTag(3), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(match("food"), Ids{3});

  // A second add without a delete appends the criteria again; the delete clears the tag from the
  // nodes of its last list only.
  d->Begin();
  d->Add(tag(3, {{2, "bar"}}), true);
  d->Commit();
  EXPECT_EQ(match("bar"), Ids{3});
  d->Begin();
  d->Delete(3);
  d->Commit();
  EXPECT_EQ(match("bar"), Ids{});
  EXPECT_EQ(match("foo"), Ids{3});
  EXPECT_EQ(index->Status().dump(),
            R"({"base_status":{"indexed":[0,0],"indexed_count":0,"unindexed":[1,3]}})");
}

TEST_F(FieldIndexPrefix, TransactionProtocol) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A tag without string criteria needs no transaction.
  d->Add(tag(1, {}), false);
  EXPECT_DEATH(d->Add(tag(2, {{2, "x"}}), true), "No transaction open on STR03");
  EXPECT_DEATH(d->Delete(1), "No transaction open on STR03");
  EXPECT_DEATH(index->CommitTransaction(), "No transaction open on STR03");
  index->BeginTransaction();
  EXPECT_DEATH(index->BeginTransaction(), "Transaction already open on STR03");
  index->CommitTransaction();
}

// --- integer indexes -----------------------------------------------------------------------------

FlowTag portTag(uint64_t id, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                bool has = true) {
  FlowTag t;
  t.set_id(id);
  for (const auto& [s, e] : ranges) {
    PortRange* r = t.add_portranges();
    r->set_start(s);
    r->set_end(e);
  }
  t.set_hasports(has);
  return t;
}

Ids matchPort(IndexDriver& d, uint32_t src, uint32_t dst = 0) {
  Flow f;
  f.R().SetL4SrcPort(src);
  f.R().SetL4DstPort(dst);
  return d.Match(0, true, f, FlowScan());
}

TEST(FieldIndexRange, ExpansionLimitAndLargestValue) {
  MapRecycler r;
  auto ix = PortIndex(&r);
  IndexDriver d(ix.get());
  constexpr uint32_t MAX = std::numeric_limits<uint32_t>::max();
  d.Add(portTag(1, {{0, 10000}}), true);  // 10001 values: expanded
  d.Add(portTag(2, {{0, 10001}}), true);  // one more: kept whole
  d.Add(portTag(3, {{MAX - 10000, MAX}}), true);
  d.Add(portTag(4, {{MAX - 20000, MAX}}), true);
  d.Add(portTag(5, {{9, 3}}), true);  // Start > End only: indexed, never matches
  d.Add(portTag(6, {{5, 8}, {7, 12}}), true);
  d.Add(portTag(7, {}), false);
  d.Add(portTag(8, {{1, 2}}, false), false);  // ranges but HasPorts false
  d.CheckSlots();
  EXPECT_FALSE(d.Cached().at(1).Tag().hasports());
  EXPECT_EQ(ix->ValuesByTagID().at(1).size(), 10001u);
  EXPECT_EQ(ix->ValuesByTagID().at(3).size(), 10001u);
  EXPECT_FALSE(ix->RangesByTagID().count(1));
  EXPECT_EQ(ix->RangesByTagID().at(2), (std::vector<Uint32Range>{{0, 10001}}));
  EXPECT_EQ(ix->RangesByTagID().at(4), (std::vector<Uint32Range>{{MAX - 20000, MAX}}));
  EXPECT_TRUE(ix->ValuesByTagID().at(5).empty());
  EXPECT_EQ(ix->ValuesByTagID().at(6).size(), 8u);     // each shared value once
  EXPECT_EQ(ix->TagIDsByValue().Find(7)->Size(), 2u);  // tags 1 and 6; tag 2 is kept whole
  EXPECT_EQ(ix->TagIDsByValue().Find(0)->Size(), 1u);
  EXPECT_EQ(ix->TagIDsByValue().Find(MAX - 10001), nullptr);
  struct Case {
    uint32_t port;
    Ids want;
  } cases[] = {
      {0, {1, 2}},  // 0 is looked up like any other value
      {7, {1, 2, 6}},     {10000, {1, 2}},    {10001, {2}},
      {10002, {}},        {MAX, {3, 4}},      {MAX - 10000, {3, 4}},
      {MAX - 10001, {4}}, {MAX - 20000, {4}}, {MAX - 20001, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchPort(d, c.port), c.want) << c.port;
    Flow f;
    f.R().SetL4DstPort(c.port);
    EXPECT_EQ(d.Match(0, false, f, FlowScan()), c.want) << "destination " << c.port;
  }
}

TEST(FieldIndexRange, DeletesAndSecondAdds) {
  MapRecycler r;
  auto ix = PortIndex(&r);
  IndexDriver d(ix.get());
  d.Add(portTag(1, {{80, 80}, {100, 20000}}), true);
  d.Add(portTag(2, {{80, 81}}), true);
  d.Add(portTag(3, {{80, 80}}), true);
  EXPECT_EQ(std::vector<uint64_t>(ix->TagIDsByValue().Find(80)->begin(),
                                  ix->TagIDsByValue().Find(80)->end()),
            (std::vector<uint64_t>{1, 2, 3}));
  // The last id takes the deleted one's place; a value left without tags is removed.
  d.Delete(1);
  EXPECT_EQ(std::vector<uint64_t>(ix->TagIDsByValue().Find(80)->begin(),
                                  ix->TagIDsByValue().Find(80)->end()),
            (std::vector<uint64_t>{3, 2}));
  EXPECT_FALSE(ix->RangesByTagID().count(1));
  EXPECT_EQ(matchPort(d, 5000), Ids{});
  d.Delete(2);
  EXPECT_EQ(ix->TagIDsByValue().Find(81), nullptr);
  d.CheckSlots();
  // The deleted id stays unindexed at its slot until the slot is reused.
  EXPECT_EQ(ix->UnindexedIDs()[1], 2u);

  // A second add without a delete files the id again under its new values and ranges; the delete
  // takes one occurrence off each value of the second add and every wide range.
  d.Add(portTag(3, {{80, 80}, {90, 90}, {30000, 50000}}), true);
  EXPECT_EQ(ix->TagIDsByValue().Find(80)->Size(), 2u);
  EXPECT_EQ(ix->RangesByTagID().at(3).size(), 1u);
  d.Add(portTag(3, {{80, 80}, {45000, 65535}}), true);
  EXPECT_EQ(ix->TagIDsByValue().Find(80)->Size(), 3u);
  EXPECT_EQ(ix->RangesByTagID().at(3).size(), 2u);  // wide ranges are appended
  d.Delete(3);
  EXPECT_EQ(ix->TagIDsByValue().Find(80)->Size(), 2u);
  EXPECT_EQ(ix->TagIDsByValue().Find(90)->Size(), 1u);
  EXPECT_EQ(matchPort(d, 80), Ids{3});  // left under the earlier adds' values
  EXPECT_EQ(matchPort(d, 90), Ids{3});
  EXPECT_EQ(matchPort(d, 40000), Ids{});  // its wide ranges are gone
  EXPECT_EQ(matchPort(d, 61000), Ids{});
}

TEST(FieldIndexRange, Status) {
  MapRecycler r;
  auto ix = PortIndex(&r);
  IndexDriver d(ix.get());
  d.Add(portTag(4, {{22, 23}, {1024, 65535}}), true);
  const nlohmann::json st = ix->Status();
  EXPECT_EQ(st["tag_ids_by_value"], nlohmann::json::parse(R"({"22":[4],"23":[4]})"));
  EXPECT_EQ(st["values_by_tag_id"], nlohmann::json::parse(R"({"4":[22,23]})"));
  EXPECT_EQ(st["ranges_by_tag_id"].dump(), R"({"4":[{"End":65535,"Start":1024}]})");
}

TEST_F(FieldIndexFlex, Uint64RangeIndexLimits) {
  MapRecycler r;
  auto ix = Int64Index(&r, 2);
  IndexDriver d(ix.get());
  EXPECT_EQ(ix->FieldName(), "int64_02");
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  auto tag = [](uint64_t id, uint64_t s, uint64_t e) {
    FlowTag t;
    t.set_id(id);
    FlexUint64Range* x = t.add_int6402();
    x->set_start(s);
    x->set_end(e);
    t.set_hasint6402(true);
    return t;
  };
  d.Add(tag(1, MAX - 10000, MAX), true);
  d.Add(tag(2, 1ull << 40, MAX), true);
  d.Add(tag(3, 0, 10001), true);
  FlowTag off = tag(4, 0, MAX);
  off.set_hasint6402(false);
  d.Add(off, false);
  d.CheckSlots();
  EXPECT_EQ(ix->ValuesByTagID().at(1).size(), 10001u);
  EXPECT_EQ(ix->RangesByTagID().at(3).size(), 1u);
  struct Case {
    uint64_t v;
    bool column;
    Ids want;
  } cases[] = {
      {MAX, true, {1, 2}},
      {MAX - 10000, true, {1, 2}},
      {MAX - 10001, true, {2}},
      {1ull << 40, true, {2}},
      {(1ull << 40) - 1, true, {}},
      {10001, true, {3}},
      {0, true, {3}},
      {0, false, {3}},  // no column reads as 0
  };
  for (const Case& c : cases) {
    Batch b;
    b.flows.push_back(c.column ? Flow().Cols({{FlexID(2), c.v}}) : Flow());
    b.Finish();
    EXPECT_EQ(d.Match(0, true, b.records[0], b.scan), c.want) << c.v;
    EXPECT_EQ(d.Match(0, false, b.records[0], b.scan), c.want) << c.v;
  }
  d.Delete(2);
  Batch b;
  b.flows.push_back(Flow().Cols({{FlexID(2), MAX}}));
  b.Finish();
  EXPECT_EQ(d.Match(0, true, b.records[0], b.scan), Ids{1});
}

TEST(FieldIndexValue, ExactValues) {
  MapRecycler r;
  auto ix = ProtocolIndex(&r);
  IndexDriver d(ix.get());
  FlowTag a = TagFromText("ID: 1 Protocols: [6, 17, 6]");  // HasProtocols not looked at
  FlowTag b = TagFromText("ID: 2 Protocols: [17] HasProtocols: true");
  FlowTag c = TagFromText("ID: 3 HasProtocols: true");
  d.Add(a, true);
  d.Add(b, true);
  d.Add(c, false);
  d.CheckSlots();
  EXPECT_EQ(ix->ValuesByTagID().at(1), (std::vector<uint32_t>{6, 17}));
  auto proto = [&](uint32_t p) {
    Flow f;
    f.R().SetProtocol(p);
    const Ids src = d.Match(0, true, f, FlowScan());
    EXPECT_EQ(d.Match(0, false, f, FlowScan()), src);
    return src;
  };
  EXPECT_EQ(proto(17), (Ids{1, 2}));
  EXPECT_EQ(proto(6), Ids{1});
  EXPECT_EQ(proto(0), Ids{});
  // The last tag under a value leaves it with an empty list.
  d.Delete(1);
  d.CheckSlots();
  EXPECT_EQ(ix->Status()["tag_ids_by_value"].dump(), R"({"17":[2],"6":[]})");
  EXPECT_EQ(ix->Status()["values_by_tag_id"].dump(), R"({"2":[17]})");
  EXPECT_FALSE(ix->Status().contains("ranges_by_tag_id"));
  EXPECT_EQ(proto(6), Ids{});
}

TEST(FieldIndexBlocks, TileTheRangeExactly) {
  struct Case {
    uint32_t s, e;
  } cases[] = {{0, 0},        {0, 0xFFFFFFFF}, {1, 0xFFFFFFFE},
               {1024, 65535}, {7, 7},          {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    uint64_t next = c.s, blocks = 0;
    ForEachRangeBlock<uint32_t>(c.s, c.e, [&](uint32_t base, size_t len) {
      EXPECT_EQ(base, next);
      const uint64_t size = uint64_t(1) << (32 - len);
      EXPECT_EQ(base % size, 0u) << "not aligned";
      next += size;
      blocks++;
    });
    EXPECT_EQ(next, uint64_t(c.e) + 1);
    EXPECT_LE(blocks, 64u);
  }
  size_t n = 0;
  ForEachRangeBlock<uint64_t>(1, ~0ull - 1, [&](uint64_t, size_t) { n++; });
  EXPECT_EQ(n, 126u);
}

// --- TCP flags -----------------------------------------------------------------------------------

TEST(FieldIndexTCPFlags, FlagBits) {
  MapRecycler r;
  TCPFlagsIndex ix(&r);
  IndexDriver d(&ix);
  EXPECT_EQ(ix.FieldName(), "tcp_flags");
  d.Add(TagFromText("ID: 1 TCPFlags: 18 HasTCPFlags: true"), true);   // SYN and ACK
  d.Add(TagFromText("ID: 2 TCPFlags: 192 HasTCPFlags: true"), true);  // only bits above 32
  d.Add(TagFromText("ID: 3 TCPFlags: 66 HasTCPFlags: true"), true);   // 64 and SYN
  d.Add(TagFromText("ID: 4 TCPFlags: 1"), true);                      // FIN
  d.Add(TagFromText("ID: 5 HasTCPFlags: true"), false);               // 0: no criterion
  d.CheckSlots();
  EXPECT_FALSE(d.Cached().at(1).Tag().hastcpflags());
  auto flags = [&](uint32_t f) {
    Flow x;
    x.R().SetTcpFlags(f);
    const Ids src = d.Match(0, true, x, FlowScan());
    EXPECT_EQ(d.Match(0, false, x, FlowScan()), src);
    return src;
  };
  EXPECT_EQ(flags(2), (Ids{1, 3}));
  EXPECT_EQ(flags(16), Ids{1});
  EXPECT_EQ(flags(18), (Ids{1, 3}));
  EXPECT_EQ(flags(1), Ids{4});
  EXPECT_EQ(flags(0), Ids{});
  EXPECT_EQ(flags(64 | 128), Ids{});
  EXPECT_EQ(flags(255), (Ids{1, 3, 4}));
  EXPECT_EQ(ix.Status()["flags"].dump(),
            R"({"1-FIN":{"4":true},"16-ACK":{"1":true},"2-SYN":{"1":true,"3":true},)"
            R"("32-URG":{},"4-RST":{},"8-PSH":{}})");
  d.Delete(1);
  d.Delete(3);
  for (int b = 0; b < TCPFlagsIndex::FLAG_BITS; b++) {
    EXPECT_FALSE(ix.Flag(b).Contains(1));
    EXPECT_FALSE(ix.Flag(b).Contains(3));
  }
  // A second add without a delete leaves the id in the sets of its old bits.
  d.Add(TagFromText("ID: 4 TCPFlags: 4"), true);
  EXPECT_EQ(flags(1), Ids{4});
  EXPECT_EQ(flags(4), Ids{4});
  d.CheckSlots();
}

// --- server-resolved indexes ---------------------------------------------------------------------

SetsPerTag perTag(const std::map<uint64_t, std::vector<uint32_t>>& m) {
  SetsPerTag out;
  for (const auto& [id, values] : m) {
    auto s = std::make_shared<Uint32Set>();
    for (uint32_t v : values) s->Insert(v);
    out[id] = std::move(s);
  }
  return out;
}

TEST(FieldIndexServer, UpdatesBeforeAndAfterTags) {
  MapRecycler r;
  auto ix = NextHopASNameIndex(&r);
  IndexDriver d(ix.get());
  auto asn = [&](uint32_t src, uint32_t dst, bool source) {
    Flow f;
    f.R().SetSrcNextHopAs(src);
    f.R().SetDstNextHopAs(dst);
    return d.Match(0, source, f, FlowScan());
  };
  // An update for a tag the cache does not hold yet is kept for it.
  ix->UpdateIndex(perTag({{2, {64500, 64501}}}));
  d.Add(TagFromText("ID: 1 NextHopASNames: 'ACME' HasNextHopASNames: true"), true);
  d.Add(TagFromText("ID: 2 NextHopASNames: 'Other' HasNextHopASNames: true"), true);
  d.Add(TagFromText("ID: 3"), false);
  d.CheckSlots();
  EXPECT_FALSE(d.Cached().at(1).Tag().hasnexthopasnames());
  // Tag 1 is not resolved yet: it matches nothing until an update lists it.
  EXPECT_EQ(asn(64500, 7, true), Ids{2});
  EXPECT_EQ(asn(7, 64500, false), Ids{2});
  EXPECT_EQ(asn(7, 64500, true), Ids{});
  ix->UpdateIndex(perTag({{1, {64500}}, {2, {64501}}}));
  EXPECT_EQ(asn(64500, 0, true), Ids{1});
  EXPECT_EQ(asn(64501, 0, true), Ids{2});
  EXPECT_EQ(ix->Status()["server_index"].dump(), R"({"64500":[1],"64501":[2]})");
  EXPECT_EQ(ix->Status()["unindexed_tags"].dump(), R"({"count":1})");
  // A delete does not touch the resolved table; an empty update empties it.
  d.Delete(3);
  EXPECT_EQ(ix->UnindexedTagIDs().Size(), 0u);
  d.Delete(1);
  EXPECT_EQ(asn(64500, 0, true), Ids{1});
  ix->UpdateIndex({});
  EXPECT_EQ(asn(64501, 0, true), Ids{});
  d.CheckSlots();
}

TEST(FieldIndexSNMP, TablesTransactionsAndPredicate) {
  MapRecycler r;
  SNMPInterfaceIndex ix(&r);
  IndexDriver d(&ix);
  EXPECT_EQ(ix.FieldName(), "Interface");
  auto iface = [&](uint32_t in, uint32_t out, bool source) {
    Flow f;
    f.R().SetInputPort(in);
    f.R().SetOutputPort(out);
    return d.Match(0, source, f, FlowScan());
  };
  ClientInterfacesCacheUpdate u;
  // An update before the tags: tag 1 on interfaces 0 and 5, tag 2 listed with none.
  u.add_tagids(1), u.add_snmpids()->add_snmpids(5), u.mutable_snmpids(0)->add_snmpids(0);
  u.add_tagids(2), u.add_snmpids();
  ix.UpdateFromClientInterfacesCacheUpdate(u);
  d.Begin();
  d.Add(TagFromText("ID: 1 HasInterfaceNameRegexes: true"), true);
  d.Add(TagFromText("ID: 2 HasInterfaceNameRegexes: true"), true);
  d.Add(TagFromText("ID: 3 HasInterfaceNameRegexes: true"), true);  // not in the update
  d.Add(TagFromText("ID: 4"), false);
  d.Commit();
  d.CheckSlots();
  EXPECT_FALSE(d.Cached().at(1).Tag().hasinterfacenameregexes());
  EXPECT_EQ(iface(5, 9, true), Ids{1});
  EXPECT_EQ(iface(9, 5, false), Ids{1});
  EXPECT_EQ(iface(0, 9, true), Ids{1});  // interface 0 like any other
  EXPECT_EQ(iface(9, 9, true), Ids{});
  SNMPIDMatcher m = ix.TagMatchesSNMPIDFunc();
  EXPECT_TRUE(m(5, 1));
  EXPECT_FALSE(m(6, 1));
  EXPECT_FALSE(m(5, 2));  // listed with no interfaces: refused everywhere
  EXPECT_TRUE(m(5, 3));   // absent from the update: accepted everywhere
  EXPECT_TRUE(m(5, 4));
  EXPECT_EQ(ix.Status()["tags_with_interface_regexes"].dump(),
            R"({"count":2,"tags":[{"snmp_id_count":2,"snmp_ids":[0,5],"tag_id":1},)"
            R"({"snmp_id_count":0,"snmp_ids":[],"tag_id":2}]})");
  EXPECT_EQ(ix.Status()["tags_without_interface_regexes"].dump(), "[4]");

  // Deleted and added again in one batch: the tag loses its interfaces in both tables until the
  // next update. A predicate taken before keeps the table it was taken from.
  d.Begin();
  d.Delete(1);
  d.Add(TagFromText("ID: 1 HasInterfaceNameRegexes: true"), true);
  EXPECT_TRUE(ix.TagMatchesSNMPIDFunc()(6, 1) == false);  // not committed yet
  d.Commit();
  d.CheckSlots();
  EXPECT_EQ(iface(5, 9, true), Ids{});
  EXPECT_NE(ix.TagIDsForInterfaceID(5), nullptr);  // the interface keeps its (empty) entry
  EXPECT_TRUE(ix.TagMatchesSNMPIDFunc()(6, 1));
  EXPECT_FALSE(m(6, 1));  // the old snapshot is unchanged
  EXPECT_EQ(ix.InterfaceIDsForTagID()->count(1), 0u);

  // A batch without deletes installs the same table.
  const auto before = ix.InterfaceIDsForTagID();
  d.Begin();
  d.Add(TagFromText("ID: 7"), false);
  d.Commit();
  EXPECT_EQ(ix.InterfaceIDsForTagID(), before);

  // The next update brings it back; ResetLocalCache forgets only the tags without patterns.
  ix.UpdateFromClientInterfacesCacheUpdate(u);
  EXPECT_EQ(iface(5, 9, true), Ids{1});
  ix.ResetLocalCache();
  EXPECT_EQ(ix.TagIDsWithoutInterfaceNameRegexes().Size(), 0u);
  EXPECT_EQ(iface(5, 9, true), Ids{1});
  EXPECT_EQ(ix.IndexedTagCount(), 3);
}

// --- concurrent readers --------------------------------------------------------------------------

// Searches run from many workers at once under the cache's read lock: every kind answers four
// tasks asking together as it answers one.
TEST_F(FieldIndexFlex, ConcurrentSearches) {
  MapRecycler r;
  std::vector<std::unique_ptr<TagFieldIndex>> indexes;
  indexes.push_back(StrIndex(&r, 0));
  indexes.push_back(NewFlexInetFieldIndex(0, &r));
  indexes.push_back(PortIndex(&r));
  indexes.push_back(ProtocolIndex(&r));
  indexes.push_back(Int64Index(&r, 0));
  indexes.push_back(NewTCPFlagsIndex(&r));
  auto server = NextHopASNameIndex(&r);
  auto snmp = NewSNMPInterfaceIndex(&r);
  std::vector<TagFieldIndex*> all;
  for (auto& ix : indexes) all.push_back(ix.get());
  all.push_back(server.get());
  all.push_back(snmp.get());

  TagIDStore store(nullptr, "");
  for (TagFieldIndex* ix : all) ix->BeginTransaction();
  ClientInterfacesCacheUpdate u;
  SetsPerTag asns;
  for (uint64_t id = 1; id <= 200; id++) {
    FlowTag t;
    t.set_id(id);
    FlexStringMatch* m = t.add_str00();
    m->set_action(id % 2 ? 1 : 2);
    m->set_value(std::string(1 + id % 4, char('a' + id % 3)));
    auto net = prefix::ParseCIDR("10." + std::to_string(id % 8) + ".0.0/16");
    FlexIPAddress* a = t.add_inet00();
    a->set_ip(std::string(net->IP.begin(), net->IP.end()));
    a->set_ipmask(std::string(net->Mask.begin(), net->Mask.end()));
    PortRange* p = t.add_portranges();
    p->set_start(uint32_t(id % 50));
    p->set_end(uint32_t(id % 50 + (id % 3 ? 5 : 20000)));
    t.set_hasports(true);
    t.add_protocols(uint32_t(id % 7));
    FlexUint64Range* x = t.add_int6400();
    x->set_start(id % 30);
    x->set_end(id % 30 + 3);
    t.set_hasint6400(true);
    t.set_tcpflags(uint32_t(1u << (id % 6)));
    t.set_hasnexthopasnames(true);
    t.set_hasinterfacenameregexes(true);
    ClientFlowTag ct(t);
    const int pos = store.Add(id);
    for (TagFieldIndex* ix : all) ix->AddTag(ct, pos);
    asns[id] = std::make_shared<Uint32Set>(Uint32Set{uint32_t(id % 9)});
    u.add_tagids(id);
    u.add_snmpids()->add_snmpids(uint32_t(id % 11));
  }
  for (TagFieldIndex* ix : all) ix->CommitTransaction();
  server->UpdateIndex(asns);
  snmp->UpdateFromClientInterfacesCacheUpdate(u);

  Batch b;
  for (uint32_t i = 0; i < 64; i++) {
    Flow f;
    f.Cols({{FlexID(12), std::string(1 + i % 5, char('a' + i % 3))},
            {FlexID(29), TypedV4(10, uint8_t(i % 9), 1, 1)},
            {FlexID(0), uint64_t(i % 40)}});
    f.R().SetL4SrcPort(i * 7 % 300), f.R().SetProtocol(i % 8), f.R().SetTcpFlags(i % 64);
    f.R().SetSrcNextHopAs(i % 10), f.R().SetInputPort(i % 12);
    b.flows.push_back(f);
  }
  b.Finish();
  std::vector<std::vector<Ids>> want(all.size());
  for (size_t k = 0; k < all.size(); k++) {
    for (int f = 0; f < 64; f++) {
      TagIDSetPtr m = all[k]->MatchedIDs(f, true, b.records[size_t(f)], b.scan);
      want[k].push_back(ToSet(*m));
      r.RecycleUint64BoolMap(std::move(m));
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 50; round++) {
        for (size_t k = 0; k < all.size(); k++) {
          const int f = (round * 7 + w + int(k)) % 64;
          TagIDSetPtr m = all[k]->MatchedIDs(f, true, b.records[size_t(f)], b.scan);
          if (ToSet(*m) != want[k][size_t(f)]) wrong++;
          r.RecycleUint64BoolMap(std::move(m));
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace flx::tagging
