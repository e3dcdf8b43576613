#include "proxy/sql_relay.h"

#include <latch>

namespace flx::sqlrelay {

ProxyRelay::ProxyRelay(runtime::Logger& log, std::shared_ptr<PgPool> pgdb,
                       std::shared_ptr<PgPool> pgdbRW,
                       std::shared_ptr<metrics::ProxyMetrics> metrics, RelayKey key,
                       ServerOptions options)
    : log_(log),
      pgdb_(std::move(pgdb)),
      pgdbRW_(std::move(pgdbRW)),
      metrics_(std::move(metrics)),
      key_(std::move(key)),
      options_(options) {
  // The relay's meters are named for the proxy, as its others are.
  if (options_.metricsId.empty() && metrics_) options_.metricsId = metrics_->mid;
}

ProxyRelay::~ProxyRelay() {
  stop_.request_stop();
  runtime::MutexLock lk(mu_);
  if (server_) server_->Close();
}

runtime::Error ProxyRelay::Listen(const std::string& hostPort) {
  runtime::MutexLock lk(mu_);
  if (server_) return runtime::Error("the SQL relay is already listening");
  auto s = NewSQLRelayServer(log_, hostPort, pgdb_, pgdbRW_, metrics_, key_, options_);
  std::latch ready(1);
  if (auto err = s->Listen(stop_.get_token(), &ready)) return err;
  ready.wait();
  server_ = std::move(s);
  return {};
}

std::string ProxyRelay::Addr() const {
  runtime::MutexLock lk(mu_);
  return server_ ? server_->Addr() : std::string();
}

}  // namespace flx::sqlrelay
