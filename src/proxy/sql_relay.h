// The SQL relay as the proxy runs it: plugs into ProxyParts::sqlRelay. Listen (called by
// Proxy::Run with the relay address) builds the relay server on the two database pools and
// starts it; it stops when this object goes. SecretFor gives the secret the launcher hands to
// a child in SECRET_ENV.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "proxy/proxy.h"
#include "runtime/thread_annotations.h"
#include "sqlrelay/local_client.h"

namespace flx::sqlrelay {

class ProxyRelay final : public proxy::SqlRelayServer {
 public:
  // metrics may be null (the leader counters are then not kept); its id names the relay's
  // meters unless the options name them.
  ProxyRelay(runtime::Logger& log, std::shared_ptr<PgPool> pgdb, std::shared_ptr<PgPool> pgdbRW,
             std::shared_ptr<metrics::ProxyMetrics> metrics, RelayKey key = RelayKey::Random(),
             ServerOptions options = {});
  ~ProxyRelay() override;

  runtime::Error Listen(const std::string& hostPort) override;
  std::string SecretFor(int64_t companyId, int64_t deviceId) const override {
    return key_.SecretFor(companyId, deviceId);
  }
  // The address listened on; empty before Listen.
  std::string Addr() const;

 private:
  runtime::Logger& log_;
  std::shared_ptr<PgPool> pgdb_, pgdbRW_;
  std::shared_ptr<metrics::ProxyMetrics> metrics_;
  RelayKey key_;
  ServerOptions options_;
  mutable runtime::Mutex mu_;
  std::stop_source stop_;
  std::unique_ptr<Server> server_ FLX_GUARDED_BY(mu_);
};

}  // namespace flx::sqlrelay
