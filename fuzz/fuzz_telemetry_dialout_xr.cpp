// The IOS XR decoder and receiver: whatever the bytes, decoding stays within the payload, a
// generic-counters message gives at most one record per row, and an undecodable payload is
// counted.
#include <cstddef>
#include <cstdint>

#include "fuzz_dialout_common.h"

using namespace flx::telemetry::st;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Rig rig;
  static auto c = std::move(NewCiscoTelemetryMDT(rig.Settings()).value());
  Bytes b(data, size);
  XRMessage m;
  WireError e = DecodeXR(b, m);
  for (const XRRow& r : m.rows) {
    for (Bytes x : {r.keys, r.content}) {
      if (!x.empty() && (x.data() < data || x.data() + x.size() > data + size)) __builtin_trap();
    }
  }
  const int64_t before = rig.met->STErrors->Count();
  c->Handle(b);
  const size_t records = rig.Drain();
  if ((rig.met->STErrors->Count() != before) != (e != WireError::None)) __builtin_trap();
  const bool generic =
      e == WireError::None && XRModelOf(m.encodingPath).model == XRModel::GenericCounters;
  if (records > (generic ? m.rows.size() : 0)) __builtin_trap();
  return 0;
}
