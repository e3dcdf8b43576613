// The slot store, the slot lists every field index shares, the search's slot steps, the tables the
// indexes keep, and the flow scan.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <unordered_map>

#include "index_fixtures.h"
#include "tagging/flat_map.h"
#include "tagging/flow_scan.h"
#include "tagging/tag_id_store.h"
#include "tagging/tcp_flags_index.h"

namespace flx::tagging {
namespace {

using namespace testing;

TEST(FieldIndexStore, PositionsAndReuse) {
  CapturingLogger log;
  TagIDStore s(&log, "tag-cache ");
  EXPECT_EQ(s.Store().capacity(), TAG_STORE_INITIAL_CAPACITY);
  EXPECT_GE(s.AvailableIndexes().Values().capacity(), TAG_STORE_FREE_CAPACITY);
  EXPECT_EQ(s.LastPosition(), -1);
  for (uint64_t id = 11; id <= 15; id++) EXPECT_EQ(s.Add(id), int(id - 11));
  EXPECT_EQ(s.TagCount(), 5);
  EXPECT_EQ(s.LastPosition(), 4);

  // The last position freed is the first handed out again.
  EXPECT_EQ(s.Delete(12), 1);
  EXPECT_EQ(s.Delete(14), 3);
  EXPECT_EQ(s.Add(21), 3);
  EXPECT_EQ(s.Add(22), 1);
  EXPECT_EQ(s.Add(23), 5);
  EXPECT_EQ(s.Store(), (std::vector<uint64_t>{11, 22, 13, 21, 15, 23}));
  EXPECT_EQ(s.PositionOf(21), 3);
  EXPECT_EQ(s.PositionOf(12), -1);
  EXPECT_TRUE(log.lines.empty());

  // An id held already keeps its position; an id not held changes nothing.
  EXPECT_EQ(s.Add(13), 2);
  EXPECT_EQ(s.Delete(99), -1);
  EXPECT_EQ(s.TagCount(), 6);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Error tag-cache TagStore: Can't add tagID 13: already exists in store",
                           "Error tag-cache TagStore: Can't delete tagID 99: not in store"}));
  EXPECT_EQ(s.Status().dump(), R"({"store":[11,22,13,21,15,23],"tag_count":6})");

  // A missing logger logs nothing and changes nothing else.
  TagIDStore quiet(nullptr, "");
  EXPECT_EQ(quiet.Add(5), 0);
  EXPECT_EQ(quiet.Add(5), 0);
  EXPECT_EQ(quiet.Delete(6), -1);
}

TEST(FieldIndexStore, SlotStepsOfASearch) {
  TagIDStore s(nullptr, "");
  TagIDSet all;
  s.AllTagIDsMap(all);
  EXPECT_TRUE(all.Empty());  // an empty store puts nothing
  for (uint64_t id : {101, 102, 103, 104, 105}) s.Add(id);
  s.Delete(102);
  s.AllTagIDsMap(all);
  EXPECT_EQ(ToSet(all), (std::set<uint64_t>{101, 103, 104, 105}));

  std::vector<uint64_t> working = s.GetWorkingSlice();
  EXPECT_EQ(working, std::vector<uint64_t>(5, 0));
  // Ids the store does not hold are ignored.
  s.SetMatchedIDs(working, TagIDSet{101, 104, 102, 999});
  EXPECT_EQ(working, (std::vector<uint64_t>{101, 0, 0, 104, 0}));
  working[4] = 105;  // as an unindexed copy would put it

  // Slot 0 is constrained and matched, slot 3 constrained and not, slot 4 not constrained.
  const std::vector<uint64_t> indexed = {101, 0, 103, 104, 0};
  EXPECT_EQ(s.CollideSubsequentIndex(working, indexed, TagIDSet{101, 103}), 2);
  EXPECT_EQ(working, (std::vector<uint64_t>{101, 0, 0, 0, 105}));
  // No match left: every constrained slot is cleared.
  EXPECT_EQ(s.CollideSubsequentIndex(working, indexed, TagIDSet{}), 1);
  EXPECT_EQ(working, (std::vector<uint64_t>{0, 0, 0, 0, 105}));

  TagIDSet out;
  TagIDStore::ConvertWorkingToMap(working, out);
  EXPECT_EQ(ToSet(out), (std::set<uint64_t>{105}));
}

TEST(FieldIndexIntStack, PushPop) {
  IntStack st;
  EXPECT_EQ(st.Pop(), std::make_pair(0, false));
  st.Push(3), st.Push(7);
  EXPECT_EQ(st.Pop(), std::make_pair(7, true));
  EXPECT_EQ(st.Pop(), std::make_pair(3, true));
  EXPECT_EQ(st.Pop(), std::make_pair(0, false));
}

