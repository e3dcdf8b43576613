#include "proxy/proxy.h"

#include <grpcpp/client_context.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devicestat/devicestat_rpc.h"
#include "metrics/sinks.h"
#include "runtime/buildinfo.h"
#include "runtime/format.h"
#include "runtime/random.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

void absent(runtime::Logger& log, const char* what, const char* flag) {
  log.Errorf(LOG_PREFIX, "%s is not part of this build; %s has no effect", what, flag);
}

std::string dotted(std::string s) {
  for (auto& c : s)
    if (c == ':') c = '.';
  return s;
}

}  // namespace

bool ChildPprofSafe(const std::string& pprofHost, const std::string& healthcheck) {
  auto wildcard = [](const std::string& h) {
    return h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]";
  };
  if (healthcheck.empty() || healthcheck == "off") return true;  // children have no health port
  return !wildcard(pprofHost) && !wildcard(healthcheck) && pprofHost != healthcheck;
}

AgentConfig AgentConfigOf(const ProxySettings& s) {
  AgentConfig c;
  c.geo = s.geo;
  c.servers = s.servers;
  c.metrics = s.metricsConf;
  c.log_level = s.log_level;
  c.tag_url = s.tag_url;
  c.origApi = s.apiUrl;
  c.email = s.apiEmail;
  c.pass = s.apiPassword;
  c.healthcheck = s.healthcheck;
  c.localProxy = s.localProxy;
  c.num_http_send = s.num_http_send;
  c.max_http_send = s.max_http_send;
  c.smallGeo = s.smallGeo;
  c.stdout_ = s.stdout_;
  c.syslog = s.syslog;
  c.realtime = s.realtime;
  c.proxySNMP = s.proxySNMP;
  c.forkedPPROFHost = s.forkedPPROFHost;
  c.tlsCertFile = s.tlsCertFile;
  c.tlsKeyFile = s.tlsKeyFile;
  c.tlsCAFile = s.tlsCAFile;
  c.ipMaskFile = s.ipMaskFile;
  c.deviceStatTarget = s.deviceStatTarget;
  c.deviceStatCredUrl = s.deviceStatCredUrl;
  c.dnsResolv = s.dnsResolv;
  c.rpki = s.rpkiCache;
  c.syslogConfig = s.syslogConfig;
  c.activeOnly = s.activeOnly;
  c.activeProto = s.activeProto;
  c.activeServers = s.activeServers;
  c.activeMaxSpeed = s.activeMaxSpeed;
  c.activeGeoUrl = s.activeGeoUrl;
  c.dialoutServer = s.dialoutServer;
  c.teeTraffic = s.teeTraffic;
  c.httpUDR = s.httpUDR;
  c.sampleRateMetric = s.sampleRateMetric;
  c.myNetwork = s.myNetwork;
  c.executable = s.executable;
  c.environ = s.environ;
  c.childPprof = ChildPprofSafe(s.forkedPPROFHost, s.healthcheck);
  return c;
}

