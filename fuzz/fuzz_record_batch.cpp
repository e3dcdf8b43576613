// The batch reader on outside bytes: the first byte picks the packed or the framed form; every
// record is read, dumped and copied into a new batch, which must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "record/batch.h"
#include "record/dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool packed = data[0] & 1;
  auto b = flx::record::ReadBatch({data + 1, size - 1}, packed);
  if (!b.ok()) return 0;
  std::vector<flx::record::FLX> recs = b->Records().ToArray();
  for (const auto& r : recs) {
    (void)flx::record::ToJSON(r);
    (void)flx::record::ToText(r);
    r.Custom().ToArray();
  }
  std::string out;
  flx::record::BatchWriter w(4096);
  w.Pack(recs, &out, packed);
  auto again =
      flx::record::ReadBatch({reinterpret_cast<const uint8_t*>(out.data()), out.size()}, packed);
  if (!again.ok() || again->Records().Len() != recs.size()) std::abort();
  return 0;
}
