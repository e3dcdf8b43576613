#include "tagging/service_factory.h"

#include <optional>

#include "tagging/flex_columns.h"
#include "tagging/flow_scan.h"

namespace flx::tagging {

namespace {

class HandlerRequest final : public PendingRequest {
 public:
  explicit HandlerRequest(std::shared_ptr<ResponseHandler> h) : h_(std::move(h)) {}
  Outcome Wait(runtime::Duration timeout, IncomingAnswer& answer) override {
    Client::WaitResult r = Client::WaitForResponse(*h_, timeout);
    switch (r.outcome) {
      case Client::WaitOutcome::Answered:
        answer.response = std::move(r.answer.response);
        answer.err = std::move(r.answer.err);
        return Outcome::Answered;
      case Client::WaitOutcome::Retry:
        return Outcome::Retry;
      case Client::WaitOutcome::TimedOut:
        break;
    }
    return Outcome::TimedOut;
  }

 private:
  std::shared_ptr<ResponseHandler> h_;
};

}  // namespace

ServiceClientTagService::ServiceClientTagService(std::shared_ptr<Client> client)
    : client_(std::move(client)),
      cache_(dynamic_cast<const TagCache*>(client_->LocalTagCache().get())) {}

std::unique_ptr<PendingRequest> ServiceClientTagService::AddInFlightRequest(uint64_t id) {
  return std::make_unique<HandlerRequest>(client_->AddInFlightRequest(id));
}

uint32_t ServiceClientTagService::LookupColumn(std::string_view name) const {
  const auto& l = client_->CustomColumns();
  return l ? l->LookupColumn(name).value_or(0) : 0;
}

uint32_t ServiceClientTagService::LookupExtensibleColumn(std::string_view name) const {
  const auto& e = client_->ExtensibleColumns();
  return e ? e->LookupColumnByName(name).value_or(0) : 0;
}

namespace wrapper {

namespace {

// One service client and its batch path, as the wrapper runs it.
class TagClientService final : public ServiceClient {
 public:
  explicit TagClientService(std::shared_ptr<ServiceClientTagService> svc) : svc_(std::move(svc)) {}
  void Start() override { svc_->ServiceClient()->Start(); }
  void Stop() override { svc_->ServiceClient()->Stop(); }
  void Cleanup() override { svc_->ServiceClient()->Cleanup(); }
  void FetchTags(std::span<record::FLX> flows) override { tagging::FetchTags(*svc_, flows); }

 private:
  std::shared_ptr<ServiceClientTagService> svc_;
};

}  // namespace

ServiceClientFactory MakeServiceClientFactory(ServiceClientSettings s) {
  return [s = std::move(s)](const std::vector<std::string>& brokers)
             -> runtime::Result<std::shared_ptr<ServiceClient>> {
    ClientConfig cfg;
    cfg.log = s.log;
    cfg.logPrefix = s.logPrefix;
    cfg.serverURL = s.serverURL;
    cfg.tsdbConfig = s.tsdbConfig;
    cfg.backupServerURL = s.backupServerURL;
    cfg.companyID = s.companyID;
    cfg.deviceID = s.deviceInfo.DeviceID;
    cfg.shardNumber = s.deviceInfo.ShardNumber;
    cfg.shardCount = s.deviceInfo.ShardCount;
    cfg.customColumnLookup = s.customColumnLookup;
    cfg.extends = s.extends;
    cfg.classerFunc = s.classerFunc;
    for (size_t i = 0; i < brokers.size(); i++)
      cfg.kafkaBackendBrokerList += (i ? "," : "") + brokers[i];
    cfg.newTagCache = [](metrics::Logger& log, const std::string& prefix,
                         std::shared_ptr<TSDBClientMetrics> metrics,
                         std::shared_ptr<MapRecycler> recycler) {
      std::unique_ptr<TagCache> cache =
          NewTagCache(&log, prefix, std::move(metrics), recycler.get());
      // The cache hands its sets back to the recycler: the recycler lives as long as it.
      return std::shared_ptr<TagCacheUpdater>(cache.release(),
                                              [recycler](TagCacheUpdater* c) { delete c; });
    };
    // The functional-test loop tags its flows through the same batch path; it runs only while
    // the client does, so the client is there whenever it calls.
    auto self = std::make_shared<std::weak_ptr<ServiceClientTagService>>();
    cfg.fetchTags = [self](std::span<record::FLX> flows) {
      if (auto svc = self->lock()) tagging::FetchTags(*svc, flows);
    };
    cfg.timings = s.timings;
    cfg.kafkaEnv = s.kafkaEnv;
    auto client = NewClient(std::move(cfg));
    if (!client.ok()) return client.error();
    auto svc = std::make_shared<ServiceClientTagService>(std::move(client).value());
    *self = svc;
    return std::shared_ptr<ServiceClient>(std::make_shared<TagClientService>(std::move(svc)));
  };
}

std::function<void(std::span<record::FLX>)> ClassifierColumnsWriter(
    const ServiceClientSettings& s) {
  if (!s.classerFunc) return {};
  return [classifier = s.classerFunc, columns = s.customColumnLookup,
          extends = s.extends](std::span<record::FLX> flows) {
    const ClassifyFunc classify = classifier();
    if (!classify) return;
    const ServerTagColumns ids = LookupServerTagColumns(
        [&](std::string_view n) { return columns ? columns->LookupColumn(n).value_or(0) : 0u; },
        [&](std::string_view n) {
          return extends ? extends->LookupColumnByName(n).value_or(0) : 0u;
        },
        true);
    std::optional<FlowScan> scan;
    if (FlexColumnMappingsAreInitialized())
      scan.emplace(ScanFlows(std::span<const record::FLX>(flows)));
    WriteClassifierColumns(flows, scan ? &*scan : nullptr, ids, classify, BatchWorkers::Shared());
  };
}

}  // namespace wrapper
}  // namespace flx::tagging
