#include "tagging/prefix_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "tagging/flow_tag.h"
#include "tagging/stop.h"
#include "tagging/text_case.h"

namespace flx::tagging {

namespace {

std::string upper(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return s;
}

}  // namespace

void PrefixTreeNode::Delete(uint64_t tagID) {
  std::erase_if(criteria_, [tagID](const PrefixTreeNodeValue& c) { return c.TagID == tagID; });
}

PrefixFieldIndex::PrefixFieldIndex(std::string_view fieldName, MapRecycler* mapRecycler,
                                   stringMatchesFetcherFunc tagFieldValueFetcher,
                                   stringFlowFieldValueFetcherFunc flowFieldValueFetcher,
                                   tagFieldClearerFunc tagFieldClearer)
    : MatchingFieldIndex(upper(fieldName), mapRecycler, std::move(tagFieldClearer)),
      tagFieldValueFetcher_(std::move(tagFieldValueFetcher)),
      flowFieldValueFetcher_(std::move(flowFieldValueFetcher)) {}

void PrefixFieldIndex::noTransaction() const {
  ConsistencyStop(runtime::Sprintf("No transaction open on %s", FieldName()));
}

void PrefixFieldIndex::BeginTransaction() {
  if (tree_.TransactionOpen()) {
    ConsistencyStop(runtime::Sprintf("Transaction already open on %s", FieldName()));
  }
  tree_.Begin();
}

void PrefixFieldIndex::CommitTransaction() {
  if (!tree_.TransactionOpen()) noTransaction();
  tree_.Commit();
}

void PrefixFieldIndex::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  const auto& matches = tagFieldValueFetcher_(tag);
  if (matches.empty()) {
    SetUnindexed(id, idPosition);
    return;
  }
  SetIndexed(id, idPosition);
  if (!tree_.TransactionOpen()) noTransaction();
  std::vector<uint32_t> nodeIDs;
  std::string lowerValue;
  for (const FlexStringMatch& m : matches) {
    lowerValue.clear();
    AppendLower(m.value(), lowerValue);
    if (m.action() == 0) continue;
    uint32_t nodeID;
    if (auto it = treeNodeIDByLowerValue_.find(lowerValue); it != treeNodeIDByLowerValue_.end()) {
      nodeID = it->second;
    } else {
      nodeID = ++lastTreeNodeID_;
      treeNodeByID_.emplace_back();
      tree_.Insert(lowerValue, nodeID);
      maxKeyBytes_ = std::max(maxKeyBytes_, lowerValue.size());
      treeNodeIDByLowerValue_.emplace(lowerValue, nodeID);
    }
    nodeIDs.push_back(nodeID);
    node(nodeID).Add(id, m.action() == 1, uint32_t(idPosition));
  }
  treeNodeIDsByTagID_[id] = std::move(nodeIDs);
}

void PrefixFieldIndex::DeleteTag(uint64_t tagID, int idPosition) {
  if (!tree_.TransactionOpen()) noTransaction();
  SetUnindexed(tagID, idPosition);
  auto it = treeNodeIDsByTagID_.find(tagID);
  if (it == treeNodeIDsByTagID_.end()) return;
  for (uint32_t nodeID : it->second) node(nodeID).Delete(tagID);
  treeNodeIDsByTagID_.erase(it);
}

template <typename Out>
void PrefixFieldIndex::addMatches(int batchIndex, bool, const record::FLX& flow,
                                  const FlowScan& flowScan, Out& out) const {
  const std::string_view raw = flowFieldValueFetcher_(batchIndex, flow, flowScan);
  if (raw.empty()) return;
  // One buffer per task, kept between calls: the search allocates nothing once it has grown.
  // Only as much of the text is lowered as a key can reach: once the lowered part is longer than
  // every key, no key equals the whole text and the prefix tests need no more of it.
  thread_local std::string text;
  text.clear();
  const bool whole = AppendLowerPrefix(raw, maxKeyBytes_ + 1, text) == raw.size();
  tree_.WalkPrefixes(text, [&](uint32_t nodeID, size_t keyLength) {
    if (nodeID < FIRST_NODE_ID || nodeID - FIRST_NODE_ID >= treeNodeByID_.size()) return;
    node(nodeID).ForEachMatch(whole && keyLength == text.size(),
                              [&out](const PrefixTreeNodeValue& c) { put(out, c.TagID, c.Slot); });
  });
}

template class MatchingFieldIndex<PrefixFieldIndex>;

nlohmann::json PrefixFieldIndex::Status() const {
  return nlohmann::json{{"base_status", BaseStatus()}};
}

const PrefixTreeNode* PrefixFieldIndex::NodeForValue(const std::string& lowerValue) const {
  auto it = treeNodeIDByLowerValue_.find(lowerValue);
  return it == treeNodeIDByLowerValue_.end() ? nullptr : &node(it->second);
}

const std::vector<uint32_t>* PrefixFieldIndex::NodeIDsOfTag(uint64_t tagID) const {
  auto it = treeNodeIDsByTagID_.find(tagID);
  return it == treeNodeIDsByTagID_.end() ? nullptr : &it->second;
}

std::unique_ptr<PrefixFieldIndex> NewPrefixFieldIndex(
    std::string_view fieldName, MapRecycler* mapRecycler,
    stringMatchesFetcherFunc tagFieldValueFetcher,
    stringFlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<PrefixFieldIndex>(fieldName, mapRecycler, std::move(tagFieldValueFetcher),
                                            std::move(flowFieldValueFetcher),
                                            std::move(tagFieldClearer));
}

}  // namespace flx::tagging
