// Information element types, the element table and the conversion of a field's bytes into a
// typed value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/result.h"

namespace flx::netflow {
class Session;
}

namespace flx::netflow::translate {

// This library's own numbering of the abstract data types.
enum class FieldType : uint8_t {
  None = 0,
  Unsigned8 = 1,
  Unsigned16 = 2,
  Unsigned32 = 3,
  Unsigned64 = 4,
  Signed8 = 5,
  Signed16 = 6,
  Signed32 = 7,
  Signed64 = 8,
  Float32 = 9,
  Float64 = 10,
  Boolean = 11,
  MacAddress = 12,
  OctetArray = 13,
  String = 14,
  DateTimeSeconds = 15,
  DateTimeMilliseconds = 16,
  DateTimeMicroseconds = 17,
  DateTimeNanoseconds = 18,
  Ipv4Address = 19,
  Ipv6Address = 20,
};

// The smallest field length that converts; shorter fields stay raw bytes.
size_t MinLength(FieldType t);
// The type name ("unsigned8", ...), "" for codes without one.
std::string_view FieldTypeName(FieldType t);
// The twenty type names and their codes.
const std::unordered_map<std::string, FieldType>& FieldTypes();
// Sets *t from a type name (0 for a name that is not one of the twenty); never fails.
runtime::Error UnmarshalText(std::string_view text, FieldType* t);

// An element: its private enterprise number (0 for IANA and every NetFlow v9 type) and id.
struct Key {
  uint32_t EnterpriseID = 0;
  uint16_t FieldID = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct InformationElementEntry {
  std::string Name;
  uint16_t FieldID = 0;
  uint32_t EnterpriseID = 0;  // 29305 for reverse entries, 0 otherwise
  FieldType Type = FieldType::None;
};

// The kind of a converted value. None: no value (field untranslated or element unknown).
enum class ValueKind : uint8_t {
  None,
  Bytes,  // raw bytes
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  Bool,
  HardwareAddr,
  Text,
  Time,  // a point in time, nanoseconds since 1970-01-01 UTC
  IP,    // 4 or 16 bytes (any length the field had)
};

std::string_view ValueKindName(ValueKind k);

// A typed value. bytes always refers to the field's raw bytes (for Bytes, HardwareAddr, Text and
// IP kinds they are the value); the numeric kinds keep their number in the union.
struct Value {
  ValueKind kind = ValueKind::None;
  union {
    uint64_t u;
    int64_t i;
    double f;
    bool b;
    int64_t nanos;  // Time
  };
  std::span<const uint8_t> bytes;

  Value() : u(0) {}
  bool has_value() const { return kind != ValueKind::None; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// The value's natural text form: numbers in decimal, addresses in their usual notation, text as
// it is, raw bytes as "[1 2 3]", a point in time as a local date and time.
std::string ValueString(const Value& v);

// Converts a field's bytes by its element's type. Never fails: what cannot be converted comes
// back as raw bytes. The value refers to the given bytes.
Value Bytes(std::span<const uint8_t> bytes, FieldType type);

// How a field of a known length converts, resolved once when a template is registered.
enum class Conv : uint8_t {
  Raw,
  U8,   // byte 0
  UBe,  // big-endian unsigned of the field's length (1..8), kind from the element
  SBe,  // big-endian signed, sign-extended
  S8,   // byte 0 as signed
  F32,  // bytes 0-3
  F64From4,
  F64,
  Bool,
  Mac,
  Text,
  TimeSec,
  TimeMs,
  TimeUs,
  TimeNs,
  IP,
  Dynamic,  // the length is only known per record (IPFIX variable-length field)
};

struct Converter {
  Conv conv = Conv::Raw;
  ValueKind kind = ValueKind::Bytes;
};
// The converter for a field of an element type and a fixed length (65535 in IPFIX: variable).
Converter MakeConverter(FieldType type, uint32_t length, bool variable);
// Applies a converter; the same result as Bytes(bytes, type) for the type it was made from.
Value Convert(const Converter& c, FieldType type, std::span<const uint8_t> bytes);

// An element table: entries by key.
class ElementTable {
 public:
  const InformationElementEntry* Find(Key k) const {
    auto it = map_.find(pack(k));
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }
  // Inserts or replaces one entry.
  void Insert(Key k, InformationElementEntry e) { map_[pack(k)] = std::move(e); }
  const std::unordered_map<uint64_t, InformationElementEntry>& entries() const { return map_; }

 private:
  static uint64_t pack(Key k) { return (uint64_t(k.EnterpriseID) << 16) | k.FieldID; }
  std::unordered_map<uint64_t, InformationElementEntry> map_;
};

// The built-in table, built on first use and never changed afterwards.
const ElementTable& Builtin();

// The context a decoder carries through one message: the session and the element table.
class Translate {
 public:
  explicit Translate(Session* session, const ElementTable* elements = &Builtin())
      : session_(session), elements_(elements) {}
  // The entry under the key; found false (and an empty entry) when the table lacks it.
  std::pair<InformationElementEntry, bool> Key(translate::Key k) const;
  const InformationElementEntry* Find(translate::Key k) const { return elements_->Find(k); }
  Session* session() const { return session_; }
  const ElementTable* elements() const { return elements_; }

 private:
  Session* session_;
  const ElementTable* elements_;
};

inline Translate NewTranslate(Session* session) { return Translate(session); }

}  // namespace flx::netflow::translate
