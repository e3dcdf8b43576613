#include "active/json.h"

#include <cmath>
#include <cstdio>

namespace flx::active {

namespace {

void write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(it.key()).dump();
        out += ':';
        write(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        write(out, v[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float: {
      double f = v.get<double>();
      if (!std::isfinite(f)) {
        out += "null";
        return;
      }
      char b[64];
      snprintf(b, sizeof b, "%.6f", f);
      std::string s = b;
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      if (s == "-0") s = "0";
      out += s;
      return;
    }
    default:
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string MarshalJSON(const nlohmann::json& v) {
  std::string out;
  write(out, v);
  return out;
}

runtime::Result<nlohmann::json> UnmarshalJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return runtime::Error("json: cannot parse the document");
  return j;
}

}  // namespace flx::active
