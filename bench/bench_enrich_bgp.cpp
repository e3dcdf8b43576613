// The BGP route tables: memory of 1 M IPv4 routes (with and without remembered RPKI states), feed
// lines applied per second, the route fields of one record on that table (with and without the
// RPKI state), the hourly RPKI pass over it (its write-lock hold), route plus geo fields per
// record while the feed writes, and one long feed line read from a proxy on loopback, and a proxy
// that ends every session with an undecodable line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "enrich/bgp/bgp.h"
#include "geo/ranges.h"
#include "prefix/geo.h"
#include "prefix/rpki.h"

using namespace flx::enrich::bgp;

namespace {

flx::runtime::Logger& quiet() {
  static flx::runtime::Logger l(flx::runtime::Level::Off);
  return l;
}

std::string prefixText(uint32_t a, int len) {
  char s[32];
  snprintf(s, sizeof s, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
  return s;
}

// A feed line announcing n prefixes (from *next on, /24s) behind one next hop.
std::string announce(uint32_t& next, int n, uint32_t as) {
  std::string l =
      R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[64512,)" +
      std::to_string(as) + R"(],"community":[[64512,1]]},"announce":{"ipv4 unicast":{"10.0.0.2":[)";
  for (int i = 0; i < n; i++) {
    l += (i ? ",\"" : "\"") + prefixText(next, 24) + "\"";
    next += 256;
  }
  return l + "]}}}}}}\n";
}

std::unique_ptr<BGP> table1M(const flx::prefix::rpki::Cache* rpki = nullptr) {
  auto b = std::make_unique<BGP>(quiet(), 64512, rpki);
  uint32_t next = 0x01000000;
  for (int i = 0; i < 1000; i++) {
    BGPAdvert a;
    DecodeLine(announce(next, 1000, 100 + i), a).Ignore();  // the benchmark's own lines decode
    UnmarshalIPs(a).Ignore();                               // the benchmark's own lines decode
    b->ApplyLine(a);
  }
  return b;
}

// Lines of 10 prefixes, announced then withdrawn, decoded, expanded and applied.
void BM_FeedLines(benchmark::State& state) {
  BGP b(quiet(), 64512, nullptr);
  std::vector<std::string> lines;
  uint32_t next = 0x01000000;
  for (int i = 0; i < 1000; i++) lines.push_back(announce(next, 10, 100 + i));
  size_t i = 0;
  for (auto _ : state) {
    BGPAdvert a;
    DecodeLine(lines[i++ % lines.size()], a).Ignore();  // the benchmark's own lines decode
    UnmarshalIPs(a).Ignore();                           // the benchmark's own lines decode
    b.ApplyLine(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedLines);

// Both ends of one IPv4 record on the 1 M route table (threads read at once).
void BM_FieldsPerRecord(benchmark::State& state) {
  static std::unique_ptr<BGP> b;
  if (state.thread_index() == 0 && !b) b = table1M();
  std::mt19937 rng(state.thread_index());
  std::vector<uint32_t> addrs(4096);
  for (auto& a : addrs) a = 0x01000000 + rng() % (1000000u * 256u);
  size_t i = 0;
  for (auto _ : state) {
    flx::record::Record r = flx::record::NewFLX();  // a fresh record each time, its making included
    b->SetFlowBGPFields(r, nullptr, addrs[i % 4096], addrs[(i + 1) % 4096], 0, 0);
    benchmark::DoNotOptimize(r.DstAs());
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldsPerRecord)->Threads(1)->Threads(4)->UseRealTime();

// A ROA for every /22 of the 1 M routes' space, most naming the routes' origin AS (line i of
// table1M announces behind AS 100 + i), every third another AS; written once into $TMPDIR.
std::unique_ptr<flx::prefix::rpki::Cache> roaCache() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "flx_bench_bgp";
  fs::create_directories(dir);
  const std::string path = (dir / "roas.json").string();
  if (!fs::exists(path)) {
    std::ofstream o(path + ".tmp");
    o << R"({"metadata":{"counts":250000,"generated":1700000000,"valid":1700003600,)"
      << R"("signature":"","signatureDate":""},"roas":[)";
    for (uint32_t q = 0; q < 250000; q++) {
      uint32_t as = q % 3 == 0 ? 1 : 100 + (4 * q) / 1000;
      o << (q ? "," : "") << R"({"prefix":")" << prefixText(0x01000000 + q * 1024, 22)
        << R"(","maxLength":24,"asn":"AS)" << as << R"(","ta":"bench"})";
    }
    o << "]}";
    o.close();
    fs::rename(path + ".tmp", path);
  }
  flx::prefix::rpki::CacheOptions opts;
  opts.refreshTask = false;
  auto c = flx::prefix::rpki::NewCache(path, "", "", quiet(), "[rpki] ", opts);
  if (!c.ok()) {
    std::fprintf(stderr, "rpki: %s\n", c.error().message().c_str());
    std::abort();
  }
  return std::move(c.value());
}

// The hourly pass over 1 M routes with 250 000 ROAs: pass_ms is the longest pass of the runs,
// max_hold_ms the longest time one pass held the table's lock at once.
void BM_RPKIPass1MRoutes(benchmark::State& state) {
  auto cache = roaCache();
  auto b = table1M(cache.get());
  double longest = 0, hold = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    b->RefreshRPKI();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    longest = std::max(longest, ms);
    hold = std::max(hold, b->Feed.rpkiLongestHoldNs.load() / 1e6);
  }
  state.counters["routes"] = static_cast<double>(b->Routes());
  state.counters["pass_ms"] = longest;
  state.counters["max_hold_ms"] = hold;
}
BENCHMARK(BM_RPKIPass1MRoutes)->Iterations(3)->Unit(benchmark::kMillisecond);

