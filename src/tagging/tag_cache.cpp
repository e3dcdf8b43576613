#include "tagging/tag_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "metrics/logger.h"
#include "prefix/address.h"
#include "tagging/flex_columns.h"

namespace flx::tagging {

bool CacheTakes(const FlowTag& t) {
  if (t.id() == 0) return false;
  for (const std::string& s : t.nexthopv4s()) {
    if (!prefix::ParseCIDR(s).ok()) return false;
  }
  for (const std::string& s : t.nexthopv6s()) {
    if (!prefix::ParseCIDR(s).ok()) return false;
  }
  for (int slot = FLEX_INET_SLOT; slot < FLEX_SLOT_COUNT; slot++) {
    for (const FlexIPAddress& a : FlexIPAddresses(t, slot)) {
      const size_t n = a.ip().size();
      if ((n != 4 && n != 16) || a.ipmask().size() != n) return false;
    }
  }
  return true;
}

namespace {

template <typename Set>
std::vector<typename std::remove_cvref_t<decltype(*std::declval<Set>().begin())>> sorted(
    const Set& s) {
  std::vector<std::remove_cvref_t<decltype(*s.begin())>> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<uint32_t> sortedIDs(const SharedUint32Set& s) {
  if (!s) return {};
  return sorted(*s);
}

nlohmann::json asnTableStatus(const SetsPerTag& table) {
  std::vector<uint64_t> ids;
  for (const auto& [id, set] : table) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  nlohmann::json tags = nlohmann::json::array();
  for (uint64_t id : ids) {
    std::vector<uint32_t> asns = sortedIDs(table.at(id));
    const size_t n = asns.size();
    tags.push_back({{"tag_id", id}, {"asn_ids", std::move(asns)}, {"count", n}});
  }
  return {{"count", table.size()}, {"tags", std::move(tags)}};
}

nlohmann::json tagStatus(const ClientFlowTag& ct) {
  const FlowTag& t = ct.Tag();
  uint32_t fieldID = 0;
  if (!t.sourcetagkvs().empty()) fieldID = t.sourcetagkvs(0).id();
  if (!t.destinationtagkvs().empty()) fieldID = t.destinationtagkvs(0).id();
  const bool src = !t.sourcetagkvs().empty(), dst = !t.destinationtagkvs().empty();
  nlohmann::json j = {{"id", t.id()},
                      {"value", t.tag()},
                      {"remaining_field_count", ct.ActiveFieldCount()},
                      {"field_id", fieldID},
                      {"direction", src && dst ? "either"
                                    : src      ? "src"
                                    : dst      ? "dst"
                                               : ""}};
  if (t.hasinterfacenameregexes() || !t.interfaces().empty()) {
    j["interface_name_regex"] = {
        {"has_interface_name_regexes", t.hasinterfacenameregexes()},
        {"interface_ids", std::vector<uint32_t>(t.interfaces().begin(), t.interfaces().end())}};
  }
  const auto asns = [](const auto& names, const SharedUint32Set& ids) {
    return nlohmann::json{{"asn_names", std::vector<std::string>(names.begin(), names.end())},
                          {"asn_ids", sortedIDs(ids)}};
  };
  if (!t.nexthopasnames().empty() ||
      (ct.NextHopASNIDsFromNameRegexes && !ct.NextHopASNIDsFromNameRegexes->Empty())) {
    j["next_hop_asns"] = asns(t.nexthopasnames(), ct.NextHopASNIDsFromNameRegexes);
  }
  if (!t.lasthopasnames().empty() ||
      (ct.LastHopASNIDsFromNameRegexes && !ct.LastHopASNIDsFromNameRegexes->Empty())) {
    j["last_hop_asns"] = asns(t.lasthopasnames(), ct.LastHopASNIDsFromNameRegexes);
  }
  if (t.hasinterfacenameregexes()) {
    std::vector<uint32_t> ids = sortedIDs(ct.SNMPIDsFromRegexes);
    j["interface_ids_from_regexes_count"] = ids.size();
    j["interface_ids_from_regexes"] = std::move(ids);
  }
  return j;
}

// One worker's reused state.
struct Worker {
  Worker() {
    source.reserve(TAG_TEXT_BUFFER_BYTES);
    dest.reserve(TAG_TEXT_BUFFER_BYTES);
  }
  SearchScratch scratch;
  std::string source, dest;
};

}  // namespace

TagCache::TagCache(metrics::Logger* log, std::string logPrefix,
                   std::shared_ptr<TSDBClientMetrics> tsdbMetrics, MapRecycler* mapRecycler)
    : log_(log),
      logPrefix_(std::move(logPrefix) + "tag-cache "),
      tsdbMetrics_(std::move(tsdbMetrics)),
      mapRecycler_(mapRecycler),
      snmpIndex_(NewSNMPInterfaceIndex(mapRecycler)),
      nextHopByASNNameIndex_(NewServerUint32Index(
          "nexthop_as_name", mapRecycler,
          [](const ClientFlowTag& t) { return t.Tag().hasnexthopasnames(); },
          [](int, bool isSource, const record::FLX& f, const FlowScan&) {
            return isSource ? f.SrcNextHopAs() : f.DstNextHopAs();
          },
          [](ClientFlowTag& t) { t.MutableTag().set_hasnexthopasnames(false); })),
      lastHopByASNNameIndex_(NewServerUint32Index(
          "lasthop_as_name", mapRecycler,
          [](const ClientFlowTag& t) { return t.Tag().haslasthopasnames(); },
          [](int, bool isSource, const record::FLX& f, const FlowScan&) {
            return isSource ? f.SrcAs() : f.DstAs();
          },
          [](ClientFlowTag& t) { t.MutableTag().set_haslasthopasnames(false); })) {
  reset();
}

void TagCache::reset() {
  snmpIndex_->ResetLocalCache();
  tagIndex_ = NewTagIndex(log_, logPrefix_, mapRecycler_);
  tagIndex_->AppendIndex(snmpIndex_.get());
  tagIndex_->AppendIndex(nextHopByASNNameIndex_.get());
  tagIndex_->AppendIndex(lastHopByASNNameIndex_.get());
  tags_ = {};
  tagsBySlot_.clear();
}

void TagCache::deleteTag(uint64_t tagID) {
  const int pos = tagIndex_->DeleteTag(tagID);
  tags_.erase(tagID);
  if (pos >= 0) tagsBySlot_[size_t(pos)] = nullptr;
}

void TagCache::addTag(const FlowTag& tag) {
  const uint64_t id = tag.id();
  // A tag already cached is replaced: out of every index first, so that nothing of its old
  // criteria stays behind. Its slot is the last freed, so the add below takes it again.
  // The service's resolution of its interface names belongs to the id and stays.
  SharedUint32Set interfaces;
  if (tags_.contains(id)) {
    interfaces = snmpIndex_->WorkingInterfaceIDs(id);
    deleteTag(id);
  }
  ClientFlowTag cached = NewClientFlowTagForLocalCache(tag);
  if (tag.haslasthopasnames()) {
    if (auto it = lastHopASNIDsForTagID_.find(id); it != lastHopASNIDsForTagID_.end()) {
      cached.LastHopASNIDsFromNameRegexes = it->second;
    }
  }
  if (tag.hasnexthopasnames()) {
    if (auto it = nextHopASNIDsForTagID_.find(id); it != nextHopASNIDsForTagID_.end()) {
      cached.NextHopASNIDsFromNameRegexes = it->second;
    }
  }
  ClientFlowTag& entry = tags_.insert_or_assign(id, std::move(cached)).first->second;
  const size_t pos = size_t(tagIndex_->AddTag(entry));
  if (tagsBySlot_.size() <= pos) tagsBySlot_.resize(pos + 1, nullptr);
  tagsBySlot_[pos] = &entry;
  if (interfaces) snmpIndex_->RestoreInterfaceIDs(id, std::move(interfaces));
}

void TagCache::UpdateFromServerTags(const ClientCacheUpdate& update) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock l(lock_);
  tagIndex_->BeginTransaction();
  // The commit runs on every way out, before the lock is released.
  struct Commit {
    TagCache* c;
    ~Commit() { c->tagIndex_->CommitTransaction(); }
  } commit{this};
  if (update.replacescache()) {
    // The old index is dropped with its transaction open; the long-lived indexes see a second
    // BeginTransaction and one commit.
    reset();
    tagIndex_->BeginTransaction();
  }
  uint64_t refusedDeletes = 0, unknownDeletes = 0, refusedTags = 0;
  for (uint64_t id : update.deletes()) {
    if (id == 0) {
      refusedDeletes++;
      continue;
    }
    if (!tags_.contains(id)) unknownDeletes++;
    deleteTag(id);
  }
  for (const FlowTag& t : update.creates()) {
    if (!CacheTakes(t)) {
      refusedTags++;
      continue;
    }
    addTag(t);
  }
  refusedDeletes_ += refusedDeletes;
  unknownDeletes_ += unknownDeletes;
  refusedTags_ += refusedTags;
  if (log_ == nullptr) return;
  if (refusedTags + refusedDeletes > 0) {
    log_->Warnf(logPrefix_,
                "Skipped %d tags that cannot be cached (tag id 0, or next-hop or address criteria "
                "that do not parse) and %d deletes of tag id 0",
                refusedTags, refusedDeletes);
  }
  log_->Debugf(logPrefix_,
               "Updated tag cache from server in %s - removed existing cache: %t; tags deleted: "
               "%d; tags added: %d; tags in cache: %d",
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start),
               update.replacescache(), update.deletes_size(), update.creates_size(), tags_.size());
}

