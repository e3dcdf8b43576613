// An InhouseService that builds the real services and fails one named step on demand, for the
// steps whose real service does not fail on anything a test can arrange (the tracker, the
// device statistics, the publishers, the inspector, the DNS-tag client), and a tag-streaming
// client that tags nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/inhouse_hook.h"
#include "inhouse/service.h"

namespace flx::inhousetest {

// A tag-streaming client that tags nothing, for the tests that need no tagging service (the
// harness and the end-to-end tests build the tagging library's wrapper, inhouse::TaggingWrapper).
class NoTags final : public client::BatchEnricher {
 public:
  void Start() override {}
  void FetchTags(record::FLX_List) override {}
  void Close() override {}
};

inline inhouse::TaggingConstructor NoTagsConstructor() {
  return [](runtime::Logger&, const client::TaggingArgs&, const enrich::netclass::Classer*,
            const inhouse::InhouseEnv&) -> runtime::Result<std::unique_ptr<client::BatchEnricher>> {
    return std::unique_ptr<client::BatchEnricher>(new NoTags);
  };
}

// Taps that count what the client hands them.
struct CountingTap final : client::RecordTap {
  std::atomic<int> observed{0}, flushes{0};
  void Observe(const record::FLX&) override { observed++; }
  void Flush() override { flushes++; }
};
struct CountingBatchTap final : client::BatchTap {
  std::mutex mu;
  std::vector<size_t> batches;
  void Batch(std::span<const record::FLX> records) override {
    std::lock_guard lk(mu);
    batches.push_back(records.size());
  }
};

class FaultyParts final : public client::InhouseParts {
 public:
  FaultyParts(std::unique_ptr<client::InhouseParts> real, std::string fail)
      : r_(std::move(real)), fail_(std::move(fail)) {}

  bool failing(std::string_view step) const { return fail_ == step; }
  runtime::Error injected() const { return runtime::Error("injected failure"); }

