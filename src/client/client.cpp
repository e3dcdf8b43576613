#include "client/client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "client/columns.h"
#include "client/enrich_hook.h"
#include "client/select.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::client {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";

// A decimal integer the way the id fields are read: optional sign, digits, nothing else.
template <typename T>
runtime::Result<T> parseDecimal(std::string_view s) {
  T v{};
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && s[0] == '+') b++;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != e) {
    return runtime::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return runtime::Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  }
  return v;
}
}  // namespace

Client::Client(const ClientSettings& s, runtime::Logger& log, ClientEnv env)
    : log_(log),
      env_(std::move(env)),
      isAgent_(s.isAgent),
      id_(s.clientID + "." + s.listenAddr),
      baseID_(s.clientID),
      fType_(s.cType),
      shardNumber_(static_cast<uint32_t>(s.shardNum)),
      totalShards_(static_cast<uint32_t>(s.totalShards)),
      maxFPS_(s.max),
      maxBigFPS_(s.maxBig),
      dumpInt_(s.dumpInt),
      numHttpSenders_(s.numHttpSenders),
      maxHttpOutstanding_(s.maxHttpOutstanding),
      sampleRate_(s.sampleRate),
      sampleRateMetric_(s.sampleRateMetric),
      localProxy_(s.localProxy),
      deviceType_(s.deviceType),
      deviceSubtype_(s.deviceSubtype),
      syslogConfig_(s.syslogConfig),
      sqlProxyHostPort_(s.sqlProxyHostPort),
      exitLowTraffic_(s.exitLowTraffic),
      verbose_(s.verbose),
      alertFwd_(runtime::SplitAll(s.alertFwd, ",")),
      stopDrainLimit_(s.stopDrainLimit),
      retryPauseFirst_(s.retryPauseFirst),
      retryPauseMax_(s.retryPauseMax),
      laneBacklog_(s.laneBacklog),
      laneRecords_(s.laneRecords),
      decodeLanes_(s.decodeLanes),
      customColumns_(flow::NewCustomColumn({})),
      extensibleColumns_(flow::EmptyExtensibleColumnSet()),
      servers_(log),
      snmpFLX_(RECORD_QUEUE_LEN),
      stFLX_(RECORD_QUEUE_LEN),
      activeFLX_(RECORD_QUEUE_LEN),
      enrichFLX_(RECORD_QUEUE_LEN),
      packer_(PIPELINE_QUEUE_LEN) {
  if (!env_.clock) env_.clock = &runtime::SystemClock();
  if (!env_.registry) env_.registry = &metrics::DefaultRegistry();
  metrics_ = metrics::NewClientMetrics(s.clientID, env_.registry);
  crazyValues_ = metrics::NewLogOnce("client_", "OverMaxValueDrops", s.clientID,
                                     metrics::LogFuncOf(log, runtime::Level::Warn), env_.registry);
}

Client::~Client() {
  metricsStop_.request_stop();
  ctx_.request_stop();
  if (watchdogT_.joinable()) watchdogT_.request_stop();
  if (expo_) expo_->Stop();
  // Threads still running (a client dropped without Close) end with their queues closed.
  bool closed = false;
  {
    runtime::MutexLock lk(startMu_);
    closed = closed_;
  }
  if (listener_ && !closed) listener_->Stop();
  if (raw_) raw_->Close();
  snmpFLX_.Close();
  stFLX_.Close();
  activeFLX_.Close();
  packer_.Close();
  if (httpReqs_) httpReqs_->Close();
}

void Client::setListenerAndAdaptor(std::unique_ptr<Listener> l,
                                   std::unique_ptr<flow::FlowAdaptor> a) {
  listener_ = std::move(l);
  flowAdaptor_ = std::move(a);
}

void Client::setColumns(std::shared_ptr<const flow::CustomColumn> c,
                        std::shared_ptr<const flow::ExtensibleColumnSet> e) {
  if (c) customColumns_ = std::move(c);
  if (e) extensibleColumns_ = std::move(e);
}

void Client::setIdentity(int64_t companyId, std::string deviceName, uint32_t deviceId) {
  companyId_ = companyId;
  deviceName_ = std::move(deviceName);
  deviceId_ = deviceId;
}

void Client::setCrazyLog(metrics::LogFunc fn) {
  crazyValues_ =
      metrics::NewLogOnce("client_", "OverMaxValueDrops", baseID_, std::move(fn), env_.registry);
}

