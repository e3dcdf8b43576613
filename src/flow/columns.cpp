#include "flow/columns.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <limits>

#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/utf8.h"

namespace flx::flow {

using runtime::Error;
using runtime::Errorf;
using runtime::LOG_PREFIX;
using runtime::Result;
using Json = nlohmann::json;

namespace {

// UTF-8 aware upper-casing (invalid bytes are kept as they are).
std::string upperUnicode(std::string_view s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0;
    size_t n = runtime::DecodeRune(s, i, &cp);
    bool valid = n > 0;
    if (!valid) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    uint32_t up = cp;
    if (cp < 0x80)
      up = (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    else if (loc)
      up = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    if (up < 0x80)
      out.push_back(static_cast<char>(up));
    else if (up < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (up >> 6)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3F)));
    } else if (up < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (up >> 12)));
      out.push_back(static_cast<char>(0x80 | ((up >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (up >> 18)));
      out.push_back(static_cast<char>(0x80 | ((up >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((up >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3F)));
    }
    i += n;
  }
  return out;
}

class customColumn final : public CustomColumn {
 public:
  explicit customColumn(ColumnMap m) : columnIdx_(std::move(m)) {}
  std::map<std::string, uint32_t> Dump() const override {
    std::map<std::string, uint32_t> out;
    for (const auto& [name, id] : columnIdx_) out[upperUnicode(name)] = id;
    return out;
  }
  std::pair<uint32_t, bool> LookupColumn(std::string_view name) const override {
    auto it = columnIdx_.find(name);
    if (it == columnIdx_.end()) return {0, false};
    return {it->second, true};
  }

 private:
  const ColumnMap columnIdx_;
};

class extensibleColumnSet final : public ExtensibleColumnSet {
 public:
  std::vector<ExtensibleColumn> AllColumns() const override {
    std::vector<ExtensibleColumn> out;
    for (const auto& [key, list] : columnIdx) out.insert(out.end(), list.begin(), list.end());
    return out;
  }
  const ExtensibleColumn& ColumnById(uint32_t id) const override {
    auto it = id2idx.find(id);
    return it == id2idx.end() ? emptyColumn() : it->second;
  }
  const std::vector<ExtensibleColumn>& ColumnsByField(uint32_t enterprise,
                                                      uint16_t field) const override {
    auto it = columnIdx.find(key(enterprise, field));
    return it == columnIdx.end() ? emptyList() : it->second;
  }
  std::pair<uint32_t, bool> LookupColumn(uint32_t enterprise, uint16_t field) const override {
    auto it = columnIdx.find(key(enterprise, field));
    if (it == columnIdx.end() || it->second.empty()) return {0, false};
    return {it->second.front().ColumnId, true};
  }
  std::pair<uint32_t, bool> LookupColumnByName(std::string_view label) const override {
    auto it = name2idx.find(std::string(label));
    if (it == name2idx.end()) return {0, false};
    return {it->second.ColumnId, true};
  }

  static uint64_t key(uint32_t enterprise, uint16_t field) {
    return (static_cast<uint64_t>(enterprise) << 16) | field;
  }
  static const ExtensibleColumn& emptyColumn() {
    static const ExtensibleColumn c;
    return c;
  }
  static const std::vector<ExtensibleColumn>& emptyList() {
    static const std::vector<ExtensibleColumn> l;
    return l;
  }

  std::unordered_map<uint64_t, std::vector<ExtensibleColumn>> columnIdx;
  std::unordered_map<std::string, ExtensibleColumn> name2idx;
  std::unordered_map<uint32_t, ExtensibleColumn> id2idx;
};

// The kinds of JSON value the texts below tell apart (every number is one kind; Other: the
// parser's discarded and binary values).
enum class Kind : uint8_t { Null, String, Bool, Number, Array, Object, Other };

Kind kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return Kind::Null;
    case Json::value_t::string:
      return Kind::String;
    case Json::value_t::boolean:
      return Kind::Bool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Kind::Number;
    case Json::value_t::array:
      return Kind::Array;
    case Json::value_t::object:
      return Kind::Object;
    default:
      return Kind::Other;
  }
}

// How a JSON value prints with %v and %T once decoded into a generic value.
std::string goValueText(const Json& v) {
  switch (kindOf(v)) {
    case Kind::Null:
      return "<nil>";
    case Kind::String:
      return v.get<std::string>();
    case Kind::Bool:
      return v.get<bool>() ? "true" : "false";
    case Kind::Number:
      return runtime::Sprintf("%v", v.get<double>());
    case Kind::Array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += " ";
        first = false;
        s += goValueText(e);
      }
      return s + "]";
    }
    case Kind::Object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) s += " ";
        first = false;
        s += k + ":" + goValueText(e);
      }
      return s + "]";
    }
    case Kind::Other:
      break;
  }
  return v.dump();
}

std::string_view goTypeName(const Json& v) {
  // By Kind.
  static constexpr std::string_view NAMES[] = {
      "<nil>",        "string", "bool", "float64", "[]interface {}", "map[string]interface {}",
      "interface {}",
  };
  return NAMES[size_t(kindOf(v))];
}

