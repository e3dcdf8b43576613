// The in-house role's construction against a real PostgreSQL through the real SQL relay server:
// every row of the construction's failure table (one row per step, each ending construction
// with its error), the edge cases of the sample rate, the credentials and the environment, and
// what a construction that succeeds read from the database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "bgp_test_util.h"
#include "client/client.h"
#include "client/enrich_hook.h"
#include "client/expo_hook.h"
#include "faulty.h"
#include "kafka_test_support.h"
#include "record/batch.h"
#include "relay_front.h"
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
  // The relay's replies to these methods carry a record of another type.
  std::set<std::string> garble;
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
      {.name = "sample rate of the wrong type",
       .garble = {"GetSampleRateFromDataStore"},
       .wantErr = "Error asserting response type for GetSampleRateFromDataStore to "
                  "GetSampleRateFromDataStoreResponse: datastore.RemoteSQLResponse{",
       .wantLog = {"Can not query sample rate: Error asserting response type"}},
      {.name = "credentials of the wrong type",
       .garble = {"GetAPICredentials"},
       .wantErr = "API email and/or token were not given. Failed fetching from database: Error "
                  "attempting to fetch API credentials from SQL Client: Error asserting response "
                  "type for GetAPICredentials - expected GetAPICredentialsResponse: ",
       .wantNoLog = {"tok-secret-5"}},
      {.name = "custom columns of the wrong type",
       .garble = {"GetCustomColumnsForCompany"},
       .wantErr = "Error asserting response type for GetCustomColumnsForCompany to "
                  "GetCustomColumnsForCompanyResponse: "},
      {.name = "extensible columns of the wrong type",
       .garble = {"GetExtensibleColumns"},
       .wantErr = "Unknown response: datastore.RemoteSQLResponse{"},
      {.name = "VLAN map of the wrong type",
       .garble = {"GetVlanMap"},
       .wantErr = "Error asserting response type for GetVlanMap to GetVlanMapResponse: "},
      {.name = "synthetic agents of the wrong type",
       .settings = [](auto& s) { s.activeProto = "tcp"; },
       .garble = {"GetSynthAgentInfo"},
       .wantErr = "Error asserting response type for GetSynthAgentInfo to "
                  "GetSynthAgentInfoResponse: ",
       .wantLog = {"Can not get synth agent info: Error asserting response type"}},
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
    std::unique_ptr<RelayFront> front;
    if (!row.garble.empty()) {
      front = std::make_unique<RelayFront>(*t->server, "127.0.0.1:0");
      ASSERT_TRUE(front->Ok()) << front->Error();
      front->Garble(row.garble);
      s.sqlProxyHostPort = front->Addr();
    }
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

// The relay client is built only for an address on this host, a unix socket or a loopback
// address (a literal, or "localhost"), for every request carries the client's secret: any other
// address fails the step before anything is sent. Each accepted form reaches the relay (a front
// of the test's relay listening there) and reads the sample rate through it.
TEST_F(Construction, TheRelayIsReachedOnlyOnThisHost) {
  for (const std::string addr :
       {"192.0.2.1:20017", "10.0.0.1:20017", "[2001:db8::1]:20017", "[::ffff:192.0.2.1]:20017",
        "0.0.0.0:20017", "[::]:20017", ":20017", "relay.example:20017", "localhost.example:20017",
        "127.0.0.1", "unix:"}) {
    SCOPED_TRACE(addr);
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    client::ClientSettings s = inhouseSettings(*t);
    s.sqlProxyHostPort = addr;
    metrics::Registry reg;
    FaultyService svc(inhouseEnv(*t, reg), "");
    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, clientEnv(svc, reg));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "Could not create/start new RemoteSQLClient: SQL relay address \"" + addr +
                  "\" (-sql_proxy_listen) is neither a loopback address nor a unix socket: the "
                  "relay secret never leaves this host");
    EXPECT_EQ(cap.Text().find("Proxying SQL requests through proxy at"), std::string::npos);
  }

  char dir[] = "/tmp/flx-inhouse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Accepted {
    std::string listen;
    std::function<std::string(const RelayFront&)> dial;
  };
  const Accepted accepted[] = {
      {"127.0.0.1:0", [](const RelayFront& f) { return f.Addr(); }},
      {"127.0.0.1:0", [](const RelayFront& f) { return "localhost:" + f.Port(); }},
      {"[::1]:0", [](const RelayFront& f) { return f.Addr(); }},
      {"unix:" + std::string(dir) + "/relay.sock", [](const RelayFront& f) { return f.Addr(); }},
  };
  for (const Accepted& a : accepted) {
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    RelayFront front(*t->server, a.listen);
    ASSERT_TRUE(front.Ok()) << a.listen << ": " << front.Error();
    client::ClientSettings s = inhouseSettings(*t);
    s.sqlProxyHostPort = a.dial(front);
    SCOPED_TRACE(s.sqlProxyHostPort);
    metrics::Registry reg;
    FaultyService svc(inhouseEnv(*t, reg), "");
    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, clientEnv(svc, reg));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c.value()->SampleRate(), 10);
    EXPECT_GT(front.Served(), 0);
  }
  ::rmdir(dir);
}

