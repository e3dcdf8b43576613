#include "inhouse/service.h"

#include "client/client.h"
#include "client/settings.h"
#include "devicestat/devicestat.h"
#include "enrich/bgp/bgp.h"
#include "enrich/dnstag/client.h"
#include "enrich/netclass/classer.h"
#include "kafka/health_producer.h"
#include "kafka/poll_producer.h"
#include "metrics/logger.h"
#include "prefix/geo.h"
#include "prefix/geo_client.h"
#include "prefix/rpki.h"
#include "runtime/format.h"
#include "runtime/url.h"
#include "snmp/client_service.h"
#include "snmp/interface_tables.h"
#include "snmp/kafka_publish.h"
#include "snmp/poller.h"
#include "snmp/top_tracker.h"
#include "sqlrelay/auth.h"
#include "sqlrelay/net.h"
#include "sqlrelay/remote_client.h"
#include "unify/inspector.h"
#include "unify/unify.h"

namespace flx::inhouse {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";

// The relay is reached only where no other host listens, for every request carries the
// client's secret: a unix socket ("unix:/path") or a loopback address, given as a literal
// (127.0.0.0/8, ::1, ::ffff:127.x) or as "localhost". Other names are refused without a lookup;
// the dial checks again what the address resolves to then.
runtime::Error checkRelayAddress(const std::string& hostPort) {
  auto refuse = [&] {
    return runtime::Errorf(
        "SQL relay address %q (-sql_proxy_listen) is neither a loopback address nor a unix "
        "socket: the relay secret never leaves this host",
        hostPort);
  };
  if (hostPort.starts_with(sqlrelay::UNIX_PREFIX)) {
    if (hostPort.size() == sqlrelay::UNIX_PREFIX.size()) return refuse();
    return {};
  }
  auto hp = runtime::SplitHostPort(hostPort);
  if (!hp.ok() || hp->port.empty()) return refuse();
  if (hp->host == "localhost" || sqlrelay::IsLoopbackLiteral(hp->host)) return {};
  return refuse();
}

class Vlans final : public client::VlanMap {
 public:
  explicit Vlans(sqlrelay::VlanMap m) : m_(std::move(m)) {}
  size_t Size() const override { return m_.size(); }
  std::optional<uint32_t> Lookup(uint32_t physicalSnmpId, uint32_t vlanId) const override {
    auto it = m_.find(sqlrelay::PhysicalInterfaceVlan{physicalSnmpId, vlanId});
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

 private:
  sqlrelay::VlanMap m_;
};

class DnsTags final : public client::DnsTagger {
 public:
  explicit DnsTags(std::unique_ptr<enrich::dnstag::Client> c) : c_(std::move(c)) {}
  void TagFlows(record::FLX_List batch) override { c_->TagFlows(batch); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<enrich::dnstag::Client> c_;
};

class Inspector final : public client::FlowInspector {
 public:
  Inspector(std::unique_ptr<metrics::RuntimeLogger> log,
            std::unique_ptr<unify::CloudFlowInspector> in)
      : log_(std::move(log)), in_(std::move(in)) {}
  void InspectFlows(record::FLX_List batch, double rate) override {
    in_->InspectFlows(batch, rate);
  }
  void Close() override { in_->Close(); }

 private:
  std::unique_ptr<metrics::RuntimeLogger> log_;  // before the inspector, which logs through it
  std::unique_ptr<unify::CloudFlowInspector> in_;
};

class Parts final : public client::InhouseParts {
 public:
  Parts(const InhouseEnv& env, runtime::Logger& log) : env_(env), log_(log) {
    brokers_ = snmp::KafkaBrokers(env_.brokerListCsv ? env_.brokerListCsv->c_str() : nullptr);
  }

  // What refers to something else goes first: the loaders before the tables and the tracker,
  // everything before the SQL client.
  ~Parts() override {
    ifLoader_.reset();
    topLoader_.reset();
    if (tracker_) tracker_->Close();
    if (classer_) classer_->Close();
    if (stat_) stat_->Close();
    if (submitter_) submitter_->Close();
  }

