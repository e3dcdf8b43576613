// The nine metrics each tagging-service client keeps about its work, in the tag-streaming
// library's own registry (metrics::TagLibraryRegistry(), reported by the library's sinks, which
// metrics::RegisterConfig starts once per process).
//
// Held by reference count: the record operations stay safe after Stop, which only takes the
// names out of the registry (a batch still running against an ended client records into metrics
// nobody reports).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "metrics/registry.h"

namespace flx::tagging {

class TSDBClientMetrics {
 public:
  // The registry names, in the order they are registered and unregistered.
  static constexpr const char* NAMES[9] = {"cache_size",
                                           "ip_lookups",
                                           "local_lookups",
                                           "fetch_tags_time",
                                           "server_request_time",
                                           "cache_request_time",
                                           "batch_drops",
                                           "warnings",
                                           "errors"};

  explicit TSDBClientMetrics(metrics::Registry& registry);

  // A request answered by the server: its duration and the addresses it answered.
  void RecordServerRequest(std::chrono::nanoseconds d, int64_t ipLookupCount);
  // A local-cache lookup: its duration and the records looked up.
  void RecordLocalCacheRequest(std::chrono::nanoseconds d, int64_t flowCount);
  void RecordFetchTagsDuration(std::chrono::nanoseconds d);
  void RecordLocalTagCacheCount(int64_t count);
  void RecordBatchDrop();
  void RecordWarning();
  void RecordError();

  // Unregisters the nine names, in the order of registration.
  void Stop();

  const metrics::Meter& IPLookups() const { return *ipLookups_; }
  const metrics::Meter& LocalLookups() const { return *localLookups_; }
  const metrics::Gauge& LocalTagCacheSize() const { return *localTagCacheSize_; }
  const metrics::Timer& FetchTagsDuration() const { return *fetchTagsDuration_; }
  const metrics::Timer& ServerRequestDuration() const { return *serverRequestDuration_; }
  const metrics::Timer& LocalCacheDuration() const { return *localCacheDuration_; }
  const metrics::Meter& BatchDrops() const { return *batchDrops_; }
  const metrics::Meter& Warnings() const { return *warnings_; }
  const metrics::Meter& Errors() const { return *errors_; }

 private:
  metrics::Registry& registry_;
  std::shared_ptr<metrics::Meter> ipLookups_, localLookups_;
  std::shared_ptr<metrics::Gauge> localTagCacheSize_;
  std::shared_ptr<metrics::Timer> fetchTagsDuration_, serverRequestDuration_, localCacheDuration_;
  std::shared_ptr<metrics::Meter> batchDrops_, warnings_, errors_;
};

// Makes the nine metrics and registers them under NAMES in order; a name the registry refuses
// (already taken) is left as it is, and the new metric records unregistered.
std::shared_ptr<TSDBClientMetrics> NewTSDBClientMetrics(
    metrics::Registry& registry = metrics::TagLibraryRegistry());

}  // namespace flx::tagging
