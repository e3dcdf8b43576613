#include "telemetry/st/client_service.h"

#include <thread>

#include "client/client.h"
#include "snmp/client_service.h"
#include "snmp/uploader.h"
#include "telemetry/st/dialin.h"
#include "telemetry/stv1_config.h"

namespace flx::telemetry::st {
namespace {

constexpr std::string_view PREFIX = "[FLX] ";

// The subscriber with the upload queue and writer of its interface reports. The subscriber goes
// first, so nothing writes to the queue once it closes.
class Subscriber final : public client::STSubscriber {
 public:
  snmp::APIQueue uploads{snmp::API_QUEUE_LEN};
  std::jthread writer;
  std::shared_ptr<const flow::CustomColumn> cols;
  std::unique_ptr<ST> st;

  ~Subscriber() override {
    st.reset();
    uploads.Close();
    writer.request_stop();
  }
};

class Service final : public client::STService {
 public:
  explicit Service(const STWaits& w) : waits_(w) {}

  runtime::Result<std::unique_ptr<client::STSubscriber>> StartST(client::Client& c,
                                                                 const client::ClientSettings& s,
                                                                 runtime::Logger& log) override {
    auto cfg = GetSTCredentials(s.stV1);
    if (s.shardNum != 0 && s.shardNum != 1) {
      if (cfg.ok() && !cfg->dest.empty()) log.Infof(PREFIX, "STv1: not running on this shard");
      return std::unique_ptr<client::STSubscriber>();
    }
    if (!cfg.ok()) {
      log.Errorf(PREFIX, "STv1: Error parsing ST configuration: %v", cfg.error());
      return std::unique_ptr<client::STSubscriber>();
    }
    if (cfg->dest.empty()) return std::unique_ptr<client::STSubscriber>();
    if (s.cType == "st_check") return runtime::Error("ST check not implemented");

    auto sub = std::make_unique<Subscriber>();
    sub->cols = c.CustomColumnsRef();
    STOptions o;
    o.deviceId = s.clientID;
    o.server = cfg->dest;
    o.caCert = cfg->caCert;
    o.clientCert = cfg->clientCert;
    o.clientKey = cfg->clientKey;
    o.username = cfg->username;
    o.password = cfg->password;
    o.generateInterfaces = cfg->generateInterfaces;
    o.plainText = cfg->plainText;
    o.flxChan = &c.StFLX();
    o.snmpChan = &sub->uploads;
    o.customCols = sub->cols.get();
    o.met = &c.Metrics();
    o.log = &log;
    o.logPrefix = "[ST] ";
    o.initialSleep = waits_.initialSleep;
    o.stallTimeout = waits_.stallTimeout;
    o.timing = waits_.timing;
    o.clock = c.Env().clock;
    auto st = RunST(o);  // logs its own failure
    if (!st.ok()) return std::unique_ptr<client::STSubscriber>();
    sub->st = std::move(st.value());
    if (!s.tagURL.empty()) {
      snmp::UploadEnv e = snmp::ClientUploadEnv(c, s, log);
      sub->writer = std::jthread([e, q = &sub->uploads, url = s.tagURL + "/"](std::stop_token t) {
        snmp::WriteInterfaceAPIWrapper(e, *q, url, t);
      });
    }
    return std::unique_ptr<client::STSubscriber>(std::move(sub));
  }

 private:
  STWaits waits_;
};

}  // namespace

client::STService& ClientSTService(const STWaits& w) {
  static Service s(w);
  return s;
}

}  // namespace flx::telemetry::st