  runtime::Result<std::unique_ptr<client::GeoTrees>> OpenGeo(const std::string& path) override {
    auto g = prefix::OpenGeo(path, false, &log_);
    if (!g.ok()) return g.error();
    if (!g.value()) return std::unique_ptr<client::GeoTrees>();  // "off"
    return std::unique_ptr<client::GeoTrees>(
        new prefix::ClientGeoTrees(std::shared_ptr<prefix::GeoTrees>(std::move(g.value()))));
  }

  runtime::Error NewSNMPKafkaSubmitter(uint32_t companyId, uint32_t deviceId) override {
    snmp::PublisherOptions o;
    o.registry = env_.registry;
    o.clientId = runtime::Sprintf("%d:%d", companyId, deviceId);
    o.kafka = env_.kafka;
    auto s = snmp::NewSNMPKafkaSubmitter(log_, PREFIX, companyId, deviceId, brokers_, o);
    if (!s.ok()) return s.error();
    submitter_ = std::move(s.value());
    return {};
  }

  runtime::Error NewRemoteSQLClient(const std::string& hostPort,
                                    runtime::Duration timeout) override {
    if (hostPort.empty()) return runtime::Error("no SQL relay address (-sql_proxy_listen)");
    if (runtime::Error err = checkRelayAddress(hostPort)) return err;
    if (env_.identity.secret.empty()) {
      return runtime::Errorf("no relay secret for this client (%s unset)",
                             std::string(sqlrelay::SECRET_ENV));
    }
    sql_ = sqlrelay::NewRemoteSQLClient(log_, hostPort, timeout, env_.identity);
    return {};
  }

  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t companyId,
                                                       uint32_t deviceId) override {
    return sql_->GetSampleRateFromDataStore(companyId, deviceId);
  }
  runtime::Result<client::DatastoreCredentials> GetAPICredentials(int64_t companyId) override {
    auto c = sql_->GetAPICredentials(companyId);
    if (!c.ok()) return c.error();
    return client::DatastoreCredentials{c.value().UserEmail, c.value().APIToken};
  }
  runtime::Result<flow::ColumnMap> GetCustomColumnsForCompany(int64_t companyId,
                                                              uint32_t deviceId) override {
    auto m = sql_->GetCustomColumnsForCompany(companyId, deviceId);
    if (!m.ok()) return m.error();
    return flow::ColumnMap(m.value().begin(), m.value().end());
  }
  runtime::Result<std::vector<client::ExtensibleColumnRow>> GetExtensibleColumnsForDevice(
      uint32_t deviceId) override {
    auto rows = sql_->GetExtensibleColumnsForDevice(deviceId);
    if (!rows.ok()) return rows.error();
    std::vector<client::ExtensibleColumnRow> out;
    for (const sqlrelay::ExtensibleColumn& r : rows.value()) {
      out.push_back({r.Label, r.ColumnName, r.IpfixType, r.Enterprise, r.Field, r.Metadata});
    }
    return out;
  }
  runtime::Result<std::unique_ptr<client::VlanMap>> GetVlanMap(int64_t companyId,
                                                               uint32_t deviceId) override {
    auto m = sql_->GetVlanMap(companyId, deviceId);
    if (!m.ok()) return m.error();
    return std::unique_ptr<client::VlanMap>(new Vlans(std::move(m.value())));
  }
  runtime::Result<size_t> GetSynthAgentInfo(uint32_t deviceId) override {
    auto m = sql_->GetSynthAgentInfo(deviceId);
    if (!m.ok()) return m.error();
    synth_ = std::move(m.value());
    askedSynth_ = true;
    return synth_.size();
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t companyId, uint32_t deviceId,
                                                             const std::string& protocol,
                                                             uint32_t shard) override {
    return sql_->GetFlxServerInfo(companyId, deviceId, protocol, shard);
  }
  runtime::Error GetLeaderInfo(uint32_t companyId, uint32_t deviceId, const std::string& deviceName,
                               client::LeaderInfo* out) override {
    sqlrelay::GroupLeaders g;
    runtime::Error err = sql_->GetLeaderInfo(companyId, deviceId, deviceName, &g);
    if (err) {
      // The relay client answers a failure with an all-zero record; the client goes on with the
      // device ungrouped, its own leader now and next (not with a leader of id 0).
      g = sqlrelay::GroupLeaders{};
      g.CompanyId = companyId;
      g.CurrentLeaderId = g.NextLeaderId = deviceId;
      g.CurrentLeaderName = g.NextLeaderName = deviceName;
    }
    out->currentLeaderId = g.CurrentLeaderId;
    out->nextLeaderId = g.NextLeaderId;
    out->changeover = g.ChangeoverTime.ToTimePoint();
    out->currentFullId =
        runtime::Sprintf("%d:%s:%d", g.CompanyId, g.CurrentLeaderName, g.CurrentLeaderId);
    out->nextFullId = runtime::Sprintf("%d:%s:%d", g.CompanyId, g.NextLeaderName, g.NextLeaderId);
    out->text = runtime::Sprintf(
        "{ChangeoverTime:%s CompanyId:%d CurrentLeaderId:%d CurrentLeaderName:%s NextLeaderId:%d "
        "NextLeaderName:%s}",
        g.ChangeoverTime.String(), g.CompanyId, g.CurrentLeaderId, g.CurrentLeaderName,
        g.NextLeaderId, g.NextLeaderName);
    return err;
  }