runtime::Result<std::unique_ptr<Proxy>> NewProxyFromAPI(runtime::Logger& log,
                                                        const ProxySettings& s,
                                                        const ProxyParts& parts) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return runtime::Errorf("Error trying to get server hostname: %v",
                           runtime::Error(std::strerror(errno)));
  std::unique_ptr<Proxy> p(new Proxy(log, parts));
  p->metrics_ = metrics::NewProxyMetrics(s.proxyID, parts.metricsRegistry);
  p->id_ = s.proxyID;
  p->hostname_ = host;

  if (parts.configureSink) {
    static metrics::RuntimeLogger* sinkLog = new metrics::RuntimeLogger(log);
    metrics::SetConfEnv env;
    env.registry = parts.metricsRegistry;
    env.ProxyUrl = s.localProxy;  // the sinks' outbound proxy, given explicitly
    std::vector<std::string> extra = {"ver=" + runtime::BuildVersionTag(),
                                      "proxyid=" + dotted(s.proxyID)};
    metrics::SetConf(s.metricsConf, *sinkLog, LOG_PREFIX, "flx", {}, extra, &s.apiEmail,
                     &s.apiPassword, env);
  }
  runtime::ProcessRandom().Seed(uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(parts.clock->Now().time_since_epoch())
          .count()));

  if (s.sampleIntervalMs <= 0)
    return runtime::Errorf("Invalid -sampleInterval %d: the sampling interval must be above 0 ms",
                           s.sampleIntervalMs);
  ChildLauncher* launcher = parts.launcher;
  if (!launcher) {
    LauncherOptions lo;
    lo.clock = parts.clock;
    lo.restartPause = parts.restartPause;
    lo.stopWait = parts.childStopWait;
    lo.notes = parts.childNotes.get();  // kept alive by the proxy's parts
    lo.childNice = int(s.childNice);
    p->launcher_ = std::make_unique<Launcher>(log, s.proxyIP, int(s.basePort), lo);
    launcher = p->launcher_.get();
  }

  AgentLookupOptions lo;
  lo.endpoint.base_url = s.apiUrl;
  lo.endpoint.email = s.apiEmail;
  lo.endpoint.token = s.apiPassword;
  lo.endpoint.proxy = s.localProxy;
  lo.endpoint.user_agent_base = s.userAgentBase;
  if (!s.tlsCAFile.empty()) {
    lo.endpoint.tls_cert_file = s.tlsCertFile;
    lo.endpoint.tls_key_file = s.tlsKeyFile;
    lo.endpoint.tls_ca_file = s.tlsCAFile;
  }
  lo.siteId = s.siteId;
  lo.config = AgentConfigOf(s);
  if (SqlRelayServer* relay = parts.sqlRelay)
    lo.config.relaySecret = [relay](int64_t company, int64_t device) {
      return relay->SecretFor(company, device);
    };
  lo.launcher = launcher;
  lo.clock = parts.clock;
  if (s.configPoll.count() > 0) lo.pollPeriod = s.configPoll;
  // A remap or SNMP file that cannot be read is logged and leaves its table empty; both are
  // looked at again every period.
  if (!s.remapFile.empty()) {
    p->remapper_ = NewRemapper(log, s.remapFile, parts.fileWatch);
    lo.remapper = p->remapper_;
  }
  if (!s.snmpFile.empty()) {
    p->snmpFile_ = NewSNMPWatcher(log, s.snmpFile, parts.fileWatch);
    lo.config.watcher = p->snmpFile_;
  }
  p->lookup_ = std::make_unique<AgentLookup>(log, std::move(lo));

  // The senders' settings; the device-statistics client goes to their limiters.
  SenderSettings ss;
  ss.launcher = launcher;
  ss.samplingInterval = std::chrono::milliseconds(s.sampleIntervalMs);
  ss.teeOn = !s.teeTraffic.empty();
  ss.clock = parts.clock;
  ss.registry = parts.metricsRegistry;
  ss.handoff = parts.registry;
  ss.statPeriod = parts.deviceStatPeriod;
  if (!s.deviceStatTarget.empty()) {
    auto d = devicestat::NewDeviceStatForProxy(p->ctx_.get_token(), log, s.deviceStatTarget,
                                               s.deviceStatCredUrl, "", parts.deviceStat);
    if (!d.ok()) return runtime::Errorf("Could not create/start new DeviceStat: %v", d.error());
    p->stater_ = std::move(d.value());
    ss.stater = p->stater_.get();
  }
  SenderFactory* senders = parts.senders;
  if (!senders) {
    p->senders_ = std::make_unique<ProxySenderFactory>(log, ss);
    senders = p->senders_.get();
  }
  // The RPKI cache serves routers over RTR; its error (a refused source, a bind failure, a
  // first refresh that fails) ends the construction unchanged.
  if (!s.rpkiCache.empty() && !s.rpkiBind.empty()) {
    if (parts.rpki) {
      auto c = parts.rpki(log, {s.rpkiCache, s.rpkiLocalCache, s.rpkiBind, s.rpkiAllow});
      if (!c.ok()) return c.error();
      p->rpkiCache_ = std::move(c.value());
    } else {
      absent(log, "The RPKI cache", "-rpki_cache with -rpki_bind");
    }
  }

  ForwarderOptions fo;
  fo.isRelay = false;
  fo.isAgent = true;
  fo.maxHttpOutstanding = s.max_http_send;
  fo.lookupWorkers = int(std::clamp<int64_t>(s.lookupWorkers, 1, 256));
  fo.lookupRate = s.lookupRate > 0 ? s.lookupRate : 0;
  fo.lookup = p->lookup_.get();
  fo.senders = senders;
  fo.registry = parts.registry;
  fo.clock = parts.clock;
  fo.metricsRegistry = parts.metricsRegistry;
  p->fwdr_ = std::make_unique<Forwarder>(log, p->metrics_, std::move(fo));
  p->listener_ = std::make_unique<ProxyListener>(log, *p->fwdr_, 20016, false, *parts.registry,
                                                 parts.metricsRegistry);

  if (!s.forkedPPROFHost.empty() && !ChildPprofSafe(s.forkedPPROFHost, s.healthcheck))
    log.Errorf(LOG_PREFIX,
               "-forked_pprof_host %s would put each child's profiling on its health port "
               "(-healthcheck %s); the children run without profiling",
               s.forkedPPROFHost, s.healthcheck);
  if (!s.proxyHttp.empty())
    p->forwardProxy_ = RunForwardProxy(log, s.proxyHttp, s.servers, parts.forwardProxy);
  if (s.autoUpdate) {
    update::UpdaterOptions uo = parts.update;
    if (uo.env.empty()) uo.env = s.environ;
    p->updater_ = std::make_unique<update::AutoUpdater>(log, std::move(uo));
  }
  if (!s.activeServer.empty()) {
    if (!parts.activeServer) {
      absent(log, "The active-measurement server", "-active_listen");
    } else {
      auto srv = parts.activeServer->NewActiveServer(s.activeServer, log);
      if (!srv.ok()) return srv.error();
      p->activeServer_ = std::move(srv.value());
      log.Infof(LOG_PREFIX, "Starting Active server. Bound on %s.", s.activeServer);
    }
  }
  log.Debugf(LOG_PREFIX, "FLX Proxy online via API");
  return p;
}

