// The in-house role's construction against a real PostgreSQL through the real SQL relay server:
// every row of the construction's failure table (one row per step, each ending construction
// with its error), the edge cases of the sample rate, the credentials and the environment, and
// what a construction that succeeds read from the database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "bgp_test_util.h"
#include "client/client.h"
#include "faulty.h"
#include "record/batch.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/relay_db.h"

// The rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace flx::inhousetest {
namespace {

constexpr int64_t COMPANY = 5;
constexpr uint32_t DEVICE = 42;

const char* BASE_ROWS =
    "INSERT INTO mn_device (id, company_id, device_name, device_sample_rate, device_subtype) "
    "VALUES (42, 5, 'edge', 10, 'fw');"
    "INSERT INTO mn_user (company_id, user_email, user_level, user_group_id, user_kvs) VALUES "
    "(5, 'admin@x', 1, NULL, 'api_token=>tok-secret-5');"
    "INSERT INTO twv_mvflow VALUES (11, 'dst_rpki', 'A', 42), (12, 'SERVICE_NAME', 'A', 42), "
    "(13, 'c_bytes_sum', 'A', 42);"
    "INSERT INTO mn_device_subtype_cols VALUES "
    "('fw', 'c_bytes_sum', 9, 1, '{\"metric_type\":\"sum\"}', 'Bytes', 'unsigned64', 'A');"
    "INSERT INTO mn_interface_vlan_mapping VALUES (5, 42, 1, 100, 1001);"
    "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.1', 1)";

struct Row {
  std::string name;
  std::function<void(client::ClientSettings&)> settings;
  std::string sql;   // after the base rows
  std::string fail;  // a step that fails by injection
  std::function<void(inhouse::InhouseEnv&)> env;
  std::optional<std::string> kafka, tagURL = "ws://127.0.0.1:1/tags", backupURL = tagURL;
  // The error (its start); "*" any error; empty: the client is built.
  std::string wantErr;
  // The error as the relay client gives it for the same question (the database's own text).
  std::function<std::string(sqlrelay::RemoteSQLClient&)> wantErrFrom;
  std::vector<std::string> wantLog, wantNoLog;
  std::function<void(client::Client&, FaultyParts&)> check;
};

template <typename R>
std::string errorOf(const runtime::Result<R>& r) {
  return r.ok() ? "(no error)" : r.error().message();
}

// The settings of an in-house client of the test's relay (the row or test changes some).
client::ClientSettings inhouseSettings(const testsupport::RelayDb::Test& t) {
  client::ClientSettings s;
  s.isAgent = false;
  s.cType = "internal";
  s.host = "127.0.0.1";
  s.clientID = "5:edge:42";
  s.listenAddr = "tcp://127.0.0.1:9997";
  s.geoFile = "off";
  s.sqlProxyHostPort = t.server->Addr();
  return s;
}

// The services' environment: the client's identity and secret at the test's relay.
inhouse::InhouseEnv inhouseEnv(const testsupport::RelayDb::Test& t, metrics::Registry& reg) {
  inhouse::InhouseEnv ie;
  ie.identity = {COMPANY, DEVICE, t.server->SecretFor(COMPANY, DEVICE)};
  ie.newTaggingClient = NoTagsConstructor();
  ie.registry = &reg;
  return ie;
}

// The client's environment: the services, no packer, both tag-streaming URLs.
client::ClientEnv clientEnv(client::InhouseService& svc, metrics::Registry& reg) {
  client::ClientEnv env;
  env.registry = &reg;
  env.inhouse = &svc;
  env.startPacker = false;
  env.tagStreamingServerURL = "ws://127.0.0.1:1/t";
  env.tagStreamingBackupServerURL = "ws://127.0.0.1:1/t";
  return env;
}

class Construction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = testsupport::RelayDb::Shared(&why);
    if (!db_) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  }
  testsupport::RelayDb* db_ = nullptr;
};

