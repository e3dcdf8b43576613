// The delimited metric-family reader: whatever the bytes, reading ends within the bounds, every
// family handed over points inside its body, and a failure says why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry/expo/parse.h"

using namespace flx::telemetry::expo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseLimits lim;
  lim.maxMessage = 1u << 16;
  lim.maxMetrics = 4096;
  lim.maxLabels = 16384;
  size_t metrics = 0;
  ParseOutcome o = ParseDelimited(
      std::string(reinterpret_cast<const char*>(data), size),
      [&](FamilyPtr f) {
        const size_t n = f->body->size();
        for (const Label& l : f->labels) {
          if (l.name.off > n || l.name.len > n - l.name.off || l.value.off > n ||
              l.value.len > n - l.value.off) {
            __builtin_trap();
          }
        }
        metrics += f->metric.size();
        return true;
      },
      lim);
  if (metrics > lim.maxMetrics) __builtin_trap();
  if (o.kind != ParseFailure::None && o.err.ok()) __builtin_trap();
  return 0;
}
