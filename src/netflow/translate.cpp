#include "netflow/translate.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "netflow/elements.h"
#include "netflow/text.h"
#include "runtime/format.h"

namespace flx::netflow::translate {

namespace {

constexpr const char* TYPE_NAMES[] = {
    "",
    "unsigned8",
    "unsigned16",
    "unsigned32",
    "unsigned64",
    "signed8",
    "signed16",
    "signed32",
    "signed64",
    "float32",
    "float64",
    "boolean",
    "macAddress",
    "octetArray",
    "string",
    "dateTimeSeconds",
    "dateTimeMilliseconds",
    "dateTimeMicroseconds",
    "dateTimeNanoseconds",
    "ipv4Address",
    "ipv6Address",
};
constexpr uint8_t MIN_LENGTH[] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 1, 6, 0, 0, 4, 8, 8, 8, 4, 16};

constexpr uint32_t REVERSE_ENTERPRISE = 29305;
constexpr uint16_t NO_REVERSE[] = {40,  41,  42,  130, 131, 137, 145, 148, 149, 163, 164, 165,
                                   166, 167, 168, 173, 210, 211, 212, 213, 214, 215, 216, 217};

uint64_t beUnsigned(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// The unsigned kind for an element type, or None when the type is not unsigned.
ValueKind unsignedKind(FieldType t) {
  switch (t) {
    case FieldType::Unsigned16:
      return ValueKind::Uint16;
    case FieldType::Unsigned32:
      return ValueKind::Uint32;
    case FieldType::Unsigned64:
      return ValueKind::Uint64;
    default:
      return ValueKind::None;
  }
}
ValueKind signedKind(FieldType t) {
  switch (t) {
    case FieldType::Signed16:
      return ValueKind::Int16;
    case FieldType::Signed32:
      return ValueKind::Int32;
    case FieldType::Signed64:
      return ValueKind::Int64;
    default:
      return ValueKind::None;
  }
}
size_t maxBytes(FieldType t) {
  switch (t) {
    case FieldType::Unsigned16:
    case FieldType::Signed16:
      return 2;
    case FieldType::Unsigned32:
    case FieldType::Signed32:
      return 4;
    default:
      return 8;
  }
}

// Multiplies without signed overflow: out-of-range counts wrap.
int64_t scaled(uint64_t count, uint64_t unit) { return static_cast<int64_t>(count * unit); }

}  // namespace

size_t MinLength(FieldType t) {
  auto c = static_cast<uint8_t>(t);
  return c < sizeof(MIN_LENGTH) ? MIN_LENGTH[c] : 0;
}

std::string_view FieldTypeName(FieldType t) {
  auto c = static_cast<uint8_t>(t);
  return c < std::size(TYPE_NAMES) ? TYPE_NAMES[c] : "";
}

const std::unordered_map<std::string, FieldType>& FieldTypes() {
  static const auto* m = [] {
    auto* r = new std::unordered_map<std::string, FieldType>();
    for (uint8_t c = 1; c < std::size(TYPE_NAMES); c++) (*r)[TYPE_NAMES[c]] = FieldType(c);
    return r;
  }();
  return *m;
}

runtime::Error UnmarshalText(std::string_view text, FieldType* t) {
  auto it = FieldTypes().find(std::string(text));
  *t = it == FieldTypes().end() ? FieldType::None : it->second;
  return {};
}

std::string_view ValueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::None:
      return "<nil>";
    case ValueKind::Bytes:
      return "[]uint8";
    case ValueKind::Uint8:
      return "uint8";
    case ValueKind::Uint16:
      return "uint16";
    case ValueKind::Uint32:
      return "uint32";
    case ValueKind::Uint64:
      return "uint64";
    case ValueKind::Int8:
      return "int8";
    case ValueKind::Int16:
      return "int16";
    case ValueKind::Int32:
      return "int32";
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Float32:
      return "float32";
    case ValueKind::Float64:
      return "float64";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::HardwareAddr:
      return "net.HardwareAddr";
    case ValueKind::Text:
      return "string";
    case ValueKind::Time:
      return "time.Time";
    case ValueKind::IP:
      return "net.IP";
  }
  return "";
}

