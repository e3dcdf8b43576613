// The BGP route tables: memory of 1 M IPv4 routes, feed lines applied per second, and the route
// fields of one record on that table.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>

#include "enrich/bgp/bgp.h"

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
  std::string l = R"({"neighbor":{"ip":"10.0.0.1","message":{"update":{"attribute":{"as-path":[64512,)" +
                  std::to_string(as) +
                  R"(],"community":[[64512,1]]},"announce":{"ipv4 unicast":{"10.0.0.2":[)";
  for (int i = 0; i < n; i++) {
    l += (i ? ",\"" : "\"") + prefixText(next, 24) + "\"";
    next += 256;
  }
  return l + "]}}}}}}\n";
}

std::unique_ptr<BGP> table1M() {
  auto b = std::make_unique<BGP>(quiet(), 64512, nullptr);
  uint32_t next = 0x01000000;
  for (int i = 0; i < 1000; i++) {
    BGPAdvert a;
    (void)DecodeLine(announce(next, 1000, 100 + i), a);
    (void)UnmarshalIPs(a);
    b->ApplyLine(a);
  }
  return b;
}

void BM_Table1MRoutesMemory(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    auto b = table1M();
    size_t after = mallinfo2().uordblks;
    state.counters["routes"] = static_cast<double>(b->Routes());
    state.counters["MB"] = static_cast<double>(after - before) / 1e6;
  }
}
BENCHMARK(BM_Table1MRoutesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lines of 10 prefixes, announced then withdrawn, decoded, expanded and applied.
void BM_FeedLines(benchmark::State& state) {
  BGP b(quiet(), 64512, nullptr);
  std::vector<std::string> lines;
  uint32_t next = 0x01000000;
  for (int i = 0; i < 1000; i++) lines.push_back(announce(next, 10, 100 + i));
  size_t i = 0;
  for (auto _ : state) {
    BGPAdvert a;
    (void)DecodeLine(lines[i++ % lines.size()], a);
    (void)UnmarshalIPs(a);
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

}  // namespace
