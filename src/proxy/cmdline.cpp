// The command line and environment of a device's child client.
#include "api/api.h"
#include "proxy/failer.h"
#include "proxy/lookup.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::proxy {

std::optional<std::string> ChildType(const std::string& t) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {"sflow", "sflow"},       {"ipfix", "ipfix"},   {"netflow.v5", "v5"},
      {"netflow.v9", "v9"},     {"syslog", "syslog"}, {"protobuf", "internal"},
      {"internal", "internal"}, {"mvflow", "mvflow"},
  };
  for (const auto& [from, to] : TYPES)
    if (t == from) return std::string(to);
  return std::nullopt;
}

runtime::Result<ChildCommand> AgentDevice::Cmdline(const std::string& host, int port,
                                                   const std::string& flowType, int) const {
  auto type = ChildType(flowType);
  if (!type) return runtime::Errorf("Invalid agent type: %s", flowType);
  const AgentConfig& c = *cfg_;
  const api::DeviceRecord& r = rec_;
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // The outbound proxy goes on the command line without its user information; the whole URL
  // reaches the child only in its environment (TW_HTTP_LOCAL_PROXY).
  const std::string localProxy = runtime::WithoutUserInfo(c.localProxy);
  // So do the other URLs' secrets: their arguments show them masked (runtime::ChildArgValue).
  std::vector<std::string> secrets;
  auto url = [&](const char* flag, const std::string& v) {
    return runtime::ChildArgValue(flag, v, secrets);
  };

  ChildCommand cmd;
  cmd.path = c.executable;
  auto& a = cmd.args;
  a = {"-fg=true",
       "-type=" + *type,
       "-client_id=" + GetClientIDExternal(*this, 0),
       "-host=" + host,
       "-port=" + std::to_string(port),
       "-geo=" + c.geo,
       "-servers=" + url("servers", c.servers),
       "-metrics=" + url("metrics", c.metrics),
       "-log_level=" + c.log_level,
       "-tag_url=" + url("tag_url", c.tag_url),
       "-api=" + url("api", c.origApi),
       "-api_email=" + c.email,
       "-healthcheck=" + c.healthcheck,
       "-local_proxy=" + localProxy,
       "-num_http_send=" + std::to_string(c.num_http_send),
       "-max_http_send=" + std::to_string(c.max_http_send),
       "-max=" + std::to_string(r.PlanMaxFps),
       "-max_big=" + std::to_string(r.PlanMaxBigFps),
       "-exit_low_traffic=true",
       "-sample_rate=" + r.DeviceSampleRate,
       "-tls_cert_file=" + c.tlsCertFile,
       "-tls_key_file=" + c.tlsKeyFile,
       "-tls_ca_file=" + c.tlsCAFile,
       "-mask_file=" + c.ipMaskFile,
       "-device_stat=" + c.deviceStatTarget,
       "-device_stat_ssl_url=" + url("device_stat_ssl_url", c.deviceStatCredUrl),
       "-dns=" + c.dnsResolv,
       "-rpki_cache=" + c.rpki,
       "-syslog_conf=" + c.syslogConfig,
       "-st_dialout_listener=" + c.dialoutServer,
       "-sample_metric=" + std::to_string(c.sampleRateMetric),
       "-my_network=" + c.myNetwork};
  if (c.smallGeo) a.push_back("-geo_small=true");
  a.push_back("-stdout=" + b(c.stdout_));
  a.push_back("-syslog=" + b(c.syslog));
  a.push_back("-realtime=" + b(c.realtime));
  if (!c.activeProto.empty() && !c.activeServers.empty()) {
    a.push_back("-active_protocol=" + c.activeProto);
    a.push_back("-active_servers=" + c.activeServers);
    a.push_back(runtime::Sprintf("-active_max_speed=%f", c.activeMaxSpeed));
    if (!c.activeGeoUrl.empty()) a.push_back("-active_geo_url=" + c.activeGeoUrl);
    if (c.activeOnly) a.push_back("-just_active=true");
  }
  if (!c.httpUDR.empty()) {
    a.push_back(c.httpUDR == "auto" ? runtime::Sprintf("-http_udr=%s:%d", host, port)
                                    : "-http_udr=" + c.httpUDR);
  }
  if (!r.CustomColumns.empty()) a.push_back("-custom_cols=" + r.CustomColumns);
  if (!r.ExtensibleColumns.empty()) a.push_back("-extensible_cols=" + r.ExtensibleColumns);

  // SNMP or telemetry settings: the SNMP file's row, else the API record's.
  auto& e = cmd.env;
  auto snmpArgs = [&](const std::string& ip, bool low) {
    if (!c.proxySNMP.empty()) a.push_back("-snmp=" + c.proxySNMP);
    if (!ip.empty()) a.push_back("-snmp_ip=" + ip);
    if (low) a.push_back("-snmp_low=true");
  };
  bool fromFile = false;
  if (c.watcher) {
    auto [snmp, st] = c.watcher->GetDeviceInfo(r.Device_ID);
    if (snmp) {
      e.push_back("TW_SNMP_COMM=" + snmp->Community);
      if (!snmp->V3.empty()) e.push_back("TW_SNMP_V3=" + snmp->V3);
      snmpArgs(snmp->IP, snmp->SNMPLow);
      fromFile = true;
    } else if (st) {
      e.push_back("TW_ST_V1=" + st->Config);
      fromFile = true;
    }
  }
  if (!fromFile) {
    bool v3 = r.SnmpV3 && !r.SnmpV3->UserName.empty();
    if (!r.SnmpCommunity.empty() || v3) {
      e.push_back("TW_SNMP_COMM=" + r.SnmpCommunity);
      if (v3) e.push_back("TW_SNMP_V3=" + api::V3SNMPConfigJSON(*r.SnmpV3));
      snmpArgs(r.SnmpIp, r.SnmpLow);
    }
  }
  e.push_back("MORVEX_API_TOKEN=" + c.pass);
  for (const auto& kv : c.environ)
    if (kv.rfind("PPROF_BIND_ADDR=", 0) != 0) e.push_back(kv);
  if (localProxy != c.localProxy) e.push_back("TW_HTTP_LOCAL_PROXY=" + c.localProxy);
  e.insert(e.end(), secrets.begin(), secrets.end());
  // After the inherited environment, so the child's own secret is the one in effect.
  if (c.relaySecret) {
    std::string secret = c.relaySecret(r.Company_ID, r.Device_ID);
    if (!secret.empty()) e.push_back("TW_SQL_RELAY_SECRET=" + secret);
  }
  if (!c.forkedPPROFHost.empty() && c.childPprof)
    e.push_back(runtime::Sprintf("PPROF_BIND_ADDR=%s:%d", c.forkedPPROFHost, port + 1));
  return cmd;
}

}  // namespace flx::proxy
