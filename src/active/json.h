// The subsystem's JSON codec: one reader and one writer for every JSON body the measurements
// read or write. Floating-point numbers are written as AppendJSONNumber says; characters
// special to HTML are written as they are.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::active {

// Appends a finite number as the codec writes it: up to 83886079 rounded to at most six
// decimal places with trailing zeros dropped (5 is "5", 12.25 is "12.25"); beyond, the shortest
// text that reads back as the same number.
void AppendJSONNumber(std::string& out, double v);

std::string MarshalJSON(const nlohmann::json& v);
runtime::Result<nlohmann::json> UnmarshalJSON(std::string_view text);

}  // namespace flx::active
