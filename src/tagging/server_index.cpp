#include "tagging/server_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "tagging/flow_tag.h"

namespace flx::tagging {

// --- ServerUint32Index ---------------------------------------------------------------------------

ServerUint32Index::ServerUint32Index(std::string fieldName, MapRecycler* mapRecycler,
                                     tagHasValueFunc tagHasValueFunc,
                                     uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
                                     tagFieldClearerFunc tagFieldClearer)
    : NamedFieldIndex(std::move(fieldName), mapRecycler, std::move(tagFieldClearer)),
      tagHasValueFunc_(std::move(tagHasValueFunc)),
      flowFieldValueFetcher_(std::move(flowFieldValueFetcher)) {}

void ServerUint32Index::UpdateIndex(const SetsPerTag& tagIDToValues) {
  std::vector<uint64_t> ids;
  ids.reserve(tagIDToValues.size());
  for (const auto& [id, values] : tagIDToValues) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  FlatMap<uint32_t, IDList> next;
  for (uint64_t id : ids) {
    const SharedUint32Set& values = tagIDToValues.at(id);
    if (!values) continue;
    for (uint32_t v : *values) next[v].Push(id);
  }
  serverIndex_ = std::move(next);
}

void ServerUint32Index::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  if (tagHasValueFunc_(tag)) {
    SetIndexed(id, idPosition);
    return;
  }
  unindexedTagIDs_.Insert(id);
  SetUnindexed(id, idPosition);
}

void ServerUint32Index::DeleteTag(uint64_t tagID, int idPosition) {
  unindexedTagIDs_.Erase(tagID);
  SetUnindexed(tagID, idPosition);
}

void ServerUint32Index::AddMatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                                      const FlowScan& flowScan, TagIDSet& out) const {
  if (const IDList* l =
          serverIndex_.Find(flowFieldValueFetcher_(batchIndex, isSource, flow, flowScan))) {
    for (uint64_t id : *l) out.Insert(id);
  }
}

nlohmann::json ServerUint32Index::Status() const {
  nlohmann::json server = nlohmann::json::object();
  serverIndex_.ForEach([&server](uint32_t v, const IDList& l) {
    nlohmann::json ids = nlohmann::json::array();
    for (uint64_t id : l) ids.push_back(id);
    server[std::to_string(v)] = std::move(ids);
  });
  return nlohmann::json{{"base_status", BaseStatus()},
                        {"server_index", std::move(server)},
                        {"unindexed_tags", {{"count", unindexedTagIDs_.Size()}}}};
}

std::unique_ptr<ServerUint32Index> NewServerUint32Index(
    std::string fieldName, MapRecycler* mapRecycler, tagHasValueFunc tagHasValueFunc,
    uint32FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<ServerUint32Index>(
      std::move(fieldName), mapRecycler, std::move(tagHasValueFunc),
      std::move(flowFieldValueFetcher), std::move(tagFieldClearer));
}

// --- SNMPInterfaceIndex --------------------------------------------------------------------------

SNMPInterfaceIndex::SNMPInterfaceIndex(MapRecycler* mapRecycler)
    : NamedFieldIndex("Interface", mapRecycler,
                      [](ClientFlowTag& t) { t.MutableTag().set_hasinterfacenameregexes(false); }),
      interfaceIDsForTagID_(std::make_shared<const SetsPerTag>()) {}

void SNMPInterfaceIndex::UpdateFromClientInterfacesCacheUpdate(
    const ClientInterfacesCacheUpdate& update, size_t* withoutList) {
  auto table = std::make_shared<SetsPerTag>(SNMPIDsForTagID(update, withoutList));
  for (auto& [id, set] : *table) {
    if (!set) set = std::make_shared<const Uint32Set>();
  }
  interfaceIDsForTagID_ = std::move(table);
  FlatMap<uint32_t, TagIDSet> byInterface;
  for (const auto& [snmpID, ids] : TagIDsForSNMPIDs(update)) {
    TagIDSet& s = byInterface[snmpID];
    for (uint64_t id : ids) s.Insert(id);
  }
  tagIDsForInterfaceID_ = std::move(byInterface);
}

