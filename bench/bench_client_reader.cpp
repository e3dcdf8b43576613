// Flows per second through a client's reader and batch writers: flowgen's datagrams (the same
// layouts bench/e2e offers, a template every 20 datagrams) pushed straight into the raw queue,
// then decoded, checked, enriched and built in the packer's open batch by the reader, and packed
// by the batch writers into posts nobody sends. No socket and no HTTP: what is left is the
// per-flow work of the client, so instruction counts of this program are the client's cost per
// flow (see bench/README.md for the callgrind command).
//
// The third argument turns on the agent role's batch enrichers as -mask_file and -dns do (1: the
// masker with 10 000 prefixes, 2: the reverse-DNS tagger, 3: both), and the counter
// flows_per_cpu_s is the flows per CPU-second of the whole process (reader, batch writers and
// the tagger's threads) from the pipeline's start to its close: its ratio to the run without
// enrichers is what they cost. With the fourth argument the client first takes the same
// datagrams once, not counted, so that its arenas are made and touched (a fresh page costs a
// fault at its first touch, which a long-running client pays once).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/client.h"
#include "encode.h"
#include "enrich/client_service.h"
#include "mask_file.h"

namespace flx::client {
namespace {

struct Workload {
  std::vector<Packet> datagrams;
  int64_t flows = 0;
};

Workload makeWorkload(flowgen::Protocol proto, size_t count, size_t perDatagram) {
  flowgen::Encoder enc(proto, 1, 1, 1700000000);
  if (perDatagram != 0) enc.SetDatagramBudget(4096);
  Workload w;
  w.datagrams.resize(count);
  uint64_t next = 0;
  for (size_t i = 0; i < count; i++) {
    bool tmpl = proto != flowgen::Protocol::SFlow && proto != flowgen::Protocol::V5 && i % 20 == 0;
    size_t want = perDatagram != 0 ? perDatagram : 1000;
    std::vector<uint8_t> d;
    size_t got = enc.Build(d, next, want, tmpl, 3600000u + uint32_t(i));
    w.datagrams[i] = ToPacket(d);
    next += got;
    w.flows += int64_t(got);
  }
  return w;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void run(benchmark::State& state, flowgen::Protocol proto, const char* type) {
  runtime::Logger log(runtime::Level::Off);
  const size_t count = size_t(state.range(0));
  const size_t perDatagram = size_t(state.range(1));
  Workload w = makeWorkload(proto, count, perDatagram);
  ClientSettings s;
  s.cType = type;
  s.host = "127.0.0.1";
  s.port = 0;
  s.clientID = "1:bench_reader:3";
  s.sampleRate = 1;
  s.numHttpSenders = 0;  // posts stay in the post queue; past its limit they are dropped
  s.maxHttpOutstanding = 4;
  const int64_t enrichers = state.range(2);
  const bool warm = state.range(3) != 0;
  static const std::filesystem::path maskFile =
      bench::WriteMaskFile("flx_bench_reader_mask", 10000);
  if (enrichers & 1) s.ipMaskFile = maskFile.string();
  if (enrichers & 2) {
    s.resolvIP = "127.0.0.1:9";       // never asked: the first round is 5 to 20 minutes away
    s.tagURL = "http://127.0.0.1:1";  // refused at once
  }
  std::unique_ptr<EnrichService> enrich = enrich::NewEnrichService();
  int64_t flows = 0, run = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    metrics::Registry reg;
    ClientEnv env;
    env.registry = &reg;
    env.enrich = enrich.get();
    s.clientID = "1:bench_reader_" + std::to_string(++run) + ":3";
    auto c = NewClient(s, log, env);
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    Client& cl = *c.value();
    if (auto err = cl.Connect({"http://127.0.0.1:1"}); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    std::vector<Packet> copy = w.datagrams;
    double cpu0 = 0;
    if (warm) {
      // The same datagrams once before, not counted: the client's arenas are made and their
      // pages touched, as in a client that has run for a while.
      std::vector<Packet> first = w.datagrams;
      cl.StartPipeline();
      for (Packet& p : first) cl.Raw()->Push(std::move(p));
      for (int i = 0; i < 500 && cl.Raw()->Size() > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last batches packed
      state.ResumeTiming();
      cpu0 = processCPUSeconds();
    } else {
      state.ResumeTiming();
      cpu0 = processCPUSeconds();
      cl.StartPipeline();
    }
    for (Packet& p : copy) cl.Raw()->Push(std::move(p));
    cl.Close();
    cpu += processCPUSeconds() - cpu0;
    flows += w.flows;
  }
  state.SetItemsProcessed(flows);
  state.counters["flows/s"] = benchmark::Counter(double(flows), benchmark::Counter::kIsRate);
  state.counters["flows_per_cpu_s"] = cpu > 0 ? double(flows) / cpu : 0;
}

void BM_ReaderV9(benchmark::State& state) { run(state, flowgen::Protocol::V9, "v9"); }
void BM_ReaderIpfix(benchmark::State& state) { run(state, flowgen::Protocol::Ipfix, "ipfix"); }
void BM_ReaderSflow(benchmark::State& state) { run(state, flowgen::Protocol::SFlow, "sflow"); }
// (datagrams, flows a datagram (0: as many as fit, the generator's own layout), enrichers,
// warmed up)
BENCHMARK(BM_ReaderV9)
    ->Args({20000, 0, 0, 0})
    ->Args({20000, 28, 0, 0})
    ->Args({20000, 28, 0, 1})
    ->Args({20000, 28, 1, 1})
    ->Args({20000, 28, 2, 1})
    ->Args({20000, 28, 3, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderIpfix)
    ->Args({20000, 0, 0, 0})
    ->Args({20000, 0, 0, 1})
    ->Args({20000, 0, 3, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderSflow)->Args({40000, 0, 0, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::client
