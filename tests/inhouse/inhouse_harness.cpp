// flx_inhouse_harness: runs one in-house client end to end, for the tests and benchmarks (the
// command line of flxclient keeps to the agent role). It starts the SQL relay server on the
// PostgreSQL database it is given (loopback or a unix socket only, a fresh random key), hands
// the client its identity and the secret the relay computes for it, builds the client with the
// in-house services from a settings file, connects it to the flow servers the database assigns,
// runs it, and closes it on SIGTERM or SIGINT.
//
//   flx_inhouse_harness -settings=FILE
//
// The settings file holds one "key=value" a line ("#" starts a comment): the harness's own keys
// pg (a libpq connection string), relay (the relay's listen address, "127.0.0.1:0" by default),
// ready_file (written with the client's flow port once it runs), tagging ("wrapper", the
// default: the tagging library's wrapper; "none": a client that tags nothing),
// netclass_first_load_s and interface_first_load_s (the first loads of the classifier and the
// interface loader wait below this many seconds), kafka_delivery_timeout_ms (how long a Kafka
// message may wait for the brokers before it fails; 30 s by default), and the client's settings
// by their command-line names (type, host, port, client_id, sample_rate, geo_file, bgp_proxy,
// bgp_proxy6, ...).
//
// The in-house role's environment variables are read here, once, and handed down:
// KAFKA_BACKEND_BROKER_LIST_CSV, TAG_STREAMING_SERVER_URL, TAG_STREAMING_BACKUP_SERVER_URL and
// KAFKA_SNMP_POLL_ENABLED; the keys kafka_brokers, tag_url_primary, tag_url_backup and
// kafka_snmp_poll of the settings file take their place when given. Secrets (the API token, the
// relay secret) never pass on a command line: the token comes from the database and the secret
// from the relay, in this process.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>

#include "active/service.h"
#include "client/client.h"
#include "faulty.h"
#include "inhouse/service.h"
#include "kafka/partition.h"
#include "metrics/client_metrics.h"
#include "runtime/logger.h"
#include "sqlrelay/auth.h"
#include "sqlrelay/local_client.h"
#include "sqlrelay/pool.h"

