#include "client/columns.h"

#include <charconv>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::client {

using runtime::LOG_PREFIX;

const std::string_view BUILTIN_MPLS_COLUMNS = R"([
  {"enterprise": 0, "element_id": 46, "custom_column": "INT00", "dimension_label": "MPLS Forwarding Type", "original_type": "unsigned8", "metadata": {}},
  {"enterprise": 0, "element_id": 47, "custom_column": "INET_00", "dimension_label": "MPLS Forwarding Address", "original_type": "ipv4Address", "metadata": {}},
  {"enterprise": 0, "element_id": 91, "custom_column": "INT01", "dimension_label": "MPLS Forwarding Address Prefix Length", "original_type": "unsigned8", "metadata": {}},
  {"enterprise": 0, "element_id": 70, "custom_column": "INT03", "dimension_label": "MPLS Label 1", "original_type": "octetArray", "metadata": {"bitfield": "0:20"}},
  {"enterprise": 0, "element_id": 70, "custom_column": "INT04", "dimension_label": "MPLS Label 1 EXP", "original_type": "octetArray", "metadata": {"bitfield": "20:23"}},
  {"enterprise": 0, "element_id": 71, "custom_column": "INT05", "dimension_label": "MPLS Label 2", "original_type": "octetArray", "metadata": {"bitfield": "0:20"}},
  {"enterprise": 0, "element_id": 71, "custom_column": "INT06", "dimension_label": "MPLS Label 2 EXP", "original_type": "octetArray", "metadata": {"bitfield": "20:23"}},
  {"enterprise": 0, "element_id": 89, "custom_column": "INT02", "dimension_label": "Forwarding Status", "original_type": "unsigned8", "metadata": {}}
])";

namespace {

// A decimal column id as the standard library parses it, with its error text.
runtime::Result<uint32_t> parseId(std::string_view s) {
  std::string_view digits = s;
  bool neg = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return runtime::Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range || v > uint64_t(INT64_MAX)) {
    return runtime::Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  int64_t n = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return static_cast<uint32_t>(n);  // kept to its low 32 bits, as the setting always was
}

}  // namespace

runtime::Result<ColumnSets> ColumnsFromFlags(std::string_view customCols,
                                             std::string_view extensibleColStr,
                                             runtime::Logger& log) {
  ColumnSets out;
  if (!customCols.empty()) {
    for (std::string_view item : runtime::SplitAll(customCols, ",")) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view idText = item.substr(eq + 1);
      if (size_t eq2 = idText.find('='); eq2 != std::string_view::npos)
        idText = idText.substr(0, eq2);
      runtime::Result<uint32_t> id = parseId(idText);
      if (!id.ok()) return id.error();
      std::string name(item.substr(0, eq));
      out.columns[name] = *id;
      log.Infof(LOG_PREFIX, "Adding custom column %s -> %d", name, *id);
    }
  }
  out.customColumns = flow::NewCustomColumn(out.columns);
  out.extensibleColumns = flow::EmptyExtensibleColumnSet();
  if (out.columns.empty() || extensibleColStr.empty()) return out;

  auto set = flow::ExtensibleColumnSetFromOldJson(extensibleColStr, out.columns, log);
  if (!set.ok()) {
    log.Errorf(LOG_PREFIX, "Invalid extensible columns: %v -- %s", set.error(), extensibleColStr);
    return out;
  }
  out.extensibleColumns = *set;
  if (!(*set)->ColumnsByField(0, 70).empty()) {
    auto mpls = flow::NewExtensibleColumnSetFromJson(BUILTIN_MPLS_COLUMNS, out.columns, log);
    if (mpls.ok()) out.extensibleColumns = *mpls;
  }
  return out;
}

void Customs::Set(const flow::CustomColumn* lookup, record::FLX& rec) const {
  record::Custom_List old = rec.Custom();
  std::vector<std::pair<uint32_t, const CustomVal*>> add;
  if (lookup) {
    for (const auto& [name, v] : m_) {
      auto [id, ok] = lookup->LookupColumn(name);
      if (ok) add.emplace_back(id, &v);
    }
  }
  const uint32_t n = old.Len();
  record::Custom_List list =
      record::NewCustomList(rec.Seg(), n + static_cast<uint32_t>(add.size()));
  for (uint32_t i = 0; i < n; i++) list.Set(i, old.At(i));
  for (size_t j = 0; j < add.size(); j++) {
    record::Custom c = list.At(n + static_cast<uint32_t>(j));
    c.SetId(add[j].first);
    record::CustomValue val = c.Value();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
            val.SetAddrVal(x);
          else if constexpr (std::is_same_v<T, uint8_t>)
            val.SetUint8Val(x);
          else if constexpr (std::is_same_v<T, uint16_t>)
            val.SetUint16Val(x);
          else if constexpr (std::is_same_v<T, uint32_t>)
            val.SetUint32Val(x);
          else if constexpr (std::is_same_v<T, uint64_t>)
            val.SetUint64Val(x);
          else
            val.SetStrVal(x);
        },
        *add[j].second);
  }
  rec.SetCustom(list);
}

}  // namespace flx::client
