// The batch reader on outside bytes: the first byte picks the packed or the framed form; the
// first records are read, dumped and copied into a new batch, which must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/batch.h"
#include "record/dump.h"

constexpr size_t MAX_RECORDS = 64;
// Records dumped to JSON and text: the dumps cost far more than reading or copying a record (the
// JSON dump builds a document of every field), and each record takes the same dump paths, so the
// first few stand for the rest (the fuzzer can make any record one of the first).
constexpr size_t MAX_DUMPED = 4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool packed = data[0] & 1;
  auto b = flx::record::ReadBatch({data + 1, size - 1}, packed);
  if (!b.ok()) return 0;
  // The first records stand for the rest: every record takes the same paths, and the copies of
  // thousands of them would make each input slow. Only those are taken out of the list.
  const flx::record::FLX_List list = b->Records();
  static std::vector<flx::record::FLX> recs;
  recs.clear();
  for (uint32_t i = 0; i < list.Len() && recs.size() < MAX_RECORDS; i++) {
    recs.push_back(list.At(i));
  }
  for (size_t i = 0; i < recs.size(); i++) {
    if (i < MAX_DUMPED) {
      (void)flx::record::ToJSON(recs[i]);
      (void)flx::record::ToText(recs[i]);
    }
    recs[i].Custom().ToArray();
  }
  static std::string out;
  static flx::record::BatchWriter w(1 << 20);  // one arena, reused from input to input
  out.clear();
  w.Pack(recs, &out, packed);
  auto again =
      flx::record::ReadBatch({reinterpret_cast<const uint8_t*>(out.data()), out.size()}, packed);
  // Records copied into full elements may pack better than the bomb bound allows (a batch of
  // empty records): that refusal is the bound at work; anything else must read back whole.
  if (!again.ok()) {
    if (!flx::record::IsUnpackTooLarge(again.error())) std::abort();
    return 0;
  }
  if (again->Records().Len() != recs.size()) std::abort();
  return 0;
}
