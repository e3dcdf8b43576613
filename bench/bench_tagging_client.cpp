// The tagging-service client's work per batch and per update:
//   BM_BuildRequest/<distinct>  one request for a batch of 10 000 records (both sides; one in ten
//                               IPv6, every record with two MACs) whose addresses take <distinct>
//                               distinct values: the builder's adds, Batch, and the envelope's
//                               serialisation, as the batch path does it;
//   BM_DispatchReplaceAll       a replace-all update of 10 000 tags through the dispatcher into
//                               the local tag cache (TagCache, holding 10 000 tags already):
//                               decoding (outside any lock), then the cache's update, which runs
//                               whole under its write lock (the old tags and indexes dropped, the
//                               new tags checked, stored and indexed); lock_us is the time of
//                               that update, i.e. how long the write lock is held;
//   BM_DecodeReplaceAll         the decoding alone (the dispatcher's share, outside any lock).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "tagging/map_recycler.h"
#include "tagging/request_builder.h"
#include "tagging/service_client.h"
#include "tagging/tag_cache.h"
#include "tagging/wire.h"

namespace {

using namespace flx::tagging;

struct Side {
  uint32_t v4;
  std::vector<uint8_t> v6;
};

std::vector<Side> sides(int records, int distinct) {
  std::vector<Side> out;
  for (int i = 0; i < 2 * records; i++) {
    uint32_t k = uint32_t(i * 7919) % uint32_t(distinct);
    Side s;
    if (k % 10 == 9) {
      s.v4 = 0;
      s.v6.assign(16, 0);
      s.v6[0] = 0x20;
      s.v6[1] = 0x01;
      for (int b = 0; b < 4; b++) s.v6[12 + b] = uint8_t(k >> (8 * (3 - b)));
    } else {
      s.v4 = 0x0A000000u + k;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void BM_BuildRequest(benchmark::State& state) {
  const int records = 10000;
  const std::vector<Side> in = sides(records, int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    TagRequestBatchBuilder b;
    for (size_t i = 0; i < in.size(); i++) {
      b.Add(NewFlowIP(in[i].v4, in[i].v6));
      b.AddMACAddress(0x001122000000ull + (i % 500));
    }
    TagRequestBatch req = b.Batch(7);
    std::string wire = MarshalTagRequest(req);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["request_bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_BuildRequest)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The local tag cache, with the time of each tag update: the cache takes its write lock as the
// update begins and releases it as the update returns.
class TimedCache : public TagCacheUpdater {
 public:
  TimedCache() : cache_(nullptr, "", nullptr, &recycler_) {}
  void UpdateFromServerTags(const ClientCacheUpdate& u) override {
    const auto start = std::chrono::steady_clock::now();
    cache_.UpdateFromServerTags(u);
    held += std::chrono::steady_clock::now() - start;
  }
  void UpdateFromASNCache(const ClientASNCacheUpdate& u) override { cache_.UpdateFromASNCache(u); }
  void UpdateFromInterfacesCache(const ClientInterfacesCacheUpdate& u) override {
    cache_.UpdateFromInterfacesCache(u);
  }
  size_t TagCount() const override { return cache_.TagCount(); }
  nlohmann::json Status() const override { return cache_.Status(); }
  const TagCache& Cache() const { return cache_; }
  std::chrono::nanoseconds held{0};

 private:
  MapRecycler recycler_;
  TagCache cache_;
};

class NullSink : public MessageSink {
 public:
  void StatusRequest(uint64_t) override {}
  void Answer(std::shared_ptr<TagResponseBatch>) override {}
  void Unknown() override {}
  void Undecodable(const flx::runtime::Error&) override { std::abort(); }
};

std::string replaceAllFrame() {
  ClientServerMessage m;
  ClientCacheUpdate* u = m.mutable_clientcacheupdate();
  u->set_replacescache(true);
  for (int i = 0; i < 10000; i++) {
    FlowTag* t = u->add_creates();
    t->set_id(uint64_t(i) + 1);
    t->set_tag("tag-" + std::to_string(i));
    t->set_edateunixnano(1700000000000000000ll + i);
    t->add_addrs("10." + std::to_string(i % 250) + ".0.0/16");
    t->set_hasipaddresses(true);
    t->add_portranges()->set_start(uint32_t(i % 1000));
    t->mutable_portranges(0)->set_end(uint32_t(i % 1000) + 10);
    t->set_hasports(true);
  }
  return m.SerializeAsString();
}

void BM_DispatchReplaceAll(benchmark::State& state) {
  const std::string frame = replaceAllFrame();
  TimedCache cache;
  NullSink sink;
  DispatchFrame(frame, cache, sink);  // every update replaces 10 000 cached tags
  if (cache.TagCount() != 10000 || cache.Cache().Counts().RefusedTags != 0) std::abort();
  cache.held = {};
  for (auto _ : state) DispatchFrame(frame, cache, sink);
  state.counters["frame_bytes"] = double(frame.size());
  state.counters["lock_us"] =
      double(std::chrono::duration_cast<std::chrono::microseconds>(cache.held).count()) /
      double(state.iterations());
}
BENCHMARK(BM_DispatchReplaceAll)->Unit(benchmark::kMillisecond);

// The decoding alone: the dispatcher's share, outside any lock.
void BM_DecodeReplaceAll(benchmark::State& state) {
  const std::string frame = replaceAllFrame();
  for (auto _ : state) {
    auto m = UnmarshalClientServerMessage(frame);
    if (!m.ok()) std::abort();
    benchmark::DoNotOptimize(m->clientcacheupdate().creates_size());
  }
}
BENCHMARK(BM_DecodeReplaceAll)->Unit(benchmark::kMillisecond);

}  // namespace
