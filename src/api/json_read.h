// The one JSON reading helper of the system, over nlohmann's ordered_json: object keys match a
// field name exactly first and then without regard to case; unknown keys are ignored; a JSON
// null leaves a field as it is; a value of another JSON type than the field's fails the whole
// document; integers must be whole numbers that fit the field's width.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/result.h"

namespace flx::api::json {

using Value = nlohmann::ordered_json;

// Deepest nesting accepted in an outside document.
inline constexpr int MAX_DEPTH = 64;

// Parses outside text without exceptions; refuses nesting deeper than MAX_DEPTH.
runtime::Result<Value> Parse(std::string_view text);

// The member of `obj` named `key`: exact match first, then the first case-insensitive one.
const Value* Find(const Value& obj, std::string_view key);

// Reads fields of one JSON object and keeps the first failure.
class Reader {
 public:
  // `what` names the record in error messages (for instance "jDeviceInfo").
  Reader(const Value& obj, std::string_view what) : obj_(obj), what_(what) {}

  void String(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void StringList(std::string_view key, std::vector<std::string>* out);
  // Raw JSON text of any value (null gives the text null); absent leaves `out` as it is.
  void Raw(std::string_view key, std::string* out);

  template <typename Int>
  void Integer(std::string_view key, Int* out) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    const Value* v = present(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<Int>::max())) return fail(key, "number " + v->dump());
      *out = Int(u);
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if constexpr (std::is_unsigned_v<Int>) {
        if (i < 0 || uint64_t(i) > uint64_t(std::numeric_limits<Int>::max()))
          return fail(key, "number " + v->dump());
      } else {
        if (i < int64_t(std::numeric_limits<Int>::min()) ||
            i > int64_t(std::numeric_limits<Int>::max()))
          return fail(key, "number " + v->dump());
      }
      *out = Int(i);
    } else {
      fail(key, kindOf(*v));
    }
  }

  // The object member for a nested record, or nullptr when absent or null; a non-object fails.
  const Value* Object(std::string_view key);
  // The array member, or nullptr when absent or null; a non-array fails.
  const Value* Array(std::string_view key);

  bool ok() const { return err_.ok(); }
  const runtime::Error& error() const { return err_; }
  void Fail(runtime::Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

 private:
  const Value* present(std::string_view key);  // nullptr when absent, null or already failed
  // The member when it is an object (or, with object false, an array); else the failure.
  const Value* container(std::string_view key, bool object);
  void fail(std::string_view key, std::string_view got);
  static std::string kindOf(const Value& v);

  const Value& obj_;
  std::string what_;
  runtime::Error err_;
};

}  // namespace flx::api::json
