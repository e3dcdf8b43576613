// Every query of the relay against a real PostgreSQL started for the test (a socket-only
// throwaway cluster with the schema fixture), the leader logic on a manual clock, and the relay
// server on the database with clients of this and of another company.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <pqxx/pqxx>
#include <sstream>
#include <thread>

#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "sqlrelay/local_client.h"
#include "sqlrelay/remote_client.h"
#include "support/loopback.h"
#include "support/pg_fixture.h"

namespace flx::sqlrelay {
namespace {

using namespace std::chrono_literals;

constexpr int64_t NOW = 1700000000;  // the manual clock's present
constexpr int64_t DAY = 86400;

// Captures what the process logs to standard output.
class LogCapture {
 public:
  LogCapture() {
    testing::internal::CaptureStdout();
    runtime::LogToStdout(true);
  }
  std::string Take() {
    runtime::Drain();
    return testing::internal::GetCapturedStdout();
  }
};

class Db : public testsupport::RelayDbSuite {
 protected:
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "PostgreSQL cannot start here: " << why_;
    // Each test on a fresh copy of the fixture.
    dbname = freshCopy("t");
    pool = std::make_shared<PgPool>(conninfo(), 4);
    poolRW = std::make_shared<PgPool>(conninfo(), 4);
    metrics = metrics::NewProxyMetrics("1:proxy:2", &registry);
    db = std::make_unique<LocalSQLClient>(log, pool, poolRW, metrics, clock);
  }
  std::string conninfo() const { return cluster_->Conninfo(dbname); }
  void exec(const std::string& sql) { testsupport::ExecSQL(conninfo(), sql); }
  // The relay server on the test's pools, listening on loopback (it stops when it goes); null
  // when it cannot listen.
  std::unique_ptr<Server> listeningRelay() {
    auto server = NewSQLRelayServer(log, "127.0.0.1:0", pool, poolRW, metrics, RelayKey::Random());
    std::latch ready(1);
    if (auto err = server->Listen(relayCtx.get_token(), &ready)) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    ready.wait();
    return server;
  }

  std::string dbname;
  runtime::Logger log{runtime::Level::Info};
  runtime::ManualClock clock{runtime::TimePoint(std::chrono::seconds(NOW))};
  metrics::Registry registry;
  std::shared_ptr<metrics::ProxyMetrics> metrics;
  std::shared_ptr<PgPool> pool, poolRW;
  std::unique_ptr<LocalSQLClient> db;
  std::stop_source relayCtx;
};

TEST_F(Db, SampleRate) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name, device_sample_rate) VALUES "
      "(1, 5, 'null', NULL), (2, 5, 'big', 4294967296), (3, 5, 'neg', -1), (4, 5, 'zero', 0), "
      "(5, 5, 'max', 4294967295)");
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 1).error().message(),
            "database has null sample rate for device 1");
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 2).error().message(),
            "database has invalid sample rate 4294967296 for device 2");
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 3).error().message(),
            "database has invalid sample rate -1 for device 3");
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 4).value_or(7), 0u);
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 5).value_or(7), 4294967295u);
  LogCapture cap;
  EXPECT_EQ(db->GetSampleRateFromDataStore(5, 99).error().message(), "sql: no rows in result set");
  EXPECT_NE(cap.Take().find("snmp/sample-rate database query failed: sql: no rows in result set"),
            std::string::npos);
}