void Client::buildDecoder() {
  DecoderArgs a;
  a.geo = geo_.get();
  a.bgp = bgp_.get();
  a.bgp6 = bgp6_.get();
  a.extensibleCols = extensibleColumns_;
  a.customColumns = customColumns_;
  a.ifcResolver = ifcResolver_;
  a.deviceId = deviceId_;
  a.sampleRate = static_cast<uint32_t>(sampleRate_);
  a.isMvflow = fType_ == "mvflow";
  a.clientID = baseID_;
  a.vlanMap = vlanMap_.get();
  a.registry = env_.registry;
  decoder_ = NewDecoder(std::move(a), log_);
}

namespace {
// Neighbouring services of the agent role that this build does not have yet: the setting is named
// once and the service stays absent.
void logAbsent(runtime::Logger& log, std::string_view what, std::string_view setting) {
  log.Warnf(PREFIX, "%s is not available in this build; %s ignored", what, setting);
}
}  // namespace

runtime::Error Client::startMasker(const ClientSettings& s) {
  // Masking keeps addresses from leaving the host: without a masker the client must not run, or
  // the addresses it was asked to hide would be posted in clear.
  if (s.ipMaskFile.empty() || !isAgent_) return runtime::Error();
  if (!env_.enrich)
    return runtime::Error(
        "address masking is not available in this build: -mask_file cannot be honoured, "
        "refusing to send unmasked addresses");
  auto m = env_.enrich->NewMasker(s, log_);
  if (!m.ok()) return m.error();
  masker_ = std::move(m.value());
  return runtime::Error();
}

runtime::Error Client::parseClientID(const ClientSettings& s) {
  // Client id: company id, device name, device id.
  size_t colon = s.clientID.find(':');
  if (colon == std::string::npos || colon == 0) {
    return runtime::Errorf("Invalid client id: %s", s.clientID);
  }
  auto company = parseDecimal<int64_t>(std::string_view(s.clientID).substr(0, colon));
  if (!company.ok()) return company.error();
  std::vector<std::string> parts = runtime::SplitAll(s.clientID, ":");
  if (parts.size() < 3) return runtime::Errorf("Invalid client id: %s", s.clientID);
  auto device = parseDecimal<uint32_t>(parts[2]);
  if (!device.ok()) return device.error();
  setIdentity(company.value(), parts[1], device.value());
  return runtime::Error();
}

runtime::Error Client::startTagger(const ClientSettings& s) {
  if (s.resolvIP.empty() || !isAgent_) return runtime::Error();
  if (!env_.enrich) {
    logAbsent(log_, "the reverse-DNS tagger", "-dns");
    return runtime::Error();
  }
  auto t = env_.enrich->NewTagger(*this, s, masker_.get(), log_);
  if (!t.ok())
    return runtime::Errorf("Cannot start the reverse-DNS tagger: %s", t.error().message());
  tagger_ = std::move(t.value());
  return runtime::Error();
}

void Client::startMetricsSink(const ClientSettings& s) {
  const bool inhouse = !isAgent_;
  std::vector<std::string> tags = {
      "ver=" + runtime::BuildVersionTag(), "ft=" + s.cType, inhouse ? "dt=client" : "dt=agent",
      std::string("level=") + (inhouse && s.cType == "mvflow" ? "secondary" : "primary"),
      runtime::Sprintf("shard_id=%d", s.shardNum)};
  log_.Infof(PREFIX, "Setting tags: %v", tags);
  sinkLog_ = std::make_unique<metrics::RuntimeLogger>(log_);
  metrics::SetConfEnv senv;
  senv.registry = env_.registry;
  senv.clock = env_.clock;
  senv.KeepForProcess = false;
  APICreds creds = servers_.APICredentials();
  sink_ = metrics::SetConf(s.metricsConf, *sinkLog_, PREFIX, "flx", {}, tags, creds.Email.get(),
                           creds.Token.get(), senv);
}

void Client::startSNMPPolls(const ClientSettings& s) {
  if (s.snmpIP.empty() || s.cType == "mvflow" || s.shardNum > 1) return;
  if (!env_.snmp) {
    logAbsent(log_, "SNMP polling", "-snmp_ip");
    return;
  }
  auto polls = env_.snmp->StartSNMPPolls(*this, s, log_);
  if (!polls.ok())
    log_.Errorf(PREFIX, "SNMP disabled: %v", polls.error());
  else
    snmp_ = std::move(polls.value());
}

