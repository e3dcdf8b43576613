// A bounds-checked reader of the protobuf wire form, for the dial-out decoders and the dial-in
// message decoding (update.h): every length is checked against the bytes left before anything
// is read, and a malformed field stops the read with an error kind instead of reading past the
// payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/utf8.h"

namespace flx::telemetry::st {

using Bytes = std::span<const uint8_t>;

enum class WireError : uint8_t {
  None = 0,
  Truncated,     // a varint, fixed field or length running past the message's end
  BadVarint,     // a varint longer than 10 bytes
  BadTag,        // field number 0 or above 2^29-1
  BadWireType,   // wire types 6 and 7, or a group (not used by these formats)
  WrongType,     // a known field in a wire type other than its own
  BadUtf8,       // a proto3 text field that is not UTF-8
};

// The error text of a kind (for the log and the decoders' errors).
inline std::string_view WireErrorText(WireError e) {
  switch (e) {
    case WireError::None: return "ok";
    case WireError::Truncated: return "unexpected EOF";
    case WireError::BadVarint: return "overlong varint";
    case WireError::BadTag: return "invalid field number";
    case WireError::BadWireType: return "invalid wire type";
    case WireError::WrongType: return "field in the wrong wire type";
    case WireError::BadUtf8: return "string field contains invalid UTF-8";
  }
  return "bad wire form";
}

enum WireType : uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2, FIXED32 = 5 };

// One field as read: its number, wire type and value (the varint or fixed value, or the bytes
// of a length-delimited field).
struct Field {
  uint32_t number = 0;
  uint8_t type = 0;
  uint64_t value = 0;
  Bytes bytes;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class WireReader {
 public:
  explicit WireReader(Bytes b) : p_(b.data()), end_(b.data() + b.size()) {}

  // The next field into `f`; false at the end or on an error (then err() is set).
  bool Next(Field& f) {
    if (p_ == end_ || err_ != WireError::None) return false;
    uint64_t tag;
    if (!varint(tag)) return false;
    uint64_t num = tag >> 3;
    f.type = uint8_t(tag & 7);
    if (num == 0 || num > 0x1fffffff) return fail(WireError::BadTag);
    f.number = uint32_t(num);
    switch (f.type) {
      case VARINT:
        return varint(f.value);
      case FIXED64:
        if (end_ - p_ < 8) return fail(WireError::Truncated);
        f.value = le(8);
        return true;
      case FIXED32:
        if (end_ - p_ < 4) return fail(WireError::Truncated);
        f.value = le(4);
        return true;
      case LEN: {
        uint64_t n;
        if (!varint(n)) return false;
        if (n > uint64_t(end_ - p_)) return fail(WireError::Truncated);
        f.bytes = Bytes(p_, size_t(n));
        p_ += n;
        return true;
      }
      default:
        return fail(WireError::BadWireType);
    }
  }

  WireError err() const { return err_; }
  bool fail(WireError e) {
    if (err_ == WireError::None) err_ = e;
    return false;
  }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return fail(WireError::Truncated);
      uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail(WireError::BadVarint);
  }
  uint64_t le(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t(p_[i]) << (8 * i);
    p_ += n;
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  WireError err_ = WireError::None;
};

// Checks that a whole message is wire-valid at its top level (fields not looked into).
inline WireError CheckWire(Bytes b) {
  WireReader r(b);
  Field f;
  while (r.Next(f)) {
  }
  return r.err();
}

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = runtime::DecodeRune(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace flx::telemetry::st
