// Printers of a record and of a custom column: JSON with the schema's field names as keys in
// schema order, and a Cap'n Proto text literal. For people and tools, not for the flow path.
#pragma once

#include <string>

#include "record/flx.h"

namespace flx::record {

// {"timestampNano":0,"dstAs":0,...,"custom":[...],...,"isMetric":false}. Text fields print as
// JSON strings (invalid UTF-8 replaced), Data fields as base64.
std::string ToJSON(const FLX& rec);
// {"id":1,"value":{"strVal":"x"},"isDimension":false}
std::string ToJSON(const Custom& c);

// (timestampNano = 0, dstAs = 0, ..., srcFlowTags = "", ..., ipv6DstAddr = 0x"0a01", ...)
std::string ToText(const FLX& rec);
// (id = 1, value = (strVal = "x"), isDimension = false)
std::string ToText(const Custom& c);

}  // namespace flx::record