void TagCache::UpdateFromASNCache(const ClientASNCacheUpdate& update) {
  std::unique_lock l(lock_);
  if (log_ != nullptr) {
    log_->Infof(logPrefix_,
                "Updating ASN cache from the server with %d last-hop records, %d next-hop records",
                lastHopASNIDsForTagID_.size(), nextHopASNIDsForTagID_.size());
  }
  size_t lastWithout = 0, nextWithout = 0;
  lastHopASNIDsForTagID_ = LastHopASNIDsPerTag(update, &lastWithout);
  nextHopASNIDsForTagID_ = NextHopASNIDsPerTag(update, &nextWithout);
  entriesWithoutList_ += lastWithout + nextWithout;
  nextHopByASNNameIndex_->UpdateIndex(nextHopASNIDsForTagID_);
  lastHopByASNNameIndex_->UpdateIndex(lastHopASNIDsForTagID_);
  tagIndex_->Optimize();
}

void TagCache::UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& update) {
  std::unique_lock l(lock_);
  size_t without = 0;
  snmpIndex_->UpdateFromClientInterfacesCacheUpdate(update, &without);
  entriesWithoutList_ += without;
}

size_t TagCache::TagCount() const {
  std::shared_lock l(lock_);
  return tags_.size();
}

SharedUint32Set TagCache::LastHopASNIDsForTagID(uint64_t tagID) const {
  std::shared_lock l(lock_);
  auto it = lastHopASNIDsForTagID_.find(tagID);
  return it != lastHopASNIDsForTagID_.end() ? it->second : nullptr;
}

