// The network classifier reading a real PostgreSQL through the real SQL relay: a throwaway
// cluster with the relay's schema fixture, the relay server with its key, the in-house client's
// RemoteSQLClient with its identity and secret, and a classifier on a manual clock. The test
// changes rule and application rows and sees the next reload take them, and sees failed queries
// keep the sets in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "enrich/netclass/classer.h"
#include "metrics/client_metrics.h"
#include "sqlrelay/local_client.h"
#include "sqlrelay/remote_client.h"
#include "support/log_capture.h"
#include "support/pg_fixture.h"

namespace flx::enrich::netclass {
namespace {

using namespace std::chrono_literals;

constexpr int64_t COMPANY = 5, DEVICE = 42;

bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

record::Record flow(const char* src, const char* dst, uint32_t sport, uint32_t dport,
                    uint32_t proto) {
  record::Record r = record::NewFLX();
  in_addr a, b;
  EXPECT_EQ(inet_pton(AF_INET, src, &a), 1);
  EXPECT_EQ(inet_pton(AF_INET, dst, &b), 1);
  r.SetIpv4SrcAddr(ntohl(a.s_addr));
  r.SetIpv4DstAddr(ntohl(b.s_addr));
  r.SetL4SrcPort(sport);
  r.SetL4DstPort(dport);
  r.SetProtocol(proto);
  return r;
}

class NetclassDb : public testsupport::RelayDbSuite {
 protected:
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "PostgreSQL cannot start here: " << why_;
    dbname_ = freshCopy("n");
    auto pool = std::make_shared<sqlrelay::PgPool>(cluster_->Conninfo(dbname_), 2);
    auto poolRW = std::make_shared<sqlrelay::PgPool>(cluster_->Conninfo(dbname_), 2);
    server_ = sqlrelay::NewSQLRelayServer(log_, "127.0.0.1:0", pool, poolRW,
                                          metrics::NewProxyMetrics("1:proxy:2", &registry_),
                                          sqlrelay::RelayKey::Random());
    std::latch ready(1);
    ASSERT_TRUE(server_->Listen(ctx_.get_token(), &ready).ok());
    ready.wait();
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  void exec(const std::string& sql) { testsupport::ExecSQL(cluster_->Conninfo(dbname_), sql); }
  std::shared_ptr<sqlrelay::SQLClient> client(std::string secret = "") {
    if (secret.empty()) secret = server_->SecretFor(COMPANY, DEVICE);
    return sqlrelay::NewRemoteSQLClient(log_, server_->Addr(), 10s, {COMPANY, DEVICE, secret});
  }

