// The string prefix index of the flexible string columns "STR00" to "STR16". A tag's criterion
// is a list of FlexStringMatch: action 1 asks that the flow's text equal the value, any other
// non-zero action that it begin with the value, both compared lower-cased (AppendLower: Unicode
// simple lower-case mappings, as the tag's own prefix test); action 0 asks nothing.
//
// Every distinct lower-cased value is one key of a radix tree (radix_tree.h) whose value is a node
// id; the node holds the criteria of every tag that uses the value. A flow is answered with one
// walk of the tree along its own lower-cased text: every key that is a prefix of the text adds its
// prefix criteria, and the key equal to the whole text its exact ones too. The walk, and the
// lower-casing, go no further than the longest key. Keys and node ids are
// never removed: a value whose last tag is deleted keeps them for a later tag.
//
// Adds and deletes belong inside a transaction (BeginTransaction ... CommitTransaction; a breach
// is the consistency stop "Transaction already open on %s" or "No transaction open on %s"). Keys
// new in a transaction are found only after the commit; changes to the criteria of known values
// are seen at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tagging/field_index.h"
#include "tagging/radix_tree.h"

namespace flx::tagging {

// One criterion held by a tree node (the node's key is the lower-cased value).
struct PrefixTreeNodeValue {
  uint64_t TagID = 0;
  bool ExactMatch = false;  // action 1
  uint32_t Slot = 0;        // the tag's slot
};

class PrefixTreeNode {
 public:
  void Add(uint64_t tagID, bool exactMatch, uint32_t slot) {
    criteria_.push_back({tagID, exactMatch, slot});
  }
  // Drops every criterion of the tag, keeping the order of the others.
  void Delete(uint64_t tagID);
  // Adds to the set every prefix criterion's tag, and the exact criteria's when the node's key is
  // the whole text (wholeText).
  void TagIDs(bool wholeText, TagIDSet& result) const {
    ForEachMatch(wholeText, [&result](const PrefixTreeNodeValue& c) { result.Insert(c.TagID); });
  }
  template <typename F>
  void ForEachMatch(bool wholeText, F&& fn) const {
    for (const PrefixTreeNodeValue& c : criteria_) {
      if (!c.ExactMatch || wholeText) fn(c);
    }
  }
  const std::vector<PrefixTreeNodeValue>& Criteria() const { return criteria_; }

 private:
  std::vector<PrefixTreeNodeValue> criteria_;
};

class PrefixFieldIndex final : public MatchingFieldIndex<PrefixFieldIndex> {
 public:
  // fieldName is upper-cased.
  PrefixFieldIndex(std::string_view fieldName, MapRecycler* mapRecycler,
                   stringMatchesFetcherFunc tagFieldValueFetcher,
                   stringFlowFieldValueFetcherFunc flowFieldValueFetcher,
                   tagFieldClearerFunc tagFieldClearer);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  void BeginTransaction() override;
  void CommitTransaction() override;
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // {"base_status": ...} only.
  nlohmann::json Status() const override;

  // For tests and figures: the committed keys, the node of a lower-cased value (null when none),
  // the node ids of a tag.
  size_t TreeKeys() const { return tree_.Len(); }
  const PrefixTreeNode* NodeForValue(const std::string& lowerValue) const;
  const std::vector<uint32_t>* NodeIDsOfTag(uint64_t tagID) const;

 private:
  friend MatchingFieldIndex<PrefixFieldIndex>;
  static constexpr uint32_t FIRST_NODE_ID = 2;
  PrefixTreeNode& node(uint32_t id) { return treeNodeByID_[id - FIRST_NODE_ID]; }
  const PrefixTreeNode& node(uint32_t id) const { return treeNodeByID_[id - FIRST_NODE_ID]; }
  [[noreturn]] void noTransaction() const;
  // The tag of every criterion the flow's text meets (both sides alike).
  template <typename Out>
  void addMatches(int batchIndex, bool isSource, const record::FLX& flow, const FlowScan& flowScan,
                  Out& out) const;

  stringMatchesFetcherFunc tagFieldValueFetcher_;
  stringFlowFieldValueFetcherFunc flowFieldValueFetcher_;
  RadixTree tree_;
  uint32_t lastTreeNodeID_ = 1;
  // The longest key (bytes), inserted or pending.
  size_t maxKeyBytes_ = 0;
  // Node id n at n - 2: ids are given out in order and never taken back.
  std::vector<PrefixTreeNode> treeNodeByID_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> treeNodeIDsByTagID_;
  std::unordered_map<std::string, uint32_t> treeNodeIDByLowerValue_;
};

std::unique_ptr<PrefixFieldIndex> NewPrefixFieldIndex(
    std::string_view fieldName, MapRecycler* mapRecycler,
    stringMatchesFetcherFunc tagFieldValueFetcher,
    stringFlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);

extern template class MatchingFieldIndex<PrefixFieldIndex>;

}  // namespace flx::tagging
