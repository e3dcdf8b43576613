// How local C++ types map onto the stream: one Codec<T> per type.
//
//   bool                     bool
//   signed integers          int (range-checked on decode)
//   unsigned integers        uint (range-checked on decode)
//   float, double            float
//   std::string              string
//   gob::Time                a self-encoding value named "Time" (a point in time)
//   std::vector<T>           slice of T
//   std::map<K, V>           map from K to V (an empty map is not sent, like an absent one)
//   std::optional<T>         a reference to T: absent is not sent
//   std::variant<std::monostate, Ts...>
//                            an interface value: the registered name of the concrete type,
//                            its type id and its value; monostate is the nil interface
//   structs                  a Codec<T> deriving from StructCodec<T> with
//                              static constexpr std::string_view Name;        // "Interface"
//                              static constexpr std::string_view Qualified;   // "pkg.Interface"
//                              static constexpr auto Fields = std::make_tuple(Field(...), ...);
//                            and, for types carried in interface values,
//                              static constexpr std::string_view Registered;  // "pkg.Interface"
//
// Struct fields at their zero value are not sent; nested structs always are (as the peer's
// encoder does). Each codec also prints its values as the Go verbs %v, %+v and %#v show them;
// fields declared with SecretField are left out of every print.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gob/decoder.h"
#include "gob/encoder.h"
#include "gob/time.h"
#include "gob/type.h"
#include "gob/wire.h"
#include "runtime/format.h"

