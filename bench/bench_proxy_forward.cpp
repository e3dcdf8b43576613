// BM_ListenerToHandover: datagrams from 100 loopback sources (127.0.1.1 .. 127.0.1.100) through
// the proxy's listener (recvmmsg) and forwarder to the per-device hand-over, which only counts.
// Reports datagrams handed over per second of wall time and per CPU-second of the proxy's own
// threads (the listener and the dispatch task; the sending threads are not counted), kernel
// receive included, and per CPU-second of all threads, the senders' included (on loopback the
// kernel's receive path up to the socket runs in the sender's system call).
//
// BM_ProxyToChildren: the proxy's whole datagram path at site scale, N sources (3, 200, 1000,
// each its own 127.1.x.y address) at a paced total rate, through the listener, the forwarder,
// the real per-device senders with their reservoir limiters (1-s interval, a budget nothing
// exceeds) on the shared limiter task and the UDP delivery, to one plain UDP socket per device
// that the benchmark drains (a fake launcher hands them out; the lookup answers at once). Reports
// datagrams per CPU-second of the proxy's threads (everything but the exporters, the drain and
// the benchmark's own thread), context switches of those threads per datagram, the limiter
// task's wake-ups per second, and what was delivered and dropped. The per-thread-name split of
// CPU and context switches goes to stderr. FLX_BENCH_DGRAMS_PER_S (default 36 000: 1 000
// devices at 1 000 flows/s in datagrams of 28 flows) and FLX_BENCH_SECONDS (default 5) set the
// load. Run by hand: build/default/bench/bench_proxy_forward
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "metrics/client_metrics.h"
#include "proxy/listener.h"
#include "proxy/sender.h"
#include "runtime/reuse.h"

// Every allocation of the process is counted, so that the benchmark shows how many a datagram
// costs (its own buffer is one).
#include "alloc_count.h"

namespace flx::proxy {
namespace {

runtime::Logger quiet{runtime::Level::Off};
constexpr int SOURCES = 100;
constexpr size_t DGRAM = 500;  // a typical NetFlow v9 datagram

class Counter final : public Sender {
 public:
  Counter(std::atomic<int64_t>& n, ExitQueue& e, SenderArgs a) : n_(n), e_(e), a_(std::move(a)) {}
  void Send(std::vector<Packet>& run) override {
    n_.fetch_add(int64_t(run.size()), std::memory_order_relaxed);
    run.clear();
  }
  void NewIP(const SourceAddr&) override {}
  bool IsHTTP() const override { return false; }
  std::string DeviceID() const override { return "1:1:0"; }
  void Close() override { e_.Push(Exit{a_.id, a_.sourceKey, false}); }
  std::string GetClientInfo() override { return ""; }

 private:
  std::atomic<int64_t>& n_;
  ExitQueue& e_;
  SenderArgs a_;
};

class Counting final : public SenderFactory {
 public:
  std::atomic<int64_t> handed{0};
  runtime::Result<std::shared_ptr<Sender>> NewSender(const SenderArgs& a, ExitQueue& e) override {
    return std::shared_ptr<Sender>(std::make_shared<Counter>(handed, e, a));
  }
};

class Device final : public DeviceInfo {
 public:
  explicit Device(int64_t id) : id_(id) {}
  int64_t CompanyID() const override { return 1; }
  int64_t DeviceID() const override { return id_; }
  std::string DeviceName() const override { return "d"; }
  std::string DeviceTee() const override { return ""; }
  std::string FlowType() const override { return "netflow.v9"; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 0; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return 0; }
  std::string Sending() const override { return ""; }
  runtime::Result<ChildCommand> Cmdline(const std::string&, int, const std::string&,
                                        int) const override {
    return runtime::Error("no children in this benchmark");
  }

 private:
  int64_t id_;
};

class EveryAddress final : public Lookup {
 public:
  Answer GetDeviceByIP(const std::string& addr, bool) override {
    Answer a;
    a.device = std::make_shared<Device>(int64_t(std::hash<std::string>{}(addr)&0xffffff));
    a.found = true;
    return a;
  }
  Answer GetDeviceByID(const std::string&, const std::string&, const std::string&, bool) override {
    return {};
  }
};

// CPU seconds of this process's threads, except the given ones.
double cpuExcept(const std::set<long>& skip) {
  double total = 0;
  long hz = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    long tid = atol(e->d_name);
    if (tid <= 0 || skip.count(tid)) continue;
    std::ifstream f("/proc/self/task/" + std::string(e->d_name) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) ut = std::stoul(field);
      if (i == 15) st = std::stoul(field);
    }
    total += double(ut + st) / double(hz);
  }
  closedir(d);
  return total;
}