TEST_F(Db, CustomColumnsTakeLiteralPrefixesOnly) {
  exec(
      "INSERT INTO twv_mvflow VALUES (11, 'dev_a', 'A', 42), (12, 'dev_off', 'D', 42), "
      "(13, 'other_dev', 'A', 43), (NULL, 'no_id', 'A', 42);"
      "INSERT INTO mn_mvflow_field VALUES "
      "(21, 'mv_aws_ec2', 'A', 5), (22, 'MV_AZ_vm', 'A', 5), (23, 'mvXaws_y', 'A', 5), "
      "(24, 'mv_awsZ', 'A', 5), (25, 'mv_aws_old', 'D', 5), (26, 'mv_aws_z', 'A', 6), "
      "(27, 'plain', 'A', 5), (4294967296 + 28, 'mv_az_wide', 'A', 5)");
  LogCapture cap;
  auto cols = db->GetCustomColumnsForCompany(5, 42);
  std::string logs = cap.Take();
  ASSERT_TRUE(cols.ok()) << cols.error().message();
  const std::map<std::string, uint32_t> want = {
      {"dev_a", 11}, {"mv_aws_ec2", 21}, {"MV_AZ_vm", 22}, {"mv_az_wide", 28}};
  EXPECT_EQ(*cols, want);
  EXPECT_NE(logs.find("Error scanning row from GetCustomColumnsForCompany query: "),
            std::string::npos);
  EXPECT_NE(logs.find("Found custom columns for 42 with 4 fields"), std::string::npos) << logs;
}

TEST_F(Db, APICredentials) {
  exec(
      "INSERT INTO mn_user (company_id, user_email, user_level, user_group_id, user_kvs) VALUES "
      "(5, 'viewer@x', 0, NULL, 'api_token=>t0'), (5, 'grouped@x', 2, 9, 'api_token=>t1'), "
      "(5, 'notoken@x', 2, NULL, 'other=>v'), (5, 'admin@x', 1, NULL, 'api_token=>tok5'), "
      "(6, 'empty@x', 1, NULL, 'api_token=>\"\"')");
  auto c = db->GetAPICredentials(5);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->UserEmail, "admin@x");
  EXPECT_EQ(c->APIToken, "tok5");
  for (int64_t company : {6, 7}) {
    EXPECT_EQ(db->GetAPICredentials(company).error().message(),
              "Could not find an API user or token from GetAPICredentials query");
  }
}

TEST_F(Db, Interfaces) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name, site_id) VALUES "
      "(42, 5, 'r1', 3), (43, 5, 'r2', NULL), (44, 6, 'other', 1);"
      "INSERT INTO mn_vrf VALUES (1, 9223372036854775807, '65000:1');"
      "INSERT INTO mn_interface VALUES "
      "(5, 42, 1, '10.0.0.1', '255.255.255.0', "
      " '[{\"address\":\"10.0.1.1\",\"netmask\":\"255.255.0.0\"},{\"ADDRESS\":\"10.0.2.1\"}]', "
      " '[{\"asn\":65000,\"packets\":1125899906842624}]', 'ix', 'internal', 1),"
      "(5, 42, 2, NULL, NULL, NULL, NULL, 'bogus', NULL, NULL),"
      "(5, 43, 3, '10.9.9.9', '', '{broken', NULL, 'transit', 'external', NULL),"
      "(5, 43, 4, '10.9.9.8', '', '[\"not an object\"]', NULL, NULL, NULL, NULL),"
      "(6, 44, 9, '10.6.6.6', '', NULL, NULL, NULL, NULL, NULL)");
  auto ifs = db->GetInterfaces(5);
  ASSERT_TRUE(ifs.ok()) << ifs.error().message();
  ASSERT_EQ(ifs->size(), 2u);
  const Interface& a = ifs->at(0).SNMPId == 1 ? ifs->at(0) : ifs->at(1);
  const Interface& b = ifs->at(0).SNMPId == 1 ? ifs->at(1) : ifs->at(0);
  EXPECT_EQ(a.DeviceId, 42u);
  EXPECT_EQ(a.Addr_, (Addr{"10.0.0.1", "255.255.255.0"}));
  EXPECT_EQ(a.AliasAddr, (std::vector<Addr>{{"10.0.1.1", "255.255.0.0"}, {"10.0.2.1", ""}}));
  EXPECT_EQ(a.TopASN, (std::vector<ASNStat>{{65000, uint64_t{1} << 50}}));
  EXPECT_EQ(a.ConnectivityType, 75u);
  EXPECT_EQ(a.NetworkBoundary, 20u);
  EXPECT_EQ(a.SiteId, 3u);
  EXPECT_EQ(a.VrfId, uint64_t{9223372036854775807});
  EXPECT_EQ(a.VrfRT, "65000:1");
  EXPECT_EQ(b.SNMPId, 2u);
  EXPECT_TRUE(b.AliasAddr.empty());
  EXPECT_EQ(b.Addr_, Addr{});
  EXPECT_EQ(b.ConnectivityType, 0u);
  EXPECT_EQ(b.NetworkBoundary, 0u);
  EXPECT_EQ(b.VrfId, 0u);
}