namespace flx::gob {

enum class Print : uint8_t { Plain, Plus, Syntax };  // %v, %+v, %#v

template <class T, class Enable = void>
struct Codec;

// The description of a predefined type.
const TypeInfo& BuiltinInfo(int64_t id);
// The name of a received type, for messages.
std::string WireName(Decoder& d, int64_t id);
// Fails with the wrong-type message unless id is the expected predefined id.
void ExpectBuiltin(Decoder& d, int64_t id, int64_t want, std::string_view local);
// Fails unless id names a received type of the given kind; returns it.
const WireType& ExpectWire(Decoder& d, int64_t id, WireType::Kind kind, std::string_view local);

// Printing lists and maps: Go's "[a b]" and "map[k:v]", or "[]T{a, b}" and "map[K]V{k:v}" for
// %#v, where an empty one prints as "[]T(nil)". OpenList is false when it printed the whole.
inline bool OpenList(std::string& out, Print mode, const std::string& goName, bool empty,
                     std::string_view open) {
  if (mode != Print::Syntax) {
    out += open;
    return true;
  }
  out += goName;
  out += empty ? "(nil)" : "{";
  return !empty;
}
inline void ListSep(std::string& out, Print mode) { out += mode == Print::Syntax ? ", " : " "; }
inline void CloseList(std::string& out, Print mode) { out += mode == Print::Syntax ? '}' : ']'; }

template <>
struct Codec<bool> {
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info() { return BuiltinInfo(ID_BOOL); }
  static std::string GoName() { return "bool"; }
  static bool Omit(bool v) { return !v; }
  static void Encode(Encoder&, std::string& out, bool v) { PutUint(out, v ? 1 : 0); }
  static void Decode(Decoder& d, int64_t id, bool& v) {
    ExpectBuiltin(d, id, ID_BOOL, "bool");
    v = d.Uint() != 0;
  }
  static void Write(std::string& out, bool v, Print) { out += v ? "true" : "false"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool IsStruct = false;
  static constexpr bool Signed = std::is_signed_v<T>;
  static const TypeInfo& Info() { return BuiltinInfo(Signed ? ID_INT : ID_UINT); }
  static std::string GoName() {
    return std::string(Signed ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static bool Omit(T v) { return v == 0; }
  static void Encode(Encoder&, std::string& out, T v) {
    if constexpr (Signed)
      PutInt(out, v);
    else
      PutUint(out, v);
  }
  static void Decode(Decoder& d, int64_t id, T& v) {
    if constexpr (Signed) {
      ExpectBuiltin(d, id, ID_INT, GoName());
      int64_t x = d.Int();
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        d.Fail("gob: value out of range for " + GoName());
      }
      v = static_cast<T>(x);
    } else {
      ExpectBuiltin(d, id, ID_UINT, GoName());
      uint64_t x = d.Uint();
      if (x > std::numeric_limits<T>::max()) d.Fail("gob: value out of range for " + GoName());
      v = static_cast<T>(x);
    }
  }
  static void Write(std::string& out, T v, Print mode) {
    if (!Signed && mode == Print::Syntax)
      runtime::Appendf(out, "0x%x", v);
    else
      runtime::Appendf(out, "%d", v);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info() { return BuiltinInfo(ID_FLOAT); }
  static std::string GoName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static bool Omit(T v) { return v == 0; }
  static void Encode(Encoder&, std::string& out, T v) { PutFloat(out, static_cast<double>(v)); }
  static void Decode(Decoder& d, int64_t id, T& v) {
    ExpectBuiltin(d, id, ID_FLOAT, GoName());
    double x = d.Float();
    if constexpr (sizeof(T) < sizeof(double)) {
      double a = x < 0 ? -x : x;
      if (a > std::numeric_limits<T>::max() && a <= std::numeric_limits<double>::max()) {
        d.Fail("gob: value out of range for " + GoName());
      }
    }
    v = static_cast<T>(x);
  }
  static void Write(std::string& out, T v, Print) { runtime::Appendf(out, "%v", v); }
};

template <>
struct Codec<std::string> {
  static constexpr bool IsStruct = false;
  static constexpr std::string_view Registered = "string";
  static const TypeInfo& Info() { return BuiltinInfo(ID_STRING); }
  static std::string GoName() { return "string"; }
  static bool Omit(const std::string& v) { return v.empty(); }
  static void Encode(Encoder&, std::string& out, const std::string& v) { PutBytes(out, v); }
  static void Decode(Decoder& d, int64_t id, std::string& v) {
    ExpectBuiltin(d, id, ID_STRING, "string");
    v.assign(d.Bytes());
  }
  static void Write(std::string& out, const std::string& v, Print mode) {
    if (mode == Print::Syntax)
      out += runtime::GoQuote(v);
    else
      out += v;
  }
};

template <>
struct Codec<Time> {
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info();
  static std::string GoName() { return "time.Time"; }
  static bool Omit(const Time& v) { return v.IsZero(); }
  static void Encode(Encoder&, std::string& out, const Time& v) {
    PutBytes(out, v.MarshalBinary());
  }
  static void Decode(Decoder& d, int64_t id, Time& v);
  static void Write(std::string& out, const Time& v, Print mode);
};

template <class T>
struct Codec<std::vector<T>> {
  static_assert(!std::is_same_v<T, uint8_t>, "byte strings are not described here");
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info() {
    static const TypeInfo info{TypeKind::Slice, 0, GoName(), &Codec<T>::Info(), nullptr, 0, {}};
    return info;
  }
  static std::string GoName() { return "[]" + Codec<T>::GoName(); }
  static bool Omit(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Encoder& e, std::string& out, const std::vector<T>& v) {
    PutUint(out, v.size());
    for (const T& x : v) Codec<T>::Encode(e, out, x);
  }
  static void Decode(Decoder& d, int64_t id, std::vector<T>& v) {
    const int64_t elem = ExpectWire(d, id, WireType::Kind::Slice, GoName()).elem;
    Decoder::Nest nest(d);
    size_t n = d.Count();
    d.Charge(n * sizeof(T));
    v.clear();
    v.resize(n);
    for (T& x : v) Codec<T>::Decode(d, elem, x);
  }
  static void Write(std::string& out, const std::vector<T>& v, Print mode) {
    if (!OpenList(out, mode, GoName(), v.empty(), "[")) return;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) ListSep(out, mode);
      Codec<T>::Write(out, v[i], mode);
    }
    CloseList(out, mode);
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info() {
    static const TypeInfo info{TypeKind::Map,     0, GoName(), &Codec<V>::Info(),
                               &Codec<K>::Info(), 0, {}};
    return info;
  }
  static std::string GoName() { return "map[" + Codec<K>::GoName() + "]" + Codec<V>::GoName(); }
  static bool Omit(const std::map<K, V>& v) { return v.empty(); }
  static void Encode(Encoder& e, std::string& out, const std::map<K, V>& v) {
    PutUint(out, v.size());
    for (const auto& [k, x] : v) {
      Codec<K>::Encode(e, out, k);
      Codec<V>::Encode(e, out, x);
    }
  }
  static void Decode(Decoder& d, int64_t id, std::map<K, V>& v) {
    const WireType& w = ExpectWire(d, id, WireType::Kind::Map, GoName());
    const int64_t key = w.key, elem = w.elem;
    Decoder::Nest nest(d);
    size_t n = d.Count();
    d.Charge(n * (sizeof(K) + sizeof(V) + 4 * sizeof(void*)));
    v.clear();
    for (size_t i = 0; i < n; ++i) {
      K k{};
      Codec<K>::Decode(d, key, k);
      V x{};
      Codec<V>::Decode(d, elem, x);
      v.insert_or_assign(std::move(k), std::move(x));
    }
  }
  static void Write(std::string& out, const std::map<K, V>& v, Print mode) {
    if (!OpenList(out, mode, GoName(), v.empty(), "map[")) return;
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) ListSep(out, mode);
      first = false;
      Codec<K>::Write(out, k, mode);
      out += ':';
      Codec<V>::Write(out, x, mode);
    }
    CloseList(out, mode);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool IsStruct = Codec<T>::IsStruct;
  static const TypeInfo& Info() { return Codec<T>::Info(); }
  static std::string GoName() { return "*" + Codec<T>::GoName(); }
  static bool Omit(const std::optional<T>& v) { return !v || Codec<T>::Omit(*v); }
  static void Encode(Encoder& e, std::string& out, const std::optional<T>& v) {
    Codec<T>::Encode(e, out, v ? *v : T{});
  }
  static void Decode(Decoder& d, int64_t id, std::optional<T>& v) {
    v.emplace();
    Codec<T>::Decode(d, id, *v);
  }
  static void Write(std::string& out, const std::optional<T>& v, Print mode) {
    if (!v) {
      out += mode == Print::Syntax ? "(" + GoName() + ")(nil)" : std::string("<nil>");
      return;
    }
    out += '&';
    Codec<T>::Write(out, *v, mode);
  }
};

template <class... Ts>
struct Codec<std::variant<std::monostate, Ts...>> {
  using V = std::variant<std::monostate, Ts...>;
  static constexpr bool IsStruct = false;
  static const TypeInfo& Info() { return BuiltinInfo(ID_INTERFACE); }
  static std::string GoName() { return "interface {}"; }
  static bool Omit(const V& v) { return v.index() == 0; }