void BM_ListenerToHandover(benchmark::State& state) {
  const int senders = int(state.range(0));
  const int64_t perSender = 2'000'000;
  for (auto _ : state) {
    handoff::Registry reg;
    reg.Init(&quiet, "1:b:1", false);
    reg.NoHandoff();
    metrics::Registry mreg;
    EveryAddress lookup;
    Counting factory;
    ForwarderOptions o;
    o.lookup = &lookup;
    o.senders = &factory;
    o.registry = &reg;
    o.metricsRegistry = &mreg;
    Forwarder f(quiet, metrics::NewProxyMetrics("1:b:1", &mreg), o);
    ProxyListener l(quiet, f, 20016, false, reg);
    ProxyRunArgs a;
    a.listenUdpAddr = "127.0.0.1:0";
    a.recvBufSize = 32 << 20;
    if (l.Run(a)) {
      state.SkipWithError("cannot listen");
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(l.UdpPort()));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);

    std::set<long> skip = {long(syscall(SYS_gettid))};
    std::mutex skipMu;
    std::atomic<int64_t> sent{0};
    std::atomic<double> senderCpu{0};
    // Each source sends its first datagram alone, so the lookups are done before timing.
    std::vector<int> fds;
    for (int s = 0; s < SOURCES; s++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | uint32_t(s + 1));
      bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
      int big = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      fds.push_back(fd);
      char b[DGRAM] = {0, 9};
      (void)!send(fd, b, sizeof b, 0);
    }
    for (int i = 0; i < 1000 && factory.handed.load() < SOURCES; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t before = factory.handed.load();
    double cpu0 = cpuExcept(skip);
    int64_t allocs0 = allocations.load();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; t++) {
      threads.emplace_back([&, t] {
        {
          std::lock_guard g(skipMu);
          skip.insert(long(syscall(SYS_gettid)));
        }
        std::vector<char> buf(DGRAM, 0);
        buf[1] = 9;
        constexpr int BATCH = 32;
        mmsghdr msgs[BATCH];
        iovec iov{buf.data(), buf.size()};
        for (auto& m : msgs) {
          m = mmsghdr{};
          m.msg_hdr.msg_iov = &iov;
          m.msg_hdr.msg_iovlen = 1;
        }
        int64_t n = 0;
        while (n < perSender) {
          for (int s = t; s < SOURCES && n < perSender; s += senders) {
            int r = sendmmsg(fds[s], msgs, 4, 0);  // four from each source in turn
            if (r > 0) n += r;
          }
        }
        sent.fetch_add(n);
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        double own = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        for (double c = senderCpu.load(); !senderCpu.compare_exchange_weak(c, c + own);) {
        }
      });
    }
    for (auto& th : threads) th.join();
    int64_t want = before + sent.load();
    // Until everything sent was handed over, or nothing more came for 100 ms (the kernel dropped
    // the rest at the socket); the wall time ends at the last datagram handed over.
    auto last = std::chrono::steady_clock::now();
    for (int64_t h = factory.handed.load(); h < want;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int64_t now = factory.handed.load();
      if (now != h) {
        h = now;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) {
        break;
      }
    }
    double secs = std::chrono::duration<double>(last - t0).count();
    int64_t allocs = allocations.load() - allocs0;
    double cpu = cpuExcept(skip) - cpu0;
    // On loopback the kernel's receive path up to the socket queue (IP and UDP input) runs in
    // the sending thread's system call: counted only with the senders' CPU.
    double all = cpu + senderCpu.load();
    int64_t handed = factory.handed.load() - before;
    state.counters["sent"] = double(sent.load());
    state.counters["handed"] = double(handed);
    state.counters["lost_pct"] = 100.0 * double(sent.load() - handed) / double(sent.load());
    state.counters["dgrams_per_s"] = double(handed) / secs;
    state.counters["proxy_cpu_s"] = cpu;
    state.counters["dgrams_per_cpu_s"] = cpu > 0 ? double(handed) / cpu : 0;
    state.counters["allocs_per_dgram"] = handed > 0 ? double(allocs) / double(handed) : 0;
    state.counters["with_senders_cpu_s"] = all;
    state.counters["with_senders_per_cpu_s"] = all > 0 ? double(handed) / all : 0;
    for (int fd : fds) close(fd);
    l.Close();
  }
}
BENCHMARK(BM_ListenerToHandover)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- the whole path to the children ------------------------------------------------------------

