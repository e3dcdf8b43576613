// Posted test-result bodies decoded from arbitrary bytes: never out of bounds; what decodes
// keeps the bounds on results, pings, hops and texts, and its JSON texts are written (or refused
// for a time that is not finite) without failing otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "active/results.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::active;
  auto r = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  if (r.value().results.size() > MAX_RESULTS_PER_BODY) abort();
  for (const HttpWrapper& w : r.value().results) {
    const HttpPingSet& p = w.Results.Ping;
    if (p.Target.size() > MAX_TEXT_COLUMN || p.TargetRaw.size() > MAX_TEXT_COLUMN ||
        w.Results.Trace.Target.size() > MAX_TEXT_COLUMN ||
        w.Results.Trace.TargetRaw.size() > MAX_TEXT_COLUMN)
      abort();
    if (p.Pings && p.Pings->size() > MAX_PINGS) abort();
    const auto& hops = w.Results.Trace.Hops;
    if (hops && hops->size() > MAX_HOPS) abort();
    if (hops)
      for (const HttpHop& h : *hops)
        if (h && h->size() > MAX_HOP_ADDRS) abort();
    // Either answer will do: what is looked for is a crash or a leak.
    PingsJSON(p.Pings).Ignore();
    HopsJSON(hops).Ignore();
    (void)PackGeo(p.Min, p.Max);
    (void)TruncU64(p.Avg * 100);
  }
  return 0;
}
