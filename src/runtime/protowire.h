// The one bounds-checked reader of the protobuf wire form, for bytes from outside (a device's
// telemetry, the tagging service's frames): every length is checked against the bytes left
// before anything is read, and a malformed field stops the read with an error kind instead of
// reading past the message.
//
// It takes what the generated parsers take and refuses what they refuse: a tag of at most 5
// bytes (the bits past 32 dropped), a varint of at most 10, a length of at most 5 bytes and below
// 2 GiB; a field running past the end of the message holding it; field number 0 (so tag 0);
// wire types 6 and 7, and an end-group tag outside its group; a group whose end tag is not its
// own; groups nested deeper than the reader's nesting budget. A group is skipped whole, its
// fields checked, and handed over as one field (none of our formats uses groups; a decoder finds
// them in no field of its own, as the generated parsers keep them as unknown fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace flx::runtime::protowire {

using Bytes = std::span<const uint8_t>;

// The kinds of fault. The numbers are in counter names: keep them.
enum class Error : uint8_t {
  None = 0,
  Truncated = 1,    // a varint, fixed field or length running past the message's end
  BadVarint = 2,    // a varint longer than 10 bytes (a tag or a length: 5), or a length >= 2 GiB
  BadTag = 3,       // field number 0
  BadWireType = 4,  // wire types 6 and 7, a group end without its start, or nested too deep
  BadUtf8 = 6,      // a decoder's: a proto3 text field that is not UTF-8
};

// The error text of a kind (for the log and the decoders' errors).
inline std::string_view ErrorText(Error e) {
  switch (e) {
    case Error::None:
      return "ok";
    case Error::Truncated:
      return "unexpected EOF";
    case Error::BadVarint:
      return "overlong varint";
    case Error::BadTag:
      return "invalid field number";
    case Error::BadWireType:
      return "invalid wire type";
    case Error::BadUtf8:
      return "string field contains invalid UTF-8";
  }
  return "bad wire form";
}

enum Type : uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2, GROUP = 3, GROUP_END = 4, FIXED32 = 5 };

// The deepest nesting a reader allows (the generated parsers' default recursion limit), and the
// largest budget a reader takes.
inline constexpr int MAX_DEPTH = 100;

