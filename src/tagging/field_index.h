// The field indexes of the local tag cache: the interface every index kind offers
// (TagFieldIndex), the per-slot lists they share (BaseFieldIndex) and the shapes of the three
// functions that tie a generic kind to one field (a tag-field value fetcher, a flow-field value
// fetcher and a tag-field clearer).
//
// Every cached tag has a slot position in the tag id store (tag_id_store.h). At each position an
// index has seen, exactly one of its two lists holds the slot's tag id and the other 0:
//   indexed[p]    the index constrains the tag: MatchedIDs returns it when the flow's value
//                 satisfies the tag's criterion on the index's field;
//   unindexed[p]  the index does not constrain it: the tag passes this index whatever the flow
//                 holds. After a delete the slot keeps the deleted id here until it is reused.
// Beside the lists the base keeps a bitset of the indexed slots (IndexedSlots), for searches
// that intersect slot sets word by word.
//
// The kinds (inet_index.h, prefix_index.h, value_index.h, tcp_flags_index.h, server_index.h)
// implement the operations below. Changes (adds, deletes, transactions, updates) run under the tag
// cache's write lock; MatchedIDs, AddMatchedIDs and Status under its read lock, from many worker
// tasks at once: they only read the index and write into the caller's set.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/flx.h"
#include "tagging/flat_map.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.pb.h"
#include "tagging/id_set.h"
#include "tagging/map_recycler.h"

namespace flx::tagging {

class ClientFlowTag;
class ClientFlexIPAddresses;

// One inclusive range of values, Start then End.
struct Uint32Range {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const Uint32Range&, const Uint32Range&) = default;
};
struct Uint64Range {
  uint64_t Start = 0;
  uint64_t End = 0;
  friend bool operator==(const Uint64Range&, const Uint64Range&) = default;
};

// --- the functions that tie an index kind to a field --------------------------------------------
// Tag-field value fetchers read a tag's criterion on the field (they only read the tag).
using uint32FieldValueFetcherFunc = std::function<std::vector<uint32_t>(const ClientFlowTag&)>;
using uint32RangeFieldValueFetcherFunc =
    std::function<std::vector<Uint32Range>(const ClientFlowTag&)>;
using uint64RangeFieldValueFetcherFunc =
    std::function<std::vector<Uint64Range>(const ClientFlowTag&)>;
// The string column's list of matches, as the tag holds it.
using stringMatchesFetcherFunc =
    std::function<const google::protobuf::RepeatedPtrField<FlexStringMatch>&(const ClientFlowTag&)>;
// The networks of an address criterion, or null.
using inetFieldValueFetcherFunc =
    std::function<std::shared_ptr<const ClientFlexIPAddresses>(const ClientFlowTag&)>;
// Whether the tag has a criterion on a server-resolved field.
using tagHasValueFunc = std::function<bool(const ClientFlowTag&)>;

// Flow-field value fetchers: (flow position in the batch, source side (true) or destination,
// record, the batch's scan) -> the flow's value of the field. They only read record and scan.
using uint32FlowFieldValueFetcherFunc =
    std::function<uint32_t(int batchIndex, bool isSource, const record::FLX&, const FlowScan&)>;
using uint64FlowFieldValueFetcherFunc =
    std::function<uint64_t(int batchIndex, bool isSource, const record::FLX&, const FlowScan&)>;
// The text of a string column ("" when absent): both sides get the same answer. The view points
// into the record.
using stringFlowFieldValueFetcherFunc =
    std::function<std::string_view(int batchIndex, const record::FLX&, const FlowScan&)>;
// A typed address (17 bytes: family 4 or 6, then the address; any other length is no address).
// The bytes may be the record's own or written into the caller's scratch buffer, so that a
// fetcher that builds the value allocates nothing.
using TypedAddressBuffer = std::array<uint8_t, 17>;
using inetFlowFieldValueFetcherFunc = std::function<std::span<const uint8_t>(
    int batchIndex, bool isSource, const record::FLX&, const FlowScan&, TypedAddressBuffer&)>;

// Clears the tag's presence flag(s) of the field on the cached tag, so that the tag's own
// predicate no longer tests what the index answers.
using tagFieldClearerFunc = std::function<void(ClientFlowTag&)>;

