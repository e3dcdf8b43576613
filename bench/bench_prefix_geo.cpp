// The packed geo table: lookups per core on 300,000 IPv4 networks (random /24 to /28 blocks, each
// closed by a gap row where the next network does not follow, so about twice as many packed
// records), beside libmaxminddb on the same networks written by the MaxMind DB writer (Perl).
// The database is written once into $TMPDIR and reused.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geo/ranges.h"
#include "prefix/geo.h"

namespace {

namespace fs = std::filesystem;
using namespace flx::prefix;

constexpr int kNets = 300'000;
constexpr std::size_t kKeys = 1 << 16;

struct Fixture {
  std::unique_ptr<GeoTrees> geo;
  MMDB_s db{};
  bool haveDB = false;
  std::vector<std::array<uint8_t, 4>> keys;
  std::size_t records = 0;
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    std::mt19937_64 rng(300000);
    std::set<uint32_t> blocks;
    while (blocks.size() < static_cast<std::size_t>(kNets)) blocks.insert(rng() % 0xe00000u);
    std::vector<geotest::Net> nets;
    for (uint32_t b : blocks) {
      geotest::Net n;
      n.len = 24 + static_cast<int>(rng() % 5);
      uint32_t a = (b << 8) | (static_cast<uint32_t>(rng()) & 0xff & (0xffu << (32 - n.len)));
      for (int i = 0; i < 4; i++) n.start[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
      n.country = {static_cast<char>('A' + rng() % 26), static_cast<char>('A' + rng() % 26)};
      n.region = static_cast<uint16_t>(1 + rng() % 65535);
      n.city = static_cast<uint32_t>(1 + rng());
      nets.push_back(n);
      uint32_t inside = a | (static_cast<uint32_t>(rng()) & ((1u << (32 - n.len)) - 1));
      if (f->keys.size() < kKeys / 2 && rng() % 4 == 0)
        f->keys.push_back(
            {uint8_t(inside >> 24), uint8_t(inside >> 16), uint8_t(inside >> 8), uint8_t(inside)});
    }
    while (f->keys.size() < kKeys) {
      uint32_t r = static_cast<uint32_t>(rng());
      f->keys.push_back({uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)});
    }
    std::shuffle(f->keys.begin(), f->keys.end(), rng);
    fs::path dir = fs::temp_directory_path() / "flx_bench_geo";
    fs::create_directories(dir);
    const std::string csv = (dir / "country.csv").string();
    if (!fs::exists(csv)) std::ofstream(csv) << geotest::CSV(nets);
    const std::string mmdb = (dir / "ranges.mmdb").string();
    if (!fs::exists(mmdb)) {
      std::ofstream(dir / "ranges.tsv") << geotest::TSV(nets);
      std::string cmd = std::string("perl ") + FLX_SOURCE_DIR + "/tests/prefix/geo/write_mmdb.pl " +
                        mmdb + ".tmp < " + (dir / "ranges.tsv").string() + " && mv " + mmdb +
                        ".tmp " + mmdb;
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no MaxMind DB: %s\n", cmd.c_str());
    }
    f->haveDB = MMDB_open(mmdb.c_str(), MMDB_MODE_MMAP, &f->db) == MMDB_SUCCESS;
    auto g = OpenGeo(csv, false, nullptr, {.watch = false});
    if (!g.ok()) {
      std::fprintf(stderr, "geo: %s\n", g.error().message().c_str());
      std::abort();
    }
    f->geo = std::move(*g);
    f->records = f->geo->Snapshot()->size();
    return f;
  }();
  return *f;
}

// One snapshot per batch of 256 lookups, as the decoder takes it. Argument: the number of
// distinct addresses cycled through (65536: spread over the whole table, memory-bound; 4096: a
// working set like a device's busy hosts).
void BM_GeoSnapshotSearch(benchmark::State& state) {
  Fixture& f = Get();
  const std::size_t mask = static_cast<std::size_t>(state.range(0)) - 1;
  std::size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    GeoSnapshot s = f.geo->Snapshot();
    for (int k = 0; k < 256; k++) {
      GeoCodes c;
      hits += s->Search(f.keys[i++ & mask], &c) ? c.city & 1 : 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * 256);
  state.counters["records"] = static_cast<double>(f.records);
}
BENCHMARK(BM_GeoSnapshotSearch)->Arg(kKeys)->Arg(4096);

// The interface's one-lookup form: a snapshot taken per lookup.
void BM_GeoSearchBestFromHostGeo(benchmark::State& state) {
  Fixture& f = Get();
  std::size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    auto r = f.geo->SearchBestFromHostGeo(f.keys[i++ & (kKeys - 1)]);
    hits += r.ok() ? r->city & 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoSearchBestFromHostGeo);
BENCHMARK(BM_GeoSearchBestFromHostGeo)->Threads(4);

// The lower layer's plain binary search over the mapping.
void BM_GeoFindInPacked(benchmark::State& state) {
  Fixture& f = Get();
  GeoSnapshot s = f.geo->Snapshot();
  std::size_t i = 0;
  uint64_t hits = 0;
  for (auto _ : state) {
    const geo_info_t* r = find_in_packed(s->packed(), PackIPAddr(f.keys[i++ & (kKeys - 1)]));
    hits += r ? r->city & 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoFindInPacked);

// libmaxminddb: the lookup, and the lookup with its three values read.
void BM_MaxMindLookup(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.haveDB) {
    state.SkipWithError("no MaxMind DB (libmaxmind-db-writer-perl missing?)");
    return;
  }
  const bool values = state.range(0) != 0;
  const std::size_t mask = static_cast<std::size_t>(state.range(1)) - 1;
  std::size_t i = 0;
  uint64_t hits = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  for (auto _ : state) {
    std::memcpy(&sa.sin_addr, f.keys[i++ & mask].data(), 4);
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&f.db, reinterpret_cast<sockaddr*>(&sa), &err);
    if (r.found_entry && values) {
      MMDB_entry_data_s d;
      if (MMDB_get_value(&r.entry, &d, "country", nullptr) == MMDB_SUCCESS) hits += d.data_size;
      if (MMDB_get_value(&r.entry, &d, "region", nullptr) == MMDB_SUCCESS) hits += d.uint16;
      if (MMDB_get_value(&r.entry, &d, "city", nullptr) == MMDB_SUCCESS) hits += d.uint32 & 1;
    } else {
      hits += r.found_entry;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaxMindLookup)->Args({0, kKeys})->Args({1, kKeys})->Args({1, 4096});

}  // namespace
