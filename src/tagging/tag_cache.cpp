#include "tagging/tag_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "metrics/logger.h"
#include "prefix/address.h"
#include "tagging/flex_columns.h"
#include "tagging/value_index.h"

namespace flx::tagging {

namespace {

// Whether a list of next-hop texts is empty or has one that parses.
template <typename Texts>
bool anyParses(const Texts& texts) {
  if (texts.empty()) return true;
  for (const std::string& s : texts) {
    if (prefix::ParseCIDR(s).ok()) return true;
  }
  return false;
}

}  // namespace

bool CacheTakes(const FlowTag& t) {
  if (t.id() == 0) return false;
  // A list none of whose texts parses would leave the tag a criterion no flow meets, which the
  // index would take for none.
  if (!anyParses(t.nexthopv4s()) || !anyParses(t.nexthopv6s())) return false;
  for (int slot = FLEX_INET_SLOT; slot < FLEX_SLOT_COUNT; slot++) {
    for (const FlexIPAddress& a : FlexIPAddresses(t, slot)) {
      const size_t n = a.ip().size();
      if ((n != 4 && n != 16) || a.ipmask().size() != n) return false;
    }
  }
  return true;
}

size_t BadNextHopTexts(const FlowTag& t) {
  size_t bad = 0;
  for (const std::string& s : t.nexthopv4s()) bad += prefix::ParseCIDR(s).ok() ? 0 : 1;
  for (const std::string& s : t.nexthopv6s()) bad += prefix::ParseCIDR(s).ok() ? 0 : 1;
  return bad;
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

// A cached tag's status: its tag as the indexes left it, the criteria left to its own side test,
// and its resolved tables.
nlohmann::json tagStatus(const FlowTag& t, int activeFields, const SharedUint32Set& snmpIDs,
                         const SharedUint32Set& lastHop, const SharedUint32Set& nextHop) {
  uint32_t fieldID = 0;
  if (!t.sourcetagkvs().empty()) fieldID = t.sourcetagkvs(0).id();
  if (!t.destinationtagkvs().empty()) fieldID = t.destinationtagkvs(0).id();
  const bool src = !t.sourcetagkvs().empty(), dst = !t.destinationtagkvs().empty();
  nlohmann::json j = {{"id", t.id()},
                      {"value", t.tag()},
                      {"remaining_field_count", activeFields},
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
  if (!t.nexthopasnames().empty() || (nextHop && !nextHop->Empty())) {
    j["next_hop_asns"] = asns(t.nexthopasnames(), nextHop);
  }
  if (!t.lasthopasnames().empty() || (lastHop && !lastHop->Empty())) {
    j["last_hop_asns"] = asns(t.lasthopasnames(), lastHop);
  }
  if (t.hasinterfacenameregexes()) {
    std::vector<uint32_t> ids = sortedIDs(snmpIDs);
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
  gen_ = newGeneration();
  gen_->index->AppendIndex(snmpIndex_.get());
  gen_->index->AppendIndex(nextHopByASNNameIndex_.get());
  gen_->index->AppendIndex(lastHopByASNNameIndex_.get());
}

// What one update refused, counted and logged once at its end.
struct TagCache::Tally {
  uint64_t refusedTags = 0, refusedDeletes = 0, unknownDeletes = 0, badNextHops = 0, oversize = 0,
           overCapacity = 0, skipped = 0, unexpanded = 0;
};

runtime::LineFunc TagCache::lineFunc(runtime::Level level) {
  return [this, level](std::string_view prefix, std::string_view text) {
    if (log_ != nullptr) log_->Log(level, prefix, text);
  };
}

std::unique_ptr<TagCache::Generation> TagCache::newGeneration() const {
  auto g = std::make_unique<Generation>();
  g->index = NewTagIndex(log_, logPrefix_, mapRecycler_);
  g->index->SetStoreLimitedLogs(&storeExistsLine_, &storeMissingLine_);
  return g;
}

std::optional<TagCache::Prepared> TagCache::prepare(FlowTag tag, const TagIndex& index,
                                                    Tally& tally) const {
  if (!CacheTakes(tag)) {
    tally.refusedTags++;
    return std::nullopt;
  }
  // Texts that do not parse are left out of the tag's networks when it is made.
  tally.badNextHops += BadNextHopTexts(tag);
  const uint64_t id = tag.id();
  const bool lastHopNames = tag.haslasthopasnames(), nextHopNames = tag.hasnexthopasnames();
  Prepared p{NewClientFlowTagForLocalCache(std::move(tag)), {}};
  p.cost = index.Cost(p.tag);
  if (p.cost.listLength > limits_.maxCriteriaPerField) {
    tally.oversize++;
    return std::nullopt;
  }
  // The AS tables change only by updates, and this one runs alone.
  if (lastHopNames) {
    const SetsPerTag& table = updaterASNTable(true);
    if (auto it = table.find(id); it != table.end())
      p.tag.LastHopASNIDsFromNameRegexes = it->second;
  }
  if (nextHopNames) {
    const SetsPerTag& table = updaterASNTable(false);
    if (auto it = table.find(id); it != table.end())
      p.tag.NextHopASNIDsFromNameRegexes = it->second;
  }
  return p;
}

std::optional<TagCache::Prepared> TagCache::prepareCreate(const UpdateInput& in, int k,
                                                          const TagIndex& index,
                                                          Tally& tally) const {
  FlowTag tag;
  if (!in.createAt(k, tag)) {
    tally.refusedTags++;
    return std::nullopt;
  }
  return prepare(std::move(tag), index, tally);
}

TagCache::SlotEntry TagCache::slotEntry(const CachedTag& c) {
  if (!c.tag) return {nullptr, &c.name, false, false};
  const ClientFlowTag& t = *c.tag;
  return {&t, &t.Tag().tag(), t.Tag().iskvtag(), t.ActiveFieldCount() > 0};
}

void TagCache::pack(CachedTag& c) {
  const ClientFlowTag& t = *c.tag;
  if (t.ActiveFieldCount() > 0 || t.Tag().iskvtag()) return;
  c.packed = t.Tag().SerializeAsString();
  c.name = t.Tag().tag();
  c.lastHop = t.LastHopASNIDsFromNameRegexes;
  c.nextHop = t.NextHopASNIDsFromNameRegexes;
  c.tag.reset();
}

void TagCache::deleteTag(const Builder& b, uint64_t tagID, bool replace) {
  Generation& g = *b.gen;
  const int pos = g.index->DeleteTag(tagID);
  if (auto it = g.tags.find(tagID); it != g.tags.end()) {
    // A tag that the long-lived indexes are still to see added stays alive until they have.
    if (b.retired != nullptr) {
      b.retired->push_back(g.tags.extract(it));
    } else {
      g.tags.erase(it);
    }
  }
  if (auto it = g.entries.find(tagID); it != g.entries.end()) {
    g.totalEntries -= it->second;
    g.entries.erase(it);
  }
  if (pos < 0) return;
  g.bySlot[size_t(pos)] = SlotEntry();
  if (b.deferred != nullptr) b.deferred->push_back({false, replace, tagID, pos, nullptr});
}

void TagCache::addTag(const Builder& b, Prepared&& p, Tally& tally) {
  Generation& g = *b.gen;
  const uint64_t id = p.tag.ID();
  const bool cached = g.tags.contains(id);
  if (!cached && g.tags.size() >= limits_.maxCachedTags) {
    tally.overCapacity++;
    return;
  }
  const auto held = g.entries.find(id);
  const uint64_t before = g.totalEntries - (held != g.entries.end() ? held->second : 0);
  if (before + p.cost.entries > limits_.maxIndexEntries) {
    tally.oversize++;  // a tag it would replace stays as it was
    return;
  }
  // A tag already cached is replaced: out of every index first, so that nothing of its old
  // criteria stays behind. Its slot is the last freed, so the add below takes it again.
  // The service's resolution of its interface names belongs to the id and stays.
  SharedUint32Set interfaces;
  if (cached) {
    if (b.interfaces != nullptr) interfaces = b.interfaces->WorkingInterfaceIDs(id);
    deleteTag(b, id, true);
  }
  CachedTag& entry = g.tags.insert_or_assign(id, CachedTag()).first->second;
  entry.tag = std::make_unique<ClientFlowTag>(std::move(p.tag));
  const size_t pos = size_t(g.index->AddTag(*entry.tag));
  // Every index of the generation has taken the tag. Before the long-lived ones have (a
  // generation built beside), a tag with none of its criteria left has none of theirs either.
  if (b.pack) pack(entry);
  if (g.bySlot.size() <= pos) g.bySlot.resize(pos + 1);
  g.bySlot[pos] = slotEntry(entry);
  if (p.cost.entries > 0) {
    g.entries[id] = p.cost.entries;
    g.totalEntries += p.cost.entries;
  }
  tally.unexpanded += p.cost.keptWhole;
  if (b.deferred != nullptr) {
    b.deferred->push_back({true, cached, id, int(pos), entry.tag.get()});
  } else if (interfaces && b.interfaces != nullptr) {
    b.interfaces->RestoreInterfaceIDs(id, std::move(interfaces));
  }
}

void TagCache::replaceAll(const UpdateInput& in, Tally& tally) {
  // The new generation is built without the lock: nobody reads it yet, and the long-lived
  // indexes, which the current one uses, are left alone until the swap.
  std::unique_ptr<Generation> next = newGeneration();
  std::vector<LongLivedOp> deferred;
  std::vector<std::unordered_map<uint64_t, CachedTag>::node_type> retired;
  const Builder b{next.get(), &deferred, &retired, nullptr, in.fromBytes};
  next->index->BeginTransaction();
  for (int k = 0; k < in.deletes; k++) {
    const uint64_t id = in.deleteAt(k);
    if (id == 0) {
      tally.refusedDeletes++;
      continue;
    }
    tally.unknownDeletes++;  // the new generation holds nothing yet
    deleteTag(b, id, false);
  }
  for (int k = 0; k < in.creates; k++) {
    if (std::optional<Prepared> p = prepareCreate(in, k, *next->index, tally)) {
      addTag(b, std::move(*p), tally);
    }
    if (size_t(k + 1) % limits_.stepTags == 0 && k + 1 < in.creates) stepDone();
  }
  next->index->CommitTransaction();

  TagFieldIndex* const longLived[] = {snmpIndex_.get(), nextHopByASNNameIndex_.get(),
                                      lastHopByASNNameIndex_.get()};
  {
    runtime::WriterLock l(lock_);
    // The long-lived indexes forget the tags without their criteria (they all go), then see
    // the new generation's changes in their order, as if they had been attached all along.
    snmpIndex_->ResetLocalCache();
    nextHopByASNNameIndex_->ResetLocalCache();
    lastHopByASNNameIndex_->ResetLocalCache();
    for (TagFieldIndex* i : longLived) i->BeginTransaction();
    SharedUint32Set interfaces;
    // What the long-lived indexes see of a packed tag: its id without criteria (they read only
    // the id and their own flag, which a packed tag has cleared).
    ClientFlowTag bare{FlowTag()};
    for (const LongLivedOp& op : deferred) {
      if (!op.add) {
        if (op.replace) interfaces = snmpIndex_->WorkingInterfaceIDs(op.id);
        for (TagFieldIndex* i : longLived) i->DeleteTag(op.id, op.pos);
        continue;
      }
      ClientFlowTag* tag = op.tag;
      if (tag == nullptr) {
        bare.MutableTag().set_id(op.id);
        tag = &bare;
      }
      for (TagFieldIndex* i : longLived) {
        i->AddTag(*tag, op.pos);
        i->MarkAsIndexed(*tag);
      }
      // The flags these indexes cleared change what is left to the tag's side test.
      if (op.tag != nullptr && next->bySlot[size_t(op.pos)].tag == op.tag) {
        const auto it = next->tags.find(op.id);
        if (it != next->tags.end() && it->second.tag.get() == op.tag) {
          next->bySlot[size_t(op.pos)] = slotEntry(it->second);
        }
      }
      if (op.replace && interfaces) snmpIndex_->RestoreInterfaceIDs(op.id, std::move(interfaces));
      interfaces = nullptr;
    }
    for (TagFieldIndex* i : longLived) {
      i->CommitTransaction();
      next->index->AppendIndex(i);
    }
    next->index->Optimize();
    gen_.swap(next);
  }
  // The old generation is freed here, without the lock.
}

void TagCache::applyInSteps(const UpdateInput& in, Tally& tally) {
  std::vector<Prepared> ready;  // creates made ready without the lock; applied from `next` on
  size_t next = 0;
  int d = 0, c = 0;
  const int deletes = in.deletes, creates = in.creates;
  const auto more = [&] { return d < deletes || c < creates || next < ready.size(); };
  for (;;) {
    if (next == ready.size()) {
      ready.clear();
      next = 0;
      uint64_t entries = 0;
      for (; c < creates && ready.size() < limits_.stepTags && entries < limits_.stepEntries; c++) {
        if (std::optional<Prepared> p = prepareCreate(in, c, *updaterGen().index, tally)) {
          entries += p->cost.entries;
          ready.push_back(std::move(*p));
        }
      }
    }
    // A step: deletes first, then creates, in order, until the step has made stepTags changes
    // or held the lock for stepHold (at least one change a step).
    {
      runtime::WriterLock l(lock_);
      const Builder b{gen_.get(), nullptr, nullptr, snmpIndex_.get(), in.fromBytes};
      gen_->index->BeginTransaction();
      // The commit runs on every way out, before the lock is released.
      struct Commit {
        TagIndex* index;
        ~Commit() { index->CommitTransaction(); }
      } commit{gen_->index.get()};
      const auto held = std::chrono::steady_clock::now();
      size_t changes = 0;
      const auto room = [&] {
        return changes == 0 || (changes < limits_.stepTags &&
                                std::chrono::steady_clock::now() - held < limits_.stepHold);
      };
      for (; d < deletes && room(); d++, changes++) {
        const uint64_t id = in.deleteAt(d);
        if (id == 0) {
          tally.refusedDeletes++;
          continue;
        }
        if (!gen_->tags.contains(id)) tally.unknownDeletes++;
        deleteTag(b, id, false);
      }
      if (d == deletes) {
        for (; next < ready.size() && room(); next++, changes++) {
          addTag(b, std::move(ready[next]), tally);
        }
      }
    }
    if (!more()) return;
    // The batches that waited for the step go first.
    lock_.LetWaitingReadersIn(limits_.stepHold);
    stepDone();
  }
}

void TagCache::UpdateFromServerTags(const ClientCacheUpdate& update) {
  UpdateInput in;
  in.replaces = update.replacescache();
  in.deletesSent = uint64_t(update.deletes_size());
  in.createsSent = uint64_t(update.creates_size());
  in.deletes = std::min(update.deletes_size(), limits_.maxUpdateTags);
  in.creates = std::min(update.creates_size(), limits_.maxUpdateTags);
  in.deleteAt = [&update](int k) { return update.deletes(k); };
  in.createAt = [&update](int k, FlowTag& out) {
    out = update.creates(k);
    return true;
  };
  this->update(in);
}

void TagCache::UpdateFromServerTagsView(const CacheUpdateView& view) {
  UpdateInput in;
  in.replaces = view.replacesCache;
  in.fromBytes = true;
  in.deletesSent = view.deletesInFrame;
  in.createsSent = view.createsInFrame;
  const size_t cap = size_t(std::max(limits_.maxUpdateTags, 0));
  in.deletes = int(std::min(view.deletes.size(), cap));
  in.creates = int(std::min(view.creates.size(), cap));
  in.deleteAt = [&view](int k) { return view.deletes[size_t(k)]; };
  // Each create is decoded as it is made ready, so that no more than a step's tags are ever
  // decoded at once.
  in.createAt = [&view](int k, FlowTag& out) { return !view.Create(size_t(k), out); };
  update(in);
}

void TagCache::update(const UpdateInput& in) {
  const auto start = std::chrono::steady_clock::now();
  runtime::MutexLock updating(updateMutex_);
  Tally tally;
  tally.skipped = in.deletesSent - uint64_t(in.deletes) + in.createsSent - uint64_t(in.creates);
  if (in.replaces) {
    replaceAll(in, tally);
  } else {
    applyInSteps(in, tally);
  }
  refusedDeletes_ += tally.refusedDeletes;
  unknownDeletes_ += tally.unknownDeletes;
  refusedTags_ += tally.refusedTags;
  refusedNextHopTexts_ += tally.badNextHops;
  oversizeTags_ += tally.oversize;
  overCapacityTags_ += tally.overCapacity;
  skippedUpdateEntries_ += tally.skipped;
  unexpandedRanges_ += tally.unexpanded;
  if (log_ == nullptr) return;
  // One line of each kind an update, limited in rate.
  if (tally.refusedTags + tally.refusedDeletes > 0) {
    refusedLine_.Logf(logPrefix_,
                      "Skipped %d tags that cannot be cached (tag id 0, or next-hop or address "
                      "criteria that do not parse) and %d deletes of tag id 0",
                      tally.refusedTags, tally.refusedDeletes);
  }
  if (tally.badNextHops > 0) {
    badNextHopLine_.Logf(logPrefix_,
                         "Dropped %d next-hop texts that do not parse as networks; their tags "
                         "keep their other networks",
                         tally.badNextHops);
  }
  if (tally.oversize > 0) {
    oversizeLine_.Logf(logPrefix_,
                       "Refused %d tags over the cache's bounds (more than %d ranges or values in "
                       "one field, or more than %d index entries in all)",
                       tally.oversize, limits_.maxCriteriaPerField, limits_.maxIndexEntries);
  }
  if (tally.overCapacity > 0) {
    overCapacityLine_.Logf(logPrefix_, "Refused %d new tags: the cache holds its most, %d tags",
                           tally.overCapacity, limits_.maxCachedTags);
  }
  if (tally.skipped > 0) {
    skippedLine_.Logf(logPrefix_,
                      "Skipped %d creates and deletes past the %d of each kind an update may bring",
                      tally.skipped, limits_.maxUpdateTags);
  }
  if (tally.unexpanded > 0) {
    unexpandedLine_.Logf(logPrefix_,
                         "Filed %d short ranges whole rather than value by value: their tags had "
                         "used the %d values a field may be expanded into",
                         tally.unexpanded, MAX_EXPANDED_VALUES_PER_TAG);
  }
  log_->Debugf(logPrefix_,
               "Updated tag cache from server in %s - removed existing cache: %t; tags deleted: "
               "%d; tags added: %d; tags in cache: %d",
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start),
               in.replaces, in.deletesSent, in.createsSent, updaterGen().tags.size());
}

void TagCache::UpdateFromASNCache(const ClientASNCacheUpdate& update) {
  runtime::MutexLock updating(updateMutex_);
  runtime::WriterLock l(lock_);
  if (log_ != nullptr) {
    asnUpdateLine_.Logf(logPrefix_,
                        "Updating ASN cache from the server with %d last-hop records, %d next-hop "
                        "records",
                        lastHopASNIDsForTagID_.size(), nextHopASNIDsForTagID_.size());
  }
  size_t lastWithout = 0, nextWithout = 0;
  lastHopASNIDsForTagID_ = LastHopASNIDsPerTag(update, &lastWithout);
  nextHopASNIDsForTagID_ = NextHopASNIDsPerTag(update, &nextWithout);
  entriesWithoutList_ += lastWithout + nextWithout;
  nextHopByASNNameIndex_->UpdateIndex(nextHopASNIDsForTagID_);
  lastHopByASNNameIndex_->UpdateIndex(lastHopASNIDsForTagID_);
  gen_->index->Optimize();
}

void TagCache::UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& update) {
  runtime::MutexLock updating(updateMutex_);
  runtime::WriterLock l(lock_);
  size_t without = 0;
  snmpIndex_->UpdateFromClientInterfacesCacheUpdate(update, &without);
  entriesWithoutList_ += without;
}

size_t TagCache::TagCount() const {
  runtime::ReaderLock l(lock_);
  return gen_->tags.size();
}

SharedUint32Set TagCache::LastHopASNIDsForTagID(uint64_t tagID) const {
  runtime::ReaderLock l(lock_);
  auto it = lastHopASNIDsForTagID_.find(tagID);
  return it != lastHopASNIDsForTagID_.end() ? it->second : nullptr;
}

SharedUint32Set TagCache::NextHopASNIDsForTagID(uint64_t tagID) const {
  runtime::ReaderLock l(lock_);
  auto it = nextHopASNIDsForTagID_.find(tagID);
  return it != nextHopASNIDsForTagID_.end() ? it->second : nullptr;
}

SNMPIDMatcher TagCache::TagMatchesSNMPIDFunc() const {
  runtime::ReaderLock l(lock_);
  return snmpIndex_->TagMatchesSNMPIDFunc();
}

TagCacheCounts TagCache::Counts() const {
  return {refusedTags_.load(),        refusedDeletes_.load(),       unknownDeletes_.load(),
          entriesWithoutList_.load(), refusedNextHopTexts_.load(),  oversizeTags_.load(),
          overCapacityTags_.load(),   skippedUpdateEntries_.load(), unexpandedRanges_.load()};
}

nlohmann::json TagCache::Status() const {
  runtime::ReaderLock l(lock_);
  const Generation& g = *gen_;
  std::vector<uint64_t> ids;
  ids.reserve(g.tags.size());
  for (const auto& [id, t] : g.tags) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  nlohmann::json tags = nlohmann::json::array();
  FlowTag unpacked;
  for (uint64_t id : ids) {
    const CachedTag& c = g.tags.at(id);
    if (c.tag) {
      const ClientFlowTag& t = *c.tag;
      tags.push_back(tagStatus(t.Tag(), t.ActiveFieldCount(), t.SNMPIDsFromRegexes,
                               t.LastHopASNIDsFromNameRegexes, t.NextHopASNIDsFromNameRegexes));
      continue;
    }
    // A packed tag has no criterion left to its own test, and no interface table.
    unpacked.Clear();
    if (!unpacked.ParseFromString(c.packed)) unpacked.set_id(id);
    tags.push_back(tagStatus(unpacked, 0, nullptr, c.lastHop, c.nextHop));
  }
  return {{"tags", {{"count", g.tags.size()}, {"tags", std::move(tags)}}},
          {"index", g.index->Status()},
          {"tags_with_last_hop_asn_ids_from_regexes", asnTableStatus(lastHopASNIDsForTagID_)},
          {"tags_with_next_hop_asn_ids_from_regexes", asnTableStatus(nextHopASNIDsForTagID_)}};
}

namespace {

// The pool of a number of threads, made at its first use and kept (like BatchWorkers::Shared):
// FetchTags with a thread count starts no threads per batch.
BatchWorkers& fetchPool(int threads) {
  struct Pools {
    runtime::Mutex mu;
    std::map<int, BatchWorkers*> byThreads FLX_GUARDED_BY(mu);
  };
  static Pools* const pools = new Pools();
  runtime::MutexLock l(pools->mu);
  BatchWorkers*& p = pools->byThreads[threads];
  if (p == nullptr) p = new BatchWorkers(threads);
  return *p;
}

}  // namespace

template <typename Flow>
LocalTagResults TagCache::fetchTags(std::span<const Flow> flows, int threadCount,
                                    BatchWorkers* pool, const FlowScan& scan) const {
  const size_t n = flows.size();
  LocalTagResults out;
  out.Reset(n);
  if (n == 0) return out;
  runtime::ReaderLock l(lock_);
  const Generation& g = *gen_;
  const std::vector<SlotEntry>& tagsBySlot = g.bySlot;
  const Populator none;
  // Applies the candidates of one side of flow i to its text buffer and its columns.
  const auto applySide = [&](size_t i, bool isSource, const SideSlots& s, std::string& text,
                             BatchColumns::Writer& cols) {
    text.clear();
    const record::FLX& flow = flows[i];
    const auto matches = [&](const ClientFlowTag& tag) {
      return isSource ? tag.MatchesFlowSource(flow) : tag.MatchesFlowDestination(flow);
    };
    const size_t end = std::min(s.endWord, (tagsBySlot.size() + 63) / 64);
    for (size_t word = s.firstWord; word < end; word++) {
      for (uint64_t bits = s.slots[word]; bits != 0; bits &= bits - 1) {
        const size_t p = word * 64 + size_t(std::countr_zero(bits));
        if (p >= tagsBySlot.size()) break;
        const SlotEntry& e = tagsBySlot[p];
        if (e.name == nullptr) continue;
        if (e.kv) {
          const FlowTag& t = e.tag->Tag();
          const auto& kvs = isSource ? t.sourcetagkvs() : t.destinationtagkvs();
          if (kvs.empty()) continue;
          const TagKV& kv = kvs[0];
          const Populator* held = cols.Find(kv.id());
          if (!(held != nullptr ? *held : none).IsOlderThan(t.edateunixnano())) continue;
          if (e.test && !matches(*e.tag)) continue;
          cols.Set(kv.id(), Populator::Number(kv.value(), t.edateunixnano()));
          continue;
        }
        const std::string& name = *e.name;
        if (text.size() + name.size() >= MAX_TAG_TEXT) continue;
        if (e.test && !matches(*e.tag)) continue;
        if (!text.empty()) text.push_back(',');
        text.append(name);
      }
    }
  };
  const auto chunk = [&](size_t begin, size_t end) {
    // One worker state per thread, reused from chunk to chunk and batch to batch: a thread runs
    // one chunk at a time.
    thread_local Worker w;
    BatchColumns::Writer cols(out.Columns, end - begin);
    for (size_t i = begin; i < end; i++) {
      g.index->SearchSlots(int(i), flows[i], scan, w.scratch);
      cols.Begin(i);
      applySide(i, true, w.scratch.source, w.source, cols);
      applySide(i, false, w.scratch.dest, w.dest, cols);
      out.SourceTags[i] = w.source;
      out.DestTags[i] = w.dest;
    }
  };
  // The pool's threads run under the read lock this call holds until they have all returned.
  if (pool != nullptr) {
    pool->ForEachChunk(n, FETCH_CHUNK, chunk);
    return out;
  }
  // A batch of one chunk, or one worker, runs on the calling task alone; else the calling task
  // and a pool of threadCount - 1 threads kept for every later batch of that count.
  const size_t chunks = (n + FETCH_CHUNK - 1) / FETCH_CHUNK;
  const int workers = std::min({std::max(threadCount, 1), MAX_FETCH_WORKERS, int(chunks)});
  if (workers <= 1) {
    chunk(0, n);
    return out;
  }
  fetchPool(std::min(std::max(threadCount, 1), MAX_FETCH_WORKERS) - 1)
      .ForEachChunk(n, FETCH_CHUNK, chunk);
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
