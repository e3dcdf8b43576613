// Auto's classification: whatever the bytes, the format it picks is one that the chosen
// decoder accepts ("junos": a TelemetryStream carrying juniperNetworks; "ios": a Telemetry
// message), and "unknown" only when neither does.
#include <cstddef>
#include <cstdint>

#include "telemetry/st/formats.h"

using namespace flx::telemetry::st;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  JunosMessage j;
  XRMessage x;
  const bool junos = DecodeJunos(b, j) == WireError::None && j.hasJuniper;
  const bool ios = DecodeXR(b, x) == WireError::None;
  const Format f = Classify(b);
  const Format want = junos ? Format::Junos : ios ? Format::IOS : Format::Unknown;
  if (f != want) __builtin_trap();
  return 0;
}
