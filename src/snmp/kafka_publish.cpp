#include "snmp/kafka_publish.h"

#include <charconv>
#include <chrono>

#include "kafka/health_producer.h"
#include "kafka/poll_producer.h"
#include "runtime/format.h"
#include "runtime/services.h"
#include "runtime/strings.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

constexpr uint32_t APP_PROTO_COUNTERS = 5, APP_PROTO_DEVICE_METRICS = 12;

int64_t unixNano(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

template <class F>
auto firstOfKind(const record::FLX& rec, uint32_t id, record::CustomValue_Which kind, F read)
    -> std::pair<decltype(read(record::CustomValue())), bool> {
  record::Custom_List list = rec.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) {
    record::Custom c = list.At(i);
    if (c.Id() != id) continue;
    record::CustomValue v = c.Value();
    if (v.Which() == kind) return {read(v), true};
  }
  return {decltype(read(record::CustomValue()))(), false};
}

// The failures' meter, and their line, logged once until a message gets through.
std::unique_ptr<metrics::LogOnce> failureLog(runtime::Logger& log, runtime::Level level,
                                             const PublisherOptions& o, std::string_view name) {
  return std::make_unique<metrics::LogOnce>(metrics::LogOnceMeterName("client_", name, o.clientId),
                                            metrics::LogFuncOf(log, level), o.registry);
}

}  // namespace

std::vector<std::string> KafkaBrokers(const char* csv) {
  if (!csv || !*csv) return {};
  return runtime::SplitAll(csv, ",");
}

std::pair<uint32_t, bool> getCustomValueUint32(const record::FLX& rec, uint32_t id) {
  return firstOfKind(rec, id, record::CustomValue_Which::UINT32_VAL,
                     [](const record::CustomValue& v) { return v.Uint32Val(); });
}

std::pair<uint64_t, bool> getCustomValueUint64(const record::FLX& rec, uint32_t id) {
  return firstOfKind(rec, id, record::CustomValue_Which::UINT64_VAL,
                     [](const record::CustomValue& v) { return v.Uint64Val(); });
}

std::pair<std::string, bool> getCustomValueString(const record::FLX& rec, uint32_t id) {
  return firstOfKind(rec, id, record::CustomValue_Which::STR_VAL,
                     [](const record::CustomValue& v) { return v.StrVal(); });
}

namespace health {

Sender::~Sender() {
  if (!producer_) return;
  // The producer's last results reach this sender's counters: closed first.
  producer_->Close().Ignore();  // logs its own failure
  log_.Infof(LOG_PREFIX, "Health publisher closed: %d reports published, %d not published", Sent(),
             SendFailures());
}

void Sender::failed(const runtime::Error& err) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  failLog_->LogOncef(LOG_PREFIX, "unable to send health update to kafka: %v", err);
}

runtime::Result<std::unique_ptr<Sender>> NewSender(runtime::Logger& log,
                                                   const flow::CustomColumn* columns,
                                                   uint32_t companyId, uint32_t deviceId,
                                                   const std::vector<std::string>& brokers,
                                                   PublisherOptions opts) {
  if (brokers.empty()) {
    log.Warnf(LOG_PREFIX,
              "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV); won't publish "
              "to health");
    return std::unique_ptr<Sender>();
  }
  if (!columns) {
    log.Warnf(LOG_PREFIX, "No custom columns; won't publish to health");
    return std::unique_ptr<Sender>();
  }
  auto [appProto, ok] = columns->LookupColumn("APP_PROTOCOL");
  if (!ok) {
    log.Warnf(LOG_PREFIX, "No APP_PROTOCOL column; won't publish to health");
    return std::unique_ptr<Sender>();
  }
  std::unique_ptr<Sender> s(new Sender(log));
  auto p = kafka::health::NewProducer(s->klog_, LOG_PREFIX, brokers, opts.kafka);
  if (!p.ok()) {
    log.Errorf(LOG_PREFIX, "Failed to create a health producer: %v", p.error());
    return p.error();
  }
  s->producer_ = std::move(p.value());
  s->companyId_ = companyId;
  s->deviceId_ = deviceId;
  s->appProto_ = appProto;
  const auto& appCols = runtime::AppCols();
  auto idOf = [&](std::string_view metric) -> uint32_t {
    auto it = appCols.find(metric);
    return it == appCols.end() ? 0 : columns->LookupColumn(it->second).first;
  };
  s->deviceComponentName_ = idOf("DM_component");
  s->deviceCPUBusyPct_ = idOf("DM_cpu");
  s->deviceMemInUsePct_ = idOf("DM_memory_utilization");
  s->interfaceInOctets_ = idOf("ifHCInOctets");
  s->interfaceOutOctets_ = idOf("ifHCOutOctets");
  s->failLog_ = failureLog(log, runtime::Level::Warn, opts, "HealthPublishFailures");
  s->opts_ = std::move(opts);
  Sender* sp = s.get();
  s->producer_->SetPublishHook([sp](const runtime::Error& err) {
    if (err) return sp->failed(err);
    sp->sent_.fetch_add(1, std::memory_order_relaxed);
    sp->failLog_->Reset();
  });
  return s;
}

