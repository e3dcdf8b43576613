// Datagrams from 100 loopback sources (127.0.1.1 .. 127.0.1.100) through the proxy's listener
// (recvmmsg) and forwarder to the per-device hand-over, which only counts. Reports datagrams
// handed over per second of wall time and per CPU-second of the proxy's own threads (the
// listener and the dispatch task; the sending threads are not counted), kernel receive
// included, and per CPU-second of all threads, the senders' included (on loopback the kernel's
// receive path up to the socket runs in the sender's system call). Run by hand:
// build/default/bench/bench_proxy_forward
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "metrics/client_metrics.h"
#include "proxy/listener.h"

// Every allocation of the process is counted, so that the benchmark shows how many a datagram
// costs (its own buffer is one).
std::atomic<int64_t> allocations{0};

// (malloc and free behind new and delete: GCC takes the pair for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
        for (int round = 0; n < perSender; round++) {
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

}  // namespace
}  // namespace flx::proxy
