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
// flexible address criteria or a whole next-hop list do not parse, is skipped and counted; a
// next-hop text that does not parse is dropped from its tag (counted, the tag keeps its other
// networks); a delete of id 0 is
// refused and counted; a delete of an id not cached is logged by the tag id store and counted;
// resolution entries without their list are ignored and counted. A create for an id already
// cached replaces the tag: it is taken out of every index first, in the same update, so it keeps
// matching by its new criteria only (its slot is reused).
//
// What the cache holds is bounded (the bounds below; README.md says why each): the creates and
// deletes one update brings, the tags cached, the ranges or values of one integer field of a
// tag, the integer indexes' entries of all tags, and how far one tag's short ranges are
// expanded (past that they are filed whole, with the same answers). What a bound refuses is
// counted in Counts() and logged once an update with its count; the rest is applied.
//
// One read-write lock that prefers writers (rw_lock.h): the three updates write; FetchTags,
// TagCount, Status, the AS-id lookups and TagMatchesSNMPIDFunc read. FetchTags takes the read
// lock once, on the calling task, for the whole batch; its workers take no lock. What the lookups
// hand out are immutable snapshots held by reference count: later updates install new ones.
//
// An update never holds the write lock for long, so that batches keep their deadline: the tags
// are built (parsed, costed) without it, and updates run one at a time (a mutex of their own),
// so the one running may read the cache's state without the lock. A replace-all builds the new
// tag index and table beside the current ones and swaps them in under the write lock (the
// long-lived indexes are brought up to the new slots there); batches meanwhile match the old
// tags. Other updates are applied in steps of at most UPDATE_STEP_TAGS changes (and
// UPDATE_STEP_ENTRIES index entries, and UPDATE_STEP_HOLD under the lock), each under the write
// lock in a transaction of its own, so a batch between two steps sees the update partly applied
// (deletes first, then creates, in order).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "record/flx.h"
#include "runtime/log_limit.h"
#include "tagging/batch_columns.h"
#include "tagging/batch_workers.h"
#include "tagging/client_metrics.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.h"
#include "tagging/line_limit.h"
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
// The most workers FetchTags with a thread count uses.
inline constexpr int MAX_FETCH_WORKERS = 64;

// The bounds of what the cache holds.
// Tags cached: a create of a new id past it is refused.
inline constexpr size_t MAX_CACHED_TAGS = 100000;
// (The creates, and deletes, of one update looked at: MAX_UPDATE_TAGS, tag_cache_api.h.)
// Ranges (or values) of one integer field of one tag: a tag with more is refused.
inline constexpr size_t MAX_CRITERIA_PER_FIELD = 1000;
// Entries of the integer indexes (expanded and exact values, blocks of ranges kept whole) of all
// cached tags: a create that would take the cache past it is refused.
inline constexpr uint64_t MAX_INDEX_ENTRIES = 4000000;
// One step of an update under the write lock: at most this many changes and index entries
// made ready for it...
inline constexpr size_t UPDATE_STEP_TAGS = 1000;
inline constexpr uint64_t UPDATE_STEP_ENTRIES = 200000;
// ... and holds the lock no longer than this (a change begun is finished).
inline constexpr std::chrono::milliseconds UPDATE_STEP_HOLD{20};

// One entry per flow of the batch, in batch order: the two tag texts and the values key-value
// tags wrote into custom columns.
struct LocalTagResults {
  std::vector<std::string> SourceTags;
  std::vector<std::string> DestTags;
  BatchColumns Columns;

  // n flows, each without tags and values.
  void Reset(size_t n) {
    SourceTags.assign(n, std::string());
    DestTags.assign(n, std::string());
    Columns.Reset(n);
  }
};

// What the cache refused or could not find in the service's updates, since it was made.
struct TagCacheCounts {
  uint64_t RefusedTags = 0;           // creates skipped: id 0, address criteria that do not parse
  uint64_t RefusedDeletes = 0;        // deletes of id 0
  uint64_t UnknownDeletes = 0;        // deletes of ids not cached
  uint64_t EntriesWithoutList = 0;    // resolution entries without their list
  uint64_t RefusedNextHopTexts = 0;   // next-hop texts that do not parse, dropped from their tags
  uint64_t OversizeTags = 0;          // creates refused: MAX_CRITERIA_PER_FIELD, MAX_INDEX_ENTRIES
  uint64_t OverCapacityTags = 0;      // creates of new ids refused: MAX_CACHED_TAGS cached
  uint64_t SkippedUpdateEntries = 0;  // creates and deletes past MAX_UPDATE_TAGS of an update
  uint64_t UnexpandedRanges = 0;      // short ranges filed whole: MAX_EXPANDED_VALUES_PER_TAG
};

