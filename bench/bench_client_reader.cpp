// Flows per second through a client's reader and batch writers: flowgen's datagrams (the same
// layouts bench/e2e offers, a template every 20 datagrams) pushed straight into the raw queue,
// then decoded, checked, enriched and built in the packer's open batch by the reader, and packed
// by the batch writers into posts nobody sends. No socket and no HTTP: what is left is the
// per-flow work of the client, so instruction counts of this program are the client's cost per
// flow (see bench/README.md for the callgrind command).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "client/client.h"
#include "encode.h"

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
    size_t got = enc.Build(w.datagrams[i], next, want, tmpl, 3600000u + uint32_t(i));
    next += got;
    w.flows += int64_t(got);
  }
  return w;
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
  int64_t flows = 0, run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    metrics::Registry reg;
    ClientEnv env;
    env.registry = &reg;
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
    state.ResumeTiming();
    cl.StartPipeline();
    for (Packet& p : copy) cl.Raw()->Push(std::move(p));
    cl.Close();
    flows += w.flows;
  }
  state.SetItemsProcessed(flows);
  state.counters["flows/s"] = benchmark::Counter(double(flows), benchmark::Counter::kIsRate);
}

void BM_ReaderV9(benchmark::State& state) { run(state, flowgen::Protocol::V9, "v9"); }
void BM_ReaderIpfix(benchmark::State& state) { run(state, flowgen::Protocol::Ipfix, "ipfix"); }
void BM_ReaderSflow(benchmark::State& state) { run(state, flowgen::Protocol::SFlow, "sflow"); }
// (datagrams, flows a datagram; 0: as many as fit, the generator's own layout)
BENCHMARK(BM_ReaderV9)
    ->Args({20000, 0})
    ->Args({20000, 28})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderIpfix)->Args({20000, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderSflow)->Args({40000, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::client
