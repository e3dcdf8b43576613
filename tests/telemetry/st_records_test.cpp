// Interface counters to flow records: the record's fixed fields, which counters get an entry,
// the kinds of the entries, and column sets that lack columns.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "telemetry/st/records.h"

namespace flx::telemetry::st {
namespace {

// Every column of the table plus APP_PROTOCOL, with ids far from the table's order.
flow::ColumnMap fullColumns() {
  flow::ColumnMap m{{"APP_PROTOCOL", 700}};
  for (size_t i = 0; i < ST_APP_COLS.size(); i++) {
    m[std::string(ST_APP_COLS[i].column)] = uint32_t(100 + 7 * i);
  }
  return m;
}

struct Entry {
  record::CustomValue_Which kind;
  uint64_t value;
  bool operator==(const Entry&) const = default;
};

std::map<uint32_t, Entry> entries(const record::FLX& r) {
  std::map<uint32_t, Entry> out;
  record::Custom_List l = r.Custom();
  for (uint32_t i = 0; i < l.Len(); i++) {
    record::CustomValue v = l.At(i).Value();
    const auto w = v.Which();
    out[l.At(i).Id()] = {
        w, w == record::CustomValue_Which::UINT32_VAL ? v.Uint32Val() : v.Uint64Val()};
  }
  EXPECT_EQ(out.size(), l.Len()) << "an id written twice";
  return out;
}

constexpr auto U32 = record::CustomValue_Which::UINT32_VAL;
constexpr auto U64 = record::CustomValue_Which::UINT64_VAL;

TEST(STRecords, TableAndIndex) {
  struct Case {
    std::string_view counter, column;
    bool u32;
  };
  const Case cases[] = {
      {"in-octets", "INT64_00", false},
      {"in-unicast-pkts", "INT64_01", false},
      {"out-octets", "INT64_02", false},
      {"out-unicast-pkts", "INT64_03", false},
      {"in-errors", "INT00", true},
      {"out-errors", "INT01", true},
      {"in-discards", "INT64_04", false},
      {"out-discards", "INT64_05", false},
      {"out-multicast-pkts", "INT64_06", false},
      {"out-broadcast-pkts", "INT64_07", false},
      {"in-multicast-pkts", "INT64_08", false},
      {"in-broadcast-pkts", "INT64_09", false},
  };
  for (const Case& c : cases) {
    const int i = CounterIndex(c.counter);
    ASSERT_GE(i, 0) << c.counter;
    EXPECT_EQ(ST_APP_COLS[i].column, c.column) << c.counter;
    EXPECT_EQ(ST_APP_COLS[i].u32, c.u32) << c.counter;
  }
  for (std::string_view no : {"", "high-speed", "ifindex", "IN-OCTETS", "in-octets ", "carrier"}) {
    EXPECT_EQ(CounterIndex(no), -1) << no;
  }
}

TEST(STRecords, FixedFieldsAndEveryCounter) {
  auto cols = flow::NewCustomColumn(fullColumns());
  CounterColumns cc = CounterColumns::Lookup(cols.get());
  CounterDeltas d;
  for (size_t i = 0; i < ST_COUNTERS; i++) d.Set(i, 1000 + i);
  record::Record r = CounterRecord(cc, 517, d);

  EXPECT_EQ(r.Protocol(), 30u);
  EXPECT_EQ(r.SampleRate(), 1u);
  EXPECT_TRUE(r.SampleAdj());
  EXPECT_EQ(r.InputPort(), 517u);
  EXPECT_EQ(r.OutputPort(), 517u);
  // Nothing else is set: no times, addresses, counts or device.
  EXPECT_EQ(r.Timestamp(), 0);
  EXPECT_EQ(r.InBytes(), 0u);
  EXPECT_EQ(r.InPkts(), 0u);
  EXPECT_EQ(r.DeviceId(), 0u);
  EXPECT_EQ(r.Ipv4SrcAddr(), 0u);

  std::map<uint32_t, Entry> want{{700, {U32, 6}}};
  for (size_t i = 0; i < ST_COUNTERS; i++) {
    want[uint32_t(100 + 7 * i)] = {ST_APP_COLS[i].u32 ? U32 : U64, 1000 + i};
  }
  EXPECT_EQ(entries(r), want);
}

// Which entries a record gets, by column set and deltas.
TEST(STRecords, EntriesByColumnsAndDeltas) {
  const uint32_t inOct = 100, inErr = 100 + 7 * 4, inDisc = 100 + 7 * 6;
  struct Case {
    std::string name;
    std::vector<std::string> dropColumns;
    std::vector<std::pair<std::string_view, uint64_t>> deltas;
    std::map<uint32_t, Entry> want;
  };
  const std::vector<Case> cases = {
      {"no deltas: APP_PROTOCOL only", {}, {}, {{700, {U32, 6}}}},
      {"first minute: zeros",
       {},
       {{"in-octets", 0}, {"in-errors", 0}},
       {{700, {U32, 6}}, {inOct, {U64, 0}}, {inErr, {U32, 0}}}},
      {"in-errors keeps its low 32 bits",
       {},
       {{"in-errors", 4294967297ull}},
       {{700, {U32, 6}}, {inErr, {U32, 1}}}},
      {"64-bit counters keep all bits",
       {},
       {{"in-octets", 0xfedcba9876543210ull}},
       {{700, {U32, 6}}, {inOct, {U64, 0xfedcba9876543210ull}}}},
      {"set lacks INT64_04: no in-discards",
       {"INT64_04"},
       {{"in-discards", 5}, {"in-octets", 9}},
       {{700, {U32, 6}}, {inOct, {U64, 9}}}},
      {"set has INT64_04", {}, {{"in-discards", 5}}, {{700, {U32, 6}}, {inDisc, {U64, 5}}}},
      {"set lacks APP_PROTOCOL: id 0",
       {"APP_PROTOCOL"},
       {{"in-octets", 3}},
       {{0, {U32, 6}}, {inOct, {U64, 3}}}},
  };
  for (const Case& c : cases) {
    flow::ColumnMap m = fullColumns();
    for (const auto& drop : c.dropColumns) m.erase(drop);
    auto cols = flow::NewCustomColumn(m);
    CounterDeltas d;
    for (auto [name, v] : c.deltas) d.Set(size_t(CounterIndex(name)), v);
    EXPECT_EQ(entries(CounterRecord(CounterColumns::Lookup(cols.get()), 1, d)), c.want) << c.name;
  }
  // No column set at all: the APP_PROTOCOL entry under id 0, nothing else.
  CounterDeltas d;
  d.Set(0, 42);
  EXPECT_EQ(entries(CounterRecord(CounterColumns::Lookup(nullptr), 1, d)),
            (std::map<uint32_t, Entry>{{0, {U32, 6}}}));
}

TEST(STRecords, SendPutsOnQueueAndDescribes) {
  auto cols = flow::NewCustomColumn(fullColumns());
  CounterColumns cc = CounterColumns::Lookup(cols.get());
  RecordQueue q(2);
  runtime::Logger log(runtime::Level::Debug);
  CounterDeltas d;
  d.Set(size_t(CounterIndex("out-octets")), 50);
  ASSERT_TRUE(SendCounterRecord(q, cc, "xe-0/0/0", 7, d, log, "[ST] "));
  auto r = q.TryPop();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->InputPort(), 7u);
  EXPECT_EQ(DescribeCustoms(*r), "map[114:50 700:6]");
  q.Close();
  EXPECT_FALSE(SendCounterRecord(q, cc, "xe-0/0/0", 7, d, log, "[ST] "));
}

}  // namespace
}  // namespace flx::telemetry::st
