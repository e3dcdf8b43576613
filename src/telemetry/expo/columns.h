// The constant tables behind the conversion of posted metric families into flow records.
//
// SUBTYPE_CUSTOM_COL_MAPPING: for each record subtype (a family name, upper-cased), the label
// keys of that kind of source and the generic custom column each one goes to. A label matches a
// key when its name, upper-cased with every underscore turned into a blank, equals the key.
// EXPO_APP_COLS: the generic columns of an arbitrary metric's name, type, value, time stamp and
// first three labels. Both are built when the process starts and never change.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace flx::telemetry::expo {

using ColumnMapping = std::map<std::string, std::string, std::less<>>;

// Subtype key -> (label key -> generic column name); 19 subtypes.
extern const std::map<std::string, ColumnMapping, std::less<>> SUBTYPE_CUSTOM_COL_MAPPING;
// Generic field name -> generic column name; 10 entries.
extern const ColumnMapping EXPO_APP_COLS;

// The kind of value a generic column name holds, told by the name's beginning.
enum class ColumnKind { U64, Addr, U32, Text };
ColumnKind KindOfColumn(std::string_view column);

}  // namespace flx::telemetry::expo
