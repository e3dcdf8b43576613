// The integer indexes: Uint32Index keeps exact 32-bit values ("protocol", "country"),
// Uint32RangeIndex 32-bit ranges ("port", "asn", "vlans", "nexthop_asn", "app_protocol", "int00"
// to "int05") and Uint64RangeIndex 64-bit ranges ("int64_00" to "int64_04").
//
// A range of at most RANGE_EXPANSION_LIMIT + 1 values (End - Start <= 10000) is expanded at add
// time: the tag is filed under each of its values (tagIDsByValue, one table probe per lookup), so
// one range costs at most 10001 entries, and one tag's ranges of one field at most
// MAX_EXPANDED_VALUES_PER_TAG: a range that would take the tag past it is kept whole like a wide
// one (the same answers; a lookup pays one tree walk instead of a table probe). A wider range is
// kept whole (rangesByTagID); to answer
// it without scanning every wide range of every tag, it is also filed as the aligned power-of-two
// blocks that tile it (at most 2 x the value width of them) in a prefix tree over the value's
// bits, so that a lookup walks at most one path of 32 (64) levels. A range with Start > End is
// skipped. Walks of an expanded range stop at its End, also at the type's largest value.
//
// Transactions have no effect: every change is visible at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "prefix/uint64_tree.h"
#include "tagging/field_index.h"
#include "tagging/flat_map.h"

namespace flx::tagging {

// The widest range (End - Start) that is expanded into single values.
inline constexpr uint64_t RANGE_EXPANSION_LIMIT = 10000;
// The most values one tag's ranges of one field are expanded into (ten ranges of the widest
// expanded width): taken in the tag's order, a short range that no longer fits in what is left
// is filed whole.
inline constexpr uint64_t MAX_EXPANDED_VALUES_PER_TAG = 10 * (RANGE_EXPANSION_LIMIT + 1);

namespace detail {

// Value to the tags filed under it (their ids, and their slots for the searches by slot), and
// tag to the distinct values filed for it.
template <typename V>
struct ValueTables {
  FlatMap<V, IDList> tagIDsByValue;
  FlatMap<V, SlotList> slotsByValue;
  std::unordered_map<uint64_t, std::vector<V>> valuesByTagID;

