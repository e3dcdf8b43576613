// The throughput test's options decoded from arbitrary datagrams, as the server reads them:
// never out of bounds; what decodes passes or fails the size bounds without allocating, and
// encodes to a stream that decodes and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "active/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flx::active::options o;
  if (flx::active::DecodeOptions(std::string_view(reinterpret_cast<const char*>(data), size), &o))
    return 0;
  // Either answer will do: what is looked for is a crash or a leak.
  flx::active::CheckSizes(o, true).Ignore();
  flx::active::CheckSizes(o, false).Ignore();
  auto enc = flx::active::EncodeOptions(o);
  if (!enc.ok()) abort();
  flx::active::options back;
  if (flx::active::DecodeOptions(enc.value(), &back)) abort();
  auto again = flx::active::EncodeOptions(back);
  if (!again.ok() || again.value() != enc.value()) abort();
  return 0;
}
