#include "tagging/criteria/json_writer.h"

#include "runtime/json_tree.h"

namespace flx::tagging {

std::string WriteJSON(const nlohmann::json& v, bool escapeHTML) {
  std::string out;
  auto key = [escapeHTML](std::string& o, const std::string& k) {
    AppendJSONString(o, k, escapeHTML);
  };
  auto leaf = [escapeHTML](std::string& o, const nlohmann::json& value) {
    if (value.is_string()) {
      AppendJSONString(o, value.get_ref<const std::string&>(), escapeHTML);
    } else {
      o += value.dump();  // numbers, true, false, null
    }
  };
  runtime::AppendJSONTree(out, v, key, leaf);
  return out;
}

}  // namespace flx::tagging
