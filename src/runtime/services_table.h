// The service-name table as plain data, written by scripts/gen-services into
// services_table.cpp. Entry i has the key SERVICE_KEYS[i] (protocol << 16 | port; the keys are
// sorted ascending) and the name SERVICE_NAMES[SERVICE_NAME_OFFSETS[i],
// SERVICE_NAME_OFFSETS[i + 1]).
#pragma once

#include <cstddef>
#include <cstdint>

namespace flx::runtime::servicedetail {

extern const size_t SERVICE_COUNT;
extern const uint32_t SERVICE_KEYS[];
extern const uint32_t SERVICE_NAME_OFFSETS[];
extern const char SERVICE_NAMES[];

}  // namespace flx::runtime::servicedetail
