// The exposition text parser and the builders behind it: whatever the body, the parse ends,
// every text a family points at lies inside its body, and conversion never fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry/expo/convert.h"
#include "telemetry/expo/parse.h"

using namespace flx::telemetry::expo;

namespace {
void check(const MetricFamily& f) {
  const size_t n = f.body->size();
  auto in = [&](TextRef r) {
    if (r.off > n || r.len > n - r.off) __builtin_trap();
  };
  in(f.name);
  for (const Metric& m : f.metric) {
    if (m.labelBegin > f.labels.size() || m.labelCount > f.labels.size() - m.labelBegin) {
      __builtin_trap();
    }
  }
  for (const Label& l : f.labels) in(l.name), in(l.value);
}

Converter& converter() {
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  static auto cols = flx::flow::NewCustomColumn({{"APP_PROTOCOL", 1},
                                                 {"INT00", 2},
                                                 {"INT64_00", 3},
                                                 {"STR00", 4},
                                                 {"INET_00", 5},
                                                 {"STR01", 6},
                                                 {"INT64_01", 7}});
  static auto c = [] {
    ConverterArgs a;
    a.customCols = cols.get();
    a.sampleRate = 3;
    return std::move(Converter::New(a, log).value());
  }();
  return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseLimits lim;
  lim.maxMetrics = 4096;
  lim.maxLabels = 16384;
  auto r = ParseTextFamilies(std::string(reinterpret_cast<const char*>(data), size), lim);
  if (!r.ok()) return 0;
  for (const auto& f : r.value()) {
    check(*f);
    converter().Dispatch(*f, [](flx::record::Record) { return true; });
  }
  return 0;
}
