// Tagged prefix trees: longest-prefix lookups per core on a tree that fits in cache (a mask file,
// a rule set), on 1 million random IPv4 prefixes and on IPv6 prefixes; inserts per second; bytes
// per prefix with 64-bit tags. Where pkg-config finds libdpdk, the same prefixes and addresses go
// through DPDK's rte_lpm / rte_lpm6 as the reference (EAL started with --no-huge --no-pci).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "prefix/bool_tree.h"
#include "prefix/uint32_tree.h"
#include "prefix/uint64_tree.h"

#ifdef FLX_HAVE_DPDK
#define ALLOW_EXPERIMENTAL_API 1
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_fib.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>
#endif

namespace {

using flx::prefix::IPv4Address;
using flx::prefix::IPv6Address;

constexpr std::size_t kKeys = 1 << 16;  // lookup keys cycled through (a power of two)

struct V4Prefix {
  uint32_t addr;  // host bits cleared
  uint8_t len;
};
struct V6Prefix {
  uint64_t left, right;
  uint8_t len;
};

uint32_t mask32(uint32_t a, unsigned len) { return len == 0 ? 0 : a & (~0u << (32 - len)); }

// A routing-table-like spread of lengths: mostly /24, /16-/23 next, a few short and host-length
// ones. Addresses uniform; duplicates dropped.
std::vector<V4Prefix> RandomV4(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<V4Prefix> out;
  out.reserve(n);
  std::vector<bool> seen;  // cheap duplicate filter on (addr, len) hashed
  seen.resize(1u << 26);
  while (out.size() < n) {
    unsigned r = rng() % 100;
    unsigned len = r < 55 ? 24 : r < 90 ? 16 + rng() % 8 : r < 95 ? 8 + rng() % 8 : 25 + rng() % 8;
    uint32_t a = mask32(static_cast<uint32_t>(rng()), len);
    uint64_t h = ((uint64_t{a} << 6 | len) * 0x9E3779B97F4A7C15ull) >> 38;
    if (seen[h]) continue;
    seen[h] = true;
    out.push_back({a, static_cast<uint8_t>(len)});
  }
  return out;
}

// IPv6 table-like prefixes: the first 16 bits from a few registry blocks, lengths /32 to /64
// (mostly /48).
std::vector<V6Prefix> RandomV6(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<V6Prefix> out;
  out.reserve(n);
  const uint64_t blocks[] = {0x2001, 0x2400, 0x2403, 0x2600, 0x2602, 0x2800,
                             0x2a00, 0x2a02, 0x2a01, 0x2c0f, 0x2604, 0x2a0e};
  while (out.size() < n) {
    unsigned r = rng() % 100;
    unsigned len = r < 15 ? 32 : r < 25 ? 33 + rng() % 15 : r < 85 ? 48 : 49 + rng() % 16;
    uint64_t left = blocks[rng() % std::size(blocks)] << 48 | (rng() >> 16);
    left &= ~0ull << (64 - len);
    out.push_back({left, 0, static_cast<uint8_t>(len)});
  }
  return out;
}

// Addresses inside stored prefixes (random host bits), with a share of random ones.
std::vector<uint32_t> V4Keys(const std::vector<V4Prefix>& p, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> k(kKeys);
  for (auto& a : k) {
    if (rng() % 8 == 0 || p.empty()) {
      a = static_cast<uint32_t>(rng());
      continue;
    }
    const V4Prefix& x = p[rng() % p.size()];
    uint32_t host = x.len == 32 ? 0 : static_cast<uint32_t>(rng()) & (~0u >> x.len);
    a = x.addr | host;
  }
  return k;
}
std::vector<std::pair<uint64_t, uint64_t>> V6Keys(const std::vector<V6Prefix>& p, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<uint64_t, uint64_t>> k(kKeys);
  for (auto& a : k) {
    const V6Prefix& x = p[rng() % p.size()];
    uint64_t host = x.len >= 64 ? 0 : rng() & (~0ull >> x.len);
    a = {x.left | host, rng()};
  }
  return k;
}

template <typename Tree>
Tree BuildV4(const std::vector<V4Prefix>& p) {
  Tree t;
  for (std::size_t i = 0; i < p.size(); i++) {
    t.Set(IPv4Address{p[i].addr, p[i].len}, static_cast<typename Tree::Tag>(i + 1));
  }
  return t;
}

const std::vector<V4Prefix>& Table1M() {
  static const std::vector<V4Prefix> p = RandomV4(1000000, 1);
  return p;
}
const std::vector<V6Prefix>& Table6() {
  static const std::vector<V6Prefix> p = RandomV6(200000, 2);
  return p;
}

// ---- The trees ----

// A mask file: a few dozen networks, the tree the masker asks twice per record.
void BM_LookupV4_MaskFile(benchmark::State& state) {
  auto p = RandomV4(static_cast<std::size_t>(state.range(0)), 3);
  auto t = flx::prefix::bool_tree::NewTreeV4();
  for (auto& x : p) t.Add(IPv4Address{x.addr, x.len}, x.len > 20);
  auto keys = V4Keys(p, 4);
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const bool* tag = t.FindDeepestTagRef(IPv4Address{keys[i++ & (kKeys - 1)], 32});
    hits += tag != nullptr;
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit%"] = 100.0 * hits / state.iterations();
}
BENCHMARK(BM_LookupV4_MaskFile)->Arg(32)->Arg(2000);

// The same trees, keys looked up 64 at a time (the masker's two addresses per record of a batch).
void BM_LookupV4_MaskFile_Batch(benchmark::State& state) {
  auto p = RandomV4(static_cast<std::size_t>(state.range(0)), 3);
  auto t = flx::prefix::bool_tree::NewTreeV4();
  for (auto& x : p) t.Add(IPv4Address{x.addr, x.len}, x.len > 20);
  auto raw = V4Keys(p, 4);
  std::vector<IPv4Address> keys;
  for (uint32_t a : raw) keys.push_back({a, 32});
  std::vector<const bool*> out(64);
  std::size_t i = 0;
  for (auto _ : state) {
    t.FindDeepestTagRefs(std::span(keys).subspan(i, 64), out);
    i = (i + 64) & (kKeys - 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LookupV4_MaskFile_Batch)->Arg(32)->Arg(2000);

// A rule set: uint32 tags, FindDeepestTag by value.
void BM_LookupV4_RuleSet(benchmark::State& state) {
  auto p = RandomV4(static_cast<std::size_t>(state.range(0)), 5);
  auto t = BuildV4<flx::prefix::uint32_tree::TreeV4>(p);
  auto keys = V4Keys(p, 6);
  std::size_t i = 0;
  for (auto _ : state) {
    auto tag = t.FindDeepestTag(IPv4Address{keys[i++ & (kKeys - 1)], 32});
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupV4_RuleSet)->Arg(500)->Arg(5000);

void BM_LookupV4_1M(benchmark::State& state) {
  static const auto t = BuildV4<flx::prefix::uint64_tree::TreeV4>(Table1M());
  auto keys = V4Keys(Table1M(), 7);
  std::size_t i = 0;
  for (auto _ : state) {
    auto tag = t.FindDeepestTag(IPv4Address{keys[i++ & (kKeys - 1)], 32});
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/prefix"] = static_cast<double>(t.MemoryBytes()) / Table1M().size();
  state.counters["nodes/prefix"] = static_cast<double>(t.NodesLength()) / Table1M().size();
  state.counters["capacity/prefix"] = static_cast<double>(t.NodesCapacity()) / Table1M().size();
}
BENCHMARK(BM_LookupV4_1M);

// The same table, keys looked up 64 at a time (a batch's addresses).
void BM_LookupV4_1M_Batch(benchmark::State& state) {
  static const auto t = BuildV4<flx::prefix::uint64_tree::TreeV4>(Table1M());
  auto raw = V4Keys(Table1M(), 7);
  std::vector<IPv4Address> keys;
  for (uint32_t a : raw) keys.push_back({a, 32});
  std::vector<const uint64_t*> out(64);
  std::size_t i = 0;
  for (auto _ : state) {
    t.FindDeepestTagRefs(std::span(keys).subspan(i, 64), out);
    i = (i + 64) & (kKeys - 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LookupV4_1M_Batch);

// All covering tags (the RPKI cache's question), into a reused vector.
void BM_FindTagsV4_1M(benchmark::State& state) {
  static const auto t = BuildV4<flx::prefix::uint64_tree::TreeV4>(Table1M());
  auto keys = V4Keys(Table1M(), 8);
  std::vector<uint64_t> out;
  out.reserve(64);
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    t.FindTagsInto(IPv4Address{keys[i++ & (kKeys - 1)], 32}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindTagsV4_1M);

flx::prefix::uint64_tree::TreeV6 BuildV6(const std::vector<V6Prefix>& p) {
  auto t = flx::prefix::uint64_tree::NewTreeV6();
  for (std::size_t i = 0; i < p.size(); i++) {
    t.Set(IPv6Address{p[i].left, p[i].right, p[i].len}, i + 1);
  }
  return t;
}

void BM_LookupV6(benchmark::State& state) {
  static const auto t = BuildV6(Table6());
  auto keys = V6Keys(Table6(), 9);
  std::size_t i = 0;
  for (auto _ : state) {
    auto& k = keys[i++ & (kKeys - 1)];
    auto tag = t.FindDeepestTag(IPv6Address{k.first, k.second, 128});
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/prefix"] = static_cast<double>(t.MemoryBytes()) / Table6().size();
  state.counters["nodes/prefix"] = static_cast<double>(t.NodesLength()) / Table6().size();
  state.counters["capacity/prefix"] = static_cast<double>(t.NodesCapacity()) / Table6().size();
}
BENCHMARK(BM_LookupV6);

void BM_LookupV6_Batch(benchmark::State& state) {
  static const auto t = BuildV6(Table6());
  auto raw = V6Keys(Table6(), 9);
  std::vector<IPv6Address> keys;
  for (auto& k : raw) keys.push_back({k.first, k.second, 128});
  std::vector<const uint64_t*> out(64);
  std::size_t i = 0;
  for (auto _ : state) {
    t.FindDeepestTagRefs(std::span(keys).subspan(i, 64), out);
    i = (i + 64) & (kKeys - 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LookupV6_Batch);

void BM_LookupV6_RuleSet(benchmark::State& state) {
  auto p = RandomV6(static_cast<std::size_t>(state.range(0)), 10);
  auto t = BuildV6(p);
  auto keys = V6Keys(p, 11);
  std::size_t i = 0;
  for (auto _ : state) {
    auto& k = keys[i++ & (kKeys - 1)];
    auto tag = t.FindDeepestTag(IPv6Address{k.first, k.second, 128});
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupV6_RuleSet)->Arg(500);

void BM_InsertV4_1M(benchmark::State& state) {
  const auto& p = Table1M();
  for (auto _ : state) {
    auto t = BuildV4<flx::prefix::uint64_tree::TreeV4>(p);
    benchmark::DoNotOptimize(t.NodesLength());
  }
  state.SetItemsProcessed(state.iterations() * p.size());
}
BENCHMARK(BM_InsertV4_1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertV6(benchmark::State& state) {
  const auto& p = Table6();
  for (auto _ : state) {
    auto t = BuildV6(p);
    benchmark::DoNotOptimize(t.NodesLength());
  }
  state.SetItemsProcessed(state.iterations() * p.size());
}
BENCHMARK(BM_InsertV6)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The reference ----
#ifdef FLX_HAVE_DPDK

bool StartEAL() {
  static int ok = [] {
    const char* argv[] = {
        "bench_prefix_tree", "--no-huge",           "--no-pci", "-m", "1536", "--no-shconf",
        "--no-telemetry",    "--log-level=*:error", "-l",       "0"};
    int argc = static_cast<int>(std::size(argv));
    return rte_eal_init(argc, const_cast<char**>(argv)) >= 0 ? 1 : 0;
  }();
  return ok != 0;
}

rte_lpm* BuildLPM(const std::vector<V4Prefix>& p, const char* name) {
  rte_lpm_config cfg{};
  cfg.max_rules = static_cast<uint32_t>(p.size() + 16);
  cfg.number_tbl8s = 1u << 16;
  rte_lpm* lpm = rte_lpm_create(name, 0, &cfg);
  if (lpm == nullptr) return nullptr;
  for (std::size_t i = 0; i < p.size(); i++) {
    if (rte_lpm_add(lpm, p[i].addr, p[i].len, static_cast<uint32_t>(i + 1) & 0xFFFFFF) < 0) {
      rte_lpm_free(lpm);
      return nullptr;
    }
  }
  return lpm;
}

void LPMLookups(benchmark::State& state, const std::vector<V4Prefix>& p, const char* name,
                uint64_t keySeed) {
  if (!StartEAL()) return state.SkipWithError("rte_eal_init failed");
  rte_lpm* lpm = BuildLPM(p, name);
  if (lpm == nullptr) return state.SkipWithError("rte_lpm table could not be built");
  auto keys = V4Keys(p, keySeed);
  std::size_t i = 0;
  for (auto _ : state) {
    uint32_t hop = 0;
    int r = rte_lpm_lookup(lpm, keys[i++ & (kKeys - 1)], &hop);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(hop);
  }
  state.SetItemsProcessed(state.iterations());
  rte_lpm_free(lpm);
}

void BM_DPDK_LookupV4_RuleSet(benchmark::State& state) {
  LPMLookups(state, RandomV4(static_cast<std::size_t>(state.range(0)), 5), "rules", 6);
}
BENCHMARK(BM_DPDK_LookupV4_RuleSet)->Arg(500)->Arg(5000);

// rte_lpm keeps its rules in per-length lists searched linearly on every add, so a million-rule
// table takes hours to load; the 1M reference is rte_fib, the same DIR-24-8 lookup tables loaded
// through a tree of rules, which answers in bulk only (64 keys a call, as the batch lookup above).
rte_fib* BuildFIB(const std::vector<V4Prefix>& p, const char* name) {
  rte_fib_conf cfg{};
  cfg.type = RTE_FIB_DIR24_8;
  cfg.default_nh = 0;
  cfg.max_routes = static_cast<int>(p.size() + 16);
  cfg.dir24_8.nh_sz = RTE_FIB_DIR24_8_4B;
  cfg.dir24_8.num_tbl8 = 1u << 17;
  rte_fib* fib = rte_fib_create(name, 0, &cfg);
  if (fib == nullptr) return nullptr;
  for (std::size_t i = 0; i < p.size(); i++) {
    if (rte_fib_add(fib, p[i].addr, p[i].len, i + 1) < 0) {
      rte_fib_free(fib);
      return nullptr;
    }
  }
  return fib;
}

void BM_DPDK_LookupV4_1M_Batch(benchmark::State& state) {
  if (!StartEAL()) return state.SkipWithError("rte_eal_init failed");
  rte_fib* fib = BuildFIB(Table1M(), "fib");
  if (fib == nullptr) return state.SkipWithError("rte_fib table could not be built");
  auto keys = V4Keys(Table1M(), 7);
  uint64_t hops[64];
  std::size_t i = 0;
  for (auto _ : state) {
    rte_fib_lookup_bulk(fib, keys.data() + i, hops, 64);
    i = (i + 64) & (kKeys - 1);
    benchmark::DoNotOptimize(hops);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  rte_fib_free(fib);
}
BENCHMARK(BM_DPDK_LookupV4_1M_Batch);

void BM_DPDK_InsertV4_1M(benchmark::State& state) {
  if (!StartEAL()) return state.SkipWithError("rte_eal_init failed");
  for (auto _ : state) {
    rte_fib* fib = BuildFIB(Table1M(), "insert");
    if (fib == nullptr) return state.SkipWithError("rte_fib table could not be built");
    state.PauseTiming();
    rte_fib_free(fib);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Table1M().size());
}
BENCHMARK(BM_DPDK_InsertV4_1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void ToBytes(uint64_t left, uint64_t right, uint8_t* b) {
  for (int k = 0; k < 8; k++) {
    b[k] = static_cast<uint8_t>(left >> (56 - 8 * k));
    b[8 + k] = static_cast<uint8_t>(right >> (56 - 8 * k));
  }
}

void LPM6Lookups(benchmark::State& state, const std::vector<V6Prefix>& p, const char* name,
                 uint64_t keySeed) {
  if (!StartEAL()) return state.SkipWithError("rte_eal_init failed");
  rte_lpm6_config cfg{};
  cfg.max_rules = static_cast<uint32_t>(p.size() + 16);
  cfg.number_tbl8s = static_cast<uint32_t>(p.size() * 3 + 1024);
  rte_lpm6* lpm = rte_lpm6_create(name, 0, &cfg);
  if (lpm == nullptr) return state.SkipWithError("rte_lpm6_create failed");
  uint8_t b[16];
  for (std::size_t i = 0; i < p.size(); i++) {
    ToBytes(p[i].left, p[i].right, b);
    if (rte_lpm6_add(lpm, b, p[i].len, static_cast<uint32_t>(i + 1) & 0xFFFFFF) < 0) {
      rte_lpm6_free(lpm);
      return state.SkipWithError("rte_lpm6 table could not be built");
    }
  }
  auto keys = V6Keys(p, keySeed);
  std::vector<std::array<uint8_t, 16>> raw(keys.size());
  for (std::size_t k = 0; k < keys.size(); k++)
    ToBytes(keys[k].first, keys[k].second, raw[k].data());
  std::size_t i = 0;
  for (auto _ : state) {
    uint32_t hop = 0;
    int r = rte_lpm6_lookup(lpm, raw[i++ & (kKeys - 1)].data(), &hop);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(hop);
  }
  state.SetItemsProcessed(state.iterations());
  rte_lpm6_free(lpm);
}

void BM_DPDK_LookupV6(benchmark::State& state) { LPM6Lookups(state, Table6(), "table6", 9); }
BENCHMARK(BM_DPDK_LookupV6);

void BM_DPDK_LookupV6_RuleSet(benchmark::State& state) {
  LPM6Lookups(state, RandomV6(static_cast<std::size_t>(state.range(0)), 10), "rules6", 11);
}
BENCHMARK(BM_DPDK_LookupV6_RuleSet)->Arg(500);

#endif  // FLX_HAVE_DPDK

}  // namespace
