#include "proxy_runner.h"

#include <unistd.h>

#include <cstdlib>

#include "client/transmit/http_send.h"
#include "enrich/ipmask.h"
#include "process.h"
#include "proxy/handoff.h"
#include "runtime/format.h"

extern char** environ;

namespace flx::cmd {

namespace {

// The launcher's children noted where the next run of this proxy looks for them: the list of
// their client ids ("/tmp/flxproxy_agent.<id>.launched", which the entry reads at start), and
// each child's pid file, written as soon as the child is started (the child writes the same
// file only once it is connected), so that a child left by a proxy that was killed is found
// and stopped instead of sharing its ports with the new run's children.
class LaunchedChildren final : public proxy::ChildNotes {
 public:
  LaunchedChildren(runtime::Logger& log, std::string listFile)
      : log_(log), listFile_(std::move(listFile)) {}
  void Running(const std::vector<std::string>& clientIds) override {
    std::string text;
    for (const auto& id : clientIds) {
      if (!noted(id)) continue;
      if (!text.empty()) text += ",";
      text += id;
    }
    if (text.empty()) {
      RemovePidFile(listFile_);
      return;
    }
    if (runtime::Error err = WriteFileAtomic(listFile_, text))
      log_.Errorf(runtime::LOG_PREFIX, "Cannot write the list of launched children: %v", err);
  }
  void Started(const std::string& clientId, int pid) override {
    if (!noted(clientId)) return;
    if (runtime::Error err = WritePidFile(ClientPidFile(clientId), pid_t(pid)))
      log_.Errorf(runtime::LOG_PREFIX, "Cannot write the pid file of child %s: %v", clientId, err);
  }

 private:
  // Ids that name no file of their own (the child refuses them at its start) or that the
  // comma-separated list cannot hold are not noted.
  static bool noted(const std::string& id) {
    return !id.empty() && SafeFileId(id) && id.size() <= MAX_FILE_ID_LEN &&
           id.find(',') == std::string::npos;
  }
  runtime::Logger& log_;
  const std::string listFile_;
};

}  // namespace

ProcessImage ProcessImage::Current(char** argv) {
  ProcessImage im;
  if (argv && argv[0]) im.executable = argv[0];
  for (char** e = ::environ; e && *e; e++) im.environ.emplace_back(*e);
  return im;
}

proxy::ProxySettings ProxySettingsFromFlags(const Flags& f, const ProxySettings& d,
                                            const std::string& userAgentBase,
                                            const ProcessImage& image) {
  proxy::ProxySettings s;
  s.proxyID = f.client_id;
  s.metricsConf = f.metrics;
  s.proxyIP = d.proxy_ip;
  s.proxySNMP = d.proxy_snmp;
  s.apiUrl = f.api;
  s.apiEmail = f.api_email;
  s.apiPassword = f.api_pass;
  s.snmpFile = f.snmp_file;
  s.remapFile = f.remap_file;
  s.geo = f.geo;
  s.servers = f.servers;
  s.basePort = f.base_port;
  s.log_level = f.log_level;
  s.tag_url = f.tag_url;
  s.stdout_ = f.to_stdout;
  s.syslog = f.to_syslog;
  s.realtime = f.realtime;
  s.num_http_send = f.num_http_send;
  s.max_http_send = f.max_http_send;
  s.smallGeo = f.geo_small;
  s.localProxy = f.local_proxy;
  s.healthcheck = f.healthcheck;
  s.forkedPPROFHost = f.forked_pprof_host;
  s.sampleIntervalMs = f.sample_interval;
  // The pacing of device lookups (no flag of its own): FLX_LOOKUP_WORKERS lookups at once (1 to
  // 256), FLX_LOOKUP_RATE started a second at most (0: no cap); a value that is not a number
  // leaves the default.
  if (const char* v = std::getenv("FLX_LOOKUP_WORKERS"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 256) s.lookupWorkers = n;
  }
  if (const char* v = std::getenv("FLX_LOOKUP_RATE"); v && *v) {
    char* end = nullptr;
    double r = std::strtod(v, &end);
    if (end && *end == '\0' && r >= 0 && r < 1e6) s.lookupRate = r;
  }
  // FLX_CHILD_NICE (no flag of its own either): how far below the proxy its children run in the
  // scheduler's order, 0 to 19.
  if (const char* v = std::getenv("FLX_CHILD_NICE"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 0 && n <= 19) s.childNice = n;
  }
  // FLX_CONFIG_POLL (no flag of its own): the configuration poller's period in seconds, 1 to
  // 86400 (20 minutes otherwise).
  if (const char* v = std::getenv("FLX_CONFIG_POLL"); v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 86400) s.configPoll = std::chrono::seconds(n);
  }
  s.tlsCertFile = f.tls_cert_file;
  s.tlsKeyFile = f.tls_key_file;
  s.tlsCAFile = f.tls_ca_file;
  s.ipMaskFile = f.mask_file;
  s.proxyHttp = f.proxy_http;
  s.deviceStatTarget = f.device_stat;
  s.deviceStatCredUrl = f.device_stat_ssl_url;
  s.dnsResolv = f.dns;
  s.rpkiCache = f.rpki_cache;
  s.rpkiLocalCache = f.rpki_local_cache;
  s.rpkiBind = f.rpki_bind;
  s.rpkiAllow = f.rpki_allow;
  s.siteId = f.site_id;
  s.syslogConfig = f.syslog_conf;
  s.autoUpdate = f.auto_update;
  s.activeOnly = f.just_active;
  s.activeProto = f.active_protocol;
  s.activeServers = f.active_servers;
  s.activeMaxSpeed = f.active_max_speed;
  s.activeGeoUrl = f.active_geo_url;
  s.activeServer = f.active_listen;
  s.dialoutServer = f.st_dialout_listener;
  s.teeTraffic = f.tee_mvproxy;
  s.httpUDR = f.http_udr;
  s.sampleRateMetric = f.sample_metric;
  s.myNetwork = f.my_network;
  s.userAgentBase = userAgentBase;
  s.executable = image.executable;
  s.environ = image.environ;
  return s;
}

