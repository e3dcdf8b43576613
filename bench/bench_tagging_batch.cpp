// The batch path of the tagging client on a batch of 10 000 records: 2 000 distinct IPv4 source
// and 500 destination addresses, 200 IPv6 addresses, 400 MACs; the answer lists 0 to 3 of 100
// tags per address (a third with a protocol criterion, a tenth key-value tags), a threat-host or
// CDN mapping for every twentieth address, and the AS numbers.
//
// BM_Request: the request of the batch (addresses de-duplicated, serialized).
// BM_CheckAnswer: the answer checked against its request and its tags and mappings decoded.
// BM_ASFill, BM_Apply/<shared>: the AS fill and the server-tag application on 4 workers
//   (shared 1: the records in one message, written by the calling thread after the workers;
//   0: each in a message of its own, written by the workers).
// BM_ApplyClassified/<shared>: the application with a classifier too, as the in-house role runs
//   it: its nine columns (three numbers, six texts) into every record.
// BM_FetchTags/<shared>: the whole call against a service that answers at once, with a local
//   cache of 200 tags, on 4 workers.
// CPU time is the process's (every thread), per batch; the records are rebuilt outside the timing.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "metrics/logger.h"
#include "metrics/registry.h"
#include "record/message.h"
#include "tagging/batch_tagging.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_scan.h"
#include "tagging/wire.h"

using namespace flx;
using namespace flx::tagging;

