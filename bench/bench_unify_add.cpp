// The flow unifier: records offered per second (Add on the feeding thread, which keys, merges,
// admits and refuses; the writing task writes the window after Close), for the -max_big of 30
// (1 800 keys a window) and 10 000 (600 000 keys), with three kinds of traffic: a few flows with
// many records each, more distinct flows than a window keeps, and every record a flow of its own;
// and the memory one window holds.
//
//   add/s       Add calls per second of the feeding thread, in real time
//   items/s     records per second until the window is written (Close + Wait)
//   add_ns      CPU time of the feeding thread per Add (key, merge / admit with its copy / refuse)
//   task_ns     CPU time of the other threads per record (the writing task's dump and write)
// The CPU times, not the real ones, give the rate per core on a machine shared with other work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef FLX_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

#include "unify/unify.h"

namespace flx::unify {
namespace {

std::shared_ptr<const flow::CustomColumn> dictionary() {
  return flow::NewCustomColumn({{"RETRANSMITTED_IN_PKTS", 101},
                                {"CLIENT_NW_LATENCY_MS", 201},
                                {"APP_PROTOCOL", 300},
                                {"STR00", 301},
                                {"INT64_00", 302}});
}

// The records offered, each given its key just before it is offered: as few as a packer's slot,
// where the reader has just written the record, so that the copy reads it from the cache.
constexpr size_t POOL = 16;

// Records as an in-house device sends them: IPv4, six custom columns of four kinds.
std::vector<record::Record> pool(size_t n) {
  std::vector<record::Record> out;
  for (size_t i = 0; i < n; i++) {
    record::Record r = record::NewFLX();
    r.SetProtocol(6);
    r.SetIpv4SrcAddr(0x0a000000u + static_cast<uint32_t>(i));
    r.SetIpv4DstAddr(0xc0a80001u);
    r.SetL4SrcPort(1024);  // (the key of a record is its source address alone)
    r.SetL4DstPort(443);
    r.SetInputPort(3);
    r.SetOutputPort(7);
    r.SetInBytes(1500);
    r.SetInPkts(2);
    r.SetOutBytes(800);
    r.SetOutPkts(1);
    r.SetTcpFlags(0x18);
    r.SetSampleRate(10);
    r.SetTimestamp(1700000000);
    record::Custom_List l = record::NewCustomList(r.Seg(), 6);
    const uint32_t ids[] = {101, 201, 300, 301, 302, 400};
    for (uint32_t k = 0; k < 6; k++) l.At(k).SetId(ids[k]);
    l.At(0).Value().SetUint32Val(static_cast<uint32_t>(i & 3));
    l.At(1).Value().SetUint32Val(20 + static_cast<uint32_t>(i % 50));
    l.At(2).Value().SetUint32Val(7);
    l.At(3).Value().SetStrVal("https");
    l.At(4).Value().SetUint64Val(i);
    l.At(5).Value().SetFloat32Val(0.5f);
    r.SetCustom(l);
    out.push_back(r);
  }
  return out;
}

// The key of record n: one of `distinct` flows (0: every record its own).
double cpuSeconds(clockid_t which) {
  timespec t{};
  clock_gettime(which, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint32_t keyOf(uint64_t n, uint64_t distinct) {
  return static_cast<uint32_t>(distinct == 0 ? n : n % distinct);
}

void BM_UnifyWindow(benchmark::State& state) {
  const int64_t maxBig = state.range(0);
  const uint64_t distinct = static_cast<uint64_t>(state.range(1));
  const uint64_t n = static_cast<uint64_t>(state.range(2));
  std::vector<record::Record> recs = pool(POOL);
  auto dict = dictionary();
  uint64_t written = 0;
  double addSeconds = 0, rate = 0, addCpu = 0, allCpu = 0;
  for (auto _ : state) {
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto u = NewUnify(maxBig * 60, dict, nullptr, runtime::DefaultLogger(),
                      [&](std::span<record::Record> col, double r, bool) {
                        written += col.size();
                        rate = r;
                      });
    const auto start = std::chrono::steady_clock::now();
    const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (uint64_t i = 0; i < n; i++) {
      record::Record& r = recs[i % POOL];
      r.SetIpv4SrcAddr(keyOf(i, distinct));
      u->Add(r);
    }
    addCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    addSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u->Close();
    u->Wait();
    u.reset();
    allCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  }
  const double records = static_cast<double>(state.iterations() * n);
  state.counters["add_ns"] = addCpu * 1e9 / records;
  state.counters["task_ns"] = (allCpu - addCpu) * 1e9 / records;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["add/s"] = static_cast<double>(state.iterations() * n) / addSeconds;
  state.counters["written"] =
      static_cast<double>(written) / static_cast<double>(state.iterations());
  state.counters["R"] = rate;
}
// max_big, distinct flows (0: every record one), records a window.
BENCHMARK(BM_UnifyWindow)
    ->ArgNames({"max_big", "flows", "records"})
    ->Args({30, 1000, 4000000})
    ->Args({30, 100000, 4000000})
    ->Args({30, 0, 4000000})
    ->Args({10000, 1000, 4000000})
    ->Args({10000, 2000000, 4000000})
    ->Args({10000, 0, 8000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

size_t allocated() {
#ifdef FLX_HAVE_TCMALLOC
  size_t v = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v);
  return v;
#else
  return mallinfo2().uordblks;
#endif
}

// The memory one window holds once `records` records of distinct flows have been offered (its
// kept records and their merge state, the key table), before it is written.
void BM_UnifyMemory(benchmark::State& state) {
  const int64_t maxBig = state.range(0);
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  std::vector<record::Record> recs = pool(POOL);
  double mb = 0;
  for (auto _ : state) {
    const size_t before = allocated();
    auto u = NewUnify(maxBig * 60, dictionary(), nullptr, runtime::DefaultLogger(),
                      [](std::span<record::Record>, double, bool) {});
    for (uint64_t i = 0; i < n; i++) {
      record::Record& r = recs[i % POOL];
      r.SetIpv4SrcAddr(static_cast<uint32_t>(i));
      u->Add(r);
    }
    mb = static_cast<double>(allocated() - before) / 1e6;
    u->Close();
    u->Wait();
  }
  state.counters["MB"] = mb;
  state.counters["bytes/kept"] = mb * 1e6 / static_cast<double>(std::min<uint64_t>(n, maxBig * 60));
}
BENCHMARK(BM_UnifyMemory)
    ->ArgNames({"max_big", "records"})
    ->Args({30, 1800})
    ->Args({30, 1000000})
    ->Args({30, 20000000})
    ->Args({10000, 600000})
    ->Args({10000, 6000000})
    ->Args({10000, 20000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace flx::unify

namespace flx::unify {
namespace {
// The copy Add makes, alone.
void BM_UnifyCopy(benchmark::State& state) {
  std::vector<record::Record> recs = pool(POOL);
  Copier c;
  uint64_t i = 0;
  for (auto _ : state) {
    record::Record r = c.copyForUnification(recs[i++ % POOL]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnifyCopy);
}  // namespace
}  // namespace flx::unify
