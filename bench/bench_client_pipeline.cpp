// Records per second through a client's pipeline without its packer: the reader takes records from
// a record queue, runs the enrichment rules and hands them to the packer queue, drained by a
// consumer thread standing in for the packer.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "client/client.h"

namespace flx::client {
namespace {

constexpr int RECORDS = 200000;

void BM_ClientPipeline(benchmark::State& state) {
  runtime::Logger log(runtime::Level::Off);
  ClientSettings s;
  s.cType = "internal";
  s.host = "127.0.0.1";
  s.clientID = "100:bench:200";
  s.sampleRate = 1;
  s.customCols = "MEMBER_ID=9";
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    metrics::Registry reg;
    ClientEnv env;
    env.registry = &reg;
    env.startPacker = false;
    auto c = NewClient(s, log, env);
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    Client& cl = *c.value();
    std::vector<record::Record> recs;
    recs.reserve(RECORDS);
    for (int i = 0; i < RECORDS; i++) {
      record::Record r = record::NewFLX();
      r.SetInBytes(1500);
      r.SetInPkts(1);
      recs.push_back(std::move(r));
    }
    state.ResumeTiming();
    cl.StartPipeline();
    int64_t seen = 0;
    std::jthread sink([&] {
      std::vector<parsedMessage> out;
      for (;;) {
        out.clear();
        if (cl.PackerQ().TryPopMany(out, 512) == 0) {
          auto m = cl.PackerQ().Pop();
          if (!m) break;
          seen++;
          continue;
        }
        seen += static_cast<int64_t>(out.size());
      }
    });
    for (auto& r : recs) cl.SnmpFLX().Push(std::move(r));
    cl.Close();
    sink.join();
    total += seen;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_ClientPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace flx::client
