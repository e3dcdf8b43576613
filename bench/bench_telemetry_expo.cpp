// Metric expositions from body to records: the text parser and the delimited reader followed by
// the builders, on a 10 MiB body of node-exporter-like samples (three labels, a time stamp).
// items/s are samples per CPU-second. BM_PeakMemory reports the growth of the peak resident set
// while one body at the 16 MiB cap is parsed and converted, as a multiple of the body.
// BM_TextManyLabels/N: one sample line of N labels (the duplicate-label check), items/s are
// labels per CPU-second and label_compares the comparisons the check made per label.
//
//   FLX_EXPO_BENCH_DUMP=/tmp/body.txt bench_telemetry_expo   also writes the text body there
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/parsed_message.h"
#include "expo/metrics.pb.h"
#include "telemetry/expo/convert.h"
#include "telemetry/expo/parse.h"

using namespace flx::telemetry::expo;

namespace {

constexpr size_t PER_FAMILY = 1000;

std::string textBody(size_t bytes, size_t& samples) {
  std::string s;
  s.reserve(bytes + 256);
  samples = 0;
  for (size_t fam = 0; s.size() < bytes; fam++) {
    std::string name = "node_network_receive_bytes_" + std::to_string(fam);
    s += "# HELP " + name + " Network device statistic receive_bytes.\n# TYPE " + name + " gauge\n";
    for (size_t i = 0; i < PER_FAMILY && s.size() < bytes; i++, samples++) {
      s += name + "{device=\"eth" + std::to_string(i) + "\",instance=\"host-" +
           std::to_string(fam % 97) + ".example.net:9100\",job=\"node\"} " +
           std::to_string(123456789 + i * 7) + ".5 1700000000" + std::to_string(100 + i % 900) +
           "\n";
    }
  }
  return s;
}

std::string delimitedBody(size_t bytes, size_t& samples) {
  std::string s;
  samples = 0;
  for (size_t fam = 0; s.size() < bytes; fam++) {
    io::prometheus::client::MetricFamily f;
    f.set_name("node_network_receive_bytes_" + std::to_string(fam));
    f.set_type(io::prometheus::client::GAUGE);
    for (size_t i = 0; i < PER_FAMILY; i++, samples++) {
      auto* m = f.add_metric();
      auto* l = m->add_label();
      l->set_name("device"), l->set_value("eth" + std::to_string(i));
      l = m->add_label();
      l->set_name("instance"),
          l->set_value("host-" + std::to_string(fam % 97) + ".example.net:9100");
      l = m->add_label();
      l->set_name("job"), l->set_value("node");
      m->mutable_gauge()->set_value(123456789.5 + i * 7);
      m->set_timestamp_ms(1700000000100 + i % 900);
    }
    std::string msg = f.SerializeAsString();
    uint64_t n = msg.size();
    while (n >= 0x80) s.push_back(char(n | 0x80)), n >>= 7;
    s.push_back(char(n));
    s += msg;
  }
  return s;
}

struct Env {
  flx::runtime::Logger log{flx::runtime::Level::Info};
  flx::metrics::Registry reg;
  std::shared_ptr<const flx::flow::CustomColumn> cols =
      flx::flow::NewCustomColumn({{"APP_PROTOCOL", 1},
                                  {"INT00", 2},
                                  {"INT64_00", 3},
                                  {"INT64_01", 4},
                                  {"STR00", 5},
                                  {"STR01", 6},
                                  {"STR02", 7},
                                  {"STR03", 8},
                                  {"STR04", 9},
                                  {"STR05", 10},
                                  {"STR06", 11}});
  std::unique_ptr<Converter> conv;
  flx::client::FLXRecordQueue out{1u << 20};
  Env() {
    ConverterArgs a;
    a.customCols = cols.get();
    a.registry = &reg;
    conv = std::move(Converter::New(a, log).value());
  }
  // Parses and converts one body; the records go to a queue as on snmpFLX, emptied as they come.
  size_t Run(const std::string& body, bool delimited) {
    size_t records = 0;
    std::vector<flx::record::Record> sinkBuf;
    const Converter::Emit emit = [&](flx::record::Record r) {
      records++;
      out.Push(std::move(r));
      if (out.Size() >= 4096) out.TryPopMany(sinkBuf, 4096), sinkBuf.clear();
      return true;
    };
    const FamilySink sink = [&](FamilyPtr f) {
      conv->Dispatch(*f, emit);
      return true;
    };
    ParseOutcome o = delimited ? ParseDelimited(body, sink) : ParseReader(body, sink);
    if (o.kind != ParseFailure::None) std::abort();
    out.TryPopMany(sinkBuf, out.Size());
    return records;
  }
};

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    long before = maxRssKiB();
    size_t samples;
    std::string body = textBody(16u << 20, samples);
    const double size = double(body.size());
    size_t recs = env.Run(std::move(body), false);
    long after = maxRssKiB();
    state.counters["samples"] = double(recs);
    state.counters["peak_over_body"] = double(after - before) * 1024.0 / size;
  }
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Text10MiB(benchmark::State& state) {
  size_t samples;
  const std::string body = textBody(10u << 20, samples);
  if (const char* p = std::getenv("FLX_EXPO_BENCH_DUMP")) std::ofstream(p) << body;
  Env env;
  for (auto _ : state) benchmark::DoNotOptimize(env.Run(body, false));
  state.SetItemsProcessed(int64_t(state.iterations() * samples));
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_Text10MiB)->Unit(benchmark::kMillisecond);

void BM_Delimited10MiB(benchmark::State& state) {
  size_t samples;
  const std::string body = delimitedBody(10u << 20, samples);
  Env env;
  for (auto _ : state) benchmark::DoNotOptimize(env.Run(body, true));
  state.SetItemsProcessed(int64_t(state.iterations() * samples));
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}
BENCHMARK(BM_Delimited10MiB)->Unit(benchmark::kMillisecond);

void BM_TextManyLabels(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::string body = "many{";
  for (size_t i = 0; i < n; i++) body += "label_" + std::to_string(i) + "=\"value\",";
  body += "} 1\n";
  Env env;
  for (auto _ : state) benchmark::DoNotOptimize(env.Run(body, false));
  ParseOutcome o = ParseReader(body, [](FamilyPtr) { return true; });
  state.counters["label_compares"] = double(o.labelCompares) / double(n);
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_TextManyLabels)->Arg(40000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
