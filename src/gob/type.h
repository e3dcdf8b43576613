// Type descriptions. `TypeInfo` describes a local type (what an encoder announces before the
// first value of that type on a stream); `WireType` is a description as a decoder received it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flx::gob {

enum class TypeKind : uint8_t {
  Builtin,     // one of the ids below FIRST_USER_ID (bool, int, uint, float, bytes, string, ...)
  Struct,      // named fields
  Slice,       // counted elements of one type
  Array,       // a fixed number of elements of one type
  Map,         // counted key, element pairs
  GobEncoder,  // a value that encodes itself into counted bytes (points in time)
};

// One local type. Instances are static (one per C++ type) and never change once built.
struct TypeInfo {
  TypeKind kind = TypeKind::Builtin;
  int64_t builtin = 0;  // the id, for Builtin
  std::string name;     // the name the description carries ("Interface", "[]string", "Time")
  const TypeInfo* elem = nullptr;                               // Slice, Array, Map
  const TypeInfo* key = nullptr;                                // Map
  int64_t len = 0;                                              // Array
  std::vector<std::pair<std::string, const TypeInfo*>> fields;  // Struct, in field order
};

// One received description.
struct WireType {
  enum class Kind : uint8_t {
    Array,
    Slice,
    Struct,
    Map,
    GobEncoder,
    BinaryMarshaler,
    TextMarshaler
  };
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  Kind kind = Kind::Struct;
  std::string name;
  int64_t elem = 0, key = 0;  // type ids
  int64_t len = 0;
  std::vector<Field> fields;
};

}  // namespace flx::gob
