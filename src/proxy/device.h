// What the proxy's parts see of each other: the device as the API describes it, the device
// lookup, a source waiting for its device, and the per-device sender with its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/source.h"
#include "runtime/queue.h"
#include "runtime/result.h"

namespace flx::proxy {

// The placeholder the HTTP ingest puts in place of credentials a post did not carry.
inline constexpr const char* NOT_FILLED_IN = "NOT_FILLED_IN";

// A packet on its way through the proxy: a datagram's bytes or a posted body. Owned by whoever
// holds it; handed on by moving.
using Packet = std::string;
// The bytes of packets or posts one queue of the proxy may hold besides its count of them (as
// the client's per flow-server URL): 10000 posts of up to 16 MiB would otherwise be 160 GB.
inline constexpr uint64_t QUEUE_BYTES = uint64_t(64) << 20;
inline uint64_t PacketSize(const Packet& p) { return p.size(); }
// How far above the proxy's other threads its datagram threads run (the flow socket's reader
// and the limiters' task) where the system lets it raise them (CAP_SYS_NICE): every device's
// datagrams pass through those two threads, and on a busy machine (a thousand children, other
// work beside them) a wait of theirs overflows the flow socket, losing flows of every device.
inline constexpr int DATAGRAM_THREAD_BOOST = 10;

inline std::span<const uint8_t> PacketBytes(const Packet& p) {
  return {reinterpret_cast<const uint8_t*>(p.data()), p.size()};
}

// The view of a device that client ids need.
class IDable {
 public:
  virtual ~IDable() = default;
  virtual int64_t CompanyID() const = 0;
  virtual int64_t DeviceID() const = 0;
  virtual std::string DeviceName() const = 0;
};

// How a child client is started: the program, its arguments (without the program name) and its
// environment ("NAME=value", a later entry of a name taking effect over an earlier one).
struct ChildCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// A device as the senders, the launcher and the client ids see it.
class DeviceInfo : public IDable {
 public:
  // The child's command for listening on host:port with the given flow type.
  virtual runtime::Result<ChildCommand> Cmdline(const std::string& host, int port,
                                                const std::string& flowType, int shard) const = 0;
  virtual std::string DeviceTee() const = 0;
  // The flow type the device is configured with ("" or "auto": detect it).
  virtual std::string FlowType() const = 0;
  virtual bool IsSharedFPSPlan() const = 0;
  virtual int64_t MaxFps() const = 0;
  virtual int MaxShards() const = 0;
  virtual int64_t PlanID() const = 0;
  // The text the device was looked up by (after remapping).
  virtual std::string Sending() const = 0;
};

// Finding a device by the address it sends from, or by the id a post names.
class Lookup {
 public:
  struct Answer {
    std::shared_ptr<const DeviceInfo> device;
    bool found = false;
    runtime::Error err;
  };
  virtual ~Lookup() = default;
  virtual Answer GetDeviceByIP(const std::string& addr, bool skipQuotaCheck) = 0;
  // With a post's own credentials when both are given, else with the proxy's.
  virtual Answer GetDeviceByID(const std::string& id, const std::string& apiEmail,
                               const std::string& apiToken, bool skipQuotaCheck) = 0;
};

// A source that has no sender yet, with the packet that made it known.
struct FailPair {
  std::optional<SourceAddr> Addr;  // none for an HTTP source
  Packet Data;
  std::string SourceKey;  // the exact key (SourceAddr::UdpKey or HttpKey)
  std::string MapKey;     // the id text: the IP text, or HttpMapKey; the sender's id
  std::string Key;        // HTTP: the request's key
  std::string ApiEmail, ApiPass;
  bool SkipQuotaCheck = false;
};

// A sender's end report.
struct Exit {
  std::string Id;         // the sender's id (MapKey)
  std::string SourceKey;  // the key it was created under
  bool Fail = false;
};

// The per-device sender: detection, launch of the child, limiter and delivery.
class Sender {
 public:
  virtual ~Sender() = default;
  // Hands packets over without waiting; the sender counts what it cannot take. Clears `run`.
  virtual void Send(std::vector<Packet>& run) = 0;
  // Another address of the same device (an alias); may wait while the sender is busy.
  virtual void NewIP(const SourceAddr& addr) = 0;
  virtual bool IsHTTP() const = 0;
  // The internal client id of the sender's device.
  virtual std::string DeviceID() const = 0;
  virtual void Close() = 0;
  // One status line: "* %s (In1: %f, Out1: %f, In15: %f, Out15: %f). Last seen %v. Sources: %s".
  virtual std::string GetClientInfo() = 0;
};

// Where every sender reports its end.
using ExitQueue = runtime::BlockingQueue<Exit>;

// What a new sender is made from.
struct SenderArgs {
  std::optional<SourceAddr> addr;  // none for an HTTP source
  std::string id;                  // the source's MapKey
  std::string sourceKey;
  std::shared_ptr<const DeviceInfo> device;
  int64_t maxHttpOutstanding = 0;
  bool isRelay = false;
};

class SenderFactory {
 public:
  virtual ~SenderFactory() = default;
  // The sender reports its end (once) on `exits`.
  virtual runtime::Result<std::shared_ptr<Sender>> NewSender(const SenderArgs& args,
                                                             ExitQueue& exits) = 0;
};

// The launcher as the device lookup's configuration poller uses it.
class LauncherControl {
 public:
  virtual ~LauncherControl() = default;
  // The device ids (decimal text) of every running child.
  virtual std::vector<std::string> GetAllDevices() = 0;
  // Asks every child of the device for shards 0 to maxShard to close; false when it has none.
  virtual bool CloseAll(const IDable& device, int maxShard) = 0;
};

}  // namespace flx::proxy
