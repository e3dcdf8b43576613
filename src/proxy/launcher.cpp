#include "proxy/launcher.h"

#include <signal.h>

#include "proxy/failer.h"
#include "runtime/format.h"
#include "runtime/reuse.h"
#include "runtime/thread_name.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

class Launcher::ProcessInfo final : public Destination {
 public:
  ProcessInfo(Launcher& l, std::string host, int port, std::string clientId, std::string intId,
              std::shared_ptr<ShutdownQueue> close, std::shared_ptr<ChildExitQueue> exit)
      : l_(l),
        clientInt_(std::move(host)),
        clientPort_(port),
        clientId_(std::move(clientId)),
        intId_(std::move(intId)),
        close_(std::move(close)),
        exit_(std::move(exit)) {}

  void Close() override {
    if (!close_->TryPush(0))
      l_.log_.Errorf(LOG_PREFIX, "[%s] Would have blocked on processInfo->sender shutdown channel",
                     clientId_);
  }
  std::string HTTPConn() const override {
    return runtime::Sprintf("http://%s:%d", clientInt_, clientPort_);
  }
  void Kill() override {
    // Also before the first start: the run task then kills the child it has just started (or
    // starts none), so a kill right after StartClient is never lost.
    std::shared_ptr<runtime::ChildProcess> p;
    {
      runtime::MutexLock g(mu_);
      p = process_;
      shutdown_ = true;
    }
    pause_.request_stop();
    // A child that has ended meanwhile cannot be signalled: nothing is left to kill.
    if (p) p->Signal(SIGKILL).Ignore();
  }
  void Stop() override {
    std::shared_ptr<runtime::ChildProcess> p;
    std::shared_ptr<std::stop_source> ended;
    {
      runtime::MutexLock g(mu_);
      shutdown_ = true;
      p = process_;
      ended = ended_;
    }
    pause_.request_stop();
    // None runs (in the pause, or not yet started: the run task then starts none, or kills the
    // one it has just started, which holds nothing yet).
    if (!p) return;
    auto& log = l_.log_;
    log.Infof(LOG_PREFIX, "Stopping agent %s: SIGTERM, then at most %v to drain", intId_,
              l_.opts_.stopWait);
    // A child that has ended meanwhile cannot be signalled; the wait below sees its end.
    p->Signal(SIGTERM).Ignore();
    if (!l_.opts_.clock->SleepFor(l_.opts_.stopWait, ended->get_token())) return;  // it ended
    if (ended->stop_requested()) return;
    log.Warnf(LOG_PREFIX, "Agent %s did not end within %v of SIGTERM; killing it", intId_,
              l_.opts_.stopWait);
    // It may end by itself between the wait and the kill: then nothing is left to kill.
    p->Signal(SIGKILL).Ignore();
  }
  std::pair<std::string, int> UdpEndpoint() const override { return {clientInt_, clientPort_}; }
  const std::string& ClientId() const { return clientId_; }
  bool Up() const override {
    if (!alive_.load(std::memory_order_acquire)) return false;
    const uint64_t gen = gen_.load(std::memory_order_acquire);
    if (boundGen_.load(std::memory_order_acquire) == gen) return true;
    // Started, but maybe not listening yet: the port is looked up at most every 10 ms.
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < nextBoundCheck_.load(std::memory_order_relaxed)) return false;
    nextBoundCheck_.store(now + std::chrono::nanoseconds(std::chrono::milliseconds(10)).count(),
                          std::memory_order_relaxed);
    std::optional<bool> bound = runtime::UdpPortBound(clientPort_);
    if (bound && !*bound) return false;
    boundGen_.store(gen, std::memory_order_release);  // bound (or no way to tell): up
    return true;
  }

  void run(std::stop_token st, const ChildCommand& cmd) {
    std::vector<std::string> argv = {cmd.path};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    auto& log = l_.log_;
    // A process takes the nice value of the thread that starts it: this thread, which only
    // waits for its child, runs below the proxy, and so does every start of the child.
    if (l_.opts_.childNice > 0) (void)runtime::ShiftThreadNice(l_.opts_.childNice);
    for (int pass = 0;; pass++) {
      if (stopped()) break;
      if (pass > 0) {
        std::stop_callback wake(st, [&] { pause_.request_stop(); });
        l_.opts_.clock->SleepFor(l_.opts_.restartPause, pause_.get_token());
        if (stopped() || st.stop_requested()) break;
      }
      log.Infof(LOG_PREFIX, "Starting command: %v", cmd.path);
      auto started = runtime::ChildProcess::Start(cmd.path, argv, cmd.env);
      if (!started.ok()) {
        log.Errorf(LOG_PREFIX, "Error starting program: %v", started.error());
        continue;  // tried again after the pause
      }
      std::shared_ptr<runtime::ChildProcess> p(std::move(started.value()));
      auto ended = std::make_shared<std::stop_source>();
      {
        runtime::MutexLock g(mu_);
        process_ = p;
        ended_ = ended;
        // Stopped while it was being started: a child that has already ended needs no kill.
        if (shutdown_) p->Signal(SIGKILL).Ignore();
      }
      if (l_.opts_.notes) l_.opts_.notes->Started(clientId_, int(p->Pid()));
      gen_.fetch_add(1, std::memory_order_acq_rel);
      alive_.store(true, std::memory_order_release);
      runtime::ChildStatus s = p->Wait();
      while (s.kind == runtime::ChildStatus::STOPPED) {
        log.Infof(LOG_PREFIX, "Command neither exited nor killed [%s]: %v", cmd.path, s.code);
        s = p->Wait();
      }
      alive_.store(false, std::memory_order_release);
      {
        runtime::MutexLock g(mu_);
        process_.reset();
        ended_.reset();
      }
      ended->request_stop();
      if (s.kind == runtime::ChildStatus::WAIT_FAILED) {
        log.Errorf(LOG_PREFIX, "Failed to wait for command [%s]: %v", cmd.path, s.waitErr);
        continue;
      }
      if (s.kind == runtime::ChildStatus::EXITED) {
        log.Infof(LOG_PREFIX, "Command exited [%s]: ExitStatus %v", cmd.path, s.code);
        if (s.code == CHILD_EXIT_NO_RESTART) break;
        continue;
      }
      log.Infof(LOG_PREFIX, "Command killed [%s]: signal %d", cmd.path, s.code);
    }
    l_.deregister(intId_, this);
    l_.freePort(clientPort_);
    exit_->Push(0);
  }

 private:
  bool stopped() {
    runtime::MutexLock g(mu_);
    return shutdown_;
  }

  Launcher& l_;
  const std::string clientInt_;
  const int clientPort_;
  const std::string clientId_, intId_;
  std::shared_ptr<ShutdownQueue> close_;
  std::shared_ptr<ChildExitQueue> exit_;
  runtime::Mutex mu_;
  // The running child, null between runs, and what fires once it has ended.
  std::shared_ptr<runtime::ChildProcess> process_ FLX_GUARDED_BY(mu_);
  std::shared_ptr<std::stop_source> ended_ FLX_GUARDED_BY(mu_);
  bool shutdown_ FLX_GUARDED_BY(mu_) = false;
  std::stop_source pause_;
  // Up(): a child process runs (gen_ counts the starts), and the start whose flow port was
  // last seen bound.
  std::atomic<bool> alive_{false};
  std::atomic<uint64_t> gen_{0};
  mutable std::atomic<uint64_t> boundGen_{0};
  mutable std::atomic<int64_t> nextBoundCheck_{0};
};

