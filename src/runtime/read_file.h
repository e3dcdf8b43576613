// Reads a whole file into memory, with the errors in Go's form ("open <path>: <reason>",
// "read <path>: <reason>", the reason lower-cased).
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "runtime/result.h"

namespace flx::runtime {

// The file's contents in *out (left as it was on failure); a file longer than maxBytes is an
// error ("read <path>: the file is larger than <maxBytes> bytes").
Error ReadFile(const std::string& path, std::string* out,
               size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace flx::runtime
