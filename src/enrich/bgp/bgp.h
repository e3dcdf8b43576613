// The BGP route tables of one device: unicast routes of both families, VRF (L3VPN) routes keyed
// by route distinguisher and IPv4 prefix, and segment-routing SIDs of labelled prefixes, each a
// prefix tree pair whose tags are the map keys, plus the remembered RPKI state of unicast
// prefixes. The feed task applies proxy lines; flow lookups read beside it.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/interfaces.h"
#include "enrich/bgp/feed_line.h"
#include "enrich/bgp/routes.h"
#include "prefix/string_tree.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"

namespace flx::prefix::rpki {
class Cache;
}
namespace flx::metrics {
struct BGPMetrics;
}

namespace flx::enrich::bgp {

inline constexpr std::string_view kLogPrefix = "[FLX] [BGP] ";

// A reader-writer lock that lets a waiting writer in before new readers, so a steady stream of
// flow lookups cannot starve the feed. Held through runtime::WriterLock and runtime::ReaderLock.
class FLX_CAPABILITY("mutex") WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;
  void lock() FLX_ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void unlock() FLX_RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() FLX_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() FLX_RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

struct BGPStats {
  std::atomic<uint64_t> lookups{0}, errors{0}, backlog{0}, noroute{0}, updates{0}, withdrawals{0};
};

// One route as flow enrichment uses it. Shared by every prefix announced behind one next hop in
// one line; never changed once stored.
struct BGPRoute {
  bool viaDefault = false;
  uint32_t srcAS = 0, nextHopAS = 0, secondHopAS = 0, thirdHopAS = 0;
  std::array<uint8_t, 16> nextHop{};
  uint8_t nextHopLen = 0;  // 0 (the key was no address), 4 or 16
  std::string AsPath;
  std::string Community;

  std::span<const uint8_t> NextHop() const { return {nextHop.data(), nextHopLen}; }
};
using RoutePtr = std::shared_ptr<const BGPRoute>;

// An IPv4 and an IPv6 tree with text tags, written by CIDR text.
class TreePair {
 public:
  // Sets the tag of the text's prefix; an unparsable text is refused with the parser's error.
  runtime::Error SetPrefix(std::string_view cidr, const std::string& tag);
  // Removes the tag from the text's prefix; the number removed.
  int RemovePrefix(std::string_view cidr, const std::string& tag);
  // The tag of the longest prefix covering the address (4 bytes, 16, or 16 mapped); in place,
  // valid until the pair is changed.
  const std::string* FindDeepest(std::span<const uint8_t> addr) const;
  // Tags of every prefix covering the network (4 or 16 address bytes, or mapped), least specific
  // first.
  runtime::Result<std::vector<std::string>> FindAllMatches(std::span<const uint8_t> addr,
                                                           int length) const;
  size_t Length() const { return length_; }
  size_t MemoryBytes() const { return v4_.MemoryBytes() + v6_.MemoryBytes(); }

 private:
  prefix::string_tree::TreeV4 v4_;
  prefix::string_tree::TreeV6 v6_;
  size_t length_ = 0;
};

// Tunables of the feed; the defaults are the production values.
struct FeedOptions {
  std::chrono::steady_clock::duration retryWait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration rpkiPeriod = std::chrono::hours(1);
  size_t maxLine = size_t(64) << 20;  // a longer line is a read error
  // A session that ends sooner than stableSession after its connect is short. After the first
  // short session the feed reconnects at once; after each further one in a row it pauses,
  // pauseFirst doubling up to pauseMax (a proxy that refuses every session in its first line
  // would otherwise be reconnected in a busy loop). A session of stableSession or more ends it.
  std::chrono::steady_clock::duration pauseFirst = std::chrono::seconds(1);
  std::chrono::steady_clock::duration pauseMax = std::chrono::seconds(60);
  std::chrono::steady_clock::duration stableSession = std::chrono::seconds(30);
  runtime::Clock* clock = nullptr;  // waits and session lengths; nullptr: the system clock
};

// The pause before the reconnect that follows the n-th short session in a row (n >= 1): none
// for the first, then pauseFirst doubling up to pauseMax.
std::chrono::nanoseconds ReconnectPause(uint64_t shortInRow, const FeedOptions& o);

// Counters of the feed connection (beside Stats).
struct FeedStats {
  std::atomic<uint64_t> connects{0}, connectFailures{0}, lines{0}, undecodable{0}, unexpandable{0},
      readErrors{0}, overlong{0}, rebuilds{0}, rpkiPasses{0};
  // Sessions that ended soon after their connect, and the reconnects that waited for it.
  std::atomic<uint64_t> shortSessions{0}, pausedReconnects{0};
  // Bytes searched for a line end (each byte read is searched once).
  std::atomic<uint64_t> searchedBytes{0};
  // The longest time one RPKI pass held the table's lock at once (a slice or the final swap).
  std::atomic<uint64_t> rpkiLongestHoldNs{0};
};

class BGP : public client::BGPTable {
 public:
  // rpki may be null (no origin validation).
  BGP(runtime::Logger& log, uint32_t neighborASN, const prefix::rpki::Cache* rpki);
  // Ends the feed and RPKI tasks (Close first when not done).
  ~BGP() override;
  BGP(const BGP&) = delete;
  BGP& operator=(const BGP&) = delete;

