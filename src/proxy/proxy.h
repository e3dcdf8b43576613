// The proxy assembly: the one object of proxy mode. NewProxyFromAPI builds, in a fixed order,
// the metrics, the device lookup, the forwarder and the listener (and, where this build has
// them, the launcher, the senders and the optional services: the remap and SNMP files, tee
// copies, the device-statistics client, the forward HTTP proxy and self-update); Run opens the
// sockets (flow, HTTP ingest, dial-out telemetry); GetStatus is the text of the health port;
// Close is the orderly shutdown (the entry never calls it: the children keep running when the
// proxy ends).
//
// Pieces that are not part of this build enter as empty interfaces in ProxyParts. A setting
// that asks for one of them is reported at start ("... is not part of this build") and has no
// effect; nothing pretends to serve it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "devicestat/devicestat.h"
#include "metrics/client_metrics.h"
#include "proxy/file_watch.h"
#include "proxy/forwarder.h"
#include "proxy/http_proxy.h"
#include "proxy/launcher.h"
#include "proxy/listener.h"
#include "proxy/lookup.h"
#include "proxy/remap.h"
#include "proxy/sender.h"
#include "proxy/snmp_file.h"
#include "proxy/update.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::proxy {

// The settings of NewProxyFromAPI, one per flag the entry hands over.
struct ProxySettings {
  std::string proxyID;  // -client_id
  std::string metricsConf;
  std::string proxyIP, proxySNMP;
  std::string apiUrl, apiEmail, apiPassword;
  std::string snmpFile, remapFile;
  std::string geo, servers;
  int64_t basePort = 40010;
  std::string log_level, tag_url;
  bool stdout_ = false, syslog = false, realtime = false;
  int64_t num_http_send = 5, max_http_send = 10;
  bool smallGeo = false;
  std::string localProxy, healthcheck, forkedPPROFHost;
  int64_t sampleIntervalMs = 15000;
  std::string tlsCertFile, tlsKeyFile, tlsCAFile, ipMaskFile;
  std::string proxyHttp;
  std::string deviceStatTarget, deviceStatCredUrl;
  std::string dnsResolv;
  std::string rpkiCache, rpkiLocalCache, rpkiBind;
  std::string rpkiAllow = "127.0.0.0/8,::1/128";  // -rpki_allow: the routers RTR serves
  int64_t siteId = 0;
  std::string syslogConfig;
  bool autoUpdate = false;
  bool activeOnly = false;
  std::string activeProto, activeServers;
  double activeMaxSpeed = 0;
  std::string activeGeoUrl;  // -active_geo_url, handed to the children with the active flags
  std::string activeServer;
  std::string dialoutServer, teeTraffic, httpUDR;
  int64_t sampleRateMetric = 1;
  std::string myNetwork;
  // -lookup_workers, -lookup_rate: device lookups of new sources at once, and started a second.
  int64_t lookupWorkers = DEFAULT_LOOKUP_WORKERS;
  double lookupRate = DEFAULT_LOOKUP_RATE;
  // How far below the proxy its children run in the scheduler's order (their nice value above
  // the proxy's; FLX_CHILD_NICE, 0 to 19).
  int64_t childNice = CHILD_NICE;
  // How often the configuration poller re-reads the devices of running children and closes
  // those whose settings changed (FLX_CONFIG_POLL, in seconds).
  runtime::Duration configPoll = std::chrono::minutes(20);
  std::string userAgentBase;  // "Morvex: %s Built on %s %s (%s)" of this build
  // The program the children run (the proxy's own executable, as started) and the proxy's
  // environment in its order, which the children inherit.
  std::string executable;
  std::vector<std::string> environ;
};

// The RPKI route-origin cache with its RTR server (-rpki_cache with -rpki_bind). It lives in the
// prefix module; the entry hands the assembly a factory, and without one the cache is not part
// of the build.
class RpkiCache {
 public:
  virtual ~RpkiCache() = default;
};
struct RpkiSettings {
  std::string source, localCache, bind, allow;
};
using RpkiFactory = std::function<runtime::Result<std::unique_ptr<RpkiCache>>(
    runtime::Logger& log, const RpkiSettings& s)>;

// The SQL relay server for in-house clients, started by Run when it is asked for.
class SqlRelayServer {
 public:
  virtual ~SqlRelayServer() = default;
  // Listens on host:port and returns once the accept task runs.
  virtual runtime::Error Listen(const std::string& hostPort) = 0;
  // The secret of the child of one device, which the launcher puts in its environment.
  virtual std::string SecretFor(int64_t companyId, int64_t deviceId) const = 0;
};

// The throughput-test server of -active_listen, which lives in the active module above this
// one; it runs until the process ends (or the handle is destroyed).
class ActiveServerRun {
 public:
  virtual ~ActiveServerRun() = default;
};
class ActiveServerService {
 public:
  virtual ~ActiveServerService() = default;
  // Listens on every "host:port" of the comma-separated list (TCP and UDP each).
  virtual runtime::Result<std::unique_ptr<ActiveServerRun>> NewActiveServer(
      const std::string& listen, runtime::Logger& log) = 0;
};