TEST_F(Db, NetworkRules) {
  exec(
      "INSERT INTO mn_network_traffic_rule VALUES "
      "(1, 5, '{\"use_private_subnets\":true,\"USE_PRIVATE_ASNS\":true,\"internal_ips\":"
      "\"10.0.0.0/8\",\"awsSubnets\":[\"1.0.0.0/8\"],\"ibmSubnets\":null,\"unknown\":1}'),"
      "(2, 5, '{not json'), (3, 5, '{\"internal_ips\":5}'), (4, 6, '{}')");
  LogCapture cap;
  auto rules = db->GetNetworkRules(5);
  std::string logs = cap.Take();
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  NetworkRule want;
  want.UsePrivateSubnets = want.UsePrivateAsns = true;
  want.InternalIps = "10.0.0.0/8";
  want.AWSSubnets = {"1.0.0.0/8"};
  EXPECT_EQ(rules->at(0), want);
  // A bad row is logged with every request that reads it: the first at once, the others of the
  // minute counted, and their count written once it has passed.
  EXPECT_NE(logs.find("Error JSON unmarshalling record from mn_network_traffic_rule at id=2: "),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("at id=3: "), std::string::npos) << logs;
  LogCapture later;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(db->GetNetworkRules(5).ok());
  db->FlushLogs();  // within the minute: nothing yet
  clock.Advance(runtime::LimitedLog::WINDOW);
  db->FlushLogs();
  logs = later.Take();
  EXPECT_NE(logs.find("Error JSON unmarshalling record from mn_network_traffic_rule at id=2: "),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("at id=3: "), std::string::npos) << logs;
  EXPECT_NE(logs.find(" ... and 7 more in the last minute"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Error JSON"), logs.rfind("Error JSON")) << "one line: " << logs;
}

TEST_F(Db, ExtensibleColumnsAndApplications) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name, device_subtype) VALUES "
      "(42, 5, 'r1', 'fw'), (43, 5, 'r2', 'lb');"
      "INSERT INTO mn_device_subtype_cols VALUES "
      "('fw', 'c_app', 9, 65535, 'meta', 'Application', 'string', 'A'),"
      "('fw', 'c_old', 9, 2, '', 'Old', 'unsigned8', 'D'),"
      "('lb', 'c_lb', 1, 3, '', 'LB', 'unsigned8', 'A');"
      "INSERT INTO mn_custom_application VALUES "
      "(5, '10.0.0.0/8, 192.168.1.1', '6,17', '443', '64512', 'web'),"
      "(5, NULL, NULL, NULL, NULL, 'empty'), (6, '1.1.1.1', '6', '80', '1', 'other')");
  auto cols = db->GetExtensibleColumnsForDevice(42);
  ASSERT_TRUE(cols.ok()) << cols.error().message();
  EXPECT_EQ(*cols,
            (std::vector<ExtensibleColumn>{{"Application", "c_app", "string", 9, 65535, "meta"}}));
  auto apps = db->GetCustomApplications(5);
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  EXPECT_EQ(*apps, (std::vector<ApplicationIdent>{{6, 443, 64512, "10.0.0.0/8", "web"},
                                                  {17, 443, 64512, "10.0.0.0/8", "web"},
                                                  {6, 443, 64512, "192.168.1.1", "web"},
                                                  {17, 443, 64512, "192.168.1.1", "web"},
                                                  {0, 0, 0, "", "empty"}}));
}

