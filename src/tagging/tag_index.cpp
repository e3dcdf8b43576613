#include "tagging/tag_index.h"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"
#include "tagging/index_setup.h"

namespace flx::tagging {

namespace {

uint64_t wordOf(const std::vector<uint64_t>& bits, size_t w) {
  return w < bits.size() ? bits[w] : 0;
}

}  // namespace

TagIndex::TagIndex(metrics::Logger* log, std::string logPrefix, MapRecycler* mapRecycler)
    : log_(log),
      logPrefix_(std::move(logPrefix)),
      store_(log, logPrefix_),
      own_(SetUpIndexes(mapRecycler)),
      mapRecycler_(mapRecycler) {
  indexes_.reserve(own_.size() + 3);
  for (auto& i : own_) indexes_.push_back(i.get());
}

void TagIndex::BeginTransaction() {
  for (TagFieldIndex* i : indexes_) i->BeginTransaction();
}

void TagIndex::CommitTransaction() {
  for (TagFieldIndex* i : indexes_) i->CommitTransaction();
  Optimize();
}

int TagIndex::AddTag(ClientFlowTag& tag) {
  const int pos = store_.Add(tag.ID());
  // Every index reads only its own criterion, whose flag no earlier index clears, so each can
  // be handed the cached tag itself rather than a copy.
  for (TagFieldIndex* i : indexes_) {
    i->AddTag(tag, pos);
    i->MarkAsIndexed(tag);
  }
  tag.UpdateFlexibleFlowColumnsBitmask();
  const size_t p = size_t(pos);
  if (liveSlots_.size() <= p / 64) liveSlots_.resize(p / 64 + 1, 0);
  liveSlots_[p / 64] |= uint64_t(1) << (p % 64);
  return pos;
}

int TagIndex::DeleteTag(uint64_t tagID) {
  const int pos = store_.Delete(tagID);
  if (pos < 0) return pos;
  for (TagFieldIndex* i : indexes_) i->DeleteTag(tagID, pos);
  liveSlots_[size_t(pos) / 64] &= ~(uint64_t(1) << (size_t(pos) % 64));
  return pos;
}

void TagIndex::Optimize() {
  std::sort(indexes_.begin(), indexes_.end(), [](const TagFieldIndex* a, const TagFieldIndex* b) {
    return a->IndexedTagCount() > b->IndexedTagCount();
  });
  activeIndexes_.clear();
  if (store_.TagCount() == 0) return;
  for (TagFieldIndex* i : indexes_) {
    if (i->IndexedTagCount() > 0) activeIndexes_.push_back(i);
  }
}

bool TagIndex::SearchSlots(bool isSource, int batchIndex, const record::FLX& flow,
                           const FlowScan& scan, SearchScratch& s) const {
  const size_t words = liveSlots_.size();
  s.slots.resize(words);
  s.firstWord = 0;
  s.endWord = words;
  if (activeIndexes_.empty()) {
    bool any = false;
    for (size_t w = 0; w < words; w++) any |= (s.slots[w] = liveSlots_[w]) != 0;
    return any;
  }
  // The first index: the live slots it does not constrain, and the slots of its matches.
  const TagFieldIndex* first = activeIndexes_.front();
  const std::vector<uint64_t>& firstBits = first->IndexedSlots();
  for (size_t w = 0; w < words; w++) s.slots[w] = liveSlots_[w] & ~wordOf(firstBits, w);
  s.matches.Clear();
  first->AddMatchedIDs(batchIndex, isSource, flow, scan, s.matches);
  for (uint64_t id : s.matches) {
    const int p = store_.PositionOf(id);
    if (p >= 0) s.slots[size_t(p) / 64] |= uint64_t(1) << (size_t(p) % 64);
  }
  for (size_t k = 1;; k++) {
    // Narrow the words still worth looking at.
    while (s.firstWord < s.endWord && s.slots[s.firstWord] == 0) s.firstWord++;
    while (s.endWord > s.firstWord && s.slots[s.endWord - 1] == 0) s.endWord--;
    if (s.firstWord == s.endWord) return false;
    if (k == activeIndexes_.size()) return true;
    const TagFieldIndex* index = activeIndexes_[k];
    s.matches.Clear();
    index->AddMatchedIDs(batchIndex, isSource, flow, scan, s.matches);
    s.kept.clear();
    for (uint64_t id : s.matches) {
      const int p = store_.PositionOf(id);
      if (p >= 0 && ((s.slots[size_t(p) / 64] >> (size_t(p) % 64)) & 1) != 0) {
        s.kept.push_back(uint32_t(p));
      }
    }
    const std::vector<uint64_t>& bits = index->IndexedSlots();
    for (size_t w = s.firstWord; w < s.endWord; w++) s.slots[w] &= ~wordOf(bits, w);
    for (uint32_t p : s.kept) s.slots[p / 64] |= uint64_t(1) << (p % 64);
  }
}

TagIDSetPtr TagIndex::search(bool isSource, int batchIndex, const record::FLX& flow,
                             const FlowScan& scan) const {
  TagIDSetPtr out = mapRecycler_->GetUint64BoolMap();
  SearchScratch s;
  if (!SearchSlots(isSource, batchIndex, flow, scan, s)) return out;
  const std::vector<uint64_t>& store = store_.Store();
  for (size_t w = s.firstWord; w < s.endWord; w++) {
    for (uint64_t bits = s.slots[w]; bits != 0; bits &= bits - 1) {
      out->Insert(store[w * 64 + size_t(std::countr_zero(bits))]);
    }
  }
  return out;
}

TagIDSetPtr TagIndex::SearchSource(int batchIndex, const record::FLX& flow,
                                   const FlowScan& scan) const {
  return search(true, batchIndex, flow, scan);
}

TagIDSetPtr TagIndex::SearchDest(int batchIndex, const record::FLX& flow,
                                 const FlowScan& scan) const {
  return search(false, batchIndex, flow, scan);
}

nlohmann::json TagIndex::Status() const {
  nlohmann::json names = nlohmann::json::array();
  nlohmann::json statuses = nlohmann::json::object();
  for (const TagFieldIndex* i : activeIndexes_) {
    const std::string name(i->FieldName());
    names.push_back(name);
    statuses[name] = {{"name", name}, {"details", i->Status()}};
  }
  return nlohmann::json{{"tagid_store", store_.Status()},
                        {"active_indexes",
                         {{"count", activeIndexes_.size()},
                          {"names", std::move(names)},
                          {"statuses", std::move(statuses)}}}};
}

std::unique_ptr<TagIndex> NewTagIndex(metrics::Logger* log, std::string logPrefix,
                                      MapRecycler* mapRecycler) {
  return std::make_unique<TagIndex>(log, std::move(logPrefix), mapRecycler);
}

}  // namespace flx::tagging