std::optional<::health::DeviceHealth> Sender::Report(std::span<const record::FLX> records,
                                                     runtime::TimePoint at) const {
  ::health::DeviceHealth h;
  h.set_companyid(companyId_);
  h.set_deviceid(deviceId_);
  h.set_timeunixnano(unixNano(at));
  auto* fact = h.add_devicefacts();
  fact->set_type(::health::DeviceAvailabilitySnmp);
  fact->set_value(1);
  for (const record::FLX& rec : records) {
    const uint32_t app = getCustomValueUint32(rec, appProto_).first;
    if (app == APP_PROTO_COUNTERS) {
      auto in = getCustomValueUint64(rec, interfaceInOctets_);
      auto out = getCustomValueUint64(rec, interfaceOutOctets_);
      if (!in.second || !out.second) continue;
      auto* i = h.add_interfaces();
      i->set_snmpid(rec.InputPort());
      for (auto [type, value] : {std::pair{::health::InterfaceAvailability, uint64_t{1}},
                                 std::pair{::health::InterfacePerformanceInOctets, in.first},
                                 std::pair{::health::InterfacePerformanceOutOctets, out.first}}) {
        auto* f = i->add_interfacefacts();
        f->set_type(type);
        f->set_value(value);
      }
    } else if (app == APP_PROTO_DEVICE_METRICS) {
      auto name = getCustomValueString(rec, deviceComponentName_);
      auto cpu = getCustomValueUint64(rec, deviceCPUBusyPct_);
      auto mem = getCustomValueUint64(rec, deviceMemInUsePct_);
      if (!name.second || !cpu.second || !mem.second) continue;
      auto* c = h.add_components();
      c->set_componentname(name.first);
      for (auto [type, value] :
           {std::pair{::health::DeviceComponentPerformanceCpuBusy, cpu.first},
            std::pair{::health::DeviceComponentPerformanceMemInUsePct, mem.first}}) {
        auto* f = c->add_componentfacts();
        f->set_type(type);
        f->set_value(value);
      }
    }
  }
  if (h.interfaces_size() == 0 && h.components_size() == 0) return std::nullopt;
  return h;
}

void Sender::FilterHealthFromFLXs(std::span<const record::FLX> records, runtime::TimePoint at) {
  auto report = Report(records, at);
  if (!report) return;
  // Queued, never waited for: the result comes to the hook.
  if (runtime::Error err = producer_->PublishHealth(*report)) failed(err);
}

void Sender::FilterHealthFromFLXs(const std::vector<record::Record>& records,
                                  runtime::TimePoint at) {
  std::vector<record::FLX> views(records.begin(), records.end());
  FilterHealthFromFLXs(std::span<const record::FLX>(views), at);
}

void Sender::Batch(std::span<const record::FLX> records) {
  FilterHealthFromFLXs(records, opts_.clock->Now());
}

CounterPollHealth Sender::CounterHook() {
  return [this](const std::vector<record::Record>& records, runtime::TimePoint at) {
    FilterHealthFromFLXs(records, at);
  };
}

}  // namespace health

runtime::Result<std::unique_ptr<SNMPKafkaSubmitter>> NewSNMPKafkaSubmitter(
    runtime::Logger& log, std::string_view logPrefix, uint32_t companyId, uint32_t deviceId,
    const std::vector<std::string>& brokers, PublisherOptions opts) {
  std::unique_ptr<SNMPKafkaSubmitter> s(new SNMPKafkaSubmitter(log));
  s->logPrefix_ =
      runtime::Sprintf("%ssnmp-kafka-submitter (cid:%d; did:%d) ", logPrefix, companyId, deviceId);
  if (brokers.empty())
    return runtime::Error("No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)");
  auto p = kafka::poll::NewProducer(s->klog_, s->logPrefix_, brokers, opts.kafka);
  if (!p.ok()) return runtime::Errorf("Error creating SNMP Poll Producer: %s", p.error());
  s->snmpPollProducer_ = std::move(p.value());
  s->companyID_ = companyId;
  s->deviceID_ = deviceId;
  s->failLog_ = failureLog(log, runtime::Level::Error, opts, "PollPublishFailures");
  s->opts_ = std::move(opts);
  SNMPKafkaSubmitter* sp = s.get();
  s->snmpPollProducer_->SetPublishHook([sp](const runtime::Error& err) {
    if (err) return sp->failed(1, runtime::Errorf("delivery failed: %s", err));
    sp->sent_.fetch_add(1, std::memory_order_relaxed);
    sp->failLog_->Reset();
  });
  return s;
}