// Announces, behind AS 99, every /len prefix over the 1 M routes' space.
void coverAll(BGP& b, int len) {
  const uint32_t end = 0x01000000u + 1000000u * 256u, step = 1u << (32 - len);
  std::string prefixes;
  int n = 0;
  auto flush = [&] {
    BGPAdvert a;
    DecodeLine(
        R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[64512,99]},)"
        R"("announce":{"ipv4 unicast":{"10.0.0.2":[)" +
            prefixes + "]}}}}}}\n",
        a)
        .Ignore();             // the benchmark's own lines decode
    UnmarshalIPs(a).Ignore();  // the benchmark's own lines decode
    b.ApplyLine(a);
    prefixes.clear();
    n = 0;
  };
  for (uint64_t p = 0x01000000u & ~(step - 1); p < end; p += step) {
    prefixes += (n++ ? ",\"" : "\"") + prefixText(uint32_t(p), len) + "\"";
    if (n == 1000) flush();
  }
  if (n) flush();
}

// Both ends of one IPv4 record on the 1 M route table with the destination's RPKI state (250 000
// ROAs, the states remembered by one pass first), 1 thread; with routes of four more lengths
// covering the /24s (arg 1: /8, /12, /16 and /20 everywhere), whose states an invalid route's
// record walks.
void BM_FieldsPerRecordRPKI(benchmark::State& state) {
  static std::unique_ptr<flx::prefix::rpki::Cache> cache;
  static std::unique_ptr<BGP> tables[2];
  std::unique_ptr<BGP>& b = tables[state.range(0)];
  if (!cache) cache = roaCache();
  if (!b) {
    b = table1M(cache.get());
    if (state.range(0)) {
      for (int len : {8, 12, 16, 20}) coverAll(*b, len);
    }
    b->SetRouteRPKIColumnID(7);
    b->RefreshRPKI();
  }
  std::mt19937 rng(0);
  std::vector<uint32_t> addrs(4096);
  for (auto& a : addrs) a = 0x01000000 + rng() % (1000000u * 256u);
  size_t i = 0;
  for (auto _ : state) {
    flx::record::Record r = flx::record::NewFLX();
    b->SetFlowBGPFields(r, nullptr, addrs[i % 4096], addrs[(i + 1) % 4096], 0, 0);
    benchmark::DoNotOptimize(r.Custom().Len());
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldsPerRecordRPKI)->Arg(0)->Arg(1);

// Heap bytes in use: the small blocks and the mapped large ones (an array of many MB is mapped).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap of the 1 M route table built by the feed (MB; table_MB is what the table counts
// itself, its mapped IPv4 index whole), without RPKI (0) and with 250 000 ROAs (1): every route
// then remembers its state.
void BM_Table1MRoutesMemory(benchmark::State& state) {
  std::unique_ptr<flx::prefix::rpki::Cache> cache;
  if (state.range(0)) cache = roaCache();
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = heapInUse();
    auto b = table1M(cache.get());
    const size_t after = heapInUse();
    state.counters["routes"] = static_cast<double>(b->Routes());
    state.counters["MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["table_MB"] = static_cast<double>(b->TrieMemoryBytes()) / 1e6;
  }
}
BENCHMARK(BM_Table1MRoutesMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// 300 000 geo ranges (/24 to /28) inside the routes' space, packed once into $TMPDIR.
std::unique_ptr<flx::prefix::GeoTrees> geo300k() {
  namespace fs = std::filesystem;
  std::mt19937_64 rng(300000);
  std::set<uint32_t> blocks;  // /24 numbers among the 1 M routed ones
  while (blocks.size() < 300000u) blocks.insert(0x010000u + rng() % 1000000u);
  std::vector<flx::prefix::geotest::Net> nets;
  for (uint32_t blk : blocks) {
    flx::prefix::geotest::Net n;
    n.len = 24 + static_cast<int>(rng() % 5);
    uint32_t a = (blk << 8) | (static_cast<uint32_t>(rng()) & 0xff & (0xffu << (32 - n.len)));
    for (int i = 0; i < 4; i++) n.start[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
    n.country = {static_cast<char>('A' + rng() % 26), static_cast<char>('A' + rng() % 26)};
    n.region = static_cast<uint16_t>(1 + rng() % 65535);
    n.city = static_cast<uint32_t>(1 + rng());
    nets.push_back(n);
  }
  fs::path dir = fs::temp_directory_path() / "flx_bench_bgp";
  fs::create_directories(dir);
  const std::string csv = (dir / "geo.csv").string();
  if (!fs::exists(csv)) std::ofstream(csv) << flx::prefix::geotest::CSV(nets);
  auto g = flx::prefix::OpenGeo(csv, false, nullptr, {.watch = false});
  if (!g.ok()) {
    std::fprintf(stderr, "geo: %s\n", g.error().message().c_str());
    std::abort();
  }
  return std::move(*g);
}

// Route and geo fields of both ends of one IPv4 record (a fresh record each time, one geo
// snapshot per 256 records as a decoder batch takes it) on the 1 M route table, while a feed
// thread re-announces lines of 10 prefixes (argument: lines/s, 0 for no feed). ns_per_record is
// the mean of each reader thread's own wall time per record.
void BM_BGPAndGeoPerRecordUnderFeed(benchmark::State& state) {
  static std::unique_ptr<BGP> b;
  static std::unique_ptr<flx::prefix::GeoTrees> g;
  static std::atomic<bool> stop{false};
  static std::atomic<uint64_t> fed{0};
  static std::thread writer;
  static std::chrono::steady_clock::time_point started;
  if (state.thread_index() == 0) {
    if (!b) b = table1M();
    if (!g) g = geo300k();
    stop = false;
    fed = 0;
    started = std::chrono::steady_clock::now();
    const int64_t rate = state.range(0);
    if (rate > 0)
      writer = std::thread([rate] {
        std::vector<BGPAdvert> lines;
        uint32_t next = 0x01000000;
        for (int i = 0; i < 200; i++) {
          BGPAdvert a;
          DecodeLine(announce(next, 10, 5000 + i), a).Ignore();  // the benchmark's own lines decode
          UnmarshalIPs(a).Ignore();                              // the benchmark's own lines decode
          lines.push_back(std::move(a));
        }
        auto t = std::chrono::steady_clock::now();
        for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
          b->ApplyLine(lines[i % lines.size()]);
          fed.fetch_add(1, std::memory_order_relaxed);
          t += std::chrono::microseconds(1'000'000 / rate);
          std::this_thread::sleep_until(t);
        }
      });
  }
  std::mt19937 rng(state.thread_index());
  std::vector<uint32_t> addrs(4096);
  for (auto& a : addrs) a = 0x01000000 + rng() % (1000000u * 256u);
  auto bytes = [](uint32_t v) {
    return std::array<uint8_t, 4>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  size_t i = 0;
  flx::prefix::GeoSnapshot snap;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if ((i & 255) == 0) snap = g->Snapshot();
    uint32_t src = addrs[i % 4096], dst = addrs[(i + 1) % 4096];
    flx::record::Record r = flx::record::NewFLX();
    b->SetFlowBGPFields(r, nullptr, src, dst, 0, 0);
    flx::prefix::GeoCodes c;
    if (snap->Search(bytes(src), &c)) {
      r.SetSrcGeo(c.country);
      r.SetSrcGeoRegion(c.region);
      r.SetSrcGeoCity(c.city);
    }
    if (snap->Search(bytes(dst), &c)) {
      r.SetDstGeo(c.country);
      r.SetDstGeoRegion(c.region);
      r.SetDstGeoCity(c.city);
    }
    benchmark::DoNotOptimize(r.DstAs() + r.DstGeoCity());
    i++;
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ns_per_record"] =
      benchmark::Counter(i ? ns / static_cast<double>(i) : 0, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stop = true;
    if (writer.joinable()) writer.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["feed_lines_per_s"] = static_cast<double>(fed.load()) / s;
  }
}
BENCHMARK(BM_BGPAndGeoPerRecordUnderFeed)->Arg(0)->Arg(5000)->Threads(1)->Threads(4)->UseRealTime();

// One feed line of N MiB (a decodable line whose origin text is that long) from a proxy on
// loopback, read in 64 KiB pieces, decoded and applied. cpu_s: CPU-seconds of the process per
// line (the writer's sends included); searched_per_byte: bytes searched for a line end per byte.
// A listening socket on a free loopback port: (fd, "127.0.0.1:port"), fd -1 on failure.
std::pair<int, std::string> loopbackListener() {
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ln, 64) != 0 ||
      getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(ln);
    return {-1, ""};
  }
  return {ln, "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
}

// The next connection, or -1 after ms.
int acceptWithin(int ln, int ms) {
  pollfd p{ln, POLLIN, 0};
  return poll(&p, 1, ms) == 1 ? accept(ln, nullptr, nullptr) : -1;
}

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void BM_FeedLongLine(benchmark::State& state) {
  const size_t mib = size_t(state.range(0));
  auto [ln, addr] = loopbackListener();
  if (ln < 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 64512, addr);
  int c = acceptWithin(ln, 10000);
  if (c < 0) {
    state.SkipWithError("the feed did not connect");
    return;
  }
  const std::string line =
      R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"origin":")" +
      std::string((mib << 20) - 100, 'i') + "\"}}}}}\n";
  const double cpu0 = cpuSeconds();
  uint64_t lines = b->Feed.lines.load();
  for (auto _ : state) {
    for (size_t off = 0; off < line.size();) {
      ssize_t n = send(c, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    lines++;
    while (b->Feed.lines.load() < lines) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["cpu_s"] = (cpuSeconds() - cpu0) / double(state.iterations());
  state.counters["searched_per_byte"] =
      double(b->Feed.searchedBytes.load()) / double(line.size() * state.iterations());
  b->Close();
  close(c);
  close(ln);
}
BENCHMARK(BM_FeedLongLine)->Arg(16)->Arg(32)->Arg(63)->Iterations(2)->Unit(benchmark::kMillisecond);

// A proxy that answers every connection with one empty line (undecodable) and closes it, for
// 6 s: connects counts the sessions the feed made, cpu_s the process's CPU-seconds.
void BM_RefusingProxy(benchmark::State& state) {
  for (auto _ : state) {
    auto [ln, addr] = loopbackListener();
    if (ln < 0) {
      state.SkipWithError("no loopback listener");
      return;
    }
    const double cpu0 = cpuSeconds();
    auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 64512, addr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end) {
      int c = acceptWithin(ln, 50);
      if (c < 0) continue;
      (void)!write(c, "\n", 1);
      close(c);
    }
    state.counters["connects"] = double(b->Feed.connects.load());
    b->Close();
    state.counters["cpu_s"] = cpuSeconds() - cpu0;
    close(ln);
  }
}
BENCHMARK(BM_RefusingProxy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
