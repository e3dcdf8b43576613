#include "netflow/read.h"

#include <algorithm>

namespace flx::netflow::read {

const runtime::Error& ErrEOF() {
  static const runtime::Error e(runtime::ErrorKind::EndOfStream, "EOF");
  return e;
}
const runtime::Error& ErrUnexpectedEOF() {
  static const runtime::Error e(runtime::ErrorKind::UnexpectedEnd, "unexpected EOF");
  return e;
}

template <typename T>
static runtime::Error readInto(T* v, Stream& s) {
  uint64_t x = 0;
  runtime::Error e = s.BigEndian(sizeof(T), &x);
  *v = static_cast<T>(x);
  return e;
}

runtime::Error Uint8(uint8_t* v, Stream& s) { return readInto(v, s); }
runtime::Error Uint16(uint16_t* v, Stream& s) { return readInto(v, s); }
runtime::Error Uint32(uint32_t* v, Stream& s) { return readInto(v, s); }
runtime::Error Uint64(uint64_t* v, Stream& s) { return readInto(v, s); }

runtime::Result<std::vector<uint8_t>> VariableLength(Stream& s) {
  uint8_t b = 0;
  if (auto e = Uint8(&b, s)) return e;
  size_t length = b;
  if (b == 255) {
    uint16_t l = 0;
    if (auto e = Uint16(&l, s)) return e;
    length = l;
  }
  std::vector<uint8_t> buf(length, 0);
  if (length == 0) return buf;
  if (s.Remaining() == 0) return ErrEOF();
  auto got = s.Take(length);
  std::copy(got.begin(), got.end(), buf.begin());
  return buf;
}

}  // namespace flx::netflow::read