// Replies of the wrong type after construction: the leader check takes the device as ungrouped
// (its own servers, its own sender id) and Connect goes on; an hourly check whose server list
// comes back garbled keeps the list it has; once the replies are right again the next check
// installs the leader's list.
TEST_F(Construction, RepliesOfTheWrongTypeLeaveTheClientRunning) {
  runtime::Logger log(runtime::Level::Info);
  auto t = db_->NewTest(log, COMPANY, DEVICE);
  ASSERT_NE(t, nullptr);
  t->Exec(BASE_ROWS);
  // Device 42 posts to server 1, its leader 43 to server 2.
  t->Exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (43, 5, 'core');"
      "INSERT INTO mn_device_group VALUES (5, 42, 43, now() - interval '1 day', NULL);"
      "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.3', 3);"
      "INSERT INTO mn_flow_server_assignment VALUES (42, 0, 1), (43, 0, 2)");
  RelayFront front(*t->server, "127.0.0.1:0");
  ASSERT_TRUE(front.Ok()) << front.Error();
  client::ClientSettings s = inhouseSettings(*t);
  s.sqlProxyHostPort = front.Addr();
  metrics::Registry reg;
  FaultyService svc(inhouseEnv(*t, reg), "");
  client::ClientEnv env = clientEnv(svc, reg);
  std::atomic<int> exitCode{-1};
  env.exit = [&](int code) { exitCode = code; };

  testsupport::LogCapture cap;
  auto c = client::NewClient(s, log, env);
  ASSERT_TRUE(c.ok()) << c.error().message();
  client::Client& cl = *c.value();

  front.Garble({"GetLeaderInfo"});
  ASSERT_TRUE(cl.Connect({}).ok());
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.1:1");
  EXPECT_EQ(cl.SenderId(), "5:edge:42");

  front.Garble({"GetFlxServerInfo"});
  cl.updateDestination();
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.1:1");
  EXPECT_EQ(cl.SenderId(), "5:core:43");  // the leaders came back right this time
  EXPECT_EQ(exitCode.load(), -1);

  front.Garble({});
  cl.updateDestination();
  EXPECT_EQ(cl.SinkAddrs(), "http://127.0.0.3:3");
  EXPECT_EQ(exitCode.load(), -1);
  cl.Close();

  const std::string text = cap.Text();
  for (const char* w :
       {"Error fetching device leader info for 5:42, treating the device as ungrouped: Error "
        "asserting response type for GetLeaderInfo to GetLeaderInfoResponse: "
        "datastore.RemoteSQLResponse{",
        "Checked for new leaders for 5/42: device is ungrouped",
        "Error fetching flxserver info: Could not type assert GetFlxServerInfo response to "
        "GetFlxServerInfoResponse. Response: datastore.RemoteSQLResponse{",
        "Checked For New Dest: http://127.0.0.3:3"}) {
    EXPECT_NE(text.find(w), std::string::npos) << w;
  }
}

// A manual clock that also records, in order, the times the destination-check thread
// ("flx-dest") sleeps until: each is recorded once the check before it has run.
class DestClock final : public runtime::Clock {
 public:
  explicit DestClock(runtime::TimePoint start) : c_(start) {}
  runtime::TimePoint Now() const override { return c_.Now(); }
  bool SleepUntil(runtime::TimePoint when, std::stop_token st) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string_view(name) == "flx-dest") {
      std::lock_guard lk(mu_);
      dest_.push_back(when);
      cv_.notify_all();
    }
    return c_.SleepUntil(when, st);
  }
  void Set(runtime::TimePoint t) { c_.Set(t); }
  // The times slept until so far, once there are n (fewer when the thread does not get there
  // within 20 s).
  std::vector<runtime::TimePoint> DestSleeps(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return dest_.size() >= n; });
    return dest_;
  }

 private:
  runtime::ManualClock c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<runtime::TimePoint> dest_;
};

// A time as the client logs it: "2023-11-14 22:57:12.000000000 +0000 UTC".
std::string logTime(runtime::TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000000000 +0000 UTC", &tm);
  return buf;
}

