// The device's column sets: the custom-column lookup (name -> column id) and the extensible-column
// set (export element -> custom column). Both are built once per client and only read afterwards,
// by many threads at once and without locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::flow {

using ColumnMap = std::map<std::string, uint32_t, std::less<>>;

// Custom-column name to column id; names match exactly, case included.
class CustomColumn {
 public:
  virtual ~CustomColumn() = default;
  // Every name upper-cased, with its id; of names that differ only in case one id survives.
  virtual std::map<std::string, uint32_t> Dump() const = 0;
  // The id of the name and true; 0 and false for an unknown name.
  virtual std::pair<uint32_t, bool> LookupColumn(std::string_view name) const = 0;
};

// A lookup over a fixed map; an empty map finds nothing.
std::shared_ptr<const CustomColumn> NewCustomColumn(ColumnMap columns);

// One mapping of an export element (enterprise number, element id) to a custom column.
struct ExtensibleColumn {
  std::string Label;        // "dimension_label"
  std::string ColumnName;   // "custom_column"
  std::string IpfixType;    // "original_type"
  uint32_t Enterprise = 0;  // "enterprise"
  uint16_t Field = 0;       // "element_id"
  uint32_t ColumnId = 0;    // filled from the lookup when the set is built
  nlohmann::json Metadata = nlohmann::json::object();  // "metadata"
  std::string MetricType;                              // metadata "metric_type"
  bool Bitfield = false;  // metadata "bitfield" held a valid "low:high" range
  uint8_t Low = 0;
  uint8_t High = 0;
};

// Which element feeds which custom column; looked up by element, by label and by column id.
class ExtensibleColumnSet {
 public:
  virtual ~ExtensibleColumnSet() = default;
  // Every column; pairs in no fixed order, the columns of one pair in the order added.
  virtual std::vector<ExtensibleColumn> AllColumns() const = 0;
  // The column of that id; an all-empty column when there is none.
  virtual const ExtensibleColumn& ColumnById(uint32_t id) const = 0;
  // The columns of the pair in the order added; empty when none. The list belongs to the set.
  virtual const std::vector<ExtensibleColumn>& ColumnsByField(uint32_t enterprise,
                                                              uint16_t field) const = 0;
  // The id of the first column of the pair and true; 0 and false when the pair has none.
  virtual std::pair<uint32_t, bool> LookupColumn(uint32_t enterprise, uint16_t field) const = 0;
  // The id of the column with that label and true; 0 and false when there is none.
  virtual std::pair<uint32_t, bool> LookupColumnByName(std::string_view label) const = 0;
};

// One column from a database row; bad metadata is logged and leaves the defaults.
ExtensibleColumn NewExtensibleColumn(std::string label, std::string columnName, uint32_t enterprise,
                                     uint16_t field, std::string ipfixType,
                                     std::string_view metadata, runtime::Logger& log);

// Applies "metric_type" and "bitfield" of the column's metadata; logs what it cannot use.
void PopulateMetadataFields(ExtensibleColumn& col, runtime::Logger& log);

// The set of the columns whose name the map knows, in list order.
std::shared_ptr<const ExtensibleColumnSet> NewExtensibleColumnSet(
    std::vector<ExtensibleColumn> cols, const ColumnMap& columns, runtime::Logger& log);

// The word the JSON decoding's error texts use for a value's type: "string", "number", "bool",
// "array", "object" or "null".
std::string_view JsonKind(const nlohmann::json& v);

// A set that finds nothing.
std::shared_ptr<const ExtensibleColumnSet> EmptyExtensibleColumnSet();

// The list form: a JSON array of column objects.
runtime::Result<std::shared_ptr<const ExtensibleColumnSet>> NewExtensibleColumnSetFromJson(
    std::string_view text, const ColumnMap& columns, runtime::Logger& log);

// The old form: {"<enterprise>": {"<element>": "<column name>"}}. The set has no label or id
// index.
runtime::Result<std::shared_ptr<const ExtensibleColumnSet>> ExtensibleColumnSetFromOldJson(
    std::string_view text, const ColumnMap& columns, runtime::Logger& log);

}  // namespace flx::flow
