#include "gob/codec.h"

namespace flx::gob {
namespace {

constexpr std::string_view BUILTIN_NAMES[] = {"",       "bool",   "int",     "uint",     "float",
                                              "[]byte", "string", "complex", "interface"};

std::string_view kindName(WireType::Kind k) {
  switch (k) {
    case WireType::Kind::Array:
      return "array";
    case WireType::Kind::Slice:
      return "slice";
    case WireType::Kind::Struct:
      return "struct";
    case WireType::Kind::Map:
      return "map";
    default:
      return "encoded value";
  }
}

constexpr std::string_view MONTHS[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

}  // namespace

const TypeInfo& BuiltinInfo(int64_t id) {
  static const auto table = [] {
    std::array<TypeInfo, ID_INTERFACE + 1> t{};
    for (int64_t i = 1; i <= ID_INTERFACE; ++i) {
      t[static_cast<size_t>(i)].kind = TypeKind::Builtin;
      t[static_cast<size_t>(i)].builtin = i;
      t[static_cast<size_t>(i)].name = std::string(BUILTIN_NAMES[i]);
    }
    return t;
  }();
  return table[static_cast<size_t>(id >= 1 && id <= ID_INTERFACE ? id : 0)];
}

std::string WireName(Decoder& d, int64_t id) {
  if (id >= ID_BOOL && id <= ID_INTERFACE) return std::string(BUILTIN_NAMES[id]);
  const WireType& w = d.Wire(id);
  std::string out(kindName(w.kind));
  if (!w.name.empty()) out += " " + w.name;
  return out;
}

void ExpectBuiltin(Decoder& d, int64_t id, int64_t want, std::string_view local) {
  if (id != want) {
    d.Fail(
        runtime::Sprintf("gob: wrong type received for local %s: got %s", local, WireName(d, id)));
  }
}

const WireType& ExpectWire(Decoder& d, int64_t id, WireType::Kind kind, std::string_view local) {
  if (id < FIRST_USER_ID || d.Wire(id).kind != kind) {
    d.Fail(
        runtime::Sprintf("gob: wrong type received for local %s: got %s", local, WireName(d, id)));
  }
  return d.Wire(id);
}

const TypeInfo& Codec<Time>::Info() {
  static const TypeInfo info{TypeKind::GobEncoder, 0, "Time", nullptr, nullptr, 0, {}};
  return info;
}

void Codec<Time>::Decode(Decoder& d, int64_t id, Time& v) {
  ExpectWire(d, id, WireType::Kind::GobEncoder, GoName());
  auto t = Time::UnmarshalBinary(d.Bytes());
  if (!t.ok()) d.Fail(t.error().message());
  v = *t;
}

void Codec<Time>::Write(std::string& out, const Time& v, Print mode) {
  if (mode != Print::Syntax) {
    out += v.String();
    return;
  }
  Time::Civil c = v.ToCivil();
  runtime::Appendf(out, "time.Date(%d, time.%s, %d, %d, %d, %d, %d, time.UTC)", c.year,
                   MONTHS[c.month - 1], c.day, c.hour, c.minute, c.second, v.nsec);
}

}  // namespace flx::gob
