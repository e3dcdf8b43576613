// One BGP proxy feed line: decoded by both forms, expanded, and applied to a route table, whose
// lookups then answer for the announced prefixes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "enrich/bgp/bgp.h"
#include "enrich/bgp/feed_line.h"

using namespace flx::enrich::bgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static flx::runtime::Logger quiet(flx::runtime::Level::Off);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  BGPAdvert a;
  if (DecodeLine(in, a)) return 0;
  if (UnmarshalIPs(a)) return 0;
  BGP b(quiet, 1, nullptr);
  b.ApplyLine(a);
  for (const auto& [nh, l] : a.AnnounceIPs()) {
    for (const auto& p : l) (void)b.RouteRPKI(p);
  }
  std::set<std::string> withdrawn;
  for (const auto& e : a.Withdraw.IPL3VPN) withdrawn.insert(e.ExtPrefixText());
  for (const auto& [nh, l] : a.Announce.IPL3VPN) {
    for (const auto& e : l) {
      if (withdrawn.count(e.ExtPrefixText())) continue;
      uint32_t ip = uint32_t(e.extNLRI[12]) << 24 | uint32_t(e.extNLRI[13]) << 16 |
                    uint32_t(e.extNLRI[14]) << 8 | e.extNLRI[15];
      uint64_t rd = 0;
      for (int i = 0; i < 8; i++) rd = rd << 8 | e.extNLRI[i];
      if (!b.LookupVrfRoute(rd, ip)) __builtin_trap();  // every completed entry is found
    }
  }
  b.ClearRIB();
  if (b.Routes() != 0 || b.VrfRoutes() != 0 || b.SrRoutes() != 0) __builtin_trap();
  return 0;
}