  runtime::Error NewRPKICache(const client::ClientSettings& s) override {
    auto c = prefix::rpki::NewCache(s.rpkiCache, s.rpkiLocalCache, s.rpkiBind, log_,
                                    runtime::Sprintf("%s(rpki) ", PREFIX));
    if (!c.ok()) return c.error();
    rpki_ = std::move(c.value());
    return {};
  }
  runtime::Result<std::unique_ptr<client::BGPTable>> OpenBGP(const metrics::BGPMetrics* metrics,
                                                             int64_t neighAS,
                                                             const std::string& proxy) override {
    if (proxy.find(':') == std::string::npos) {
      return runtime::Errorf("invalid BGP proxy address %q: no port", proxy);
    }
    return std::unique_ptr<client::BGPTable>(
        enrich::bgp::BGP::OpenBGP(log_, metrics, rpki_.get(), neighAS, proxy));
  }
  runtime::Result<client::RecordTap*> NewTopTracker(int64_t companyId, uint32_t deviceId) override {
    snmp::TopTrackerOptions o;
    o.registry = env_.registry;
    o.clientId = runtime::Sprintf("%d:%d", companyId, deviceId);
    tracker_ = std::make_unique<snmp::TopTracker>(log_, o);
    companyId_ = companyId;
    deviceId_ = deviceId;
    return static_cast<client::RecordTap*>(tracker_.get());
  }
  void RunTopAsnLoader(const std::string& tagURL) override {
    if (!tracker_ || tagURL.empty()) return;
    topLoader_ =
        std::make_unique<snmp::TopAsnLoader>(upload(), tagURL, tracker_.get(), tables_.get());
  }
  runtime::Error NewDeviceStat(client::Client& c, const client::ClientSettings& s) override {
    auto d = devicestat::NewDeviceStat(stop_.get_token(), log_, c.CompanyId(), c.DeviceId(),
                                       s.deviceStatTarget, s.deviceStatCredUrl, "", &c.Metrics(),
                                       s.cType);
    if (!d.ok()) return d.error();
    stat_ = std::move(d.value());
    return {};
  }
  runtime::Error NewClasser(const client::ClientSettings& s,
                            const flow::CustomColumn* columns) override {
    enrich::netclass::ClasserOptions o;
    o.firstLoadSeconds = env_.classerFirstLoadSeconds;
    auto c = enrich::netclass::NewClasser(sql_, companyIdOf(s), s.deviceType, s.deviceSubtype,
                                          s.cloudMapFile, columns, &log_,
                                          enrich::netclass::NetclassLogPrefix(PREFIX), o);
    if (!c.ok()) return c.error();
    classer_ = std::move(c.value());
    return {};
  }
  runtime::Result<client::BatchTap*> NewHealthSender(const flow::CustomColumn* columns,
                                                     uint32_t companyId,
                                                     uint32_t deviceId) override {
    snmp::PublisherOptions o;
    o.registry = env_.registry;
    o.clientId = runtime::Sprintf("%d:%d", companyId, deviceId);
    o.kafka = env_.kafka;
    auto h = snmp::health::NewSender(log_, columns, companyId, deviceId, brokers_, o);
    if (!h.ok()) return h.error();
    health_ = std::move(h.value());
    return static_cast<client::BatchTap*>(health_.get());
  }
  client::InterfaceResolver* InterfaceTables(int64_t companyId, uint32_t deviceId,
                                             metrics::ClientMetrics* metrics) override {
    if (!tables_) {
      tables_ =
          std::make_unique<snmp::InterfaceTables>(log_, sql_.get(), companyId, deviceId, metrics);
    }
    companyId_ = companyId;
    deviceId_ = deviceId;
    return tables_.get();
  }
  void RunInterfaceLoader() override {
    if (tables_ && !ifLoader_) {
      snmp::LoaderOptions o;
      o.firstLoadSeconds = env_.interfaceFirstLoadSeconds;
      ifLoader_ = std::make_unique<snmp::InterfaceLoader>(log_, *tables_, o);
    }
  }

