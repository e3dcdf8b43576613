// LocalSQLClient: the SQLClient that runs the queries on the service's PostgreSQL database,
// built only by the relay server of the proxy. Every query binds its values as positional
// parameters; LIKE patterns that mean an underscore escape it. Two statements are kept (the
// flow-server assignment and the task update, on the read-write pool); every other query is
// prepared, run and discarded per call. Safe for concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "metrics/client_metrics.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "sqlrelay/pool.h"
#include "sqlrelay/server.h"

namespace flx::sqlrelay {

class LocalSQLClient final : public RelayBackend {
 public:
  LocalSQLClient(runtime::Logger& log, std::shared_ptr<PgPool> pgdb, std::shared_ptr<PgPool> pgdbRW,
                 std::shared_ptr<metrics::ProxyMetrics> metrics,
                 const runtime::Clock& clock = runtime::SystemClock());  // outlives the client

  FLX_SQLCLIENT_OVERRIDES;  // the operations of SQLClient (types.h)
  runtime::Error UpdateSynthTaskFlowTimeOf(uint32_t deviceId, const SynthInfo& task) override;
  // Writes the counts of its lines whose minute has passed (at once, rather than within the
  // second the process's summary thread takes).
  void FlushLogs();

 private:
  runtime::Error updateSynth(const SynthInfo& task, const uint32_t* deviceId);

  runtime::Logger& log_;
  std::shared_ptr<PgPool> pgdb_, pgdbRW_;
  std::shared_ptr<metrics::ProxyMetrics> metrics_;
  const runtime::Clock& clock_;  // the present of the leader query, the minutes of its lines

  // Every line of a query is written for a request (or a row) that a client asks for, or that
  // the database's state brings, as often as they come: each format at most once a minute with
  // a count (runtime/log_limit.h), the minutes on clock_.
  runtime::LimitedLogSet lines_{log_, &clock_};
};

std::unique_ptr<LocalSQLClient> NewLocalSQLClient(runtime::Logger& log,
                                                  std::shared_ptr<PgPool> pgdb,
                                                  std::shared_ptr<PgPool> pgdbRW,
                                                  std::shared_ptr<metrics::ProxyMetrics> metrics);

// The relay server of the proxy: a LocalSQLClient on the two pools behind a Server on the
// listen address (loopback or a unix socket).
std::unique_ptr<Server> NewSQLRelayServer(runtime::Logger& log, std::string listenAddress,
                                          std::shared_ptr<PgPool> pgdb,
                                          std::shared_ptr<PgPool> pgdbRW,
                                          std::shared_ptr<metrics::ProxyMetrics> metrics,
                                          RelayKey key, ServerOptions options = {});

// The custom-application rules of one row: every combination of the comma-separated
// addresses (outermost), protocols, ports and AS numbers.
std::vector<ApplicationIdent> processCustomApps(const std::string& ipRange,
                                                const std::string& protocol,
                                                const std::string& port, const std::string& asn,
                                                const std::string& name);

// A timestamp as PostgreSQL prints it ("2024-01-02 03:04:05.123456+00", offset optional).
runtime::Result<gob::Time> ParsePgTimestamp(std::string_view text);
// A point in time as a timestamptz literal ("2024-01-02 03:04:05.123456+00").
std::string FormatPgTimestamp(const gob::Time& t);

}  // namespace flx::sqlrelay
