// The top next-hop ASN tracker's cost on the feeder: Observe per record (four fields copied into
// the open run, one queue put per 250 records) while the tracker's task counts them, with 64
// output ports and 500 ASNs. items/s are records per CPU-second of the feeding thread; the
// figure to keep is ns per item (the budget is 50 ns). The waits counter shows how often the
// feeder found the queue full (the tracker's task fell behind).
#include <benchmark/benchmark.h>

#include <random>

#include "snmp/top_tracker.h"

using namespace flx;

namespace {

void BM_TopTrackerObserve(benchmark::State& state) {
  runtime::Logger log(runtime::Level::Off);
  metrics::Registry reg;
  snmp::TopTrackerOptions o;
  o.registry = &reg;
  snmp::TopTracker tracker(log, o);
  std::mt19937 gen(3);
  std::vector<record::Record> recs;
  for (int i = 0; i < 4096; i++) {
    record::Record r = record::NewFLX();
    r.SetOutputPort(gen() % 64);
    r.SetDstNextHopAs(i % 10 == 0 ? 0 : 64000 + gen() % 500);
    r.SetSampleRate(100);
    r.SetInPkts(1 + gen() % 100);
    r.SetOutPkts(gen() % 3);
    recs.push_back(std::move(r));
  }
  size_t i = 0;
  for (auto _ : state) tracker.Observe(recs[i++ & 4095]);
  tracker.Flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["waits"] = double(tracker.Waits());
}
BENCHMARK(BM_TopTrackerObserve)->MeasureProcessCPUTime()->UseRealTime();

// The feeder's part alone: one record observed over and over, timed on the feeding thread's
// CPU (the tracker's task runs on another core; waits show how often it fell behind).
void BM_TopTrackerObserveFeederCPU(benchmark::State& state) {
  runtime::Logger log(runtime::Level::Off);
  metrics::Registry reg;
  snmp::TopTrackerOptions o;
  o.registry = &reg;
  snmp::TopTracker tracker(log, o);
  record::Record r = record::NewFLX();
  r.SetOutputPort(7);
  r.SetDstNextHopAs(65001);
  r.SetSampleRate(10);
  r.SetInPkts(3);
  for (auto _ : state) tracker.Observe(r);
  tracker.Flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["waits"] = double(tracker.Waits());
}
BENCHMARK(BM_TopTrackerObserveFeederCPU);

}  // namespace
