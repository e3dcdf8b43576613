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
bool hasBit(const std::vector<uint64_t>& bits, size_t p) {
  return ((bits[p / 64] >> (p % 64)) & 1) != 0;
}

// Drops the empty words at both ends of the side's range.
void narrow(SideSlots& s) {
  while (s.firstWord < s.endWord && s.slots[s.firstWord] == 0) s.firstWord++;
  while (s.endWord > s.firstWord && s.slots[s.endWord - 1] == 0) s.endWord--;
}

// The set bits of a word, without the library call the compiler makes when the target has no
// population-count instruction.
int bitCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int((x * 0x0101010101010101ull) >> 56);
}

// How many candidates of the side the index constrains.
size_t constrainedCount(const SideSlots& s, const std::vector<uint64_t>& indexed) {
  size_t n = 0;
  for (size_t w = s.firstWord; w < s.endWord; w++) {
    const uint64_t both = s.slots[w] & wordOf(indexed, w);
    if (both != 0) n += size_t(bitCount(both));
  }
  return n;
}

}  // namespace

void TagIndex::SearchSlots(int batchIndex, const record::FLX& flow, const FlowScan& scan,
                           SearchScratch& s, bool source, bool dest) const {
  const size_t words = liveSlots_.size();
  SideSlots* sides[2] = {&s.source, &s.dest};
  const bool wanted[2] = {source, dest};
  for (int k = 0; k < 2; k++) {
    sides[k]->slots.resize(words);
    sides[k]->firstWord = 0;
    sides[k]->endWord = wanted[k] ? words : 0;
  }
  if (activeIndexes_.empty()) {
    for (int k = 0; k < 2; k++) {
      if (!wanted[k]) continue;
      std::copy(liveSlots_.begin(), liveSlots_.end(), sides[k]->slots.begin());
      narrow(*sides[k]);
    }
    return;
  }
  // The first index: the live slots it does not constrain, then the slots of its matches.
  // Every further index keeps the candidates it does not constrain and those it matches. The
  // matches are found by position (once per answer, shared by both sides) or, when fewer of the
  // index's slots are still candidates than it matched, by asking the answer about those slots.
  for (size_t i = 0; i < activeIndexes_.size(); i++) {
    const TagFieldIndex* index = activeIndexes_[i];
    const std::vector<uint64_t>& indexed = index->IndexedSlots();
    size_t constrained[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
      if (sides[k]->Empty()) continue;
      constrained[k] = i == 0 ? 1 : constrainedCount(*sides[k], indexed);
    }
    const bool once = activeSameBothSides_[i] && constrained[0] > 0 && constrained[1] > 0;
    for (int k = 0; k < 2; k++) {
      if (constrained[k] == 0) continue;
      SideSlots& side = *sides[k];
      // A kind that answers with slots: keep the candidates it does not constrain or matches.
      if (k == 0 || !once) {
        std::fill(s.slotAnswer.begin(), s.slotAnswer.end(), 0);
        s.slotAnswer.resize(words, 0);
        s.bySlots = index->AddMatchedSlots(batchIndex, k == 0, flow, scan, s.slotAnswer);
      }
      if (s.bySlots) {
        const size_t from = i == 0 ? 0 : side.firstWord, to = i == 0 ? words : side.endWord;
        const std::vector<uint64_t>& base = i == 0 ? liveSlots_ : side.slots;
        for (size_t w = from; w < to; w++) {
          side.slots[w] = base[w] & (~wordOf(indexed, w) | s.slotAnswer[w]);
        }
        narrow(side);
        continue;
      }
      if (k == 0 || !once) {
        s.matches.Clear();
        index->AddMatchedIDs(batchIndex, k == 0, flow, scan, s.matches);
        s.positionsDone = false;
      }
      const auto positions = [&]() -> const std::vector<uint32_t>& {
        if (!s.positionsDone) {
          s.positions.clear();
          for (uint64_t id : s.matches) {
            const int p = store_.PositionOf(id);
            if (p >= 0) s.positions.push_back(uint32_t(p));
          }
          s.positionsDone = true;
        }
        return s.positions;
      };
      if (i == 0) {
        for (size_t w = 0; w < words; w++) side.slots[w] = liveSlots_[w] & ~wordOf(indexed, w);
        for (uint32_t p : positions()) setBit(side.slots, p);
      } else {
        s.kept.clear();
        if (constrained[k] < s.matches.Size() && !s.positionsDone) {
          const std::vector<uint64_t>& ids = index->IndexedIDs();
          for (size_t w = side.firstWord; w < side.endWord; w++) {
            for (uint64_t bits = side.slots[w] & wordOf(indexed, w); bits != 0; bits &= bits - 1) {
              const size_t p = w * 64 + size_t(std::countr_zero(bits));
              if (s.matches.Contains(ids[p])) s.kept.push_back(uint32_t(p));
            }
          }
        } else {
          for (uint32_t p : positions()) {
            if (hasBit(side.slots, p)) s.kept.push_back(p);
          }
        }
        for (size_t w = side.firstWord; w < side.endWord; w++) {
          side.slots[w] &= ~wordOf(indexed, w);
        }
        for (uint32_t p : s.kept) setBit(side.slots, p);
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