  std::string dbname_;
  runtime::Logger log_{runtime::Level::Info};
  metrics::Registry registry_;
  std::stop_source ctx_;
  std::unique_ptr<sqlrelay::Server> server_;
};

TEST_F(NetclassDb, ReloadsFollowTheDatabase) {
  exec(
      "INSERT INTO mn_network_traffic_rule VALUES "
      "(1, 5, '{\"internal_ips\":\"10.0.0.0/8\",\"awsSubnets\":[\"52.0.0.0/8\"]}'),"
      "(2, 6, '{\"internal_ips\":\"0.0.0.0/0\"}');"
      "INSERT INTO mn_custom_application VALUES "
      "(5, '10.0.0.0/8', '6', '5000', NULL, 'billing'),"
      "(5, NULL, '17', '9999', NULL, 'game'),"
      "(6, NULL, '6', '51000', NULL, 'not ours')");
  testsupport::LogCapture cap;
  runtime::ManualClock clock;
  runtime::Random rng(3);
  ClasserOptions o;
  o.clock = &clock;
  o.rng = &rng;
  auto made =
      NewClasser(client(), COMPANY, "router", "", "", nullptr, &log_, NetclassLogPrefix("[t] "), o);
  ASSERT_TRUE(made.ok());
  Classer& cl = **made;
  auto reloadsReach = [&](uint64_t n) {
    return waitFor([&] { return cl.Stats().reloads.load() >= n; });
  };
  const record::Record billing = flow("10.1.1.1", "8.8.8.8", 5000, 51000, 6);
  const record::Record cloud = flow("52.1.1.1", "10.2.2.2", 51000, 51001, 6);
  const record::Record game = flow("1.1.1.1", "2.2.2.2", 9999, 51000, 17);

  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(cl.GetType(billing, 0, 0, "", "").srcType, 20u);  // nothing loaded yet
  clock.Advance(120s);
  ASSERT_TRUE(reloadsReach(1));
  ClassResult r = cl.GetType(billing, 0, 0, "", "");
  EXPECT_EQ(r.srcType, 10u);
  EXPECT_EQ(r.dstType, 20u);
  EXPECT_EQ(r.application, "billing");
  EXPECT_EQ(cl.GetType(cloud, 0, 0, "", "").srcType, 80u);
  EXPECT_EQ(cl.GetType(game, 0, 0, "", "").application, "game");

  // New rows: the next tick's reload takes them.
  exec(
      "UPDATE mn_network_traffic_rule SET rule_set = '{\"internal_ips\":\"8.8.8.0/24\"}' "
      "WHERE id = 1;"
      "UPDATE mn_custom_application SET name = 'billing-v2' WHERE name = 'billing'");
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the ticker
  clock.Advance(90min);
  ASSERT_TRUE(reloadsReach(2));
  r = cl.GetType(billing, 0, 0, "", "");
  EXPECT_EQ(r.srcType, 20u);
  EXPECT_EQ(r.dstType, 10u);
  EXPECT_EQ(r.application, "billing-v2");
  EXPECT_EQ(cl.GetType(cloud, 0, 0, "", "").srcType, 20u);

  // Both queries fail: the sets in use stay.
  exec(
      "ALTER TABLE mn_network_traffic_rule RENAME TO mn_rule_gone;"
      "ALTER TABLE mn_custom_application RENAME TO mn_app_gone");
  clock.Advance(90min);
  ASSERT_TRUE(reloadsReach(3));
  r = cl.GetType(billing, 0, 0, "", "");
  EXPECT_EQ(r.dstType, 10u);
  EXPECT_EQ(r.application, "billing-v2");
  EXPECT_EQ(cl.Stats().ruleFailures.load(), 1u);
  EXPECT_EQ(cl.Stats().appFailures.load(), 1u);

  // And the next good reload is taken again.
  exec(
      "ALTER TABLE mn_rule_gone RENAME TO mn_network_traffic_rule;"
      "ALTER TABLE mn_app_gone RENAME TO mn_custom_application;"
      "DELETE FROM mn_custom_application WHERE company_id = 5 AND name = 'game'");
  clock.Advance(90min);
  ASSERT_TRUE(reloadsReach(4));
  EXPECT_EQ(cl.GetType(game, 0, 0, "", "").application, "distinct");  // 9999/udp by name
  cl.Close();

  const std::string logs = cap.Text();
  for (const char* want : {"[Info] [t] (netclass) Netclass loader, sleeping ",
                           "[Info] [t] (netclass) Added 1 rules for network traffic classification",
                           "[Info] [t] (netclass) 5 Added 3 application sets",
                           "[Error] [t] (netclass) Error pulling latest network ruleset: ",
                           "[Error] [t] (netclass) Error pulling latest custom applications: "}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
}

TEST_F(NetclassDb, ARefusedClientKeepsTheEmptySets) {
  exec("INSERT INTO mn_network_traffic_rule VALUES (1, 5, '{\"internal_ips\":\"10.0.0.0/8\"}')");
  ClasserOptions o;
  o.loader = false;
  auto made =
      NewClasser(client("not the secret"), COMPANY, "router", "", "", nullptr, nullptr, "", o);
  ASSERT_TRUE(made.ok());
  (*made)->doDpdate();
  EXPECT_EQ((*made)->GetType(flow("10.1.1.1", "8.8.8.8", 1, 2, 6), 0, 0, "", "").srcType, 20u);
  EXPECT_EQ((*made)->Stats().ruleFailures.load(), 1u);
  EXPECT_EQ((*made)->Stats().appFailures.load(), 1u);
}

}  // namespace
}  // namespace flx::enrich::netclass
