#include "client/columns.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "client/startstop.h"
#include "record/flx.h"

namespace flx::client {
namespace {

runtime::Logger& quietLog() {
  static runtime::Logger log(runtime::Level::Off);
  return log;
}

const char* MPLS_NAMES =
    "INT00=10,INT01=11,INT02=12,INT03=13,INT04=14,INT05=15,INT06=16,INET_00=20";

TEST(ColumnsFromFlagsTest, CustomColumns) {
  struct {
    const char* flag;
    std::vector<std::pair<const char*, uint32_t>> found;
    std::vector<const char*> missing;
    const char* err;
  } cases[] = {
      {"A=1,B,C=3", {{"A", 1}, {"C", 3}}, {"B"}, ""},
      {"A=1,A=2", {{"A", 2}}, {}, ""},
      {"a=1,A=2", {{"a", 1}, {"A", 2}}, {}, ""},
      {"src_network_bndry=7", {{"src_network_bndry", 7}}, {"SRC_NETWORK_BNDRY"}, ""},
      {"B,C", {}, {"B", "C"}, ""},
      {"", {}, {"A"}, ""},
      {"A=x", {}, {}, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"A=", {}, {}, "strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ColumnsFromFlags(c.flag, "", quietLog());
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.flag;
      EXPECT_EQ(r.error().message(), c.err) << c.flag;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.flag << ": " << r.error().message();
    for (const auto& [name, id] : c.found) {
      EXPECT_EQ(r->customColumns->LookupColumn(name), std::make_pair(id, true)) << c.flag;
    }
    for (const char* name : c.missing) {
      EXPECT_FALSE(r->customColumns->LookupColumn(name).second) << c.flag << " " << name;
    }
    EXPECT_TRUE(r->extensibleColumns->AllColumns().empty());
  }
}

TEST(ColumnsFromFlagsTest, ExtensibleColumns) {
  struct {
    const char* name;
    const char* customCols;
    const char* ext;
    size_t columns;
    uint32_t enterprise;
    uint16_t field;
    uint32_t firstId;  // id of the pair's first column, 0 when the pair has none
  } cases[] = {
      {"old form", "INT02=12,X=5", R"({"0":{"89":"INT02"},"9":{"4":"X"}})", 2, 9, 4, 5},
      {"names the lookup lacks are left out", "INT02=12", R"({"0":{"89":"INT02","90":"NOPE"}})", 1,
       0, 90, 0},
      {"element 70 brings the MPLS set", MPLS_NAMES, R"({"0":{"70":"INT03","89":"INT02"}})", 8, 0,
       71, 15},
      {"MPLS set against a partial map", "INT03=13,INT04=14", R"({"0":{"70":"INT03"}})", 2, 0, 70,
       13},
      {"bad JSON leaves no extensible columns", "INT02=12", R"({"abc":{"89":"INT02"}})", 0, 0, 89,
       0},
      {"no custom columns: extensible columns not read", "", R"({"0":{"89":"INT02"}})", 0, 0, 89,
       0},
  };
  for (const auto& c : cases) {
    auto r = ColumnsFromFlags(c.customCols, c.ext, quietLog());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->extensibleColumns->AllColumns().size(), c.columns) << c.name;
    auto [id, ok] = r->extensibleColumns->LookupColumn(c.enterprise, c.field);
    EXPECT_EQ(id, c.firstId) << c.name;
    EXPECT_EQ(ok, c.firstId != 0) << c.name;
  }
}

TEST(ColumnsFromFlagsTest, BuiltinMplsColumns) {
  auto r = ColumnsFromFlags(MPLS_NAMES, R"({"0":{"70":"INT03"}})", quietLog());
  ASSERT_TRUE(r.ok());
  const auto& set = *r->extensibleColumns;
  struct {
    uint16_t field;
    const char* column;
    const char* label;
    const char* type;
    bool bitfield;
    uint8_t low, high;
  } rows[] = {
      {46, "INT00", "MPLS Forwarding Type", "unsigned8", false, 0, 0},
      {47, "INET_00", "MPLS Forwarding Address", "ipv4Address", false, 0, 0},
      {91, "INT01", "MPLS Forwarding Address Prefix Length", "unsigned8", false, 0, 0},
      {70, "INT03", "MPLS Label 1", "octetArray", true, 0, 20},
      {70, "INT04", "MPLS Label 1 EXP", "octetArray", true, 20, 23},
      {71, "INT05", "MPLS Label 2", "octetArray", true, 0, 20},
      {71, "INT06", "MPLS Label 2 EXP", "octetArray", true, 20, 23},
      {89, "INT02", "Forwarding Status", "unsigned8", false, 0, 0},
  };
  for (const auto& row : rows) {
    auto [id, ok] = set.LookupColumnByName(row.label);
    ASSERT_TRUE(ok) << row.label;
    const flow::ExtensibleColumn& c = set.ColumnById(id);
    EXPECT_EQ(c.ColumnName, row.column);
    EXPECT_EQ(c.Field, row.field);
    EXPECT_EQ(c.Enterprise, 0u);
    EXPECT_EQ(c.IpfixType, row.type);
    EXPECT_EQ(c.Bitfield, row.bitfield) << row.label;
    EXPECT_EQ(c.Low, row.low) << row.label;
    EXPECT_EQ(c.High, row.high) << row.label;
  }
  ASSERT_EQ(set.ColumnsByField(0, 70).size(), 2u);
  EXPECT_EQ(set.ColumnsByField(0, 70)[0].ColumnName, "INT03");
}

TEST(CustomsTest, SetAppendsKnownNamesAfterExistingEntries) {
  record::Record rec = record::NewFLX();
  record::Custom_List old = record::NewCustomList(rec.Seg(), 2);
  old.At(0).SetId(1);
  old.At(0).Value().SetUint32Val(111);
  old.At(1).SetId(2);
  old.At(1).Value().SetStrVal("two");
  rec.SetCustom(old);

  auto lookup =
      flow::NewCustomColumn({{"U64", 30}, {"ADDR", 31}, {"U8", 32}, {"U16", 33}, {"TXT", 34}});
  Customs cs;
  cs.Add("U64", uint64_t{1} << 40);
  cs.Add("ADDR", std::vector<uint8_t>{4, 10, 0, 0, 1});
  cs.Add("U8", uint8_t{8});
  cs.Add("U16", uint16_t{16});
  cs.Add("TXT", std::string("first"));
  cs.Add("TXT", std::string("text"));  // replaces
  cs.Add("UNKNOWN", uint32_t{5});
  cs.Set(lookup.get(), rec);

  record::Custom_List list = rec.Custom();
  ASSERT_EQ(list.Len(), 7u);
  EXPECT_EQ(list.At(0).Id(), 1u);
  EXPECT_EQ(list.At(0).Value().Uint32Val(), 111u);
  EXPECT_EQ(list.At(1).Value().StrVal(), "two");
  std::map<uint32_t, record::Custom> byId;
  for (uint32_t i = 2; i < list.Len(); i++) byId[list.At(i).Id()] = list.At(i);
  ASSERT_EQ(byId.size(), 5u);
  EXPECT_EQ(byId[30].Value().Which(), record::CustomValue_Which::UINT64_VAL);
  EXPECT_EQ(byId[30].Value().Uint64Val(), uint64_t{1} << 40);
  EXPECT_EQ(byId[31].Value().Which(), record::CustomValue_Which::ADDR_VAL);
  EXPECT_EQ(byId[31].Value().AddrVal().size(), 5u);
  EXPECT_EQ(byId[32].Value().Uint8Val(), 8);
  EXPECT_EQ(byId[33].Value().Uint16Val(), 16);
  EXPECT_EQ(byId[34].Value().StrVal(), "text");
  EXPECT_FALSE(byId[34].IsDimension());

  Customs none;
  none.Set(nullptr, rec);
  EXPECT_EQ(rec.Custom().Len(), 7u);
}

TEST(StartStopTest, LogStartStopLetsExceptionsThrough) {
  bool ran = false;
  LogStartStop(quietLog(), "step", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(LogStartStop(quietLog(), "step", [] { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(StartStopTest, SleepContext) {
  runtime::ManualClock clock;
  std::stop_source done;
  done.request_stop();
  EXPECT_EQ(SleepContext(done.get_token(), std::chrono::hours(1), clock).message(),
            "context canceled");

  std::stop_source live;
  runtime::Error result = runtime::Error("not run");
  std::thread t([&] { result = SleepContext(live.get_token(), std::chrono::seconds(5), clock); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  t.join();
  EXPECT_TRUE(result.ok());

  std::stop_source cancel;
  std::thread t2([&] { result = SleepContext(cancel.get_token(), std::chrono::hours(1), clock); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.request_stop();
  t2.join();
  EXPECT_EQ(result.message(), "context canceled");
}

}  // namespace
}  // namespace flx::client
