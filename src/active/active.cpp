#include "active/active.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "runtime/format.h"
#include "runtime/random.h"
#include "runtime/strings.h"

namespace flx::active {

Active::Active(runtime::Logger& l, std::string prefix) : log(l), logPrefix(std::move(prefix)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Active::~Active() {
  Close();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Active::spawn(std::function<void()> fn) {
  {
    runtime::MutexLock lk(tasksMu_);
    tasks_++;
  }
  std::thread([this, fn = std::move(fn)] {
    // A peer that leaves makes a TLS write raise SIGPIPE: the write's error is enough.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    fn();
    runtime::MutexLock lk(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

void Active::Close() {
  if (!stop_.exchange(true, std::memory_order_acq_rel)) {
    stopSource_.request_stop();
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
    { runtime::MutexLock lk(stopMu_); }
    stopCv_.notify_all();
    std::vector<std::shared_ptr<Conn>> live;
    {
      runtime::MutexLock lk(connsMu_);
      for (auto& w : conns_)
        if (auto c = w.lock()) live.push_back(std::move(c));
      conns_.clear();
    }
    for (auto& c : live) c->Shutdown();
  }
  runtime::UniqueLock lk(tasksMu_);
  tasksCv_.wait(lk.Native(), [&]() FLX_REQUIRES(tasksMu_) { return tasks_ == 0; });
}

bool Active::waitStop(const std::function<bool()>& pred, std::chrono::milliseconds poll) {
  runtime::UniqueLock lk(stopMu_);
  for (;;) {
    if (stopping()) return true;
    if (pred && pred()) return false;
    stopCv_.wait_for(lk.Native(), poll);
  }
}

void Active::track(const std::shared_ptr<Conn>& c) {
  runtime::MutexLock lk(connsMu_);
  // Forget connections that are gone, so the list stays as long as the live ones.
  std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
  conns_.push_back(c);
  if (stopping()) c->Shutdown();
}

int Active::NumClients() const {
  runtime::ReaderLock lk(mux_);
  return numClients_;
}

void Active::addClient(int d) {
  runtime::WriterLock lk(mux_);
  numClients_ += d;
}

std::vector<uint8_t> Active::randBuf(size_t size) {
  std::vector<uint8_t> b(size);
  runtime::Random& r = runtime::ProcessRandom();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = r.Uint64();
    memcpy(b.data() + i, &v, 8);
  }
  for (; i < size; i++) b[i] = uint8_t(r.Uint64());
  return b;
}

void Active::workLoop(const std::string& label, const call& io, std::vector<uint8_t>& buf,
                      std::chrono::nanoseconds reportInterval, double maxSpeed, aggregate& agg,
                      const std::string* localAddr, const std::string* remoteAddr,
                      const std::function<bool()>& keepGoing) {
  account acc;
  acc.prevTime = Clock::now();
  std::optional<Addr> src, dst;
  if (localAddr) src = HostAddr(*localAddr);
  if (remoteAddr) dst = HostAddr(*remoteAddr);
  const double next = double(buf.size());
  // No yield per pass: each call blocks in the kernel when it has to wait, and a sched_yield
  // would hand the core to other processes on a loaded machine at every call.
  while (!stopping()) {
    if (keepGoing && !keepGoing()) {
      peerLog.Logf(runtime::Level::Info, logPrefix, "workLoop:%v", "peer went silent");
      return;
    }
    if (maxSpeed > 0) {
      // Held once the next call would take the average since the last report above the cap;
      // the first call of an interval goes at once.
      const double secs = std::chrono::duration<double>(Clock::now() - acc.prevTime).count();
      if (secs > 0 && acc.size > 0 && (double(acc.size) + next) / secs > maxSpeed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    }
    auto n = io(buf.data(), buf.size());
    if (!n.ok()) {
      if (!stopping()) peerLog.Logf(runtime::Level::Info, logPrefix, "workLoop:%v", n.error());
      return;
    }
    acc.update(n.value(), reportInterval, label, agg, src, dst);
  }
}

namespace {

// The kinds of task a client engine runs, by protocol (compared exactly; any other text runs
// the TCP throughput test).
enum class Mode { Http, Synag, Icmp, Udp, Tcp };

Mode modeOf(const std::string& p) {
  if (p == "http") return Mode::Http;
  if (p == "synag") return Mode::Synag;
  if (p == "icmp") return Mode::Icmp;
  if (p == "udp") return Mode::Udp;
  return Mode::Tcp;
}

}  // namespace

runtime::Result<std::unique_ptr<Active>> NewActiveClient(
    const ActiveClientArgs& a, runtime::Logger& log, std::string_view logPrefix,
    const std::function<void(std::string_view)>& notBuilt) {
  auto e = std::make_unique<Active>(log, std::string(logPrefix));
  e->app_.hosts = runtime::SplitAll(a.servers, ",");
  e->app_.connections = a.connections;
  e->app_.opt.ReportInterval = int64_t(a.reportIntervalSeconds) * 1000000000;
  e->app_.opt.ReadSize = a.readSize;
  e->app_.opt.WriteSize = a.writeSize;
  e->app_.opt.PassiveServer = a.passive;
  e->app_.opt.MaxSpeed = a.maxSpeed;
  e->app_.udp = a.protocol == "udp";
  e->bounds = a.bounds;
  e->app_.tls = a.bounds.tls;
  e->app_.passiveClient = a.bounds.passiveClient;
  e->app_.tlsCert = a.bounds.tlsCert;
  e->app_.tlsKey = a.bounds.tlsKey;
  e->flxChan = a.records;
  e->enrichFLX = a.enrich;
  e->raw = a.raw;
  e->customColumnsRef = a.columns;
  e->customColumns = a.columns.get();
  e->deviceId = a.deviceId;
  e->icLookup = a.icLookup ? a.icLookup : ICLookup(&Active::icFake);
  (void)notBuilt;  // every mode is built
  Active* p = e.get();
  switch (modeOf(a.protocol)) {
    case Mode::Http:
      p->spawn([p] { p->runHttp(); });
      break;
    case Mode::Synag:
      p->sqlClient = a.sqlClient;
      if (a.agents) p->SetAgents(std::make_shared<sqlrelay::SynthInfoMap>(*a.agents));
      p->initSynagLogs(a.clientId, a.registry);
      p->spawn([p] { p->runSynag(); });
      break;
    case Mode::Icmp:
      if (a.traceroute) p->spawn([p] { p->traceroute(); });
      break;
    case Mode::Udp:
    case Mode::Tcp:
      p->spawn([p] { p->open(); });
      if (a.traceroute) p->spawn([p] { p->traceroute(); });
      break;
  }
  return e;
}

runtime::Result<std::unique_ptr<Active>> NewActiveServer(
    const std::string& listen, int connections, int readSize, bool passive, RecordQueue* records,
    const flow::CustomColumn* columns, runtime::Logger& log, std::string_view logPrefix,
    Bounds bounds) {
  auto e = std::make_unique<Active>(log, std::string(logPrefix));
  e->app_.hosts = runtime::SplitAll(listen, ",");
  e->app_.connections = connections;
  e->app_.opt.ReadSize = readSize;
  e->app_.opt.PassiveServer = passive;
  e->bounds = bounds;
  e->app_.tls = bounds.tls;
  e->app_.tlsCert = bounds.tlsCert;
  e->app_.tlsKey = bounds.tlsKey;
  e->flxChan = records;
  e->customColumns = columns;
  e->serve();
  return e;
}

}  // namespace flx::active
