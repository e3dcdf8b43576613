#include "flow/columns.h"

#include <gtest/gtest.h>

#include "flow/noop.h"

namespace flx::flow {
namespace {

runtime::Logger& quietLog() {
  static runtime::Logger log(runtime::Level::Off);
  return log;
}

TEST(CustomColumnTest, LookupIsExactAndDumpUpperCases) {
  auto cc = NewCustomColumn({{"INT02", 7}, {"int00", 9}, {"src_network_bndry", 11}});
  struct {
    const char* name;
    uint32_t id;
    bool found;
  } cases[] = {{"INT02", 7, true},
               {"int02", 0, false},
               {"src_network_bndry", 11, true},
               {"SRC_NETWORK_BNDRY", 0, false},
               {"", 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(cc->LookupColumn(c.name), std::make_pair(c.id, c.found)) << c.name;
  }
  auto dump = cc->Dump();
  EXPECT_EQ(dump.at("INT00"), 9u);
  EXPECT_EQ(dump.at("SRC_NETWORK_BNDRY"), 11u);
  EXPECT_EQ(dump.count("int00"), 0u);
  EXPECT_EQ(NewCustomColumn({{"straße", 1}})->Dump().count("STRASSE") +
                NewCustomColumn({{"é", 1}})->Dump().count("É"),
            1u);  // full Unicode upper-casing of one code point at a time
}

TEST(ExtensibleColumnSetTest, ListFormKeepsOnlyKnownColumns) {
  ColumnMap m = {{"INT02", 102}};
  auto set = NewExtensibleColumnSetFromJson(
      R"([{"enterprise":0,"element_id":89,"custom_column":"INT02","dimension_label":"Forwarding Status","original_type":"unsigned8","metadata":{}},
          {"enterprise":0,"element_id":47,"custom_column":"INET_00","dimension_label":"MPLS Forwarding Address","original_type":"ipv4Address","metadata":{}}])",
      m, quietLog());
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->AllColumns().size(), 1u);
  EXPECT_EQ((*set)->LookupColumn(0, 89), std::make_pair(102u, true));
  EXPECT_EQ((*set)->LookupColumn(0, 47), std::make_pair(0u, false));
  EXPECT_EQ((*set)->LookupColumnByName("Forwarding Status"), std::make_pair(102u, true));
  const ExtensibleColumn& c = (*set)->ColumnById(102);
  EXPECT_EQ(c.Label, "Forwarding Status");
  EXPECT_EQ(c.IpfixType, "unsigned8");
  EXPECT_EQ((*set)->ColumnById(5).ColumnName, "");
  EXPECT_TRUE((*set)->ColumnsByField(0, 47).empty());
}

TEST(ExtensibleColumnSetTest, OneElementFeedsColumnsInOrder) {
  ColumnMap m = {{"INT03", 3}, {"INT04", 4}};
  auto set = NewExtensibleColumnSetFromJson(
      R"([{"enterprise":0,"element_id":70,"custom_column":"INT03","dimension_label":"L1","metadata":{"bitfield":"0:20"}},
          {"ENTERPRISE":0,"Element_Id":70,"custom_column":"INT04","dimension_label":"L1 EXP","metadata":{"bitfield":"20:23","metric_type":"sum"}}])",
      m, quietLog());
  ASSERT_TRUE(set.ok()) << set.error().message();
  const auto& cols = (*set)->ColumnsByField(0, 70);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].ColumnName, "INT03");
  EXPECT_EQ(cols[1].ColumnName, "INT04");
  EXPECT_EQ((*set)->LookupColumn(0, 70), std::make_pair(3u, true));
  EXPECT_TRUE(cols[0].Bitfield);
  EXPECT_EQ(cols[0].Low, 0);
  EXPECT_EQ(cols[0].High, 20);
  EXPECT_EQ(cols[1].Low, 20);
  EXPECT_EQ(cols[1].High, 23);
  EXPECT_EQ(cols[1].MetricType, "sum");
  EXPECT_EQ(cols[0].MetricType, "");
}

TEST(ExtensibleColumnSetTest, LaterLabelWins) {
  ColumnMap m = {{"A", 1}, {"B", 2}};
  auto set = NewExtensibleColumnSetFromJson(
      R"([{"element_id":1,"custom_column":"A","dimension_label":"X"},
          {"element_id":2,"custom_column":"B","dimension_label":"X"}])",
      m, quietLog());
  ASSERT_TRUE(set.ok());
  EXPECT_EQ((*set)->LookupColumnByName("X"), std::make_pair(2u, true));
  EXPECT_EQ((*set)->AllColumns().size(), 2u);
}