// The two destination checks on the client's clock: the first between 300 s and 60 s before the
// next full hour, the second 5 to 10 minutes after it, each hourly from then on, every check one
// reading of the server list. A start in the last minute of the hour finds the first time past:
// that check runs at once and its hours count from then.
TEST_F(Construction, TheDestinationChecksKeepTheirHourlySchedule) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const runtime::TimePoint hour(hours(473000));  // a full hour
  struct Case {
    const char* name;
    runtime::Duration start;
    bool firstPast;
  } cases[] = {{"a start early in the hour", minutes(10), false},
               {"a start after the first check's window", minutes(59) + seconds(30), true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    client::ClientSettings s = inhouseSettings(*t);
    metrics::Registry reg;
    FaultyService svc(inhouseEnv(*t, reg), "");
    client::ClientEnv env = clientEnv(svc, reg);
    const runtime::TimePoint start = hour + k.start;
    DestClock clock(start);
    env.clock = &clock;

    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, env);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client::Client& cl = *c.value();
    ASSERT_TRUE(cl.Connect({}).ok());
    FaultyParts& p = *svc.last;
    auto checks = [&] { return p.serverLists.load() - 1; };  // Connect asked once

    std::vector<runtime::TimePoint> at = clock.DestSleeps(1);
    ASSERT_GE(at.size(), 1u);
    const runtime::TimePoint first = at[0];
    EXPECT_GE(first, hour + minutes(55) + seconds(1));
    EXPECT_LE(first, hour + minutes(59));
    if (k.firstPast) {
      at = clock.DestSleeps(2);  // the first check ran at once
    } else {
      EXPECT_EQ(checks(), 0);
      clock.Set(first);
      at = clock.DestSleeps(2);
    }
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(checks(), 1);
    const runtime::TimePoint second = at[1];
    EXPECT_GE(second, hour + hours(1) + minutes(5));
    EXPECT_LT(second, hour + hours(1) + minutes(10));

    clock.Set(second);
    at = clock.DestSleeps(3);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(checks(), 2);
    const runtime::TimePoint firstAgain = (k.firstPast ? start : first) + hours(1);
    EXPECT_EQ(at[2], firstAgain);

    clock.Set(firstAgain);
    at = clock.DestSleeps(4);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(checks(), 3);
    EXPECT_EQ(at[3], second + hours(1));
    cl.Close();

    const std::string line = "Checking for new storage destinations at " + logTime(first) + ", " +
                             logTime(second) + " and hourly thereafter";
    EXPECT_NE(cap.Text().find(line), std::string::npos) << line;
  }
}

// The group-leader check takes the next leader once the change-over is less than 360 s ahead
// (5 minutes: the next; 6 and 7: the current), and the posts' sender id switches from the
// current leader's to the next one's at the change-over itself.
TEST_F(Construction, TheLeaderChangeOverIsNearWithin360Seconds) {
  struct Case {
    int64_t ahead;
    uint32_t want;
  } cases[] = {{300, 43}, {359, 43}, {360, DEVICE}, {420, DEVICE}};
  // The relay's side reads its group rows by the real clock; the client's clock starts there.
  const int64_t now = ::time(nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ahead);
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    t->Exec(
        "INSERT INTO mn_device (id, company_id, device_name) VALUES (43, 5, 'core');"
        "INSERT INTO mn_device_group VALUES (5, 42, 43, to_timestamp(" +
        std::to_string(now + k.ahead) + "), NULL)");
    client::ClientSettings s = inhouseSettings(*t);
    metrics::Registry reg;
    FaultyService svc(inhouseEnv(*t, reg), "");
    client::ClientEnv env = clientEnv(svc, reg);
    runtime::ManualClock clock{runtime::TimePoint(std::chrono::seconds(now))};
    env.clock = &clock;
    auto c = client::NewClient(s, log, env);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client::Client& cl = *c.value();

    EXPECT_EQ(cl.GroupLeaderCheck(), k.want);
    EXPECT_EQ(cl.SenderId(), "5:edge:42");
    clock.Advance(std::chrono::seconds(k.ahead - 1));
    EXPECT_EQ(cl.SenderId(), "5:edge:42");
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(cl.SenderId(), "5:core:43");
  }
}

