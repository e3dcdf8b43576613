// Random geo ranges for comparing the packed table with an independent reader: non-overlapping
// CIDR networks (IPv4 below 224.0.0.0, IPv6 in 2000::/3) with codes, and the same set as the
// geo CSV (gaps closed by rows with zero codes) and as the MaxMind DB writer's input.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "prefix/address.h"

namespace flx::prefix::geotest {

struct Net {
  std::array<uint8_t, 16> start{};  // 16 bytes for IPv6; IPv4 in the first 4
  bool v4 = true;
  int len = 0;
  std::string country;
  uint16_t region = 0;
  uint32_t city = 0;
};

inline std::string Text(const std::array<uint8_t, 16>& a, bool v4) {
  if (v4)
    return FormatIPv4(uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3]);
  return FormatIPv6(std::span<const uint8_t, 16>(a.data(), 16));
}

// start + 2^(width - len): the first address after the network (false on overflow).
inline bool After(const Net& n, std::array<uint8_t, 16>* out) {
  const int width = n.v4 ? 32 : 128;
  *out = n.start;
  int bit = width - n.len;  // add 1 << bit
  int byte = (width / 8) - 1 - bit / 8;
  int carry = 1 << (bit % 8);
  for (int i = byte; i >= 0 && carry; i--) {
    int v = (*out)[i] + carry;
    (*out)[i] = static_cast<uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  return carry == 0;
}

inline std::vector<Net> RandomNets(int n4, int n6, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Net> out;
  auto codes = [&](Net& x) {
    x.country = {static_cast<char>('A' + rng() % 26), static_cast<char>('A' + rng() % 26)};
    x.region = static_cast<uint16_t>(1 + rng() % 65535);
    x.city = static_cast<uint32_t>(1 + rng() % 0xfffffffeu);
  };
  std::vector<Net> v4, v6;
  for (int i = 0; i < n4; i++) {
    Net x;
    x.len = 12 + static_cast<int>(rng() % 17);  // /12 to /28
    uint32_t a = static_cast<uint32_t>(rng() % 0xe0000000u) & (~0u << (32 - x.len));
    for (int b = 0; b < 4; b++) x.start[b] = static_cast<uint8_t>(a >> (24 - 8 * b));
    codes(x);
    v4.push_back(x);
  }
  for (int i = 0; i < n6; i++) {
    Net x;
    x.v4 = false;
    x.len = 24 + static_cast<int>(rng() % 41);  // /24 to /64
    uint64_t hi = (rng() & 0x1fffffffffffffffull) | 0x2000000000000000ull;
    hi &= ~0ull << (64 - x.len);
    for (int b = 0; b < 8; b++) x.start[b] = static_cast<uint8_t>(hi >> (56 - 8 * b));
    codes(x);
    v6.push_back(x);
  }
  // Sorted, and each network that overlaps the one kept before it dropped.
  for (auto* set : {&v4, &v6}) {
    std::sort(set->begin(), set->end(), [](const Net& a, const Net& b) {
      return a.start < b.start || (a.start == b.start && a.len < b.len);
    });
    std::array<uint8_t, 16> end{};
    bool have = false;
    for (const Net& x : *set) {
      if (have && x.start < end) continue;
      std::array<uint8_t, 16> e;
      if (!After(x, &e)) continue;
      out.push_back(x);
      end = e;
      have = true;
    }
  }
  return out;
}

// The CSV: each network, then a zero row where the next network does not start right after it.
inline std::string CSV(const std::vector<Net>& nets) {
  std::string s = "network,geoname_id,city,region\n";
  for (std::size_t i = 0; i < nets.size(); i++) {
    const Net& x = nets[i];
    uint32_t country =
        static_cast<uint8_t>(x.country[0]) * 256u + static_cast<uint8_t>(x.country[1]);
    s += Text(x.start, x.v4) + "/" + std::to_string(x.len) + "," + std::to_string(country) + "," +
         std::to_string(x.city) + "," + std::to_string(x.region) + "\n";
    std::array<uint8_t, 16> e;
    After(x, &e);
    bool next = i + 1 < nets.size() && nets[i + 1].v4 == x.v4 && nets[i + 1].start == e;
    if (!next) s += Text(e, x.v4) + (x.v4 ? "/32" : "/128") + ",0,0,0\n";
  }
  return s;
}

inline std::string TSV(const std::vector<Net>& nets) {
  std::string s;
  for (const Net& x : nets) {
    s += Text(x.start, x.v4) + "/" + std::to_string(x.len) + "\t" + x.country + "\t" +
         std::to_string(x.region) + "\t" + std::to_string(x.city) + "\n";
  }
  return s;
}

}  // namespace flx::prefix::geotest
