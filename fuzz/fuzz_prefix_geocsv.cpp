// The geo CSV reader: any input either fails as a whole or gives records in strictly ascending
// key order, and every lookup of the packed table built from them (a record's own start, the
// keys just beside it) answers the record that the ranges say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "prefix/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::prefix;
  auto rows = ParseGeoCSV(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows.ok()) return 0;
  const auto& rs = *rows;
  for (size_t i = 1; i < rs.size(); i++)
    if (std::memcmp(rs[i - 1].ip, rs[i].ip, 16) >= 0) __builtin_trap();
  packed_geo_t t{rs.data(), rs.size(), 0};
  for (size_t i = 0; i < rs.size(); i++) {
    GeoKey k;
    std::memcpy(k.data(), rs[i].ip, 16);
    const geo_info_t* r = find_in_packed(&t, k);
    if (i + 1 < rs.size() ? r != &rs[i] : r != nullptr) __builtin_trap();
    // One below the start belongs to the record before (none before the first).
    GeoKey below = k;
    int b = 15;
    while (b >= 0 && below[b] == 0) below[b--] = 0xff;
    if (b < 0) continue;
    below[b]--;
    r = find_in_packed(&t, below);
    if (i == 0 ? r != nullptr : r != &rs[i - 1]) __builtin_trap();
  }
  return 0;
}
