// Reads a whole file into memory, with the errors in Go's form ("open <path>: <reason>",
// "read <path>: <reason>", the reason lower-cased).
#pragma once

#include <string>

#include "runtime/result.h"

namespace flx::runtime {

// The file's contents in *out (left as it was on failure).
Error ReadFile(const std::string& path, std::string* out);

}  // namespace flx::runtime
