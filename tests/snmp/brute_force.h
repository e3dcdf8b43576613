// A resolver of interface rows written the plain way, to check the interface tables against:
// every IPv4 prefix of every row in order, and for an address the most specific covering prefix.
#pragma once

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include "sqlrelay/types.h"

namespace flx::snmptest {

inline uint32_t v4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The lookup written the plain way: every prefix added, in order, and for an address the most
// specific covering prefix, the first added among equals; a prefix text stands for the last row
// that added it.
struct BruteForce {
  struct Entry {
    uint32_t net, len;
    std::string text;
  };
  std::vector<Entry> entries;
  std::map<std::string, const sqlrelay::Interface*> rowOf;
  explicit BruteForce(const std::vector<sqlrelay::Interface>& rows) {
    for (const sqlrelay::Interface& r : rows) {
      std::vector<std::pair<std::string, std::string>> lists = {{r.Addr_.Address, r.Addr_.Netmask}};
      for (const auto& a : r.AliasAddr) lists.push_back({a.Address, a.Netmask});
      for (const auto& [addr, mask] : lists) {
        if (addr.empty() || mask.empty()) continue;
        const uint32_t a = v4(addr.c_str()), m = v4(mask.c_str());
        const uint32_t len = uint32_t(__builtin_popcount(m));
        for (uint32_t l : {len, 32u}) {
          const uint32_t keep = l == 0 ? 0 : ~uint32_t(0) << (32 - l);
          std::string text = addr + "/" + std::to_string(l);
          entries.push_back({a & keep, l, text});
          rowOf[text] = &r;
        }
      }
    }
  }
  const sqlrelay::Interface* find(uint32_t addr) const {
    const Entry* best = nullptr;
    for (const Entry& e : entries) {
      const uint32_t keep = e.len == 0 ? 0 : ~uint32_t(0) << (32 - e.len);
      if ((addr & keep) != e.net) continue;
      if (!best || e.len > best->len) best = &e;
    }
    return best ? rowOf.at(best->text) : nullptr;
  }
};

}  // namespace flx::snmptest
