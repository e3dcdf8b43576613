// The in-house client's tag-streaming client: the tagging library's wrapper over real service
// clients with the local tag cache, seen by the batch writers as a client::BatchEnricher.
#include <thread>

#include "enrich/netclass/classer.h"
#include "inhouse/service.h"
#include "metrics/logger.h"
#include "tagging/service_factory.h"
#include "tagging/wrapper.h"

namespace flx::inhouse {

namespace {

// A column lookup's answer (id, found) as the tagging library takes it.
std::optional<uint32_t> idOf(std::pair<uint32_t, bool> found) {
  if (!found.second) return std::nullopt;
  return found.first;
}

// The device's custom columns by name, as the service client asks for them.
class Columns final : public tagging::CustomColumnLookup {
 public:
  explicit Columns(std::shared_ptr<const flow::CustomColumn> c) : c_(std::move(c)) {}
  std::optional<uint32_t> LookupColumn(std::string_view name) const override {
    return c_ ? idOf(c_->LookupColumn(name)) : std::nullopt;
  }

 private:
  std::shared_ptr<const flow::CustomColumn> c_;
};

// The device's extensible columns, by enterprise and element or by label.
class Extensible final : public tagging::ExtensibleColumn {
 public:
  explicit Extensible(std::shared_ptr<const flow::ExtensibleColumnSet> e) : e_(std::move(e)) {}
  std::optional<uint32_t> LookupColumn(uint32_t enterprise, uint16_t element) const override {
    return e_ ? idOf(e_->LookupColumn(enterprise, element)) : std::nullopt;
  }
  std::optional<uint32_t> LookupColumnByName(std::string_view label) const override {
    return e_ ? idOf(e_->LookupColumnByName(label)) : std::nullopt;
  }

 private:
  std::shared_ptr<const flow::ExtensibleColumnSet> e_;
};

// The classifier, bound to the client's classifier (which outlives the wrapper: the in-house parts
// hold it and go after the client's enrichers): each batch classifies from one snapshot of its
// tables, taken under its lock once; the texts it gives point into that snapshot's sets or into
// the record (the batch path copies what it keeps).
tagging::ClasserFunc classerOf(const enrich::netclass::Classer* c) {
  if (!c) return {};
  return [c]() -> tagging::ClassifyFunc {
    return [view = c->Snapshot()](const record::FLX& f, uint32_t serviceName, uint32_t appName,
                                  std::string_view str02, std::string_view str03) {
      const enrich::netclass::ClassResultView r =
          view.GetType(f, serviceName, appName, str02, str03);
      tagging::ClassifierValues out;
      out.srcType = r.srcType;
      out.dstType = r.dstType;
      out.hostDirection = r.hostDir;
      out.application = r.application;
      out.srcCloud = r.srcCloud;
      out.dstCloud = r.dstCloud;
      out.srcCloudService = r.srcCloudService;
      out.dstCloudService = r.dstCloudService;
      out.trafficProfile = r.simpleNetProfile;
      return out;
    };
  };
}

// Start runs the wrapper's reconnect loop on a thread of its own; Close stops the wrapper (and
// the service client it runs) and joins that thread. A batch is tagged on the writer that hands
// it over.
class Tagging final : public client::BatchEnricher {
 public:
  Tagging(std::unique_ptr<metrics::RuntimeLogger> log, std::unique_ptr<tagging::wrapper::Client> w)
      : log_(std::move(log)), w_(std::move(w)) {}
  ~Tagging() override { Close(); }

  void Start() override {
    if (!loop_.joinable()) loop_ = std::thread([w = w_.get()] { w->Start(); });
  }
  void FetchTags(record::FLX_List batch) override {
    std::vector<record::FLX> flows = batch.ToArray();
    w_->FetchTags(flows);
  }
  void Close() override {
    w_->Stop();
    if (loop_.joinable()) loop_.join();
  }

 private:
  std::unique_ptr<metrics::RuntimeLogger> log_;  // first in, last out: everything logs through it
  std::unique_ptr<tagging::wrapper::Client> w_;
  std::thread loop_;
};

}  // namespace

TaggingConstructor TaggingWrapper() {
  return [](runtime::Logger& log, const client::TaggingArgs& a,
            const enrich::netclass::Classer* classer,
            const InhouseEnv& env) -> runtime::Result<std::unique_ptr<client::BatchEnricher>> {
    auto klog = std::make_unique<metrics::RuntimeLogger>(log);
    tagging::wrapper::ServiceClientSettings s;
    s.log = klog.get();
    s.logPrefix = a.logPrefix;
    s.serverURL = a.serverURL;
    s.tsdbConfig = a.metricsConf;
    s.backupServerURL = a.backupURL;
    s.companyID = a.companyId;
    s.deviceInfo = {a.deviceId, a.shardNumber, a.totalShards};
    s.customColumnLookup = std::make_shared<Columns>(a.customColumns);
    s.extends = std::make_shared<Extensible>(a.extensibleColumns);
    s.classerFunc = classerOf(classer);
    s.kafkaEnv = env.kafka;
    // The broker list as the process read it, handed down: the wrapper reads no environment.
    tagging::wrapper::Options o;
    o.getenv = [csv = env.brokerListCsv](const char* name) -> const char* {
      return csv && std::string_view(name) == "KAFKA_BACKEND_BROKER_LIST_CSV" ? csv->c_str()
                                                                              : nullptr;
    };
    // Until the first service client is built, batches still get the classifier's columns.
    o.untagged = tagging::wrapper::ClassifierColumnsWriter(s);
    auto w = tagging::wrapper::NewClient(klog.get(), a.logPrefix,
                                         tagging::wrapper::MakeServiceClientFactory(std::move(s)),
                                         std::move(o));
    if (!w.ok()) return w.error();
    return std::unique_ptr<client::BatchEnricher>(
        new Tagging(std::move(klog), std::move(w).value()));
  };
}

}  // namespace flx::inhouse