  runtime::Result<std::unique_ptr<client::GeoTrees>> OpenGeo(const std::string& p) override {
    if (failing("OpenGeo")) return injected();
    return r_->OpenGeo(p);
  }
  runtime::Error NewSNMPKafkaSubmitter(uint32_t c, uint32_t d) override {
    if (failing("NewSNMPKafkaSubmitter")) return injected();
    return r_->NewSNMPKafkaSubmitter(c, d);
  }
  runtime::Error NewRemoteSQLClient(const std::string& hp, runtime::Duration t) override {
    if (failing("NewRemoteSQLClient")) return injected();
    return r_->NewRemoteSQLClient(hp, t);
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t c, uint32_t d) override {
    return r_->GetSampleRateFromDataStore(c, d);
  }
  runtime::Result<client::DatastoreCredentials> GetAPICredentials(int64_t c) override {
    return r_->GetAPICredentials(c);
  }
  runtime::Result<flow::ColumnMap> GetCustomColumnsForCompany(int64_t c, uint32_t d) override {
    return r_->GetCustomColumnsForCompany(c, d);
  }
  runtime::Result<std::vector<client::ExtensibleColumnRow>> GetExtensibleColumnsForDevice(
      uint32_t d) override {
    return r_->GetExtensibleColumnsForDevice(d);
  }
  runtime::Result<std::unique_ptr<client::VlanMap>> GetVlanMap(int64_t c, uint32_t d) override {
    return r_->GetVlanMap(c, d);
  }
  runtime::Result<size_t> GetSynthAgentInfo(uint32_t d) override {
    return r_->GetSynthAgentInfo(d);
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t c, uint32_t d,
                                                             const std::string& p,
                                                             uint32_t s) override {
    serverLists++;
    return r_->GetFlxServerInfo(c, d, p, s);
  }
  runtime::Error GetLeaderInfo(uint32_t c, uint32_t d, const std::string& n,
                               client::LeaderInfo* out) override {
    return r_->GetLeaderInfo(c, d, n, out);
  }
  runtime::Error NewRPKICache(const client::ClientSettings& s) override {
    return r_->NewRPKICache(s);
  }
  runtime::Result<std::unique_ptr<client::BGPTable>> OpenBGP(const metrics::BGPMetrics* m,
                                                             int64_t as,
                                                             const std::string& p) override {
    return r_->OpenBGP(m, as, p);
  }
  runtime::Result<client::RecordTap*> NewTopTracker(int64_t c, uint32_t d) override {
    if (failing("NewTopTracker")) return injected();
    if (counting) return static_cast<client::RecordTap*>(&tap);
    return r_->NewTopTracker(c, d);
  }
  void RunTopAsnLoader(const std::string& u) override {
    loaderStarted = true;
    r_->RunTopAsnLoader(u);
  }
  runtime::Error NewDeviceStat(client::Client& c, const client::ClientSettings& s) override {
    if (failing("NewDeviceStat")) return injected();
    return r_->NewDeviceStat(c, s);
  }
  runtime::Error NewClasser(const client::ClientSettings& s,
                            const flow::CustomColumn* cols) override {
    return r_->NewClasser(s, cols);
  }
  runtime::Result<client::BatchTap*> NewHealthSender(const flow::CustomColumn* cols, uint32_t c,
                                                     uint32_t d) override {
    if (failing("NewHealthSender")) return injected();
    if (counting) return static_cast<client::BatchTap*>(&health);
    return r_->NewHealthSender(cols, c, d);
  }
  client::InterfaceResolver* InterfaceTables(int64_t c, uint32_t d,
                                             metrics::ClientMetrics* m) override {
    return r_->InterfaceTables(c, d, m);
  }
  void RunInterfaceLoader() override {
    interfaceLoaderStarted = true;
    r_->RunInterfaceLoader();
  }
  runtime::Result<std::unique_ptr<client::BatchEnricher>> NewTaggingClient(
      const client::TaggingArgs& a) override {
    if (failing("NewTaggingClient")) return injected();
    return r_->NewTaggingClient(a);
  }
  runtime::Result<std::unique_ptr<client::FlowInspector>> NewCloudFlowInspector(
      int type, uint32_t c, uint32_t d, uint32_t sh,
      std::shared_ptr<const flow::CustomColumn> cols) override {
    cloudType = type;
    if (failing("NewCloudFlowInspector")) return injected();
    return r_->NewCloudFlowInspector(type, c, d, sh, std::move(cols));
  }
  runtime::Result<std::unique_ptr<client::DnsTagger>> NewDNSTagClient(
      const std::string& a, int64_t c, uint32_t d,
      std::shared_ptr<const flow::CustomColumn> cols) override {
    if (failing("NewDNSTagClient")) return injected();
    return r_->NewDNSTagClient(a, c, d, std::move(cols));
  }
  void CloseKafka() override { r_->CloseKafka(); }
  client::UnifyService* FlowUnifier(const std::string& id) override { return r_->FlowUnifier(id); }

  // Counting taps in place of the tracker and the health sender.
  bool counting = false;
  CountingTap tap;
  CountingBatchTap health;
  // What the construction asked for (read by the tests after it).
  bool loaderStarted = false, interfaceLoaderStarted = false;
  int cloudType = 0;
  // How often the server list was asked for (Connect and each destination check).
  std::atomic<int> serverLists{0};

 private:
  std::unique_ptr<client::InhouseParts> r_;
  std::string fail_;
};

// The real services, one step failing when `fail` names it; `last` sees the parts last built.
class FaultyService final : public client::InhouseService {
 public:
  FaultyService(inhouse::InhouseEnv env, std::string fail)
      : real_(inhouse::NewInhouseService(std::move(env))), fail_(std::move(fail)) {}
  std::unique_ptr<client::InhouseParts> NewParts(runtime::Logger& log) override {
    auto p = std::make_unique<FaultyParts>(real_->NewParts(log), fail_);
    p->counting = counting;
    last = p.get();
    return p;
  }
  FaultyParts* last = nullptr;
  bool counting = false;

 private:
  std::unique_ptr<client::InhouseService> real_;
  std::string fail_;
};

}  // namespace flx::inhousetest
