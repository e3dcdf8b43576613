// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flx::runtime {

// Go's strings.Split: s cut at every occurrence of sep (an empty s gives one empty piece; an
// empty sep gives s whole).
inline std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  for (size_t start = 0;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// s with every ASCII upper-case letter in lower case.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a and b are equal with ASCII letters compared without regard to case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of a hex digit (either case), -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s without the ASCII white space (" \t\n\v\f\r") at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view WS = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

// The backslash escape of c in quoted text: \" and \\ for the quote and the backslash, and for a
// control character with a C escape (\a \b \f \n \r \t \v) that escape when its letter is one
// of `controls`, the escapes the format has (Go's and C's "abfnrtv", JSON's "bfnrt"); empty for
// any other byte, which the caller writes as it is or in its own form.
inline std::string_view BackslashEscape(unsigned char c, std::string_view controls) {
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  if (c < '\a' || c > '\r') return {};
  // The bytes 7 to 13 are the ones with a C escape.
  constexpr std::string_view LETTERS = "abtnvfr";
  constexpr std::string_view ESCAPES[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  const size_t k = c - '\a';
  return controls.find(LETTERS[k]) == std::string_view::npos ? std::string_view() : ESCAPES[k];
}

// An outside text as a log line quotes it: whole up to LOG_QUOTE_BYTES bytes, else its first
// bytes (no UTF-8 character cut in two) and "... (N bytes)" with its whole length. Lines, names
// and errors from a peer can be many megabytes.
inline constexpr size_t LOG_QUOTE_BYTES = 300;
inline std::string QuoteForLog(std::string_view text) {
  if (text.size() <= LOG_QUOTE_BYTES) return std::string(text);
  size_t cut = LOG_QUOTE_BYTES;
  // Back over the continuation bytes of a character that the cut would split.
  for (int k = 0; k < 3 && cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80; k++) cut--;
  std::string out(text.substr(0, cut));
  out.append("... (").append(std::to_string(text.size())).append(" bytes)");
  return out;
}

}  // namespace flx::runtime