// One field as read: its number, wire type and value (the varint or fixed value, or the bytes
// of a length-delimited field, or of a group's fields between its start and its end).
struct Field {
  uint32_t number = 0;
  uint8_t type = 0;
  uint64_t value = 0;
  Bytes bytes;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class Reader {
 public:
  // A reader of `b` that may skip groups nested `depth` deep (0: none; at most MAX_DEPTH). A
  // message read on its own that sits n levels down in an outer one gets the outer budget less n,
  // so that it is refused exactly where it would be inside the outer message.
  explicit Reader(Bytes b, int depth = MAX_DEPTH)
      : begin_(b.data()), p_(b.data()), end_(b.data() + b.size()), depth_(depth) {}
  explicit Reader(std::string_view b, int depth = MAX_DEPTH)
      : Reader(Bytes(reinterpret_cast<const uint8_t*>(b.data()), b.size()), depth) {}

  // The next field into `f`; false at the end or on an error (then err() is set). Inlined into
  // each decoder's loop, with the one-byte tags and lengths; the longer forms and groups are
  // calls.
  [[gnu::always_inline]] bool Next(Field& f) {
    if (p_ == end_ || err_ != Error::None) return false;
    uint32_t tag;
    if (!tagVarint(tag)) return false;
    f.type = uint8_t(tag & 7);
    f.number = tag >> 3;
    if (f.number == 0) return fail(Error::BadTag);
    switch (f.type) {
      case VARINT:
        return varint(f.value);
      case FIXED64:
        if (end_ - p_ < 8) return fail(Error::Truncated);
        f.value = le(8);
        return true;
      case FIXED32:
        if (end_ - p_ < 4) return fail(Error::Truncated);
        f.value = le(4);
        return true;
      case LEN: {
        uint64_t n;
        if (!length(n)) return false;
        f.bytes = Bytes(p_, size_t(n));
        p_ += n;
        return true;
      }
      case GROUP:
        return group(f);
      default:
        return fail(Error::BadWireType);
    }
  }

  // One varint at the position (the elements of a packed field); false at the end or on an
  // error (then err() is set, Truncated at the end).
  bool Varint(uint64_t& v) {
    if (err_ != Error::None) return false;
    return varint(v);
  }

  // Whether every byte was read.
  bool Done() const { return p_ == end_; }
  // The position: the bytes read so far (a field read by Next ends here).
  size_t Pos() const { return size_t(p_ - begin_); }
  // The nesting budget: how deep the groups in these bytes may nest.
  int Depth() const { return depth_ < 0 ? 0 : depth_ > MAX_DEPTH ? MAX_DEPTH : depth_; }
  Error err() const { return err_; }

 private:
  bool fail(Error e) {
    if (err_ == Error::None) err_ = e;
    return false;
  }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return fail(Error::Truncated);
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail(Error::BadVarint);
  }
  // A length, at most 5 bytes and below 2 GiB (the generated parsers refuse a longer or larger
  // one where a plain varint read would take its low bits), and within the bytes left.
  [[gnu::always_inline]] bool length(uint64_t& n) {
    if (p_ != end_ && *p_ < 0x80) {  // one byte: below 128
      n = *p_++;
      if (n > uint64_t(end_ - p_)) return fail(Error::Truncated);
      return true;
    }
    return lengthLong(n);
  }
  bool lengthLong(uint64_t& n) {  // two bytes or more
    n = 0;
    for (int i = 0; i < 5; i++) {
      if (p_ == end_) return fail(Error::Truncated);
      const uint8_t b = *p_++;
      if (i == 4 && b >= 8) return fail(Error::BadVarint);
      n |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        if (n > uint64_t(end_ - p_)) return fail(Error::Truncated);
        return true;
      }
    }
    return fail(Error::BadVarint);
  }
  // A field's tag: at most 5 bytes, of which the bits past 32 are dropped.
  [[gnu::always_inline]] bool tagVarint(uint32_t& tag) {
    if (p_ != end_ && *p_ < 0x80) {  // one byte: field numbers up to 15
      tag = *p_++;
      return true;
    }
    return tagLong(tag);
  }
  bool tagLong(uint32_t& tag) {  // two bytes or more
    uint32_t v = 0;
    for (int i = 0; i < 5; i++) {
      if (p_ == end_) return fail(Error::Truncated);
      const uint8_t b = *p_++;
      v |= uint32_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        tag = v;
        return true;
      }
    }
    return fail(Error::BadVarint);
  }
  // Past the fields of the group f.number up to its own end; nested groups must end in order
  // and nest no deeper than the budget (out of line: no format of ours has groups).
  [[gnu::noinline]] bool group(Field& f) {
    const int budget = Depth();
    if (budget == 0) return fail(Error::BadWireType);
    const uint8_t* start = p_;
    uint32_t open[MAX_DEPTH];
    int depth = 0;
    open[depth++] = f.number;
    while (depth > 0) {
      const uint8_t* at = p_;
      uint32_t tag;
      uint64_t skip;
      if (!tagVarint(tag)) return false;
      const uint32_t num = tag >> 3;
      if (num == 0) return fail(Error::BadTag);
      switch (tag & 7) {
        case VARINT:
          if (!varint(skip)) return false;
          break;
        case FIXED64:
          if (end_ - p_ < 8) return fail(Error::Truncated);
          p_ += 8;
          break;
        case FIXED32:
          if (end_ - p_ < 4) return fail(Error::Truncated);
          p_ += 4;
          break;
        case LEN:
          if (!length(skip)) return false;
          p_ += skip;
          break;
        case GROUP:
          if (depth == budget) return fail(Error::BadWireType);
          open[depth++] = num;
          break;
        case GROUP_END:
          if (open[depth - 1] != num) return fail(Error::BadWireType);
          if (--depth == 0) f.bytes = Bytes(start, size_t(at - start));
          break;
        default:
          return fail(Error::BadWireType);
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

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  int depth_;  // as given: Depth() bounds it
  Error err_ = Error::None;
};

// Checks that a whole message is wire-valid at its top level (fields not looked into).
inline Error Check(Bytes b, int depth = MAX_DEPTH) {
  Reader r(b, depth);
  Field f;
  while (r.Next(f)) {
  }
  return r.err();
}

}  // namespace flx::runtime::protowire