  static void Encode(Encoder& e, std::string& out, const V& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            PutUint(out, 0);
          } else {
            PutBytes(out, Codec<A>::Registered);
            PutInt(out, e.Id(Codec<A>::Info()));
            std::string value;
            if constexpr (!Codec<A>::IsStruct) PutUint(value, 0);
            Codec<A>::Encode(e, value, a);
            PutBytes(out, value);
          }
        },
        v);
  }

  static void Decode(Decoder& d, int64_t id, V& v) {
    ExpectBuiltin(d, id, ID_INTERFACE, GoName());
    Decoder::Nest nest(d);
    uint64_t n = d.Uint();
    if (n == 0) {
      v = std::monostate{};
      return;
    }
    if (n > d.limits().maxName || n > d.Remaining()) {
      d.Fail(runtime::Sprintf("invalid type name length %d", n));
    }
    // Copied: reading the type sequence may replace the message buffer.
    std::string name(d.Raw(static_cast<size_t>(n)));
    if (!decodeNamed(d, name, v, std::index_sequence_for<Ts...>{})) {
      d.Fail("gob: name not registered for interface: " + runtime::GoQuote(name));
    }
  }

  static void Write(std::string& out, const V& v, Print mode) {
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          if constexpr (std::is_same_v<A, std::monostate>)
            out += mode == Print::Syntax ? "interface {}(nil)" : "<nil>";
          else
            Codec<A>::Write(out, a, mode);
        },
        v);
  }

 private:
  template <size_t I>
  static bool decodeAlt(Decoder& d, const std::string& name, V& v) {
    using A = std::variant_alternative_t<I + 1, V>;
    if (name != Codec<A>::Registered) return false;
    int64_t concrete = d.TypeSequence(true);
    (void)d.Uint();  // the value's byte count; the value is read in place
    A& a = v.template emplace<I + 1>();
    if constexpr (!Codec<A>::IsStruct) {
      if (d.Uint() != 0) d.Fail("gob: decode: corrupted data: non-zero delta for singleton");
    }
    Codec<A>::Decode(d, concrete, a);
    return true;
  }
  template <size_t... I>
  static bool decodeNamed(Decoder& d, const std::string& name, V& v, std::index_sequence<I...>) {
    return (decodeAlt<I>(d, name, v) || ...);
  }
};