// What a tag would cost an index, asked before it is added: the entries it would file (expanded
// and exact values, the blocks of ranges kept whole), the length of its list of criteria, and
// its ranges filed whole only because its expansion budget was spent.
struct IndexCost {
  uint64_t entries = 0;
  size_t listLength = 0;
  uint64_t keptWhole = 0;
  IndexCost& operator+=(const IndexCost& o) {
    entries += o.entries;
    listLength = std::max(listLength, o.listLength);
    keptWhole += o.keptWhole;
    return *this;
  }
};

// --- the interface -----------------------------------------------------------------------------

class TagFieldIndex {
 public:
  virtual ~TagFieldIndex() = default;

  // Records the tag at its slot: SetIndexed and the kind's own tables when the tag has a
  // criterion on the field, else SetUnindexed.
  virtual void AddTag(const ClientFlowTag& tag, int idPosition) = 0;
  // Called on every index before a batch of deletes and adds, and after it.
  virtual void BeginTransaction() = 0;
  virtual void CommitTransaction() = 0;
  // Removes the tag's values from the kind's tables and calls SetUnindexed.
  virtual void DeleteTag(uint64_t tagID, int idPosition) = 0;
  virtual std::string_view FieldName() const = 0;
  // The indexed list itself (tag ids by slot position, 0 where not indexed).
  virtual const std::vector<uint64_t>& IndexedIDs() const = 0;
  virtual int IndexedTagCount() const = 0;
  // Clears the tag's flag of the field on the cached tag (called right after AddTag, for every
  // index, whether or not it indexed the tag).
  virtual void MarkAsIndexed(ClientFlowTag& tag) const = 0;
  // For every position 0..maxIndex whose unindexed entry is not 0, target[p] = that id; other
  // entries of target are left as they are.
  virtual void MarkUnindexedTagIDs(std::vector<uint64_t>& target, int maxIndex) const = 0;
  // The ids of the tags this index constrains whose criterion the flow's value on that side
  // satisfies, in a set from the recycler that the caller hands back.
  virtual TagIDSetPtr MatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                                 const FlowScan& flowScan) const = 0;
  // The kind's own keys and the base lists under "base_status".
  virtual nlohmann::json Status() const = 0;

  // Beside those: MatchedIDs adding into the caller's set (which keeps what it held), and the
  // bitset of indexed slots (bit p of word p / 64).
  virtual void AddMatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                             const FlowScan& flowScan, TagIDSet& out) const = 0;
  virtual const std::vector<uint64_t>& IndexedSlots() const = 0;
  // The same answer as slots (bit p of word p / 64 set for the slot of each matched tag), ORed
  // into `out` (bits past its end are not set); false, and `out` untouched, for a kind that
  // answers by id only.
  virtual bool AddMatchedSlots(int /*batchIndex*/, bool /*isSource*/, const record::FLX& /*flow*/,
                               const FlowScan& /*flowScan*/, std::vector<uint64_t>& /*out*/) const {
    return false;
  }
  // What AddTag of the tag (before MarkAsIndexed) would cost; nothing for the kinds whose cost
  // the cache does not bound (only the integer kinds report one).
  virtual IndexCost Cost(const ClientFlowTag& /*tag*/) const { return {}; }
};

