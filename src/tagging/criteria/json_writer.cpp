#include "tagging/criteria/json_writer.h"

#include "runtime/utf8.h"

namespace flx::tagging {

namespace {

void write(std::string& out, const nlohmann::json& v, bool escapeHTML) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key, escapeHTML);
        out += ':';
        write(out, value, escapeHTML);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        write(out, v[i], escapeHTML);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>(), escapeHTML);
      return;
    default:  // numbers, true, false, null
      out += v.dump();
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char* HEX = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = uint8_t(s[i]);
    if (c >= 0x80) {
      uint32_t cp;
      const size_t n = runtime::DecodeRune(s, i, &cp);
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
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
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

std::string WriteJSON(const nlohmann::json& v, bool escapeHTML) {
  std::string out;
  write(out, v, escapeHTML);
  return out;
}

}  // namespace flx::tagging
