// Marking one meter from several threads at once; the marking path takes no lock.
#include <benchmark/benchmark.h>

#include "metrics/registry.h"

namespace {

flx::metrics::Meter& shared() {
  static auto m = flx::metrics::NewMeter();
  return *m;
}

void BM_MeterMark(benchmark::State& state) {
  auto& m = shared();
  for (auto _ : state) m.Mark(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterMark)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterInc(benchmark::State& state) {
  static flx::metrics::Counter c;
  for (auto _ : state) c.Inc(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
