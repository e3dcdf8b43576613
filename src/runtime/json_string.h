// JSON string literals: the one escaper of the code that writes JSON text by hand.
#pragma once

#include <string>
#include <string_view>

namespace flx::runtime {

// Appends s as a JSON string: UTF-8 with the quote, the backslash and the control characters
// escaped (\b \f \n \r \t, others as \u00XX), a byte that starts no valid UTF-8 sequence written
// as \ufffd, and, with escapeHTML, "<", ">" and "&" written as \u003c, \u003e and \u0026 so
// that the text is safe to embed in HTML.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);

}  // namespace flx::runtime
