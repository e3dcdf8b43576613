// Early start of listed devices (-bootstrap_devices) and the metrics relay (-http_udr "auto").
//
// Bootstrap: a device's child normally starts with the device's first flow datagram. For the
// listed devices (ids separated by commas; 0 lists every device that has a sending address)
// the bootstrap waits a moment after start and then hands the forwarder one synthetic
// datagram per device, from the device's first sending address (port 0): 4096 bytes, version
// 21 in its first two bytes ("internal" to flow-type detection), zeros after. The forwarder
// makes the device's sender and the sender launches the child, as for real flow.
//
// Metrics relay: HTTP on the proxy's flow address (TCP), each request relayed to "/expo" of one
// device's child, chosen by the query parameter "name" (a bootstrapped device's name) or "id"
// (a device id); "name" wins. The child's address comes from the forwarder's client lines and is
// remembered until relaying to it fails. Request heads and bodies, replies and the time a
// relayed exchange may take are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "proxy/device.h"
#include "proxy/source.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace flx::proxy {

// A device of the API's device list, as the bootstrap uses it.
struct BootDevice {
  std::string DeviceIDBase;  // the id as decimal text
  std::string Device_Name;
  std::vector<std::string> DeviceIPs;  // sending addresses; the first is used
};

// The bootstrap datagram: 4096 bytes, 0x00 0x15 first, zeros after.
Packet BootstrapDatagram();

// What the listed ids select: device id -> "first sending address:0", device name -> id.
// Ids that do not read as numbers, or name no device with a sending address, are logged and
// skipped.
struct BootPlan {
  std::map<int64_t, std::string> deviceIPs;
  std::map<std::string, int64_t> deviceNameToID;
};
BootPlan PlanBootstrap(runtime::Logger& log, const std::string& idsBasic,
                       const std::vector<BootDevice>& companyDevices);

using ForwardFn = std::function<void(const SourceAddr& from, Packet data, bool isRelay)>;
using ClientsFn = std::function<std::vector<std::string>()>;

// The device id and the child's UDP address of one forwarder client line
// ("* company:device:shard: source -> host [host:port] (...)"), or nullopt for a line without a
// connected UDP child.
std::optional<std::pair<int64_t, std::string>> ChildOfClientLine(const std::string& line);

struct MetricsRelayOptions {
  size_t maxBody = 16u << 20;  // request and reply bodies
  std::chrono::seconds readTimeout{30}, writeTimeout{30};
  std::chrono::seconds childTimeout{30};  // connecting to and hearing from the child
};

class MetricsRelay {
 public:
  // Listens on `listenHost` ("host:port", TCP); logs "Metrics proxy Listening on: http://%s"
  // and serves on a task of its own. A listen failure is logged ("Error listening proxy: %v")
  // and returned.
  static runtime::Result<std::unique_ptr<MetricsRelay>> Start(
      runtime::Logger& log, const std::string& listenHost,
      std::map<std::string, int64_t> deviceNameToID, ClientsFn getClients,
      MetricsRelayOptions opts = {});
  ~MetricsRelay();  // Close
  MetricsRelay(const MetricsRelay&) = delete;
  MetricsRelay& operator=(const MetricsRelay&) = delete;

  int Port() const { return port_; }
  void Close();

 private:
  MetricsRelay(runtime::Logger& log, std::map<std::string, int64_t> names, ClientsFn clients,
               MetricsRelayOptions opts);
  void handle(const httplib::Request& req, httplib::Response& res);
  int64_t requestedId(const httplib::Request& req, std::string& name) const;
  std::string childOf(int64_t id);

  runtime::Logger& log_;
  const std::map<std::string, int64_t> deviceNameToID_;
  const ClientsFn getClients_;
  const MetricsRelayOptions opts_;
  runtime::SharedMutex mux_;
  std::map<int64_t, std::string> clientMap_ FLX_GUARDED_BY(mux_);
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread task_;
};

struct BootstrapOptions {
  std::chrono::milliseconds wait{3000};  // between start and the datagrams
  MetricsRelayOptions relay;
};

// Runs the bootstrap on a task of its own: plans, waits, hands the datagrams to `fwd` back to
// back, then, when `listenHost` is not empty, starts the metrics relay, which runs until the
// bootstrap is destroyed.
class Bootstrapper {
 public:
  Bootstrapper(runtime::Logger& log, std::string idsBasic, std::vector<BootDevice> devices,
               ForwardFn fwd, ClientsFn getClients, std::string listenHost,
               BootstrapOptions opts = {});
  ~Bootstrapper();  // stops the wait, closes the relay, joins
  Bootstrapper(const Bootstrapper&) = delete;
  Bootstrapper& operator=(const Bootstrapper&) = delete;

  // Datagrams handed to the forwarder so far.
  size_t Booted() const { return booted_.load(); }
  // The relay once it runs (null before, or when none was asked for or it could not listen).
  MetricsRelay* Relay() const { return relay_.load(); }

 private:
  void run(std::stop_token st, std::string idsBasic, std::vector<BootDevice> devices);

  runtime::Logger& log_;
  const ForwardFn fwd_;
  const ClientsFn getClients_;
  const std::string listenHost_;
  const BootstrapOptions opts_;
  std::atomic<size_t> booted_{0};
  std::unique_ptr<MetricsRelay> relayOwned_;
  std::atomic<MetricsRelay*> relay_{nullptr};
  std::jthread task_;
};

}  // namespace flx::proxy