TEST_F(Construction, EachStepAndItsFailure) {
  const std::vector<Row> rows = {
      {.name = "reads what is missing from the database",
       .wantLog = {"5:edge:42 - using server sample rate of 10",
                   "Fetched new API credentials - user: admin@x", "Setting tags: [",
                   "dt=client level=primary shard_id=0]"},
       .wantNoLog = {"tok-secret-5", "Feature enabled"},
       .check =
           [](client::Client& c, FaultyParts& p) {
             EXPECT_EQ(c.SampleRate(), 10);
             EXPECT_EQ(c.CustomColumns().LookupColumn("dst_rpki").first, 11u);
             EXPECT_EQ(c.ExtensibleColumns().LookupColumn(9, 1).first, 13u);
             EXPECT_EQ(c.ExtensibleColumns().ColumnById(13).MetricType, "sum");
             ASSERT_TRUE(c.APICredentials().Email);
             EXPECT_EQ(*c.APICredentials().Email, "admin@x");
             EXPECT_EQ(*c.APICredentials().Token, "tok-secret-5");
             EXPECT_TRUE(p.interfaceLoaderStarted);  // no SNMP polling here
             EXPECT_FALSE(p.loaderStarted);          // no BGP feed: no tracker
             EXPECT_EQ(p.cloudType, 0);
           }},
      {.name = "geo file",
       .settings = [](auto& s) { s.geoFile = "/nonexistent/geo.csv"; },
       .wantErr = "*",
       .wantLog = {"Loading GEO", "Can not open GEO: /nonexistent/geo.csv, "}},
      {.name = "Kafka submitter (true in lower case turns it on)",
       .kafka = "true",
       .wantErr = "Error creating SNMPKafkaSubmitter: No kafka_backend brokers listed "
                  "(ENV:KAFKA_BACKEND_BROKER_LIST_CSV)",
       .wantLog = {"Feature enabled: SNMP-polled interfaces submitting to Kafka"}},
      {.name = "Kafka submitter off for 1", .kafka = "1", .wantNoLog = {"Feature enabled"}},
      {.name = "relay client without an address",
       .settings = [](auto& s) { s.sqlProxyHostPort = ""; },
       .wantErr = "Could not create/start new RemoteSQLClient: no SQL relay address "
                  "(-sql_proxy_listen)"},
      {.name = "relay client without its secret",
       .env = [](auto& e) { e.identity.secret.clear(); },
       .wantErr = "Could not create/start new RemoteSQLClient: no relay secret for this client "
                  "(TW_SQL_RELAY_SECRET unset)"},
      {.name = "relay refuses a wrong secret",
       .env = [](auto& e) { e.identity.secret = "not-the-secret"; },
       .wantErr = "*",
       .wantLog = {"Can not query sample rate: "},
       .wantNoLog = {"not-the-secret"}},
      {.name = "sample-rate query",
       .sql = "UPDATE mn_device SET device_sample_rate = NULL",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) {
             return errorOf(c.GetSampleRateFromDataStore(COMPANY, DEVICE));
           },
       .wantLog = {"Can not query sample rate: ", "database has null sample rate for device 42"}},
      {.name = "database rate 0",
       .sql = "UPDATE mn_device SET device_sample_rate = 0",
       .wantErr = "Invalid sample rates: 0, 0"},
      {.name = "setting one past the largest asks the database",
       .settings = [](auto& s) { s.sampleRate = 4000001; },
       .sql = "UPDATE mn_device SET device_sample_rate = 4000001",
       .wantErr = "Invalid sample rates: 4000001, 4000001"},
      {.name = "setting at the largest is used",
       .settings = [](auto& s) { s.sampleRate = 4000000; },
       .sql = "UPDATE mn_device SET device_sample_rate = NULL",
       .wantLog = {"5:edge:42 - using command-line sample rate of 4000000"},
       .check = [](client::Client& c, FaultyParts&) { EXPECT_EQ(c.SampleRate(), 4000000); }},
      {.name = "credentials",
       .sql = "DELETE FROM mn_user",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) {
             return "API email and/or token were not given. Failed fetching from database: Error "
                    "attempting to fetch API credentials from SQL Client: " +
                    errorOf(c.GetAPICredentials(COMPANY));
           }},
      {.name = "credentials given are not fetched",
       .settings =
           [](auto& s) {
             s.apiEmail = "me@x";
             s.apiPassword = "given-token";
           },
       .sql = "DELETE FROM mn_user",
       .wantNoLog = {"given-token", "Fetched new API credentials"}},
      {.name = "RPKI cache",
       .settings = [](auto& s) { s.rpkiCache = "/nonexistent/rpki.json"; },
       .wantErr = "*"},
      {.name = "BGP table",
       .settings = [](auto& s) { s.bgpProxy = "nohost"; },
       .wantErr = "invalid BGP proxy address \"nohost\": no port",
       .wantLog = {"Can not open BGP: invalid BGP proxy address"}},
      {.name = "BGP6 table",
       .settings = [](auto& s) { s.bgpProxy6 = "nohost"; },
       .wantErr = "invalid BGP proxy address \"nohost\": no port",
       .wantLog = {"Can not open BGP6: invalid BGP proxy address"}},
      {.name = "only an IPv6 feed starts the tracker and its loader",
       .settings =
           [](auto& s) {
             s.bgpProxy6 = "127.0.0.1:1";
             s.tagURL = "http://127.0.0.1:1/api/tags";
           },
       .check = [](client::Client&, FaultyParts& p) { EXPECT_TRUE(p.loaderStarted); }},
      {.name = "tracker",
       .settings = [](auto& s) { s.bgpProxy = "127.0.0.1:1"; },
       .fail = "NewTopTracker",
       .wantErr = "Could not create/start new TopTracker: injected failure"},
      {.name = "device statistics",
       .settings = [](auto& s) { s.deviceStatTarget = "127.0.0.1:1"; },
       .fail = "NewDeviceStat",
       .wantErr = "Could not create/start new DeviceStat: injected failure"},
      {.name = "custom columns",
       .sql = "DROP TABLE twv_mvflow",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) {
             return errorOf(c.GetCustomColumnsForCompany(COMPANY, DEVICE));
           }},
      {.name = "extensible columns",
       .sql = "DROP TABLE mn_device_subtype_cols",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) {
             return errorOf(c.GetExtensibleColumnsForDevice(DEVICE));
           }},
      {.name = "columns given are not read",
       .settings = [](auto& s) { s.customCols = "dst_rpki=7"; },
       .sql = "DROP TABLE twv_mvflow; DROP TABLE mn_device_subtype_cols",
       .check =
           [](client::Client& c, FaultyParts&) {
             EXPECT_EQ(c.CustomColumns().LookupColumn("dst_rpki").first, 7u);
           }},
      {.name = "VLAN map",
       .sql = "DROP TABLE mn_interface_vlan_mapping",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) { return errorOf(c.GetVlanMap(COMPANY, DEVICE)); }},
      {.name = "classifier",
       .settings = [](auto& s) { s.cloudMapFile = "/nonexistent/cloud.csv"; },
       .wantErr = "*"},
      {.name = "health sender failing costs nothing", .fail = "NewHealthSender"},
      {.name = "synthetic agents",
       .settings = [](auto& s) { s.activeProto = "tcp"; },
       .sql = "DROP TABLE mn_synth_task",
       .wantErrFrom =
           [](sqlrelay::RemoteSQLClient& c) { return errorOf(c.GetSynthAgentInfo(DEVICE)); },
       .wantLog = {"Can not get synth agent info: "}},
      {.name = "tag-streaming backup URL unset",
       .backupURL = "",
       .wantErr = "Missing tag-streaming configuration for primary and/or backup url - can't "
                  "tag flow without it",
       .wantLog = {"FLX Client online"}},
      {.name = "tag-streaming client",
       .fail = "NewTaggingClient",
       .wantErr = "Error instantiating tagging client: injected failure"},
      {.name = "the tagging library's wrapper without Kafka brokers",
       .env =
           [](auto& e) {
             e.newTaggingClient = inhouse::TaggingWrapper();
             e.brokerListCsv.reset();
           },
       .wantErr = "Error instantiating tagging client: No kafka_backend brokers listed "
                  "(ENV:KAFKA_BACKEND_BROKER_LIST_CSV)"},
      {.name = "the tagging library's wrapper is built, started and released with the client",
       .env =
           [](auto& e) {
             e.newTaggingClient = inhouse::TaggingWrapper();
             e.brokerListCsv = "127.0.0.1:1";
           }},
      {.name = "Azure sampler",
       .settings =
           [](auto& s) {
             s.deviceType = "host-nprobe-dns-www";
             s.deviceSubtype = "azure_subnet";
           },
       .fail = "NewCloudFlowInspector",
       .wantErr = "Error building Azure Cloud Flow Inspector: injected failure"},
      {.name = "no sampler for another subtype",
       .settings =
           [](auto& s) {
             s.deviceType = "host-nprobe-dns-www";
             s.deviceSubtype = "fw";
           },
       .check = [](client::Client&, FaultyParts& p) { EXPECT_EQ(p.cloudType, 0); }},
      {.name = "DNS-tag client",
       .settings = [](auto& s) { s.dnstagd = "127.0.0.1:1"; },
       .fail = "NewDNSTagClient",
       .wantErr = "Error connecting to dns-tagging server: injected failure"},
      {.name = "listener",
       .settings =
           [](auto& s) {
             s.cType = "nosuch";
             s.bgpProxy = "127.0.0.1:1";
           },
       .wantErr = "*",
       .wantLog = {"Could not start client: "}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime::Logger log(runtime::Level::Debug);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    if (!row.sql.empty()) t->Exec(row.sql);

    client::ClientSettings s = inhouseSettings(*t);
    if (row.settings) row.settings(s);
    metrics::Registry reg;
    inhouse::InhouseEnv ie = inhouseEnv(*t, reg);
    if (row.env) row.env(ie);
    FaultyService svc(ie, row.fail);
    client::ClientEnv env = clientEnv(svc, reg);
    env.kafkaSnmpPollEnabled = row.kafka.value_or("");
    env.tagStreamingServerURL = row.tagURL.value_or("");
    env.tagStreamingBackupServerURL = row.backupURL.value_or("");

    std::string want = row.wantErr;
    if (row.wantErrFrom) want = row.wantErrFrom(*t->client);

    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, env);
    if (want.empty()) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      ASSERT_NE(c.value(), nullptr);
      if (row.check) row.check(*c.value(), *svc.last);
    } else {
      ASSERT_FALSE(c.ok());
      if (want != "*") {
        EXPECT_EQ(c.error().message().substr(0, want.size()), want);
      }
      EXPECT_FALSE(c.error().message().empty());
    }
    c = runtime::Error("dropped");  // a failed or finished construction releases what it built
    const std::string text = cap.Text();
    for (const std::string& w : row.wantLog) EXPECT_NE(text.find(w), std::string::npos) << w;
    for (const std::string& w : row.wantNoLog) EXPECT_EQ(text.find(w), std::string::npos) << w;
  }
}