runtime::Error Client::startST(const ClientSettings& s) {
  if (s.stV1.empty() || s.stV1 == "{}") return runtime::Error();
  if (!env_.st) {
    logAbsent(log_, "streaming telemetry", "-st_v1");
    return runtime::Error();
  }
  auto st = env_.st->StartST(*this, s, log_);
  if (!st.ok()) return st.error();
  st_ = std::move(st.value());
  return runtime::Error();
}

runtime::Error Client::startDialout(const ClientSettings& s) {
  if (s.shardNum > 1) return runtime::Error();
  // The dial-out receiver reads the payloads that the listener unwraps from relay frames.
  std::string target = env_.dialout ? env_.dialout->Target(s) : s.dialoutServer;
  if (target.empty()) return runtime::Error();
  if (!env_.dialout) {
    logAbsent(log_, "the dial-out telemetry receiver", "-st_dialout_listener");
    return runtime::Error();
  }
  dialoutPkts_ = std::make_unique<DialoutQueue>(DIALOUT_QUEUE_LEN);
  auto d = env_.dialout->StartDialout(*this, s, target, log_);
  if (!d.ok()) return runtime::Errorf("Could not create dialout server: %v", d.error());
  dialout_ = std::move(d.value());
  log_.Infof(PREFIX, "Running ST dialout server on %s", target);
  return runtime::Error();
}

runtime::Error Client::startActive(const ClientSettings& s) {
  std::string activeProto = s.activeProto, activeServers = s.activeServers;
  if (!isAgent_) {
    if (runtime::Error err = inhouseSynthAgents(s, &activeProto, &activeServers)) return err;
  }
  if (activeProto.empty() || activeServers.empty()) return runtime::Error();
  // The "http" mode reads the JSON bodies posted to the listener; the queue is made only for a
  // reader, so no other mode lets posted bodies pile up.
  if (activeProto == "http" && env_.active && !dialoutPkts_)
    dialoutPkts_ = std::make_unique<DialoutQueue>(DIALOUT_QUEUE_LEN);
  if (!env_.active) {
    logAbsent(log_, "active measurements", "-active_protocol");
    return runtime::Error();
  }
  ClientSettings as = s;
  as.activeProto = activeProto;
  as.activeServers = activeServers;
  auto act = env_.active->NewActiveClient(*this, as, log_);
  if (!act.ok()) return act.error();
  act_ = std::move(act.value());
  log_.Infof(PREFIX, "Starting Active measurements. Proto=%s, Talking to %s.", activeProto,
             activeServers);
  if (s.activeOnly) {
    log_.Infof(PREFIX, "Turning off case of exiting on low traffic");
    clearExitLowTraffic();
  }
  return runtime::Error();
}

void Client::startExpo(const ClientSettings& s) {
  if (s.httpUDR.empty() || !isAgent_) return;
  if (!env_.expo) {
    logAbsent(log_, "the metrics-exposition listener", "-http_udr");
    return;
  }
  // Like SNMP polling, a listener that cannot be had costs the expositions, never the device's
  // flow (a proxy hands -http_udr to every child, whatever its columns).
  auto expo = env_.expo->NewExpoListen(*this, s, log_);
  if (!expo.ok())
    log_.Errorf(PREFIX, "Metric expositions disabled: %v", expo.error());
  else
    expo_ = std::move(expo.value());
}

runtime::Error Client::startListener(const ClientSettings& s) {
  ListenerAndAdaptorArgs la;
  la.fType = s.cType;
  la.host = s.host;
  la.port = static_cast<int>(s.port);
  la.baseID = s.clientID;
  la.deviceId = deviceId_;
  la.customColumns = customColumns_;
  la.extensibleColumns = extensibleColumns_;
  la.enrichFLX = &enrichFLX_;
  la.dialoutPkts = dialoutPkts_.get();
  la.syslogConfig = s.syslogConfig;
  la.registry = env_.registry;
  auto sel = NewListenerAndAdaptor(la, log_);
  if (!sel.ok()) {
    log_.Errorf(PREFIX, "Could not start client: %s", sel.error());
    if (!isAgent_) inhouseListenerFailed();
    return sel.error();
  }
  log_.Infof(PREFIX, "Starting client as: %s", s.cType);
  setListenerAndAdaptor(std::move(sel.value().listener), std::move(sel.value().adaptor));
  return runtime::Error();
}