namespace {

constexpr size_t N = 10000;

class NullLogger : public metrics::Logger {
 public:
  void Log(runtime::Level, std::string_view, std::string_view) override {}
};

void installMapping() {
  static const bool done = [] {
    std::map<uint32_t, std::string> m;
    for (int s = 0; s < FLEX_SLOT_COUNT; s++) m[uint32_t(1000 + s)] = FLEX_SLOTS[size_t(s)].name;
    return InitializeFlexColumnMappings(m).ok();
  }();
  (void)done;
}

struct Batch {
  std::shared_ptr<record::Message> msg;
  std::vector<record::Record> owned;
  std::vector<record::FLX> flows;
};

Batch makeBatch(bool shared) {
  Batch b;
  std::mt19937 rng(42);
  if (shared) b.msg = std::make_shared<record::Message>();
  for (size_t i = 0; i < N; i++) {
    if (shared) {
      b.flows.push_back(record::NewFLX(b.msg->First()));
    } else {
      b.owned.push_back(record::NewFLX());
      b.flows.push_back(b.owned.back());
    }
    record::FLX& f = b.flows.back();
    if (i % 50 == 0) {
      uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
      v6[15] = uint8_t(rng() % 200);
      f.SetIpv6SrcAddr(record::Bytes(v6, 16));
      f.SetIpv6DstAddr(record::Bytes(v6, 16));
    } else {
      f.SetIpv4SrcAddr(0x0A000000 + uint32_t(rng() % 2000));
      f.SetIpv4DstAddr(0xC0A80000 + uint32_t(rng() % 500));
    }
    f.SetSrcEthMac(rng() % 400), f.SetDstEthMac(rng() % 400);
    f.SetProtocol(rng() % 2 ? 6 : 17);
    f.SetL4DstPort(rng() % 1024);
    if (rng() % 2) f.SetSrcAs(65001);
  }
  return b;
}

std::shared_ptr<TagResponseBatch> makeAnswer(const TagRequestBatch& req) {
  std::mt19937 rng(7);
  auto a = std::make_shared<TagResponseBatch>();
  a->set_batchid(req.batchid());
  for (int t = 0; t < 100; t++) {
    FlowTag tag;
    tag.set_id(uint64_t(1000 + t));
    tag.set_tag("server-tag-" + std::to_string(t));
    if (t % 3 == 0) tag.add_protocols(6), tag.set_hasprotocols(true);
    if (t % 10 == 0) {
      tag.set_iskvtag(true);
      tag.set_edateunixnano(t);
      tag.add_sourcetagkvs()->set_id(300);
      tag.mutable_sourcetagkvs(0)->set_value(uint32_t(t));
    }
    a->add_tags()->set_bytes(Marshal(tag));
  }
  IPMapping host, cdn;
  host.set_type(1), host.set_value("threat host");
  cdn.set_type(4), cdn.set_value("12");
  a->add_globalmappings()->set_bytes(Marshal(host));
  a->add_globalmappings()->set_bytes(Marshal(cdn));
  const auto fill = [&](IndexArray* tags, IndexArray* maps) {
    for (int k = int(rng() % 4); k > 0; k--) tags->add_indexes(rng() % 100);
    if (rng() % 20 == 0) maps->add_indexes(rng() % 2);
  };
  for (int i = 0; i < req.ipv4addresses_size(); i++) {
    fill(a->add_ipv4tagindexes(), a->add_ipv4ipmappingindexes());
    a->add_ipv4asns(13335);
  }
  for (int i = 0; i < req.ipv6addresses_size(); i++) {
    fill(a->add_ipv6tagindexes(), a->add_ipv6ipmappingindexes());
    a->add_ipv6asns(64512);
  }
  for (int i = 0; i < req.macaddresses_size(); i++) {
    IndexArray* m = a->add_macaddressindexes();
    if (rng() % 10 == 0) m->add_indexes(rng() % 100);
  }
  return a;
}

uint32_t column(std::string_view name) {
  static const std::map<std::string, uint32_t, std::less<>> m = {
      {"SRC_THREAT_HOST", 101},   {"DST_THREAT_HOST", 102}, {"SRC_CDN_INT", 105},
      {"DST_CDN_INT", 106},       {"TRF_ORIGINATION", 107}, {"TRF_TERMINATION", 108},
      {"host_direction", 109},    {"application", 110},     {"SERVICE_NAME", 111},
      {"src_cloud", 112},         {"dst_cloud", 113},       {"src_cloud_service", 114},
      {"dst_cloud_service", 115}, {"simple_trf_prof", 116}};
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

void BM_Request(benchmark::State& state) {
  installMapping();
  Batch b = makeBatch(true);
  for (auto _ : state) {
    auto r = CreateTagRequestFromFlows(1, b.flows);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Request)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CheckAnswer(benchmark::State& state) {
  installMapping();
  Batch b = makeBatch(true);
  auto r = CreateTagRequestFromFlows(1, b.flows);
  auto a = makeAnswer((*r)->request);
  for (auto _ : state) {
    auto d = CheckAnswer((*r)->request, *a);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CheckAnswer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ASFill(benchmark::State& state) {
  installMapping();
  BatchWorkers workers(4);
  Batch b = makeBatch(true);
  auto r = CreateTagRequestFromFlows(1, b.flows);
  auto a = makeAnswer((*r)->request);
  auto d = CheckAnswer((*r)->request, *a);
  BatchAnswer in{(*r)->builder, *a, *d};
  for (auto _ : state) FillASNs(b.flows, in, workers);
}
BENCHMARK(BM_ASFill)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A classifier of the shape the in-house role's gives: numbers from the record, short texts.
ClassifierValues classify(const record::FLX& f, uint32_t, uint32_t, std::string_view,
                          std::string_view) {
  ClassifierValues v;
  v.srcType = 10, v.dstType = f.Protocol() == 6 ? 20 : 80, v.hostDirection = 60;
  v.application = "video";
  v.dstCloud = f.Protocol() == 6 ? "" : "aws";
  v.dstCloudService = f.Protocol() == 6 ? "" : "s3";
  v.trafficProfile = "outbound";
  return v;
}

// The AS fill's and application's inputs of one batch (the answer filled for its request).
struct Applied {
  explicit Applied(bool shared) : b(makeBatch(shared)) {
    r = std::move(CreateTagRequestFromFlows(1, b.flows)).value();
    a = makeAnswer(r->request);
    d = std::move(CheckAnswer(r->request, *a)).value();
  }
  Batch b;
  std::unique_ptr<BatchRequest> r;
  std::shared_ptr<TagResponseBatch> a;
  DecodedAnswer d;
};

void apply(benchmark::State& state, bool classified) {
  installMapping();
  BatchWorkers workers(4);
  MapRecycler recycler;
  const bool shared = state.range(0) != 0;
  Applied p(shared);
  BatchAnswer in{p.r->builder, *p.a, p.d};
  ServerTagSettings settings;
  settings.columns = LookupServerTagColumns(column, nullptr, classified);
  settings.recycler = &recycler;
  if (classified) settings.classify = classify;
  for (auto _ : state) {
    state.PauseTiming();
    p.b = makeBatch(shared);
    FlowScan scan = ScanFlows(std::span<const record::FLX>(p.b.flows));
    LocalTagResults local;
    local.Reset(N);
    state.ResumeTiming();
    CheckServerTags(p.b.flows, local, in, scan, settings, workers);
  }
}

void BM_Apply(benchmark::State& state) { apply(state, false); }
BENCHMARK(BM_Apply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ApplyClassified(benchmark::State& state) { apply(state, true); }
BENCHMARK(BM_ApplyClassified)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// A service that answers at once with a prepared answer.
class InstantService : public TagService {
 public:
  InstantService() : metrics_(std::make_shared<TSDBClientMetrics>(registry_)) {
    cache_ = NewTagCache(&log_, "", metrics_, &recycler_);
    ClientCacheUpdate u;
    for (int t = 0; t < 200; t++) {
      FlowTag* tag = u.add_creates();
      tag->set_id(uint64_t(t + 1));
      tag->set_tag("local-" + std::to_string(t));
      PortRange* p = tag->add_portranges();
      p->set_start(uint32_t(t * 5));
      p->set_end(uint32_t(t * 5 + 2));
      tag->set_hasports(true);
    }
    cache_->UpdateFromServerTags(u);
  }
  metrics::Logger& Log() override { return log_; }
  const std::string& LogPrefix() const override { return prefix_; }
  TSDBClientMetrics* Metrics() override { return metrics_.get(); }
  runtime::Clock& Clock() override { return runtime::SystemClock(); }
  ThrottleCounter& FetchTagsThrottle() override { return throttle_; }
  bool Connected() const override { return true; }
  bool ClientIsEstablished() const override { return true; }
  uint64_t NextRequestID() override { return ++id_; }
  class Pending : public PendingRequest {
   public:
    explicit Pending(InstantService& s) : s_(s) {}
    Outcome Wait(runtime::Duration, IncomingAnswer& a) override {
      s_.answer->set_batchid(s_.id_);
      a.response = s_.answer;
      return Outcome::Answered;
    }
    InstantService& s_;
  };
  std::unique_ptr<PendingRequest> AddInFlightRequest(uint64_t) override {
    return std::make_unique<Pending>(*this);
  }
  void RemoveInFlightRequest(uint64_t) override {}
  bool EnqueueMessage(std::string) override { return true; }
  const TagCache* LocalTagCache() const override { return cache_.get(); }
  MapRecycler* Recycler() override { return &recycler_; }
  uint32_t LookupColumn(std::string_view n) const override { return column(n); }
  uint32_t LookupExtensibleColumn(std::string_view) const override { return 0; }
  const ClasserFunc& Classifier() const override { return classify_; }
  bool FlowSampleIsRequested() const override { return false; }
  void TeeSampleBatch(std::span<const record::FLX>) override {}

  std::shared_ptr<TagResponseBatch> answer;

 private:
  NullLogger log_;
  std::string prefix_;
  metrics::Registry registry_;
  std::shared_ptr<TSDBClientMetrics> metrics_;
  MapRecycler recycler_;
  std::unique_ptr<TagCache> cache_;
  ThrottleCounter throttle_{5};
  uint64_t id_ = 0;
  ClasserFunc classify_;
};

void BM_FetchTags(benchmark::State& state) {
  installMapping();
  BatchWorkers workers(4);
  const bool shared = state.range(0) != 0;
  InstantService svc;
  Batch b = makeBatch(shared);
  auto r = CreateTagRequestFromFlows(1, b.flows);
  svc.answer = makeAnswer((*r)->request);
  for (auto _ : state) {
    state.PauseTiming();
    b = makeBatch(shared);
    state.ResumeTiming();
    if (FetchTags(svc, b.flows, workers) != FetchTagsResult::Tagged)
      state.SkipWithError("not tagged");
  }
}
BENCHMARK(BM_FetchTags)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
