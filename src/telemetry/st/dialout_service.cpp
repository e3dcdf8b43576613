#include "telemetry/st/dialout_service.h"

#include <thread>

#include "client/client.h"
#include "snmp/client_service.h"
#include "snmp/uploader.h"
#include "telemetry/st/dialout.h"
#include "telemetry/stv1_config.h"

namespace flx::telemetry::st {
namespace {

// The receiver, its task, and the upload queue with its worker.
class Running final : public client::DialoutReceiver {
 public:
  snmp::APIQueue snmpChan{snmp::API_QUEUE_LEN};
  std::jthread worker;
  std::unique_ptr<DialoutServer> server;
  std::jthread task;

  void Close() override {
    if (server) server->Close();
  }
  ~Running() override {
    Close();
    snmpChan.Close();  // a report waiting for room gives up
    if (task.joinable()) task.join();
    worker.request_stop();
  }
};

class Service final : public client::DialoutService {
 public:
  std::string Target(const client::ClientSettings& s) override {
    if (!s.dialoutServer.empty()) return s.dialoutServer;
    if (s.stV1.empty() || s.stV1 == "{}") return "";
    auto cfg = GetSTCredentials(s.stV1);  // its errors are the telemetry step's to log
    return cfg.ok() ? cfg.value().dialoutServer : "";
  }

  runtime::Result<std::unique_ptr<client::DialoutReceiver>> StartDialout(
      client::Client& c, const client::ClientSettings& s, const std::string& target,
      runtime::Logger& log) override {
    auto r = std::make_unique<Running>();
    DialoutSettings d;
    d.rawChan = c.DialoutPkts();
    d.flxChan = &c.StFLX();
    d.snmpChan = &r->snmpChan;
    d.customCols = c.CustomColumnsRef();
    d.metrics = &c.Metrics();
    d.log = &log;
    d.sampleRate = s.sampleRateMetric > 0 ? uint64_t(s.sampleRateMetric) : 1;
    d.clock = c.Env().clock;
    d.period = c.Env().dialoutPeriod;
    d.clientId = s.clientID;
    d.registry = c.Env().registry;
    if (!s.stV1.empty() && s.stV1 != "{}") {
      auto cfg = GetSTCredentials(s.stV1);
      if (cfg.ok()) d.generateInterfaces = cfg.value().generateInterfaces;
    }
    if (!s.tagURL.empty()) {
      snmp::UploadEnv u = snmp::ClientUploadEnv(c, s, log);
      d.interfaceLookupFunc = [u, list = s.tagURL]() {
        return snmp::getCurrentInterfaces(u, list);
      };
      r->worker = std::jthread([u, q = &r->snmpChan, url = s.tagURL + "/"](std::stop_token st) {
        snmp::WriteInterfaceAPIWrapper(u, *q, url, st);
      });
    }
    auto server = NewDialoutServer(target, std::move(d));
    if (!server.ok()) return server.error();
    r->server = std::move(server.value());
    r->task = std::jthread([srv = r->server.get()] { srv->Run(); });
    return std::unique_ptr<client::DialoutReceiver>(std::move(r));
  }
};

}  // namespace

client::DialoutService& ClientDialoutService() {
  static Service s;
  return s;
}

}  // namespace flx::telemetry::st