TEST_F(Db, LeaderInfo) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES "
      "(1, 5, 'member'), (2, 5, 'leader-a'), (3, 5, 'leader-b'), (4, 6, 'foreign')");
  struct Case {
    const char* what;
    std::string rows;  // (leader, start offset, end offset or NULL) relative to now
    uint32_t current, next;
    int64_t changeover;  // offset from now; 0 with zero = the zero time
    bool zero;
  };
  auto at = [](int64_t off) { return "to_timestamp(" + std::to_string(NOW + off) + ")"; };
  const Case cases[] = {
      {"ungrouped", "", 1, 1, 0, true},
      {"open-ended since yesterday", "(2, " + at(-DAY) + ", NULL)", 2, 2, -DAY, false},
      {"ends tomorrow", "(2, " + at(-DAY) + ", " + at(DAY) + ")", 2, 1, DAY, false},
      {"ended yesterday", "(2, " + at(-2 * DAY) + ", " + at(-DAY) + ")", 1, 1, 0, true},
      {"change tomorrow, older still running",
       "(3, " + at(DAY) + ", NULL), (2, " + at(-DAY) + ", " + at(2 * DAY) + ")", 2, 3, DAY, false},
      {"change tomorrow, older open-ended",
       "(3, " + at(DAY) + ", NULL), (2, " + at(-DAY) + ", NULL)", 2, 3, DAY, false},
      {"change tomorrow, older ended",
       "(3, " + at(DAY) + ", NULL), (2, " + at(-2 * DAY) + ", " + at(-DAY) + ")", 1, 3, DAY, false},
      {"two changes to come",
       "(3, " + at(2 * DAY) + ", NULL), (2, " + at(DAY) + ", " + at(2 * DAY) + ")", 1, 3, 2 * DAY,
       false},
      {"leader of another company", "(4, " + at(-DAY) + ", NULL)", 1, 1, 0, true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM mn_device_group");
    if (!c.rows.empty()) {
      std::string values;
      for (size_t i = 0; i < c.rows.size(); ++i) values += c.rows[i];
      // (leader, start, end) -> full rows of member 1 in company 5
      std::string sql =
          "INSERT INTO mn_device_group (leader_device_id, start_date, end_date) "
          "VALUES " +
          values;
      exec(
          "ALTER TABLE mn_device_group ALTER COLUMN company_id SET DEFAULT 5, "
          "ALTER COLUMN member_device_id SET DEFAULT 1");
      exec(sql);
    }
    GroupLeaders gl;
    auto err = db->GetLeaderInfo(5, 1, "member", &gl);
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.message();
    EXPECT_EQ(gl.CompanyId, 5u) << c.what;
    EXPECT_EQ(gl.CurrentLeaderId, c.current) << c.what;
    EXPECT_EQ(gl.NextLeaderId, c.next) << c.what;
    EXPECT_EQ(gl.CurrentLeaderName, c.current == 1   ? "member"
                                    : c.current == 2 ? "leader-a"
                                                     : "leader-b")
        << c.what;
    gob::Time want = c.zero ? gob::Time{} : gob::Time::FromUnix(NOW + c.changeover);
    EXPECT_EQ(gl.ChangeoverTime, want) << c.what << ": " << gl.ChangeoverTime.String();
  }
  // Counted oddities: an older row without an end, a second row that has not started.
  EXPECT_EQ(metrics->SDMNullLeaderEndDate->Count(), 1);
  EXPECT_EQ(metrics->SDMBadLeaderStartDate->Count(), 1);
}

TEST_F(Db, FullLeaderIdFollowsTheChangeover) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (1, 5, 'member'), (3, 5, 'b');"
      "INSERT INTO mn_device_group VALUES (5, 1, 3, to_timestamp(" +
      std::to_string(NOW + DAY) + "), NULL)");
  GroupLeaders gl;
  ASSERT_TRUE(db->GetLeaderInfo(5, 1, "member", &gl).ok());
  const auto now = runtime::TimePoint(std::chrono::seconds(NOW));
  EXPECT_EQ(gl.FullLeaderId(now), "5:member:1");
  EXPECT_EQ(gl.FullLeaderId(now + std::chrono::seconds(DAY)), "5:b:3");
  GroupLeaders alone;
  ASSERT_TRUE(db->GetLeaderInfo(5, 7, "solo", &alone).ok());
  EXPECT_EQ(alone.FullLeaderId(now), "5:solo:7");
}

