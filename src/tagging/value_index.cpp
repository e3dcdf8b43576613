#include "tagging/value_index.h"

#include <nlohmann/json.hpp>

#include "tagging/flow_tag.h"
#include "tagging/stop.h"

namespace flx::tagging {

namespace {

const prefix::uint64_tree::MatchesFunc& sameTagID() {
  static const prefix::uint64_tree::MatchesFunc f = [](const uint64_t& a, const uint64_t& b) {
    return a == b;
  };
  return f;
}

}  // namespace

namespace detail {

template <typename V>
void ValueTables<V>::Remove(uint64_t tagID, uint32_t slot, bool keepEmpty) {
  auto it = valuesByTagID.find(tagID);
  if (it == valuesByTagID.end()) return;
  for (V v : it->second) {
    IDList* l = tagIDsByValue.Find(v);
    SlotList* slots = slotsByValue.Find(v);
    if (l == nullptr || !l->RemoveFirst(tagID) || slots == nullptr || !slots->RemoveFirst(slot)) {
      ConsistencyStop("Dould not find tagID where expected");
    }
    if (l->Empty() && !keepEmpty) tagIDsByValue.Erase(v);
    if (slots->Empty()) slotsByValue.Erase(v);
  }
  valuesByTagID.erase(it);
}

template <typename V>
nlohmann::json ValueTables<V>::ByValueStatus() const {
  nlohmann::json j = nlohmann::json::object();
  tagIDsByValue.ForEach([&j](V v, const IDList& l) {
    nlohmann::json ids = nlohmann::json::array();
    for (uint64_t id : l) ids.push_back(id);
    j[std::to_string(v)] = std::move(ids);
  });
  return j;
}

template <typename V>
nlohmann::json ValueTables<V>::ByTagStatus() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, values] : valuesByTagID) j[std::to_string(id)] = values;
  return j;
}

template struct ValueTables<uint32_t>;
template struct ValueTables<uint64_t>;

}  // namespace detail

// --- range kinds ---------------------------------------------------------------------------------

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
RangeIndex<V, Range, RangeFetcher, FlowFetcher>::RangeIndex(std::string fieldName,
                                                            MapRecycler* mapRecycler,
                                                            RangeFetcher tagFieldValueFetcher,
                                                            FlowFetcher flowFieldValueFetcher,
                                                            tagFieldClearerFunc tagFieldClearer)
    : Base(std::move(fieldName), mapRecycler, std::move(tagFieldClearer)),
      tagFieldValueFetcher_(std::move(tagFieldValueFetcher)),
      flowFieldValueFetcher_(std::move(flowFieldValueFetcher)) {}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
void RangeIndex<V, Range, RangeFetcher, FlowFetcher>::AddTag(const ClientFlowTag& tag,
                                                             int idPosition) {
  const uint64_t id = tag.ID();
  const std::vector<Range> ranges = tagFieldValueFetcher_(tag);
  if (ranges.empty()) {
    this->SetUnindexed(id, idPosition);
    return;
  }
  this->SetIndexed(id, idPosition);
  FlatSet<V> seen;
  PlanRanges(ranges, [&](const Range& r, bool expand) {
    if (expand) {
      // The walk ends at End itself, so a range ending at the largest value never wraps.
      for (V v = r.Start;; ++v) {
        tables_.File(id, uint32_t(idPosition), v, seen);
        if (v == r.End) break;
      }
      return;
    }
    rangesByTagID_[id].push_back(r);
    ForEachRangeBlock<V>(r.Start, r.End, [&](V base, size_t length) {
      wideRanges_.Add(Wide::Key(base, length), id, sameTagID());
    });
  });
  tables_.Finish(id, seen);
}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
IndexCost RangeIndex<V, Range, RangeFetcher, FlowFetcher>::Cost(const ClientFlowTag& tag) const {
  const std::vector<Range> ranges = tagFieldValueFetcher_(tag);
  IndexCost c;
  c.listLength = ranges.size();
  PlanRanges(ranges, [&](const Range& r, bool expand) {
    if (expand) {
      c.entries += uint64_t(r.End - r.Start) + 1;
      return;
    }
    if (uint64_t(r.End - r.Start) <= RANGE_EXPANSION_LIMIT) c.keptWhole++;
    ForEachRangeBlock<V>(r.Start, r.End, [&](V, size_t) { c.entries++; });
  });
  return c;
}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
void RangeIndex<V, Range, RangeFetcher, FlowFetcher>::DeleteTag(uint64_t tagID, int idPosition) {
  this->SetUnindexed(tagID, idPosition);
  if (auto it = rangesByTagID_.find(tagID); it != rangesByTagID_.end()) {
    for (const Range& r : it->second) {
      ForEachRangeBlock<V>(r.Start, r.End, [&](V base, size_t length) {
        wideRanges_.Delete(Wide::Key(base, length), sameTagID(), tagID);
      });
    }
    rangesByTagID_.erase(it);
  }
  tables_.Remove(tagID, uint32_t(idPosition), false);
}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
template <typename Out>
void RangeIndex<V, Range, RangeFetcher, FlowFetcher>::addMatches(int batchIndex, bool isSource,
                                                                 const record::FLX& flow,
                                                                 const FlowScan& flowScan,
                                                                 Out& out) const {
  const V v = flowFieldValueFetcher_(batchIndex, isSource, flow, flowScan);
  tables_.AddMatches(v, out);
  if (!rangesByTagID_.empty()) {
    wideRanges_.ForEachTag(Wide::Key(v, sizeof(V) * 8),
                           [this, &out](uint64_t id) { this->put(out, id); });
  }
}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
nlohmann::json RangeIndex<V, Range, RangeFetcher, FlowFetcher>::Status() const {
  nlohmann::json ranges = nlohmann::json::object();
  for (const auto& [id, list] : rangesByTagID_) {
    nlohmann::json l = nlohmann::json::array();
    for (const Range& r : list) l.push_back({{"Start", r.Start}, {"End", r.End}});
    ranges[std::to_string(id)] = std::move(l);
  }
  return nlohmann::json{{"base_status", this->BaseStatus()},
                        {"tag_ids_by_value", tables_.ByValueStatus()},
                        {"values_by_tag_id", tables_.ByTagStatus()},
                        {"ranges_by_tag_id", std::move(ranges)}};
}

