#include "runtime/ip_text.h"

#include <cstdio>
#include <cstring>

namespace flx::runtime {

namespace {
constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::string IPv4Text(const uint8_t* b) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return std::string(buf, static_cast<size_t>(n));
}

std::string IPv6Text(const uint8_t* b) {
  if (std::memcmp(b, V4_MAPPED_PREFIX, 12) == 0) return "::ffff:" + IPv4Text(b + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal runs.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(39);
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace flx::runtime