void SNMPInterfaceIndex::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  if (tag.Tag().hasinterfacenameregexes()) {
    SetIndexed(id, idPosition);
    return;
  }
  tagIDsWithoutInterfaceNameRegexes_.Insert(id);
  SetUnindexed(id, idPosition);
}

void SNMPInterfaceIndex::BeginTransaction() {
  // The copy the transaction changes is made by its first delete that needs one; until then the
  // working copy is the snapshot itself, which nobody changes in place.
  updating_ = interfaceIDsForTagID_;
  updatingOwn_.reset();
}

void SNMPInterfaceIndex::CommitTransaction() {
  if (updating_) interfaceIDsForTagID_ = updating_;
  updatingOwn_.reset();
}

void SNMPInterfaceIndex::DeleteTag(uint64_t tagID, int idPosition) {
  if (updating_) {
    auto it = updating_->find(tagID);
    if (it != updating_->end()) {
      if (it->second) {
        for (uint32_t snmpID : *it->second) {
          if (TagIDSet* s = tagIDsForInterfaceID_.Find(snmpID)) s->Erase(tagID);
        }
      }
      if (!updatingOwn_) {
        updatingOwn_ = std::make_shared<SetsPerTag>(*updating_);
        updating_ = updatingOwn_;
      }
      updatingOwn_->erase(tagID);
    }
  }
  tagIDsWithoutInterfaceNameRegexes_.Erase(tagID);
  SetUnindexed(tagID, idPosition);
}

SharedUint32Set SNMPInterfaceIndex::WorkingInterfaceIDs(uint64_t tagID) const {
  const SetsPerTag& table = updating_ ? *updating_ : *interfaceIDsForTagID_;
  auto it = table.find(tagID);
  return it != table.end() ? it->second : nullptr;
}

void SNMPInterfaceIndex::RestoreInterfaceIDs(uint64_t tagID, SharedUint32Set ids) {
  if (!ids) return;
  if (!updating_) updating_ = interfaceIDsForTagID_;
  if (!updatingOwn_) {
    updatingOwn_ = std::make_shared<SetsPerTag>(*updating_);
    updating_ = updatingOwn_;
  }
  for (uint32_t snmpID : *ids) tagIDsForInterfaceID_[snmpID].Insert(tagID);
  (*updatingOwn_)[tagID] = std::move(ids);
}

void SNMPInterfaceIndex::AddMatchedIDs(int, bool isSource, const record::FLX& flow, const FlowScan&,
                                       TagIDSet& out) const {
  const uint32_t snmpID = isSource ? flow.InputPort() : flow.OutputPort();
  if (const TagIDSet* s = tagIDsForInterfaceID_.Find(snmpID)) {
    for (uint64_t id : *s) out.Insert(id);
  }
}

nlohmann::json SNMPInterfaceIndex::Status() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, set] : *interfaceIDsForTagID_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  nlohmann::json tags = nlohmann::json::array();
  for (uint64_t id : ids) {
    const SharedUint32Set& set = interfaceIDsForTagID_->at(id);
    std::vector<uint32_t> snmp;
    if (set) snmp.assign(set->begin(), set->end());
    std::sort(snmp.begin(), snmp.end());
    const size_t n = snmp.size();
    tags.push_back({{"tag_id", id}, {"snmp_ids", std::move(snmp)}, {"snmp_id_count", n}});
  }
  std::vector<uint64_t> without(tagIDsWithoutInterfaceNameRegexes_.begin(),
                                tagIDsWithoutInterfaceNameRegexes_.end());
  std::sort(without.begin(), without.end());
  return nlohmann::json{
      {"base_status", BaseStatus()},
      {"tags_with_interface_regexes", {{"count", ids.size()}, {"tags", std::move(tags)}}},
      {"tags_without_interface_regexes", std::move(without)}};
}

std::unique_ptr<SNMPInterfaceIndex> NewSNMPInterfaceIndex(MapRecycler* mapRecycler) {
  return std::make_unique<SNMPInterfaceIndex>(mapRecycler);
}

}  // namespace flx::tagging
