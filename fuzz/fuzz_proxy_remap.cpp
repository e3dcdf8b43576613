// The remap file is text an operator (or anyone who can write the file) hands the proxy: any text
// is refused or read into a table, never out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/remap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = flx::proxy::ParseRemapFile(text);
  if (!table.ok()) return 0;
  size_t bytes = 0;
  for (const auto& [from, to] : *table) bytes += from.size() + to.size();
  // Every text of the table came from the file.
  if (bytes > 2 * size) std::abort();
  return 0;
}
