#include "record/dump.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "runtime/strings.h"

namespace flx::record {
namespace {

using ojson = nlohmann::ordered_json;

std::string base64(Bytes b) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; k--) out += A[(v >> (6 * k)) & 63];
  }
  if (b.size() - i == 1) {
    uint32_t v = b[i] << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

ojson customJSON(const Custom& c) {
  ojson j = ojson::object();
  j["id"] = c.Id();
  ojson v = ojson::object();
  CustomValue cv = c.Value();
  switch (cv.Which()) {
    case CustomValue_Which::UINT32_VAL:
      v["uint32Val"] = cv.Uint32Val();
      break;
    case CustomValue_Which::FLOAT32_VAL:
      if (std::isfinite(cv.Float32Val())) {
        v["float32Val"] = cv.Float32Val();
      } else {
        v["float32Val"] =
            std::isnan(cv.Float32Val()) ? "NaN" : (cv.Float32Val() > 0 ? "Infinity" : "-Infinity");
      }
      break;
    case CustomValue_Which::STR_VAL:
      v["strVal"] = std::string(cv.StrValBytes());
      break;
    case CustomValue_Which::UINT64_VAL:
      v["uint64Val"] = cv.Uint64Val();
      break;
    case CustomValue_Which::ADDR_VAL:
      v["addrVal"] = base64(cv.AddrVal());
      break;
    case CustomValue_Which::UINT16_VAL:
      v["uint16Val"] = cv.Uint16Val();
      break;
    case CustomValue_Which::UINT8_VAL:
      v["uint8Val"] = cv.Uint8Val();
      break;
    default:
      v["which"] = static_cast<uint16_t>(cv.Which());
      break;
  }
  j["value"] = std::move(v);
  j["isDimension"] = c.IsDimension();
  return j;
}

std::string dumpJSON(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void quote(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char ch : s) {
    // The text format names \n, \r and \t only: the other controls are written in hex.
    if (std::string_view e = runtime::BackslashEscape(ch, "nrt"); !e.empty()) {
      out += e;
    } else if (ch < 0x20 || ch >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

void hex(std::string& out, Bytes b) {
  static const char* H = "0123456789abcdef";
  if (b.empty()) {
    out += "\"\"";  // the text format has no empty hex literal
    return;
  }
  out += "0x\"";
  for (uint8_t x : b) {
    out += H[x >> 4];
    out += H[x & 15];
  }
  out += '"';
}

std::string floatText(float f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  return buf;
}

void customText(std::string& out, const Custom& c) {
  out += "(id = " + std::to_string(c.Id()) + ", value = (";
  CustomValue cv = c.Value();
  switch (cv.Which()) {
    case CustomValue_Which::UINT32_VAL:
      out += "uint32Val = " + std::to_string(cv.Uint32Val());
      break;
    case CustomValue_Which::FLOAT32_VAL:
      out += "float32Val = " + floatText(cv.Float32Val());
      break;
    case CustomValue_Which::STR_VAL:
      out += "strVal = ";
      quote(out, cv.StrValBytes());
      break;
    case CustomValue_Which::UINT64_VAL:
      out += "uint64Val = " + std::to_string(cv.Uint64Val());
      break;
    case CustomValue_Which::ADDR_VAL:
      out += "addrVal = ";
      hex(out, cv.AddrVal());
      break;
    case CustomValue_Which::UINT16_VAL:
      out += "uint16Val = " + std::to_string(cv.Uint16Val());
      break;
    case CustomValue_Which::UINT8_VAL:
      out += "uint8Val = " + std::to_string(cv.Uint8Val());
      break;
    default:
      break;  // an unknown member prints as an empty union
  }
  out += "), isDimension = ";
  out += c.IsDimension() ? "true" : "false";
  out += ')';
}

}  // namespace

std::string ToJSON(const Custom& c) { return dumpJSON(customJSON(c)); }

std::string ToJSON(const FLX& r) {
  ojson j = ojson::object();
#define J_SCALAR(T, Name, name, off) j[#name] = r.Name();
#define J_BOOL(Name, name, bit) j[#name] = r.Name();
#define J_TEXT(Name, name, slot) j[#name] = std::string(r.Name##Bytes());
#define J_DATA(Name, name, slot) j[#name] = base64(r.Name());
#define J_LIST(Name, name, slot)                                           \
  {                                                                        \
    ojson a = ojson::array();                                              \
    for (const Custom& c : r.Name().ToArray()) a.push_back(customJSON(c)); \
    j[#name] = std::move(a);                                               \
  }
  FLX_RECORD_FIELDS(J_SCALAR, J_BOOL, J_TEXT, J_DATA, J_LIST)
#undef J_SCALAR
#undef J_BOOL
#undef J_TEXT
#undef J_DATA
#undef J_LIST
  return dumpJSON(j);
}

std::string ToText(const Custom& c) {
  std::string out;
  customText(out, c);
  return out;
}

std::string ToText(const FLX& r) {
  std::string out = "(";
  bool first = true;
  auto field = [&](const char* name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += " = ";
  };
#define T_SCALAR(T, Name, name, off) field(#name), out += std::to_string(r.Name());
#define T_BOOL(Name, name, bit) field(#name), out += r.Name() ? "true" : "false";
#define T_TEXT(Name, name, slot) field(#name), quote(out, r.Name##Bytes());
#define T_DATA(Name, name, slot) field(#name), hex(out, r.Name());
#define T_LIST(Name, name, slot)                 \
  {                                              \
    field(#name);                                \
    out += '[';                                  \
    bool f = true;                               \
    for (const Custom& c : r.Name().ToArray()) { \
      if (!f) out += ", ";                       \
      f = false;                                 \
      customText(out, c);                        \
    }                                            \
    out += ']';                                  \
  }
  FLX_RECORD_FIELDS(T_SCALAR, T_BOOL, T_TEXT, T_DATA, T_LIST)
#undef T_SCALAR
#undef T_BOOL
#undef T_TEXT
#undef T_DATA
#undef T_LIST
  out += ')';
  return out;
}

}  // namespace flx::record
