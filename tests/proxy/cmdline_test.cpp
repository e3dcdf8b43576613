// The child's command line and environment.
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/lookup.h"
#include "proxy/proxy.h"

namespace flx::proxy {
namespace {

api::DeviceRecord record() {
  api::DeviceRecord r;
  r.Company_ID = 5;
  r.Device_ID = 77;
  r.Device_Name = "edge-1";
  r.PlanMaxFps = 1000;
  r.PlanMaxBigFps = 30;
  return r;
}

std::shared_ptr<AgentConfig> config() {
  auto c = std::make_shared<AgentConfig>();
  c->executable = "/usr/bin/flxclient";
  c->email = "ops@example.com";
  c->pass = "api-secret-token";
  c->num_http_send = 5;
  c->max_http_send = 10;
  c->sampleRateMetric = 1;
  return c;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Cmdline, TypesAndTheFixedArguments) {
  AgentDevice d(record(), config(), "10.0.0.5");
  struct Case {
    const char* flowType;
    const char* childType;
  } cases[] = {{"netflow.v9", "v9"}, {"netflow.v5", "v5"}, {"protobuf", "internal"},
               {"ipfix", "ipfix"},   {"sflow", "sflow"},   {"mvflow", "mvflow"}};
  for (const auto& c : cases) {
    auto cmd = d.Cmdline("10.0.0.5", 40012, c.flowType, 0);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd->args[1], std::string("-type=") + c.childType);
  }
  for (const char* bad : {"auto", "", "netflow.v10"}) {
    auto cmd = d.Cmdline("10.0.0.5", 40012, bad, 0);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().message(), std::string("Invalid agent type: ") + bad);
  }
  auto cmd = d.Cmdline("10.0.0.5", 40012, "netflow.v9", 0);
  EXPECT_EQ(cmd->path, "/usr/bin/flxclient");
  ASSERT_EQ(cmd->args.size(), 35u);  // the 32 always present, then stdout, syslog, realtime
  EXPECT_EQ(cmd->args[0], "-fg=true");
  EXPECT_EQ(cmd->args[2], "-client_id=5:edge-1:77");
  EXPECT_EQ(cmd->args[3], "-host=10.0.0.5");
  EXPECT_EQ(cmd->args[4], "-port=40012");
  EXPECT_EQ(cmd->args[16], "-max=1000");
  EXPECT_EQ(cmd->args[18], "-exit_low_traffic=true");
  EXPECT_EQ(cmd->args[19], "-sample_rate=");
  EXPECT_EQ(cmd->args[31], "-my_network=");
  EXPECT_EQ(cmd->args[32], "-stdout=false");
  EXPECT_EQ(cmd->args[34], "-realtime=false");
  EXPECT_EQ(cmd->env.front(), "MORVEX_API_TOKEN=api-secret-token");
}

TEST(Cmdline, OptionalArguments) {
  auto c = config();
  c->activeProto = "tcp";
  c->activeServers = "10.9.9.9";
  c->activeGeoUrl = "http://127.0.0.1:4711/ip_addresses/search";
  c->httpUDR = "auto";
  c->smallGeo = true;
  auto r = record();
  r.CustomColumns = "a:1";
  r.ExtensibleColumns = "null";
  AgentDevice d(r, c, "x");
  auto cmd = d.Cmdline("10.0.0.5", 40012, "netflow.v9", 0);
  ASSERT_TRUE(cmd.ok());
  for (const char* want :
       {"-geo_small=true", "-active_protocol=tcp", "-active_servers=10.9.9.9",
        "-active_max_speed=0.000000", "-active_geo_url=http://127.0.0.1:4711/ip_addresses/search",
        "-http_udr=10.0.0.5:40012", "-custom_cols=a:1", "-extensible_cols=null"})
    EXPECT_TRUE(has(cmd->args, want)) << want;
  c->activeServers.clear();
  AgentDevice half(r, c, "x");
  auto halfCmd = half.Cmdline("h", 1, "sflow", 0);
  for (const auto& a : halfCmd->args) EXPECT_EQ(a.rfind("-active_", 0), std::string::npos) << a;
}

class Rows : public SnmpSettings {
 public:
  std::pair<std::optional<SNMPRow>, std::optional<STRow>> GetDeviceInfo(int64_t id) const override {
    if (id == 77) return {std::nullopt, STRow{77, R"({"user":"u","pass":"st-secret"})"}};
    return {};
  }
};