TEST_F(Db, SynthTasks) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (42, 5, 'r1'), (43, 5, 'r2');"
      "INSERT INTO mn_synth_agent VALUES (100, 'agent-a', '10.0.0.1'), (101, 'agent-b', '::1');"
      "INSERT INTO mn_synth_task VALUES "
      "(1, 42, 'ping', 'A', '{}', 7, NULL), (2, 42, 'dns', 'A', 'c', 8, "
      " '2023-11-14 22:13:20.123456+00'), (3, 42, 'http', 'P', '', 9, NULL), "
      "(4, 43, 'ping', 'A', '', 10, NULL);"
      "INSERT INTO mn_synth_agent_task_map VALUES (100, 1), (100, 2), (101, 3), (100, 4)");
  auto m = db->GetSynthAgentInfo(42);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  ASSERT_EQ(m->at(100).size(), 2u);
  const SynthInfo& t2 = m->at(100).at(2);
  EXPECT_EQ(t2.AgentName, "agent-a");
  EXPECT_EQ(t2.TaskType, "dns");
  EXPECT_EQ(t2.TestId, 8u);
  ASSERT_TRUE(t2.FlowFirstSeen);
  EXPECT_EQ(*t2.FlowFirstSeen, gob::Time::FromUnix(1700000000, 123456000));
  EXPECT_FALSE(m->at(100).at(1).FlowFirstSeen);
  EXPECT_EQ(m->at(101).at(3).IP, "::1");

  auto firstSeen = [&](int id) {
    pqxx::connection c(conninfo());
    pqxx::nontransaction tx(c);
    auto r = tx.exec(
        "SELECT extract(epoch FROM flow_first_seen)::bigint FROM mn_synth_task "
        "WHERE id = " +
        std::to_string(id));
    return r[0][0].is_null() ? int64_t{-1} : r[0][0].as<int64_t>();
  };
  SynthInfo t;
  t.TaskId = 1;
  t.FlowFirstSeen = gob::Time::FromUnix(NOW);
  ASSERT_TRUE(db->UpdateSynthTaskFlowTime(t).ok());
  EXPECT_EQ(firstSeen(1), NOW);
  t.FlowFirstSeen.reset();
  ASSERT_TRUE(db->UpdateSynthTaskFlowTimeOf(42, t).ok());
  EXPECT_EQ(firstSeen(1), -1);

  LogCapture cap;
  t.TaskId = 4;  // another device's task
  t.FlowFirstSeen = gob::Time::FromUnix(NOW);
  EXPECT_TRUE(db->UpdateSynthTaskFlowTimeOf(42, t).ok());
  t.TaskId = 999;  // gone
  EXPECT_TRUE(db->UpdateSynthTaskFlowTime(t).ok());
  std::string logs = cap.Take();
  EXPECT_EQ(firstSeen(4), -1);
  // A client names tasks at will: the second warning of the minute is counted, and the count
  // written at its end.
  EXPECT_NE(logs.find("Updating synth task flow time, got 0 rows affected instead of 1. TID=4"),
            std::string::npos);
  EXPECT_EQ(logs.find("TID=999"), std::string::npos) << logs;
  LogCapture later;
  clock.Advance(runtime::LimitedLog::WINDOW);
  db->FlushLogs();
  logs = later.Take();
  EXPECT_NE(logs.find("Updating synth task flow time, got 0 rows affected instead of 1. TID=4 ... "
                      "and 1 more in the last minute"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("TID=999"), std::string::npos) << logs;
}

TEST_F(Db, VlanMap) {
  exec(
      "INSERT INTO mn_interface_vlan_mapping VALUES (5, 42, 1, 100, 1001), (5, 42, 1, 200, 1002), "
      "(5, 42, 2, 100, 1003), (5, 43, 1, 100, 9), (6, 42, 1, 100, 9)");
  auto m = db->GetVlanMap(5, 42);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (VlanMap{{{1, 100}, 1001}, {{1, 200}, 1002}, {{2, 100}, 1003}}));
}

