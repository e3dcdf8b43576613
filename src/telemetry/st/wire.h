// The protobuf wire reader of the dial-out decoders and the dial-in message decoding (update.h):
// the runtime's bounds-checked reader (runtime/protowire.h) under the names these decoders use,
// and the UTF-8 check of their proto3 text fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/protowire.h"
#include "runtime/utf8.h"

namespace flx::telemetry::st {

using Bytes = runtime::protowire::Bytes;
using Field = runtime::protowire::Field;
using WireReader = runtime::protowire::Reader;
using WireError = runtime::protowire::Error;
using runtime::protowire::FIXED32;
using runtime::protowire::FIXED64;
using runtime::protowire::GROUP;
using runtime::protowire::LEN;
using runtime::protowire::VARINT;

inline std::string_view WireErrorText(WireError e) { return runtime::protowire::ErrorText(e); }

// Checks that a whole message is wire-valid at its top level (fields not looked into).
inline WireError CheckWire(Bytes b) { return runtime::protowire::Check(b); }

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
