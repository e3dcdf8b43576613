#include "tagging/tag_index.h"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"
#include "tagging/index_setup.h"

namespace flx::tagging {

TagIndex::TagIndex(metrics::Logger* log, std::string logPrefix, MapRecycler* mapRecycler)
    : log_(log),
      logPrefix_(std::move(logPrefix)),
      store_(log, logPrefix_),
      own_(SetUpIndexes(mapRecycler)),
      mapRecycler_(mapRecycler) {
  indexes_.reserve(own_.size() + 3);
  for (auto& i : own_) {
    indexes_.push_back(i.get());
    if (SameValueBothSides(i->FieldName())) sameBothSides_.push_back(i.get());
  }
  std::sort(sameBothSides_.begin(), sameBothSides_.end());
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

IndexCost TagIndex::Cost(const ClientFlowTag& tag) const {
  IndexCost c;
  for (const TagFieldIndex* i : indexes_) c += i->Cost(tag);
  return c;
}

void TagIndex::Optimize() {
  // Stable, so that indexes of equal counts keep their order and status output is reproducible.
  std::stable_sort(indexes_.begin(), indexes_.end(),
                   [](const TagFieldIndex* a, const TagFieldIndex* b) {
                     return a->IndexedTagCount() > b->IndexedTagCount();
                   });
  activeIndexes_.clear();
  activeSameBothSides_.clear();
  if (store_.TagCount() == 0) return;
  for (TagFieldIndex* i : indexes_) {
    if (i->IndexedTagCount() == 0) continue;
    activeIndexes_.push_back(i);
    activeSameBothSides_.push_back(
        std::binary_search(sameBothSides_.begin(), sameBothSides_.end(), i));
  }
}

namespace {

void setBit(std::vector<uint64_t>& bits, size_t p) { bits[p / 64] |= uint64_t(1) << (p % 64); }

// Drops the empty words at both ends of the side's range.
void narrow(SideSlots& s) {
  while (s.firstWord < s.endWord && s.slots[s.firstWord] == 0) s.firstWord++;
  while (s.endWord > s.firstWord && s.slots[s.endWord - 1] == 0) s.endWord--;
}

// Whether any candidate of the side is a slot the index constrains.
bool anyConstrained(const SideSlots& s, const std::vector<uint64_t>& indexed) {
  const size_t end = std::min(s.endWord, indexed.size());
  for (size_t w = s.firstWord; w < end; w++) {
    if ((s.slots[w] & indexed[w]) != 0) return true;
  }
  return false;
}

}  // namespace

void TagIndex::SearchSlots(int batchIndex, const record::FLX& flow, const FlowScan& scan,
                           SearchScratch& s, bool source, bool dest) const {
  const size_t words = liveSlots_.size();
  SideSlots* sides[2] = {&s.source, &s.dest};
  const bool wanted[2] = {source, dest};
  // Every side starts from the live slots; each active index keeps the candidates it does not
  // constrain and those it matches, word by word. An index is asked once per flow when it reads
  // the same value for both sides, and not at all for a side none of whose candidates it
  // constrains.
  for (int k = 0; k < 2; k++) {
    SideSlots& side = *sides[k];
    side.slots.resize(words);
    side.firstWord = 0;
    side.endWord = 0;
    if (!wanted[k]) continue;
    std::copy(liveSlots_.begin(), liveSlots_.end(), side.slots.begin());
    side.endWord = words;
    narrow(side);
  }
  s.slotAnswer.resize(words);
  for (size_t i = 0; i < activeIndexes_.size(); i++) {
    const TagFieldIndex* index = activeIndexes_[i];
    const std::vector<uint64_t>& indexed = index->IndexedSlots();
    bool answered = false;
    for (int k = 0; k < 2; k++) {
      SideSlots& side = *sides[k];
      if (side.Empty() || !anyConstrained(side, indexed)) continue;
      if (!answered || !activeSameBothSides_[i]) {
        std::fill(s.slotAnswer.begin(), s.slotAnswer.end(), 0);
        if (!index->AddMatchedSlots(batchIndex, k == 0, flow, scan, s.slotAnswer)) {
          // A kind that answers by id: its ids put at their slots.
          s.matches.Clear();
          index->AddMatchedIDs(batchIndex, k == 0, flow, scan, s.matches);
          for (uint64_t id : s.matches) {
            const int p = store_.PositionOf(id);
            if (p >= 0) setBit(s.slotAnswer, size_t(p));
          }
        }
        answered = true;
      }
      const size_t end = std::min(side.endWord, indexed.size());
      for (size_t w = side.firstWord; w < end; w++) {
        side.slots[w] &= ~indexed[w] | s.slotAnswer[w];
      }
      narrow(side);
    }
    if (s.source.Empty() && s.dest.Empty()) return;
  }
}

TagIDSetPtr TagIndex::search(bool isSource, int batchIndex, const record::FLX& flow,
                             const FlowScan& scan) const {
  TagIDSetPtr out = mapRecycler_->GetUint64BoolMap();
  SearchScratch s;
  SearchSlots(batchIndex, flow, scan, s, isSource, !isSource);
  const SideSlots& side = isSource ? s.source : s.dest;
  const std::vector<uint64_t>& store = store_.Store();
  for (size_t w = side.firstWord; w < side.endWord; w++) {
    for (uint64_t bits = side.slots[w]; bits != 0; bits &= bits - 1) {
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