TEST(FieldIndexSlice, FirstOrMinusOne) {
  const std::vector<uint64_t> l = {5, 7, 9, 7};
  EXPECT_EQ(indexOfUint64InSlice(l, 7), 1);
  EXPECT_EQ(indexOfUint64InSlice(l, 8), -1);
  EXPECT_EQ(indexOfUint64InSlice({}, 8), -1);
}

// The slot lists through the simplest kind.
TEST(FieldIndexBase, SlotListsAndStatus) {
  MapRecycler r;
  TCPFlagsIndex ix(&r);
  EXPECT_GE(ix.IndexedIDs().capacity(), TAG_STORE_INITIAL_CAPACITY);
  EXPECT_GE(ix.UnindexedIDs().capacity(), TAG_STORE_INITIAL_CAPACITY);
  IndexDriver d(&ix);
  FlowTag with = TagFromText("ID: 1 TCPFlags: 2 HasTCPFlags: true");
  FlowTag without = TagFromText("ID: 2");
  d.Begin();
  d.Add(with, true);
  d.Add(without, false);
  d.Commit();
  d.CheckSlots();
  EXPECT_EQ(ix.Status()["base_status"].dump(),
            R"({"indexed":[1,0],"indexed_count":1,"unindexed":[0,2]})");

  // A deleted tag keeps its id as unindexed until a new tag takes the slot.
  d.Begin();
  d.Delete(1);
  d.Commit();
  d.CheckSlots();
  EXPECT_EQ(ix.UnindexedIDs()[0], 1u);
  d.Begin();
  d.Add(TagFromText("ID: 3 TCPFlags: 1"), true);
  d.Commit();
  d.CheckSlots();
  EXPECT_EQ(ix.IndexedIDs(), (std::vector<uint64_t>{3, 0}));
  EXPECT_EQ(ix.UnindexedIDs(), (std::vector<uint64_t>{0, 2}));

  // MarkUnindexedTagIDs writes only the slots up to maxIndex that are unindexed.
  std::vector<uint64_t> target = {9, 9, 9};
  ix.MarkUnindexedTagIDs(target, 0);
  EXPECT_EQ(target, (std::vector<uint64_t>{9, 9, 9}));
  ix.MarkUnindexedTagIDs(target, 2);  // beyond the lists: only what they hold
  EXPECT_EQ(target, (std::vector<uint64_t>{9, 2, 9}));
}

TEST(FieldIndexBaseDeathTest, PositionBeyondTheLists) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MapRecycler r;
  TCPFlagsIndex ix(&r);
  ClientFlowTag t(TagFromText("ID: 1 TCPFlags: 2"));
  ix.AddTag(t, 0);
  EXPECT_DEATH(ix.AddTag(t, 2), "Index grew too fast");
  EXPECT_DEATH(ix.DeleteTag(1, 5), "Index grew too fast");
}

// The tables of the indexes against the standard containers, on random operations.
TEST(FieldIndexFlatMap, AgainstStdMap) {
  std::mt19937_64 rng(7);
  FlatMap<uint32_t, IDList> m;
  std::map<uint32_t, std::vector<uint64_t>> want;
  for (int step = 0; step < 20000; step++) {
    const uint32_t k = uint32_t(rng() % 300) * 0x10001u;  // keys that share low bits
    const uint64_t id = rng() % 5 + 1;
    switch (rng() % 4) {
      case 0:
      case 1:
        m[k].Push(id);
        want[k].push_back(id);
        break;
      case 2: {
        IDList* l = m.Find(k);
        auto it = want.find(k);
        ASSERT_EQ(l != nullptr, it != want.end());
        if (!l) break;
        const int at = indexOfUint64InSlice(it->second, id);
        ASSERT_EQ(l->RemoveFirst(id), at >= 0);
        if (at >= 0) {
          it->second[size_t(at)] = it->second.back();
          it->second.pop_back();
        }
        break;
      }
      case 3:
        ASSERT_EQ(m.Erase(k), want.erase(k) == 1);
        break;
    }
    if (step % 1000 == 0 || step == 19999) {
      ASSERT_EQ(m.Size(), want.size());
      size_t seen = 0;
      m.ForEach([&](uint32_t key, const IDList& l) {
        seen++;
        ASSERT_TRUE(want.count(key));
        EXPECT_EQ(std::vector<uint64_t>(l.begin(), l.end()), want[key]) << key;
      });
      EXPECT_EQ(seen, want.size());
      for (const auto& [key, list] : want) ASSERT_NE(m.Find(key), nullptr) << key;
    }
  }
}

// --- the flow scan -----------------------------------------------------------------------------

class FieldIndexFlowScan : public WithFlexMapping {};