// Whether the cache takes a create: its id is not 0, each of its next-hop lists is empty or has
// a text that parses (address/length; the texts that do not are dropped from the tag, which is
// kept) and every network of its flexible address criteria has a 4- or 16-byte address with a
// mask as long.
bool CacheTakes(const FlowTag& tag);
// The tag's next-hop texts that do not parse as networks (address/length).
size_t BadNextHopTexts(const FlowTag& tag);

// The bounds one cache applies: the constants above, smaller in tests.
struct TagCacheLimits {
  size_t maxCachedTags = MAX_CACHED_TAGS;
  int maxUpdateTags = MAX_UPDATE_TAGS;
  size_t maxCriteriaPerField = MAX_CRITERIA_PER_FIELD;
  uint64_t maxIndexEntries = MAX_INDEX_ENTRIES;
  size_t stepTags = UPDATE_STEP_TAGS;
  uint64_t stepEntries = UPDATE_STEP_ENTRIES;
  std::chrono::nanoseconds stepHold = UPDATE_STEP_HOLD;
};

class TagCache final : public TagCacheUpdater {
 public:
  // log may be null. The recycler must outlive the cache.
  TagCache(metrics::Logger* log, std::string logPrefix,
           std::shared_ptr<TSDBClientMetrics> tsdbMetrics, MapRecycler* mapRecycler);
  TagCache(const TagCache&) = delete;
  TagCache& operator=(const TagCache&) = delete;

