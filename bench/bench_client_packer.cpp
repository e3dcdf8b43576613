// Records per second through the packer: rescaling and packing one batch (writeFlows), in the
// agent role and in the in-house role (the rescaling on the batch writer, with "sum" columns
// scaled), and the whole stage from the packer queue to the post queue (PackAndSend), into an
// in-process sink.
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

// Two "sum" columns (ids 20, 21) and one other (22) of the in-house role.
std::shared_ptr<const flow::ExtensibleColumnSet> sumColumns() {
  runtime::Logger& log = runtime::DefaultLogger();
  const std::string sum = R"({"metric_type":"sum"})";
  return flow::NewExtensibleColumnSet(
      {flow::NewExtensibleColumn("A", "c_a", 9, 1, "unsigned32", sum, log),
       flow::NewExtensibleColumn("B", "c_b", 9, 2, "unsigned64", sum, log),
       flow::NewExtensibleColumn("C", "c_c", 9, 3, "unsigned32", "", log)},
      {{"c_a", 20}, {"c_b", 21}, {"c_c", 22}}, log);
}

// A record with the three columns.
record::Record withSums(uint32_t i) {
  record::Record r = sample(i);
  record::Custom_List l = record::NewCustomList(r.Seg(), 3);
  for (uint32_t k = 0; k < 3; k++) l.At(k).SetId(20 + k);
  l.At(0).Value().SetUint32Val(i);
  l.At(1).Value().SetUint64Val(uint64_t{i} << 20);
  l.At(2).Value().SetUint32Val(7);
  r.SetCustom(l);
  return r;
}

struct Sink {
  PackerQueue in{PIPELINE_QUEUE_LEN};
  transmit::PostQueue posts{transmit::POST_QUEUE_LEN};
  FlowServers servers{runtime::DefaultLogger()};
  std::shared_ptr<metrics::ClientMetrics> m;
  runtime::ManualClock clock;
  Packer packer;

  static PackerSettings settings(bool inhouse) {
    PackerSettings s;
    s.isAgent = !inhouse;
    if (inhouse) s.extensibleColumns = sumColumns();
    s.fType = "mvflow";  // rates stay as they are across iterations
    s.baseID = s.id = "1:bench:2";
    s.numHttpSenders = 0;
    s.maxHttpOutstanding = 1000;
    return s;
  }
  explicit Sink(const std::string& id, bool inhouse = false)
      : m(metrics::NewClientMetrics(id)),
        packer(settings(inhouse), in, posts, servers, *m, runtime::DefaultLogger(), clock) {
    servers.Connect({"http://127.0.0.1:1"}).Ignore();  // one non-empty entry: never refused
  }
};

// Writes the batch again and again through the sink's packer.
void writeLoop(benchmark::State& state, Sink& sink, std::vector<record::Record>& batch) {
  std::vector<transmit::FLXHttpPost> out;
  for (auto _ : state) {
    sink.packer.writeFlows(batch, 1.0, true);
    out.clear();
    sink.posts.TryPopMany(out, 16);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}

void BM_WriteFlows(benchmark::State& state) {
  Sink sink("bench:write:1");
  std::vector<record::Record> batch;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); i++) batch.push_back(sample(i));
  writeLoop(state, sink, batch);
}
BENCHMARK(BM_WriteFlows)->Arg(1000)->Arg(8000);

// The same batch of records with three custom columns, in each role: the in-house writer also
// scales the two "sum" columns of every record by its new rate.
void BM_WriteFlowsColumns(benchmark::State& state) {
  const bool inhouse = state.range(1) != 0;
  Sink sink(inhouse ? "bench:write:inhouse" : "bench:write:agent", inhouse);
  std::vector<record::Record> batch;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); i++) {
    batch.push_back(withSums(i));
  }
  writeLoop(state, sink, batch);
  state.SetLabel(inhouse ? "in-house" : "agent");
}
BENCHMARK(BM_WriteFlowsColumns)->Args({8000, 0})->Args({8000, 1});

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
