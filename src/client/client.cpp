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
  if (listener_ && !closed_) listener_->Stop();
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

  // Neighbouring services of the agent role that this build does not have yet: the setting is
  // named once and the service stays absent.
  auto absent = [&](std::string_view what, std::string_view setting) {
    log.Warnf(PREFIX, "%s is not available in this build; %s ignored", what, setting);
  };
  if (inhouse) {
    if (runtime::Error err = c->inhouseGeo(s)) return err;
  }
  // Masking keeps addresses from leaving the host: without a masker the client must not run, or
  // the addresses it was asked to hide would be posted in clear.
  if (!s.ipMaskFile.empty() && !inhouse) {
    if (!c->env_.enrich)
      return runtime::Error(
          "address masking is not available in this build: -mask_file cannot be honoured, "
          "refusing to send unmasked addresses");
    auto m = c->env_.enrich->NewMasker(s, log);
    if (!m.ok()) return m.error();
    c->masker_ = std::move(m.value());
  }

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
  c->setIdentity(company.value(), parts[1], device.value());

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

  if (!s.resolvIP.empty() && !inhouse) {
    if (!c->env_.enrich) {
      absent("the reverse-DNS tagger", "-dns");
    } else {
      auto t = c->env_.enrich->NewTagger(*c, s, c->masker_.get(), log);
      if (!t.ok())
        return runtime::Errorf("Cannot start the reverse-DNS tagger: %s", t.error().message());
      c->tagger_ = std::move(t.value());
    }
  }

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

  std::vector<std::string> tags = {
      "ver=" + runtime::BuildVersionTag(), "ft=" + s.cType, inhouse ? "dt=client" : "dt=agent",
      std::string("level=") + (inhouse && s.cType == "mvflow" ? "secondary" : "primary"),
      runtime::Sprintf("shard_id=%d", s.shardNum)};
  log.Infof(PREFIX, "Setting tags: %v", tags);
  {
    c->sinkLog_ = std::make_unique<metrics::RuntimeLogger>(log);
    metrics::SetConfEnv senv;
    senv.registry = c->env_.registry;
    senv.clock = c->env_.clock;
    senv.KeepForProcess = false;
    APICreds creds = c->servers_.APICredentials();
    c->sink_ = metrics::SetConf(s.metricsConf, *c->sinkLog_, PREFIX, "flx", {}, tags,
                                creds.Email.get(), creds.Token.get(), senv);
  }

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
  if (!s.snmpIP.empty() && s.cType != "mvflow" && s.shardNum <= 1) {
    if (!c->env_.snmp) {
      absent("SNMP polling", "-snmp_ip");
    } else {
      auto polls = c->env_.snmp->StartSNMPPolls(*c, s, log);
      if (!polls.ok())
        log.Errorf(PREFIX, "SNMP disabled: %v", polls.error());
      else
        c->snmp_ = std::move(polls.value());
    }
  }
  if (!s.stV1.empty() && s.stV1 != "{}") {
    if (!c->env_.st) {
      absent("streaming telemetry", "-st_v1");
    } else {
      auto st = c->env_.st->StartST(*c, s, log);
      if (!st.ok()) return st.error();
      c->st_ = std::move(st.value());
    }
  }
  if (s.shardNum <= 1) {
    // The dial-out receiver reads the payloads that the listener unwraps from relay frames.
    std::string target = c->env_.dialout ? c->env_.dialout->Target(s) : s.dialoutServer;
    if (!target.empty() && !c->env_.dialout) {
      absent("the dial-out telemetry receiver", "-st_dialout_listener");
    } else if (!target.empty()) {
      c->dialoutPkts_ = std::make_unique<DialoutQueue>(DIALOUT_QUEUE_LEN);
      auto d = c->env_.dialout->StartDialout(*c, s, target, log);
      if (!d.ok()) return runtime::Errorf("Could not create dialout server: %v", d.error());
      c->dialout_ = std::move(d.value());
      log.Infof(PREFIX, "Running ST dialout server on %s", target);
    }
  }
  std::string activeProto = s.activeProto, activeServers = s.activeServers;
  if (inhouse) {
    if (runtime::Error err = c->inhouseSynthAgents(s, &activeProto, &activeServers)) return err;
  }
  if (!activeProto.empty() && !activeServers.empty()) {
    // The "http" mode reads the JSON bodies posted to the listener; the queue is made only for
    // a reader, so no other mode lets posted bodies pile up.
    if (activeProto == "http" && c->env_.active && !c->dialoutPkts_)
      c->dialoutPkts_ = std::make_unique<DialoutQueue>(DIALOUT_QUEUE_LEN);
    if (!c->env_.active) {
      absent("active measurements", "-active_protocol");
    } else {
      ClientSettings as = s;
      as.activeProto = activeProto;
      as.activeServers = activeServers;
      auto act = c->env_.active->NewActiveClient(*c, as, log);
      if (!act.ok()) return act.error();
      c->act_ = std::move(act.value());
      log.Infof(PREFIX, "Starting Active measurements. Proto=%s, Talking to %s.", activeProto,
                activeServers);
      if (s.activeOnly) {
        log.Infof(PREFIX, "Turning off case of exiting on low traffic");
        c->clearExitLowTraffic();
      }
    }
  }
  if (!s.httpUDR.empty() && !inhouse) {
    if (!c->env_.expo) {
      absent("the metrics-exposition listener", "-http_udr");
    } else {
      // Like SNMP polling, a listener that cannot be had costs the expositions, never the
      // device's flow (a proxy hands -http_udr to every child, whatever its columns).
      auto expo = c->env_.expo->NewExpoListen(*c, s, log);
      if (!expo.ok())
        log.Errorf(PREFIX, "Metric expositions disabled: %v", expo.error());
      else
        c->expo_ = std::move(expo.value());
    }
  }

  ListenerAndAdaptorArgs la;
  la.fType = s.cType;
  la.host = s.host;
  la.port = static_cast<int>(s.port);
  la.baseID = s.clientID;
  la.deviceId = c->deviceId_;
  la.customColumns = c->customColumns_;
  la.extensibleColumns = c->extensibleColumns_;
  la.enrichFLX = &c->enrichFLX_;
  la.dialoutPkts = c->dialoutPkts_.get();
  la.syslogConfig = s.syslogConfig;
  la.registry = c->env_.registry;
  auto sel = NewListenerAndAdaptor(la, log);
  if (!sel.ok()) {
    log.Errorf(PREFIX, "Could not start client: %s", sel.error());
    if (inhouse) c->inhouseListenerFailed();
    return sel.error();
  }
  log.Infof(PREFIX, "Starting client as: %s", s.cType);
  c->setListenerAndAdaptor(std::move(sel.value().listener), std::move(sel.value().adaptor));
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
