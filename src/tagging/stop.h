// The tag model's consistency stops: a broken invariant that correct use cannot reach ends the
// process with a short message, as a failed assertion would. Input from outside must never reach
// one: every caller checks what it hands down.
#pragma once

#include <string_view>

namespace flx::tagging {

// Writes the message to standard error and aborts.
[[noreturn]] void ConsistencyStop(std::string_view message);

}  // namespace flx::tagging
