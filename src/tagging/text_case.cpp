#include "tagging/text_case.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "runtime/utf8.h"

namespace flx::tagging {

namespace {

constexpr uint32_t RUNE_ERROR = 0xFFFD;

// The character at s[i] and its length; an invalid byte is U+FFFD of length 1.
inline size_t next(std::string_view s, size_t i, uint32_t* c) {
  const uint8_t b = uint8_t(s[i]);
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  const size_t n = runtime::DecodeRune(s, i, c);
  if (n == 0) {
    *c = RUNE_ERROR;
    return 1;
  }
  return n;
}

inline uint32_t asciiLower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

inline uint32_t asciiUpper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

}  // namespace

uint32_t LowerRune(uint32_t c) {
  if (c < 0x80) return asciiLower(c);
  return uint32_t(u_tolower(UChar32(c)));
}

uint32_t FoldRune(uint32_t c) {
  if (c < 0x80) return asciiLower(c);
  return uint32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
}

uint32_t UpperRune(uint32_t c) {
  if (c < 0x80) return asciiUpper(c);
  return uint32_t(u_toupper(UChar32(c)));
}

namespace {

// Appends the text with every character mapped (ASCII byte by byte, the others by their rune)
// until out has grown by at least minBytes or the text is used up; returns the bytes read.
template <uint32_t (*ascii)(uint32_t), uint32_t (*rune)(uint32_t)>
size_t appendMapped(std::string_view text, std::string& out, size_t minBytes = SIZE_MAX) {
  const size_t start = out.size();
  out.reserve(start + std::min(text.size(), minBytes));
  size_t i = 0;
  while (i < text.size() && out.size() - start < minBytes) {
    uint32_t c;
    const size_t n = next(text, i, &c);
    if (c < 0x80) {
      out.push_back(char(ascii(c)));
    } else {
      runtime::AppendRune(out, rune(c));
    }
    i += n;
  }
  return i;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x, y;
    i += next(a, i, &x);
    j += next(b, j, &y);
    if (x == y) continue;
    if (FoldRune(x) != FoldRune(y)) return false;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefixLower(std::string_view text, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= text.size()) return false;
    uint32_t x, y;
    i += next(text, i, &x);
    j += next(prefix, j, &y);
    if (x == y) continue;
    if (LowerRune(x) != LowerRune(y)) return false;
  }
  return true;
}

void AppendLower(std::string_view text, std::string& out) {
  appendMapped<asciiLower, LowerRune>(text, out);
}

size_t AppendLowerPrefix(std::string_view text, size_t minBytes, std::string& out) {
  return appendMapped<asciiLower, LowerRune>(text, out, minBytes);
}

std::string ToLower(std::string_view text) {
  std::string out;
  AppendLower(text, out);
  return out;
}

void AppendUpper(std::string_view text, std::string& out) {
  appendMapped<asciiUpper, UpperRune>(text, out);
}

std::string ToUpper(std::string_view text) {
  std::string out;
  AppendUpper(text, out);
  return out;
}

}  // namespace flx::tagging