  // Builds the tables for one proxy (host:port, reached over IPv4) and starts the feed task and
  // the RPKI pass task; never waits for the connection. metrics and rpki may be null.
  static std::unique_ptr<BGP> OpenBGP(runtime::Logger& log, const metrics::BGPMetrics* metrics,
                                      const prefix::rpki::Cache* rpki, int64_t neighAS,
                                      std::string proxyURI, FeedOptions opts = {});
  // Stops the feed task, waiting until it has taken the request; the tables keep their contents.
  void Close();
  FeedStats Feed;

  // The route fields of a record, both ends (read lock; no allocation beyond the record's own
  // texts). src is found under dstExtRD and dst under srcExtRD (0: the unicast table).
  void SetFlowBGPFields(record::FLX& rec, const flow::CustomColumn* columns, uint32_t src,
                        uint32_t dst, uint64_t srcExtRD, uint64_t dstExtRD) override;
  void SetFlowBGP6Fields(record::FLX& rec, const flow::CustomColumn* columns, record::Bytes src,
                         record::Bytes dst) override;
  // Publishes the table sizes and swaps the counters into the meters (metrics may be null).
  void UpdateMeter() override;
  // The route of an address (under a route distinguisher when rd is given), for the command port.
  std::string ShowRoute(std::string_view rd, std::span<const uint8_t> addr) override;
  void Shutdown() override { Close(); }
  void metrics_for_test(const metrics::BGPMetrics* m) { metrics_ = m; }

  int64_t Routes() const;
  int64_t VrfRoutes() const;
  int64_t SrRoutes() const;
  void SetRouteRPKIColumnID(uint32_t id) override { routeRPKIColumnID_ = id; }
  uint32_t RouteRPKIColumnID() const { return routeRPKIColumnID_; }

  // Applies one decoded and expanded line: unicast, then VRF or labelled content.
  void ApplyLine(const BGPAdvert& line);
  // Empties all tables (every rebuild of the feed).
  void ClearRIB();
  // One RPKI pass over every unicast route (the hourly task's body). The states are worked out in
  // slices of entry slots under the read lock (one byte a slot), so lookups and the feed go on
  // meanwhile; routes the feed changed during the pass are worked out again under the write lock
  // at the end, then the states are copied into the entries in slices of the write lock (the
  // feed takes a slot's new state before it changes the slot).
  void RefreshRPKI() FLX_EXCLUDES(rpkiPassMu_, mux_);
  // Tests: called by a pass after its slices, before it swaps the states in, and after each
  // slice of states it copies into the entries (no lock held).
  std::function<void()> rpkiPassHookForTest, rpkiApplyHookForTest;

  // Unused by the feed; the caller holds the write lock (a runtime::WriterLock on Mutex()).
  runtime::Error AddRoutes(const std::vector<std::string>& subnets,
                           const std::vector<BGPRoute>& routes) FLX_REQUIRES(mux_);
  runtime::Error RemoveRoutes(const std::vector<std::string>& subnets,
                              const std::vector<BGPRoute>& routes) FLX_REQUIRES(mux_);

  // Lookups, each under the read lock. The unicast route of an address (4, 16 or mapped bytes)
  // with its prefix text; the VRF route of (RD value, IPv4 address); the SID of an IPv4 address.
  struct Found {
    std::string prefix;
    RoutePtr route;
  };
  std::optional<Found> LookupRoute(std::span<const uint8_t> addr) const;
  std::optional<Found> LookupVrfRoute(uint64_t rd, uint32_t ipv4) const;
  std::optional<uint32_t> LookupSid(uint32_t ipv4) const;
  // The RPKI state of a stored unicast prefix (read lock, nothing remembered); 0 when the prefix
  // is not stored or there is no RPKI cache.
  uint32_t RouteRPKI(const std::string& prefixText) const;

  BGPStats Stats, vrfStats, srSidStats;
  WriterPreferringMutex& Mutex() const FLX_RETURN_CAPABILITY(mux_) { return mux_; }
  runtime::Logger& Log() const { return log_; }
  size_t TrieMemoryBytes() const;

  // Internals, exposed for the lookups and tests; the caller holds mux_ (either side).
  uint32_t getRPKI(const BGPRoute& r, std::span<const uint8_t> net, int length) const
      FLX_REQUIRES_SHARED(mux_);

