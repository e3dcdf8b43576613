// Datagrams and posts from many sources through the proxy's forwarder, as its listeners hand them
// over: keyed by source, looked up (found, not found, or refused a sender), queued behind a
// lookup under way, aliased to a device's existing sender, or dropped as from a failed source.
// Every packet is accounted for once the forwarder is idle: counted once as dealt with or as
// dropped, and no sender is handed more than was dealt with; a packet that vanishes uncounted,
// or is counted twice, stops the run.
//
// The forwarder and its tasks are made once; after each input every sender ends and the failed
// sources are forgotten (the clock moved past their retention), so inputs do not see each
// other's sources. Once the clock has gone a month (about 1 400 inputs) the forwarder is made
// anew and the clock set back to its start: a run of any length stays far from the end of the
// clock's range (an input's step is 31 minutes; the range ends some 4 million steps from the
// start).
//
// Input: items of one kind byte (UDP from an IPv4 or IPv6 source, or a post), one source byte, a
// one-byte length and the bytes (a post's bytes are its "key:e-mail:token" text first, up to a
// NUL, then its body).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lsan_thread_start.h"
#include "metrics/client_metrics.h"
#include "process_setup.h"
#include "proxy/forwarder.h"

namespace {

using namespace flx::proxy;
using namespace std::chrono_literals;

class Device final : public DeviceInfo {
 public:
  explicit Device(int64_t id) : id_(id) {}
  int64_t CompanyID() const override { return 7; }
  int64_t DeviceID() const override { return id_; }
  std::string DeviceName() const override { return "dev" + std::to_string(id_); }
  std::string DeviceTee() const override { return ""; }
  std::string FlowType() const override { return ""; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 1000; }
  int MaxShards() const override { return 1; }
  int64_t PlanID() const override { return 0; }
  std::string Sending() const override { return ""; }
  flx::runtime::Result<ChildCommand> Cmdline(const std::string&, int, const std::string&,
                                             int) const override {
    return flx::runtime::Error("no children here");
  }

 private:
  int64_t id_;
};

// The API: an address is known unless its last byte is 3 modulo 4, two addresses share a
// device; a post's device id is known when it is a short decimal number.
class StandinLookup final : public Lookup {
 public:
  Answer GetDeviceByIP(const std::string& addr, bool) override {
    const auto a = SourceAddr::Parse(addr);
    if (!a) return {};
    const uint8_t last = a->Bytes()[a->Size() - 1];
    if (last % 4 == 3) return {};
    return {std::make_shared<Device>((a->IsV4() ? 0 : 500) + last / 2), true, {}};
  }
  Answer GetDeviceByID(const std::string& id, const std::string&, const std::string&,
                       bool) override {
    if (id.empty() || id.size() > 4 || id.find_first_not_of("0123456789") != std::string::npos)
      return {};
    return {std::make_shared<Device>(1000 + std::stoi(id) % 64), true, {}};
  }
};

class CountingSender final : public Sender {
 public:
  CountingSender(SenderArgs a, ExitQueue& exits, std::atomic<int64_t>& taken)
      : args_(std::move(a)), exits_(exits), taken_(taken) {}
  void Send(std::vector<Packet>& run) override {
    taken_.fetch_add(int64_t(run.size()));
    run.clear();
  }
  void NewIP(const SourceAddr&) override {}
  bool IsHTTP() const override { return !args_.addr; }
  std::string DeviceID() const override { return GetClientIDInternal(*args_.device, 0); }
  void Close() override { End(); }
  std::string GetClientInfo() override { return "* " + DeviceID(); }
  void End() {
    if (!ended_.exchange(true)) exits_.Push(Exit{args_.id, args_.sourceKey, false});
  }

 private:
  SenderArgs args_;
  ExitQueue& exits_;
  std::atomic<int64_t>& taken_;
  std::atomic<bool> ended_{false};
};

// Refuses a sender for every device id divisible by 7.
class Factory final : public SenderFactory {
 public:
  flx::runtime::Result<std::shared_ptr<Sender>> NewSender(const SenderArgs& a,
                                                          ExitQueue& exits) override {
    if (a.device->DeviceID() % 7 == 0) return flx::runtime::Error("refused");
    auto s = std::make_shared<CountingSender>(a, exits, taken);
    std::lock_guard g(mu);
    made.push_back(s);
    return std::shared_ptr<Sender>(s);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<CountingSender>> made;
  std::atomic<int64_t> taken{0};
};

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  flx::runtime::ManualClock clock;
  handoff::Registry handoff;
  flx::metrics::Registry registry;
  std::shared_ptr<flx::metrics::ProxyMetrics> m;
  StandinLookup lookup;
  Factory senders;
  ForwarderOptions opts;
  std::unique_ptr<Forwarder> f;
  const flx::runtime::TimePoint start = clock.Now();

