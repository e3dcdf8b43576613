// The local tag cache: the client's copy of its device's tags as the tagging service pushes them,
// the AS numbers and interface ids the service resolved from AS-name and interface-name criteria,
// and the parallel match of a batch against them. For every flow it gives the matching plain
// tags of each side as one comma-separated text (at most MAX_TAG_TEXT characters) and the values
// matching key-value tags write into custom columns (the tag edited last wins a column).
//
// The search structure is the tag index (tag_index.h); the cache adds the lock, the table of
// tags, its three long-lived field indexes that the service feeds directly ("Interface",
// "nexthop_as_name", "lasthop_as_name", kept across resets), the batch match and the status.
//
// What the service sends is checked before it is applied: a create with tag id 0, or whose
// next-hop networks or flexible address criteria do not parse, is skipped and counted; a delete
// of id 0 is refused and counted; a delete of an id not cached is logged by the tag id store and
// counted; resolution entries without their list are ignored and counted. A create for an id
// already cached replaces the tag: it is taken out of every index first, in the same update, so
// it keeps matching by its new criteria only (its slot is reused).
//
// One read-write lock that prefers writers (rw_lock.h): the three updates write; FetchTags,
// TagCount, Status, the AS-id lookups and TagMatchesSNMPIDFunc read. FetchTags takes the read
// lock once, on the calling task, for the whole batch; its workers take no lock. What the lookups
// hand out are immutable snapshots held by reference count: later updates install new ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "record/flx.h"
#include "tagging/batch_workers.h"
#include "tagging/client_metrics.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.h"
#include "tagging/map_recycler.h"
#include "tagging/populator.h"
#include "tagging/resolution.h"
#include "tagging/rw_lock.h"
#include "tagging/server_index.h"
#include "tagging/tag_cache_api.h"
#include "tagging/tag_index.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging {

// A side's tag text stays below this many characters before a tag is added (the comma not
// counted), so it is at most this long.
inline constexpr size_t MAX_TAG_TEXT = 1092;
// The room each worker's two text buffers start with.
inline constexpr size_t TAG_TEXT_BUFFER_BYTES = 2048;
// Flow positions a worker takes at a time.
inline constexpr size_t FETCH_CHUNK = 64;

// Column id to the value key-value tags wrote for one flow.
using CustomColumns = std::unordered_map<uint32_t, Populator>;

// One entry per flow of the batch, in batch order.
struct LocalTagResults {
  std::vector<std::string> SourceTags;
  std::vector<std::string> DestTags;
  std::vector<CustomColumns> Columns;
};

// What the cache refused or could not find in the service's updates, since it was made.
struct TagCacheCounts {
  uint64_t RefusedTags = 0;         // creates skipped: id 0 or criteria that do not parse
  uint64_t RefusedDeletes = 0;      // deletes of id 0
  uint64_t UnknownDeletes = 0;      // deletes of ids not cached
  uint64_t EntriesWithoutList = 0;  // resolution entries without their list
};

// Whether the cache takes a create: its id is not 0, its next-hop networks parse (address/length
// texts) and every network of its flexible address criteria has a 4- or 16-byte address with a
// mask as long.
bool CacheTakes(const FlowTag& tag);

class TagCache final : public TagCacheUpdater {
 public:
  // log may be null. The recycler must outlive the cache.
  TagCache(metrics::Logger* log, std::string logPrefix,
           std::shared_ptr<TSDBClientMetrics> tsdbMetrics, MapRecycler* mapRecycler);
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;

  void UpdateFromServerTags(const ClientCacheUpdate& update) override;
  void UpdateFromASNCache(const ClientASNCacheUpdate& update) override;
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& update) override;
  size_t TagCount() const override;
  nlohmann::json Status() const override;

  // Matches a batch (its scan made by ScanFlows of the same records) on threadCount workers (at
  // least 1).
  LocalTagResults FetchTags(std::span<const record::FLX> flows, int threadCount,
                            const FlowScan& scan) const;
  LocalTagResults FetchTags(std::span<const record::Record> flows, int threadCount,
                            const FlowScan& scan) const;
  // The same on a pool that serves every batch (the batch path's): no thread is started.
  LocalTagResults FetchTags(std::span<const record::FLX> flows, BatchWorkers& pool,
                            const FlowScan& scan) const;
  LocalTagResults FetchTags(std::span<const record::Record> flows, BatchWorkers& pool,
                            const FlowScan& scan) const;

  // The AS ids the service resolved for the tag's last-hop / next-hop AS names, or null.
  SharedUint32Set LastHopASNIDsForTagID(uint64_t tagID) const;
  SharedUint32Set NextHopASNIDsForTagID(uint64_t tagID) const;
  // The interface test over the interface table as it stands now (valid after the lock is
  // released, whatever the cache does meanwhile).
  SNMPIDMatcher TagMatchesSNMPIDFunc() const;

  TagCacheCounts Counts() const;
  const std::shared_ptr<TSDBClientMetrics>& TSDBMetrics() const { return tsdbMetrics_; }

 private:
  template <typename Flow>
  LocalTagResults fetchTags(std::span<const Flow> flows, int threadCount, BatchWorkers* pool,
                            const FlowScan& scan) const;
  void reset();
  void deleteTag(uint64_t tagID);
  void addTag(const FlowTag& tag);

  metrics::Logger* log_;
  std::string logPrefix_;
  std::shared_ptr<TSDBClientMetrics> tsdbMetrics_;
  mutable WriterPreferringLock lock_;
  MapRecycler* mapRecycler_;
  std::unique_ptr<SNMPInterfaceIndex> snmpIndex_;
  std::unique_ptr<ServerUint32Index> nextHopByASNNameIndex_;
  std::unique_ptr<ServerUint32Index> lastHopByASNNameIndex_;
  std::unique_ptr<TagIndex> tagIndex_;
  std::unordered_map<uint64_t, ClientFlowTag> tags_;
  std::vector<const ClientFlowTag*> tagsBySlot_;  // the cached tag of each slot, null when free
  SetsPerTag lastHopASNIDsForTagID_;
  SetsPerTag nextHopASNIDsForTagID_;

  std::shared_ptr<MapRecycler> ownRecycler_;  // when made by the shared form of NewTagCache
  friend std::shared_ptr<TagCache> NewTagCache(metrics::Logger&, const std::string&,
                                               std::shared_ptr<TSDBClientMetrics>,
                                               std::shared_ptr<MapRecycler>);

  std::atomic<uint64_t> refusedTags_{0}, refusedDeletes_{0}, unknownDeletes_{0},
      entriesWithoutList_{0};
};

std::unique_ptr<TagCache> NewTagCache(metrics::Logger* log, std::string logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      MapRecycler* mapRecycler);
// The shape the tagging-service client's cache factory has: the cache keeps the recycler alive.
std::shared_ptr<TagCache> NewTagCache(metrics::Logger& log, const std::string& logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      std::shared_ptr<MapRecycler> mapRecycler);

}  // namespace flx::tagging