// Connect takes the flow servers the database assigns (to the group leader of a grouped device),
// the posts go out under the leader's id, an hourly check installs a new list, and a check that
// finds none ends the process with 70.
TEST_F(Construction, DestinationsAndLeadersFromTheDatabase) {
  runtime::Logger log(runtime::Level::Debug);
  auto t = db_->NewTest(log, COMPANY, DEVICE);
  ASSERT_NE(t, nullptr);
  t->Exec(BASE_ROWS);
  t->Exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (43, 5, 'core');"
      "INSERT INTO mn_device_group VALUES (5, 42, 43, now() - interval '1 day', NULL)");

  client::ClientSettings s = inhouseSettings(*t);
  metrics::Registry reg;
  FaultyService svc(inhouseEnv(*t, reg), "");
  client::ClientEnv env = clientEnv(svc, reg);
  std::atomic<int> exitCode{-1};
  env.exit = [&](int code) { exitCode = code; };

  testsupport::LogCapture cap;
  auto c = client::NewClient(s, log, env);
  ASSERT_TRUE(c.ok()) << c.error().message();
  client::Client& cl = *c.value();
  ASSERT_TRUE(cl.Connect({"http://ignored:1"}).ok());
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.1:1");
  EXPECT_EQ(cl.SenderId(), "5:core:43");

  // A new assignment: the check installs it.
  t->Exec(
      "DELETE FROM mn_flow_server_assignment; DELETE FROM mn_flow_server;"
      "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.2', 2)");
  cl.updateDestination();
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.2:2");
  EXPECT_EQ(exitCode.load(), -1);

  // None left: the client halts with 70 and the list stays.
  t->Exec("DELETE FROM mn_flow_server_assignment; DELETE FROM mn_flow_server");
  cl.updateDestination();
  EXPECT_EQ(exitCode.load(), client::EXIT_NO_DESTINATION);
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.2:2");

  // A failed query keeps the list and goes on.
  t->Exec("DROP TABLE mn_flow_server_assignment CASCADE");
  exitCode = -1;
  cl.updateDestination();
  EXPECT_EQ(exitCode.load(), -1);
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.2:2");
  cl.Close();

  const std::string text = cap.Text();
  for (const char* w : {"Using leader_id 43 in place of device_id 42 in call to GetFlxServerInfo",
                        "Checked For New Dest: http://127.0.0.2:2",
                        "Device 42 (leader 43, company 5) invalid or unable to assign storage "
                        "servers -- client halting",
                        "Error fetching flxserver info: "}) {
    EXPECT_NE(text.find(w), std::string::npos) << w;
  }
}

