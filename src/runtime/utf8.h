// UTF-8 decoding as Go does it: a sequence that is overlong, a surrogate, above U+10FFFF or cut
// short is no character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace flx::runtime {

// The character at s[i]: its length in bytes (1 to 4) with *cp set, or 0 when the bytes at i
// start no valid sequence.
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  if (i >= s.size()) return 0;
  const uint8_t c = uint8_t(s[i]);
  uint32_t v;
  size_t n;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    v = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    v = c & 0x0F;
    n = 3;
  } else if ((c & 0xF8) == 0xF0) {
    v = c & 0x07;
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const uint8_t d = uint8_t(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < MIN[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Appends the UTF-8 encoding of a character (at most U+10FFFF) to out.
inline void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace flx::runtime
