#include "telemetry/expo/client_service.h"

#include "client/client.h"
#include "telemetry/expo/http_listen.h"

namespace flx::telemetry::expo {

namespace {

class Listener final : public client::ExpoListener {
 public:
  explicit Listener(std::unique_ptr<HttpListen> l) : l_(std::move(l)) {}
  void Start() override { l_->Start(); }
  void Stop() override { l_->Stop(); }

 private:
  std::unique_ptr<HttpListen> l_;
};

class Service final : public client::ExpoService {
 public:
  runtime::Result<std::unique_ptr<client::ExpoListener>> NewExpoListen(
      client::Client& c, const client::ClientSettings& s, runtime::Logger& log) override {
    HttpListenOptions o;
    o.clientId = s.clientID;
    o.registry = c.Env().registry;
    // A client without custom columns has no dictionary: no ids are looked up.
    const flow::CustomColumn* cols = &c.CustomColumns();
    if (cols->Dump().empty()) cols = nullptr;
    auto l = HttpListen::NewHttpListen(s.httpUDR, &c.SnmpFLX(), cols, c.Metrics().Pkts, log,
                                       static_cast<uint64_t>(s.sampleRateMetric), std::move(o));
    if (!l.ok()) return l.error();
    return std::unique_ptr<client::ExpoListener>(new Listener(std::move(l.value())));
  }
};

}  // namespace

client::ExpoService& ClientExpoService() {
  static Service s;
  return s;
}

}  // namespace flx::telemetry::expo