Launcher::Launcher(runtime::Logger& log, std::string proxyIP, int basePort, LauncherOptions o)
    : log_(log), proxyIP_(std::move(proxyIP)), basePort_(basePort), opts_(o), nextPort_(basePort) {
  log_.Debugf(LOG_PREFIX, "New Launcher online");
}

Launcher::~Launcher() {
  std::vector<std::shared_ptr<ProcessInfo>> all;
  {
    runtime::MutexLock g(clientsMux_);
    for (auto& [id, set] : clients_) all.insert(all.end(), set.begin(), set.end());
  }
  for (auto& p : all) p->Kill();
  std::vector<Run> runs;
  {
    runtime::MutexLock g(runsMu_);
    stopping_ = true;
    runs = std::move(runs_);
  }
  for (auto& r : runs) r.task.request_stop();
  for (auto& r : runs)
    if (r.task.joinable()) r.task.join();
}

runtime::Result<int> Launcher::allocPort() {
  runtime::MutexLock g(portMux_);
  int port;
  if (nextPort_ >= 1 && nextPort_ + 1 <= MAX_CHILD_PORT) {
    port = nextPort_;
    nextPort_ += 2;
  } else if (!freed_.empty()) {
    port = *freed_.begin();
    freed_.erase(freed_.begin());
  } else {
    return runtime::Errorf("no free port pair for a child client (ports from %d to %d in use)",
                           basePort_, MAX_CHILD_PORT);
  }
  inUse_.insert(port);
  return port;
}