runtime::Result<std::unique_ptr<Client>> NewClient(const ClientSettings& s, runtime::Logger& log,
                                                   ClientEnv env) {
  if (!s.isAgent && !env.inhouse) {
    return runtime::Error("the in-house role needs its services: none were given");
  }

  // Dropping the client on a failure releases everything the steps before it started (listener,
  // BGP feeds, tasks), also after the listener was bound.
  auto c = std::make_unique<Client>(s, log, std::move(env));
  const bool inhouse = !s.isAgent;
  if (inhouse) c->inhouse_ = c->env_.inhouse->NewParts(log);
  // Shared credential cells: the sink and every post refer to them.
  c->servers_.SetAPICredentials(s.apiEmail, s.apiPassword);
  if (!s.localProxy.empty()) ::setenv("TW_HTTP_LOCAL_PROXY", s.localProxy.c_str(), 1);

  if (s.totalShards > 1) {
    c->maxBigFPS_ = static_cast<int64_t>(
        std::ceil(static_cast<double>(s.maxBig) / static_cast<double>(s.totalShards)));
    log.Infof(PREFIX, "%s - Running as shard %d of %d", s.clientID, s.shardNum, s.totalShards);
  }

  if (inhouse) {
    if (runtime::Error err = c->inhouseGeo(s)) return err;
  }
  if (runtime::Error err = c->startMasker(s)) return err;
  if (runtime::Error err = c->parseClientID(s)) return err;

  if (inhouse) {
    if (runtime::Error err = c->inhouseKafka()) return err;
    if (runtime::Error err = c->inhouseSampleRate(s)) return err;
    if (runtime::Error err = c->inhouseCredentials(s)) return err;
    if (runtime::Error err = c->inhouseRouting(s)) return err;
  } else {
    if (s.sampleRate == 0) return runtime::Errorf("Invalid sample rate: %d", s.sampleRate);
    log.Infof(PREFIX,
              "%s - Agent sample rate using server value of: %d. Metric Sample Rate Set to %d.",
              s.clientID, s.sampleRate, s.sampleRateMetric);
  }

  if (runtime::Error err = c->startTagger(s)) return err;

  if (inhouse && s.customCols.empty()) {
    if (runtime::Error err = c->inhouseColumns()) return err;
  } else {
    auto cols = ColumnsFromFlags(s.customCols, s.extensibleColStr, log);
    if (!cols.ok()) return cols.error();
    c->setColumns(cols.value().customColumns, cols.value().extensibleColumns);
  }
  if (inhouse) {
    if (runtime::Error err = c->inhouseVlanMap()) return err;
    if (runtime::Error err = c->inhouseClasser(s)) return err;
    c->ifcResolver_ = c->inhouse_->InterfaceTables(c->companyId_, c->deviceId_, c->metrics_.get());
    if (!c->ifcResolver_) c->ifcResolver_ = c.get();
  }

  c->buildDecoder();
  c->startMetricsSink(s);
  if (inhouse) c->inhouseHealth();

  if (s.cType == "snmp_check") {
    if (!c->env_.snmp) return runtime::Error("SNMP polling is not available in this build");
    runtime::Error err = c->env_.snmp->CheckSNMP(*c, s, log);
    if (!err.ok()) return err;
    return std::unique_ptr<Client>();  // checked; there is no client to run
  }
  // The in-house role loads the interface tables itself wherever this process polls no SNMP.
  if (inhouse && (s.snmpIP.empty() || s.cType == "mvflow" || s.shardNum > 1)) {
    c->inhouseInterfaceLoader();
  }
  c->startSNMPPolls(s);
  if (runtime::Error err = c->startST(s)) return err;
  if (runtime::Error err = c->startDialout(s)) return err;
  if (runtime::Error err = c->startActive(s)) return err;
  c->startExpo(s);

  if (runtime::Error err = c->startListener(s)) return err;
  if (s.cType == "internal") {
    log.Infof(PREFIX, "Turning off case of exiting on low traffic");
    c->clearExitLowTraffic();
  }
  log.Debugf(PREFIX, "FLX Client online");
  if (inhouse) {
    if (runtime::Error err = c->inhouseLate(s)) return err;
  }
  return c;
}

}  // namespace flx::client
