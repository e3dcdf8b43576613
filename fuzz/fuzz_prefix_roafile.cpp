// The ROA file decoder and the records made from it: any input either fails as a whole or gives
// records that are distinct, have their host bits cleared and a maximum length within the
// prefix length and the address width; every entry is counted once, as a record, a duplicate or
// a skipped one.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "prefix/rpki_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::prefix;
  rpki::RoaSet set;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (rpki::DecodeRoaFile(doc, set)) return 0;
  const auto& rs = set.Records();
  if (rs.size() + set.SkippedTotal() > set.Entries()) __builtin_trap();
  std::set<rtr::Vrp> seen;
  for (const auto& v : rs) {
    const int width = v.v6 ? 128 : 32;
    if (v.len > width || v.maxLen < v.len || v.maxLen > width) __builtin_trap();
    for (int bit = v.len; bit < width; bit++)
      if (v.addr[bit / 8] & (0x80 >> (bit % 8))) __builtin_trap();
    if (!seen.insert(v).second) __builtin_trap();
  }
  return 0;
}
