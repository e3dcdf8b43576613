#include "tagging/field_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tagging/stop.h"
#include "tagging/tag_id_store.h"

namespace flx::tagging {

BaseFieldIndex::BaseFieldIndex(MapRecycler* mapRecycler) : mapRecycler_(mapRecycler) {
  indexed_.reserve(TAG_STORE_INITIAL_CAPACITY);
  unindexed_.reserve(TAG_STORE_INITIAL_CAPACITY);
  indexedBits_.reserve((TAG_STORE_INITIAL_CAPACITY + 63) / 64);
}

void BaseFieldIndex::grow(int position) {
  // (A negative position converts to a huge one: no position from the store is negative.)
  if (size_t(position) > indexed_.size()) ConsistencyStop("Index grew too fast");
  if (size_t(position) == indexed_.size()) {
    indexed_.push_back(0);
    unindexed_.push_back(0);
    if (indexedBits_.size() * 64 < indexed_.size()) indexedBits_.push_back(0);
  }
}

void BaseFieldIndex::SetIndexed(uint64_t tagID, int position) {
  grow(position);
  const size_t p = size_t(position);
  if (indexed_[p] == 0) indexedCount_++;
  if (indexed_[p] != 0 && indexed_[p] != tagID) slotByID_.Erase(indexed_[p]);
  indexed_[p] = tagID;
  unindexed_[p] = 0;
  // (An id of 0 would leave the slot unconstrained; the store never hands one out.)
  if (tagID != 0) {
    indexedBits_[p / 64] |= uint64_t(1) << (p % 64);
    slotByID_[tagID] = uint32_t(p);
  } else {
    indexedCount_--;
    indexedBits_[p / 64] &= ~(uint64_t(1) << (p % 64));
  }
}

void BaseFieldIndex::SetUnindexed(uint64_t tagID, int position) {
  grow(position);
  const size_t p = size_t(position);
  if (indexed_[p] != 0) {
    indexedCount_--;
    if (indexedCount_ < 0) ConsistencyStop("Somehow ended up with negative tag count");
    if (const uint32_t* q = slotByID_.Find(indexed_[p]); q != nullptr && *q == p) {
      slotByID_.Erase(indexed_[p]);
    }
  }
  indexed_[p] = 0;
  unindexed_[p] = tagID;
  indexedBits_[p / 64] &= ~(uint64_t(1) << (p % 64));
}

void BaseFieldIndex::MarkUnindexedTagIDs(std::vector<uint64_t>& target, int maxIndex) const {
  if (maxIndex < 0) return;
  const size_t n = std::min({size_t(maxIndex) + 1, unindexed_.size(), target.size()});
  for (size_t p = 0; p < n; p++) {
    if (unindexed_[p] != 0) target[p] = unindexed_[p];
  }
}

TagIDSetPtr BaseFieldIndex::MatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                                       const FlowScan& flowScan) const {
  TagIDSetPtr out =
      mapRecycler_ != nullptr ? mapRecycler_->GetUint64BoolMap() : std::make_unique<TagIDSet>();
  AddMatchedIDs(batchIndex, isSource, flow, flowScan, *out);
  return out;
}

bool BaseFieldIndex::AddMatchedSlots(int batchIndex, bool isSource, const record::FLX& flow,
                                     const FlowScan& flowScan, std::vector<uint64_t>& out) const {
  // One set per task, kept between calls.
  thread_local TagIDSet ids;
  ids.Clear();
  AddMatchedIDs(batchIndex, isSource, flow, flowScan, ids);
  for (uint64_t id : ids) SetSlotOf(id, out);
  return true;
}

nlohmann::json BaseFieldIndex::BaseStatus() const {
  return nlohmann::json{
      {"indexed", indexed_}, {"unindexed", unindexed_}, {"indexed_count", indexedCount_}};
}

}  // namespace flx::tagging
