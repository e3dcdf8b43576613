// Decoding throughput of sFlow v5 datagrams: the bare decoder (every sample handed to a callback
// that only touches it) and the whole adaptor (one FLX record per sample). Reports samples per
// second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../tests/sflow/sflow_wire.h"
#include "flow/sflow.h"

namespace {

using namespace flx::flow;
using namespace flx::sflow;
using namespace flx::sflowtest;

constexpr uint32_t SAMPLES = 8;

// A datagram of eight flow samples, as a switch sends them: a 128-byte sampled header
// (Ethernet, 802.1Q, IPv4, TCP) plus switch and router records, and one counter sample.
Bytes datagram() {
  Xdr x = v5Header(SAMPLES + 1);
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

void BM_SflowDecoder(benchmark::State& state) {
  Bytes dg = datagram();
  Touch t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sflow_decode(dg, t).ok());
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SAMPLES);
}
BENCHMARK(BM_SflowDecoder);

void BM_SflowAdaptor(benchmark::State& state) {
  Bytes dg = datagram();
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  flx::metrics::Registry reg;
  SflowOptions o;
  o.registry = &reg;
  o.sink = [](flx::runtime::Level, std::string_view, std::string_view) {};
  Sflow a(log, "1:2:3", NewCustomColumn({{"dscp", 1}}), EmptyExtensibleColumnSet(), o);
  ClientFlowControl ctl;
  for (auto _ : state) {
    DecodeResult r = a.Decode(dg, &ctl);
    benchmark::DoNotOptimize(r.records.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SAMPLES);
}
BENCHMARK(BM_SflowAdaptor);

}  // namespace