// Parts the assembly would otherwise build itself (tests give doubles), parts other modules
// supply (empty: absent from this build), and test settings.
struct ProxyParts {
  SenderFactory* senders = nullptr;   // none: the per-device senders of this module
  ChildLauncher* launcher = nullptr;  // none: the launcher of this module
  SqlRelayServer* sqlRelay = nullptr;
  ActiveServerService* activeServer = nullptr;  // none: -active_listen is reported and ignored
  RpkiFactory rpki;                             // none: the RPKI cache is not part of this build
  // For tests: clocks, registries and queue sizes.
  runtime::Clock* clock = &runtime::SystemClock();
  handoff::Registry* registry = &handoff::Default();
  metrics::Registry* metricsRegistry = &metrics::DefaultRegistry();
  bool configureSink = true;                                  // set up the -metrics sink
  runtime::Duration restartPause = std::chrono::seconds(20);  // between a child's end and restart
  runtime::Duration childStopWait = CHILD_STOP_WAIT;          // a stopped child's time to drain
  // Where the launcher notes its children for a later run (none: in memory only).
  std::shared_ptr<ChildNotes> childNotes;
  // The device-statistics client's options and how often the limiters report to it.
  devicestat::Options deviceStat;
  runtime::Duration deviceStatPeriod = std::chrono::seconds(60);
  std::chrono::milliseconds notifyDownDeadline{100};  // the load-balancer notice of Close
  // How often the remap and SNMP files are looked at, on which clock.
  FileWatchOptions fileWatch;
  // The forward HTTP proxy's bounds.
  ForwardProxyOptions forwardProxy;
  // The self-update task's settings (its package tool and exit included); an empty environment
  // is the proxy's own.
  update::UpdaterOptions update;
};

class Proxy {
 public:
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  runtime::Error Run(const ProxyRunArgs& a, const std::string& listenProxyHost = "",
                     const std::string& sqlProxyHostPort = "");
  std::string GetStatus();
  void Close(bool handoff);

  runtime::Logger& GetLog() { return log_; }
  const std::string& GetID() const { return id_; }
  Forwarder& GetForwarder() { return *fwdr_; }
  ProxyListener& GetListener() { return *listener_; }
  AgentLookup& GetLookup() { return *lookup_; }
  const std::shared_ptr<metrics::ProxyMetrics>& Metrics() const { return metrics_; }
  // The device-statistics client, or null without -device_stat.
  devicestat::DeviceStat* Stater() { return stater_.get(); }
  // The optional services, or null when not asked for (or, for the forward proxy, when it could
  // not start).
  FileRemapper* Remapper() { return remapper_.get(); }
  SNMPWatcher* SnmpFile() { return snmpFile_.get(); }
  ForwardProxy* GetForwardProxy() { return forwardProxy_.get(); }
  update::AutoUpdater* Updater() { return updater_.get(); }
  RpkiCache* Rpki() { return rpkiCache_.get(); }

 private:
  friend runtime::Result<std::unique_ptr<Proxy>> NewProxyFromAPI(runtime::Logger&,
                                                                 const ProxySettings&,
                                                                 const ProxyParts&);
  Proxy(runtime::Logger& log, ProxyParts parts) : log_(log), parts_(std::move(parts)) {}

  runtime::Logger& log_;
  ProxyParts parts_;
  std::shared_ptr<metrics::ProxyMetrics> metrics_;
  std::string id_, hostname_;
  // The proxy's context: its end stops the device-statistics client's ping loop.
  std::stop_source ctx_;
  // Outlives the senders and their limiters, which report to it (declared before them).
  std::unique_ptr<devicestat::DeviceStat> stater_;
  std::shared_ptr<FileRemapper> remapper_;
  std::shared_ptr<SNMPWatcher> snmpFile_;
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<ProxySenderFactory> senders_;
  std::unique_ptr<AgentLookup> lookup_;
  std::unique_ptr<Forwarder> fwdr_;
  std::unique_ptr<ProxyListener> listener_;
  std::unique_ptr<ForwardProxy> forwardProxy_;
  std::unique_ptr<update::AutoUpdater> updater_;
  std::unique_ptr<ActiveServerRun> activeServer_;
  std::unique_ptr<RpkiCache> rpkiCache_;
  std::atomic<int32_t> closeCalled_{0};
};

runtime::Result<std::unique_ptr<Proxy>> NewProxyFromAPI(runtime::Logger& log,
                                                        const ProxySettings& s,
                                                        const ProxyParts& parts = {});

// Whether a child's profiling address (-forked_pprof_host, the child's port + 1) stays clear of
// its health port (-healthcheck, the same port number).
bool ChildPprofSafe(const std::string& pprofHost, const std::string& healthcheck);

// The AgentConfig the device lookup keeps from the proxy settings.
AgentConfig AgentConfigOf(const ProxySettings& s);

}  // namespace flx::proxy