  runtime::Result<std::unique_ptr<client::BatchEnricher>> NewTaggingClient(
      const client::TaggingArgs& a) override {
    if (!env_.newTaggingClient) return runtime::Error("no tag-streaming client in this build");
    return env_.newTaggingClient(log_, a, classer_.get(), env_);
  }
  runtime::Result<std::unique_ptr<client::FlowInspector>> NewCloudFlowInspector(
      int cloudType, uint32_t companyId, uint32_t deviceId, uint32_t shardNumber,
      std::shared_ptr<const flow::CustomColumn> columns) override {
    auto klog = std::make_unique<metrics::RuntimeLogger>(log_);
    unify::InspectorEnv ie;
    ie.brokerListCsv = env_.brokerListCsv;
    ie.kafka = env_.kafka;
    ie.registry = env_.registry;
    auto in = unify::NewCloudFlowInspector(*klog, PREFIX, static_cast<unify::CloudType>(cloudType),
                                           companyId, deviceId, shardNumber, columns.get(), ie);
    if (!in.ok()) return in.error();
    in.value()->Start();
    columns_ = std::move(columns);  // the inspector reads the lookup it was given
    return std::unique_ptr<client::FlowInspector>(
        new Inspector(std::move(klog), std::move(in.value())));
  }
  runtime::Result<std::unique_ptr<client::DnsTagger>> NewDNSTagClient(
      const std::string& dnstagd, int64_t companyId, uint32_t deviceId,
      std::shared_ptr<const flow::CustomColumn> columns) override {
    enrich::dnstag::Options o;
    o.registry = env_.registry;
    auto d = enrich::dnstag::NewClient(log_, dnstagd, companyId, deviceId, columns.get(), o);
    if (!d.ok()) return d.error();
    if (!d.value()) return std::unique_ptr<client::DnsTagger>();
    dnsColumns_ = std::move(columns);
    return std::unique_ptr<client::DnsTagger>(new DnsTags(std::move(d.value())));
  }
  void CloseKafka() override {
    if (submitter_) submitter_->Close();
  }
  client::UnifyService* FlowUnifier(const std::string& metricsId) override {
    if (!unify_) unify_ = unify::NewUnifyService(metricsId);
    return unify_.get();
  }
  std::shared_ptr<sqlrelay::SQLClient> sql() const { return sql_; }
  // What the client's SNMP polls publish through: the Kafka submitter and the health publisher
  // (each when built) and the interface tables' reload.
  void hookPolls(snmp::PollHost& host) {
    if (submitter_) host.submitter = submitter_->Hook();
    if (health_) host.health = health_->CounterHook();
    if (tables_) {
      // A failed reload is logged by loadCidrs and keeps the old tables: nothing more to do.
      host.loadCidrs = [t = tables_.get()] { t->loadCidrs().Ignore(); };
    }
  }
  bool askedSynth() const { return askedSynth_; }
  const sqlrelay::SynthInfoMap& synth() const { return synth_; }