 private:
  RoutePtr makeRoute(const BGPAdvert& line, const std::string& nextHop, bool vrf) const;
  void updateRIB(const BGPAdvert& line);
  void updateVrfRIB(const BGPAdvert& line);
  void updateSrRIB(const BGPAdvert& line);
  // entry: the unicast entry of the route (its remembered RPKI state), null for a VRF route.
  void setRoute(record::FLX& rec, const BGPRoute& r, bool dst, bool v6,
                std::span<const uint8_t> net, int length, const RouteEntry* entry)
      FLX_REQUIRES_SHARED(mux_);
  void lookupSide(record::FLX& rec, const flow::CustomColumn* columns, bool dst,
                  std::span<const uint8_t> addr, uint64_t rd, bool v6) FLX_REQUIRES_SHARED(mux_);
  // The unicast part of lookupSide: the entry of an address, then its fields (e may be null).
  const RouteEntry* findUnicast(std::span<const uint8_t> addr) const FLX_REQUIRES_SHARED(mux_);
  void applyUnicast(record::FLX& rec, const flow::CustomColumn* columns, bool dst,
                    std::span<const uint8_t> addr, bool v6, const RouteEntry* e)
      FLX_REQUIRES_SHARED(mux_);
  // The remembered RPKI state of a prefix text (0: none).
  uint8_t rememberedRPKI(std::string_view prefixText) const FLX_REQUIRES_SHARED(mux_);
  // While a pass copies its states into the entries: the state it worked out for the entry at the
  // text's key goes in first, so that a change of the feed reads it.
  void takePendingRPKI(std::string_view prefixText) FLX_REQUIRES(mux_);
  // A change of the feed while a pass runs: the text (and one it put out of the trees) worked
  // out again at the swap, the slot's pending state dropped.
  void trackChange(std::string_view text, int64_t slot, const std::optional<std::string>& displaced)
      FLX_REQUIRES(mux_);
  bool debug() const { return log_.GetLevel() >= runtime::Level::Debug; }
  void runFeed(std::stop_token stop);
  void runRPKIPasses(std::stop_token stop);
  runtime::Clock& clock() const { return opts_.clock ? *opts_.clock : runtime::SystemClock(); }
  // Reads and applies lines until the connection fails, a line does not decode or a stop; true
  // when stopped.
  bool serveConnection(int fd, std::stop_token stop);
  bool handleLine(std::string_view line);  // false: rebuild
  bool applyLine(std::string_view line);   // handleLine before the line is counted

  const metrics::BGPMetrics* metrics_ = nullptr;
  std::string proxy_;
  FeedOptions opts_;
  int wakeFd_ = -1;  // an eventfd that ends the feed task's waits
  std::mutex rpkiMu_;
  std::condition_variable_any rpkiCv_;
  std::jthread feedTask_, rpkiTask_;

  runtime::Logger& log_;
  // The lines of single routes and lookups, which a feed can repeat for every route it sends:
  // each format the first of a minute, then the count.
  runtime::LimitedLogSet routeLog_{log_};
  uint32_t neighASN_;
  std::string neighAS_;
  const prefix::rpki::Cache* rpkiCache_;
  // The unicast routes by prefix text, each with its remembered RPKI state (the only copy: the
  // lookup that finds a route reads the state beside it).
  UnicastRoutes trie_ FLX_GUARDED_BY(mux_);
  TreePair vrfTrie_ FLX_GUARDED_BY(mux_), srTrie_ FLX_GUARDED_BY(mux_);
  std::unordered_map<std::string, RoutePtr> vrfRoutes_ FLX_GUARDED_BY(mux_);
  std::unordered_map<std::string, uint32_t> srSids_ FLX_GUARDED_BY(mux_);
  // While a pass runs (rpkiTracking_, set and read under mux_), the prefixes the feed announced or
  // withdrew, or every prefix after ClearRIB (rpkiAllDirty_); the states it worked out by entry
  // slot (kNoPending: none, or the slot changed since), copied into the entries once
  // rpkiApplying_.
  static constexpr uint8_t kNoPending = 0xff;
  bool rpkiTracking_ FLX_GUARDED_BY(mux_) = false;
  bool rpkiAllDirty_ FLX_GUARDED_BY(mux_) = false;
  bool rpkiApplying_ FLX_GUARDED_BY(mux_) = false;
  std::unordered_set<std::string> rpkiDirty_ FLX_GUARDED_BY(mux_);
  // Written by the one pass under the read side (no other writer then: the feed writes under the
  // write side, and lookups read it only once rpkiApplying_), which the analysis cannot express.
  std::vector<uint8_t> rpkiPending_;
  runtime::Mutex rpkiPassMu_;  // one pass at a time
  uint32_t routeRPKIColumnID_ = 0;
  mutable WriterPreferringMutex mux_;
};

}  // namespace flx::enrich::bgp
