#include "active/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "runtime/json_tree.h"

namespace flx::active {

namespace {

// A value other than an object or an array.
void writeLeaf(std::string& out, const nlohmann::json& v) {
  if (v.type() == nlohmann::json::value_t::number_float) {
    double f = v.get<double>();
    if (!std::isfinite(f)) {
      out += "null";
      return;
    }
    AppendJSONNumber(out, f);
    return;
  }
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeKey(std::string& out, const std::string& key) { out += nlohmann::json(key).dump(); }

}  // namespace

void AppendJSONNumber(std::string& out, double f) {
  if (f < 0) {
    f = -f;
    // A value that rounds to zero is written without its sign.
    if (f > 83886079 || uint64_t(f * 1e6 + 0.5) != 0) out += '-';
  }
  if (f > 83886079) {
    // The shortest text that reads back as the same number; exponent form from 1e21 on.
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, f,
                           f < 1e21 ? std::chars_format::fixed : std::chars_format::scientific);
    out.append(b, r.ptr);
    return;
  }
  constexpr uint64_t exp = 1000000;
  const uint64_t l = uint64_t(f * double(exp) + 0.5);
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, l / exp);
  out.append(b, r.ptr);
  uint64_t frac = l % exp;
  if (frac == 0) return;
  out += '.';
  int digits = 6;
  while (frac % 10 == 0) {
    frac /= 10;
    digits--;
  }
  r = std::to_chars(b, b + sizeof b, frac);
  out.append(size_t(digits) - size_t(r.ptr - b), '0');
  out.append(b, r.ptr);
}

std::string MarshalJSON(const nlohmann::json& v) {
  std::string out;
  runtime::AppendJSONTree(out, v, writeKey, writeLeaf);
  return out;
}

runtime::Result<nlohmann::json> UnmarshalJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return runtime::Error("json: cannot parse the document");
  return j;
}

}  // namespace flx::active