// The slot lists every kind embeds first.
class BaseFieldIndex : public TagFieldIndex {
 public:
  const std::vector<uint64_t>& IndexedIDs() const final { return indexed_; }
  const std::vector<uint64_t>& UnindexedIDs() const { return unindexed_; }
  int IndexedTagCount() const final { return indexedCount_; }
  void MarkUnindexedTagIDs(std::vector<uint64_t>& target, int maxIndex) const final;
  const std::vector<uint64_t>& IndexedSlots() const final { return indexedBits_; }
  // A set from the recycler filled by AddMatchedIDs.
  TagIDSetPtr MatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                         const FlowScan& flowScan) const final;
  // By default AddMatchedIDs' answer, each id put at the slot it is indexed at; the kinds that
  // keep slots beside their ids answer from those.
  bool AddMatchedSlots(int batchIndex, bool isSource, const record::FLX& flow,
                       const FlowScan& flowScan, std::vector<uint64_t>& out) const override;
  // {"indexed": the indexed list, "unindexed": the unindexed list, "indexed_count": the count}.
  nlohmann::json BaseStatus() const;
  // Sets bit p of out (bit p % 64 of word p / 64) when out has the word.
  static void SetSlotBit(uint32_t p, std::vector<uint64_t>& out) {
    if (p / 64 < out.size()) out[p / 64] |= uint64_t(1) << (p % 64);
  }

 protected:
  // Lists empty with room for TAG_STORE_INITIAL_CAPACITY slots. The recycler (which must outlive
  // the index) lends the result sets.
  explicit BaseFieldIndex(MapRecycler* mapRecycler);

  // A position beyond the lists' length is the consistency stop "Index grew too fast"; a position
  // equal to it appends. A count below 0 is the stop "Somehow ended up with negative tag count".
  void SetIndexed(uint64_t tagID, int position);
  void SetUnindexed(uint64_t tagID, int position);
  // Sets in out the bit of the slot the id is indexed at (none for an id not indexed here).
  void SetSlotOf(uint64_t tagID, std::vector<uint64_t>& out) const {
    if (const uint32_t* p = slotByID_.Find(tagID)) SetSlotBit(*p, out);
  }

  MapRecycler* mapRecycler_;

 private:
  void grow(int position);

  std::vector<uint64_t> indexed_;
  std::vector<uint64_t> unindexed_;
  std::vector<uint64_t> indexedBits_;
  FlatMap<uint64_t, uint32_t> slotByID_;  // the slot of every indexed id
  int indexedCount_ = 0;
};

// What the kinds tied to one field share: the name FieldName returns, the clearer MarkAsIndexed
// calls, and transactions that do nothing (the kinds that need them override both).
class NamedFieldIndex : public BaseFieldIndex {
 public:
  std::string_view FieldName() const final { return fieldName_; }
  void MarkAsIndexed(ClientFlowTag& tag) const final { tagFieldClearer_(tag); }
  void BeginTransaction() override {}
  void CommitTransaction() override {}

 protected:
  NamedFieldIndex(std::string fieldName, MapRecycler* mapRecycler,
                  tagFieldClearerFunc tagFieldClearer)
      : BaseFieldIndex(mapRecycler),
        fieldName_(std::move(fieldName)),
        tagFieldClearer_(std::move(tagFieldClearer)) {}

 private:
  std::string fieldName_;
  tagFieldClearerFunc tagFieldClearer_;
};

// The slot bits a kind's answer is written into (AddMatchedSlots' `out`).
// The answer by slot of AddMatchedSlots (bit p of words for the tag at slot p), as a type of its
// own so that one walk can be written for both forms of the answer.
struct SlotBits {
  std::vector<uint64_t>& words;
};

// The kinds that make their answer in one walk, written either as ids or as slot bits: Derived
// defines
//   template <typename Out>
//   void addMatches(int batchIndex, bool isSource, const record::FLX&, const FlowScan&,
//                   Out& out) const;
// for Out a TagIDSet and SlotBits, writing each match with put; AddMatchedIDs and
// AddMatchedSlots are that walk. Its instances are made where Derived's walk is defined (an
// extern template beside each kind), so that the walk is inlined into both.
template <typename Derived>
class MatchingFieldIndex : public NamedFieldIndex {
 public:
  void AddMatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                     const FlowScan& flowScan, TagIDSet& out) const final {
    static_cast<const Derived&>(*this).addMatches(batchIndex, isSource, flow, flowScan, out);
  }
  bool AddMatchedSlots(int batchIndex, bool isSource, const record::FLX& flow,
                       const FlowScan& flowScan, std::vector<uint64_t>& out) const final {
    SlotBits bits{out};
    static_cast<const Derived&>(*this).addMatches(batchIndex, isSource, flow, flowScan, bits);
    return true;
  }

 protected:
  using NamedFieldIndex::NamedFieldIndex;
  // A matched tag known by its id (its slot looked up), or by its id and slot.
  void put(TagIDSet& out, uint64_t tagID) const { out.Insert(tagID); }
  void put(SlotBits& out, uint64_t tagID) const { SetSlotOf(tagID, out.words); }
  static void put(TagIDSet& out, uint64_t tagID, uint32_t /*slot*/) { out.Insert(tagID); }
  static void put(SlotBits& out, uint64_t /*tagID*/, uint32_t slot) { SetSlotBit(slot, out.words); }
};

}  // namespace flx::tagging
