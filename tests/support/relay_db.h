// The SQL relay on a real database for the tests of the in-house services: a throwaway
// PostgreSQL cluster (postgres.h) with the relay tests' schema fixture, a fresh copy of it per
// test, the relay server on loopback and a remote client of one company and device, as an
// in-house client reaches its settings.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "runtime/logger.h"
#include "sqlrelay/remote_client.h"
#include "sqlrelay/server.h"
#include "support/postgres.h"

namespace flx::testsupport {

class RelayDb {
 public:
  // Starts the cluster and loads the fixture once per process; null (with *why) when
  // PostgreSQL cannot run here.
  static RelayDb* Shared(std::string* why);

  // A fresh database from the fixture, its relay server and a client of (company, device).
  struct Test {
    std::string conninfo;
    std::shared_ptr<metrics::ProxyMetrics> metrics;
    std::unique_ptr<sqlrelay::Server> server;
    std::shared_ptr<sqlrelay::RemoteSQLClient> client;
    std::stop_source ctx;
    ~Test();
    // Runs SQL on the test's database (an exception fails the test).
    void Exec(const std::string& sql) const;
  };
  std::unique_ptr<Test> NewTest(runtime::Logger& log, int64_t companyId, int64_t deviceId,
                                runtime::Duration requestTimeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<PgCluster> cluster_;
  metrics::Registry registry_;
  int tests_ = 0;
};

}  // namespace flx::testsupport
