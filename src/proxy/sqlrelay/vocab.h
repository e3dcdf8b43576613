// The two classification vocabularies the interface query reads: the codes of an interface's
// connectivity type and network boundary by name (a name not in the table reads as 0).
#pragma once

#include <cstdint>
#include <string_view>

namespace flx::sqlrelay {

uint32_t ConnectivityTypeNameToInt(std::string_view name);
uint32_t NetworkBoundaryNameToInt(std::string_view name);

}  // namespace flx::sqlrelay
