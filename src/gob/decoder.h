// The stream decoder. One Decoder per stream: it remembers the type descriptions received so
// far, and each Decode reads one value (with the descriptions in front of it) into a local
// type that has a Codec (codec.h). Fields are matched by name; received fields without a local
// field are skipped, local fields that were not sent keep their zero value.
//
// Everything read is untrusted: every count and length is checked against the bytes left in
// the message and against the limits before anything is allocated, nesting is capped, and a
// failure leaves the output value unspecified but never reads out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gob/io.h"
#include "gob/type.h"
#include "gob/wire.h"
#include "runtime/result.h"

namespace flx::gob {

struct Limits {
  size_t maxMessage = 1 << 20;   // bytes in one message
  size_t maxStream = 4 << 20;    // bytes of messages read by one Decode
  size_t maxDecoded = 16 << 20;  // bytes of decoded strings and elements in one Decode
  int maxDepth = 32;             // nesting of structs, slices, maps and interfaces
  size_t maxTypes = 256;         // type descriptions on one stream
  size_t maxFields = 256;        // fields of one described struct
  size_t maxName = 256;          // bytes of a type, field or interface name
};

// What codecs throw inside a Decode; Decode turns it into its error. Never leaves Decode.
struct DecodeFailure {
  std::string message;
};

class Decoder {
 public:
  explicit Decoder(ByteSource& src, Limits limits = {}) : src_(src), lim_(limits) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the next value into *out (reset first). "EOF" when the stream ended cleanly before
  // the value began. Defined in codec.h.
  template <class T>
  runtime::Error Decode(T* out);

  // ---- for codecs ----
  [[noreturn]] void Fail(std::string message);
  uint64_t Uint();
  int64_t Int() { return UintToInt(Uint()); }
  double Float();
  // A counted byte string of the current message (valid until the next read of a message).
  std::string_view Bytes();
  // A count of elements that each take at least one byte: checked against the bytes left.
  size_t Count();
  void Drop(size_t n);
  // The next n bytes of the current message (n already checked by the caller or failing).
  std::string_view Raw(size_t n);
  size_t Remaining() const { return buf_.size() - pos_; }
  // Counts n bytes of decoded data against the limit.
  void Charge(size_t n);
  // The described type of a user id, or a failure naming an unknown id.
  const WireType& Wire(int64_t id);
  // Reads type descriptions up to the next value's type id (reading further messages when the
  // current one is used up) and returns that id.
  int64_t TypeSequence(bool isInterface);
  // Reads past one value of the given type.
  void Skip(int64_t id);
  // For each field of the received struct type, the index of the local field of the same name
  // (-1: none). `key` identifies the local type. Fails when both sides have fields and none
  // match.
  const std::vector<int>& FieldMap(int64_t wireId, const void* key,
                                   std::span<const std::string_view> localNames,
                                   std::string_view localName);
  const Limits& limits() const { return lim_; }

  class Nest {
   public:
    explicit Nest(Decoder& d) : d_(d) {
      if (++d_.depth_ > d_.lim_.maxDepth) d_.Fail("gob: value nested too deeply");
    }
    ~Nest() { --d_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Decoder& d_;
  };

 private:
  // Reads the next message into the buffer; false at a clean end of the input.
  bool recvMessage();
  void readFull(uint8_t* p, size_t n);
  void recvType(int64_t id);
  void skipInterface();
  void begin();

  ByteSource& src_;
  Limits lim_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t streamBytes_ = 0;
  size_t decoded_ = 0;
  int depth_ = 0;
  std::unordered_map<int64_t, WireType> wire_;
  std::map<std::pair<int64_t, const void*>, std::vector<int>> fieldMaps_;
};

}  // namespace flx::gob