void ProxyNoHandoff(runtime::Logger& log, const std::string& id, const std::string&) {
  auto& r = proxy::handoff::Default();
  r.Init(&log, id, false);
  r.NoHandoff();
}

runtime::Error ModuleProxyRunner::Run(const ProxyRunArgs& a) {
  proxy::ProxyRunArgs r;
  r.listenUdpAddr = a.listen_addr;
  r.listenHttpAddr = a.http;
  r.proxyPassPort = a.relay_port;
  r.proxyPassHost = a.relay_host;
  r.recvBufSize = a.rcvbuf_size;
  r.tcpPort = a.tcp_port;
  r.stTcpBind = a.st_tcp_bind;
  r.stUdpBind = a.st_udp_bind;
  return p_->Run(r);
}

ModuleProxyRunner::~ModuleProxyRunner() { boot_.reset(); }

void ModuleProxyRunner::Bootstrap(const std::string& device_ids,
                                  const std::vector<ListedDevice>& devices,
                                  const std::string& metrics_proxy_addr) {
  std::vector<proxy::BootDevice> list;
  list.reserve(devices.size());
  for (const auto& d : devices) list.push_back({d.id, d.device_name, d.sending_ips});
  proxy::Forwarder& f = p_->GetForwarder();
  proxy::BootstrapOptions o;
  o.wait = bootstrapWait_;
  boot_ = std::make_unique<proxy::Bootstrapper>(
      log_, device_ids, std::move(list),
      [&f](const proxy::SourceAddr& from, proxy::Packet data, bool isRelay) {
        f.Forward(from, std::move(data), isRelay);
      },
      [&f] { return f.GetCurrentClients(); }, metrics_proxy_addr, o);
}

runtime::Result<std::unique_ptr<ProxyRunner>> ModuleProxyFactory::NewProxyFromAPI(
    const Flags& flags, const ProxySettings& settings, runtime::Logger& log) {
  // The trust pool (and client certificate) of the proxy's own HTTPS posts, the HTTP tees',
  // set only with -tls_ca_file, as a client sets it for its flow servers.
  if (!flags.tls_ca_file.empty()) {
    client::transmit::SetTLSFiles(
        {true, flags.tls_cert_file, flags.tls_key_file, flags.tls_ca_file});
  }
  // Every child would refuse a mask file that does not load, be restarted and refuse it again,
  // and deliver nothing: the proxy loads it once itself and refuses to start on its error.
  if (!flags.mask_file.empty()) {
    auto m = enrich::Masker::NewMasker(flags.mask_file, nullptr, "");
    if (!m.ok()) return m.error();
  }
  proxy::ProxyParts parts = parts_;
  parts.fileWatch.interval = settings.file_watch;
  parts.childStopWait = settings.child_stop;
  if (!parts.childNotes)
    parts.childNotes =
        std::make_shared<LaunchedChildren>(log, ProxyFile(flags.client_id, ".launched"));
  auto p = proxy::NewProxyFromAPI(log, ProxySettingsFromFlags(flags, settings, ua_, image_), parts);
  if (!p.ok()) return p.error();
  return std::unique_ptr<ProxyRunner>(
      new ModuleProxyRunner(std::move(p.value()), log, settings.bootstrap_wait));
}

}  // namespace flx::cmd
