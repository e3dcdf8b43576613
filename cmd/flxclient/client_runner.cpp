#include "client_runner.h"

#include <cstdlib>
#include <string_view>

#include "active/service.h"
#include "client/transmit/http_send.h"
#include "enrich/client_service.h"
#include "snmp/client_service.h"
#include "telemetry/expo/client_service.h"
#include "telemetry/st/client_service.h"
#include "telemetry/st/dialout_service.h"
#include "waits.h"

namespace flx::cmd {

client::ClientSettings ClientSettingsFromFlags(const Flags& f, const ClientOptions& o) {
  client::ClientSettings s;
  s.cType = o.flow_type;
  s.host = f.host;
  s.port = f.port;
  s.geoFile = f.geo;
  s.clientID = f.client_id;
  s.metricsConf = f.metrics;
  s.listenAddr = f.listen;
  s.verbose = f.verbose;
  s.forceBGP = f.force_bgp;
  s.tagURL = f.tag_url;
  s.tagUpdate = f.tag_update;
  s.pollSNMP = f.snmp;
  s.snmpLow = f.snmp_low;
  s.snmpComm = f.snmp_community;
  s.snmpV3 = f.snmp_v3;
  s.snmpIP = f.snmp_ip;
  s.sampleRate = o.sample_rate;
  s.hostIP = f.host;
  s.bgpNeighAS = f.bgp_neighbor_asn;
  s.bgpProxy = f.bgp_proxy;
  s.bgpProxy6 = f.bgp_proxy6;
  s.numHttpSenders = f.num_http_send;
  s.maxHttpOutstanding = f.max_http_send;
  s.servers = o.servers;
  s.max = f.max;
  s.maxBig = f.max_big;
  s.dumpInt = f.dump;
  s.localProxy = f.local_proxy;
  s.exitLowTraffic = f.exit_low_traffic;
  s.alertFwd = f.alert_fwd;
  s.isAgent = true;
  s.customCols = f.custom_cols;
  s.extensibleColStr = f.extensible_cols;
  s.apiEmail = f.api_email;
  s.apiPassword = f.api_pass;  // the entry has applied -api_token and the environment
  s.sqlProxyHostPort = f.sql_proxy_listen;
  s.deviceStatTarget = f.device_stat;
  s.ipMaskFile = f.mask_file;
  s.deviceType = f.device_type;
  s.deviceSubtype = f.device_subtype;
  s.shardNum = f.shard_num;
  s.totalShards = f.total_shards;
  s.deviceStatCredUrl = f.device_stat_ssl_url;
  s.resolvIP = f.dns;
  s.dnstagd = f.dnstagd;
  s.snmpMax = f.snmp_max;
  s.snmpMaxCycle = f.snmp_max_cycle;
  s.rpkiCache = f.rpki_cache;
  s.rpkiLocalCache = f.rpki_local_cache;
  s.rpkiBind = f.rpki_bind;
  s.stV1 = o.st_v1;
  s.syslogConfig = f.syslog_conf;
  s.activeOnly = f.just_active;
  s.activeProto = f.active_protocol;
  s.activeServers = f.active_servers;
  s.activeMaxSpeed = f.active_max_speed;
  s.activeGeoUrl = f.active_geo_url;
  s.dialoutServer = f.st_dialout_listener;
  s.httpUDR = f.http_udr;
  s.sampleRateMetric = f.sample_metric;
  s.cloudMapFile = f.cloud_map;
  s.myNetwork = f.my_network;
  return s;
}

runtime::Error DeviceClientRunner::Connect(const std::vector<std::string>& servers,
                                           const std::string&, const std::string&, int64_t, bool) {
  runtime::Error err = c_->Connect(servers);
  if (!err.ok()) return err;
  // Start the pipeline now, so that a stop that comes before Run still drains it.
  c_->StartPipeline();
  return {};
}

runtime::Result<std::unique_ptr<ClientRunner>> DeviceClientFactory::NewClient(
    const Flags& flags, const ClientOptions& opts, runtime::Logger& log) {
  // The client certificate and trust pool of every HTTPS post, set only with -tls_ca_file.
  if (!flags.tls_ca_file.empty()) {
    client::transmit::SetTLSFiles(
        {true, flags.tls_cert_file, flags.tls_key_file, flags.tls_ca_file});
  }
  client::ClientEnv env;
  env.snmp = &snmp::ClientSnmpService();
  env.expo = &telemetry::expo::ClientExpoService();
  env.active = &active::ClientActiveService();
  env.dialout = &telemetry::st::ClientDialoutService();
  if (const char* v = std::getenv("FLX_SNMP_TIMEOUT")) env.snmpTimeoutEnv = v;
  if (const char* v = std::getenv("FLX_SNMP_RETRY")) env.snmpRetryEnv = v;
  const char* fast = std::getenv(TEST_FAST_ENV);
  const Waits waits = MakeWaits(fast && std::string_view(fast) == "1");
  env.snmpPollSleep = waits.snmp_poll_sleep;
  // The masker and the tagger (one service for the process's client).
  static const std::unique_ptr<client::EnrichService> enrichSvc =
      enrich::NewEnrichService({waits.tagger_send, waits.tagger_forget});
  env.enrich = enrichSvc.get();
  telemetry::st::STWaits stWaits;
  stWaits.initialSleep = waits.st_retry_pause;
  stWaits.timing.recordPeriod = waits.st_record_period;
  stWaits.timing.reportPeriod = waits.st_report_period;
  env.st = &telemetry::st::ClientSTService(stWaits);
  env.dialoutPeriod = waits.dialout_period;
  client::ClientSettings settings = ClientSettingsFromFlags(flags, opts);
  settings.stopDrainLimit = waits.stop_drain;
  settings.retryPauseFirst = waits.post_retry_first;
  settings.retryPauseMax = waits.post_retry_max;
  auto c = client::NewClient(settings, log, std::move(env));
  if (!c.ok()) return c.error();
  return std::unique_ptr<ClientRunner>(std::make_unique<DeviceClientRunner>(std::move(c.value())));
}

}  // namespace flx::cmd
