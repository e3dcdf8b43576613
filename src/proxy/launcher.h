// The launcher of child clients: hands out each child's port pair (flow port, health port one
// above), starts the child with its device's command line (explicit argv and environment, no
// shell; watched through a pidfd), starts it again 20 s after it ends unless it ended with code
// 50 or was killed, and tracks the running children by internal client id so that the proxy
// can close or kill every child of a device.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/device.h"
#include "runtime/child.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

// A sender's shutdown requests (the items carry no data) and its child-exit notices.
using ShutdownQueue = runtime::BlockingQueue<int>;
using ChildExitQueue = runtime::BlockingQueue<int>;

// A running child as the senders see it.
class Destination {
 public:
  virtual ~Destination() = default;
  // Asks the sender to shut down (puts one request on its shutdown queue without waiting).
  virtual void Close() = 0;
  virtual std::string HTTPConn() const = 0;
  // Ends the child for good (SIGKILL; no restart).
  virtual void Kill() = 0;
  // Ends the child for good and lets it drain first: SIGTERM, then at most the launcher's stop
  // wait for it to send what it holds and exit, SIGKILL only after that; no restart. Returns
  // once the child has ended (or at once when none runs).
  virtual void Stop() { Kill(); }
  virtual std::pair<std::string, int> UdpEndpoint() const = 0;
  // Whether the child can take datagrams now (its process runs and has bound its flow port);
  // while it cannot, what is meant for it is counted as undelivered instead of sent.
  virtual bool Up() const { return true; }
};

class ChildLauncher : public LauncherControl {
 public:
  virtual runtime::Result<std::shared_ptr<Destination>> StartClient(
      const DeviceInfo& device, const std::string& flowType, std::shared_ptr<ShutdownQueue> close,
      std::shared_ptr<ChildExitQueue> exit) = 0;
  virtual bool KillAll(const IDable& device, int maxShard) = 0;
};

// The highest port a child's health port may have.
inline constexpr int MAX_CHILD_PORT = 65534;
inline constexpr int CHILD_EXIT_NO_RESTART = 50;
// How long a stopped child may take to drain after SIGTERM before it is killed: a client ends
// its own stop within 30 s, this leaves it a little more.
inline constexpr std::chrono::seconds CHILD_STOP_WAIT{35};
// How far below the proxy the children run in the scheduler's order (their nice value above the
// proxy's, at most 19): the proxy's listener and limiter are the front door of every device,
// and a thousand busy children must not keep them waiting for a processor (their socket would
// overflow, losing every device's flow); a child waiting a little only holds its own datagrams
// in its own socket a little longer.
inline constexpr int CHILD_NICE = 10;

// Where the launcher keeps note of its children outside its memory, so that a proxy started
// after this one was killed finds the children it left and stops them (one child per device).
class ChildNotes {
 public:
  virtual ~ChildNotes() = default;
  // The external client ids of the children now registered, on every change.
  virtual void Running(const std::vector<std::string>& clientIds) = 0;
  // A child of this external client id has just been started with this pid.
  virtual void Started(const std::string& clientId, int pid) = 0;
};

struct LauncherOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Duration restartPause = std::chrono::seconds(20);
  runtime::Duration stopWait = CHILD_STOP_WAIT;
  ChildNotes* notes = nullptr;  // none: the children are known in memory only
  int childNice = CHILD_NICE;   // 0: the children at the proxy's own nice value
};

class Launcher final : public ChildLauncher {
 public:
  Launcher(runtime::Logger& log, std::string proxyIP, int basePort, LauncherOptions o = {});
  // Kills every child it still runs and waits for their run tasks.
  ~Launcher() override;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  runtime::Result<std::shared_ptr<Destination>> StartClient(
      const DeviceInfo& device, const std::string& flowType, std::shared_ptr<ShutdownQueue> close,
      std::shared_ptr<ChildExitQueue> exit) override;
  bool CloseAll(const IDable& device, int maxShard) override;
  bool KillAll(const IDable& device, int maxShard) override;
  std::vector<std::string> GetAllDevices() override;

  // Ports now held by children (for tests and the status).
  size_t PortsInUse();

 private:
  class ProcessInfo;
  runtime::Result<int> allocPort();
  void freePort(int port);
  bool actOnMatches(const IDable& device, int maxShard, bool kill);
  void deregister(const std::string& id, const Destination* d);
  // Hands the notes the running children's ids; called with clientsMux_ held.
  void noteRunningLocked() FLX_REQUIRES(clientsMux_);

  runtime::Logger& log_;
  const std::string proxyIP_;
  const int basePort_;
  LauncherOptions opts_;
  runtime::Mutex portMux_;
  int nextPort_ FLX_GUARDED_BY(portMux_);
  std::set<int> freed_ FLX_GUARDED_BY(portMux_), inUse_ FLX_GUARDED_BY(portMux_);
  runtime::Mutex clientsMux_;
  std::map<std::string, std::vector<std::shared_ptr<ProcessInfo>>> clients_
      FLX_GUARDED_BY(clientsMux_);
  runtime::Mutex runsMu_;
  struct Run {
    std::jthread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Run> runs_ FLX_GUARDED_BY(runsMu_);
  bool stopping_ FLX_GUARDED_BY(runsMu_) = false;
};

}  // namespace flx::proxy
