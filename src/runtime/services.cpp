#include "runtime/services.h"

#include <algorithm>
#include <vector>

#include "runtime/services_table.h"

namespace flx::runtime {
namespace {

using namespace servicedetail;

std::string_view nameAt(size_t i) {
  return {SERVICE_NAMES + SERVICE_NAME_OFFSETS[i],
          SERVICE_NAME_OFFSETS[i + 1] - SERVICE_NAME_OFFSETS[i]};
}

}  // namespace

std::span<const ServiceEntry> Services() {
  static const std::vector<ServiceEntry> ALL = [] {
    std::vector<ServiceEntry> v;
    v.reserve(SERVICE_COUNT);
    for (size_t i = 0; i < SERVICE_COUNT; ++i) {
      const uint32_t key = SERVICE_KEYS[i];
      v.push_back({Port{key & 0xffff, key >> 16}, nameAt(i)});
    }
    return v;
  }();
  return ALL;
}

std::optional<std::string_view> ServiceName(int64_t port, int64_t protocol) {
  if (port < 0 || port > 0xffff || protocol < 0 || protocol > 0xffff) return std::nullopt;
  const uint32_t key = static_cast<uint32_t>(protocol) << 16 | static_cast<uint32_t>(port);
  const uint32_t* end = SERVICE_KEYS + SERVICE_COUNT;
  const uint32_t* it = std::lower_bound(SERVICE_KEYS, end, key);
  if (it == end || *it != key) return std::nullopt;
  return nameAt(static_cast<size_t>(it - SERVICE_KEYS));
}

const std::map<std::string, std::string, std::less<>>& AppCols() {
  static const std::map<std::string, std::string, std::less<>> APP_COLS = {
      {"ifHCInOctets", "INT64_00"},
      {"ifHCInUcastPkts", "INT64_01"},
      {"ifHCOutOctets", "INT64_02"},
      {"ifHCOutUcastPkts", "INT64_03"},
      {"ifInErrors", "INT00"},
      {"ifOutErrors", "INT01"},
      {"ifInDiscards", "INT64_04"},
      {"ifOutDiscards", "INT64_05"},
      {"ifHCOutMulticastPkts", "INT64_06"},
      {"ifHCOutBroadcastPkts", "INT64_07"},
      {"ifHCInMulticastPkts", "INT64_08"},
      {"ifHCInBroadcastPkts", "INT64_09"},
      {"DM_error", "STR00"},
      {"DM_component", "STR01"},
      {"DM_cpu", "INT64_00"},
      {"DM_memory_total", "INT64_01"},
      {"DM_memory_used", "INT64_02"},
      {"DM_memory_free", "INT64_03"},
      {"DM_memory_utilization", "INT64_04"},
      {"DM_uptime", "INT64_05"},
  };
  return APP_COLS;
}

const std::map<std::string, std::string, std::less<>>& Formats() {
  static const std::map<std::string, std::string, std::less<>> FORMATS = [] {
    // One line per value type: the type, then its columns, blank-separated.
    static constexpr std::string_view GROUPS[] = {
        "int64 CTIMESTAMP",
        "uint64 IN_BYTES IN_PKTS OUT_BYTES OUT_PKTS SRC_ETH_MAC DST_ETH_MAC",
        "uint32 DST_MAC DST_AS SRC_AS VLAN_IN VLAN_OUT SRC_MAC TCP_RETRANSMIT SAMPLE_RATE "
        "DEVICE_ID "
        "SRC_GEO_REGION DST_GEO_REGION SRC_GEO_CITY DST_GEO_CITY INPUT_PORT OUTPUT_PORT "
        "SRC_NEXTHOP_AS DST_NEXTHOP_AS SRC_SECOND_ASN DST_SECOND_ASN SRC_THIRD_ASN DST_THIRD_ASN",
        "uint16 L4_DST_PORT L4_SRC_PORT SRC_GEO DST_GEO TCP_FLAGS DEFAULT_COLUMN TOS "
        "SAMPLEDPKTSIZE SAMPLEDPKTSIZE_100",
        "byte PROTOCOL INET_FAMILY SRC_ROUTE_LENGTH DST_ROUTE_LENGTH",
        "string SRC_FLOW_TAGS DST_FLOW_TAGS FLOW_TAGS SRC_BGP_ASPATH SRC_BGP_COMMUNITY "
        "DST_BGP_ASPATH DST_BGP_COMMUNITY",
        "addr INET_DST_ADDR INET_SRC_ADDR INET_SRC_NEXT_HOP INET_DST_NEXT_HOP "
        "INET_SRC_ROUTE_PREFIX INET_DST_ROUTE_PREFIX",
    };
    std::map<std::string, std::string, std::less<>> m;
    for (std::string_view line : GROUPS) {
      const auto sp = line.find(' ');
      const std::string type(line.substr(0, sp));
      for (size_t pos = sp + 1; pos < line.size();) {
        auto next = line.find(' ', pos);
        if (next == std::string_view::npos) next = line.size();
        m.emplace(std::string(line.substr(pos, next - pos)), type);
        pos = next + 1;
      }
    }
    return m;
  }();
  return FORMATS;
}

}  // namespace flx::runtime