  // Files the tag (at its slot) under v unless seen holds v already.
  void File(uint64_t tagID, uint32_t slot, V v, FlatSet<V>& seen) {
    if (!seen.Insert(v)) return;
    tagIDsByValue[v].Push(tagID);
    slotsByValue[v].Push(slot);
  }
  void Finish(uint64_t tagID, const FlatSet<V>& seen) { valuesByTagID[tagID] = seen.Members(); }
  // Takes one occurrence of the tag (at its slot) off each of its values; a value left without
  // tags keeps its entry of ids when keepEmpty. A value that does not list the tag is the
  // consistency stop "Dould not find tagID where expected".
  void Remove(uint64_t tagID, uint32_t slot, bool keepEmpty);
  // The tags filed under v, as ids or as slot bits.
  void AddMatches(V v, TagIDSet& out) const {
    if (const IDList* l = tagIDsByValue.Find(v)) {
      for (uint64_t id : *l) out.Insert(id);
    }
  }
  void AddMatches(V v, SlotBits& out) const {
    if (const SlotList* l = slotsByValue.Find(v)) {
      for (uint32_t p : *l) BaseFieldIndex::SetSlotBit(p, out.words);
    }
  }
  nlohmann::json ByValueStatus() const;
  nlohmann::json ByTagStatus() const;
};

// The tree and key of the wide ranges of one value width.
template <typename V>
struct WideRangeTree;
template <>
struct WideRangeTree<uint32_t> {
  using Tree = prefix::uint64_tree::TreeV4;
  static prefix::IPv4Address Key(uint32_t base, size_t length) { return {base, length}; }
};
template <>
struct WideRangeTree<uint64_t> {
  using Tree = prefix::uint64_tree::TreeV6;
  static prefix::IPv6Address Key(uint64_t base, size_t length) { return {base, 0, length}; }
};

}  // namespace detail

// Calls fn(base, length) for each aligned block of the minimal tiling of [start, end] (start <=
// end): the values whose first `length` bits equal those of base. At most 2 x width blocks.
template <typename V, typename F>
void ForEachRangeBlock(V start, V end, F&& fn) {
  constexpr unsigned W = sizeof(V) * 8;
  using U = unsigned __int128;
  U s = start;
  const U e = U(end) + 1;
  while (s < e) {
    unsigned k = s == 0 ? W : unsigned(__builtin_ctzll(uint64_t(s)));
    if (k > W) k = W;
    while (k > 0 && s + (U(1) << k) > e) k--;
    fn(V(s), size_t(W - k));
    s += U(1) << k;
  }
}

// How a tag's ranges of one field are filed, in order: fn(range, expand) for each range with
// Start <= End; expand is false for a range kept whole, wide or past the tag's expansion budget.
template <typename Range, typename F>
void PlanRanges(const std::vector<Range>& ranges, F&& fn) {
  uint64_t budget = MAX_EXPANDED_VALUES_PER_TAG;
  for (const Range& r : ranges) {
    if (r.Start > r.End) continue;
    const uint64_t width = uint64_t(r.End - r.Start);
    const bool expand = width <= RANGE_EXPANSION_LIMIT && width + 1 <= budget;
    if (expand) budget -= width + 1;
    fn(r, expand);
  }
}

template <typename V, typename Range, typename RangeFetcher, typename FlowFetcher>
class RangeIndex final
    : public MatchingFieldIndex<RangeIndex<V, Range, RangeFetcher, FlowFetcher>> {
 public:
  RangeIndex(std::string fieldName, MapRecycler* mapRecycler, RangeFetcher tagFieldValueFetcher,
             FlowFetcher flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // "base_status", "tag_ids_by_value", "values_by_tag_id", "ranges_by_tag_id" (each range as
  // {"Start", "End"}).
  nlohmann::json Status() const override;
  // The values walked (overlaps counted) plus the blocks of the ranges kept whole.
  IndexCost Cost(const ClientFlowTag& tag) const override;

  // For tests and figures.
  const FlatMap<V, IDList>& TagIDsByValue() const { return tables_.tagIDsByValue; }
  const std::unordered_map<uint64_t, std::vector<V>>& ValuesByTagID() const {
    return tables_.valuesByTagID;
  }
  const std::unordered_map<uint64_t, std::vector<Range>>& RangesByTagID() const {
    return rangesByTagID_;
  }

 private:
  using Base = MatchingFieldIndex<RangeIndex>;
  friend Base;
  using Wide = detail::WideRangeTree<V>;

  // The tags filed under the flow's value and the wide ranges that hold it.
  template <typename Out>
  void addMatches(int batchIndex, bool isSource, const record::FLX& flow, const FlowScan& flowScan,
                  Out& out) const;

  RangeFetcher tagFieldValueFetcher_;
  FlowFetcher flowFieldValueFetcher_;
  detail::ValueTables<V> tables_;
  std::unordered_map<uint64_t, std::vector<Range>> rangesByTagID_;
  typename Wide::Tree wideRanges_;
};

using Uint32RangeIndex = RangeIndex<uint32_t, Uint32Range, uint32RangeFieldValueFetcherFunc,
                                    uint32FlowFieldValueFetcherFunc>;
using Uint64RangeIndex = RangeIndex<uint64_t, Uint64Range, uint64RangeFieldValueFetcherFunc,
                                    uint64FlowFieldValueFetcherFunc>;
extern template class RangeIndex<uint32_t, Uint32Range, uint32RangeFieldValueFetcherFunc,
                                 uint32FlowFieldValueFetcherFunc>;
extern template class RangeIndex<uint64_t, Uint64Range, uint64RangeFieldValueFetcherFunc,
                                 uint64FlowFieldValueFetcherFunc>;
extern template class MatchingFieldIndex<Uint32RangeIndex>;
extern template class MatchingFieldIndex<Uint64RangeIndex>;

class Uint32Index final : public MatchingFieldIndex<Uint32Index> {
 public:
  Uint32Index(std::string fieldName, MapRecycler* mapRecycler,
              uint32FieldValueFetcherFunc tagFieldValueFetcher,
              uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
              tagFieldClearerFunc tagFieldClearer);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  // A value whose last tag is deleted keeps its entry, with an empty list.
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // "base_status", "tag_ids_by_value", "values_by_tag_id".
  nlohmann::json Status() const override;
  // One entry a value of the list.
  IndexCost Cost(const ClientFlowTag& tag) const override;

  const FlatMap<uint32_t, IDList>& TagIDsByValue() const { return tables_.tagIDsByValue; }
  const std::unordered_map<uint64_t, std::vector<uint32_t>>& ValuesByTagID() const {
    return tables_.valuesByTagID;
  }

 private:
  friend MatchingFieldIndex<Uint32Index>;
  // The tags filed under the flow's value.
  template <typename Out>
  void addMatches(int batchIndex, bool isSource, const record::FLX& flow, const FlowScan& flowScan,
                  Out& out) const {
    tables_.AddMatches(flowFieldValueFetcher_(batchIndex, isSource, flow, flowScan), out);
  }

  uint32FieldValueFetcherFunc tagFieldValueFetcher_;
  uint32FlowFieldValueFetcherFunc flowFieldValueFetcher_;
  detail::ValueTables<uint32_t> tables_;
};

extern template class MatchingFieldIndex<Uint32Index>;

std::unique_ptr<Uint32Index> NewUint32Index(std::string fieldName, MapRecycler* mapRecycler,
                                            uint32FieldValueFetcherFunc tagFieldValueFetcher,
                                            uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
                                            tagFieldClearerFunc tagFieldClearer);
std::unique_ptr<Uint32RangeIndex> NewUint32RangeIndex(
    std::string fieldName, MapRecycler* mapRecycler,
    uint32RangeFieldValueFetcherFunc tagFieldValueFetcher,
    uint32FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);
std::unique_ptr<Uint64RangeIndex> NewUint64RangeIndex(
    std::string fieldName, MapRecycler* mapRecycler,
    uint64RangeFieldValueFetcherFunc tagFieldValueFetcher,
    uint64FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);

}  // namespace flx::tagging