namespace {

using flx::client::ClientSettings;

struct HarnessSettings {
  std::string pg, relay = "127.0.0.1:0", readyFile, tagging = "wrapper";
  // The environment variables (or the keys that take their place); none: unset.
  std::optional<std::string> brokers, tagPrimary, tagBackup, kafkaSnmpPoll;
  int64_t classerFirstLoad = 120, interfaceFirstLoad = 60;
  std::optional<int64_t> kafkaDeliveryTimeoutMs;
  ClientSettings client;
};

std::optional<std::string> fromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int64_t num(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

// The setter of each key; false for an unknown key.
bool apply(HarnessSettings& h, const std::string& k, const std::string& v) {
  ClientSettings& s = h.client;
  using Set = std::function<void(const std::string&)>;
  const std::map<std::string, Set> keys = {
      {"pg", [&](auto& x) { h.pg = x; }},
      {"relay", [&](auto& x) { h.relay = x; }},
      {"kafka_brokers", [&](auto& x) { h.brokers = x; }},
      {"tag_url_primary", [&](auto& x) { h.tagPrimary = x; }},
      {"tag_url_backup", [&](auto& x) { h.tagBackup = x; }},
      {"kafka_snmp_poll", [&](auto& x) { h.kafkaSnmpPoll = x; }},
      {"ready_file", [&](auto& x) { h.readyFile = x; }},
      {"tagging", [&](auto& x) { h.tagging = x; }},
      {"netclass_first_load_s", [&](auto& x) { h.classerFirstLoad = num(x); }},
      {"interface_first_load_s", [&](auto& x) { h.interfaceFirstLoad = num(x); }},
      {"kafka_delivery_timeout_ms", [&](auto& x) { h.kafkaDeliveryTimeoutMs = num(x); }},
      {"type", [&](auto& x) { s.cType = x; }},
      {"host", [&](auto& x) { s.host = x; }},
      {"port", [&](auto& x) { s.port = num(x); }},
      {"client_id", [&](auto& x) { s.clientID = x; }},
      {"listen_addr", [&](auto& x) { s.listenAddr = x; }},
      {"sample_rate", [&](auto& x) { s.sampleRate = num(x); }},
      {"geo_file", [&](auto& x) { s.geoFile = x; }},
      {"bgp_proxy", [&](auto& x) { s.bgpProxy = x; }},
      {"bgp_proxy6", [&](auto& x) { s.bgpProxy6 = x; }},
      {"bgp_neighbor_asn", [&](auto& x) { s.bgpNeighAS = num(x); }},
      {"rpki_cache", [&](auto& x) { s.rpkiCache = x; }},
      {"custom_cols", [&](auto& x) { s.customCols = x; }},
      {"max", [&](auto& x) { s.max = num(x); }},
      {"max_big", [&](auto& x) { s.maxBig = num(x); }},
      {"dump", [&](auto& x) { s.dumpInt = num(x); }},
      {"tag_url", [&](auto& x) { s.tagURL = x; }},
      {"device_type", [&](auto& x) { s.deviceType = x; }},
      {"device_subtype", [&](auto& x) { s.deviceSubtype = x; }},
      {"cloud_map", [&](auto& x) { s.cloudMapFile = x; }},
      {"dnstagd", [&](auto& x) { s.dnstagd = x; }},
      {"active_protocol", [&](auto& x) { s.activeProto = x; }},
      {"active_servers", [&](auto& x) { s.activeServers = x; }},
      {"active_max_speed", [&](auto& x) { s.activeMaxSpeed = std::strtod(x.c_str(), nullptr); }},
      {"snmp_ip", [&](auto& x) { s.snmpIP = x; }},
      {"snmp_community", [&](auto& x) { s.snmpComm = x; }},
      {"snmp_low", [&](auto& x) { s.snmpLow = x == "true"; }},
      {"metrics", [&](auto& x) { s.metricsConf = x; }},
      {"num_http_send", [&](auto& x) { s.numHttpSenders = num(x); }},
      {"max_http_send", [&](auto& x) { s.maxHttpOutstanding = num(x); }},
  };
  auto it = keys.find(k);
  if (it == keys.end()) return false;
  it->second(v);
  return true;
}

bool readSettings(const std::string& path, HarnessSettings& h, std::string* why) {
  std::ifstream f(path);
  if (!f) {
    *why = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    n++;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !apply(h, line.substr(0, eq), line.substr(eq + 1))) {
      *why = path + ":" + std::to_string(n) + ": not a known key=value";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settingsPath;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("-settings=", 0) == 0) settingsPath = a.substr(10);
  }
  if (settingsPath.empty()) {
    fprintf(stderr, "usage: flx_inhouse_harness -settings=FILE\n");
    return 2;
  }
  HarnessSettings h;
  h.brokers = fromEnv("KAFKA_BACKEND_BROKER_LIST_CSV");
  h.tagPrimary = fromEnv("TAG_STREAMING_SERVER_URL");
  h.tagBackup = fromEnv("TAG_STREAMING_BACKUP_SERVER_URL");
  h.kafkaSnmpPoll = fromEnv("KAFKA_SNMP_POLL_ENABLED");
  h.client.isAgent = false;
  h.client.host = "127.0.0.1";
  h.client.geoFile = "off";
  std::string why;
  if (!readSettings(settingsPath, h, &why)) {
    fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  if (h.tagging != "wrapper" && h.tagging != "none") {
    fprintf(stderr, "tagging: wrapper or none\n");
    return 2;
  }
  flx::kafka::InitializePartitionsPerTopic(flx::kafka::StartupPartitionsPerTopic());
  flx::runtime::LogToStdout(true);
  flx::runtime::Logger log(flx::runtime::Level::Info);

  // The signals end the run; blocked here so that every thread leaves them to sigwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const ClientSettings& cs = h.client;
  const int64_t company = std::strtoll(cs.clientID.c_str(), nullptr, 10);
  const size_t c2 = cs.clientID.rfind(':');
  const int64_t device =
      c2 == std::string::npos ? 0 : std::strtoll(cs.clientID.c_str() + c2 + 1, nullptr, 10);

  auto pool = std::make_shared<flx::sqlrelay::PgPool>(h.pg, 4);
  auto poolRW = std::make_shared<flx::sqlrelay::PgPool>(h.pg, 2);
  flx::metrics::Registry relayRegistry;
  auto relayMetrics = flx::metrics::NewProxyMetrics("0:harness:0", &relayRegistry);
  auto relay = flx::sqlrelay::NewSQLRelayServer(log, h.relay, pool, poolRW, relayMetrics,
                                                flx::sqlrelay::RelayKey::Random());
  std::stop_source relayStop;
  std::latch ready(1);
  if (flx::runtime::Error err = relay->Listen(relayStop.get_token(), &ready)) {
    log.Errorf("[harness] ", "Could not start the SQL relay: %v", err);
    flx::runtime::Drain();
    return 1;
  }
  ready.wait();

  ClientSettings s = cs;
  s.sqlProxyHostPort = relay->Addr();
  flx::inhouse::InhouseEnv ie;
  ie.identity = {company, device, relay->SecretFor(company, device)};
  ie.brokerListCsv = h.brokers;
  ie.localProxy = s.localProxy;
  ie.newTaggingClient =
      h.tagging == "none" ? flx::inhousetest::NoTagsConstructor() : flx::inhouse::TaggingWrapper();
  ie.classerFirstLoadSeconds = h.classerFirstLoad;
  ie.interfaceFirstLoadSeconds = h.interfaceFirstLoad;
  if (h.kafkaDeliveryTimeoutMs) {
    ie.kafka.DeliveryTimeout = std::chrono::milliseconds(*h.kafkaDeliveryTimeoutMs);
  }
  auto svc = flx::inhouse::NewInhouseService(std::move(ie));

  // Active measurements; the "synag" mode reads the client's relay client and synthetic agents.
  auto active = flx::active::NewClientActiveService([](flx::client::Client& c) {
    return flx::active::SynagSource{flx::inhouse::SQLOf(c), flx::inhouse::SynthAgentsOf(c)};
  });

  flx::client::ClientEnv env;
  env.inhouse = svc.get();
  env.active = active.get();
  env.snmp = &flx::inhouse::InhouseSnmpService();
  env.kafkaSnmpPollEnabled = h.kafkaSnmpPoll;
  env.tagStreamingServerURL = h.tagPrimary;
  env.tagStreamingBackupServerURL = h.tagBackup;
  int code = 0;
  {
    auto c = flx::client::NewClient(s, log, env);
    if (!c.ok() || !c.value()) {
      log.Errorf("[harness] ", "Could not build the in-house client: %v",
                 c.ok() ? flx::runtime::Error("no client") : c.error());
      flx::runtime::Drain();
      return 1;
    }
    flx::client::Client& client = *c.value();
    if (flx::runtime::Error err = client.Connect({})) {
      log.Errorf("[harness] ", "Could not connect: %v", err);
      flx::runtime::Drain();
      return 1;
    }
    std::thread runner([&] { client.Run().Ignore(); });  // Run returns no error
    log.Infof("[harness] ", "in-house client %s running", s.clientID);
    if (!h.readyFile.empty()) {
      std::ofstream(h.readyFile) << s.port << "\n";
    }
    int sig = 0;
    sigwait(&sigs, &sig);
    log.Infof("[harness] ", "signal %d: closing", sig);
    client.Close();
    runner.join();
  }
  relayStop.request_stop();
  relay->Close();
  flx::runtime::Drain();
  return code;
}