TEST(Cmdline, SecretsOnlyInTheEnvironment) {
  auto c = config();
  c->proxySNMP = "10.0.0.1";
  c->localProxy = "http://user:proxy-secret@10.0.0.8:3128";
  c->forkedPPROFHost = "10.0.0.2";
  c->childPprof = true;
  c->environ = {"PATH=/usr/bin", "PPROF_BIND_ADDR=1.2.3.4:5", "TW_SNMP_COMM=from-proxy"};
  auto r = record();
  r.SnmpCommunity = "snmp-secret";
  r.SnmpIp = "10.1.1.1";
  r.SnmpV3 = api::V3SNMPConfig{"v3user", "SHA", "v3-auth-secret", "AES", "v3-priv-secret", "", ""};
  AgentDevice d(r, c, "x");
  auto cmd = d.Cmdline("10.0.0.5", 40012, "netflow.v9", 0);
  ASSERT_TRUE(cmd.ok());
  for (const auto& a : cmd->args)
    for (const char* secret :
         {"api-secret-token", "snmp-secret", "v3-auth-secret", "v3-priv-secret", "proxy-secret"})
      EXPECT_EQ(a.find(secret), std::string::npos) << a;
  EXPECT_TRUE(has(cmd->args, "-local_proxy=http://10.0.0.8:3128"));
  EXPECT_TRUE(has(cmd->args, "-snmp=10.0.0.1"));
  EXPECT_TRUE(has(cmd->args, "-snmp_ip=10.1.1.1"));
  const auto& e = cmd->env;
  ASSERT_GE(e.size(), 7u);
  EXPECT_EQ(e[0], "TW_SNMP_COMM=snmp-secret");
  EXPECT_EQ(e[1].rfind("TW_SNMP_V3={\"UserName\":\"v3user\"", 0), 0u) << e[1];
  EXPECT_EQ(e[2], "MORVEX_API_TOKEN=api-secret-token");
  EXPECT_EQ(e[3], "PATH=/usr/bin");
  EXPECT_EQ(e[4], "TW_SNMP_COMM=from-proxy");  // later: the proxy's own setting wins
  EXPECT_TRUE(has(e, "TW_HTTP_LOCAL_PROXY=http://user:proxy-secret@10.0.0.8:3128"));
  EXPECT_EQ(e.back(), "PPROF_BIND_ADDR=10.0.0.2:40013");
  EXPECT_FALSE(has(e, "PPROF_BIND_ADDR=1.2.3.4:5"));

  // A telemetry row of the SNMP file replaces the API's SNMP settings.
  c->watcher = std::make_shared<Rows>();
  AgentDevice st(r, c, "x");
  auto cmd2 = st.Cmdline("h", 1, "sflow", 0);
  EXPECT_EQ(cmd2->env[0], R"(TW_ST_V1={"user":"u","pass":"st-secret"})");
  EXPECT_FALSE(has(cmd2->args, "-snmp_ip=10.1.1.1"));

  // A v3 setting without a user and no community: no SNMP settings at all.
  auto quiet = record();
  quiet.SnmpV3 = api::V3SNMPConfig{};
  auto plain = config();
  AgentDevice none(quiet, plain, "x");
  auto cmd3 = none.Cmdline("h", 1, "sflow", 0);
  EXPECT_EQ(cmd3->env[0].rfind("MORVEX_API_TOKEN=", 0), 0u);
}