TEST_F(FieldIndexFlowScan, FilesEveryColumnBySlot) {
  Batch b;
  // Flow 0: every slot, each value telling its slot, and a column that is no flexible one.
  std::vector<std::pair<uint32_t, ColValue>> all;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) all.emplace_back(FlexID(s), uint32_t(500 + s));
  all.emplace_back(7, uint32_t(1));
  b.flows.push_back(Flow().Cols(all));
  b.flows.emplace_back();  // flow 1: no custom columns
  // Flow 2: two columns of one slot (the later wins), a column id that maps to nothing.
  b.flows.push_back(Flow().Cols({{FlexID(14), std::string("first")},
                                 {4242, std::string("unmapped")},
                                 {FlexID(14), std::string("second")},
                                 {FlexID(30), TypedV4(192, 0, 2, 7)}}));
  // Flow 3: columns in falling slot order, the first slot given again last.
  b.flows.push_back(Flow().Cols({{FlexID(33), uint32_t(33)},
                                 {FlexID(20), uint32_t(20)},
                                 {FlexID(0), uint32_t(1)},
                                 {FlexID(33), uint32_t(3333)}}));
  b.Finish();
  const FlowScan& s = b.scan;
  ASSERT_EQ(s.FlowCount(), 4u);
  for (int slot = 0; slot < FLEX_SLOT_COUNT; slot++) {
    ASSERT_NE(s.FlexColumnValue(0, slot), nullptr) << slot;
    EXPECT_EQ(s.FlexColumnValue(0, slot)->Uint32Val(), uint32_t(500 + slot));
    EXPECT_EQ(s.FlexColumnValue(1, slot), nullptr) << slot;
  }
  // The family getters read their slots.
  EXPECT_EQ(s.GetFlexInt64Value(0, 4)->Uint32Val(), 504u);
  EXPECT_EQ(s.GetFlexAppProtocol(0)->Uint32Val(), 505u);
  EXPECT_EQ(s.GetFlexIntValue(0, 0)->Uint32Val(), 506u);
  EXPECT_EQ(s.GetFlexIntValue(0, 5)->Uint32Val(), 511u);
  EXPECT_EQ(s.GetFlexStrValue(0, 0)->Uint32Val(), 512u);
  EXPECT_EQ(s.GetFlexStrValue(0, 16)->Uint32Val(), 528u);
  EXPECT_EQ(s.GetFlexInetValue(0, 0)->Uint32Val(), 529u);
  EXPECT_EQ(s.GetFlexInetValue(0, 4)->Uint32Val(), 533u);

  EXPECT_EQ(s.GetFlexStrValue(2, 2)->StrValBytes(), "second");
  const record::Bytes addr = s.GetFlexInetValue(2, 1)->AddrVal();
  EXPECT_EQ(std::vector<uint8_t>(addr.begin(), addr.end()), TypedV4(192, 0, 2, 7).bytes);
  int filed = 0;
  for (int slot = 0; slot < FLEX_SLOT_COUNT; slot++) filed += s.FlexColumnValue(2, slot) != nullptr;
  EXPECT_EQ(filed, 2);
  for (int slot = 0; slot < FLEX_SLOT_COUNT; slot++) {
    const record::CustomValue* v = s.FlexColumnValue(3, slot);
    const uint32_t want = slot == 0 ? 1 : slot == 20 ? 20 : slot == 33 ? 3333 : 0;
    EXPECT_EQ(v ? v->Uint32Val() : 0u, want) << slot;
  }

  EXPECT_EQ(ScanFlows(std::span<const record::Record>()).FlowCount(), 0u);
  // Plain records scan the same.
  std::vector<record::FLX> plain(b.records.begin(), b.records.end());
  EXPECT_EQ(ScanFlows(std::span<const record::FLX>(plain)).GetFlexStrValue(2, 2)->StrValBytes(),
            "second");
}

TEST_F(FieldIndexFlowScan, FaultsOfTheCallerStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Batch b;
  b.flows.push_back(Flow().Cols({{FlexID(1), uint64_t(1)}}));
  b.Finish();
  EXPECT_DEATH(b.scan.FlexColumnValue(1, 0), "flow scan read outside its batch");
  EXPECT_DEATH(b.scan.FlexColumnValue(0, 34), "flow scan read outside its batch");
  EXPECT_DEATH(b.scan.FlexColumnValue(-1, 3), "flow scan read outside its batch");

  FlexColumnMappingsTestHook::Uninstall();
  // Without the mapping a record without columns scans; one with columns stops.
  Flow empty;
  const std::vector<record::Record> none = {empty.R()};
  EXPECT_EQ(ScanFlows(std::span<const record::Record>(none)).FlowCount(), 1u);
  EXPECT_DEATH(ScanFlows(std::span<const record::Record>(b.records)),
               "Can't call GetFlexColumnMapping without first calling "
               "InitializeFlexColumnMappings");
}

}  // namespace
}  // namespace flx::tagging
