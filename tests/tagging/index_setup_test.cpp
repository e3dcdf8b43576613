// The fixed list of field indexes (names, order, every fetcher and clearer against records) and
// the tag index over them (fan-out, ordering, searches, status).
#include "tagging/index_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "index_fixtures.h"
#include "tagging/tag_index.h"

namespace flx::tagging::testing {
namespace {

std::vector<std::string> setUpOrder() {
  std::vector<std::string> names;
  char b[16];
  for (int k = 0; k <= 16; k++) snprintf(b, sizeof(b), "STR%02d", k), names.push_back(b);
  for (int k = 0; k <= 4; k++) snprintf(b, sizeof(b), "INET_%02d", k), names.push_back(b);
  for (int k = 0; k <= 5; k++) snprintf(b, sizeof(b), "int%02d", k), names.push_back(b);
  for (int k = 0; k <= 4; k++) snprintf(b, sizeof(b), "int64_%02d", k), names.push_back(b);
  for (const char* n : {"tcp_flags", "port", "protocol", "asn", "vlans", "nexthop_asn", "nexthop",
                        "country", "app_protocol"}) {
    names.push_back(n);
  }
  return names;
}

using IndexSetUp = WithFlexMapping;

TEST_F(IndexSetUp, FortyTwoIndexesInOrder) {
  MapRecycler r;
  std::vector<std::string> got;
  for (const auto& i : SetUpIndexes(&r)) got.emplace_back(i->FieldName());
  EXPECT_EQ(got.size(), FIELD_INDEX_COUNT);
  EXPECT_EQ(got, setUpOrder());
  // A new tag index holds them in the same order, then what is appended.
  TagIndex index(nullptr, "", &r);
  auto snmp = NewSNMPInterfaceIndex(&r);
  index.AppendIndex(snmp.get());
  got.clear();
  for (const TagFieldIndex* i : index.Indexes()) got.emplace_back(i->FieldName());
  std::vector<std::string> want = setUpOrder();
  want.push_back("Interface");
  EXPECT_EQ(got, want);
}

// One row per index: a tag whose only criterion is on the index's field (matching the value 8,
// the text "ABC" or the network 10.1.2.0/24), and what makes a flow's source side satisfy it.
struct Row {
  std::string name;
  FlowTag tag;
  std::function<void(Flow&)> makeSourceMatch;
  bool bothSides;  // the destination search gets the same value
};

std::vector<Row> rows() {
  std::vector<Row> out;
  const auto col = [](int slot, ColValue v) {
    return [slot, v](Flow& f) { f.Cols({{FlexID(slot), v}}); };
  };
  char b[16];
  for (int k = 0; k <= 16; k++) {
    snprintf(b, sizeof(b), "STR%02d", k);
    FlowTag t;
    FlexStringMatch* m = MutableFlexStringMatches(t, FLEX_STR_SLOT + k)->Add();
    m->set_action(1), m->set_value("abc");
    out.push_back({b, t, col(FLEX_STR_SLOT + k, std::string("ABC")), true});
  }
  for (int k = 0; k <= 4; k++) {
    snprintf(b, sizeof(b), "INET_%02d", k);
    FlowTag t;
    FlexIPAddress* a = MutableFlexIPAddresses(t, FLEX_INET_SLOT + k)->Add();
    a->set_ip(std::string{10, 1, 2, 0}), a->set_ipmask(std::string{'\xff', '\xff', '\xff', 0});
    out.push_back({b, t, col(FLEX_INET_SLOT + k, TypedV4(10, 1, 2, 7)), true});
  }
  for (int k = 0; k <= 5; k++) {
    snprintf(b, sizeof(b), "int%02d", k);
    FlowTag t;
    auto* r = MutableFlexUint32Ranges(t, FLEX_INT_SLOT + k)->Add();
    r->set_start(7), r->set_end(9);
    out.push_back({b, t, col(FLEX_INT_SLOT + k, uint32_t(8)), true});
  }
  for (int k = 0; k <= 4; k++) {
    snprintf(b, sizeof(b), "int64_%02d", k);
    FlowTag t;
    auto* r = MutableFlexUint64Ranges(t, FLEX_INT64_SLOT + k)->Add();
    r->set_start(7), r->set_end(9);
    out.push_back({b, t, col(FLEX_INT64_SLOT + k, uint64_t(8)), true});
  }
  out.push_back(
      {"tcp_flags", TagFromText("TCPFlags: 2"), [](Flow& f) { f.R().SetTcpFlags(3); }, true});
  out.push_back({"port", TagFromText("PortRanges { Start: 7 End: 9 }"),
                 [](Flow& f) { f.R().SetL4SrcPort(8); }, false});
  out.push_back(
      {"protocol", TagFromText("Protocols: 8"), [](Flow& f) { f.R().SetProtocol(8); }, true});
  out.push_back({"asn", TagFromText("ASNRanges { Start: 7 End: 9 }"),
                 [](Flow& f) { f.R().SetSrcAs(8); }, false});
  out.push_back({"vlans", TagFromText("VLanRanges { Start: 7 End: 9 }"),
                 [](Flow& f) { f.R().SetVlanIn(8); }, false});
  out.push_back({"nexthop_asn", TagFromText("NextHopASNRanges { Start: 7 End: 9 }"),
                 [](Flow& f) { f.R().SetSrcNextHopAs(8); }, false});
  out.push_back({"nexthop", TagFromText("NextHopV4S: '10.1.2.0/24'"),
                 [](Flow& f) { f.R().SetIpv4SrcNextHop(0x0A010207); }, false});
  out.push_back(
      {"country", TagFromText("Countries: 8"), [](Flow& f) { f.R().SetSrcGeo(8); }, false});
  {
    FlowTag t;
    auto* r = MutableFlexUint32Ranges(t, FLEX_APP_PROTOCOL_SLOT)->Add();
    r->set_start(7), r->set_end(9);
    out.push_back({"app_protocol", t, col(FLEX_APP_PROTOCOL_SLOT, uint32_t(8)), true});
  }
  for (Row& r : out) {
    r.tag.set_id(42);
    UpdateHasBools(r.tag);
  }
  return out;
}

TEST_F(IndexSetUp, EachIndexReadsItsFieldAndClearsItsFlag) {
  const std::vector<Row> table = rows();
  ASSERT_EQ(table.size(), FIELD_INDEX_COUNT);
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    MapRecycler r;
    std::unique_ptr<TagFieldIndex> index;
    for (auto& i : SetUpIndexes(&r)) {
      if (i->FieldName() == row.name) index = std::move(i);
    }
    ASSERT_NE(index, nullptr);
    // The tag's own test checks the criterion before indexing, nothing after.
    ClientFlowTag tag(row.tag);
    EXPECT_EQ(tag.ActiveFieldCount(), 1);
    index->BeginTransaction();
    index->AddTag(tag, 0);
    index->MarkAsIndexed(tag);
    index->CommitTransaction();
    tag.UpdateFlexibleFlowColumnsBitmask();
    EXPECT_EQ(tag.ActiveFieldCount(), 0);
    EXPECT_EQ(index->IndexedTagCount(), 1);

    Batch b;
    b.flows.resize(2);
    row.makeSourceMatch(b.flows[1]);
    b.Finish();
    const auto match = [&](int f, bool src) {
      TagIDSet s;
      index->AddMatchedIDs(f, src, b.records[size_t(f)], b.scan, s);
      // A kind that also answers by slot gives the same answer: slot 0 holds the tag.
      std::vector<uint64_t> slots(1, 0);
      if (index->AddMatchedSlots(f, src, b.records[size_t(f)], b.scan, slots)) {
        EXPECT_EQ(slots[0], s.Contains(42) ? 1u : 0u);
      }
      return ToSet(s);
    };
    const std::set<uint64_t> hit = {42}, none;
    EXPECT_EQ(match(0, true), none);
    EXPECT_EQ(match(0, false), none);
    EXPECT_EQ(match(1, true), hit);
    EXPECT_EQ(match(1, false), row.bothSides ? hit : none);
    // The destination search reads the destination field.
    if (!row.bothSides) {
      Batch d;
      d.flows.resize(1);
      row.makeSourceMatch(d.flows[0]);
      record::Record& rec = d.flows[0].R();
      // Mirror the source value into the destination field and clear the source.
      rec.SetL4DstPort(rec.L4SrcPort()), rec.SetL4SrcPort(0);
      rec.SetDstAs(rec.SrcAs()), rec.SetSrcAs(0);
      rec.SetVlanOut(rec.VlanIn()), rec.SetVlanIn(0);
      rec.SetDstNextHopAs(rec.SrcNextHopAs()), rec.SetSrcNextHopAs(0);
      rec.SetIpv4DstNextHop(rec.Ipv4SrcNextHop()), rec.SetIpv4SrcNextHop(0);
      rec.SetDstGeo(rec.SrcGeo()), rec.SetSrcGeo(0);
      d.Finish();
      TagIDSet s, t;
      index->AddMatchedIDs(0, false, d.records[0], d.scan, s);
      index->AddMatchedIDs(0, true, d.records[0], d.scan, t);
      EXPECT_EQ(ToSet(s), hit);
      EXPECT_EQ(ToSet(t), none);
    }
  }
}

TEST_F(IndexSetUp, FlagsAndAbsentValues) {
  MapRecycler r;
  auto indexes = SetUpIndexes(&r);
  const auto byName = [&](std::string_view n) -> TagFieldIndex& {
    for (auto& i : indexes)
      if (i->FieldName() == n) return *i;
    ADD_FAILURE() << n;
    return *indexes[0];
  };
  // Port ranges without HasPorts: not constrained; protocols without HasProtocols: constrained.
  ClientFlowTag ports(TagFromText("ID: 1 PortRanges { Start: 1 End: 2 }"));
  byName("port").AddTag(ports, 0);
  EXPECT_EQ(byName("port").IndexedTagCount(), 0);
  ClientFlowTag protos(TagFromText("ID: 1 Protocols: 6"));
  byName("protocol").AddTag(protos, 0);
  EXPECT_EQ(byName("protocol").IndexedTagCount(), 1);
  // A flow without the column: "int00" reads 0, "STR00" reads "".
  ClientFlowTag zero(TagFromText("ID: 1 HasInt00: true Int00 { Start: 0 End: 3 }"));
  byName("int00").AddTag(zero, 0);
  Batch b;
  b.flows.resize(1);
  b.Finish();
  TagIDSet s;
  byName("int00").AddMatchedIDs(0, true, b.records[0], b.scan, s);
  EXPECT_EQ(ToSet(s), std::set<uint64_t>{1});
}

TEST(IndexSetUpNextHop, TypedAddress) {
  TypedAddressBuffer buf;
  Flow f;
  f.R().SetIpv4SrcNextHop(0x0A010203);
  auto v = TypedNextHop(true, f, buf);
  std::vector<uint8_t> want(17, 0);
  want[0] = 4, want[1] = 10, want[2] = 1, want[3] = 2, want[4] = 3;
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), want);
  // No IPv4 and no IPv6 next hop: the lone family byte.
  v = TypedNextHop(false, f, buf);
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), std::vector<uint8_t>{6});
  // IPv6 next hop (an IPv4 one of the same side wins when both are set).
  const std::vector<uint8_t> six = V6Bytes({0x20, 0x01, 0x0d, 0xb8}, 1);
  f.R().SetIpv6DstNextHop(six);
  v = TypedNextHop(false, f, buf);
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(v[0], 6);
  EXPECT_TRUE(std::equal(six.begin(), six.end(), v.begin() + 1));
  f.R().SetIpv6SrcNextHop(six);
  EXPECT_EQ(TypedNextHop(true, f, buf)[0], 4);
}

