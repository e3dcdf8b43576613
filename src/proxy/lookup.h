// The proxy's device lookup through the service's API: the device behind a sending address or a
// posted device id, kept as an AgentDevice, and a configuration poller that every 20 minutes
// re-reads the devices of running children and closes the children of a device whose settings
// changed (its next packet then starts a child with the new settings).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "proxy/device.h"
#include "proxy/snmp_file.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/random.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

// Proxy-wide settings that every child's command line needs; fixed at construction.
struct AgentConfig {
  std::string geo, servers, metrics, log_level, tag_url, origApi, email, pass, healthcheck,
      localProxy;
  int64_t num_http_send = 0, max_http_send = 0;
  bool smallGeo = false, stdout_ = false, syslog = false, realtime = false;
  std::string proxySNMP, forkedPPROFHost, tlsCertFile, tlsKeyFile, tlsCAFile, ipMaskFile,
      deviceStatTarget, deviceStatCredUrl, dnsResolv, rpki, syslogConfig;
  bool activeOnly = false;
  std::string activeProto, activeServers;
  double activeMaxSpeed = 0;
  std::string activeGeoUrl;
  std::string dialoutServer, teeTraffic, httpUDR;
  int64_t sampleRateMetric = 0;
  std::string myNetwork;
  // The per-device SNMP file, or none.
  std::shared_ptr<const SnmpSettings> watcher;
  // The program the children run (the proxy's own executable) and the proxy's environment,
  // in its order, which every child inherits (secrets of the proxy's own included).
  std::string executable;
  std::vector<std::string> environ;
  // The profiling address of each child (PPROF_BIND_ADDR) is set only when it cannot collide
  // with the child's health port; the assembly decides.
  bool childPprof = false;
  // The secret a child presents to the proxy's SQL relay for its own company and device, handed
  // over in its environment (TW_SQL_RELAY_SECRET); none when the proxy runs no relay.
  std::function<std::string(int64_t company, int64_t device)> relaySecret;
};

// The remap table: a sending address (or device id) to the text to look up instead.
class Remapper {
 public:
  virtual ~Remapper() = default;
  // The replacement, or the text itself.
  virtual std::string Remap(const std::string& text) const = 0;
};

class AgentLookup;

// One device as the API returned it.
class AgentDevice final : public DeviceInfo {
 public:
  AgentDevice(api::DeviceRecord rec, std::shared_ptr<const AgentConfig> cfg, std::string sending)
      : rec_(std::move(rec)), cfg_(std::move(cfg)), sending_(std::move(sending)) {}
  int64_t CompanyID() const override { return rec_.Company_ID; }
  int64_t DeviceID() const override { return rec_.Device_ID; }
  std::string DeviceName() const override { return rec_.Device_Name; }
  std::string DeviceTee() const override { return cfg_->teeTraffic; }
  std::string FlowType() const override { return rec_.FlowType(); }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return rec_.PlanMaxFps; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return 0; }
  std::string Sending() const override { return sending_; }
  runtime::Result<ChildCommand> Cmdline(const std::string& host, int port,
                                        const std::string& flowType, int shard) const override;

  const api::DeviceRecord& Record() const { return rec_; }
  const AgentConfig& Config() const { return *cfg_; }

 private:
  api::DeviceRecord rec_;
  std::shared_ptr<const AgentConfig> cfg_;
  std::string sending_;
};

struct AgentLookupOptions {
  api::Endpoint endpoint;  // base URL, the proxy's credentials, outbound proxy, TLS
  int64_t siteId = 0;
  AgentConfig config;
  LauncherControl* launcher = nullptr;       // none: the poller finds no running children
  std::shared_ptr<const Remapper> remapper;  // none: no remapping
  runtime::Duration pollPeriod = std::chrono::minutes(20);
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
};

class AgentLookup final : public Lookup {
 public:
  // Starts the configuration poller.
  AgentLookup(runtime::Logger& log, AgentLookupOptions opts);
  ~AgentLookup() override;
  AgentLookup(const AgentLookup&) = delete;
  AgentLookup& operator=(const AgentLookup&) = delete;

  Answer GetDeviceByIP(const std::string& addr, bool skipQuotaCheck) override;
  // A device id that is not all digits is not looked up. With both credentials of a post given
  // (and not the placeholder), the lookup is made with them, so a post can only reach devices
  // of the account it authenticates as.
  Answer GetDeviceByID(const std::string& id, const std::string& apiEmail,
                       const std::string& apiToken, bool skipQuotaCheck) override;

  // Replaces the remap table (the file watcher calls this).
  void SetRemapper(std::shared_ptr<const Remapper> r);
  std::shared_ptr<const AgentConfig> Config() const { return cfg_; }
  // One pass of the configuration poller (the poller calls it on each tick).
  void PollOnce();

 private:
  Answer getOne(const std::string& text, const api::Endpoint& ep);
  void poll(std::stop_token st);

  runtime::Logger& log_;
  // A poster may name any id it likes: the first refusal of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> badIds_;
  AgentLookupOptions opts_;
  std::shared_ptr<const AgentConfig> cfg_;
  mutable runtime::Mutex remapMu_;
  std::shared_ptr<const Remapper> remapper_ FLX_GUARDED_BY(remapMu_);
  runtime::Mutex prevEdateMux_;
  std::map<std::string, runtime::TimePoint> prevEdate_ FLX_GUARDED_BY(prevEdateMux_);
  std::jthread poller_;
};

// The child's -type for a flow type of the API ("netflow.v9" -> "v9"), or nullopt.
std::optional<std::string> ChildType(const std::string& flowType);

// True when s is one or more ASCII digits.
bool AllDigits(std::string_view s);

}  // namespace flx::proxy