// A device nothing is discarded for: a budget far above what the benchmark offers.
class BigDevice final : public DeviceInfo {
 public:
  explicit BigDevice(int64_t id) : id_(id) {}
  int64_t CompanyID() const override { return 1; }
  int64_t DeviceID() const override { return id_; }
  std::string DeviceName() const override { return "d" + std::to_string(id_); }
  std::string DeviceTee() const override { return ""; }
  std::string FlowType() const override { return "netflow.v9"; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 1'000'000'000; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return 0; }
  std::string Sending() const override { return ""; }
  runtime::Result<ChildCommand> Cmdline(const std::string&, int, const std::string&,
                                        int) const override {
    return runtime::Error("no children in this benchmark");
  }

 private:
  int64_t id_;
};

class EveryAddressBig final : public Lookup {
 public:
  Answer GetDeviceByIP(const std::string&, bool) override {
    Answer a;
    a.device = std::make_shared<BigDevice>(next_.fetch_add(1) + 1);
    a.found = true;
    return a;
  }
  Answer GetDeviceByID(const std::string&, const std::string&, const std::string&, bool) override {
    return {};
  }

 private:
  std::atomic<int64_t> next_{0};
};

// A "child": a UDP socket on 127.0.0.1 that the drain thread reads. Kill and Stop end the
// sender's running phase as a child's exit would.
class SocketChild final : public Destination {
 public:
  SocketChild(int port, std::shared_ptr<ShutdownQueue> close, std::shared_ptr<ChildExitQueue> exit)
      : port_(port), close_(std::move(close)), exit_(std::move(exit)) {}
  void Close() override { (void)close_->TryPush(0); }
  std::string HTTPConn() const override { return ""; }
  void Kill() override { (void)exit_->TryPush(0); }
  std::pair<std::string, int> UdpEndpoint() const override { return {"127.0.0.1", port_}; }

 private:
  int port_;
  std::shared_ptr<ShutdownQueue> close_;
  std::shared_ptr<ChildExitQueue> exit_;
};

class SocketLauncher final : public ChildLauncher {
 public:
  ~SocketLauncher() override {
    for (int fd : fds_) ::close(fd);
  }
  runtime::Result<std::shared_ptr<Destination>> StartClient(
      const DeviceInfo&, const std::string&, std::shared_ptr<ShutdownQueue> close,
      std::shared_ptr<ChildExitQueue> exit) override {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return runtime::Error("cannot bind a child socket");
    }
    int port = runtime::LocalPort(fd);
    {
      std::lock_guard g(mu_);
      fds_.push_back(fd);
    }
    started.fetch_add(1);
    return std::shared_ptr<Destination>(std::make_shared<SocketChild>(port, close, exit));
  }
  bool KillAll(const IDable&, int) override { return false; }
  bool CloseAll(const IDable&, int) override { return false; }
  std::vector<std::string> GetAllDevices() override { return {}; }
  std::vector<int> Fds() {
    std::lock_guard g(mu_);
    return fds_;
  }
  std::atomic<int> started{0};

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

// NetFlow v9: a template of 12 four-byte fields (48-byte records), and data of 28 records.
constexpr uint16_t TEMPLATE_ID = 256;
constexpr int RECORDS = 28;
std::string v9Header(uint32_t seq) {
  std::string b;
  auto put16 = [&](uint16_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v >> 16));
    put16(uint16_t(v));
  };
  put16(9);
  put16(RECORDS);
  put32(0);
  put32(0);
  put32(seq);
  put32(7);  // observation domain
  return b;
}
std::string v9Template() {
  std::string b = v9Header(0);
  auto put16 = [&](uint16_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  };
  put16(0);
  put16(4 + 4 + 4 * 12);
  put16(TEMPLATE_ID);
  put16(12);
  for (uint16_t i = 0; i < 12; i++) {
    put16(uint16_t(i + 1));
    put16(4);
  }
  return b;
}
std::string v9Data() {
  std::string b = v9Header(1);
  const uint16_t len = 4 + RECORDS * 48;
  b.push_back(char(TEMPLATE_ID >> 8));
  b.push_back(char(TEMPLATE_ID & 0xff));
  b.push_back(char(len >> 8));
  b.push_back(char(len & 0xff));
  b.append(size_t(len - 4), '\x01');
  return b;
}