TEST(IndexSetUpDeathTest, StringSlotOutOfRange) {
  EXPECT_DEATH(getFlexColFuncs(11), "Unimplemented flexible string column handler for index 11");
  EXPECT_DEATH(getFlexColFuncs(29), "Unimplemented flexible string column handler for index 29");
}

// --- the tag index -----------------------------------------------------------------------------

class TagIndexTest : public WithFlexMapping {
 protected:
  std::set<uint64_t> search(const TagIndex& index, const record::FLX& flow, bool src) {
    Batch b;
    b.flows.resize(1);
    b.Finish();
    TagIDSetPtr s = src ? index.SearchSource(0, flow, b.scan) : index.SearchDest(0, flow, b.scan);
    std::set<uint64_t> out = ToSet(*s);
    r_.RecycleUint64BoolMap(std::move(s));
    return out;
  }
  void add(TagIndex& index, const std::string& text) {
    tags_.emplace_back(std::make_unique<ClientFlowTag>(TagFromText(text)));
    index.AddTag(*tags_.back());
  }
  MapRecycler r_;
  std::vector<std::unique_ptr<ClientFlowTag>> tags_;
};

TEST_F(TagIndexTest, CandidatesAndOrder) {
  TagIndex index(nullptr, "", &r_);
  Flow f;
  f.R().SetL4SrcPort(80), f.R().SetProtocol(6);
  // Empty store: nothing, no index active.
  EXPECT_EQ(search(index, f, true), std::set<uint64_t>{});
  // Tags that no index constrains: every one of them.
  index.BeginTransaction();
  add(index, "ID: 1 Tag: 'a'");
  add(index, "ID: 2 Tag: 'b' HasMACs: true MACs: 5");
  index.CommitTransaction();
  EXPECT_TRUE(index.ActiveIndexes().empty());
  EXPECT_EQ(search(index, f, true), (std::set<uint64_t>{1, 2}));
  // Constrained tags: only those the flow satisfies, plus the unconstrained ones.
  index.BeginTransaction();
  add(index, "ID: 3 HasPorts: true PortRanges { Start: 80 End: 80 } Protocols: 6");
  add(index, "ID: 4 HasPorts: true PortRanges { Start: 443 End: 443 }");
  add(index, "ID: 5 Protocols: 6");
  add(index, "ID: 6 Protocols: 17");
  index.CommitTransaction();
  ASSERT_EQ(index.ActiveIndexes().size(), 2u);
  EXPECT_EQ(index.ActiveIndexes()[0]->FieldName(), "protocol");  // 3 tags before 2
  EXPECT_EQ(index.ActiveIndexes()[1]->FieldName(), "port");
  EXPECT_EQ(search(index, f, true), (std::set<uint64_t>{1, 2, 3, 5}));
  // The destination port is 0: tag 3 fails there.
  EXPECT_EQ(search(index, f, false), (std::set<uint64_t>{1, 2, 5}));
  // The cleared flags: tag 3's own test has nothing left.
  EXPECT_EQ(tags_[2]->ActiveFieldCount(), 0);
  EXPECT_EQ(tags_[1]->ActiveFieldCount(), 1);  // MACs are no index's
  // A delete frees the slot everywhere; the next add takes it.
  index.BeginTransaction();
  const int pos = index.DeleteTag(3);
  EXPECT_EQ(index.DeleteTag(3), -1);
  add(index, "ID: 7 Tag: 'c'");
  index.CommitTransaction();
  EXPECT_EQ(index.Store().PositionOf(7), pos);
  EXPECT_EQ(search(index, f, true), (std::set<uint64_t>{1, 2, 5, 7}));
}