std::string ValueString(const Value& v) {
  switch (v.kind) {
    case ValueKind::None:
      return "<nil>";
    case ValueKind::Bytes: {
      // As a list of decimal numbers: "[1 22 255]".
      std::string s;
      s.reserve(2 + v.bytes.size() * 4);
      s.push_back('[');
      for (size_t i = 0; i < v.bytes.size(); i++) {
        if (i) s.push_back(' ');
        unsigned c = v.bytes[i];
        if (c >= 100) s.push_back(char('0' + c / 100));
        if (c >= 10) s.push_back(char('0' + c / 10 % 10));
        s.push_back(char('0' + c % 10));
      }
      s.push_back(']');
      return s;
    }
    case ValueKind::Uint8:
    case ValueKind::Uint16:
    case ValueKind::Uint32:
    case ValueKind::Uint64:
      return std::to_string(v.u);
    case ValueKind::Int8:
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Int64:
      return std::to_string(v.i);
    case ValueKind::Float32:
      return runtime::Sprintf("%v", static_cast<float>(v.f));
    case ValueKind::Float64:
      return runtime::Sprintf("%v", v.f);
    case ValueKind::Bool:
      return v.b ? "true" : "false";
    case ValueKind::HardwareAddr: {
      std::string s;
      text::AppendHex(s, v.bytes, ':');
      return s;
    }
    case ValueKind::Text:
      return std::string(v.text());
    case ValueKind::Time: {
      int64_t sec = v.nanos / 1000000000, ns = v.nanos % 1000000000;
      if (ns < 0) ns += 1000000000, sec--;
      return text::GoTime(sec, ns);
    }
    case ValueKind::IP:
      return text::IPString(v.bytes);
  }
  return "";
}

Converter MakeConverter(FieldType type, uint32_t length, bool variable) {
  if (variable) return {Conv::Dynamic, ValueKind::Bytes};
  if (length < MinLength(type)) return {Conv::Raw, ValueKind::Bytes};
  switch (type) {
    case FieldType::Unsigned8:
      return {Conv::U8, ValueKind::Uint8};
    case FieldType::Unsigned16:
    case FieldType::Unsigned32:
    case FieldType::Unsigned64: {
      bool ok = length <= maxBytes(type) && (length <= 4 || length == 8);
      if (!ok) return {Conv::Raw, ValueKind::Bytes};
      return {Conv::UBe, unsignedKind(type)};
    }
    case FieldType::Signed8:
      return {Conv::S8, ValueKind::Int8};
    case FieldType::Signed16:
    case FieldType::Signed32:
    case FieldType::Signed64: {
      bool ok =
          length <= maxBytes(type) && (length == 1 || length == 2 || length == 4 || length == 8);
      if (!ok) return {Conv::Raw, ValueKind::Bytes};
      return {Conv::SBe, signedKind(type)};
    }
    case FieldType::Float32:
      return {Conv::F32, ValueKind::Float32};
    case FieldType::Float64:
      if (length == 4) return {Conv::F64From4, ValueKind::Float64};
      if (length == 8) return {Conv::F64, ValueKind::Float64};
      return {Conv::Raw, ValueKind::Bytes};
    case FieldType::Boolean:
      return {Conv::Bool, ValueKind::Bool};
    case FieldType::MacAddress:
      return {Conv::Mac, ValueKind::HardwareAddr};
    case FieldType::String:
      return {Conv::Text, ValueKind::Text};
    case FieldType::DateTimeSeconds:
      return {Conv::TimeSec, ValueKind::Time};
    case FieldType::DateTimeMilliseconds:
      return {Conv::TimeMs, ValueKind::Time};
    case FieldType::DateTimeMicroseconds:
      return {Conv::TimeUs, ValueKind::Time};
    case FieldType::DateTimeNanoseconds:
      return {Conv::TimeNs, ValueKind::Time};
    case FieldType::Ipv4Address:
    case FieldType::Ipv6Address:
      return {Conv::IP, ValueKind::IP};
    default:
      return {Conv::Raw, ValueKind::Bytes};
  }
}

