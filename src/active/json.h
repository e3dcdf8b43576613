// The subsystem's JSON codec: one reader and one writer for every JSON body the measurements
// read or write. Floating-point numbers are written with at most six digits after the decimal
// point (trailing zeros dropped); characters special to HTML are written as they are.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::active {

std::string MarshalJSON(const nlohmann::json& v);
runtime::Result<nlohmann::json> UnmarshalJSON(std::string_view text);

}  // namespace flx::active
