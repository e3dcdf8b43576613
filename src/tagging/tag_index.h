// The tag index: the search structure of the local tag cache. It owns the tag id store and the
// 42 field indexes of the set-up (index_setup.h), holds the cache's three long-lived indexes
// behind them, applies every add and delete to all of them, keeps them sorted so that the index
// constraining the most tags is asked first, and answers, for one flow side, the candidate tags:
// every tag that each active index either does not constrain or finds satisfied. The cache then
// runs each candidate's own predicate on what no index took over.
//
// A search works on bitsets of slot positions: the candidates start as the live slots, and
// every active index keeps the slots it does not constrain and those of its matches (each index
// answers with the slots of its matches, word by word); a search ends as soon as no slot is
// left. The result is the set of ids a working list of one entry per slot would give, without
// the ids of deleted tags whose slots are still free (the cache skips those anyway).
//
// No lock of its own: changes run under the cache's write lock; searches and Status only read
// and may run from many tasks at once, each with its own SearchScratch.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "record/flx.h"
#include "tagging/field_index.h"
#include "tagging/flow_scan.h"
#include "tagging/map_recycler.h"
#include "tagging/tag_id_store.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging {

class ClientFlowTag;

// The candidate slots of one flow side: bit p of word p / 64; only the words in
// [firstWord, endWord) may be non-zero.
struct SideSlots {
  std::vector<uint64_t> slots;
  size_t firstWord = 0;
  size_t endWord = 0;
  bool Empty() const { return firstWord == endWord; }
};

// What one searching task reuses from search to search, so that a search allocates nothing
// once the buffers have grown.
struct SearchScratch {
  SideSlots source, dest;
  std::vector<uint64_t> slotAnswer;  // one index's matches as slots
  TagIDSet matches;                  // one index's matches, for a kind that answers by id
};

class TagIndex {
 public:
  // log may be null. The recycler must outlive the index.
  TagIndex(metrics::Logger* log, std::string logPrefix, MapRecycler* mapRecycler);
  TagIndex(const TagIndex&) = delete;
  TagIndex& operator=(const TagIndex&) = delete;

  // Appends an index owned elsewhere (the cache's long-lived ones), which must outlive this one.
  void AppendIndex(TagFieldIndex* index) { indexes_.push_back(index); }

  // The update path: BeginTransaction, any number of DeleteTag and AddTag, CommitTransaction
  // (which re-optimises).
  void BeginTransaction();
  // Gives the tag a slot, records it in every index and clears on it the flag of every criterion
  // an index took over, then brings its flexible-column bitmask up to date. Returns the slot.
  int AddTag(ClientFlowTag& tag);
  // Frees the id's slot and takes it out of every index; -1 (logged by the store) when the store
  // does not hold it.
  int DeleteTag(uint64_t tagID);
  void CommitTransaction();
  // Sorts the indexes most indexed first and lists those that constrain a tag as active.
  void Optimize();
  // What AddTag of the tag would cost the indexes (entries summed, the longest list).
  IndexCost Cost(const ClientFlowTag& tag) const;

  // The candidate tag ids of one flow side, in a set from the recycler the caller hands back.
  TagIDSetPtr SearchSource(int batchIndex, const record::FLX& flow, const FlowScan& scan) const;
  TagIDSetPtr SearchDest(int batchIndex, const record::FLX& flow, const FlowScan& scan) const;
  // Both sides' candidates as slots, in scratch.source and scratch.dest (a side not asked for is
  // left empty). An index that reads the same flow value for both sides is asked once; an index
  // none of whose tags is still a candidate of a side is not asked for that side.
  void SearchSlots(int batchIndex, const record::FLX& flow, const FlowScan& scan,
                   SearchScratch& scratch, bool source = true, bool dest = true) const;

  // {"tagid_store": store status, "active_indexes": {"count", "names", "statuses": {name:
  // {"name", "details"}}}}.
  nlohmann::json Status() const;

  const TagIDStore& Store() const { return store_; }
  // Limits the store's lines in rate (TagIDStore::SetLimitedLogs).
  void SetStoreLimitedLogs(runtime::LimitedLog* exists, runtime::LimitedLog* missing) {
    store_.SetLimitedLogs(exists, missing);
  }
  // Every index in its current order; the active ones.
  const std::vector<TagFieldIndex*>& Indexes() const { return indexes_; }
  const std::vector<TagFieldIndex*>& ActiveIndexes() const { return activeIndexes_; }

 private:
  TagIDSetPtr search(bool isSource, int batchIndex, const record::FLX& flow,
                     const FlowScan& scan) const;

  metrics::Logger* log_;
  std::string logPrefix_;
  TagIDStore store_;
  std::vector<std::unique_ptr<TagFieldIndex>> own_;
  std::vector<const TagFieldIndex*> sameBothSides_;  // of own_, sorted by address
  std::vector<TagFieldIndex*> indexes_;
  std::vector<TagFieldIndex*> activeIndexes_;
  std::vector<bool> activeSameBothSides_;  // per active index: the same flow value both sides
  std::vector<uint64_t> liveSlots_;        // bit p set while slot p holds a tag
  MapRecycler* mapRecycler_;
};

std::unique_ptr<TagIndex> NewTagIndex(metrics::Logger* log, std::string logPrefix,
                                      MapRecycler* mapRecycler);

}  // namespace flx::tagging
