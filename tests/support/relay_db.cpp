#include "support/relay_db.h"

#include <latch>

#include "sqlrelay/local_client.h"
#include "support/pg_fixture.h"

namespace flx::testsupport {

RelayDb* RelayDb::Shared(std::string* why) {
  static std::string reason;
  // Destroyed at exit, which stops the cluster and removes its directory.
  static std::unique_ptr<RelayDb> db = []() -> std::unique_ptr<RelayDb> {
    auto d = std::make_unique<RelayDb>();
    d->cluster_ = PgCluster::Start(&reason);
    if (!d->cluster_) return nullptr;
    reason = LoadRelayFixture(*d->cluster_);
    if (!reason.empty()) return nullptr;
    return d;
  }();
  if (!db && why) *why = reason;
  return db.get();
}

std::unique_ptr<RelayDb::Test> RelayDb::NewTest(runtime::Logger& log, int64_t companyId,
                                                int64_t deviceId,
                                                runtime::Duration requestTimeout) {
  auto t = std::make_unique<Test>();
  const std::string name = "t" + std::to_string(++tests_);
  CopyRelayFixture(*cluster_, name);
  t->conninfo = cluster_->Conninfo(name);
  t->metrics = metrics::NewProxyMetrics("1:proxy:" + name, &registry_);
  auto pool = std::make_shared<sqlrelay::PgPool>(t->conninfo, 4);
  auto poolRW = std::make_shared<sqlrelay::PgPool>(t->conninfo, 4);
  t->server = sqlrelay::NewSQLRelayServer(log, "127.0.0.1:0", pool, poolRW, t->metrics,
                                          sqlrelay::RelayKey::Random());
  std::latch ready(1);
  if (t->server->Listen(t->ctx.get_token(), &ready)) return nullptr;
  ready.wait();
  t->client = sqlrelay::NewRemoteSQLClient(
      log, t->server->Addr(), requestTimeout,
      {companyId, deviceId, t->server->SecretFor(companyId, deviceId)});
  return t;
}

RelayDb::Test::~Test() {
  if (server) server->Close();
}

void RelayDb::Test::Exec(const std::string& sql) const { ExecSQL(conninfo, sql); }

}  // namespace flx::testsupport
