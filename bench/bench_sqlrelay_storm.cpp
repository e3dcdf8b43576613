// The SQL relay under peers that need no secret, on loopback with a back end in memory:
//   BM_ValidUnderEmptyConnects/<storm threads>  one valid client's requests, one after another,
//                               while <storm threads> peers connect and send nothing as fast as
//                               they can (each holds its last 16 connections open, closing the
//                               oldest for a new one); ok and failed are the client's requests a
//                               second, connects those of the storm;
//   BM_ValidUnderHeldConnections/<held>  the same client while <held> connections stand open
//                               at once, each sending nothing for 2 s (or until the relay closes
//                               it) and then replaced by a fresh one at once; connects are the
//                               storm's connections a second;
//   BM_SlowClientUnderEmptyConnects/<storm threads>  the same with a client that sends its
//                               request in two halves 20 ms apart (a slow or busy client): more
//                               newcomers arrive meanwhile than the table holds;
//   BM_RefusedLongNames         requests without a secret whose method name is 1 MB (600 per
//                               run): the relay's resident memory before and after (rss_*_mb),
//                               once its log has written them (to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dial.h"
#include "runtime/logger.h"
#include "sqlrelay/remote_client.h"
#include "sqlrelay/server.h"

namespace {

using namespace flx;
using namespace flx::sqlrelay;

constexpr int64_t COMPANY = 1013, DEVICE = 42;

// Answers every query at once from memory.
class MemBackend final : public RelayBackend {
 public:
  runtime::Result<Credentials> GetAPICredentials(int64_t) override {
    return Credentials{"u@x", "t"};
  }
  runtime::Result<std::vector<std::string>> GetFlxServerInfo(int64_t, int64_t, const std::string& p,
                                                             uint32_t) override {
    return std::vector<std::string>{p + "://srv:1"};
  }
  runtime::Result<std::vector<ApplicationIdent>> GetCustomApplications(int64_t) override {
    return std::vector<ApplicationIdent>{};
  }
  runtime::Result<std::map<std::string, uint32_t>> GetCustomColumnsForCompany(int64_t,
                                                                              int64_t) override {
    return std::map<std::string, uint32_t>{};
  }
  runtime::Result<std::vector<ExtensibleColumn>> GetExtensibleColumnsForDevice(int64_t) override {
    return std::vector<ExtensibleColumn>{};
  }
  runtime::Result<std::vector<Interface>> GetInterfaces(int64_t) override {
    return std::vector<Interface>{};
  }
  runtime::Error GetLeaderInfo(uint32_t, uint32_t, const std::string&, GroupLeaders*) override {
    return {};
  }
  runtime::Result<std::vector<NetworkRule>> GetNetworkRules(int64_t) override {
    return std::vector<NetworkRule>{};
  }
  runtime::Result<uint32_t> GetSampleRateFromDataStore(int64_t, int64_t) override {
    return uint32_t{1000};
  }
  runtime::Result<SynthInfoMap> GetSynthAgentInfo(uint32_t) override { return SynthInfoMap{}; }
  runtime::Result<VlanMap> GetVlanMap(int64_t, uint32_t) override { return VlanMap{}; }
  runtime::Error UpdateSynthTaskFlowTime(const SynthInfo&) override { return {}; }
  runtime::Error UpdateSynthTaskFlowTimeOf(uint32_t, const SynthInfo&) override { return {}; }
};

// Log output to /dev/null while it lives.
class QuietLog {
 public:
  QuietLog() {
    runtime::Drain();
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    runtime::LogToStdout(true);
  }
  ~QuietLog() {
    runtime::Drain();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Relay {
  runtime::Logger log{runtime::Level::Info};
  std::stop_source ctx;
  std::unique_ptr<Server> server;
  Relay() {
    server = std::make_unique<Server>(log, "127.0.0.1:0", std::make_shared<MemBackend>(),
                                      RelayKey("bench key"));
    std::latch ready(1);
    if (server->Listen(ctx.get_token(), &ready)) std::abort();
    ready.wait();
  }
  ~Relay() { server->Close(); }
};

int dial(const std::string& addr) {
  auto fd = DialRelay(addr, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return fd.ok() ? fd->release() : -1;
}

// Peers on threads of their own until the storm goes; connects counts their connections.
class PeerStorm {
 public:
  virtual ~PeerStorm() {
    stop_ = true;
    threads_.clear();
  }
  std::atomic<int64_t> connects{0};

 protected:
  template <class Peer>
  void start(Peer peer) {
    threads_.emplace_back(std::move(peer));
  }
  bool stopped() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// Peers that connect and send nothing, each holding its last 16 connections, until stopped.
class Storm final : public PeerStorm {
 public:
  Storm(const std::string& addr, int threads) {
    for (int t = 0; t < threads; t++) {
      start([this, addr] {
        std::vector<int> held(16, -1);
        for (size_t i = 0; !stopped(); i++) {
          int& slot = held[i % held.size()];
          if (slot >= 0) ::close(slot);
          slot = dial(addr);
          if (slot >= 0) connects++;
        }
        for (int fd : held)
          if (fd >= 0) ::close(fd);
      });
    }
  }
};

// Whether the other end has closed (or reset) the connection.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Peers that hold <held> connections open at once, each sending nothing for holdFor and then
// closing, replaced by a fresh one at once (about held / holdFor connects a second).
class HeldStorm final : public PeerStorm {
 public:
  HeldStorm(const std::string& addr, int held, std::chrono::milliseconds holdFor) {
    constexpr int THREADS = 4;
    for (int t = 0; t < THREADS && held > 0; t++) {
      const int mine = held / THREADS + (t < held % THREADS ? 1 : 0);
      start([this, addr, mine, holdFor] {
        struct Held {
          int fd = -1;
          std::chrono::steady_clock::time_point since;
        };
        std::vector<Held> slots(mine);
        while (!stopped()) {
          const auto now = std::chrono::steady_clock::now();
          for (auto& s : slots) {
            if (stopped()) break;
            if (s.fd >= 0 && now - s.since < holdFor && !closedByPeer(s.fd)) continue;
            if (s.fd >= 0) ::close(s.fd);
            s.fd = dial(addr);
            s.since = std::chrono::steady_clock::now();
            if (s.fd >= 0) connects++;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& s : slots)
          if (s.fd >= 0) ::close(s.fd);
      });
    }
  }
};

// What failed in a client's call: the step ("Error decoding response") and its cause ("read:
// broken pipe"), without the addresses and the request printed after them.
std::string causeOf(const std::string& err) {
  std::string e = err.substr(0, err.find("; Request: "));
  const size_t step = e.find("Error ", 1);  // the exchange's step inside the call's wrapping
  if (step != std::string::npos) e = e.substr(step);
  const size_t cause = e.find(". Error: ");
  if (cause != std::string::npos) {
    size_t at = e.rfind(" at ", cause);
    if (at == std::string::npos) at = e.rfind(" to ", cause);
    e = e.substr(0, at == std::string::npos ? cause : at) + ": " + e.substr(cause + 9);
  }
  return e.substr(0, 100);
}

// The client's requests under a storm; one call per iteration, true when answered without error.
template <class Ask>
void underStorm(benchmark::State& state,
                const std::function<std::unique_ptr<PeerStorm>(std::string)>& make, Ask ask) {
  QuietLog quiet;
  Relay relay;
  const std::string addr = relay.server->Addr();
  int64_t ok = 0, failed = 0, connects = 0;
  std::map<std::string, int64_t> why;  // the failures by cause
  {
    auto storm = make(addr);
    for (auto _ : state) {
      std::string err = ask(relay, addr);
      if (err.empty()) {
        ok++;
      } else {
        failed++;
        why[causeOf(err)]++;
      }
    }
    connects = storm->connects.load();
  }
  std::string label;
  for (const auto& [cause, n] : why) {
    label += (label.empty() ? "" : "; ") + std::to_string(n) + "x " + cause;
  }
  if (!label.empty()) state.SetLabel(label);
  state.counters["ok"] = benchmark::Counter(double(ok), benchmark::Counter::kIsRate);
  state.counters["failed"] = benchmark::Counter(double(failed), benchmark::Counter::kIsRate);
  state.counters["connects"] = benchmark::Counter(double(connects), benchmark::Counter::kIsRate);
}

template <class Ask>
void underEmptyConnects(benchmark::State& state, Ask ask) {
  const int threads = int(state.range(0));
  underStorm(
      state,
      [threads](std::string addr) -> std::unique_ptr<PeerStorm> {
        return std::make_unique<Storm>(addr, threads);
      },
      ask);
}

// A valid client's request through a RemoteSQLClient made on first use.
struct ValidClient {
  std::unique_ptr<RemoteSQLClient> client;
  std::string operator()(Relay& relay, const std::string& addr) {
    if (!client) {
      client = NewRemoteSQLClient(relay.log, addr, std::chrono::seconds(10),
                                  {COMPANY, DEVICE, relay.server->SecretFor(COMPANY, DEVICE)});
    }
    auto r = client->GetSampleRateFromDataStore(COMPANY, DEVICE);
    return r.ok() ? "" : r.error().message();
  }
};

void BM_ValidUnderEmptyConnects(benchmark::State& state) {
  ValidClient client;
  underEmptyConnects(state, std::ref(client));
}
BENCHMARK(BM_ValidUnderEmptyConnects)->Arg(0)->Arg(4)->UseRealTime()->MinTime(10);

void BM_ValidUnderHeldConnections(benchmark::State& state) {
  const int held = int(state.range(0));
  ValidClient client;
  underStorm(
      state,
      [held](std::string addr) -> std::unique_ptr<PeerStorm> {
        return std::make_unique<HeldStorm>(addr, held, std::chrono::seconds(2));
      },
      std::ref(client));
}
BENCHMARK(BM_ValidUnderHeldConnections)
    ->Arg(0)
    ->Arg(200)
    ->Arg(500)
    ->Arg(2000)
    ->UseRealTime()
    ->MinTime(10);

void BM_SlowClientUnderEmptyConnects(benchmark::State& state) {
  underEmptyConnects(state, [](Relay& relay, const std::string& addr) -> std::string {
    RemoteRequest r;
    r.MethodName = "GetSampleRateFromDataStore";
    r.CompanyID = r.AuthCompanyID = COMPANY;
    r.DeviceID = r.AuthDeviceID = DEVICE;
    r.AuthToken = relay.server->SecretFor(COMPANY, DEVICE);
    gob::Encoder enc;
    std::string bytes;
    if (enc.Encode(r, &bytes)) return "encode";
    runtime::OwnedFd fd(dial(addr));
    if (!fd.valid()) return "dial";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (gob::WriteAll(fd.get(), bytes.substr(0, bytes.size() / 2), deadline)) return "write";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto e = gob::WriteAll(fd.get(), bytes.substr(bytes.size() / 2), deadline)) {
      return e.message();
    }
    gob::FdSource src(fd.get(), deadline);
    gob::Decoder dec(src, ReplyLimits());
    RemoteSQLResponse reply;
    if (auto e = dec.Decode(&reply)) return e.message();
    return reply.Error ? reply.Error->Error : "";
  });
}
BENCHMARK(BM_SlowClientUnderEmptyConnects)->Arg(0)->Arg(4)->UseRealTime()->MinTime(10);

double rssMB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

void BM_RefusedLongNames(benchmark::State& state) {
  QuietLog quiet;
  Relay relay;
  const std::string addr = relay.server->Addr();
  RemoteRequest r;
  r.MethodName.assign(1000000, 'M');
  r.AuthCompanyID = COMPANY;
  r.AuthDeviceID = DEVICE;
  r.AuthToken = "not the secret";
  gob::Encoder enc;
  std::string bytes;
  if (enc.Encode(r, &bytes)) std::abort();
  const double before = rssMB();
  for (auto _ : state) {
    for (int i = 0; i < 600; i++) {
      int fd = dial(addr);
      if (fd < 0) continue;
      // The relay may refuse and close before the whole name is written: it answers anyway.
      gob::WriteAll(fd, bytes, std::chrono::steady_clock::now() + std::chrono::seconds(5)).Ignore();
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      for (int k = 0; k < 1000 && ::read(fd, buf, sizeof buf) > 0; k++) {
      }
      ::close(fd);
    }
    runtime::Drain();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = rssMB();
}
BENCHMARK(BM_RefusedLongNames)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
