#include "tagging/criteria/json_writer.h"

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

std::string WriteJSON(const nlohmann::json& v, bool escapeHTML) {
  std::string out;
  write(out, v, escapeHTML);
  return out;
}

}  // namespace flx::tagging
