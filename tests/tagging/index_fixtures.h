// What the field index tests share: a driver that runs one index the way the tag index does (slot
// positions from a tag id store, MarkAsIndexed on the cached copy, every change in a transaction),
// the check of the slot lists and their status after every step, and small builders.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "index_wiring.h"
#include "metrics/logger.h"
#include "tag_fixtures.h"
#include "tagging/field_index.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.h"
#include "tagging/map_recycler.h"
#include "tagging/tag_id_store.h"

namespace flx::tagging::testing {

// Keeps every line logged through it.
class CapturingLogger : public metrics::Logger {
 public:
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override {
    lines.push_back(std::string(runtime::LevelString(level)) + " " + std::string(prefix) +
                    std::string(text));
  }
  std::vector<std::string> lines;
};

inline std::set<uint64_t> ToSet(const TagIDSet& s) { return {s.begin(), s.end()}; }

// One index driven as the tag index drives it.
class IndexDriver {
 public:
  explicit IndexDriver(TagFieldIndex* index) : index_(index) {}

  TagFieldIndex& Index() { return *index_; }
  TagIDStore& Store() { return store_; }
  MapRecycler& Recycler() { return recycler_; }
  // The cached copies after MarkAsIndexed.
  const std::map<uint64_t, ClientFlowTag>& Cached() const { return cached_; }
  // Whether the index took each live tag as constrained, as the test decided when adding it.
  const std::map<uint64_t, bool>& Constrained() const { return constrained_; }

  void Begin() { index_->BeginTransaction(); }
  void Commit() { index_->CommitTransaction(); }

  // store Add, AddTag with a copy, MarkAsIndexed on the cached tag. `constrains`: whether the
  // index should take the tag as indexed (checked by CheckSlots).
  int Add(const FlowTag& tag, bool constrains) {
    ClientFlowTag t(tag);
    const int pos = store_.Add(t.ID());
    index_->AddTag(t, pos);
    auto [it, fresh] = cached_.insert_or_assign(t.ID(), t);
    if (!fresh) doubled_.insert(t.ID());
    index_->MarkAsIndexed(it->second);
    constrained_[t.ID()] = constrains;
    return pos;
  }
  int Delete(uint64_t id) {
    const int pos = store_.Delete(id);
    if (pos < 0) return pos;
    index_->DeleteTag(id, pos);
    cached_.erase(id);
    constrained_.erase(id);
    lastDeleted_[pos] = id;
    return pos;
  }

  // The index's answer for one flow side, the set handed back after.
  std::set<uint64_t> Match(int batchIndex, bool isSource, const record::FLX& flow,
                           const FlowScan& scan) {
    TagIDSetPtr m = index_->MatchedIDs(batchIndex, isSource, flow, scan);
    std::set<uint64_t> out = ToSet(*m);
    TagIDSet more;
    index_->AddMatchedIDs(batchIndex, isSource, flow, scan, more);
    EXPECT_EQ(ToSet(more), out) << "AddMatchedIDs and MatchedIDs differ";
    recycler_.RecycleUint64BoolMap(std::move(m));
    // The answer by slot names the same live tags that the index constrains, each at its slot in
    // the store: what the tag index's searches read of it (they keep the live slots an index does
    // not constrain or whose bit its answer holds). A second add without a delete leaves the id
    // in its old criteria, which only the answer by id keeps.
    const std::vector<uint64_t>& ids = store_.Store();
    const std::vector<uint64_t>& indexed = index_->IndexedIDs();
    std::vector<uint64_t> slots((ids.size() + 63) / 64, 0);
    if (doubled_.empty() && index_->AddMatchedSlots(batchIndex, isSource, flow, scan, slots)) {
      const auto constrained = [&](int p) {
        return p >= 0 && size_t(p) < indexed.size() && indexed[size_t(p)] != 0;
      };
      std::set<int> bySlot, byID;
      for (size_t w = 0; w < slots.size(); w++) {
        for (uint64_t bits = slots[w]; bits != 0; bits &= bits - 1) {
          const int p = int(w * 64) + std::countr_zero(bits);
          if (store_.PositionOf(ids[size_t(p)]) == p && constrained(p)) bySlot.insert(p);
        }
      }
      for (uint64_t id : out) {
        if (const int p = store_.PositionOf(id); constrained(p)) byID.insert(p);
      }
      EXPECT_EQ(bySlot, byID) << "AddMatchedSlots and AddMatchedIDs differ";
    }
    return out;
  }

  // The slot lists against the live tags: a live tag is in exactly one list (indexed when the
  // test said the index constrains it), a free slot holds 0 indexed and the id last deleted
  // there; the count, the bitset and "base_status" agree with the lists.
  // The kind's whole Status (which can be large) is built only when `fullStatus`.
  void CheckSlots(bool fullStatus = true) {
    const auto& store = store_.Store();
    const auto& indexed = index_->IndexedIDs();
    const auto* base = dynamic_cast<const BaseFieldIndex*>(index_);
    ASSERT_NE(base, nullptr);
    const auto& unindexed = base->UnindexedIDs();
    ASSERT_GE(indexed.size(), store.size());
    ASSERT_EQ(unindexed.size(), indexed.size());
    int count = 0;
    for (size_t p = 0; p < indexed.size(); p++) {
      if (indexed[p] != 0) count++;
      const bool bit = (index_->IndexedSlots()[p / 64] >> (p % 64)) & 1;
      EXPECT_EQ(bit, indexed[p] != 0) << "slot " << p;
      if (p >= store.size()) continue;
      const uint64_t id = store[p];
      if (id != 0) {
        const bool c = constrained_.at(id);
        EXPECT_EQ(indexed[p], c ? id : 0) << "slot " << p << " id " << id;
        EXPECT_EQ(unindexed[p], c ? 0 : id) << "slot " << p << " id " << id;
      } else {
        EXPECT_EQ(indexed[p], 0u) << "free slot " << p;
        EXPECT_EQ(unindexed[p], lastDeleted_.at(int(p))) << "free slot " << p;
      }
    }
    EXPECT_EQ(index_->IndexedTagCount(), count);
    const nlohmann::json bs = base->BaseStatus();
    EXPECT_EQ(bs["indexed"].get<std::vector<uint64_t>>(), indexed);
    EXPECT_EQ(bs["unindexed"].get<std::vector<uint64_t>>(), unindexed);
    EXPECT_EQ(bs["indexed_count"].get<int>(), count);
    if (fullStatus) {
      EXPECT_EQ(index_->Status()["base_status"], bs);
    }
  }

 private:
  MapRecycler recycler_;
  TagIDStore store_{nullptr, ""};
  TagFieldIndex* index_;
  std::map<uint64_t, ClientFlowTag> cached_;
  std::map<uint64_t, bool> constrained_;
  std::map<int, uint64_t> lastDeleted_;
  std::set<uint64_t> doubled_;  // ids added a second time without a delete
};

// A batch of records and its scan (the mapping must be installed).
struct Batch {
  std::vector<Flow> flows;
  std::vector<record::Record> records;
  FlowScan scan;

  void Finish() {
    records.clear();
    for (Flow& f : flows) records.push_back(f.R());
    scan = ScanFlows(std::span<const record::Record>(records));
  }
};

}  // namespace flx::tagging::testing
