#include "active/service.h"

#include "active/active.h"
#include "client/client.h"
#include "runtime/format.h"

namespace flx::active {

namespace {

class ClientEngine final : public client::ActiveEngine {
 public:
  explicit ClientEngine(std::unique_ptr<Active> a) : a_(std::move(a)) {}
  void Close() override { a_->Close(); }

 private:
  std::unique_ptr<Active> a_;
};

class ClientService final : public client::ActiveService {
 public:
  explicit ClientService(SynagLookup synag = {}) : synag_(std::move(synag)) {}
  runtime::Result<std::unique_ptr<client::ActiveEngine>> NewActiveClient(
      client::Client& c, const client::ClientSettings& s, runtime::Logger& log) override {
    const std::string prefix = runtime::Sprintf("%s(active client) ", runtime::LOG_PREFIX);
    ActiveClientArgs a;
    a.deviceId = c.DeviceId();
    a.protocol = s.activeProto;
    a.servers = s.activeServers;
    a.maxSpeed = s.activeMaxSpeed;
    a.bounds.geoUrl = s.activeGeoUrl;
    a.raw = c.DialoutPkts();
    a.records = &c.ActiveFLX();
    a.enrich = &c.EnrichFLX();
    a.columns = c.CustomColumnsRef();
    a.clientId = c.BaseID();
    if (synag_) {
      SynagSource src = synag_(c);
      a.sqlClient = std::move(src.sql);
      a.agents = std::move(src.agents);
    }
    auto e = flx::active::NewActiveClient(a, log, prefix, [&log, prefix](std::string_view what) {
      log.Warnf(prefix, "%s measurements are not built yet: not started", what);
    });
    if (!e.ok()) return e.error();
    return std::unique_ptr<client::ActiveEngine>(
        std::make_unique<ClientEngine>(std::move(e.value())));
  }

 private:
  SynagLookup synag_;
};

class ServerRun final : public proxy::ActiveServerRun {
 public:
  explicit ServerRun(std::unique_ptr<Active> a) : a_(std::move(a)) {}
  ~ServerRun() override { a_->Close(); }

 private:
  std::unique_ptr<Active> a_;
};

class ServerService final : public proxy::ActiveServerService {
 public:
  runtime::Result<std::unique_ptr<proxy::ActiveServerRun>> NewActiveServer(
      const std::string& listen, runtime::Logger& log) override {
    const std::string prefix = runtime::Sprintf("%s(active server) ", runtime::LOG_PREFIX);
    auto e = flx::active::NewActiveServer(listen, 1, 50000, false, nullptr, nullptr, log, prefix);
    if (!e.ok()) return e.error();
    return std::unique_ptr<proxy::ActiveServerRun>(
        std::make_unique<ServerRun>(std::move(e.value())));
  }
};

}  // namespace

client::ActiveService& ClientActiveService() {
  static ClientService s;
  return s;
}

std::unique_ptr<client::ActiveService> NewClientActiveService(SynagLookup synag) {
  return std::make_unique<ClientService>(std::move(synag));
}

proxy::ActiveServerService& ProxyActiveService() {
  static ServerService s;
  return s;
}

}  // namespace flx::active