// One field of a struct codec.
template <class T, class M>
struct FieldDef {
  using member_type = M;
  std::string_view name;
  M T::*member;
  bool secret = false;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member) {
  return {name, member, false};
}
// A field that travels like any other but never appears in a print.
template <class T, class M>
constexpr FieldDef<T, M> SecretField(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class T>
struct StructCodec {
  static constexpr bool IsStruct = true;

  static const TypeInfo& Info() {
    static const TypeInfo info = build();
    return info;
  }
  static std::string GoName() { return std::string(Codec<T>::Qualified); }
  static bool Omit(const T&) { return false; }

  static void Encode(Encoder& e, std::string& out, const T& v) {
    int last = -1, i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& fd) {
                using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
                const M& m = v.*(fd.member);
                if (!Codec<M>::Omit(m)) {
                  PutUint(out, static_cast<uint64_t>(i - last));
                  Codec<M>::Encode(e, out, m);
                  last = i;
                }
                ++i;
              }(f),
              ...);
        },
        Codec<T>::Fields);
    PutUint(out, 0);
  }

  static void Decode(Decoder& d, int64_t id, T& v) {
    if (id < FIRST_USER_ID || d.Wire(id).kind != WireType::Kind::Struct) {
      d.Fail("gob: type mismatch: want struct type " + GoName() + "; got " + WireName(d, id));
    }
    Decoder::Nest nest(d);
    static const auto names = fieldNames(std::make_index_sequence<count()>{});
    const std::vector<int>& map = d.FieldMap(id, &Info(), names, Codec<T>::Qualified);
    const WireType& w = d.Wire(id);
    const int64_t nf = static_cast<int64_t>(w.fields.size());
    int64_t field = -1;
    for (;;) {
      uint64_t delta = d.Uint();
      if (delta == 0) return;
      if (delta > static_cast<uint64_t>(nf - 1 - field)) d.Fail("gob: field number out of range");
      field += static_cast<int64_t>(delta);
      const int64_t fid = w.fields[static_cast<size_t>(field)].id;
      const int k = map[static_cast<size_t>(field)];
      if (k < 0)
        d.Skip(fid);
      else
        decodeAt(k, d, fid, v, std::make_index_sequence<count()>{});
    }
  }

  static void Write(std::string& out, const T& v, Print mode) {
    if (mode == Print::Syntax) out += Codec<T>::Qualified;
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& fd) {
                if (fd.secret) return;
                using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
                if (!first) out += mode == Print::Syntax ? ", " : " ";
                first = false;
                if (mode != Print::Plain) {
                  out += fd.name;
                  out += ':';
                }
                Codec<M>::Write(out, v.*(fd.member), mode);
              }(f),
              ...);
        },
        Codec<T>::Fields);
    out += '}';
  }

 private:
  // A function, not a constant: Codec<T> is still incomplete while this base is instantiated.
  static constexpr size_t count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Codec<T>::Fields)>>;
  }

  static TypeInfo build() {
    TypeInfo t;
    t.kind = TypeKind::Struct;
    t.name = std::string(Codec<T>::Name);
    std::apply(
        [&](const auto&... f) {
          (t.fields.emplace_back(
               std::string(f.name),
               &Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::Info()),
           ...);
        },
        Codec<T>::Fields);
    return t;
  }
  template <size_t... I>
  static auto fieldNames(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(Codec<T>::Fields).name...};
  }
  template <size_t I>
  static void decodeField(Decoder& d, int64_t id, T& v) {
    const auto& fd = std::get<I>(Codec<T>::Fields);
    using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
    Codec<M>::Decode(d, id, v.*(fd.member));
  }
  template <size_t... I>
  static void decodeAt(int k, Decoder& d, int64_t id, T& v, std::index_sequence<I...>) {
    (void)((k == static_cast<int>(I) ? (decodeField<I>(d, id, v), true) : false) || ...);
  }
};

// A value printed as a Go verb shows it.
template <class T>
std::string Sprint(const T& v, Print mode = Print::Plain) {
  std::string out;
  Codec<T>::Write(out, v, mode);
  return out;
}

// For a GoFormat hook: %#v -> Syntax, %+v -> Plus, anything else -> Plain.
template <class T>
void FormatValue(std::string& out, const T& v, const runtime::FmtSpec& spec) {
  Codec<T>::Write(out, v, spec.sharp ? Print::Syntax : spec.plus ? Print::Plus : Print::Plain);
}

template <class T>
concept HasStructCodec = Codec<T>::IsStruct && requires { Codec<T>::Fields; };

template <class T>
runtime::Error Decoder::Decode(T* out) {
  begin();
  try {
    *out = T{};
    int64_t id = TypeSequence(false);
    if constexpr (!Codec<T>::IsStruct) {
      if (Uint() != 0) Fail("gob: decode: corrupted data: non-zero delta for singleton");
    }
    Codec<T>::Decode(*this, id, *out);
  } catch (const DecodeFailure& f) {
    return runtime::Error(f.message);
  } catch (const std::bad_alloc&) {
    return runtime::Error("gob: out of memory");
  }
  return {};
}

template <class T>
runtime::Error Encoder::Encode(const T& v, std::string* out) {
  std::string body;
  PutInt(body, Id(Codec<T>::Info()));
  if constexpr (!Codec<T>::IsStruct) PutUint(body, 0);
  Codec<T>::Encode(*this, body, v);
  return finish(body, out);
}

}  // namespace flx::gob
