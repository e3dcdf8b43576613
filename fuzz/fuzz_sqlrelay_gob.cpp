// The relay's records decoded from arbitrary streams, with the limits the server and the client
// read with: never out of bounds, never beyond the limits; what decodes, encodes again, and that
// encoding decodes and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gob/gob.h"
#include "sqlrelay/messages.h"

namespace {

template <class T>
void check(const uint8_t* data, size_t size, flx::gob::Limits lim) {
  flx::gob::MemorySource src(std::span<const uint8_t>(data, size));
  flx::gob::Decoder d(src, lim);
  for (int i = 0; i < 4; ++i) {  // a stream may hold several values
    T v;
    if (d.Decode(&v)) return;
    flx::gob::Encoder e;
    std::string out;
    if (e.Encode(v, &out)) abort();
    flx::gob::MemorySource again(out);
    flx::gob::Decoder d2(again, lim);
    T back;
    if (d2.Decode(&back)) abort();
    flx::gob::Encoder e2;
    std::string out2;
    if (e2.Encode(back, &out2) || out2 != out) abort();
    (void)flx::gob::Sprint(v, flx::gob::Print::Syntax);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flx::sqlrelay::RegisterRecordTypes();
  flx::gob::Limits small = flx::sqlrelay::RequestLimits();
  check<flx::sqlrelay::RemoteRequest>(data, size, small);
  check<flx::sqlrelay::RemoteSQLResponse>(data, size, small);
  return 0;
}