SNMPKafkaSubmitter::~SNMPKafkaSubmitter() { Close(); }

std::vector<::interfacepoll::InterfacePoll> SNMPKafkaSubmitter::Polls(
    const InterfaceMap& interfaces, runtime::TimePoint start) const {
  std::vector<::interfacepoll::InterfacePoll> out;
  const int64_t pollStart = unixNano(start);
  for (const auto& [key, ref] : interfaces) {
    if (!ref) continue;
    const InterfaceData& i = *ref;
    uint32_t snmpId = 0;
    const char* b = i.Index.data();
    const char* e = b + i.Index.size();
    auto [end, ec] = std::from_chars(b, e, snmpId);
    if (i.Index.empty() || ec != std::errc() || end != e) {
      badIndexes_->Logf(logPrefix_, "Couldn't parse SNMP: %s", i.Index);
      continue;
    }
    ::interfacepoll::InterfacePoll p;
    p.set_snmpid(snmpId);
    p.set_companyid(companyID_);
    p.set_deviceid(deviceID_);
    p.set_address(i.Address);
    p.set_netmask(i.Netmask);
    for (const IPAddr& a : i.AliasAddr) {
      auto* x = p.add_aliasaddresses();
      x->set_address(a.Address);
      x->set_netmask(a.Netmask);
    }
    p.set_speedmbps(i.Speed);
    p.set_description(i.Description);
    p.set_alias(i.Alias);
    for (const TopValue& t : i.TopNexthopASNs) {
      auto* x = p.add_topnexthopasns();
      x->set_asn(t.Asn);
      x->set_packets(t.Packets);
    }
    p.set_vrfname(i.VrfName);
    p.set_vrfdescription(i.VrfDescr);
    p.set_vrfroutedistinguisher(i.VrfRD);
    p.set_vrfextroutedistinguisher(i.VrfExtRD);
    p.set_vrfroutetarget(i.VrfRT);
    p.set_pollstartdateunixnano(pollStart);
    p.set_pollinterfacescount(uint32_t(interfaces.size()));
    p.set_pollinterfacesindex(uint32_t(out.size()));
    if (i.ExtraInfo) {
      auto get = [&](const char* k) {
        auto it = i.ExtraInfo->find(k);
        return it == i.ExtraInfo->end() ? std::string() : it->second;
      };
      p.set_ifmtu(get("ifMtu"));
      p.set_isabove(get("isAbove"));
      p.set_isbelow(get("isBelow"));
      p.set_iflastchange(get("ifLastChange"));
      p.set_ifoperstatus(get("ifOperStatus"));
      p.set_ifadminstatus(get("ifAdminStatus"));
      p.set_ifphysaddress(get("ifPhysAddress"));
      p.set_lldpremportid(get("lldpRemPortId"));
      p.set_lldpremsysname(get("lldpRemSysName"));
      p.set_lldpremportdesc(get("lldpRemPortDesc"));
      p.set_lldpremportidsubtype(get("lldpRemPortIdSubtype"));
      p.set_ifconnectorpresent(get("ifConnectorPresent"));
      p.set_iftype(i.Type);
    }
    out.push_back(std::move(p));
  }
  return out;
}

void SNMPKafkaSubmitter::SubmitInterfacePoll(const InterfaceMap& interfaces) {
  const auto began = std::chrono::steady_clock::now();
  auto polls = Polls(interfaces, opts_.clock->Now());
  if (polls.empty()) return;
  // Queued, never waited for: each message's result comes to the hook.
  kafka::Refused r = snmpPollProducer_->PublishInterfacePolls(polls);
  if (r.count > 0) {
    failed(r.count, r.err);
    return;
  }
  log_.Infof(logPrefix_, "Submitted %d polled interfaces to Kafka in %s", polls.size(),
             std::chrono::steady_clock::now() - began);
}

void SNMPKafkaSubmitter::failed(size_t n, const runtime::Error& err) {
  failures_.fetch_add(n, std::memory_order_relaxed);
  // One line for what failed together; the meter counts the messages.
  failLog_->LogOncef(logPrefix_, "Error sending %d polled interfaces to Kafka: %s", n, err);
  if (n > 1) failLog_->Meter().Mark(int64_t(n - 1));
}

InterfacePollSubmitter SNMPKafkaSubmitter::Hook() {
  return [this](const InterfaceMap& m) { SubmitInterfacePoll(m); };
}

void SNMPKafkaSubmitter::Close() {
  if (quit_.exchange(true)) return;
  log_.Infof(logPrefix_, "Closing SNMPPollProducer");
  if (snmpPollProducer_) {
    if (runtime::Error err = snmpPollProducer_->Close())
      log_.Errorf(logPrefix_, "Error closing SNMPPollProducer: %s", err);
  }
}

}  // namespace flx::snmp
