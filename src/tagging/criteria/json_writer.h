// The JSON writer of the tag criteria library: compact text, object keys in byte order, strings as
// UTF-8 with the quote, the backslash and the control characters escaped (\b \f \n \r \t, others
// as \u00XX), a byte that starts no valid UTF-8 sequence written as \ufffd, and, unless told
// otherwise, "<", ">" and "&" written as \u003c, \u003e and \u0026 so that the text is safe to
// embed in HTML.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/json_string.h"

namespace flx::tagging {

// nlohmann::json keeps object keys sorted (std::map), which is the order written.
std::string WriteJSON(const nlohmann::json& v, bool escapeHTML = true);
using runtime::AppendJSONString;  // the strings are written by it

}  // namespace flx::tagging
