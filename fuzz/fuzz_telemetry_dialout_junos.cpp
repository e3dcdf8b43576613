// The Junos native-sensor decoder and receiver: whatever the bytes, decoding stays within the
// payload, a decoded port or logical-port message gives one record per interface, and anything
// else gives none (and is counted when it is no usable sensor).
#include <cstddef>
#include <cstdint>

#include "fuzz_dialout_common.h"

using namespace flx::telemetry::st;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Rig rig;
  static auto j = std::move(NewJTimon(rig.Settings()).value());
  Bytes b(data, size);
  JunosMessage m;
  WireError e = DecodeJunos(b, m);
  for (const JunosInterface& i : m.interfaces) {
    for (std::string_view t : {i.name, i.description}) {
      if (!t.empty() && (reinterpret_cast<const uint8_t*>(t.data()) < data ||
                         reinterpret_cast<const uint8_t*>(t.data()) + t.size() > data + size))
        __builtin_trap();
    }
  }
  const int64_t before = rig.met->STErrors->Count();
  j->Handle(b);
  const size_t records = rig.Drain();
  const bool uses = e == WireError::None && m.hasJuniper &&
                    (m.sensor == JunosSensor::Port || m.sensor == JunosSensor::LogicalPort);
  if (records != (uses ? m.interfaces.size() : 0)) __builtin_trap();
  const bool counted = rig.met->STErrors->Count() != before;
  const bool refused = e != WireError::None || !m.hasJuniper || m.sensor == JunosSensor::None;
  if (counted != refused) __builtin_trap();
  if (j->Inventory().size() > 100000) j->SendReport();  // keeps the inventory bounded
  return 0;
}
