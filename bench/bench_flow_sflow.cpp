// Decoding throughput of sFlow v5 datagrams: the bare decoder (every sample handed to a callback
// that only touches it) and the whole adaptor (one FLX record per sample). Reports flow samples
// per second; the *Skipping runs put a drop notification (a sample type the decoder steps over)
// after every flow sample and also report the heap allocations a datagram costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/sflow/sflow_wire.h"
#include "alloc_count.h"
#include "flow/sflow.h"

namespace {

using namespace flx::flow;
using namespace flx::sflow;
using namespace flx::sflowtest;

constexpr uint32_t SAMPLES = 8;

// A datagram of eight flow samples, as a switch sends them: a 128-byte sampled header
// (Ethernet, 802.1Q, IPv4, TCP) plus switch and router records, and one counter sample.
Bytes datagram(bool drops = false) {
  Xdr x = v5Header(SAMPLES * (drops ? 2 : 1) + 1);
  for (uint32_t i = 0; i < SAMPLES; i++) {
    Bytes frame = cat({eth(0x8100),
                       {0x00, 0x64, 0x08, 0x00},
                       ipv4(6, 0x0A000001 + i, 0x0A000101, 32),
                       tcp(uint16_t(40000 + i), 443, 0x10)});
    frame.resize(128, 0);
    openFlowSample(x, 3, 1024, 7, 9);
    headerRecord(x, frame, 1, 1514);
    x.w32(1001).open().w32(100).w32(0).w32(200).w32(0).close();
    x.w32(1002).open().w32(1).w32(0x0A0000FE).w32(24).w32(24).close();
    x.close();
    if (drops) dropSample(x);
  }
  x.w32(2).open().w32(1).w32(3).w32(1).w32(1).open().raw(Bytes(88, 0)).close().close();
  return x.b;
}

struct Touch : QuietSFlowCallbacks {
  uint64_t sum = 0;
  int callback_sflow_sample(const SFSample& s) override {
    sum += s.dcd_sport + s.ipsrc.address[3];
    return 0;
  }
};

void decoder(benchmark::State& state, bool drops) {
  Bytes dg = datagram(drops);
  Touch t;
  int64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sflow_decode(dg, t).ok());
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SAMPLES);
  if (drops) {
    state.counters["allocs/datagram"] =
        double(allocations.load() - before) / double(std::max<int64_t>(1, state.iterations()));
  }
}
void BM_SflowDecoder(benchmark::State& state) { decoder(state, false); }
BENCHMARK(BM_SflowDecoder);
void BM_SflowDecoderSkipping(benchmark::State& state) { decoder(state, true); }
BENCHMARK(BM_SflowDecoderSkipping);

// Builds the records in place (DecodeInto), in a sink that reuses one record.
struct ReuseSink final : RecordSink {
  flx::record::Record r = flx::record::NewFLX();
  flx::record::FLX Take() override { return r; }
  void Keep() override {}
};

// The adaptor of the adaptor benchmarks: it logs nothing and counts in `reg`.
std::unique_ptr<Sflow> newAdaptor(flx::metrics::Registry& reg) {
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  SflowOptions o;
  o.registry = &reg;
  o.sink = [](flx::runtime::Level, std::string_view, std::string_view) {};
  return std::make_unique<Sflow>(log, "1:2:3", NewCustomColumn({{"dscp", 1}}),
                                 EmptyExtensibleColumnSet(), o);
}

void BM_SflowAdaptorSkipping(benchmark::State& state) {
  Bytes dg = datagram(true);
  flx::metrics::Registry reg;
  std::unique_ptr<Sflow> a = newAdaptor(reg);
  ClientFlowControl ctl;
  ReuseSink sink;
  benchmark::DoNotOptimize(a->DecodeInto(dg, &ctl, sink));  // the first datagram logs and sizes
  int64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a->DecodeInto(dg, &ctl, sink));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SAMPLES);
  state.counters["allocs/datagram"] =
      double(allocations.load() - before) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_SflowAdaptorSkipping);

void BM_SflowAdaptor(benchmark::State& state) {
  Bytes dg = datagram();
  flx::metrics::Registry reg;
  std::unique_ptr<Sflow> a = newAdaptor(reg);
  ClientFlowControl ctl;
  for (auto _ : state) {
    DecodeResult r = a->Decode(dg, &ctl);
    benchmark::DoNotOptimize(r.records.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SAMPLES);
}
BENCHMARK(BM_SflowAdaptor);

}  // namespace