void Launcher::freePort(int port) {
  runtime::MutexLock g(portMux_);
  if (inUse_.erase(port)) freed_.insert(port);
}

size_t Launcher::PortsInUse() {
  runtime::MutexLock g(portMux_);
  return inUse_.size();
}

runtime::Result<std::shared_ptr<Destination>> Launcher::StartClient(
    const DeviceInfo& device, const std::string& flowType, std::shared_ptr<ShutdownQueue> close,
    std::shared_ptr<ChildExitQueue> exit) {
  auto port = allocPort();
  if (!port.ok()) {
    log_.Errorf(LOG_PREFIX, "Not launching process: %v", port.error());
    return port.error();
  }
  auto cmd = device.Cmdline(proxyIP_, *port, flowType, 0);
  if (!cmd.ok()) {
    log_.Errorf(LOG_PREFIX, "Not launching process: %v", cmd.error());
    freePort(*port);
    return cmd.error();
  }
  const std::string intId = GetClientIDInternal(device, 0);
  auto p = std::make_shared<ProcessInfo>(*this, proxyIP_, *port, GetClientIDExternal(device, 0),
                                         intId, std::move(close), std::move(exit));
  {
    runtime::MutexLock g(clientsMux_);
    clients_[intId].push_back(p);
    noteRunningLocked();
  }
  log_.Infof(LOG_PREFIX, "Launching new agent: %s", intId);
  {
    runtime::MutexLock g(runsMu_);
    if (stopping_) return runtime::Error("the launcher is stopping");
    // Finished run tasks are joined here so that the list does not grow without bound.
    std::erase_if(runs_, [](Run& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(Run{std::jthread([p, done, c = std::move(cmd.value())](std::stop_token st) {
                          p->run(st, c);
                          done->store(true);
                        }),
                        done});
  }
  return std::shared_ptr<Destination>(p);
}

void Launcher::deregister(const std::string& id, const Destination* d) {
  runtime::MutexLock g(clientsMux_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::erase_if(it->second, [&](const auto& p) { return p.get() == d; });
  noteRunningLocked();
}

void Launcher::noteRunningLocked() {
  if (!opts_.notes) return;
  std::set<std::string> ids;  // a device with a child still stopping and a new one: listed once
  for (const auto& [id, set] : clients_)
    for (const auto& p : set) ids.insert(p->ClientId());
  opts_.notes->Running(std::vector<std::string>(ids.begin(), ids.end()));
}

bool Launcher::actOnMatches(const IDable& device, int maxShard, bool kill) {
  std::vector<std::shared_ptr<ProcessInfo>> hit;
  {
    runtime::MutexLock g(clientsMux_);
    for (int s = 0; s <= maxShard; s++) {
      auto it = clients_.find(GetClientIDInternal(device, s));
      if (it != clients_.end()) hit.insert(hit.end(), it->second.begin(), it->second.end());
    }
  }
  if (hit.empty()) return false;
  for (auto& p : hit) {
    if (kill)
      p->Kill();
    else
      p->Close();
  }
  return true;
}

bool Launcher::CloseAll(const IDable& device, int maxShard) {
  return actOnMatches(device, maxShard, false);
}
bool Launcher::KillAll(const IDable& device, int maxShard) {
  return actOnMatches(device, maxShard, true);
}

std::vector<std::string> Launcher::GetAllDevices() {
  std::vector<std::string> out;
  runtime::MutexLock g(clientsMux_);
  for (const auto& [id, set] : clients_) {
    if (set.empty()) continue;
    size_t a = id.find(':');
    size_t b = id.find(':', a + 1);
    out.push_back(id.substr(a + 1, b - a - 1));
  }
  return out;
}

}  // namespace flx::proxy
