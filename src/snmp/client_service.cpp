#include "snmp/client_service.h"

#include <thread>

#include "client/client.h"
#include "snmp/poller.h"

namespace flx::snmp {
namespace {

PollSettings settingsOf(const client::ClientSettings& s, const client::ClientEnv& env) {
  PollSettings p;
  p.snmpAddr = s.pollSNMP;
  p.snmpLow = s.snmpLow;
  p.tagUrl = s.tagURL;
  p.snmpCommunity = s.snmpComm;
  p.snmpV3 = s.snmpV3;
  p.snmpIP = s.snmpIP;
  p.maxInterfaceCount = s.snmpMax;
  p.maxInterfaceCountCycle = s.snmpMaxCycle;
  p.timeoutEnv = env.snmpTimeoutEnv;
  p.retryEnv = env.snmpRetryEnv;
  return p;
}

}  // namespace

UploadEnv ClientUploadEnv(client::Client& c, const client::ClientSettings& s,
                          runtime::Logger& log) {
  UploadEnv u;
  u.log = &log;
  u.companyId = c.CompanyId();
  u.deviceId = c.DeviceId();
  u.localProxy = s.localProxy;
  u.credentials = [&c]() {
    client::APICreds a = c.APICredentials();
    APICredentials out;
    if (a.Email) out.email = *a.Email;
    if (a.Token) out.token = *a.Token;
    return out;
  };
  return u;
}

namespace {

PollHost hostOf(client::Client& c, const client::ClientSettings& s, runtime::Logger& log) {
  PollHost h;
  h.log = &log;
  h.companyId = c.CompanyId();
  h.deviceId = c.DeviceId();
  h.metrics = &c.Metrics();
  h.sampleRateMetric = s.sampleRateMetric > 0 ? uint64_t(s.sampleRateMetric) : 1;
  h.columns = c.CustomColumnsRef();
  h.records = &c.SnmpFLX();
  h.clock = c.Env().clock;
  h.tuning.pollSleep = c.Env().snmpPollSleep;
  h.upload = ClientUploadEnv(c, s, log);
  return h;
}

// The upload queue, its worker and the polls of one client.
class Polling final : public client::SnmpPolling {
 public:
  APIQueue snmpChan{API_QUEUE_LEN};
  std::jthread worker;
  std::unique_ptr<SnmpPoller> poller;

  ~Polling() override {
    if (poller) poller->Close();
    snmpChan.Close();
    worker.request_stop();
  }
};

class Service final : public client::SnmpService {
 public:
  explicit Service(PollHostHooks hooks = {}) : hooks_(std::move(hooks)) {}

  runtime::Result<std::unique_ptr<client::SnmpPolling>> StartSNMPPolls(
      client::Client& c, const client::ClientSettings& s, runtime::Logger& log) override {
    auto p = std::make_unique<Polling>();
    PollHost host = hostOf(c, s, log);
    host.uploads = &p->snmpChan;
    if (hooks_) hooks_(c, host);
    if (!s.tagURL.empty()) {
      p->worker =
          std::jthread([upload = host.upload, q = &p->snmpChan, url = s.tagURL + "/"](
                           std::stop_token st) { WriteInterfaceAPIWrapper(upload, *q, url, st); });
    }
    auto poller = snmp::StartSNMPPolls(std::move(host), settingsOf(s, c.Env()));
    if (!poller.ok()) return poller.error();
    p->poller = std::move(poller.value());
    return std::unique_ptr<client::SnmpPolling>(std::move(p));
  }

  runtime::Error CheckSNMP(client::Client& c, const client::ClientSettings& s,
                           runtime::Logger& log) override {
    return snmp::CheckSNMP(hostOf(c, s, log), settingsOf(s, c.Env()));
  }

 private:
  PollHostHooks hooks_;
};

}  // namespace

client::SnmpService& ClientSnmpService() {
  static Service s;
  return s;
}

std::unique_ptr<client::SnmpService> NewClientSnmpService(PollHostHooks hooks) {
  return std::make_unique<Service>(std::move(hooks));
}

}  // namespace flx::snmp
