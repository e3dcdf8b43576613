// The indexes whose values the tagging service resolves: ServerUint32Index answers a flow's AS
// number from the per-tag AS numbers the service resolved from AS-name criteria
// ("nexthop_as_name", "lasthop_as_name"); SNMPInterfaceIndex ("Interface") answers its input
// (source) or output (destination) interface from the interface ids the service resolved from
// interface-name patterns. AddTag only records which tags have such criteria; the tables are
// filled by the service's updates, whole, whenever one arrives, before or after the tags that use
// them. The tag cache creates these three itself, keeps them for its life and attaches them to
// every new tag index (their lists and tables survive a reset).
//
// SNMPInterfaceIndex keeps the tag-to-interfaces table as an immutable snapshot
// (shared_ptr<const>): a transaction works on a copy (made when its first delete needs it) that
// the commit installs, and an update installs a new one; TagMatchesSNMPIDFunc hands out the
// current snapshot, so a predicate taken under the read lock stays valid after it is released,
// whatever the cache does meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tagging/field_index.h"
#include "tagging/flat_map.h"
#include "tagging/resolution.h"

namespace flx::tagging {

class ServerUint32Index final : public NamedFieldIndex {
 public:
  ServerUint32Index(std::string fieldName, MapRecycler* mapRecycler,
                    tagHasValueFunc tagHasValueFunc,
                    uint32FlowFieldValueFetcherFunc flowFieldValueFetcher,
                    tagFieldClearerFunc tagFieldClearer);

  // Replaces the value-to-tags table: every tag id of the dictionary is filed under each value of
  // its set (in ascending tag id order). The previous contents are dropped.
  void UpdateIndex(const SetsPerTag& tagIDToValues);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // Every tag id the last update filed under the flow's value.
  void AddMatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                     const FlowScan& flowScan, TagIDSet& out) const override;
  // "base_status", "server_index" ({value: [tag ids]}), "unindexed_tags" ({"count": n}).
  nlohmann::json Status() const override;

  const TagIDSet& UnindexedTagIDs() const { return unindexedTagIDs_; }
  // Forgets the tags added without the criterion (the cache's reset, whose tags all go), so that
  // replace-alls of new ids do not pile them up; nothing else changes.
  void ResetLocalCache() { unindexedTagIDs_ = TagIDSet(); }

 private:
  TagIDSet unindexedTagIDs_;
  tagHasValueFunc tagHasValueFunc_;
  uint32FlowFieldValueFetcherFunc flowFieldValueFetcher_;
  FlatMap<uint32_t, IDList> serverIndex_;
};

std::unique_ptr<ServerUint32Index> NewServerUint32Index(
    std::string fieldName, MapRecycler* mapRecycler, tagHasValueFunc tagHasValueFunc,
    uint32FlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);

// The predicate of TagMatchesSNMPIDFunc over one snapshot of the tag-to-interfaces table: a tag
// without an entry passes on every interface, else its set must hold the interface id. Cheap to
// copy; safe from any task.
class SNMPIDMatcher {
 public:
  SNMPIDMatcher() = default;
  explicit SNMPIDMatcher(std::shared_ptr<const SetsPerTag> table) : table_(std::move(table)) {}
  bool operator()(uint32_t snmpID, uint64_t tagID) const {
    if (!table_) return true;
    auto it = table_->find(tagID);
    if (it == table_->end()) return true;
    return it->second && it->second->Contains(snmpID);
  }

 private:
  std::shared_ptr<const SetsPerTag> table_;
};

// FieldName "Interface"; MarkAsIndexed clears HasInterfaceNameRegexes.
class SNMPInterfaceIndex final : public NamedFieldIndex {
 public:
  explicit SNMPInterfaceIndex(MapRecycler* mapRecycler);

  // Replaces both tables from the update: the tag-to-interfaces snapshot (a tag listed with no
  // interfaces gets an empty set) and the interface-to-tags table. The working copy of an open
  // transaction and the tags without patterns are not touched. A tag id without its list is
  // ignored and counted in *withoutList.
  void UpdateFromClientInterfacesCacheUpdate(const ClientInterfacesCacheUpdate& update,
                                             size_t* withoutList = nullptr);
  // The predicate over the table as it stands now.
  SNMPIDMatcher TagMatchesSNMPIDFunc() const { return SNMPIDMatcher(interfaceIDsForTagID_); }
  // The tag's interface ids in the table the open transaction works on (null when it has none),
  // and their filing again under the tag: the tag cache keeps the service's resolution of a tag
  // that a create replaces (deleted and added again in one transaction).
  SharedUint32Set WorkingInterfaceIDs(uint64_t tagID) const;
  void RestoreInterfaceIDs(uint64_t tagID, SharedUint32Set ids);
  // Forgets the tags added without interface-name patterns; nothing else changes.
  void ResetLocalCache() { tagIDsWithoutInterfaceNameRegexes_ = TagIDSet(); }

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  // BeginTransaction starts a working copy of the tag-to-interfaces table; CommitTransaction
  // installs it as the new snapshot.
  void BeginTransaction() override;
  void CommitTransaction() override;
  // Takes the tag off the interface-to-tags table (each interface of its entry in the working
  // copy keeps its entry, also when left empty) and out of the working copy.
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // The tags of the flow's input interface (source side) or output interface (destination).
  void AddMatchedIDs(int batchIndex, bool isSource, const record::FLX& flow,
                     const FlowScan& flowScan, TagIDSet& out) const override;
  // "base_status", "tags_with_interface_regexes" ({"count", "tags": [{"tag_id", "snmp_ids",
  // "snmp_id_count"}]}, by ascending tag id and interface id), "tags_without_interface_regexes"
  // (ascending ids).
  nlohmann::json Status() const override;

  const TagIDSet& TagIDsWithoutInterfaceNameRegexes() const {
    return tagIDsWithoutInterfaceNameRegexes_;
  }
  const std::shared_ptr<const SetsPerTag>& InterfaceIDsForTagID() const {
    return interfaceIDsForTagID_;
  }
  const TagIDSet* TagIDsForInterfaceID(uint32_t snmpID) const {
    return tagIDsForInterfaceID_.Find(snmpID);
  }

 private:
  TagIDSet tagIDsWithoutInterfaceNameRegexes_;
  std::shared_ptr<const SetsPerTag> interfaceIDsForTagID_;
  // The working copy: the snapshot the transaction started from until a delete needs a change,
  // then a private copy (own) that the commit installs. Null before the first transaction.
  std::shared_ptr<const SetsPerTag> updating_;
  std::shared_ptr<SetsPerTag> updatingOwn_;
  FlatMap<uint32_t, TagIDSet> tagIDsForInterfaceID_;
};

std::unique_ptr<SNMPInterfaceIndex> NewSNMPInterfaceIndex(MapRecycler* mapRecycler);

}  // namespace flx::tagging