Value Convert(const Converter& c, FieldType type, std::span<const uint8_t> b) {
  Value v;
  v.bytes = b;
  v.kind = c.kind;
  const uint8_t* p = b.data();
  switch (c.conv) {
    case Conv::Raw:
    case Conv::Mac:
    case Conv::Text:
    case Conv::IP:
      break;
    case Conv::U8:
      v.u = p[0];
      break;
    case Conv::UBe:
      v.u = beUnsigned(p, b.size());
      break;
    case Conv::SBe: {
      size_t n = b.size();
      uint64_t u = beUnsigned(p, n);
      if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t(0) << (8 * n);
      v.i = static_cast<int64_t>(u);
      break;
    }
    case Conv::S8:
      v.i = static_cast<int8_t>(p[0]);
      break;
    case Conv::F32:
    case Conv::F64From4: {
      uint32_t u = static_cast<uint32_t>(beUnsigned(p, 4));
      float f;
      std::memcpy(&f, &u, 4);
      v.f = f;
      break;
    }
    case Conv::F64: {
      uint64_t u = beUnsigned(p, 8);
      std::memcpy(&v.f, &u, 8);
      break;
    }
    case Conv::Bool:
      v.b = p[0] == 1;
      break;
    case Conv::TimeSec:
      v.nanos = scaled(beUnsigned(p, 4), 1000000000);
      break;
    case Conv::TimeMs:
      v.nanos = scaled(beUnsigned(p, 8), 1000000);
      break;
    case Conv::TimeUs:
      v.nanos = scaled(beUnsigned(p, 8), 1000);
      break;
    case Conv::TimeNs:
      v.nanos = static_cast<int64_t>(beUnsigned(p, 8));
      break;
    case Conv::Dynamic:
      return Bytes(b, type);
  }
  return v;
}

Value Bytes(std::span<const uint8_t> bytes, FieldType type) {
  return Convert(
      MakeConverter(type, static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1u << 20)), false),
      type, bytes);
}

std::pair<InformationElementEntry, bool> Translate::Key(translate::Key k) const {
  const InformationElementEntry* e = elements_->Find(k);
  if (!e) return {InformationElementEntry{}, false};
  return {*e, true};
}

namespace {

void insertRow(ElementTable& t, const ElementRow& r) {
  auto it = FieldTypes().find(r.type);
  FieldType ft = it == FieldTypes().end() ? FieldType::None : it->second;
  t.Insert({r.enterprise, r.id}, {r.name, r.id, 0, ft});
}

void insertReverse(ElementTable& t) {
  std::vector<InformationElementEntry> src;
  for (const auto& [k, e] : t.entries()) {
    if ((k >> 16) != 0) continue;
    bool skip = false;
    for (uint16_t id : NO_REVERSE) skip |= e.FieldID == id;
    if (!skip) src.push_back(e);
  }
  for (const auto& e : src) {
    std::string name = e.Name;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
    t.Insert({REVERSE_ENTERPRISE, e.FieldID},
             {"reverse" + name, e.FieldID, REVERSE_ENTERPRISE, e.Type});
  }
}

}  // namespace

const ElementTable& Builtin() {
  static const ElementTable* table = [] {
    auto* t = new ElementTable();
    for (size_t i = 0; i < ELEMENT_ROWS_BEFORE_REVERSE; i++) insertRow(*t, ELEMENT_ROWS[i]);
    insertReverse(*t);
    for (size_t i = ELEMENT_ROWS_BEFORE_REVERSE; i < ELEMENT_ROW_COUNT; i++)
      insertRow(*t, ELEMENT_ROWS[i]);
    return t;
  }();
  return *table;
}

}  // namespace flx::netflow::translate