TEST_F(Db, FlowServersAssignedRetriedAndPrepared) {
  exec(
      "INSERT INTO mn_flow_server (interface, port) VALUES ('fs1', 20012), ('fs2', 20013), "
      "('fs3', 20014)");
  auto s = db->GetFlxServerInfo(5, 42, "https", 0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, (std::vector<std::string>{"https://fs1:20012", "https://fs2:20013"}));
  EXPECT_EQ(db->GetFlxServerInfo(5, 42, "http", 0).value_or({}),
            (std::vector<std::string>{"http://fs1:20012", "http://fs2:20013"}));
  EXPECT_EQ(db->GetFlxServerInfo(5, 43, "http", 1).value_or({}),
            (std::vector<std::string>{"http://fs1:20012", "http://fs3:20014"}));

  // Concurrent first calls: each connection of the pool prepares the statement for itself.
  auto fresh = std::make_shared<PgPool>(conninfo(), 3);
  LocalSQLClient other(log, pool, fresh, metrics, clock);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] { ok += other.GetFlxServerInfo(5, 42, "http", 0).ok(); });
    }
  }
  EXPECT_EQ(ok.load(), 8);

  // The server ends every session (and has ended them when the call returns): each pooled
  // connection it has closed is found before use and replaced, so the request is answered at
  // its first run, and no run meets a connection that is gone.
  exec(
      "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE pid <> "
      "pg_backend_pid() AND backend_type = 'client backend'");
  {
    LogCapture cap;
    auto again = db->GetFlxServerInfo(5, 42, "http", 0);
    std::string logs = cap.Take();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, (std::vector<std::string>{"http://fs1:20012", "http://fs2:20013"}));
    EXPECT_EQ(logs.find("Trying reconnect"), std::string::npos) << logs;
  }

  // A run that fails is run once more: the function fails its first call (a sequence is not
  // rolled back with the failure).
  exec(
      "CREATE SEQUENCE flx_fail_once;"
      "CREATE OR REPLACE FUNCTION get_or_assign_servers(dev bigint, sh integer) "
      "RETURNS TABLE (_interface text, _server_port integer) LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('flx_fail_once') = 1 THEN RAISE EXCEPTION 'the first call fails'; END IF; "
      "RETURN QUERY SELECT s.interface, s.port FROM mn_flow_server_assignment a JOIN "
      "mn_flow_server s ON s.id = a.server_id WHERE a.device_id = dev AND a.shard = sh "
      "ORDER BY s.id; END $$");
  clock.Advance(runtime::LimitedLog::WINDOW);  // its line is not one of a run of the minute before
  LogCapture cap;
  auto again = db->GetFlxServerInfo(5, 42, "http", 0);
  std::string logs = cap.Take();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, (std::vector<std::string>{"http://fs1:20012", "http://fs2:20013"}));
  EXPECT_NE(logs.find("Error executing GetServerInfo query. Trying reconnect: "), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("the first call fails"), std::string::npos) << logs;

  // Without the function nothing can be prepared.
  exec("DROP FUNCTION get_or_assign_servers(bigint, integer)");
  LocalSQLClient noFunc(log, pool, std::make_shared<PgPool>(conninfo(), 1), metrics, clock);
  auto none = noFunc.GetFlxServerInfo(5, 42, "http", 0);
  EXPECT_EQ(
      none.error().message().rfind("Cannot prepare SQL statement for GetFlxServerInfo query: ", 0),
      0u)
      << none.error().message();
}

TEST_F(Db, UnreachableDatabase) {
  auto gone = std::make_shared<PgPool>("host=/nonexistent port=1 user=postgres dbname=x", 1);
  LocalSQLClient lost(log, gone, gone, metrics, clock);
  EXPECT_FALSE(lost.GetInterfaces(5).ok());
  EXPECT_EQ(lost.GetFlxServerInfo(5, 42, "http", 0)
                .error()
                .message()
                .rfind("Cannot prepare SQL statement for GetFlxServerInfo query: ", 0),
            0u);
  GroupLeaders gl;
  EXPECT_FALSE(lost.GetLeaderInfo(5, 1, "member", &gl).ok());
  EXPECT_EQ(gl.CurrentLeaderId, 1u);  // the device as its own leader
}

