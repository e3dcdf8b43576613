// Reading JSON documents from outside: the cost per byte of json::Parse and the key lookups of a
// reader, at 1 KB, 100 KB and 1 MB, for one wide object (the hostile shape: every key in one
// object) and for a list of small device-like objects (the usual shape). Linear reading shows
// as the same time per byte at every size.
#include <benchmark/benchmark.h>

#include <string>

#include "api/json_read.h"

namespace {

using flx::api::json::Find;
using flx::api::json::Parse;

std::string wideObject(size_t bytes) {
  std::string s = "{";
  for (size_t i = 0; s.size() < bytes; i++) {
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return s + "\"device_name\":\"x\"}";
}

std::string deviceList(size_t bytes) {
  std::string s = "{\"devices\":[";
  for (size_t i = 0; s.size() < bytes; i++) {
    s += R"({"id":")" + std::to_string(i) +
         R"(","device_name":"edge","company_id":"9","max_flow_rate":1000,)"
         R"("sending_ips":["10.0.0.1","10.0.0.2"],"device_sample_rate":"100"},)";
  }
  return s + "{}]}";
}

void run(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = Parse(doc);
    if (!v.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(Find(*v, "device_name"));
    benchmark::DoNotOptimize(Find(*v, "DEVICES"));
  }
  const double bytes = double(doc.size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["ns_per_byte"] =
      benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_JsonWideObject(benchmark::State& state) { run(state, wideObject(size_t(state.range(0)))); }
BENCHMARK(BM_JsonWideObject)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

void BM_JsonDeviceList(benchmark::State& state) { run(state, deviceList(size_t(state.range(0)))); }
BENCHMARK(BM_JsonDeviceList)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

}  // namespace
