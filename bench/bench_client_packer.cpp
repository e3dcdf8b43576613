// Records per second through the packer: rescaling and packing one batch (writeFlows), and the
// whole stage from the packer queue to the post queue (PackAndSend), into an in-process sink.
#include <benchmark/benchmark.h>

#include <thread>

#include "client/packer.h"

namespace flx::client {
namespace {

record::Record sample(uint32_t i) {
  record::Record r = record::NewFLX();
  r.SetSampleRate(1 + (i & 7));
  r.SetInBytes(1500ull * i);
  r.SetInPkts(i);
  r.SetL4SrcPort(static_cast<uint16_t>(i));
  r.SetL4DstPort(443);
  r.SetProtocol(6);
  r.SetIpv4SrcAddr(0x0a000001u + i);
  r.SetIpv4DstAddr(0xc0a80001u);
  return r;
}

struct Sink {
  PackerQueue in{PIPELINE_QUEUE_LEN};
  transmit::PostQueue posts{transmit::POST_QUEUE_LEN};
  FlowServers servers{runtime::DefaultLogger()};
  std::shared_ptr<metrics::ClientMetrics> m;
  runtime::ManualClock clock;
  Packer packer;

  static PackerSettings settings() {
    PackerSettings s;
    s.fType = "mvflow";  // rates stay as they are across iterations
    s.baseID = s.id = "1:bench:2";
    s.numHttpSenders = 0;
    s.maxHttpOutstanding = 1000;
    return s;
  }
  explicit Sink(const std::string& id)
      : m(metrics::NewClientMetrics(id)),
        packer(settings(), in, posts, servers, *m, runtime::DefaultLogger(), clock) {
    servers.Connect({"http://127.0.0.1:1"});
  }
};

void BM_WriteFlows(benchmark::State& state) {
  Sink sink("bench:write:1");
  std::vector<record::Record> batch;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); i++) batch.push_back(sample(i));
  std::vector<transmit::FLXHttpPost> out;
  for (auto _ : state) {
    sink.packer.writeFlows(batch, 1.0, true);
    out.clear();
    sink.posts.TryPopMany(out, 16);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteFlows)->Arg(1000)->Arg(8000);

void BM_PackAndSend(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<record::Record> recs;
  for (uint32_t i = 0; i < static_cast<uint32_t>(n); i++) recs.push_back(sample(i));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sink sink("bench:pack:" + std::to_string(++run));
    state.ResumeTiming();
    std::jthread task([&] { sink.packer.PackAndSend(); });
    for (const record::Record& r : recs) sink.in.Push(parsedMessage(r));
    sink.in.Close();
    task.join();
    benchmark::DoNotOptimize(sink.posts.Size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PackAndSend)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flx::client