// Per thread of this process: name, CPU-seconds, context switches.
struct ThreadUse {
  std::string name;
  double cpu = 0;
  int64_t switches = 0;
};
std::map<long, ThreadUse> threadUse() {
  std::map<long, ThreadUse> out;
  long hz = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    long tid = atol(e->d_name);
    if (tid <= 0) continue;
    ThreadUse u;
    const std::string dir = "/proc/self/task/" + std::string(e->d_name);
    std::ifstream st(dir + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    u.name = s.substr(open + 1, close - open - 1);
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long ut = 0, stt = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) ut = std::stoul(field);
      if (i == 15) stt = std::stoul(field);
    }
    u.cpu = double(ut + stt) / double(hz);
    // The scheduler's own count of time on a CPU (nanoseconds) is exact where ticks are not.
    std::ifstream sched(dir + "/schedstat");
    if (unsigned long long ns = 0; sched >> ns) u.cpu = double(ns) / 1e9;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.switches += std::stoll(line.substr(line.find(':') + 1));
    }
    out[tid] = u;
  }
  closedir(d);
  return out;
}

int envInt(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

void BM_ProxyToChildren(benchmark::State& state) {
  const int sources = int(state.range(0));
  const int rate = envInt("FLX_BENCH_DGRAMS_PER_S", 36000);
  const int seconds = envInt("FLX_BENCH_SECONDS", 5);
  constexpr int TEMPLATE_EVERY = 20;
  for (auto _ : state) {
    handoff::Registry reg;
    reg.Init(&quiet, "1:b:1", false);
    reg.NoHandoff();
    metrics::Registry mreg;
    EveryAddressBig lookup;
    SocketLauncher launcher;
    SenderSettings ss;
    ss.launcher = &launcher;
    ss.samplingInterval = std::chrono::seconds(1);
    ss.registry = &mreg;
    ss.handoff = &reg;
    ProxySenderFactory factory(quiet, ss);
    ForwarderOptions o;
    o.lookup = &lookup;
    o.senders = &factory;
    o.registry = &reg;
    o.metricsRegistry = &mreg;
    auto f = std::make_unique<Forwarder>(quiet, metrics::NewProxyMetrics("1:b:1", &mreg), o);
    auto l = std::make_unique<ProxyListener>(quiet, *f, 20016, false, reg);
    ProxyRunArgs a;
    a.listenUdpAddr = "127.0.0.1:0";
    if (l->Run(a)) {
      state.SkipWithError("cannot listen");
      return;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(l->UdpPort()));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    const std::string tmpl = v9Template(), data = v9Data();

    std::vector<int> fds;
    for (int s = 0; s < sources; s++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr =
          htonl((127u << 24) | (1u << 16) | uint32_t(s / 250) << 8 | uint32_t(s % 250 + 1));
      if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        state.SkipWithError("cannot bind a source");
        return;
      }
      fds.push_back(fd);
    }
    // Every source's first datagram makes its sender (detection takes it); then each waits for
    // its child (sent again while some have none: the socket may have dropped the first).
    for (int i = 0; i < 150 && launcher.started.load() < sources; i++) {
      if (i % 20 == 0)
        for (int k = 0; k < sources; k++) {
          (void)!send(fds[size_t(k)], tmpl.data(), tmpl.size(), 0);
          if (k % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (launcher.started.load() < sources) {
      state.SkipWithError("not every sender started");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected, running

    // The drain: every child socket read with recvmmsg; datagrams over 28 bytes are packets,
    // the rest control messages.
    std::atomic<bool> stopDrain{false};
    std::atomic<int64_t> delivered{0}, controls{0};
    std::atomic<long> drainTid{0};
    std::thread drain([&] {
      drainTid = long(syscall(SYS_gettid));
      std::vector<int> cfds = launcher.Fds();
      std::vector<pollfd> pfds;
      for (int fd : cfds) pfds.push_back({fd, POLLIN, 0});
      std::vector<char> buf(64 * 2048);
      mmsghdr msgs[64];
      iovec iovs[64];
      while (!stopDrain.load()) {
        if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
        for (auto& p : pfds) {
          if (!(p.revents & POLLIN)) continue;
          for (;;) {
            for (int i = 0; i < 64; i++) {
              iovs[i] = {buf.data() + i * 2048, 2048};
              msgs[i] = mmsghdr{};
              msgs[i].msg_hdr.msg_iov = &iovs[i];
              msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(p.fd, msgs, 64, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            for (int i = 0; i < n; i++) (msgs[i].msg_len > 28 ? delivered : controls).fetch_add(1);
          }
        }
      }
    });
    while (drainTid.load() == 0) std::this_thread::yield();

    std::set<long> skip = {long(syscall(SYS_gettid)), drainTid.load()};
    std::mutex skipMu;
    auto use0 = threadUse();
    const uint64_t wake0 = SharedLimiterTimer().Wakeups();
    const int64_t kernel0 = l->KernelDrops();
    std::atomic<int64_t> sent{0};
    const auto t0 = std::chrono::steady_clock::now();
    // Exporters: each owns every EXPORTERS-th source and sends its share of the total rate, in
    // ticks of 1 ms, to its sources in turn; every source's 20th datagram is the template.
    const int EXPORTERS = std::min(4, sources);
    std::vector<std::thread> exporters;
    for (int t = 0; t < EXPORTERS; t++) {
      exporters.emplace_back([&, t] {
        {
          std::lock_guard g(skipMu);
          skip.insert(long(syscall(SYS_gettid)));
        }
        std::vector<int> mine;
        for (int s = t; s < sources; s += EXPORTERS) mine.push_back(fds[size_t(s)]);
        std::vector<int64_t> perSource(mine.size(), 0);
        const double share = double(rate) / EXPORTERS;
        const int64_t total = int64_t(share * seconds);
        int64_t n = 0;
        size_t next = 0;
        for (auto tick = t0; n < total;) {
          tick += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(tick);
          const double elapsed = std::chrono::duration<double>(tick - t0).count();
          const int64_t due = std::min(total, int64_t(share * elapsed));
          for (; n < due; n++) {
            size_t k = next++ % mine.size();
            const std::string& d = perSource[k]++ % TEMPLATE_EVERY == 0 ? tmpl : data;
            (void)!send(mine[k], d.data(), d.size(), 0);
          }
        }
        sent.fetch_add(n);
      });
    }
    for (auto& th : exporters) th.join();
    const auto sentAt = std::chrono::steady_clock::now();
    // Delivered one interval later (at most a replay step more): until the count stands still
    // for 1.5 s, at most 10 s.
    auto last = sentAt;
    for (int64_t d = delivered.load();
         std::chrono::steady_clock::now() - sentAt < std::chrono::seconds(10);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int64_t now = delivered.load();
      if (now != d) {
        d = now;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(1500)) {
        break;
      }
    }
    auto use1 = threadUse();
    const uint64_t wakes = SharedLimiterTimer().Wakeups() - wake0;
    const double secs = std::chrono::duration<double>(last - t0).count();
    double cpu = 0;
    int64_t switches = 0;
    std::map<std::string, std::pair<double, int64_t>> byName;
    for (auto& [tid, u] : use1) {
      if (skip.count(tid)) continue;
      auto it = use0.find(tid);
      double c = u.cpu - (it == use0.end() ? 0 : it->second.cpu);
      int64_t w = u.switches - (it == use0.end() ? 0 : it->second.switches);
      cpu += c;
      switches += w;
      auto& b = byName[u.name];
      b.first += c;
      b.second += w;
    }
    int64_t childDrops = 0;
    for (int fd : launcher.Fds()) {
      uint32_t d = 0;
      if (runtime::SocketDrops(fd, &d)) childDrops += d;
    }
    stopDrain = true;
    drain.join();
    const double n = double(sent.load());
    state.counters["sent"] = n;
    state.counters["delivered_pct"] = 100.0 * double(delivered.load()) / n;
    state.counters["kernel_drops"] = double(l->KernelDrops() - kernel0);
    state.counters["child_drops"] = double(childDrops);
    state.counters["proxy_cpu_s"] = cpu;
    state.counters["dgrams_per_cpu_s"] = cpu > 0 ? n / cpu : 0;
    state.counters["cores"] = cpu / secs;
    state.counters["ctxsw_per_dgram"] = double(switches) / n;
    state.counters["limiter_wakeups_per_s"] = double(wakes) / secs;
    std::fprintf(stderr, "%d sources, %.1f s: CPU-s and context switches by thread name:\n",
                 sources, secs);
    for (auto& [name, b] : byName)
      if (b.first > 0 || b.second > 0)
        std::fprintf(stderr, "  %-16s %7.3f %9lld\n", name.c_str(), b.first, (long long)b.second);
    for (int fd : fds) close(fd);
    l->Close();
    l.reset();
    f.reset();
  }
}
BENCHMARK(BM_ProxyToChildren)
    ->Arg(3)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::proxy