TEST_F(TagIndexTest, LaterIndexKeepsNothing) {
  TagIndex index(nullptr, "", &r_);
  index.BeginTransaction();
  add(index, "ID: 1 Protocols: 6 HasPorts: true PortRanges { Start: 1 End: 1 }");
  add(index, "ID: 2 Protocols: 6 HasPorts: true PortRanges { Start: 2 End: 2 }");
  add(index, "ID: 3 Protocols: 6 HasASNs: true ASNRanges { Start: 1 End: 1 }");
  index.CommitTransaction();
  Flow f;
  f.R().SetProtocol(6), f.R().SetL4SrcPort(3), f.R().SetSrcAs(1);
  EXPECT_EQ(search(index, f, true), std::set<uint64_t>{3});
  f.R().SetSrcAs(2);
  EXPECT_EQ(search(index, f, true), std::set<uint64_t>{});
}

TEST_F(TagIndexTest, Status) {
  TagIndex index(nullptr, "", &r_);
  index.BeginTransaction();
  add(index, "ID: 9 Protocols: 6");
  add(index, "ID: 8");
  index.CommitTransaction();
  const nlohmann::json s = index.Status();
  EXPECT_EQ(s["tagid_store"]["store"], (std::vector<uint64_t>{9, 8}));
  EXPECT_EQ(s["tagid_store"]["tag_count"], 2);
  EXPECT_EQ(s["active_indexes"]["count"], 1);
  EXPECT_EQ(s["active_indexes"]["names"], std::vector<std::string>{"protocol"});
  EXPECT_EQ(s["active_indexes"]["statuses"]["protocol"]["name"], "protocol");
  EXPECT_EQ(s["active_indexes"]["statuses"]["protocol"]["details"]["base_status"]["indexed"],
            (std::vector<uint64_t>{9, 0}));
}

}  // namespace
}  // namespace flx::tagging::testing
