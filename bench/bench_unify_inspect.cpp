// What the cloud flow inspector adds to the batch writer, per record: InspectFlows on batches of
// 1000 records of a cloud host device (eight entity columns among ten others), for clouds of
// numeric entities (AWS) and of texts (GCP, IBM). The cloud has 5000 machines in 2000 subnets in
// 200 networks in 20 regions; each record is a flow from a machine drawn at random to one of
// eight peers of it, so consecutive records share nothing (run 1), or each pair of machines
// sends runs of 16 records (run 16). The producers talk
// to librdkafka's mock cluster in this process; nothing is published while the benchmark runs.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
// The mock cluster's header must follow the library's.
#include <librdkafka/rdkafka_mock.h>

#include "kafka/partition.h"
#include "runtime/random.h"
#include "unify/inspector.h"

namespace flx::unify {
namespace {

class NullLog : public kafka::Logger {
 public:
  void Log(runtime::Level, std::string_view, std::string_view) override {}
};

struct Mock {
  rd_kafka_t* rk;
  rd_kafka_mock_cluster_t* mcl;
  Mock() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    mcl = rd_kafka_mock_cluster_new(rk, 1);
  }
  ~Mock() {
    rd_kafka_mock_cluster_destroy(mcl);
    rd_kafka_destroy(rk);
  }
};

void BM_InspectFlows(benchmark::State& state) {
  const auto cloud = static_cast<CloudType>(state.range(0));
  const int run = static_cast<int>(state.range(1));
  const bool texts = StorageMethodOf(cloud) == EntityFlowStorageMethod::StringUDRColumns;
  Mock mock;
  NullLog log;
  kafka::InitializePartitionsPerTopic(kafka::StartupPartitionsPerTopic());
  flow::ColumnMap m;
  const auto names = EntityColumnNames(cloud);
  for (uint32_t i = 0; i < 8; i++) {
    if (!names[i].empty()) m.emplace(std::string(names[i]), 1001 + i);
  }
  for (uint32_t i = 0; i < 10; i++) m.emplace("OTHER" + std::to_string(i), 2001 + i);
  auto dict = flow::NewCustomColumn(m);
  InspectorEnv env;
  env.brokerListCsv = rd_kafka_mock_cluster_bootstraps(mock.mcl);
  auto made = NewCloudFlowInspector(log, "[FLX] ", cloud, 1013, 42, 0, dict.get(), env);
  if (!made.ok()) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  CloudFlowInspector& c = **made;

  // Each machine's subnet, network and region: ids 1 up at every level.
  const char* kinds[4] = {"europe-west", "vpc-0a1b2c3d4e5f", "subnet-0123456789abcdef", "vm-"};
  auto entities = [](uint32_t vm, uint32_t* out) {  // region, network, subnet, machine
    const uint32_t subnet = vm % 2000, vpc = subnet % 200, region = vpc % 20;
    out[0] = region + 1, out[1] = vpc + 1, out[2] = subnet + 1, out[3] = vm + 1;
  };
  runtime::Random rng(1);
  std::vector<record::Record> recs;
  uint32_t ent[8] = {};
  for (int i = 0; i < 1000; i++) {
    if (i % run == 0) {
      const auto src = static_cast<uint32_t>(rng.Uint64n(5000));
      const auto dst = static_cast<uint32_t>((src * 7 + rng.Uint64n(8)) % 5000);
      uint32_t s4[4], d4[4];
      entities(src, s4);
      entities(dst, d4);
      for (int k = 0; k < 4; k++) ent[2 * k] = s4[k], ent[2 * k + 1] = d4[k];
    }
    record::Record r = record::NewFLX();
    r.SetOutBytes(1500);
    r.SetInBytes(700);
    r.SetSampleRate(100);
    record::Custom_List l = record::NewCustomList(r.Seg(), 18);
    for (uint32_t k = 0; k < 10; k++) {
      l.At(k).SetId(2001 + k);
      l.At(k).Value().SetUint32Val(k);
    }
    for (uint32_t k = 0; k < 8; k++) {
      record::Custom e = l.At(10 + k);
      e.SetId(1001 + k);
      if (texts) {
        e.Value().SetStrVal(kinds[k / 2] + std::to_string(ent[k]));
      } else {
        e.Value().SetUint32Val(ent[k]);
      }
    }
    r.SetCustom(l);
    recs.push_back(r);
  }
  std::vector<record::FLX> batch(recs.begin(), recs.end());
  for (auto _ : state) c.InspectFlows(batch, 1.0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_InspectFlows)
    ->ArgNames({"cloud", "run"})
    ->Args({::cloud::AWS, 1})
    ->Args({::cloud::AWS, 16})
    ->Args({::cloud::GCP, 1})
    ->Args({::cloud::GCP, 16})
    ->Args({::cloud::IBM, 1});

}  // namespace
}  // namespace flx::unify
