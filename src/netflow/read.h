// Wire readers: big-endian integers and the IPFIX variable-length field, over a bounds-checked
// cursor on a byte span. Errors are "EOF" (of kind EndOfStream) when nothing was left and
// "unexpected EOF" (UnexpectedEnd) when a value was cut.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.h"

namespace flx::netflow::read {

const runtime::Error& ErrEOF();
const runtime::Error& ErrUnexpectedEOF();

class Stream {
 public:
  Stream() = default;
  explicit Stream(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* Pos() const { return p_; }
  std::span<const uint8_t> Rest() const { return {p_, Remaining()}; }
  void Skip(size_t n) { p_ += n < Remaining() ? n : Remaining(); }

  // Full read of n bytes (n <= 8) as a big-endian number; a cut value keeps the bytes that came,
  // the missing ones taken as zero.
  runtime::Error BigEndian(size_t n, uint64_t* v) {
    size_t have = Remaining() < n ? Remaining() : n;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) x = (x << 8) | (i < have ? p_[i] : 0);
    *v = x;
    p_ += have;
    if (have == n) return {};
    return have == 0 ? ErrEOF() : ErrUnexpectedEOF();
  }
  // Takes up to n bytes (one read): what is left when fewer remain.
  std::span<const uint8_t> Take(size_t n) {
    size_t have = Remaining() < n ? Remaining() : n;
    std::span<const uint8_t> s(p_, have);
    p_ += have;
    return s;
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

runtime::Error Uint8(uint8_t* v, Stream& s);
runtime::Error Uint16(uint16_t* v, Stream& s);
runtime::Error Uint32(uint32_t* v, Stream& s);
runtime::Error Uint64(uint64_t* v, Stream& s);
// One IPFIX variable-length field: a length byte (255: a 2-byte length follows), then that many
// bytes. The buffer always has the announced length; bytes that did not come are zero.
runtime::Result<std::vector<uint8_t>> VariableLength(Stream& s);

}  // namespace flx::netflow::read