  void UpdateFromServerTags(const ClientCacheUpdate& update) override
      FLX_EXCLUDES(updateMutex_, lock_);
  // The same from a frame's view: its creates are decoded one at a time as they are applied.
  void UpdateFromServerTagsView(const CacheUpdateView& update) override
      FLX_EXCLUDES(updateMutex_, lock_);
  int MaxUpdateTags() const override { return limits_.maxUpdateTags; }
  void UpdateFromASNCache(const ClientASNCacheUpdate& update) override
      FLX_EXCLUDES(updateMutex_, lock_);
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& update) override
      FLX_EXCLUDES(updateMutex_, lock_);
  size_t TagCount() const override FLX_EXCLUDES(lock_);
  nlohmann::json Status() const override FLX_EXCLUDES(lock_);

  // Matches a batch (its scan made by ScanFlows of the same records) on threadCount workers (at
  // least 1, at most MAX_FETCH_WORKERS, no more than the batch has chunks): the calling task and
  // a pool of threadCount - 1 threads kept for every batch of that count.
  LocalTagResults FetchTags(std::span<const record::FLX> flows, int threadCount,
                            const FlowScan& scan) const FLX_EXCLUDES(lock_);
  LocalTagResults FetchTags(std::span<const record::Record> flows, int threadCount,
                            const FlowScan& scan) const FLX_EXCLUDES(lock_);
  // The same on a pool that serves every batch (the batch path's): no thread is started.
  LocalTagResults FetchTags(std::span<const record::FLX> flows, BatchWorkers& pool,
                            const FlowScan& scan) const FLX_EXCLUDES(lock_);
  LocalTagResults FetchTags(std::span<const record::Record> flows, BatchWorkers& pool,
                            const FlowScan& scan) const FLX_EXCLUDES(lock_);

  // The AS ids the service resolved for the tag's last-hop / next-hop AS names, or null.
  SharedUint32Set LastHopASNIDsForTagID(uint64_t tagID) const FLX_EXCLUDES(lock_);
  SharedUint32Set NextHopASNIDsForTagID(uint64_t tagID) const FLX_EXCLUDES(lock_);
  // The interface test over the interface table as it stands now (valid after the lock is
  // released, whatever the cache does meanwhile).
  SNMPIDMatcher TagMatchesSNMPIDFunc() const FLX_EXCLUDES(lock_);

  TagCacheCounts Counts() const;
  const std::shared_ptr<TSDBClientMetrics>& TSDBMetrics() const { return tsdbMetrics_; }

  // For tests: called on the updating task without any lock of the cache held, after each step
  // of an update in steps that has more to do, and after each UPDATE_STEP_TAGS creates built
  // beside the current tags for a replace-all (which must not update the cache). Set before
  // updates run.
  void SetUpdateStepHook(std::function<void()> hook) { stepHook_ = std::move(hook); }
  // For tests: other bounds (stepTags at least 1). Set before updates run.
  void SetLimits(const TagCacheLimits& limits) { limits_ = limits; }

 private:
  // A cached tag. Whole while its own side test still has criteria once every index has taken
  // its own, or while it writes key-value columns: then a match runs its test or reads its
  // targets. Else packed: a match only needs its name, and the status reads its encoding (as the
  // indexes left it) decoded again; so that a cache of many such tags holds about a tenth of
  // what their decoded messages weigh. Only tags decoded from the service's bytes are packed:
  // the runtime checked their texts, so their encoding decodes again (a tag built in memory may
  // hold texts that are not UTF-8, which the runtime would refuse to decode).
  struct CachedTag {
    std::unique_ptr<ClientFlowTag> tag;  // null when packed
    std::string packed, name;
    SharedUint32Set lastHop, nextHop;  // its resolved AS tables (for the status), when packed
  };
  // The cached tag of a slot with what a match reads first: its name (null when the slot is
  // free), whether it is a key-value tag, whether any criterion is left to its own side test
  // once every index has taken its own (else a candidate matches as it is), and the tag itself
  // for those two cases (null when packed).
  struct SlotEntry {
    const ClientFlowTag* tag = nullptr;
    const std::string* name = nullptr;
    bool kv = false;
    bool test = false;
  };
  static SlotEntry slotEntry(const CachedTag& tag);
  // Packs a tag that nothing reads whole any more (see CachedTag).
  static void pack(CachedTag& tag);
  // One generation of the cache's tags: a replace-all builds a new one.
  struct Generation {
    std::unique_ptr<TagIndex> index;
    std::unordered_map<uint64_t, CachedTag> tags;
    std::vector<SlotEntry> bySlot;                   // the cached tag of each slot
    std::unordered_map<uint64_t, uint64_t> entries;  // integer index entries of the tags with any
    uint64_t totalEntries = 0;
  };
  // What the long-lived indexes have still to see of a generation built beside the current one.
  struct LongLivedOp {
    bool add;
    bool replace;  // the delete and add of a create that replaces a tag of the generation
    uint64_t id;
    int pos;
    ClientFlowTag* tag;  // the add's tag; null when packed (none of their criteria, then)
  };
  struct Builder {
    Generation* gen;
    std::vector<LongLivedOp>* deferred;  // null: the long-lived indexes are attached
    std::vector<std::unordered_map<uint64_t, CachedTag>::node_type>* retired;
    SNMPInterfaceIndex* interfaces;  // the interface index while attached (lock_ held), else null
    bool pack;                       // the update's tags may be packed
  };
  // A create made ready without the lock.
  struct Prepared {
    ClientFlowTag tag;
    IndexCost cost;
  };
  struct Tally;
  // An update as its steps read it, from a message or from a frame's view: the deletes and
  // creates looked at (the cap applied) and how many it brought.
  struct UpdateInput {
    bool replaces = false;
    bool fromBytes = false;  // its creates are decoded from the service's bytes
    int deletes = 0, creates = 0;
    uint64_t deletesSent = 0, createsSent = 0;
    std::function<uint64_t(int)> deleteAt;
    std::function<bool(int, FlowTag&)> createAt;  // false: the create does not decode
  };

  template <typename Flow>
  LocalTagResults fetchTags(std::span<const Flow> flows, int threadCount, BatchWorkers* pool,
                            const FlowScan& scan) const FLX_EXCLUDES(lock_);
  std::unique_ptr<Generation> newGeneration() const;
  std::optional<Prepared> prepare(FlowTag tag, const TagIndex& index, Tally& tally) const
      FLX_REQUIRES(updateMutex_);
  // The create k of the update made ready (none when refused).
  std::optional<Prepared> prepareCreate(const UpdateInput& in, int k, const TagIndex& index,
                                        Tally& tally) const FLX_REQUIRES(updateMutex_);
  void deleteTag(const Builder& b, uint64_t tagID, bool replace);
  void addTag(const Builder& b, Prepared&& p, Tally& tally);
  void update(const UpdateInput& in) FLX_EXCLUDES(updateMutex_, lock_);
  void replaceAll(const UpdateInput& in, Tally& tally) FLX_REQUIRES(updateMutex_)
      FLX_EXCLUDES(lock_);
  void applyInSteps(const UpdateInput& in, Tally& tally) FLX_REQUIRES(updateMutex_)
      FLX_EXCLUDES(lock_);
  // What the updating task reads without lock_: every writer of the generation and of the AS
  // tables holds updateMutex_ as well as lock_, so that holding either is enough to read them.
  const Generation& updaterGen() const FLX_REQUIRES(updateMutex_) FLX_NO_THREAD_SAFETY_ANALYSIS {
    return *gen_;
  }
  const SetsPerTag& updaterASNTable(bool lastHop) const
      FLX_REQUIRES(updateMutex_) FLX_NO_THREAD_SAFETY_ANALYSIS {
    return lastHop ? lastHopASNIDsForTagID_ : nextHopASNIDsForTagID_;
  }
  void stepDone() const {
    if (stepHook_) stepHook_();
  }

  metrics::Logger* log_;
  std::string logPrefix_;
  std::shared_ptr<TSDBClientMetrics> tsdbMetrics_;
  // Readers (batches, the status) hold lock_ shared; an update holds updateMutex_ throughout
  // (one update at a time) and lock_ whenever it changes what readers see.
  runtime::Mutex updateMutex_;  // taken before lock_
  mutable WriterPreferringLock lock_;
  MapRecycler* mapRecycler_;
  // The long-lived indexes (every generation takes them): their tables change under lock_.
  std::unique_ptr<SNMPInterfaceIndex> snmpIndex_ FLX_PT_GUARDED_BY(lock_);
  std::unique_ptr<ServerUint32Index> nextHopByASNNameIndex_ FLX_PT_GUARDED_BY(lock_);
  std::unique_ptr<ServerUint32Index> lastHopByASNNameIndex_ FLX_PT_GUARDED_BY(lock_);
  std::unique_ptr<Generation> gen_ FLX_GUARDED_BY(lock_);
  std::function<void()> stepHook_;
  TagCacheLimits limits_;
  SetsPerTag lastHopASNIDsForTagID_ FLX_GUARDED_BY(lock_);
  SetsPerTag nextHopASNIDsForTagID_ FLX_GUARDED_BY(lock_);

  std::shared_ptr<MapRecycler> ownRecycler_;  // when made by the shared form of NewTagCache
  friend std::shared_ptr<TagCache> NewTagCache(metrics::Logger&, const std::string&,
                                               std::shared_ptr<TSDBClientMetrics>,
                                               std::shared_ptr<MapRecycler>);

  std::atomic<uint64_t> refusedTags_{0}, refusedDeletes_{0}, unknownDeletes_{0},
      entriesWithoutList_{0}, refusedNextHopTexts_{0}, oversizeTags_{0}, overCapacityTags_{0},
      skippedUpdateEntries_{0}, unexpandedRanges_{0};
  // What a limited line below writes through: log_ at `level` (nothing while log_ is null).
  runtime::LineFunc lineFunc(runtime::Level level);
  // The service decides how many updates come: the lines each update may write are limited in
  // rate (line_limit.h), each kind on its own, and so are the store's two, which come once per
  // entry, through logs every generation's store shares.
  runtime::LimitedLog refusedLine_{lineFunc(runtime::Level::Warn), LINE_BURST},
      badNextHopLine_{lineFunc(runtime::Level::Warn), LINE_BURST},
      oversizeLine_{lineFunc(runtime::Level::Warn), LINE_BURST},
      overCapacityLine_{lineFunc(runtime::Level::Warn), LINE_BURST},
      skippedLine_{lineFunc(runtime::Level::Warn), LINE_BURST},
      unexpandedLine_{lineFunc(runtime::Level::Info), LINE_BURST},
      asnUpdateLine_{lineFunc(runtime::Level::Info), LINE_BURST};
  mutable runtime::LimitedLog storeExistsLine_{lineFunc(runtime::Level::Error), LINE_BURST},
      storeMissingLine_{lineFunc(runtime::Level::Error), LINE_BURST};
};

std::unique_ptr<TagCache> NewTagCache(metrics::Logger* log, std::string logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      MapRecycler* mapRecycler);
// The shape the tagging-service client's cache factory has: the cache keeps the recycler alive.
std::shared_ptr<TagCache> NewTagCache(metrics::Logger& log, const std::string& logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      std::shared_ptr<MapRecycler> mapRecycler);

}  // namespace flx::tagging
