// The tagging-service client seen by the batch path and by the wrapper: ServiceClientTagService
// gives batch tagging (batch_tagging.h) what it needs of a service client, and
// MakeServiceClientFactory builds the wrapper's service clients (wrapper.h): a service client with
// the local tag cache, whose functional-test loop tags its flows through the same batch path.
#pragma once

#include <memory>
#include <string>

#include "kafka/client.h"
#include "tagging/batch_tagging.h"
#include "tagging/service_client.h"
#include "tagging/wrapper.h"

namespace flx::tagging {

class ServiceClientTagService final : public TagService {
 public:
  explicit ServiceClientTagService(std::shared_ptr<Client> client);

  metrics::Logger& Log() override { return client_->Log(); }
  const std::string& LogPrefix() const override { return client_->LogPrefix(); }
  TSDBClientMetrics* Metrics() override { return client_->Metrics().get(); }
  runtime::Clock& Clock() override { return runtime::SystemClock(); }
  ThrottleCounter& FetchTagsThrottle() override { return client_->FetchTagsThrottle(); }
  bool Connected() const override { return client_->Connected(); }
  bool ClientIsEstablished() const override { return client_->ClientIsEstablished(); }
  uint64_t NextRequestID() override { return client_->NextRequestID(); }
  std::unique_ptr<PendingRequest> AddInFlightRequest(uint64_t id) override;
  void RemoveInFlightRequest(uint64_t id) override { client_->RemoveInFlightRequest(id); }
  bool EnqueueMessage(std::string bytes) override {
    return client_->EnqueueMessage(std::move(bytes));
  }
  const TagCache* LocalTagCache() const override { return cache_; }
  MapRecycler* Recycler() override { return client_->Recycler().get(); }
  uint32_t LookupColumn(std::string_view name) const override;
  uint32_t LookupExtensibleColumn(std::string_view name) const override;
  const ClasserFunc& Classifier() const override { return client_->Classer(); }
  bool FlowSampleIsRequested() const override { return client_->FlowSampleIsRequested(); }
  void TeeSampleBatch(std::span<const record::FLX> flows) override {
    client_->TeeSampleBatch(flows);
  }

  const std::shared_ptr<Client>& ServiceClient() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  const TagCache* cache_;  // the client's cache when it is the local tag cache, else null
};

namespace wrapper {

// What every service client is built from (the wrapper adds the broker list).
struct ServiceClientSettings {
  metrics::Logger* log = nullptr;  // must outlive the clients
  std::string logPrefix;
  std::string serverURL, tsdbConfig, backupServerURL;
  uint32_t companyID = 0;
  DeviceInfo deviceInfo;
  std::shared_ptr<CustomColumnLookup> customColumnLookup;
  std::shared_ptr<ExtensibleColumn> extends;
  ClasserFunc classerFunc;  // none: no classifier columns
  ClientTimings timings;
  kafka::ClientEnv kafkaEnv;
};

// Service clients with a local tag cache (NewTagCache) whose batches and functional-test flows
// are tagged by FetchTags.
ServiceClientFactory MakeServiceClientFactory(ServiceClientSettings settings);

// The wrapper's Options::untagged for these settings: the classifier's columns of a batch that
// no service client can tag yet (WriteClassifierColumns, with the device's columns looked up
// for each batch); empty without a classifier.
std::function<void(std::span<record::FLX>)> ClassifierColumnsWriter(
    const ServiceClientSettings& settings);

}  // namespace wrapper
}  // namespace flx::tagging