SharedUint32Set TagCache::NextHopASNIDsForTagID(uint64_t tagID) const {
  std::shared_lock l(lock_);
  auto it = nextHopASNIDsForTagID_.find(tagID);
  return it != nextHopASNIDsForTagID_.end() ? it->second : nullptr;
}

SNMPIDMatcher TagCache::TagMatchesSNMPIDFunc() const {
  std::shared_lock l(lock_);
  return snmpIndex_->TagMatchesSNMPIDFunc();
}

TagCacheCounts TagCache::Counts() const {
  return {refusedTags_.load(), refusedDeletes_.load(), unknownDeletes_.load(),
          entriesWithoutList_.load()};
}

nlohmann::json TagCache::Status() const {
  std::shared_lock l(lock_);
  std::vector<uint64_t> ids;
  ids.reserve(tags_.size());
  for (const auto& [id, t] : tags_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  nlohmann::json tags = nlohmann::json::array();
  for (uint64_t id : ids) tags.push_back(tagStatus(tags_.at(id)));
  return {{"tags", {{"count", tags_.size()}, {"tags", std::move(tags)}}},
          {"index", tagIndex_->Status()},
          {"tags_with_last_hop_asn_ids_from_regexes", asnTableStatus(lastHopASNIDsForTagID_)},
          {"tags_with_next_hop_asn_ids_from_regexes", asnTableStatus(nextHopASNIDsForTagID_)}};
}

template <typename Flow>
LocalTagResults TagCache::fetchTags(std::span<const Flow> flows, int threadCount,
                                    BatchWorkers* pool, const FlowScan& scan) const {
  const size_t n = flows.size();
  LocalTagResults out;
  out.SourceTags.resize(n);
  out.DestTags.resize(n);
  out.Columns.resize(n);
  if (n == 0) return out;
  std::shared_lock l(lock_);
  const Populator none;
  // Applies the candidates of one side of flow i to its text buffer and its columns.
  const auto applySide = [&](size_t i, bool isSource, const SideSlots& s, std::string& text) {
    text.clear();
    const record::FLX& flow = flows[i];
    for (size_t word = s.firstWord; word < s.endWord; word++) {
      for (uint64_t bits = s.slots[word]; bits != 0; bits &= bits - 1) {
        const size_t p = word * 64 + size_t(std::countr_zero(bits));
        const ClientFlowTag* tag = p < tagsBySlot_.size() ? tagsBySlot_[p] : nullptr;
        if (tag == nullptr) continue;
        const FlowTag& t = tag->Tag();
        if (t.iskvtag()) {
          const auto& kvs = isSource ? t.sourcetagkvs() : t.destinationtagkvs();
          if (kvs.empty()) continue;
          const TagKV& kv = kvs[0];
          CustomColumns& cols = out.Columns[i];
          const auto it = cols.find(kv.id());
          if (!(it != cols.end() ? it->second : none).IsOlderThan(t.edateunixnano())) continue;
          if (!(isSource ? tag->MatchesFlowSource(flow) : tag->MatchesFlowDestination(flow))) {
            continue;
          }
          cols.insert_or_assign(kv.id(), Populator::Number(kv.value(), t.edateunixnano()));
          continue;
        }
        const std::string& name = t.tag();
        if (text.size() + name.size() >= MAX_TAG_TEXT) continue;
        if (!(isSource ? tag->MatchesFlowSource(flow) : tag->MatchesFlowDestination(flow))) {
          continue;
        }
        if (!text.empty()) text.push_back(',');
        text.append(name);
      }
    }
  };
  const auto chunk = [&](Worker& w, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      tagIndex_->SearchSlots(int(i), flows[i], scan, w.scratch);
      applySide(i, true, w.scratch.source, w.source);
      applySide(i, false, w.scratch.dest, w.dest);
      out.SourceTags[i] = w.source;
      out.DestTags[i] = w.dest;
    }
  };
  if (pool != nullptr) {
    // The pool's threads run under the read lock this call holds until they have all returned.
    pool->ForEachChunk(n, FETCH_CHUNK, [&](size_t begin, size_t end) {
      Worker w;
      chunk(w, begin, end);
    });
    return out;
  }
  std::atomic<size_t> next{0};
  const auto work = [&] {
    Worker w;
    for (;;) {
      const size_t begin = next.fetch_add(FETCH_CHUNK, std::memory_order_relaxed);
      if (begin >= n) return;
      chunk(w, begin, std::min(n, begin + FETCH_CHUNK));
    }
  };
  // The calling task is one of the workers; no more are started than there are chunks.
  const size_t workers =
      std::min(size_t(std::max(threadCount, 1)), (n + FETCH_CHUNK - 1) / FETCH_CHUNK);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t k = 1; k < workers; k++) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the ones running take every chunk
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return out;
}