// A decimal number from 0 to 255, with the parse error text of the standard library.
Error parseUint8(const std::string& s, uint8_t* out) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range || v > 255) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  }
  *out = static_cast<uint8_t>(v);
  return Error();
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Finds a member by exact key first, then without regard to case.
const Json* findKey(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (runtime::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

Error fieldError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(JsonKind(v));
  if (v.is_number()) what += " " + v.dump();
  return Errorf("json: cannot unmarshal %s into Go struct field ExtensibleColumn.%s of type %s",
                what, field, type);
}

Error readText(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return fieldError(*v, key, "string");
  *out = v->get<std::string>();
  return Error();
}

template <typename T>
Error readUnsigned(const Json& obj, std::string_view key, std::string_view type, T* out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0)) {
    return fieldError(*v, key, type);
  }
  uint64_t n = v->get<uint64_t>();
  if (n > std::numeric_limits<T>::max()) return fieldError(*v, key, type);
  *out = static_cast<T>(n);
  return Error();
}

Error readBool(const Json& obj, std::string_view key, bool* out) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return fieldError(*v, key, "bool");
  *out = v->get<bool>();
  return Error();
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Error decodeColumn(const Json& obj, ExtensibleColumn& c) {
  if (!obj.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type util.ExtensibleColumn",
                  JsonKind(obj));
  }
  if (Error e = readText(obj, "dimension_label", &c.Label)) return e;
  if (Error e = readText(obj, "custom_column", &c.ColumnName)) return e;
  if (Error e = readText(obj, "original_type", &c.IpfixType)) return e;
  if (Error e = readUnsigned(obj, "enterprise", "uint32", &c.Enterprise)) return e;
  if (Error e = readUnsigned(obj, "element_id", "uint16", &c.Field)) return e;
  if (Error e = readUnsigned(obj, "ColumnId", "uint32", &c.ColumnId)) return e;
  if (Error e = readText(obj, "MetricType", &c.MetricType)) return e;
  if (Error e = readBool(obj, "Bitfield", &c.Bitfield)) return e;
  if (Error e = readUnsigned(obj, "Low", "uint8", &c.Low)) return e;
  if (Error e = readUnsigned(obj, "High", "uint8", &c.High)) return e;
  if (const Json* m = findKey(obj, "metadata")) {
    if (m->is_null()) {
      c.Metadata = Json::object();
    } else if (!m->is_object()) {
      return fieldError(*m, "metadata", "map[string]interface {}");
    } else {
      c.Metadata = *m;
    }
  }
  return Error();
}

}  // namespace

std::string_view JsonKind(const Json& v) {
  // By Kind: discarded and binary values read as null.
  static constexpr std::string_view NAMES[] = {
      "null", "string", "bool", "number", "array", "object", "null",
  };
  return NAMES[size_t(kindOf(v))];
}

std::shared_ptr<const CustomColumn> NewCustomColumn(ColumnMap columns) {
  return std::make_shared<customColumn>(std::move(columns));
}

void PopulateMetadataFields(ExtensibleColumn& col, runtime::Logger& log) {
  if (!col.Metadata.is_object()) return;
  if (auto it = col.Metadata.find("metric_type"); it != col.Metadata.end()) {
    if (it->is_string()) {
      col.MetricType = it->get<std::string>();
    } else {
      log.Errorf(LOG_PREFIX, "found non-string metric_type %v (%s) for extensible column %s",
                 goValueText(*it), goTypeName(*it), col.Label);
    }
  }
  if (auto it = col.Metadata.find("bitfield"); it != col.Metadata.end()) {
    if (!it->is_string()) {
      log.Errorf(LOG_PREFIX, "found non-string bitfield %v (%s) for extensible column %s",
                 goValueText(*it), goTypeName(*it), col.Label);
      return;
    }
    std::string text = it->get<std::string>();
    std::vector<std::string> parts = splitAll(text, ':');
    if (parts.size() != 2) {
      log.Errorf(LOG_PREFIX, "found invalid bitfield value %s for extensible column %s", text,
                 col.Label);
      return;
    }
    uint8_t low = 0, high = 0;
    Error e1 = parseUint8(parts[0], &low);
    Error e2 = parseUint8(parts[1], &high);
    if (e1 || e2) {
      log.Errorf(LOG_PREFIX, "found invalid bitfield value %s for extensible column %s: %v, %v",
                 text, col.Label, e1 ? e1.message() : std::string(),
                 e2 ? e2.message() : std::string());
      return;
    }
    col.Bitfield = true;
    col.Low = low;
    col.High = high;
  }
}