// The reader hands every record to the top next-hop tracker before the packer (and flushes it
// before it sleeps), and each mvflow post's records to the device-health publisher as one batch.
TEST_F(Construction, TheReaderFeedsTheTrackerAndTheHealthPublisher) {
  runtime::Logger log(runtime::Level::Info);
  auto t = db_->NewTest(log, COMPANY, DEVICE);
  ASSERT_NE(t, nullptr);
  t->Exec(BASE_ROWS);
  const int port = testsupport::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  client::ClientSettings s = inhouseSettings(*t);
  s.cType = "mvflow";
  s.port = port;
  s.sampleRate = 1;
  s.bgpProxy = "127.0.0.1:1";  // a feed: the tracker is built
  metrics::Registry reg;
  FaultyService svc(inhouseEnv(*t, reg), "");
  svc.counting = true;
  client::ClientEnv env = clientEnv(svc, reg);
  auto c = client::NewClient(s, log, env);
  ASSERT_TRUE(c.ok()) << c.error().message();
  client::Client& cl = *c.value();
  cl.StartPipeline();

  std::vector<record::Record> recs;
  for (uint32_t i = 0; i < 3; i++) {
    recs.push_back(record::NewFLX());
    recs.back().SetSampleRate(1);
    recs.back().SetInBytes(100 + i);
    recs.back().SetIpv4DstNextHop(0x0a000001);
  }
  std::vector<record::FLX> handles(recs.begin(), recs.end());
  record::BatchWriter w;
  std::string body(80, '\0');
  w.Pack(handles, &body, true);
  httplib::Client http("127.0.0.1", port);
  auto res = http.Post("/flx?sender_id=5:edge:42", body, "application/flx");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  FaultyParts& p = *svc.last;
  for (int i = 0; i < 2000 && p.tap.observed.load() < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cl.Close();
  EXPECT_EQ(p.tap.observed.load(), 3);
  EXPECT_GE(p.tap.flushes.load(), 1);
  std::lock_guard lk(p.health.mu);
  EXPECT_EQ(p.health.batches, (std::vector<size_t>{3}));
}

// The tag-streaming step fails after the listener was bound, the BGP feed connected and "FLX
// Client online" logged: the failed construction releases them (a process that builds clients
// one after the other leaks nothing).
TEST_F(Construction, ALateFailureReleasesTheListenerAndTheFeed) {
  runtime::Logger log(runtime::Level::Info);
  auto t = db_->NewTest(log, COMPANY, DEVICE);
  ASSERT_NE(t, nullptr);
  t->Exec(BASE_ROWS);
  enrich::bgp::testutil::FakeProxy bgp;
  const int port = testsupport::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  client::ClientSettings s = inhouseSettings(*t);
  s.cType = "v5";
  s.port = port;
  s.listenAddr = "udp://127.0.0.1";
  s.bgpProxy = bgp.addr();
  metrics::Registry reg;
  FaultyService svc(inhouseEnv(*t, reg), "");
  client::ClientEnv env = clientEnv(svc, reg);
  env.tagStreamingBackupServerURL = "";  // the step fails

  auto c = client::NewClient(s, log, env);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("Missing tag-streaming configuration", 0), 0u);
  const int feed = bgp.Accept();  // the feed had connected (or its connection waits)
  c = runtime::Error("dropped");
  EXPECT_TRUE(testsupport::LoopbackPortFree(SOCK_DGRAM, port));
  if (feed >= 0) {
    // The feed's end closed its connection: the read sees the end of the stream.
    pollfd p{feed, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char b;
    EXPECT_EQ(read(feed, &b, 1), 0);
    close(feed);
  }
}

}  // namespace
}  // namespace flx::inhousetest
