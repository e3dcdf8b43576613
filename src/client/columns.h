// The client's column sets from its settings, and Customs, the per-record collector of typed
// values by custom-column name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::client {

// The eight MPLS columns used in place of a device's extensible columns that map the MPLS label
// element (enterprise 0, element 70); the list form.
extern const std::string_view BUILTIN_MPLS_COLUMNS;

struct ColumnSets {
  flow::ColumnMap columns;  // name -> id, as parsed
  std::shared_ptr<const flow::CustomColumn> customColumns;
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns;
};

// From -custom_cols ("NAME=ID,NAME=ID", items without "=" skipped) and -extensible_cols (the old
// JSON form). An id that is not a decimal number fails; bad extensible columns are logged and
// left out. Without custom columns the lookup and the set are empty (everything not found) and
// the extensible columns are not read.
runtime::Result<ColumnSets> ColumnsFromFlags(std::string_view customCols,
                                             std::string_view extensibleColStr,
                                             runtime::Logger& log);

// A value for Customs: each kind is stored as one kind of record custom value.
using CustomVal = std::variant<std::vector<uint8_t>,  // address bytes
                               uint8_t, uint16_t, uint32_t, uint64_t, std::string>;

class Customs {
 public:
  // Stores the value under the name, replacing an earlier one.
  void Add(std::string name, CustomVal v) { m_[std::move(name)] = std::move(v); }
  // Appends one entry per name the lookup knows to the record's custom list, after the entries
  // it already has; unknown names are left out.
  void Set(const flow::CustomColumn* lookup, record::FLX& rec) const;
  size_t Size() const { return m_.size(); }

 private:
  std::map<std::string, CustomVal> m_;
};

}  // namespace flx::client