 private:
  static int64_t companyIdOf(const client::ClientSettings& s) {
    return std::strtoll(s.clientID.c_str(), nullptr, 10);
  }
  snmp::UploadEnv upload() {
    snmp::UploadEnv u;
    u.log = &log_;
    u.companyId = companyId_;
    u.deviceId = deviceId_;
    u.localProxy = env_.localProxy;
    return u;
  }

  const InhouseEnv& env_;
  runtime::Logger& log_;
  std::vector<std::string> brokers_;
  int64_t companyId_ = 0;
  uint32_t deviceId_ = 0;
  std::stop_source stop_;
  // Declared in the order they are built: the later ones refer to the earlier ones and go first.
  std::shared_ptr<sqlrelay::RemoteSQLClient> sql_;
  sqlrelay::SynthInfoMap synth_;
  bool askedSynth_ = false;
  std::unique_ptr<snmp::SNMPKafkaSubmitter> submitter_;
  std::unique_ptr<prefix::rpki::Cache> rpki_;
  std::unique_ptr<snmp::TopTracker> tracker_;
  std::unique_ptr<devicestat::DeviceStat> stat_;
  std::unique_ptr<enrich::netclass::Classer> classer_;
  std::unique_ptr<snmp::health::Sender> health_;
  std::unique_ptr<snmp::InterfaceTables> tables_;
  std::unique_ptr<snmp::InterfaceLoader> ifLoader_;
  std::unique_ptr<snmp::TopAsnLoader> topLoader_;
  std::shared_ptr<const flow::CustomColumn> columns_, dnsColumns_;
  std::unique_ptr<client::UnifyService> unify_;
};

}  // namespace

std::shared_ptr<sqlrelay::SQLClient> SQLOf(const client::Client& c) {
  auto* p = dynamic_cast<Parts*>(c.Inhouse());
  return p ? p->sql() : nullptr;
}

std::optional<sqlrelay::SynthInfoMap> SynthAgentsOf(const client::Client& c) {
  auto* p = dynamic_cast<Parts*>(c.Inhouse());
  if (!p || !p->askedSynth()) return std::nullopt;
  return p->synth();
}

namespace {

class Service final : public client::InhouseService {
 public:
  explicit Service(InhouseEnv env) : env_(std::move(env)) {}
  std::unique_ptr<client::InhouseParts> NewParts(runtime::Logger& log) override {
    return std::make_unique<Parts>(env_, log);
  }

 private:
  InhouseEnv env_;
};
}  // namespace

std::unique_ptr<client::InhouseService> NewInhouseService(InhouseEnv env) {
  return std::make_unique<Service>(std::move(env));
}

client::SnmpService& InhouseSnmpService() {
  static const std::unique_ptr<client::SnmpService> s =
      snmp::NewClientSnmpService([](client::Client& c, snmp::PollHost& host) {
        if (auto* p = dynamic_cast<Parts*>(c.Inhouse())) p->hookPolls(host);
      });
  return *s;
}

}  // namespace flx::inhouse
