// The batch's custom-column values: records written by several writers and in turns, the texts a
// writer keeps, and the order of a record's values in its custom list against the hash table
// (std::unordered_map) that gives it, value for value.
#include "tagging/batch_columns.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace flx::tagging {
namespace {

// One write: the id and its value (a number here; the order does not depend on the kind).
struct Write {
  uint32_t id;
  uint32_t value;
};

// The ids and values as the hash table lists them after the same writes, made afresh.
std::vector<std::pair<uint32_t, uint32_t>> tableOrder(const std::vector<Write>& writes) {
  std::unordered_map<uint32_t, Populator> table;
  for (const Write& w : writes) table[w.id] = Populator::Number(w.value, 0);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [id, p] : table) out.emplace_back(id, p.IntValue());
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> appendOrder(CustomColumns values) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ForEachInAppendOrder(values,
                       [&](const ColumnValue& v) { out.emplace_back(v.id, v.value.IntValue()); });
  return out;
}

TEST(BatchColumns, AppendOrderIsTheHashTables) {
  std::vector<std::vector<Write>> cases = {
      {},
      {{7, 1}},
      {{0, 1}, {13, 2}, {26, 3}},                  // one bucket
      {{1, 1}, {14, 2}, {2, 3}, {15, 4}, {1, 5}},  // two buckets, a rewrite keeps its place
      {{107, 1}, {108, 2}, {109, 3}, {110, 4}, {112, 5}, {113, 6}, {114, 7}, {115, 8}, {116, 9}},
      {{300, 1}, {101, 2}, {105, 3}, {301, 4}, {300, 5}, {102, 6}},
  };
  std::vector<Write> thirteen, fourteen, forty;
  for (uint32_t k = 0; k < 13; k++) thirteen.push_back({k * 5 + 1, k});
  for (uint32_t k = 0; k < 14; k++) fourteen.push_back({k * 13, k});  // past the direct order
  for (uint32_t k = 0; k < 40; k++) forty.push_back({k * 7 + 100, k});
  cases.push_back(thirteen), cases.push_back(fourteen), cases.push_back(forty);
  std::mt19937 rng(11);
  for (int t = 0; t < 2000; t++) {
    std::vector<Write> w(rng() % 30);
    const uint32_t range = t % 2 ? 60 : 0xFFFFFFFFu;  // many shared buckets, or any id
    for (Write& x : w) x = {uint32_t(rng() % range), uint32_t(rng())};
    cases.push_back(w);
  }
  for (size_t c = 0; c < cases.size(); c++) {
    BatchColumns columns;
    columns.Reset(1);
    BatchColumns::Writer w(columns, 4);
    w.Begin(0);
    for (const Write& x : cases[c]) w.Set(x.id, Populator::Number(x.value, 0));
    ASSERT_EQ(appendOrder(columns[0]), tableOrder(cases[c])) << "case " << c;
  }
}

// A record keeps its values and their order however its writes are spread: over the writers
// of two steps (the local cache's, then the service's), and over turns of one writer between
// records.
TEST(BatchColumns, RecordsWrittenInTurns) {
  BatchColumns columns;
  columns.Reset(4);
  {
    BatchColumns::Writer first(columns, 2);
    first.Begin(1);
    first.Set(300, Populator::Number(1, 10));
    first.Set(301, Populator::Number(2, 10));
    first.Begin(2);
    first.Set(300, Populator::Number(3, 10));
  }
  BatchColumns::Writer second(columns, 2);
  second.Begin(2);
  second.Begin(1);
  ASSERT_NE(second.Find(301), nullptr);
  EXPECT_EQ(*second.Find(301), Populator::Number(2, 10));
  EXPECT_EQ(second.Find(302), nullptr);
  second.Set(300, Populator::Number(9, 20));  // in place
  second.Set(302, Populator::Number(4, 0));
  second.Begin(3);
  second.Set(5, Populator::Number(5, 0));
  second.Begin(1);  // again, after another record: moved to the end of the writer's room
  second.Set(303, Populator::Number(6, 0));
  for (int k = 0; k < 100; k++) {  // the room grows while records live in it
    second.Begin(0);
    second.Set(uint32_t(1000 + k), Populator::Number(uint32_t(k), 0));
  }

  const auto ids = [&](size_t i) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& [id, p] : columns[i]) out.emplace_back(id, p.IntValue());
    return out;
  };
  EXPECT_EQ(columns[0].size(), 100u);
  EXPECT_EQ(columns[0].at(1099), Populator::Number(99, 0));
  EXPECT_EQ(ids(1),
            (std::vector<std::pair<uint32_t, uint32_t>>{{300, 9}, {301, 2}, {302, 4}, {303, 6}}));
  EXPECT_EQ(columns[1].at(300).EDateUnixNano(), 20);
  EXPECT_EQ(ids(2), (std::vector<std::pair<uint32_t, uint32_t>>{{300, 3}}));
  EXPECT_EQ(ids(3), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 5}}));
  EXPECT_EQ(columns.ValueCount(), 106u);
  columns.Reset(2);
  EXPECT_TRUE(columns[0].empty() && columns[1].empty());
}

// Texts a writer keeps outlive what they were copied from, short and long, many to a room.
TEST(BatchColumns, KeptTexts) {
  BatchColumns columns;
  columns.Reset(300);
  BatchColumns::Writer w(columns, 1);
  std::vector<std::string> want;
  for (size_t i = 0; i < 300; i++) {
    std::string text(i % 7 == 0 ? 5000 : i % 40, char('a' + i % 26));  // some past a room
    text += std::to_string(i);
    w.Begin(i);
    w.Set(110, Populator::Text(w.Keep(text)));
    w.Set(111, Populator::Text(w.Keep("")));
    want.push_back(text);
    text.assign(text.size(), '#');  // the source changes; the kept copy does not
  }
  for (size_t i = 0; i < 300; i++) {
    EXPECT_EQ(columns[i].at(110).StringValue(), want[i]) << i;
    EXPECT_TRUE(columns[i].at(111).IsString());
    EXPECT_EQ(columns[i].at(111).StringValue(), "");
  }
}

}  // namespace
}  // namespace flx::tagging