LocalTagResults TagCache::FetchTags(std::span<const record::FLX> flows, int threadCount,
                                    const FlowScan& scan) const {
  return fetchTags(flows, threadCount, nullptr, scan);
}

LocalTagResults TagCache::FetchTags(std::span<const record::FLX> flows, BatchWorkers& pool,
                                    const FlowScan& scan) const {
  return fetchTags(flows, 0, &pool, scan);
}

LocalTagResults TagCache::FetchTags(std::span<const record::Record> flows, int threadCount,
                                    const FlowScan& scan) const {
  return fetchTags(flows, threadCount, nullptr, scan);
}

LocalTagResults TagCache::FetchTags(std::span<const record::Record> flows, BatchWorkers& pool,
                                    const FlowScan& scan) const {
  return fetchTags(flows, 0, &pool, scan);
}

std::unique_ptr<TagCache> NewTagCache(metrics::Logger* log, std::string logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      MapRecycler* mapRecycler) {
  return std::make_unique<TagCache>(log, std::move(logPrefix), std::move(tsdbMetrics), mapRecycler);
}

std::shared_ptr<TagCache> NewTagCache(metrics::Logger& log, const std::string& logPrefix,
                                      std::shared_ptr<TSDBClientMetrics> tsdbMetrics,
                                      std::shared_ptr<MapRecycler> mapRecycler) {
  auto cache =
      std::make_shared<TagCache>(&log, logPrefix, std::move(tsdbMetrics), mapRecycler.get());
  cache->ownRecycler_ = std::move(mapRecycler);
  return cache;
}

}  // namespace flx::tagging