TEST(ExtensibleColumnSetTest, MetadataFields) {
  struct {
    const char* metadata;
    bool bitfield;
    uint8_t low, high;
    const char* metricType;
  } cases[] = {
      {R"({"bitfield":"3:9"})", true, 3, 9, ""},
      {R"({"bitfield":"9:3"})", true, 9, 3, ""},  // no order check
      {R"({"bitfield":"1:256"})", false, 0, 0, ""},
      {R"({"bitfield":"x:2"})", false, 0, 0, ""},
      {R"({"bitfield":"5"})", false, 0, 0, ""},
      {R"({"bitfield":"1:2:3"})", false, 0, 0, ""},
      {R"({"bitfield":5})", false, 0, 0, ""},
      {R"({"metric_type":"sum"})", false, 0, 0, "sum"},
      {R"({"metric_type":7})", false, 0, 0, ""},
      {"", false, 0, 0, ""},
      {"null", false, 0, 0, ""},
      {"[1]", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    ExtensibleColumn col =
        NewExtensibleColumn("lbl", "INT00", 0, 1, "unsigned8", c.metadata, quietLog());
    EXPECT_EQ(col.Bitfield, c.bitfield) << c.metadata;
    EXPECT_EQ(col.Low, c.low) << c.metadata;
    EXPECT_EQ(col.High, c.high) << c.metadata;
    EXPECT_EQ(col.MetricType, c.metricType) << c.metadata;
    EXPECT_TRUE(col.Metadata.is_object()) << c.metadata;
    EXPECT_EQ(col.Label, "lbl");
    EXPECT_EQ(col.ColumnId, 0u);
  }
}

TEST(ExtensibleColumnSetTest, OldFormHasNoLabelOrIdIndex) {
  ColumnMap m = {{"INT02", 102}, {"INT05", 105}};
  auto set = ExtensibleColumnSetFromOldJson(R"({"0":{"89":"INT02","90":"NOPE"},"9":{"1":"INT05"}})",
                                            m, quietLog());
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->LookupColumn(0, 89), std::make_pair(102u, true));
  EXPECT_EQ((*set)->LookupColumn(9, 1), std::make_pair(105u, true));
  EXPECT_EQ((*set)->LookupColumn(0, 90), std::make_pair(0u, false));
  ASSERT_EQ((*set)->ColumnsByField(0, 89).size(), 1u);
  EXPECT_EQ((*set)->ColumnsByField(0, 89)[0].Label, "");
  EXPECT_FALSE((*set)->ColumnsByField(0, 89)[0].Bitfield);
  EXPECT_EQ((*set)->LookupColumnByName(""), std::make_pair(0u, false));
  EXPECT_EQ((*set)->ColumnById(102).ColumnName, "");
  EXPECT_EQ((*set)->AllColumns().size(), 2u);
}

TEST(ExtensibleColumnSetTest, RejectedTexts) {
  ColumnMap m = {{"INT02", 102}};
  struct {
    const char* text;
    bool oldForm;
  } cases[] = {
      {R"({"0":{"89":"INT02"}})", false},                            // list form, not an array
      {R"([{"element_id":70000,"custom_column":"INT02"}])", false},  // does not fit 16 bits
      {R"([{"element_id":-1,"custom_column":"INT02"}])", false},
      {R"([{"element_id":"89","custom_column":"INT02"}])", false},
      {R"([{"custom_column":5}])", false},
      {R"([{"metadata":"{}"}])", false},
      {R"([{"enterprise":0,)", false},
      {R"({"abc":{"89":"INT02"}})", true},
      {R"({"0":{"70000":"INT02"}})", true},
      {R"({"4294967296":{"1":"INT02"}})", true},
      {R"({"0":{"89":5}})", true},
      {R"({"0":"INT02"})", true},
      {R"([])", true},
  };
  for (const auto& c : cases) {
    auto set = c.oldForm ? ExtensibleColumnSetFromOldJson(c.text, m, quietLog())
                         : NewExtensibleColumnSetFromJson(c.text, m, quietLog());
    EXPECT_FALSE(set.ok()) << c.text;
  }
}

TEST(ExtensibleColumnSetTest, EmptySetFindsNothing) {
  auto set = EmptyExtensibleColumnSet();
  EXPECT_TRUE(set->AllColumns().empty());
  EXPECT_TRUE(set->ColumnsByField(0, 89).empty());
  EXPECT_EQ(set->LookupColumn(0, 89), std::make_pair(0u, false));
  EXPECT_EQ(set->LookupColumnByName("x"), std::make_pair(0u, false));
  EXPECT_EQ(NewCustomColumn({})->LookupColumn("INT00"), std::make_pair(0u, false));
}

TEST(NoOpTest, YieldsNothing) {
  NoOp a(quietLog(), "1:dev:2");
  ClientFlowControl ctl;
  std::vector<uint8_t> some = {1, 2, 3};
  for (auto d : {std::span<const uint8_t>(), std::span<const uint8_t>(some)}) {
    DecodeResult r = a.Decode(d, &ctl);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.records.empty());
  }
  a.Cleanup();
  EXPECT_FALSE(a.Decode(some, &ctl).ok);  // still answers after Cleanup
}

}  // namespace
}  // namespace flx::flow
