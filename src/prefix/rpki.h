// The RPKI route-origin cache: the ROAs of one published ROA file, fetched (or read from a
// path), kept in a local copy, refreshed every 30 minutes, answering route-origin validation
// (CheckValid) and, with a listen address, served to routers over RTR.
//
// A refresh ends early when nothing changed (304, the same entity tag, the same SHA-256 of the
// bytes). A new ROA table is built outside the lock and exchanged under it; a file that does not
// decode keeps the previous table (logged and counted), a bad entry is skipped and counted. A
// local copy that does not decode is passed over for a fetch of the source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prefix/rpki_fetch.h"
#include "prefix/rpki_table.h"
#include "prefix/rtr.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"

namespace flx::prefix::rpki {

// The route-origin validation result (its names are the RPKI vocabulary's).
using RPKIStatus = uint32_t;
inline constexpr RPKIStatus RPKI_UNKNOWN = 1;         // no ROA covers the prefix
inline constexpr RPKIStatus RPKI_INVALID_ASN0 = 2;    // the deciding ROA names AS 0
inline constexpr RPKIStatus RPKI_INVALID_LENGTH = 3;  // its maximum length is too short
inline constexpr RPKIStatus RPKI_INVALID_ORIGIN = 4;  // it authorises another AS
inline constexpr RPKIStatus RPKI_VALID = 5;

struct CacheOptions {
  FetchOptions fetch;
  rtr::ServerOptions rtr;
  runtime::Duration refreshPeriod = std::chrono::minutes(30);
  bool refreshTask = true;  // false: only Update refreshes (tests)
};

struct CacheStats {
  std::atomic<uint64_t> refreshes{0};    // files taken (new content decoded)
  std::atomic<uint64_t> unchanged{0};    // refreshes that found the same content
  std::atomic<uint64_t> fetchErrors{0};  // fetches that failed
  std::atomic<uint64_t> undecodable{0};  // files that did not decode (the table kept)
  std::atomic<uint64_t> badEntries{0};   // entries skipped, over all files
};

class Cache {
 public:
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // `ip`: 4 bytes, or 16 (IPv4-mapped addresses search the IPv4 ROAs). Allocates nothing.
  RPKIStatus CheckValid(std::span<const uint8_t> ip, uint32_t as, uint8_t prefix) const;
  // The AS numbers and maximum lengths of the ROAs covering the address, most specific first.
  std::pair<std::vector<uint32_t>, std::vector<uint8_t>> GetInfo(std::span<const uint8_t> ip) const;
  // Whether a file with new content was taken after checkTS.
  bool HasUpdate(runtime::TimePoint checkTS) const { return LastTS() > checkTS; }
  runtime::TimePoint LastTS() const { return runtime::TimePoint(lastts_.load()); }
  // One refresh now; an error is logged. Not to be run beside the refresh task.
  void Update();
  // One refresh, its error returned ("Identical files..." when nothing changed).
  runtime::Error UpdateFile();

  rtr::Server* Server() { return server_.get(); }
  const CacheStats& Stats() const { return stats_; }
  // Distinct records of the table in force.
  size_t Records() const { return records_.load(); }

 private:
  friend runtime::Result<std::unique_ptr<Cache>> NewCache(const std::string&, const std::string&,
                                                          const std::string&, runtime::Logger&,
                                                          std::string, CacheOptions);
  Cache(runtime::Logger& log, std::string prefix, CacheOptions o);
  runtime::Error take(const std::string& bytes, const std::string& digest);

  std::string lasthash_;
  std::atomic<runtime::Duration> lastts_{runtime::Duration(0)};
  runtime::Logger& log_;
  std::string logPrefix_;
  std::string cacheFile_;
  mutable runtime::SharedMutex mux_;
  std::unique_ptr<const RoaTable> table_ FLX_GUARDED_BY(mux_);  // the IPv4 and IPv6 ROAs
  std::unique_ptr<rtr::Server> server_;
  std::string localCache_;
  CacheOptions o_;
  Fetcher fetcher_;
  CacheStats stats_;
  std::atomic<size_t> records_{0};
  std::jthread refresh_;
};

// Builds the cache: logs "RKPI running, looking at data from %s", starts the RTR server when
// `rpkiBind` is given (a bind failure is returned), runs the first refresh (its failure is
// returned), then starts the refresh task. A plain-http source that is not loopback is refused.
runtime::Result<std::unique_ptr<Cache>> NewCache(const std::string& cacheFile,
                                                 const std::string& localCache,
                                                 const std::string& rpkiBind, runtime::Logger& log,
                                                 std::string logPrefix, CacheOptions o = {});

}  // namespace flx::prefix::rpki
