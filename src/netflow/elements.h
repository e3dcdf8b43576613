// The rows of the built-in information element table, in insertion order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flx::netflow::translate {

struct ElementRow {
  uint32_t enterprise;
  uint16_t id;
  const char* name;
  const char* type;  // a FieldTypes name; anything else resolves to type 0
};

extern const ElementRow ELEMENT_ROWS[];
extern const size_t ELEMENT_ROW_COUNT;
// The reverse rows (enterprise 29305) are derived once this many rows are in.
extern const size_t ELEMENT_ROWS_BEFORE_REVERSE;

}  // namespace flx::netflow::translate
