// The local tag cache (FetchTags) on a batch of 10 000 records, and its updates.
//
//   BM_FetchTags/<tags>/<workers>/<mix>  the batch against <tags> random tags on <workers>
//        workers. mix 0: the tests' generator (criteria on every field alike, so all 42 field
//        indexes are active); mix 1: the typical mix (two or three criteria among ports,
//        protocols, AS numbers, countries, VLANs, next hops, TCP flags, one text and one integer
//        column). Value domains widen with the number of tags, so that a flow side meets a few.
//        cpu_ms: CPU time of the whole process per batch (every worker); brute_ms: the
//        brute-force matcher (every tag's own side test, no index, one thread) on the same batch,
//        ratio = brute_ms / cpu_ms; B/tag: heap the cache holds per tag; tags/side: plain tags in
//        a side's text on average.
//   BM_Update1000Creates           1 000 creates (a replace-all) applied under the write lock:
//                                  update_ms; batch_wait_ms: how long a one-record batch issued
//                                  1 ms after the update started waits for it.
//   BM_UpdateHold/<tags>/<replace> an update of <tags> tags of the typical mix into a cache that
//                                  holds as many: replace 1 a replace-all of new definitions,
//                                  replace 0 creates of the cached ids (each replaces its tag).
//                                  update_ms: the whole update; hold_ms: the longest a one-record
//                                  batch, issued again and again from another thread while the
//                                  update runs, waited for the cache's read lock (the write lock's
//                                  longest hold as the batch path sees it); peak_MB: the peak
//                                  resident size during the update over the resident size before
//                                  it (update message and cache already built); rss_MB: the peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache_oracle.h"
#include "tagging/flex_columns.h"
#include "tagging/map_recycler.h"
#include "tagging/tag_cache.h"

namespace {

using namespace flx;
using namespace flx::tagging;
using namespace flx::tagging::testing;

constexpr uint32_t FLEX_BASE = 1000;
constexpr int FLOWS = 10000;

void installMapping() {
  static const bool done = [] {
    std::map<uint32_t, std::string> m;
    for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
      m[FLEX_BASE + uint32_t(s)] = FLEX_SLOTS[size_t(s)].name;
    }
    return InitializeFlexColumnMappings(m).ok();
  }();
  if (!done) std::abort();
}

double processCPUms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// A tag of the typical mix: two or three criteria among ports, protocols, AS numbers,
// countries, VLANs, IPv4 next hops, TCP flags and one flexible text and one flexible integer
// column (the fields most tags use), over the same widened domains as RandomTag.
FlowTag typicalTag(Rng& rng, uint64_t id, uint32_t spread) {
  FlowTag t;
  t.set_id(id);
  t.set_tag("t" + std::to_string(id));
  for (int c = 2 + int(Pick(rng, 2)); c > 0; c--) {
    const uint32_t a = Pick(rng, 100 * spread);
    switch (Pick(rng, 9)) {
      case 0: {
        PortRange* r = t.add_portranges();
        r->set_start(a), r->set_end(a + Pick(rng, 4));
        break;
      }
      case 1:
        t.add_protocols(std::array<uint32_t, 3>{1, 6, 17}[Pick(rng, 3)]);
        break;
      case 2: {
        ASNRange* r = t.add_asnranges();
        r->set_start(a / 2), r->set_end(a / 2 + Pick(rng, 4));
        break;
      }
      case 3:
        t.add_countries(Pick(rng, 6 * spread));
        break;
      case 4: {
        VLanRange* r = t.add_vlanranges();
        r->set_start(a / 5), r->set_end(a / 5);
        break;
      }
      case 5:
        t.add_nexthopv4s("10.0." + std::to_string(Pick(rng, 4)) + ".0/24");
        break;
      case 6:
        t.set_tcpflags(1u << Pick(rng, 6));
        break;
      case 7: {
        FlexStringMatch* m = MutableFlexStringMatches(t, FLEX_STR_SLOT)->Add();
        m->set_action(1 + Pick(rng, 2));
        m->set_value(Words()[Pick(rng, uint32_t(Words().size()))] +
                     std::to_string(Pick(rng, spread)));
        break;
      }
      case 8: {
        auto* r = MutableFlexUint32Ranges(t, FLEX_INT_SLOT)->Add();
        r->set_start(a / 4), r->set_end(a / 4 + Pick(rng, 4));
        break;
      }
    }
  }
  UpdateHasBools(t);
  t.set_edateunixnano(1);
  return t;
}

// mix 0: RandomTag (every field alike); mix 1: the typical mix.
ClientCacheUpdate randomCreates(Rng& rng, int tags, uint32_t spread, bool replace, int mix = 0) {
  ClientCacheUpdate u;
  u.set_replacescache(replace);
  for (int id = 1; id <= tags; id++) {
    *u.add_creates() =
        mix == 0 ? RandomTag(rng, uint64_t(id), spread) : typicalTag(rng, uint64_t(id), spread);
  }
  return u;
}

