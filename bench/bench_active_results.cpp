// The test-result ingest per result: a body of 1000 results (five pings, ten hops of three
// times each, agent and target among 50 addresses) parsed, each result enriched from a warm geo
// cache and turned into its ping and trace records. items/s are results per CPU-second.
#include <benchmark/benchmark.h>

#include <string>

#include "active/active.h"
#include "active/geo_client.h"
#include "active/geo_standin.h"
#include "active/results.h"

using namespace flx;
using namespace flx::active;

namespace {

flx::runtime::Logger& Log() {
  static flx::runtime::Logger l(flx::runtime::Level::Warn);
  return l;
}

std::string addr(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string body(int results) {
  std::string s = "[";
  for (int i = 0; i < results; i++) {
    if (i) s += ',';
    s += R"({"test_id":)" + std::to_string(1000 + i) +
         R"(,"agent_id":42,"start":1700000000,)"
         R"("end":1700000060,"agent_ip":")" +
         addr(i % 25) + R"(","results":{"ping":{"pings":[)";
    for (int p = 0; p < 5; p++)
      s += (p ? "," : "") + std::string(R"({"timeout":false,"ttl":57,"time":)") +
           std::to_string(10 + p) + ".25}";
    s += R"(],"target":"target.example","targetRaw":")" + addr(25 + i % 25) +
         R"(","sent":5,"received":5},"trace":{"hops":[)";
    for (int h = 0; h < 10; h++)
      s += (h ? "," : "") + std::string("{\"") + addr(100 + h) + "\":[1.5,2.25,3]}";
    s += R"(],"target":"target.example","targetRaw":")" + addr(25 + i % 25) + R"("}}})";
  }
  return s + "]";
}

void BM_IngestPerResult(benchmark::State& state) {
  constexpr int RESULTS = 1000;
  test::GeoStandIn geo;
  for (int i = 0; i < 50; i++) geo.Set(addr(i), 40 + i * 0.1, -70 - i * 0.1);
  GeoSettings gs;
  gs.url = geo.Url();
  HttpClient client(gs);
  std::vector<std::string> all;
  for (int i = 0; i < 50; i++) all.push_back(addr(i));
  if (!client.getGeoForIP(all, nullptr).ok()) {
    state.SkipWithError("the geo stand-in did not answer");
    return;
  }
  flow::ColumnMap m{{"APP_PROTOCOL", 1}};
  char b[16];
  for (int i = 0; i <= 8; i++) snprintf(b, sizeof b, "INT%02d", i), m[b] = 100 + i;
  for (int i = 0; i <= 9; i++) snprintf(b, sizeof b, "INT64_%02d", i), m[b] = 200 + i;
  for (int i = 0; i <= 2; i++) snprintf(b, sizeof b, "STR%02d", i), m[b] = 300 + i;
  auto cols = flow::NewCustomColumn(m);
  RecordQueue q(2 * RESULTS + 10);
  Active e(Log(), "");
  e.flxChan = &q;
  auto agg = NewAggregate(&q, cols.get(), false, CONN_HTTP, 1, Log(), "");
  const std::string text = body(RESULTS);
  const uint64_t asked = client.Requests();
  std::vector<record::Record> drained;
  for (auto _ : state) {
    e.ingest(text, client, *agg);
    drained.clear();
    q.TryPopMany(drained, 2 * RESULTS + 10);
    if (drained.size() != 2 * RESULTS) state.SkipWithError("records missing");
  }
  if (client.Requests() != asked) state.SkipWithError("the cache was not warm");
  state.SetItemsProcessed(int64_t(state.iterations()) * RESULTS);
  state.counters["body_bytes_per_result"] = double(text.size()) / RESULTS;
}
BENCHMARK(BM_IngestPerResult)->Unit(benchmark::kMillisecond);

}  // namespace