template class RangeIndex<uint32_t, Uint32Range, uint32RangeFieldValueFetcherFunc,
                          uint32FlowFieldValueFetcherFunc>;
template class RangeIndex<uint64_t, Uint64Range, uint64RangeFieldValueFetcherFunc,
                          uint64FlowFieldValueFetcherFunc>;
template class MatchingFieldIndex<Uint32RangeIndex>;
template class MatchingFieldIndex<Uint64RangeIndex>;

// --- exact values
// ----------------------------------------------------------------------------------

Uint32Index::Uint32Index(std::string fieldName, MapRecycler* mapRecycler,
                         uint32FieldValueFetcherFunc tagFieldValueFetcher,
                         uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
                         tagFieldClearerFunc tagFieldClearer)
    : MatchingFieldIndex(std::move(fieldName), mapRecycler, std::move(tagFieldClearer)),
      tagFieldValueFetcher_(std::move(tagFieldValueFetcher)),
      flowFieldValueFetcher_(std::move(flowFieldValueFetcher)) {}

void Uint32Index::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  const std::vector<uint32_t> values = tagFieldValueFetcher_(tag);
  if (values.empty()) {
    SetUnindexed(id, idPosition);
    return;
  }
  SetIndexed(id, idPosition);
  FlatSet<uint32_t> seen;
  for (uint32_t v : values) tables_.File(id, uint32_t(idPosition), v, seen);
  tables_.Finish(id, seen);
}

IndexCost Uint32Index::Cost(const ClientFlowTag& tag) const {
  const size_t n = tagFieldValueFetcher_(tag).size();
  return {n, n, 0};
}

void Uint32Index::DeleteTag(uint64_t tagID, int idPosition) {
  SetUnindexed(tagID, idPosition);
  tables_.Remove(tagID, uint32_t(idPosition), true);
}

template class MatchingFieldIndex<Uint32Index>;

nlohmann::json Uint32Index::Status() const {
  return nlohmann::json{{"base_status", BaseStatus()},
                        {"tag_ids_by_value", tables_.ByValueStatus()},
                        {"values_by_tag_id", tables_.ByTagStatus()}};
}

// --- constructors
// ----------------------------------------------------------------------------------

std::unique_ptr<Uint32Index> NewUint32Index(std::string fieldName, MapRecycler* mapRecycler,
                                            uint32FieldValueFetcherFunc tagFieldValueFetcher,
                                            uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
                                            tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<Uint32Index>(
      std::move(fieldName), mapRecycler, std::move(tagFieldValueFetcher),
      std::move(flowFieldValueFetcher), std::move(tagFieldClearer));
}

std::unique_ptr<Uint32RangeIndex> NewUint32RangeIndex(
    std::string fieldName, MapRecycler* mapRecycler,
    uint32RangeFieldValueFetcherFunc tagFieldValueFetcher,
    uint32FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<Uint32RangeIndex>(
      std::move(fieldName), mapRecycler, std::move(tagFieldValueFetcher),
      std::move(flowFieldValueFetcher), std::move(tagFieldClearer));
}

std::unique_ptr<Uint64RangeIndex> NewUint64RangeIndex(
    std::string fieldName, MapRecycler* mapRecycler,
    uint64RangeFieldValueFetcherFunc tagFieldValueFetcher,
    uint64FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<Uint64RangeIndex>(
      std::move(fieldName), mapRecycler, std::move(tagFieldValueFetcher),
      std::move(flowFieldValueFetcher), std::move(tagFieldClearer));
}

}  // namespace flx::tagging
