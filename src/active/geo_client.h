// The geo client of the test-result ingest (and of the synthetic-agent enrichment): positions
// of address texts from the geo service on the local host, kept in a cache that its own task
// empties every 12 hours.
//
// Only answers are cached. A request that fails (no connection, a time-out, a status other than
// 2xx, a reply over the size cap or one that is not a JSON object of results) leaves the
// addresses out of the cache; the caller uses the default position for that lookup alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/http_client.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::active {

inline constexpr const char* GEO_URL = "http://127.0.0.1:20300/ip_addresses/search";
inline constexpr double DEFAULT_LAT = 0.02, DEFAULT_LON = 0.03;

struct GeoPos {
  double lat = 0, lon = 0;
  bool operator==(const GeoPos&) const = default;
};
using GeoMap = std::map<std::string, GeoPos>;

struct GeoSettings {
  std::string url = GEO_URL;
  std::chrono::milliseconds timeout{5000};  // per request, connection included
  size_t maxReply = size_t{1} << 20;        // reply bytes read at most
  size_t maxAsk = 1000;                     // addresses per request; more: several requests
  size_t maxCache = 100000;                 // entries; a full cache is emptied first
  std::chrono::milliseconds resetEvery{12 * 3600 * 1000};
};

class HttpClient {
 public:
  // Starts the cache-reset task; `stop` (optional) cuts a request short when it turns true.
  explicit HttpClient(GeoSettings s = {}, std::function<bool()> stop = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends the cache-reset task and waits for it. Lookups are not allowed after.
  void Close() FLX_EXCLUDES(runMu_);

  // Positions of the addresses: from the cache, the default for the empty text, the rest with
  // at most one request per maxAsk addresses. `cached` is true when every one came without a
  // request. On error `partial` (when given) holds what was had without the failed request.
  runtime::Result<GeoMap> getGeoForIP(const std::vector<std::string>& addrs, bool* cached,
                                      GeoMap* partial = nullptr) FLX_EXCLUDES(mu_);
  // One request for the addresses: each answered one with its city's position ((0, 0) when the
  // answer has none), each one the answer lacks with the default position.
  runtime::Result<GeoMap> getGeoViaNetwork(const std::vector<std::string>& addrs);

  size_t CacheSize() const FLX_EXCLUDES(mu_);
  uint64_t Requests() const { return requests_; }
  // Empties the cache now (what the reset task does every resetEvery).
  void ResetCache() FLX_EXCLUDES(mu_);

 private:
  void manageCache() FLX_EXCLUDES(runMu_, mu_);

  GeoSettings s_;
  std::function<bool()> stop_;
  mutable runtime::Mutex mu_;
  std::unordered_map<std::string, GeoPos> cache_ FLX_GUARDED_BY(mu_);
  runtime::Mutex runMu_;
  std::condition_variable runCv_;
  bool closing_ FLX_GUARDED_BY(runMu_) = false;
  std::thread reset_;
  runtime::http::HttpClient http_;  // one handle, used by the one lookup task
  uint64_t requests_ = 0;
};

// The geo service's answer decoded (keys of each result matched without regard to case): the
// position of each answered address. An error when the text is not a JSON object of results.
runtime::Result<GeoMap> DecodeGeoReply(std::string_view body);

}  // namespace flx::active