ExtensibleColumn NewExtensibleColumn(std::string label, std::string columnName, uint32_t enterprise,
                                     uint16_t field, std::string ipfixType,
                                     std::string_view metadata, runtime::Logger& log) {
  ExtensibleColumn c;
  c.Label = std::move(label);
  c.ColumnName = std::move(columnName);
  c.Enterprise = enterprise;
  c.Field = field;
  c.IpfixType = std::move(ipfixType);
  Result<Json> md = parseJson(metadata);
  if (md.ok() && md->is_null()) {
    c.Metadata = Json::object();
  } else if (md.ok() && md->is_object()) {
    c.Metadata = std::move(*md);
  } else {
    log.Errorf(LOG_PREFIX, "failed to parse extensible column metadata value %s for column %s",
               metadata, c.Label);
    c.Metadata = Json::object();
  }
  PopulateMetadataFields(c, log);
  return c;
}

std::shared_ptr<const ExtensibleColumnSet> NewExtensibleColumnSet(
    std::vector<ExtensibleColumn> cols, const ColumnMap& columns, runtime::Logger& log) {
  auto set = std::make_shared<extensibleColumnSet>();
  int kept = 0;
  for (ExtensibleColumn& c : cols) {
    auto it = columns.find(c.ColumnName);
    if (it == columns.end()) continue;
    c.ColumnId = it->second;
    set->name2idx[c.Label] = c;
    set->id2idx[c.ColumnId] = c;
    set->columnIdx[extensibleColumnSet::key(c.Enterprise, c.Field)].push_back(std::move(c));
    kept++;
  }
  log.Infof(LOG_PREFIX, "Loading extensible columns, %d ENT ids found", kept);
  return set;
}

std::shared_ptr<const ExtensibleColumnSet> EmptyExtensibleColumnSet() {
  static const auto empty = std::make_shared<const extensibleColumnSet>();
  return empty;
}

Result<std::shared_ptr<const ExtensibleColumnSet>> NewExtensibleColumnSetFromJson(
    std::string_view text, const ColumnMap& columns, runtime::Logger& log) {
  Result<Json> doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  std::vector<ExtensibleColumn> cols;
  if (!doc->is_null()) {
    if (!doc->is_array()) {
      return Errorf("json: cannot unmarshal %s into Go value of type []*util.ExtensibleColumn",
                    JsonKind(*doc));
    }
    cols.reserve(doc->size());
    for (const Json& obj : *doc) {
      ExtensibleColumn c;
      if (obj.is_null()) continue;
      if (Error e = decodeColumn(obj, c)) return e;
      cols.push_back(std::move(c));
    }
  }
  for (ExtensibleColumn& c : cols) PopulateMetadataFields(c, log);
  return NewExtensibleColumnSet(std::move(cols), columns, log);
}

Result<std::shared_ptr<const ExtensibleColumnSet>> ExtensibleColumnSetFromOldJson(
    std::string_view text, const ColumnMap& columns, runtime::Logger& log) {
  Result<Json> doc = parseJson(text);
  if (!doc.ok()) return doc.error();
  auto set = std::make_shared<extensibleColumnSet>();
  if (doc->is_null()) {
    log.Infof(LOG_PREFIX, "Loading extensible columns, %d ENT ids found", 0);
    return std::shared_ptr<const ExtensibleColumnSet>(set);
  }
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type map[uint32]map[uint16]string",
                  JsonKind(*doc));
  }
  auto parseKey = [](const std::string& k, uint64_t max, uint64_t* out) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
    if (k.empty() || ec != std::errc() || p != k.data() + k.size() || v > max) return false;
    *out = v;
    return true;
  };
  // Decode everything first: one bad member rejects the whole text.
  std::vector<ExtensibleColumn> found;
  for (const auto& [ek, elements] : doc->items()) {
    uint64_t ent = 0;
    if (!parseKey(ek, std::numeric_limits<uint32_t>::max(), &ent)) {
      return Errorf("json: cannot unmarshal number %s into Go value of type uint32", ek);
    }
    if (elements.is_null()) continue;
    if (!elements.is_object()) {
      return Errorf("json: cannot unmarshal %s into Go value of type map[uint16]string",
                    JsonKind(elements));
    }
    for (const auto& [fk, name] : elements.items()) {
      uint64_t field = 0;
      if (!parseKey(fk, std::numeric_limits<uint16_t>::max(), &field)) {
        return Errorf("json: cannot unmarshal number %s into Go value of type uint16", fk);
      }
      if (!name.is_string() && !name.is_null()) {
        return Errorf("json: cannot unmarshal %s into Go value of type string", JsonKind(name));
      }
      ExtensibleColumn c;
      c.Enterprise = static_cast<uint32_t>(ent);
      c.Field = static_cast<uint16_t>(field);
      c.ColumnName = name.is_string() ? name.get<std::string>() : std::string();
      found.push_back(std::move(c));
    }
  }
  int added = 0;
  for (ExtensibleColumn& c : found) {
    auto it = columns.find(c.ColumnName);
    if (it == columns.end()) continue;
    c.ColumnId = it->second;
    set->columnIdx[extensibleColumnSet::key(c.Enterprise, c.Field)] = {std::move(c)};
    added++;
  }
  log.Infof(LOG_PREFIX, "Loading extensible columns, %d ENT ids found", added);
  return std::shared_ptr<const ExtensibleColumnSet>(set);
}

}  // namespace flx::flow
