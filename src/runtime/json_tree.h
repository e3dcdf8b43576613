// The walk of a JSON value that hand-written writers share: compact text, objects and arrays in
// their order; the writer says how a key and every other value are written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace flx::runtime {

// Appends v: an object as {key:value,...} with each key written by key(out, text), an array as
// [value,...], and every other value (string, number, boolean, null) by leaf(out, value).
template <typename KeyWriter, typename LeafWriter>
void AppendJSONTree(std::string& out, const nlohmann::json& v, const KeyWriter& key,
                    const LeafWriter& leaf) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        key(out, k);
        out += ':';
        AppendJSONTree(out, value, key, leaf);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        AppendJSONTree(out, v[i], key, leaf);
      }
      out += ']';
      return;
    }
    default:
      leaf(out, v);
  }
}

}  // namespace flx::runtime