// Every URL that carries a password (or a password-like query value) shows masked on the
// child's command line and reaches the child whole in its environment, after the inherited
// entries so that it takes effect; a URL without one stays as it is.
TEST(Cmdline, UrlSecretsOnlyInTheEnvironment) {
  auto c = config();
  c->servers = "https://flow.example,https://u:srv-pw@flow2.example/x";
  c->metrics = "tsdb:https://m:metrics-pw@tsdb.example/tsdb";
  c->tag_url = "https://tags.example/t?token=tag-pw";
  c->origApi = "https://a:api-pw@api.example/api";
  c->deviceStatCredUrl = "https://d:ds-pw@creds.example";
  c->environ = {"PATH=/usr/bin", "FLX_SERVERS=stale"};
  AgentDevice d(record(), c, "x");
  auto cmd = d.Cmdline("10.0.0.5", 40012, "netflow.v9", 0);
  ASSERT_TRUE(cmd.ok());
  for (const auto& a : cmd->args)
    for (const char* secret : {"srv-pw", "metrics-pw", "tag-pw", "api-pw", "ds-pw"})
      EXPECT_EQ(a.find(secret), std::string::npos) << a;
  EXPECT_TRUE(has(cmd->args, "-servers=https://flow.example,https://u:xxxxx@flow2.example/x"));
  EXPECT_TRUE(has(cmd->args, "-api=https://a:xxxxx@api.example/api"));
  const auto& e = cmd->env;
  const std::vector<std::string> want = {"FLX_SERVERS=" + c->servers, "FLX_METRICS=" + c->metrics,
                                         "FLX_TAG_URL=" + c->tag_url, "FLX_API=" + c->origApi,
                                         "FLX_DEVICE_STAT_SSL_URL=" + c->deviceStatCredUrl};
  auto stale = std::find(e.begin(), e.end(), "FLX_SERVERS=stale");
  ASSERT_NE(stale, e.end());
  for (const auto& kv : want) {
    auto it = std::find(e.begin(), e.end(), kv);
    EXPECT_NE(it, e.end()) << kv;
    EXPECT_GT(it, stale) << kv << " must follow the inherited entries";
  }
  // Without secrets nothing moves.
  auto plain = config();
  plain->servers = "https://flow.example";
  plain->origApi = "https://api.example/api";
  AgentDevice p(record(), plain, "x");
  auto cmd2 = p.Cmdline("h", 1, "sflow", 0);
  EXPECT_TRUE(has(cmd2->args, "-servers=https://flow.example"));
  EXPECT_TRUE(has(cmd2->args, "-api=https://api.example/api"));
  for (const auto& kv : cmd2->env) EXPECT_NE(kv.rfind("FLX_", 0), 0u) << kv;
}

TEST(Cmdline, SqlRelaySecretOnlyInTheEnvironment) {
  auto c = config();
  c->environ = {"TW_SQL_RELAY_SECRET=the-proxy-own"};
  std::vector<std::pair<int64_t, int64_t>> asked;
  c->relaySecret = [&](int64_t company, int64_t device) {
    asked.emplace_back(company, device);
    return device == 77 ? std::string("relay-secret-5-77") : std::string();
  };
  AgentDevice d(record(), c, "x");
  auto cmd = d.Cmdline("10.0.0.5", 40012, "netflow.v9", 0);
  ASSERT_TRUE(cmd.ok());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(int64_t(5), int64_t(77)));
  for (const auto& a : cmd->args) EXPECT_EQ(a.find("relay-secret"), std::string::npos) << a;
  // The child's own secret comes after the inherited environment, so it is the one in effect.
  EXPECT_EQ(cmd->env.back(), "TW_SQL_RELAY_SECRET=relay-secret-5-77");

  // No secret for the device, or no relay at all: nothing of the child's own.
  auto other = record();
  other.Device_ID = 78;
  auto none = AgentDevice(other, c, "x").Cmdline("h", 1, "sflow", 0);
  c->relaySecret = nullptr;
  auto off = AgentDevice(record(), c, "x").Cmdline("h", 1, "sflow", 0);
  for (const auto* cmdp : {&none, &off}) {
    ASSERT_TRUE(cmdp->ok());
    const auto& env = (*cmdp)->env;
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(),
                      [](const std::string& e) { return e.rfind("TW_SQL_RELAY_SECRET=", 0) == 0; }),
        1);
    EXPECT_TRUE(has(env, "TW_SQL_RELAY_SECRET=the-proxy-own"));
  }
}

TEST(Cmdline, ChildProfilingNeverOnTheHealthPort) {
  EXPECT_TRUE(ChildPprofSafe("10.0.0.2", "127.0.0.1"));
  EXPECT_FALSE(ChildPprofSafe("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(ChildPprofSafe("0.0.0.0", "127.0.0.1"));
  EXPECT_FALSE(ChildPprofSafe("10.0.0.2", "0.0.0.0"));
  EXPECT_TRUE(ChildPprofSafe("127.0.0.1", "off"));
  auto c = config();
  c->forkedPPROFHost = "127.0.0.1";
  c->childPprof = false;
  AgentDevice d(record(), c, "x");
  auto dCmd = d.Cmdline("h", 1, "sflow", 0);
  for (const auto& e : dCmd->env) EXPECT_EQ(e.rfind("PPROF_BIND_ADDR=", 0), std::string::npos);
}

}  // namespace
}  // namespace flx::proxy
