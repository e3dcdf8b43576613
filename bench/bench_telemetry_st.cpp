// Dial-in telemetry from decoded messages to state: the splitter (prefixes, path parsing) and the
// update processing (path checks, per-interface counters) on a device of 200 interfaces that
// sends each interface's twelve counters in one message behind its own prefix, as devices do.
// items/s are path updates per CPU-second; the goal is at least 1 M. BM_Records adds the
// minute's record step over the same state.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telemetry/st/update.h"

using namespace flx::telemetry::st;

namespace {

constexpr int INTERFACES = 200;

std::vector<STMessage> device(uint64_t round) {
  std::vector<STMessage> msgs;
  for (int i = 0; i < INTERFACES; i++) {
    STMessage m;
    m.systemId = "mx960-bench";
    m.kv.push_back({"__prefix__", Value::OfStr("/interfaces/interface[name='xe-0/0/" +
                                               std::to_string(i) + "']/")});
    m.kv.push_back({"state/ifindex", Value::OfUint(500 + i)});
    for (const AppCol& c : ST_APP_COLS) {
      m.kv.push_back({"state/counters/" + std::string(c.counter), Value::OfUint(round * 1000 + i)});
    }
    msgs.push_back(std::move(m));
  }
  return msgs;
}

void BM_SplitAndProcess(benchmark::State& state) {
  flx::runtime::Logger log(flx::runtime::Level::Info);
  UpdateState st(log, "[ST] ", nullptr);
  const std::vector<STMessage> base = device(1);
  std::vector<SensorUpdate> out;
  out.reserve(64);
  int64_t updates = 0;
  for (auto _ : state) {
    for (const STMessage& src : base) {
      STMessage m = src;  // what the receive loop hands over (its texts moved from the message)
      out.clear();
      SplitMessage(m, out);
      for (const SensorUpdate& u : out) {
        if (u.marker) continue;
        benchmark::DoNotOptimize(st.ProcessSingleUpdate(u));
        updates++;
      }
    }
  }
  state.SetItemsProcessed(updates);
}
BENCHMARK(BM_SplitAndProcess)->Unit(benchmark::kMillisecond);

void BM_Records(benchmark::State& state) {
  flx::runtime::Logger log(flx::runtime::Level::Info);
  UpdateState st(log, "[ST] ", nullptr);
  auto cols = flx::flow::NewCustomColumn({{"APP_PROTOCOL", 1}, {"INT64_00", 2}, {"INT00", 3}});
  const CounterColumns cc = CounterColumns::Lookup(cols.get());
  RecordQueue q(INTERFACES + 1);
  std::vector<SensorUpdate> out;
  int64_t records = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (STMessage& m : device(++round)) {
      out.clear();
      SplitMessage(m, out);
      for (const SensorUpdate& u : out) {
        if (!u.marker) (void)st.ProcessSingleUpdate(u);
      }
    }
    state.ResumeTiming();
    st.SendAsFLX(q, cc);
    while (q.TryPop()) records++;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_Records)->Unit(benchmark::kMillisecond);

}  // namespace
