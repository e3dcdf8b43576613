// What the entry needs of the modules it wires together. Each mode reaches its implementation
// through one of these small interfaces, so the real client, proxy, API client and health port
// plug in without changes to the entry, and tests plug in doubles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::cmd {

// API credentials and transport settings of every API call.
struct ApiAuth {
  std::string api;  // base URL
  std::string email;
  std::string token;
  std::string local_proxy;  // outbound proxy, may be empty
  // Client certificate, key and CA; set only when -tls_ca_file is given.
  std::string tls_cert_file, tls_key_file, tls_ca_file;
};

// What the entry reads of a device returned by the API.
struct DeviceLimits {
  int64_t max_flow_rate = 0;      // replaces -max
  int64_t max_big_flow_rate = 0;  // replaces -max_big
};

// A device of the account's device list (for the bootstrap of listed devices).
struct ListedDevice {
  std::string id;
  std::string device_name;
  std::vector<std::string> sending_ips;
};

class ApiService {
 public:
  virtual ~ApiService() = default;
  // Succeeds only when the API accepts the credentials (a 2xx answer).
  virtual runtime::Error ValidateAPICreds(const ApiAuth& auth, runtime::Logger& log) = 0;
  // found is false when the API returned no device.
  struct Lookup {
    bool found = false;
    DeviceLimits limits;
  };
  virtual runtime::Result<Lookup> GetDeviceByID(const ApiAuth& auth, const std::string& id,
                                                runtime::Logger& log) = 0;
  virtual runtime::Result<std::vector<ListedDevice>> GetAllDevicesInfo(const ApiAuth& auth,
                                                                       runtime::Logger& log) = 0;
};

using StatusFn = std::function<std::string()>;
using CommandFn = std::function<std::string(std::string_view)>;

// The health and command port. Serve runs on the caller's thread, opens the port after
// `delay`, and returns only when it cannot bind or when `stop` is requested: then the port never
// opens, or closes at once and answers nothing more (the entry stops it on a fatal error).
class HealthPort {
 public:
  virtual ~HealthPort() = default;
  virtual void Serve(const std::string& host, bool reuse_port, std::chrono::milliseconds delay,
                     StatusFn status, CommandFn command, runtime::Logger& log,
                     std::stop_token stop) = 0;
};

// A device client for client mode.
class ClientRunner {
 public:
  virtual ~ClientRunner() = default;
  virtual runtime::Error Connect(const std::vector<std::string>& servers, const std::string& listen,
                                 const std::string& host, int64_t port, bool update_on_restart) = 0;
  // Blocks while the client runs; returns after Close, or with the error that ended it.
  virtual runtime::Error Run() = 0;
  // Stops the client and returns when it has stopped. May be called from another thread at any
  // time after Connect; when Run has not yet started the pipeline, Close waits for that first.
  virtual void Close() = 0;
  virtual std::string GetStatus() = 0;
  virtual std::string HandleCmd(std::string_view line) = 0;
};

// How the entry asks for a client: the flags, plus the values that differ between client mode
// and the SNMP test.
struct ClientOptions {
  std::string flow_type;             // -type, or "snmp_check" for the SNMP test
  std::vector<std::string> servers;  // the flow-server list
  int64_t sample_rate = 0;
  std::string st_v1;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // A client, or (for the flow type "snmp_check") a null client after a successful check.
  virtual runtime::Result<std::unique_ptr<ClientRunner>> NewClient(const Flags& flags,
                                                                   const ClientOptions& opts,
                                                                   runtime::Logger& log) = 0;
};

// Values the proxy entry derives from the flags before it builds the proxy.
struct ProxySettings {
  std::string proxy_ip;     // -proxy_host, else -host
  std::string proxy_snmp;   // -proxy_snmp, else -host
  std::string listen_addr;  // "-host:-port"
  // How often the remap and SNMP files are looked at, and the bootstrap's wait.
  std::chrono::milliseconds file_watch{60000};
  std::chrono::milliseconds bootstrap_wait{3000};
  std::chrono::milliseconds child_stop{35000};  // a stopped child's time to drain
};

struct ProxyRunArgs {
  std::string listen_addr;
  std::string http;
  int64_t relay_port = 0;
  std::string relay_host;
  int64_t rcvbuf_size = 0;
  int64_t tcp_port = 0;
  std::string st_tcp_bind;
  std::string st_udp_bind;
};

class ProxyRunner {
 public:
  virtual ~ProxyRunner() = default;
  // Binds the flow and dial-out sockets, starts the listener tasks and returns.
  virtual runtime::Error Run(const ProxyRunArgs& args) = 0;
  virtual std::string GetStatus() = 0;
  // Runs the early start of listed devices (a task of its own; returns at once).
  virtual void Bootstrap(const std::string& device_ids, const std::vector<ListedDevice>& devices,
                         const std::string& metrics_proxy_addr) = 0;
};

class ProxyFactory {
 public:
  virtual ~ProxyFactory() = default;
  virtual runtime::Result<std::unique_ptr<ProxyRunner>> NewProxyFromAPI(
      const Flags& flags, const ProxySettings& settings, runtime::Logger& log) = 0;
};

// CPU and heap profiling toggled by SIGUSR2.
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual runtime::Error Start(const std::string& id, runtime::Logger& log) = 0;
  virtual runtime::Error Stop(const std::string& id, runtime::Logger& log) = 0;
};

// Everything the entry wires together.
struct Modes {
  ApiService* api = nullptr;
  HealthPort* health = nullptr;
  ClientFactory* clients = nullptr;
  ProxyFactory* proxies = nullptr;
  Profiler* profiler = nullptr;
  // Hands the Kafka partition table to the messaging layer (optional).
  std::function<void(const std::map<std::string, uint32_t>&)> init_partitions;
  // Puts the handoff layer in its no-handoff state (optional).
  std::function<void(runtime::Logger&, const std::string& proxy_id, const std::string& socket)>
      no_handoff;
};

}  // namespace flx::cmd
