// The per-device SNMP file is text handed to the proxy from outside: any text is refused or read
// into its two tables, never out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/snmp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tables = flx::proxy::ParsePollingFile(text);
  if (!tables.ok()) return 0;
  for (const auto& [id, row] : tables->Values) {
    if (row.ID != id) std::abort();  // keyed by the row's own device id
  }
  for (const auto& [id, row] : tables->ValuesST) {
    if (row.ID != id) std::abort();
  }
  return 0;
}
