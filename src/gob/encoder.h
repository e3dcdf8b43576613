// The stream encoder. One Encoder per stream: the first value of each type is preceded by the
// description of that type (and of every type it refers to, and of the concrete types carried
// in its interface fields), each description a message of its own; then the value follows as
// one message: its type id and its fields that are not at their zero value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "gob/type.h"
#include "runtime/result.h"

namespace flx::gob {

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends to *out the descriptions not yet sent on this stream and one message holding v.
  // Defined in codec.h.
  template <class T>
  runtime::Error Encode(const T& v, std::string* out);

  // ---- for codecs ----
  // The id of t on this stream; the descriptions of t and of what it refers to are queued
  // for the next message when they have not been sent yet.
  int64_t Id(const TypeInfo& t);

 private:
  int64_t assign(const TypeInfo* t);
  void describe(const TypeInfo* t);
  runtime::Error finish(std::string& body, std::string* out);

  std::unordered_map<const TypeInfo*, int64_t> ids_;
  std::unordered_map<const TypeInfo*, bool> sent_;
  int64_t next_ = 0;
  std::string pending_;  // framed descriptions waiting for the next value
};

}  // namespace flx::gob