  Setup() {
    handoff.Init(&log, "1:p:2", false);
    handoff.NoHandoff();
    m = flx::metrics::NewProxyMetrics("1:p:2", &registry);
    ForwarderOptions& o = opts;
    o.lookup = &lookup;
    o.senders = &senders;
    o.registry = &handoff;
    o.clock = &clock;
    o.metricsRegistry = &registry;
    o.lookupWorkers = 3;
    o.lookupRate = 0;
    // Small queues and holds, so that their drops are reached.
    o.udpQueue = 64;
    o.httpQueue = 16;
    o.unknownQueue = 32;
    o.queueBytes = 1 << 14;
    f = std::make_unique<Forwarder>(log, m, o);
  }
  void Stop() { f.reset(); }

  // Between inputs, with no sender and no failed source left: a new forwarder on a clock set
  // back. (The old one goes first: its failed-source pruner sleeps until a time on the clock, and
  // a clock set back under it would keep it asleep.) The metrics go on counting.
  void Rewind() {
    if (clock.Now() - start < std::chrono::days(30)) return;
    f.reset();
    clock.Set(start);
    f = std::make_unique<Forwarder>(log, m, opts);
  }

  // Packets accounted for: each is counted once as dealt with (handed to a sender, dropped as
  // from a failed source, or the first of a new source), or as dropped at a full queue.
  int64_t accounted() const {
    return m->Total->Count() + m->DroppedUdp->Count() + m->DroppedHttp->Count() +
           m->DroppedUnk->Count();
  }
  // Everything handed in has been dealt with and no lookup is under way.
  // The count is read first: a new source's first packet is counted together with the start of
  // its lookup (under the lookup lock), so once every packet is counted, a lookup not yet
  // answered shows in the lookup counts read after it.
  bool idle(int64_t expect) const {
    if (accounted() != expect) return false;
    LookupCounts l = f->Lookups();
    return l.inFlight == 0 && l.waiting == 0;
  }
};

// Waits (at most 8 s, within the fuzzer's time-out) until done() holds.
template <typename F>
bool waitFor(F done) {
  const auto end = std::chrono::steady_clock::now() + 8s;
  for (int i = 0; !done(); i++) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (i < 1000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(50us);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = flx::fuzz::ProcessSetup<Setup>();
  const int64_t start = s->accounted();
  int64_t handed = 0;
  {
    UdpDispatch ctx(*s->f);
    std::vector<UdpReq> run;
    auto flush = [&] {
      if (!run.empty()) s->f->ForwardMany(run, true, &ctx);
      ctx.Flush();
    };
    for (size_t at = 0; at + 3 <= size;) {
      const uint8_t kind = data[at], src = data[at + 1];
      const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
      std::string bytes(reinterpret_cast<const char*>(data) + at + 3, n);
      at += 3 + n;
      handed++;
      switch (kind % 4) {
        case 0:
        case 1: {  // a datagram from 127.0.0.<src>, or from ::<src>
          char text[32];
          std::snprintf(text, sizeof text, kind % 4 == 0 ? "127.0.0.%d:%d" : "[::%x]:%d", src,
                        1000 + (kind >> 2));
          run.push_back(UdpReq{*SourceAddr::Parse(text), std::move(bytes)});
          if (kind & 0x80) flush();  // the socket read dry
          break;
        }
        case 2: {  // a post
          const size_t nul = bytes.find('\0');
          std::string key = bytes.substr(0, nul), body;
          if (nul != std::string::npos) body = bytes.substr(nul + 1);
          std::string email, token;
          if (size_t c = key.find(':'); c != std::string::npos && (src & 1)) {
            email = "e" + std::to_string(src);
            token = "t";
          }
          (void)s->f->ForwardHTTP(key, std::move(body), true, email, token, "application/flx");
          break;
        }
        default:  // one datagram on its own (as relayed)
          s->f->Forward(SourceAddr::V4(0x7f000000 | src, 9), std::move(bytes), true);
          break;
      }
    }
    flush();
  }
  if (!waitFor([&] { return s->idle(start + handed); })) {
    std::fprintf(stderr, "packets unaccounted for: handed %lld, accounted %lld\n",
                 (long long)handed, (long long)(s->accounted() - start));
    __builtin_trap();
  }
  if (s->senders.taken.load() > s->m->Total->Count()) __builtin_trap();
  (void)s->f->GetCurrentClients();
  (void)s->f->GetCurrentFails();
  // Every sender ends and every failed source is forgotten before the next input.
  std::vector<std::shared_ptr<CountingSender>> made;
  {
    std::lock_guard g(s->senders.mu);
    made.swap(s->senders.made);
  }
  for (auto& c : made) c->End();
  if (!waitFor([&] { return s->f->Senders() == 0; })) {
    std::fprintf(stderr, "senders left after their ends: %zu of %zu ended\n", s->f->Senders(),
                 made.size());
    for (const auto& line : s->f->GetCurrentClients()) std::fprintf(stderr, "%s\n", line.c_str());
    __builtin_trap();
  }
  s->clock.Advance(PRUNE_FAIL_DURATION_AGENT + CHECK_FAIL_DURATION);
  if (!waitFor([&] { return s->f->Failures().Size() == 0; })) __builtin_trap();
  s->Rewind();
  return 0;
}
