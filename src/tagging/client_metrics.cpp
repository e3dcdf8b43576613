#include "tagging/client_metrics.h"

#include <memory>

namespace flx::tagging {

TSDBClientMetrics::TSDBClientMetrics(metrics::Registry& registry)
    : registry_(registry),
      ipLookups_(metrics::NewMeter()),
      localLookups_(metrics::NewMeter()),
      localTagCacheSize_(std::make_shared<metrics::Gauge>()),
      fetchTagsDuration_(std::make_shared<metrics::Timer>()),
      serverRequestDuration_(std::make_shared<metrics::Timer>()),
      localCacheDuration_(std::make_shared<metrics::Timer>()),
      batchDrops_(metrics::NewMeter()),
      warnings_(metrics::NewMeter()),
      errors_(metrics::NewMeter()) {
  const std::shared_ptr<metrics::Metric> inOrder[9] = {localTagCacheSize_,
                                                       ipLookups_,
                                                       localLookups_,
                                                       fetchTagsDuration_,
                                                       serverRequestDuration_,
                                                       localCacheDuration_,
                                                       batchDrops_,
                                                       warnings_,
                                                       errors_};
  for (int i = 0; i < 9; i++) registry_.Register(NAMES[i], inOrder[i]);
}

void TSDBClientMetrics::RecordServerRequest(std::chrono::nanoseconds d, int64_t ipLookupCount) {
  serverRequestDuration_->Update(d);
  ipLookups_->Mark(ipLookupCount);
}

void TSDBClientMetrics::RecordLocalCacheRequest(std::chrono::nanoseconds d, int64_t flowCount) {
  localCacheDuration_->Update(d);
  localLookups_->Mark(flowCount);
}

void TSDBClientMetrics::RecordFetchTagsDuration(std::chrono::nanoseconds d) {
  fetchTagsDuration_->Update(d);
}

void TSDBClientMetrics::RecordLocalTagCacheCount(int64_t count) {
  localTagCacheSize_->Update(count);
}

void TSDBClientMetrics::RecordBatchDrop() { batchDrops_->Mark(1); }
void TSDBClientMetrics::RecordWarning() { warnings_->Mark(1); }
void TSDBClientMetrics::RecordError() { errors_->Mark(1); }

void TSDBClientMetrics::Stop() {
  for (const char* name : NAMES) registry_.Unregister(name);
}

std::shared_ptr<TSDBClientMetrics> NewTSDBClientMetrics(metrics::Registry& registry) {
  return std::make_shared<TSDBClientMetrics>(registry);
}

}  // namespace flx::tagging
