// The handoff registry: what the proxy is serving (each device's first packet record, flow type
// and delivery destination, and the open relay connections), kept so that a successor process
// could take the devices over, and the start gate that holds the forwarder's dispatch back until
// it is settled that no hand-over takes place. This system has no hand-over transfer: the entry
// declares at start that none takes place (NoHandoff), the hand-over table stays empty, and only
// the bookkeeping of the current devices and connections runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "proxy/device.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"

namespace flx::proxy::handoff {

// An open relay TCP connection as the registry keeps it.
class RelayConn {
 public:
  virtual ~RelayConn() = default;
  virtual std::string RemoteAddr() const = 0;  // "address:port"
  virtual void Close() = 0;
  // The connection's socket, which a relay delivery writes to; -1 for none.
  virtual int Fd() const { return -1; }
};

struct PerClient {
  int64_t Cid = 0;
  int64_t Did = 0;
  FailPair Fp;  // the first packet's record, without its bytes
  std::string FlowType;
  bool Autodetect = false;
  std::string DestHost;
  std::string ServerAddr;
  std::shared_ptr<RelayConn> sink;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Init(runtime::Logger* log, const std::string& clientId, bool isRelay);
  // Opens the start gate: every present and future Wait returns.
  void NoHandoff();
  // Blocks until the gate is open; (handed over, closing), both false in this system.
  std::pair<bool, bool> Wait(const std::string& tag);
  // How many callers are blocked in Wait now.
  size_t Waiting() const;
  bool InHandoff() const { return inHandoff_.load() != 0; }

  // Current table.
  void AddDevice(const DeviceInfo& d, const FailPair& fp);
  void RemoveDevice(const std::string& internalId);
  runtime::Error SetFlowType(const DeviceInfo& d, const std::string& flowType, bool autodetect);
  runtime::Error SetDestHost(const DeviceInfo& d, const std::string& host);
  runtime::Error SetTcpDest(const DeviceInfo& d, std::shared_ptr<RelayConn> sink,
                            const std::string& host, const std::string& serverAddr);
  std::string AddTcp(std::shared_ptr<RelayConn> c);
  void DelTcp(const std::string& key);
  std::optional<PerClient> Current(const std::string& internalId) const;
  size_t Devices() const;
  size_t TcpConns() const;

  // Hand-over table (empty in this system). HandOver and SetInHandoff are where a hand-over
  // transfer would enter what a predecessor handed over and mark the hand-over in progress; no
  // part of this system calls them (tests do).
  void HandOver(const DeviceInfo& d, PerClient entry);
  void SetInHandoff(bool on) { inHandoff_.store(on ? 1 : 0); }
  struct HandedFlowType {
    std::string flowType;
    bool autodetect = false;
    bool found = false;
  };
  HandedFlowType FlowType(const DeviceInfo& d) const;
  std::pair<std::shared_ptr<RelayConn>, std::string> TcpDest(const DeviceInfo& d);
  void DeviceAbort(const DeviceInfo& d);
  void DeviceFinished(const DeviceInfo& d);
  // Queues the handed-over devices' records for a fresh lookup (waiting while the queue is full)
  // and restarts handed-over relay connections through `restartTcp` when given.
  void RestartDevices(runtime::BlockingQueue<FailPair>& unknowns,
                      const std::function<void(std::shared_ptr<RelayConn>)>& restartTcp);

 private:
  struct Data {
    mutable runtime::SharedMutex mux;
    std::map<std::string, PerClient> Client FLX_GUARDED_BY(mux);
    std::map<std::string, std::shared_ptr<RelayConn>> tcpConn FLX_GUARDED_BY(mux);
  };
  runtime::Logger& log() const;
  // Changes the registered entry of `d` under the lock; an error naming `what` when it has none.
  runtime::Error update(const DeviceInfo& d, const char* what,
                        const std::function<void(PerClient&)>& change);

  runtime::Logger* log_ = nullptr;
  Data data_, oldData_;
  mutable runtime::Mutex gateMu_;
  size_t waiting_ FLX_GUARDED_BY(gateMu_) = 0;
  std::condition_variable gateCv_;
  bool gateOpen_ FLX_GUARDED_BY(gateMu_) = false;
  const bool closing_ = false;  // no hand-over closes this process
  std::atomic<int32_t> didHandoff_{0}, inHandoff_{0};
};

// The process's registry.
Registry& Default();

}  // namespace flx::proxy::handoff
