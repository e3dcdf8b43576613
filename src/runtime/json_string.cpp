#include "runtime/json_string.h"

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/utf8.h"

namespace flx::runtime {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char* HEX = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    if (c >= 0x80) {
      uint32_t cp;
      const size_t n = DecodeRune(s, i, &cp);
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    // JSON has no \a or \v: those are written as \u00XX below.
    if (std::string_view e = BackslashEscape(c, "bfnrt"); !e.empty()) {
      out += e;
      continue;
    }
    if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
      continue;
    }
    out += char(c);
  }
  out += '"';
}

}  // namespace flx::runtime
