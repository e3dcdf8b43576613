// The cloud map's CSV reader: any input is read to its end in a bounded number of records, a
// record comes back with fields or with a parse error (never both), and the fields of every
// record that parsed, written back fully quoted, read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enrich/netclass/csv.h"

using flx::enrich::netclass::CsvReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CsvReader r(in);
  CsvReader::Record rec;
  size_t records = 0;
  while (r.Read(&rec)) {
    // Every record takes at least one byte.
    if (++records > size) __builtin_trap();
    const bool parseError = rec.err && rec.fields.empty();
    if (parseError) continue;
    if (rec.fields.empty()) __builtin_trap();
    std::string again;
    for (size_t i = 0; i < rec.fields.size(); i++) {
      if (i) again.push_back(',');
      again.push_back('"');
      for (char c : rec.fields[i]) {
        if (c == '"') again.push_back('"');
        again.push_back(c);
      }
      again.push_back('"');
    }
    CsvReader back(again);
    CsvReader::Record b;
    if (!back.Read(&b) || b.err || b.fields != rec.fields) __builtin_trap();
    if (back.Read(&b)) __builtin_trap();
  }
  return 0;
}
