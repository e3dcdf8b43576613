// Go-style formatting: Sprintf("%s %d %v", ...) with the verbs the system's messages use.
//
// Verbs: %v %+v %#v %T %s %d %f %.2f %e %g %x %X %o %b %q %c %t %p %%, with the flags
// '-', '+', '#', '0', ' ', a width and a precision. Values print as Go prints them:
//   - errors (runtime::Error) as their message, an empty Error as "<nil>";
//   - std::chrono durations as Go's time.Duration ("1m0s", "1.5s", "100ms");
//   - vectors, arrays and spans as "[1 2 3]";
//   - a missing argument as "%!d(MISSING)", an extra one as "%!(EXTRA int=5)", a verb that does
//     not fit its value as "%!d(string=x)".
// A type of the caller's joins in through ADL: define
//   void GoFormat(std::string& out, const T& value, const flx::runtime::FmtSpec& spec);
// and optionally  std::string_view GoTypeName(const T*);  for %T.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/result.h"

namespace flx::runtime {

struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Go's time.Duration text for a count of nanoseconds.
std::string GoDuration(int64_t nanos);
// Go's strconv.Quote.
std::string GoQuote(std::string_view s);
// The system's text for an errno value in the lower-case form of the other messages
// ("connection refused"); a text that starts with an abbreviation keeps its case.
std::string ErrnoText(int err);

namespace fmtdetail {

enum class Kind : uint8_t { Int, Uint, Float, Bool, Str, Error, Duration, Pointer, Custom, Nil };

struct Arg {
  Kind kind;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const void* p;
  };
  std::string_view s;          // Str; the type name for every kind
  std::string_view type_name;  // as %T prints it
  void (*custom)(std::string&, const void*, const FmtSpec&) = nullptr;
  bool f32 = false;  // Float: a 32-bit value, printed with the shortest 32-bit digits
};

template <typename T>
struct is_duration : std::false_type {};
template <typename R, typename P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct is_listlike : std::false_type {};
template <typename T, typename A>
struct is_listlike<std::vector<T, A>> : std::true_type {};
template <typename T, std::size_t N>
struct is_listlike<std::array<T, N>> : std::true_type {};
template <typename T, std::size_t N>
struct is_listlike<std::span<T, N>> : std::true_type {};

template <typename T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

void FormatArg(std::string& out, const Arg& a, const FmtSpec& spec);

template <typename T>
void CustomThunk(std::string& out, const void* p, const FmtSpec& spec);

template <typename T>
Arg MakeArg(const T& v) {
  using D = std::remove_cv_t<std::remove_reference_t<T>>;
  Arg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Kind::Bool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Kind::Int;
    a.i = static_cast<unsigned char>(v);
    a.type_name = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Kind::Int;
    a.i = v;
    a.type_name = IntTypeName<D>();
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Kind::Uint;
    a.u = v;
    a.type_name = IntTypeName<D>();
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Kind::Float;
    a.f = v;
    a.type_name = sizeof(D) == 4 ? "float32" : "float64";
    a.f32 = sizeof(D) == 4;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Kind::Nil;
    a.type_name = "<nil>";
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      a.kind = Kind::Nil;
      a.type_name = "<nil>";
    } else {
      a.kind = Kind::Str;
      a.s = std::string_view(v);
      a.type_name = "string";
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Kind::Str;
    a.s = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v.ok()) {
      a.kind = Kind::Nil;
      a.type_name = "<nil>";
    } else {
      a.kind = Kind::Error;
      a.s = v.message();
      a.type_name = "*errors.errorString";
    }
  } else if constexpr (is_duration<D>::value) {
    a.kind = Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Kind::Pointer;
    a.p = static_cast<const void*>(v);
    a.type_name = "pointer";
  } else {
    a.kind = Kind::Custom;
    a.p = &v;
    a.custom = &CustomThunk<D>;
    if constexpr (requires { GoTypeName(static_cast<const D*>(nullptr)); }) {
      a.type_name = GoTypeName(static_cast<const D*>(nullptr));
    } else if constexpr (is_listlike<D>::value) {
      a.type_name = "[]";
    } else {
      a.type_name = "struct";
    }
  }
  return a;
}

template <typename T>
void CustomThunk(std::string& out, const void* p, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (is_listlike<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      FmtSpec inner = spec;
      inner.width = -1;
      FormatArg(out, MakeArg(e), inner);
    }
    out.push_back(']');
  } else if constexpr (requires { GoFormat(out, v, spec); }) {
    GoFormat(out, v, spec);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value())
      FormatArg(out, MakeArg(*v), spec);
    else
      out += "<nil>";
  } else {
    static_assert(sizeof(T) == 0,
                  "no GoFormat(std::string&, const T&, const FmtSpec&) for this type");
  }
}

void Format(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace fmtdetail

// Appends the formatted text to out (no allocation when out has the capacity).
template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmtdetail::Format(out, format, {});
  } else {
    const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)...};
    fmtdetail::Format(out, format, list);
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

template <typename... Args>
Error Errorf(ErrorKind kind, std::string_view format, const Args&... args) {
  return Error(kind, Sprintf(format, args...));
}

}  // namespace flx::runtime
