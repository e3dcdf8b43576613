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
  Truncated,    // a varint, fixed field or length running past the message's end
  BadVarint,    // a varint longer than 10 bytes
  BadTag,       // field number 0 or above 2^29-1
  BadWireType,  // wire types 6 and 7, a group end without its start or nested too deep
  WrongType,    // a known field in a wire type other than its own
  BadUtf8,      // a proto3 text field that is not UTF-8
};

// The error text of a kind (for the log and the decoders' errors).
inline std::string_view WireErrorText(WireError e) {
  switch (e) {
    case WireError::None:
      return "ok";
    case WireError::Truncated:
      return "unexpected EOF";
    case WireError::BadVarint:
      return "overlong varint";
    case WireError::BadTag:
      return "invalid field number";
    case WireError::BadWireType:
      return "invalid wire type";
    case WireError::WrongType:
      return "field in the wrong wire type";
    case WireError::BadUtf8:
      return "string field contains invalid UTF-8";
  }
  return "bad wire form";
}

enum WireType : uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2, GROUP = 3, FIXED32 = 5 };

// The deepest nesting of groups skipped (the generated parsers' own recursion limit).
inline constexpr int MAX_GROUP_DEPTH = 100;

// One field as read: its number, wire type and value (the varint or fixed value, or the bytes
// of a length-delimited field, or of a group's fields between its start and its end). None of
// these formats uses groups: a decoder finds them in no field of its own and skips them, as the
// generated parsers skip them as unknown fields.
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
    uint32_t tag;
    if (!tagVarint(tag)) return false;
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
        if (!lengthVarint(n)) return false;
        if (n > uint64_t(end_ - p_)) return fail(WireError::Truncated);
        f.bytes = Bytes(p_, size_t(n));
        p_ += n;
        return true;
      }
      case GROUP:
        return group(f);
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
  // A length: at most 5 bytes and below 2 GiB, as the generated parsers read one (they refuse a
  // longer or larger length where a plain varint read would take its low bits).
  bool lengthVarint(uint64_t& n) {
    n = 0;
    for (int i = 0; i < 5; i++) {
      if (p_ == end_) return fail(WireError::Truncated);
      const uint8_t b = *p_++;
      if (i == 4 && b >= 8) return fail(WireError::BadVarint);
      n |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return fail(WireError::BadVarint);
  }
  // A field's tag: at most 5 bytes, of which the bits past 32 are dropped, as the generated
  // parsers read it.
  bool tagVarint(uint32_t& tag) {
    uint64_t v = 0;
    for (int i = 0; i < 5; i++) {
      if (p_ == end_) return fail(WireError::Truncated);
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        tag = uint32_t(v);
        return true;
      }
    }
    return fail(WireError::BadVarint);
  }
  // Past the fields of the group f.number up to its own end; nested groups must end in order.
  bool group(Field& f) {
    const uint8_t* start = p_;
    uint32_t open[MAX_GROUP_DEPTH];
    int depth = 0;
    open[depth++] = f.number;
    while (depth > 0) {
      uint32_t tag;
      uint64_t skip;
      const uint8_t* at = p_;
      if (!tagVarint(tag)) return false;
      const uint64_t num = tag >> 3;
      if (num == 0 || num > 0x1fffffff) return fail(WireError::BadTag);
      switch (tag & 7) {
        case VARINT:
          if (!varint(skip)) return false;
          break;
        case FIXED64:
          if (end_ - p_ < 8) return fail(WireError::Truncated);
          p_ += 8;
          break;
        case FIXED32:
          if (end_ - p_ < 4) return fail(WireError::Truncated);
          p_ += 4;
          break;
        case LEN:
          if (!lengthVarint(skip)) return false;
          if (skip > uint64_t(end_ - p_)) return fail(WireError::Truncated);
          p_ += skip;
          break;
        case GROUP:
          if (depth == MAX_GROUP_DEPTH) return fail(WireError::BadWireType);
          open[depth++] = uint32_t(num);
          break;
        case 4:
          if (open[depth - 1] != num) return fail(WireError::BadWireType);
          if (--depth == 0) f.bytes = Bytes(start, size_t(at - start));
          break;
        default:
          return fail(WireError::BadWireType);
      }
    }
    return true;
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
