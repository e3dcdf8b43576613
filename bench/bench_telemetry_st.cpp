// Dial-in telemetry from decoded messages to state: the splitter (prefixes, path parsing) and the
// update processing (path checks, per-interface counters) on a device of 200 interfaces that
// sends each interface's twelve counters in one message behind its own prefix, as devices do.
// items/s are path updates per CPU-second; the goal is at least 1 M. BM_WireToState starts from
// the messages' wire form instead, as the receive loop and the splitter take it (the top-level
// look, the decoding and the split in runs). BM_Records adds the minute's record step over the
// same state.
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

// The wire form of a message (the field numbers of proto/st/telemetry.proto).
void varint(std::string& o, uint64_t v) {
  while (v >= 0x80) {
    o.push_back(char(v | 0x80));
    v >>= 7;
  }
  o.push_back(char(v));
}
void text(std::string& o, int field, const std::string& t) {
  varint(o, uint64_t(field) << 3 | 2);
  varint(o, t.size());
  o += t;
}
std::string wireOf(const STMessage& m) {
  std::string o;
  text(o, 1, m.systemId);
  for (const STKeyValue& kv : m.kv) {
    std::string e;
    text(e, 1, kv.key);
    if (kv.val.kind == Value::Str) {
      text(e, 7, kv.val.s);
    } else {
      varint(e, 4 << 3);
      varint(e, kv.val.u);
    }
    text(o, 2, e);
  }
  return o;
}

void BM_WireToState(benchmark::State& state) {
  flx::runtime::Logger log(flx::runtime::Level::Info);
  UpdateState st(log, "[ST] ", nullptr);
  std::vector<std::string> wires;
  for (const STMessage& m : device(1)) wires.push_back(wireOf(m));
  STMessage m;
  int64_t updates = 0;
  auto process = [&](std::vector<SensorUpdate>& run) {
    for (const SensorUpdate& u : run) {
      if (u.marker) continue;
      benchmark::DoNotOptimize(st.ProcessSingleUpdate(u));
      updates++;
    }
    return true;
  };
  for (auto _ : state) {
    for (const std::string& w : wires) {
      const Bytes b(reinterpret_cast<const uint8_t*>(w.data()), w.size());
      if (ScanSTMessage(b).entries > MAX_ST_MESSAGE_ENTRIES) continue;
      if (DecodeSTMessage(b, m) != WireError::None) continue;
      SplitMessageInRuns(m, 1024, process);
    }
  }
  state.SetItemsProcessed(updates);
}
BENCHMARK(BM_WireToState)->Unit(benchmark::kMillisecond);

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
        if (!u.marker) st.ProcessSingleUpdate(u).Ignore();  // the cost is measured, not the outcome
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
