#include "api/json_read.h"

#include <cctype>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::api::json {
namespace {

// Builds the document from the parser's events. nlohmann's own builder inserts each object
// member through the ordered map's emplace, which searches the members so far: quadratic in
// the keys of one object. Here every object being built has a hash index of its keys, so a
// member is appended (or, for a key seen before, its value replaced in place: the last value
// of a duplicate key wins at the position of the first, as before) in constant time, and the
// whole document is read in time linear in its size.
class Builder {
 public:
  using Members = Value::object_t::Container;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t n, const Value::string_t&) { return put(Value(n)); }
  bool string(Value::string_t& t) { return put(Value(std::move(t))); }
  bool binary(Value::binary_t& b) { return put(Value(std::move(b))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Value root;
  bool tooDeep = false;

 private:
  struct Open {
    Value* v;
    std::unordered_map<std::string, size_t> keys;  // objects: member positions by key
  };

  // Places a value in the container being built (or as the root); its address there.
  Value* place(Value&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& top = open_.back();
    if (top.v->is_array()) {
      auto& a = top.v->get_ref<Value::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Members& m = top.v->get_ref<Value::object_t&>();
    auto [at, fresh] = top.keys.try_emplace(key_, m.size());
    if (!fresh) {
      m[at->second].second = std::move(v);
      return &m[at->second].second;
    }
    m.emplace_back(key_, std::move(v));
    return &m.back().second;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (open_.size() >= size_t(MAX_DEPTH)) {
      tooDeep = true;
      return false;
    }
    // The container's address is stable while it is being built: its parent takes no other
    // member until it is closed.
    open_.push_back({place(std::move(v)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  std::string key_;
};

}  // namespace

runtime::Result<Value> Parse(std::string_view text) {
  Builder b;
  bool ok = Value::sax_parse(text.begin(), text.end(), &b);
  if (b.tooDeep) return runtime::Errorf("json: nesting deeper than %d levels", MAX_DEPTH);
  if (!ok) return runtime::Errorf("json: invalid document of %d bytes", text.size());
  return std::move(b.root);
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (runtime::EqualFold(it.key(), key)) return &it.value();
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

const Value* Reader::container(std::string_view key, bool object) {
  const Value* v = present(key);
  if (!v) return nullptr;
  if (object ? !v->is_object() : !v->is_array()) {
    fail(key, kindOf(*v));
    return nullptr;
  }
  return v;
}

const Value* Reader::Object(std::string_view key) { return container(key, true); }

const Value* Reader::Array(std::string_view key) { return container(key, false); }

}  // namespace flx::api::json
