// Value translation: the first byte picks the element type, the rest are the field's bytes; the
// compiled converter must agree with Bytes and the text form must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netflow/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::netflow::translate;
  if (size < 1) return 0;
  auto type = FieldType(data[0]);
  std::span<const uint8_t> b(data + 1, size - 1);
  Value v = Bytes(b, type);
  Value c = Convert(MakeConverter(type, uint32_t(b.size()), false), type, b);
  if (v.kind != c.kind || v.bytes.size() != b.size()) abort();
  (void)ValueString(v);
  (void)MinLength(type);
  (void)FieldTypeName(type);
  return 0;
}