void BM_FetchTags(benchmark::State& state) {
  installMapping();
  const int tags = int(state.range(0));
  const int workers = int(state.range(1));
  const int mix = int(state.range(2));
  const uint32_t spread = uint32_t(tags / 100);
  Rng rng(1216);
  MapRecycler recycler;
  recycler.Start();
  TagCache cache(nullptr, "", nullptr, &recycler);
  BruteForceMatcher oracle;
  const ClientCacheUpdate u = randomCreates(rng, tags, spread, true, mix);
  const size_t before = mallinfo2().uordblks;
  cache.UpdateFromServerTags(u);
  const size_t after = mallinfo2().uordblks;
  oracle.Apply(u);
  std::vector<record::Record> flows;
  for (int i = 0; i < FLOWS; i++) flows.push_back(RandomFlow(rng, FLEX_BASE, spread));
  const FlowScan scan = ScanFlows(std::span<const record::Record>(flows));

  // The brute-force matcher on a tenth of the batch, scaled to the whole.
  const double b0 = processCPUms();
  for (int i = 0; i < FLOWS / 10; i++) {
    ExpectedColumns cols;
    benchmark::DoNotOptimize(oracle.Match(flows[size_t(i)], true, cols));
    benchmark::DoNotOptimize(oracle.Match(flows[size_t(i)], false, cols));
  }
  const double bruteMs = (processCPUms() - b0) * 10;

  double cpu = 0;
  size_t names = 0;
  for (auto _ : state) {
    const double c0 = processCPUms();
    LocalTagResults r = cache.FetchTags(std::span<const record::Record>(flows), workers, scan);
    cpu += processCPUms() - c0;
    state.PauseTiming();
    names = 0;
    for (const std::string& s : r.SourceTags)
      names += s.empty() ? 0 : 1 + size_t(std::count(s.begin(), s.end(), ','));
    benchmark::DoNotOptimize(r);
    state.ResumeTiming();
  }
  const double cpuMs = cpu / double(state.iterations());
  state.counters["cpu_ms"] = cpuMs;
  state.counters["brute_ms"] = bruteMs;
  state.counters["ratio"] = bruteMs / cpuMs;
  state.counters["B/tag"] = double(after - before) / tags;
  state.counters["tags/side"] = double(names) / FLOWS;
  recycler.Stop();
}
BENCHMARK(BM_FetchTags)
    ->Args({1000, 4, 0})
    ->Args({10000, 4, 0})
    ->Args({1000, 4, 1})
    ->Args({10000, 4, 1})
    ->Args({1000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Update1000Creates(benchmark::State& state) {
  installMapping();
  Rng rng(49);
  MapRecycler recycler;
  TagCache cache(nullptr, "", nullptr, &recycler);
  const ClientCacheUpdate u = randomCreates(rng, 1000, 10, true);
  std::vector<record::Record> flows = {record::NewFLX()};
  const FlowScan scan = ScanFlows(std::span<const record::Record>(flows));
  double update = 0, wait = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      cache.UpdateFromServerTags(u);
      update +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto w0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cache.FetchTags(std::span<const record::Record>(flows), 1, scan));
    wait +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    writer.join();
  }
  state.counters["update_ms"] = update / double(state.iterations());
  state.counters["batch_wait_ms"] = wait / double(state.iterations());
}
BENCHMARK(BM_Update1000Creates)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
double statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  return 0;
}

void BM_UpdateHold(benchmark::State& state) {
  installMapping();
  const int tags = int(state.range(0));
  const bool replace = state.range(1) != 0;
  const uint32_t spread = uint32_t(tags / 100);
  Rng rng(62);
  MapRecycler recycler;
  recycler.Start();
  TagCache cache(nullptr, "", nullptr, &recycler);
  std::vector<record::Record> flows = {record::NewFLX()};
  const FlowScan scan = ScanFlows(std::span<const record::Record>(flows));
  double update = 0, hold = 0, peak = 0, rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cache.UpdateFromServerTags(randomCreates(rng, tags, spread, true, 1));
    const ClientCacheUpdate u = randomCreates(rng, tags, spread, replace, 1);
    malloc_trim(0);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak resident size to the current one
    }
    const double before = statusKB("VmRSS");
    state.ResumeTiming();
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread probe([&] {
      while (!done.load()) {
        const auto w0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(cache.FetchTags(std::span<const record::Record>(flows), 1, scan));
        longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - w0)
                                        .count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t0 = std::chrono::steady_clock::now();
    cache.UpdateFromServerTags(u);
    update +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    probe.join();
    state.PauseTiming();
    hold = std::max(hold, longest);
    const double hwm = statusKB("VmHWM");
    peak = std::max(peak, (hwm - before) / 1024);
    rss = std::max(rss, hwm / 1024);
    state.ResumeTiming();
  }
  state.counters["update_ms"] = update / double(state.iterations());
  state.counters["hold_ms"] = hold;
  state.counters["peak_MB"] = peak;
  state.counters["rss_MB"] = rss;
  recycler.Stop();
}
BENCHMARK(BM_UpdateHold)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