TEST_F(Db, RelayServesItsClientsFromTheDatabase) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (42, 5, 'r1'), (77, 6, 'x');"
      "INSERT INTO mn_interface VALUES (5, 42, 1, '10.0.0.1', '', NULL, NULL, 'ix', NULL, NULL);"
      "INSERT INTO mn_user (company_id, user_email, user_level, user_kvs) VALUES "
      "(5, 'a@x', 1, 'api_token=>secret5');"
      "INSERT INTO mn_synth_task VALUES (1, 42, 'ping', 'A', '', 1, NULL), "
      "(2, 77, 'ping', 'A', '', 1, NULL)");
  auto server = listeningRelay();
  ASSERT_TRUE(server);
  auto mine = NewRemoteSQLClient(log, server->Addr(), 10s, {5, 42, server->SecretFor(5, 42)});
  auto theirs = NewRemoteSQLClient(log, server->Addr(), 10s, {6, 77, server->SecretFor(6, 77)});

  auto ifs = mine->GetInterfaces(5);
  ASSERT_TRUE(ifs.ok()) << ifs.error().message();
  ASSERT_EQ(ifs->size(), 1u);
  EXPECT_EQ(ifs->at(0).ConnectivityType, 75u);
  auto creds = mine->GetAPICredentials(5);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->APIToken, "secret5");

  EXPECT_NE(theirs->GetAPICredentials(5).error().message().find("Request refused"),
            std::string::npos);
  EXPECT_NE(theirs->GetInterfaces(5).error().message().find("Request refused"), std::string::npos);
  SynthInfo t;
  t.TaskId = 1;  // a task of device 42, asked by device 77
  t.FlowFirstSeen = gob::Time::FromUnix(NOW);
  EXPECT_TRUE(theirs->UpdateSynthTaskFlowTime(t).ok());
  pqxx::connection c(conninfo());
  pqxx::nontransaction tx(c);
  EXPECT_TRUE(tx.exec("SELECT flow_first_seen FROM mn_synth_task WHERE id = 1")[0][0].is_null());
  ASSERT_TRUE(mine->UpdateSynthTaskFlowTime(t).ok());
  EXPECT_FALSE(tx.exec("SELECT flow_first_seen FROM mn_synth_task WHERE id = 1")[0][0].is_null());
  server->Close();
}

// Peers that connect and send nothing take no thread and no database connection: while hundreds
// of them stand open, a client's queries are run on the database and answered, every one.
TEST_F(Db, RelayAnswersItsClientUnderHeldConnections) {
  exec(
      "INSERT INTO mn_device (id, company_id, device_name) VALUES (42, 5, 'r1');"
      "INSERT INTO mn_interface VALUES (5, 42, 1, '10.0.0.1', '', NULL, NULL, 'ix', NULL, NULL)");
  auto server = listeningRelay();
  ASSERT_TRUE(server);
  const std::string addr = server->Addr();
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  // The relay gives idle connections at most a quarter of the process's descriptors: 300 held
  // where they allow it, fewer where the hard limit is low.
  const size_t HELD = std::min<size_t>(300, (testsupport::RaiseOpenFileLimit(1400) - 200) / 4);
  ASSERT_GE(HELD, 100u) << "too few descriptors for the held connections";
  std::vector<runtime::OwnedFd> held;
  for (size_t i = 0; i < HELD; i++) {
    held.emplace_back(testsupport::DialLoopback(port));
    ASSERT_TRUE(held.back().valid()) << i;
  }
  for (int i = 0; i < 1000 && server->Connections().idle < HELD; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->Connections().idle, HELD);
  auto mine = NewRemoteSQLClient(log, addr, 10s, {5, 42, server->SecretFor(5, 42)});
  for (int i = 0; i < 20; i++) {
    auto ifs = mine->GetInterfaces(5);
    ASSERT_TRUE(ifs.ok()) << i << ": " << ifs.error().message();
    ASSERT_EQ(ifs->size(), 1u);
    EXPECT_EQ(ifs->at(0).SNMPId, 1u);
  }
  EXPECT_EQ(server->Connections().idle, HELD);
  server->Close();
}

}  // namespace
}  // namespace flx::sqlrelay