// Close closes the SNMP Kafka submitter when one was built (its brokers librdkafka's mock
// cluster), with the client's line before the submitter's own; without one neither line comes.
TEST_F(Construction, CloseClosesTheKafkaSubmitterWithItsLine) {
  kafka::testing::MockCluster kafka;
  std::string brokers;
  for (const std::string& b : kafka.Brokers()) brokers += (brokers.empty() ? "" : ",") + b;
  struct Case {
    const char* name;
    std::optional<std::string> kafkaSnmpPoll;
    bool built;
  } cases[] = {{"submitter built", "true", true}, {"no submitter", std::nullopt, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    client::ClientSettings s = inhouseSettings(*t);
    metrics::Registry reg;
    inhouse::InhouseEnv ie = inhouseEnv(*t, reg);
    ie.brokerListCsv = brokers;
    FaultyService svc(ie, "");
    client::ClientEnv env = clientEnv(svc, reg);
    env.kafkaSnmpPollEnabled = k.kafkaSnmpPoll;

    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, env);
    ASSERT_TRUE(c.ok()) << c.error().message();
    c.value()->Close();
    const std::string text = cap.Text();
    const size_t closer =
        text.find("Client appears to be shutting down - closing the SNMP Kafka Submitter");
    const size_t own = text.find("Closing SNMPPollProducer");
    if (k.built) {
      ASSERT_NE(closer, std::string::npos);
      ASSERT_NE(own, std::string::npos);
      EXPECT_LT(closer, own);
    } else {
      EXPECT_EQ(closer, std::string::npos);
      EXPECT_EQ(own, std::string::npos);
    }
  }
}

// Services of the agent role that count what they build.
struct CountingEnrich final : client::EnrichService {
  struct NoMask final : client::Masker {
    void Mask(record::FLX_List) override {}
  };
  struct NoTagger final : client::Tagger {
    void Set(record::FLX_List) override {}
  };
  int maskers = 0, taggers = 0;
  runtime::Result<std::unique_ptr<client::Masker>> NewMasker(const client::ClientSettings&,
                                                             runtime::Logger&) override {
    maskers++;
    return std::unique_ptr<client::Masker>(new NoMask);
  }
  runtime::Result<std::unique_ptr<client::Tagger>> NewTagger(const client::Client&,
                                                             const client::ClientSettings&,
                                                             const client::Masker*,
                                                             runtime::Logger&) override {
    taggers++;
    return std::unique_ptr<client::Tagger>(new NoTagger);
  }
};
struct CountingExpo final : client::ExpoService {
  struct Idle final : client::ExpoListener {
    void Start() override {}
    void Stop() override {}
  };
  int listeners = 0;
  runtime::Result<std::unique_ptr<client::ExpoListener>> NewExpoListen(
      client::Client&, const client::ClientSettings&, runtime::Logger&) override {
    listeners++;
    return std::unique_ptr<client::ExpoListener>(new Idle);
  }
};

// The address masker, the reverse-DNS tagger and the exposition listener belong to the agent
// role: an in-house client given their settings builds none of them (and without the services
// neither refuses nor warns), an agent builds each (and without the masker's service refuses).
TEST_F(Construction, MaskerTaggerAndExpositionListenerAreTheAgentRoles) {
  struct Case {
    const char* name;
    bool agent, services;
    int built;
    std::string wantErr;
  } cases[] = {
      {"in-house with the services", false, true, 0, ""},
      {"in-house without them", false, false, 0, ""},
      {"agent with the services", true, true, 1, ""},
      {"agent without them", true, false, 0,
       "address masking is not available in this build: -mask_file cannot be honoured"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    runtime::Logger log(runtime::Level::Info);
    auto t = db_->NewTest(log, COMPANY, DEVICE);
    ASSERT_NE(t, nullptr);
    t->Exec(BASE_ROWS);
    client::ClientSettings s = inhouseSettings(*t);
    s.isAgent = k.agent;
    s.sampleRate = 10;
    s.ipMaskFile = "/nonexistent/mask.csv";
    s.resolvIP = "127.0.0.1:1";
    s.httpUDR = "127.0.0.1:0";
    metrics::Registry reg;
    FaultyService svc(inhouseEnv(*t, reg), "");
    client::ClientEnv env = clientEnv(svc, reg);
    CountingEnrich enrich;
    CountingExpo expo;
    if (k.services) {
      env.enrich = &enrich;
      env.expo = &expo;
    }
    testsupport::LogCapture cap;
    auto c = client::NewClient(s, log, env);
    if (k.wantErr.empty()) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      EXPECT_EQ(c.value()->IsAgent(), k.agent);
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().message().rfind(k.wantErr, 0), 0u) << c.error().message();
    }
    EXPECT_EQ(enrich.maskers, k.built);
    EXPECT_EQ(enrich.taggers, k.built);
    EXPECT_EQ(expo.listeners, k.built);
    c = runtime::Error("dropped");
    if (!k.agent) {
      EXPECT_EQ(cap.Text().find("is not available in this build"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace flx::inhousetest
