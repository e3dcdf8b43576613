// The batch writer's enrichment steps of the agent role, per record, on a closed batch of the
// records a client sends (flowgen's flows, every field a v9 decoder sets, built in place in an
// open batch as the reader builds them): Mask (the masker's lookups and the writes of what it
// changes) with a small mask file and with one of 10 000 prefixes, and Tagger.Set (two
// non-waiting queue puts per record) with the tagger's reader draining, counted in CPU of the
// whole process (the reader's work included), and with its queues full (every address dropped
// and counted); and one round of new addresses against a DNS server that never answers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "encode.h"
#include "enrich/ipmask.h"
#include "enrich/tagger.h"
#include "mask_file.h"
#include "record/batch.h"

namespace {

using namespace flx;

constexpr uint32_t BATCH = 8192;

// A closed batch of flowgen's flows (sources in 10.0.0.0/8, destinations in 172.16.0.0/12),
// addresses drawn from `distinct` flows; with v6Every, every v6Every-th record an IPv6 one.
struct Batch {
  record::BatchWriter w;
  explicit Batch(uint32_t distinct, uint32_t v6Every = 0) {
    w.BeginOpen(BATCH);
    for (uint32_t i = 0; i < BATCH; i++) {
      const flowgen::Flow f = flowgen::MakeFlow(1, i % distinct, 3600000);
      record::FLX r = w.Slot();
      r.SetInBytes(f.bytes);
      r.SetInPkts(f.packets);
      r.SetProtocol(f.protocol);
      r.SetTos(f.tos);
      r.SetTcpFlags(f.tcpFlags);
      r.SetL4SrcPort(f.srcPort);
      r.SetL4DstPort(f.dstPort);
      r.SetInputPort(f.input);
      r.SetOutputPort(f.output);
      r.SetSrcAs(f.srcAS);
      r.SetDstAs(f.dstAS);
      r.SetIpv4NextHop(f.nextHop);
      r.SetSampleRate(100);
      r.SetDeviceId(3);
      r.SetTimestamp(1700000000);
      if (v6Every != 0 && i % v6Every == v6Every - 1) {
        uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
        for (int k = 0; k < 4; k++) a[12 + k] = uint8_t(f.srcAddr >> (24 - 8 * k));
        r.SetIpv6SrcAddr(a);
        for (int k = 0; k < 4; k++) a[12 + k] = uint8_t(f.dstAddr >> (24 - 8 * k));
        a[3] = 0xb9;
        r.SetIpv6DstAddr(a);
      } else {
        r.SetIpv4SrcAddr(f.srcAddr);
        r.SetIpv4DstAddr(f.dstAddr);
      }
      w.Commit();
    }
    w.Seal();
  }
};

// This thread's batch of these arguments (made once).
Batch& batchOf(uint32_t distinct, uint32_t v6Every) {
  thread_local std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Batch>> made;
  auto& b = made[{distinct, v6Every}];
  if (!b) b = std::make_unique<Batch>(distinct, v6Every);
  return *b;
}

std::unique_ptr<enrich::Masker> masker(int prefixes) {
  std::filesystem::path path;
  if (prefixes == 0) {
    path = std::filesystem::temp_directory_path() / "flx_bench_mask";
    std::ofstream(path) << "24,48\n10.0.0.0/8\n!10.1.0.0/16\n192.168.0.0/16\n172.16.0.0/12\n"
                           "!172.16.5.0/24\n2001:db8::/32\n100.64.0.0/10\n";
  } else {
    path = bench::WriteMaskFile("flx_bench_mask", prefixes);
  }
  auto m = enrich::Masker::NewMasker(path.string(), nullptr, "");
  std::filesystem::remove(path);
  return std::move(m.value());
}

// (prefixes: 0 for the small file; one record in v6Every an IPv6 one, 0: none)
void BM_Mask(benchmark::State& state) {
  static std::unique_ptr<enrich::Masker> m;  // shared, as by the batch writers
  if (state.thread_index() == 0) m = masker(int(state.range(0)));
  Batch& b = batchOf(1 << 20, uint32_t(state.range(1)));
  for (auto _ : state) m->Mask(b.w.Records());  // masked again: the same lookups and writes
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_Mask)
    ->Args({0, 8})
    ->Args({10000, 0})
    ->Args({10000, 8})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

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
// stays small, as in a steady state). CPU time is the whole process's: the reader's work is
// part of what a record costs.
void BM_TaggerSet(benchmark::State& state) {
  static std::unique_ptr<enrich::Tagger> t;
  if (state.thread_index() == 0) t = tagger();
  Batch& b = batchOf(4096, 8);
  for (auto _ : state) t->Set(b.w.Records());
  state.SetItemsProcessed(state.iterations() * BATCH);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(t->DroppedCount());
  }
}
BENCHMARK(BM_TaggerSet)->Threads(1)->Threads(2)->UseRealTime()->MeasureProcessCPUTime();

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
  Batch& b = batchOf(4096, 8);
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
