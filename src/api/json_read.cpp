#include "api/json_read.h"

#include <cctype>

#include "runtime/format.h"

namespace flx::api::json {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Deepest nesting of arrays and objects, strings skipped; bounded by the text's length.
int nestingDepth(std::string_view t) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (in_string) {
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']')
      depth--;
  }
  return deepest;
}

}  // namespace

runtime::Result<Value> Parse(std::string_view text) {
  if (nestingDepth(text) > MAX_DEPTH)
    return runtime::Errorf("json: nesting deeper than %d levels", MAX_DEPTH);
  Value v = Value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return runtime::Errorf("json: invalid document of %d bytes", text.size());
  return v;
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &it.value();
  return nullptr;
}

std::string Reader::kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_float:
      return "number " + v.dump();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

void Reader::fail(std::string_view key, std::string_view got) {
  Fail(runtime::Errorf("json: cannot unmarshal %s into field %s.%s", got, what_, key));
}

const Value* Reader::present(std::string_view key) {
  if (!err_.ok()) return nullptr;
  const Value* v = Find(obj_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void Reader::String(std::string_view key, std::string* out) {
  const Value* v = present(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, kindOf(*v));
  *out = v->get_ref<const std::string&>();
}

void Reader::Bool(std::string_view key, bool* out) {
  const Value* v = present(key);
  if (!v) return;
  if (!v->is_boolean()) return fail(key, kindOf(*v));
  *out = v->get<bool>();
}

void Reader::StringList(std::string_view key, std::vector<std::string>* out) {
  const Value* v = present(key);
  if (!v) return;
  if (!v->is_array()) return fail(key, kindOf(*v));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return fail(key, kindOf(e));
    list.push_back(e.get_ref<const std::string&>());
  }
  *out = std::move(list);
}

void Reader::Raw(std::string_view key, std::string* out) {
  if (!err_.ok()) return;
  const Value* v = Find(obj_, key);
  if (!v) return;
  *out = v->dump();
}

const Value* Reader::Object(std::string_view key) {
  const Value* v = present(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    fail(key, kindOf(*v));
    return nullptr;
  }
  return v;
}

const Value* Reader::Array(std::string_view key) {
  const Value* v = present(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    fail(key, kindOf(*v));
    return nullptr;
  }
  return v;
}

}  // namespace flx::api::json