Proxy::~Proxy() { Close(true); }

runtime::Error Proxy::Run(const ProxyRunArgs& a, const std::string& listenProxyHost,
                          const std::string& sqlProxyHostPort) {
  if (!listenProxyHost.empty()) {
    log_.Infof(LOG_PREFIX, "Starting SQL proxy for flxclients");
    runtime::Error err = parts_.sqlRelay
                             ? parts_.sqlRelay->Listen(sqlProxyHostPort)
                             : runtime::Error("the SQL relay is not part of this build");
    if (err) {
      log_.Errorf(LOG_PREFIX, "Error starting SQL proxy for clients: %s", err);
      return runtime::Errorf("Error creating SQL proxy: %s", err);
    }
  }
  return listener_->Run(a);
}

std::string Proxy::GetStatus() {
  std::string out = "GOOD\n";
  out += "\nConnected\n";
  auto clients = fwdr_->GetCurrentClients();
  for (size_t i = 0; i < clients.size(); i++) {
    if (i) out += '\n';
    out += clients[i];
  }
  out += "\n\nFails\n";
  auto fails = fwdr_->GetCurrentFails();
  for (size_t i = 0; i < fails.size(); i++) {
    if (i) out += '\n';
    out += fails[i];
  }
  // A long table shows its most recent entries and how many there are.
  const Failer& failer = fwdr_->Failures();
  const size_t all = failer.Size();
  const uint64_t evicted = failer.Evicted();
  if (all > fails.size() || evicted > 0)
    runtime::Appendf(out,
                     "\n* %d failed sources, the %d most recent shown; %d more left the full "
                     "table",
                     all, fails.size(), evicted);
  out += "\n";
  runtime::Appendf(out, "\nCumulative buffers: %d\n", metrics_->UdpBuffers->Count());
  // What the flow socket dropped before any device saw it.
  runtime::Appendf(out, "Flow socket drops: kernel %d, oversize %d, short %d\n",
                   listener_->KernelDrops(), listener_->OversizeDrops(), listener_->ShortDrops());
  // Posts to the HTTP ingest that name no device (answered GOOD all the same).
  runtime::Appendf(out, "HTTP ingest drops: no usable key %d\n", listener_->KeylessDrops());
  // The device lookups of new sources, and how fast they are answered now.
  const LookupCounts l = fwdr_->Lookups();
  const ForwarderOptions& fo = fwdr_->Options();
  runtime::Appendf(out,
                   "Device lookups: made %d, failed %d, %.1f/s over the last %d s, %d in flight, "
                   "%d packets waiting (at most %d at once, %s a second)\n",
                   l.made, l.failed, l.perSecond, LOOKUP_RATE_WINDOW, l.inFlight, l.waiting,
                   fo.lookupWorkers,
                   fo.lookupRate > 0 ? runtime::Sprintf("%g", fo.lookupRate) : std::string("any"));
  return out;
}

void Proxy::Close(bool handoff) {
  int32_t zero = 0;
  if (!closeCalled_.compare_exchange_strong(zero, 1)) {
    log_.Infof(LOG_PREFIX, "Proxy.Close() already called");
    return;
  }
  log_.Infof(LOG_PREFIX, "Running Proxy.Close()");
  if (stater_ && !handoff) {
    lbpb::DestDown down;
    down.mutable_from()->set_name(hostname_);
    down.mutable_to()->set_name(hostname_);
    lbpb::Empty reply;
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + parts_.notifyDownDeadline);
    grpc::Status st = stater_->Connection().lb->NotifyDown(&cc, down, &reply);
    if (!st.ok())
      log_.Errorf(LOG_PREFIX, "Error calling LBClient.NotifyDown(%s): %v", hostname_,
                  st.error_message());
    else
      log_.Infof(LOG_PREFIX, "Successfully called LBClient.NotifyDown(%s)", hostname_);
  }
  // No active-measurement server is part of this build, so there is none to close.
  ctx_.request_stop();
  if (listener_) listener_->Close();
  lookup_.reset();
}

}  // namespace flx::proxy
