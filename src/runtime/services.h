// Static, read-only lookup tables built into the binary: service names by port and protocol,
// the custom columns of interface counters and device metrics, and the value type of each flow
// column. Nothing here changes after start, so readers take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace flx::runtime {

// A service's key: the transport port (0 for an entry that names an IP protocol) and the IP
// protocol number.
struct Port {
  int64_t Number = 0;
  int64_t Protocol = 0;
  friend bool operator==(const Port&, const Port&) = default;
  friend auto operator<=>(const Port& a, const Port& b) {
    if (auto c = a.Protocol <=> b.Protocol; c != 0) return c;
    return a.Number <=> b.Number;
  }
};

struct ServiceEntry {
  Port port;
  std::string_view name;
};

// The name of the service on (port, protocol); port 0 names the IP protocol itself.
std::optional<std::string_view> ServiceName(int64_t port, int64_t protocol);
// Every entry, sorted by protocol, then port (built on first use).
std::span<const ServiceEntry> Services();

// Interface-counter and device-metric names to the custom column that carries them.
const std::map<std::string, std::string, std::less<>>& AppCols();
// Flow-column names to the name of their value type ("uint32", "addr", ...).
const std::map<std::string, std::string, std::less<>>& Formats();

}  // namespace flx::runtime
