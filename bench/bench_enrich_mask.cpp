// The batch writer's enrichment steps of the agent role, per record: Mask (the masker's two
// tree descents and the writes of what it changes) and Tagger.Set (two non-waiting queue puts),
// with the tagger's reader draining and with its queues full (every address dropped and counted);
// and one round of new addresses against a DNS server that never answers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "enrich/ipmask.h"
#include "enrich/tagger.h"
#include "record/batch.h"

namespace {

using namespace flx;

constexpr uint32_t BATCH = 1000;

// A batch of IPv4 records (sources in 10.0.0.0/8, destinations in 172.16.0.0/12) with one in
// eight an IPv6 record, addresses drawn from `distinct` values.
struct Batch {
  record::BatchWriter w;
  explicit Batch(uint32_t distinct) {
    std::mt19937 rng(7);
    w.Begin(BATCH);
    for (uint32_t i = 0; i < BATCH; i++) {
      record::FLX r = w.Next();
      uint32_t k = rng() % distinct;
      if (i % 8 == 7) {
        uint8_t a[16] = {0x20,
                         0x01,
                         0x0d,
                         0xb8,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         uint8_t(k >> 24),
                         uint8_t(k >> 16),
                         uint8_t(k >> 8),
                         uint8_t(k)};
        r.SetIpv6SrcAddr(a);
        a[3] = 0xb9;
        r.SetIpv6DstAddr(a);
      } else {
        r.SetIpv4SrcAddr(0x0A000000 | (k & 0xFFFFFF));
        r.SetIpv4DstAddr(0xAC100000 | (k & 0xFFFFF));
      }
    }
  }
};

std::unique_ptr<enrich::Masker> masker() {
  auto path = std::filesystem::temp_directory_path() / "flx_bench_mask";
  std::ofstream(path) << "24,48\n10.0.0.0/8\n!10.1.0.0/16\n192.168.0.0/16\n172.16.0.0/12\n"
                         "!172.16.5.0/24\n2001:db8::/32\n100.64.0.0/10\n";
  auto m = enrich::Masker::NewMasker(path.string(), nullptr, "");
  std::filesystem::remove(path);
  return std::move(m.value());
}

void BM_Mask(benchmark::State& state) {
  static const std::unique_ptr<enrich::Masker> m = masker();  // shared, as by the batch writers
  thread_local Batch b(1 << 20);
  for (auto _ : state) m->Mask(b.w.Records());  // masked again: the same lookups and writes
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_Mask)->Threads(1)->Threads(2)->UseRealTime();

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks (listening when a stream);
// the port comes back in *port.
int boundLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
  if (type == SOCK_STREAM) ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

std::unique_ptr<enrich::Tagger> tagger() {
  enrich::TaggerConfig c;
  c.apiRoot = "http://127.0.0.1:1";  // refused at once: the reader starts reading
  c.customizedResolver = "127.0.0.1:9";
  auto t = enrich::Tagger::New(c);
  return std::move(t.value());
}

// The reader drains the queues while the batch writer puts (addresses repeat: the seen set
// stays small, as in a steady state).
void BM_TaggerSet(benchmark::State& state) {
  static std::unique_ptr<enrich::Tagger> t;
  if (state.thread_index() == 0) t = tagger();
  thread_local Batch b(4096);
  for (auto _ : state) t->Set(b.w.Records());
  state.SetItemsProcessed(state.iterations() * BATCH);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(t->DroppedCount());
  }
}
BENCHMARK(BM_TaggerSet)->Threads(1)->Threads(2)->UseRealTime();

// The reader held (its start-up call to the API does not return): every put finds the queue
// full, is dropped and counted, and Set still returns at once.
void BM_TaggerSetFull(benchmark::State& state) {
  // Made once and left to the process's end: its reader is held for the whole run.
  static enrich::Tagger* t = [] {
    // A listening socket that never accepts nor answers: the reader waits in its start-up call.
    uint16_t port = 0;
    (void)boundLoopback(SOCK_STREAM, &port);
    enrich::TaggerConfig c;
    c.apiRoot = "http://127.0.0.1:" + std::to_string(port);
    c.customizedResolver = "127.0.0.1:9";
    c.http.total = std::chrono::milliseconds(600000);
    return enrich::Tagger::New(c).value().release();
  }();
  thread_local Batch b(4096);
  // Fill the queues first.
  for (int i = 0; i < 30; i++) t->Set(b.w.Records());
  for (auto _ : state) t->Set(b.w.Records());
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_TaggerSetFull)->Threads(1)->UseRealTime();

// One round of N new addresses against a UDP socket on loopback that never answers, with the
// production time-out of 1 s per lookup: round_s is the time from the batch to the last
// time-out (one after another it would be N seconds); at_once the lookups in flight.
void BM_SilentResolverRound(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  uint16_t port = 0;
  const int fd = boundLoopback(SOCK_DGRAM, &port);
  for (auto _ : state) {
    enrich::TaggerConfig c;
    c.apiRoot = "http://127.0.0.1:1";  // refused at once: the round's posts fail, as they may
    c.customizedResolver = "127.0.0.1:" + std::to_string(port);
    c.sendEvery = std::chrono::milliseconds(10);
    metrics::Registry reg;
    c.registry = &reg;
    auto t = enrich::Tagger::New(c).value();
    record::BatchWriter w;
    w.Begin(n);
    for (uint32_t i = 0; i < n; i++) w.Next().SetIpv4SrcAddr(0xC6336401 + i);
    const auto t0 = std::chrono::steady_clock::now();
    t->Set(w.Records());
    while (t->DNSTimeoutCount() < int64_t(n) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["round_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["at_once"] = double(c.dnsAtOnce);
  }
  ::close(fd);
}
BENCHMARK(BM_SilentResolverRound)->Arg(160)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
