// A mask file of the size a large customer gives the masker (header "24,48", then prefixes, one
// in ten an exclusion), for the benchmarks that run the masker: half of the prefixes cut out of
// the sources flowgen draws (10.0.0.0/8), a quarter out of its destinations (172.16.0.0/12), the
// rest elsewhere, with a few IPv6 prefixes. The same file for the same count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace flx::bench {

inline std::filesystem::path WriteMaskFile(const std::string& name, int prefixes) {
  auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream out(path);
  out << "24,48\n";
  std::mt19937 rng(11);
  for (int i = 0; i < prefixes; i++) {
    if (i % 100 == 99) {
      out << "2001:db8:" << std::hex << (rng() & 0xffff) << std::dec << "::/" << 32 + rng() % 33
          << "\n";
      continue;
    }
    const uint32_t len = 12 + rng() % 17;  // /12 to /28
    uint32_t base = rng();
    if (i % 4 < 2) {
      base = 0x0A000000u | (base & 0x00FFFFFFu);
    } else if (i % 4 == 2) {
      base = 0xAC100000u | (base & 0x000FFFFFu);
    }
    base &= ~uint32_t{0} << (32 - len);
    out << (i % 10 == 9 ? "!" : "") << (base >> 24) << '.' << ((base >> 16) & 255) << '.'
        << ((base >> 8) & 255) << '.' << (base & 255) << '/' << len << "\n";
  }
  return path;
}

}  // namespace flx::bench
