#include "runtime/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace flx::runtime {
namespace {

struct Lookup {
  int64_t port;
  int64_t protocol;
  const char* name;  // nullptr: no entry
};

TEST(ServiceTable, LooksUpKnownAndUnknownPorts) {
  const Lookup cases[] = {
      {22, 6, "ssh"},          {53, 17, "domain"},     {80, 6, "http"},
      {80, 17, "http"},        {111, 6, "rpcbind"},    {135, 6, "msrpc"},
      {161, 17, "snmp"},       {179, 6, "bgp"},        {443, 6, "https"},
      {1025, 6, "NFS-or-IIS"}, {2055, 17, "iop"},      {3128, 6, "squid-http"},
      {4739, 17, "ipfix"},     {5900, 6, "vnc"},       {6343, 17, "sflow"},
      {8080, 6, "http-proxy"}, {8080, 17, "http-alt"}, {9995, 17, "palace-4"},
      {0, 1, "ICMP"},          {0, 58, "IPv6-ICMP"},   {0, 132, "SCTP"},
      {0, 240, "240"},         {40010, 17, nullptr},   {4, 6, nullptr},  // named "unknown"
      {22, 1, nullptr},        {0, 6, nullptr},        {-1, 6, nullptr},
      {80, 99, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << "/" << c.protocol);
    auto got = ServiceName(c.port, c.protocol);
    if (c.name == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.name);
    }
  }
}

// Every tcp, udp and sctp line of the nmap-services file the table was built from (names
// "unknown" aside; the first line for a port and protocol wins) is found under its own name, and
// the table holds nothing else on a transport port.
TEST(ServiceTable, FindsEveryTransportEntryOfTheFileItWasBuiltFrom) {
  std::ifstream in(FLX_NMAP_SERVICES);
  ASSERT_TRUE(in) << FLX_NMAP_SERVICES;
  const std::map<std::string, int64_t> protocols = {{"tcp", 6}, {"udp", 17}, {"sctp", 132}};
  std::map<std::pair<int64_t, int64_t>, std::string> want;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name, portProto;
    if (!(fields >> name >> portProto)) continue;
    const auto slash = portProto.find('/');
    ASSERT_NE(slash, std::string::npos) << line;
    auto proto = protocols.find(portProto.substr(slash + 1));
    if (proto == protocols.end() || name == "unknown") continue;
    want.emplace(std::pair{std::stoll(portProto.substr(0, slash)), proto->second}, name);
  }
  ASSERT_GT(want.size(), 1000u);
  for (const auto& [key, name] : want) {
    auto got = ServiceName(key.first, key.second);
    ASSERT_TRUE(got.has_value()) << key.first << "/" << key.second;
    EXPECT_EQ(*got, name) << key.first << "/" << key.second;
  }
  size_t transport = 0;
  for (const auto& e : Services()) transport += e.port.Number != 0;
  EXPECT_EQ(transport, want.size());
}

TEST(ServiceTable, NamesEveryIpProtocolOnPortZero) {
  const std::pair<int64_t, const char*> rows[] = {
      {0, "HOPOPT"},   {1, "ICMP"},   {2, "IGMP"},     {4, "IPv4"},   {8, "EGP"},
      {9, "IGP"},      {20, "HMP"},   {31, "MFE-NSP"}, {40, "IL"},    {41, "IPv6"},
      {46, "RSVP"},    {47, "GRE"},   {50, "ESP"},     {51, "AH"},    {58, "IPv6-ICMP"},
      {97, "ETHERIP"}, {103, "PIM"},  {104, "ARIS"},   {105, "SCPS"}, {112, "VRRP"},
      {115, "L2TP"},   {132, "SCTP"}, {240, "240"},
  };
  for (const auto& [protocol, name] : rows) {
    auto got = ServiceName(0, protocol);
    ASSERT_TRUE(got.has_value()) << protocol;
    EXPECT_EQ(*got, name) << protocol;
  }
  std::vector<std::pair<int64_t, std::string_view>> table;
  for (const auto& e : Services()) {
    if (e.port.Number == 0) table.emplace_back(e.port.Protocol, e.name);
  }
  ASSERT_EQ(table.size(), std::size(rows));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first, rows[i].first);
    EXPECT_EQ(table[i].second, rows[i].second);
  }
}

TEST(ServiceTable, EntriesAreSortedUniqueAndLimitedToKnownProtocols) {
  const auto all = Services();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.port < b.port; }));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.port == b.port; }),
            all.end());
  std::set<int64_t> transport;
  for (const auto& e : all) {
    EXPECT_NE(e.name, "unknown");
    EXPECT_FALSE(e.name.empty());
    if (e.port.Number != 0) {
      transport.insert(e.port.Protocol);
      EXPECT_GE(e.port.Number, 1);
      EXPECT_LE(e.port.Number, 65535);
    }
  }
  EXPECT_EQ(transport, (std::set<int64_t>{6, 17, 132}));
}

TEST(AppColsTable, SharesColumnsBetweenCountersAndDeviceMetrics) {
  const auto& cols = AppCols();
  const std::pair<const char*, const char*> cases[] = {
      {"ifHCInOctets", "INT64_00"},        {"DM_cpu", "INT64_00"},    {"ifInErrors", "INT00"},
      {"ifHCInBroadcastPkts", "INT64_09"}, {"DM_component", "STR01"}, {"DM_uptime", "INT64_05"},
      {"ifOutDiscards", "INT64_05"},       {"DM_error", "STR00"},
  };
  for (const auto& [metric, column] : cases) {
    auto it = cols.find(metric);
    ASSERT_NE(it, cols.end()) << metric;
    EXPECT_EQ(it->second, column) << metric;
  }
  EXPECT_EQ(cols.find("ifhcinoctets"), cols.end());
}

TEST(FormatsTable, MapsColumnsToTheirValueTypes) {
  const auto& f = Formats();
  const std::pair<const char*, const char*> cases[] = {
      {"CTIMESTAMP", "int64"},     {"IN_BYTES", "uint64"},
      {"DST_ETH_MAC", "uint64"},   {"SAMPLE_RATE", "uint32"},
      {"DST_THIRD_ASN", "uint32"}, {"SAMPLEDPKTSIZE_100", "uint16"},
      {"PROTOCOL", "byte"},        {"FLOW_TAGS", "string"},
      {"INET_DST_ADDR", "addr"},   {"INET_DST_ROUTE_PREFIX", "addr"},
  };
  for (const auto& [column, type] : cases) {
    auto it = f.find(column);
    ASSERT_NE(it, f.end()) << column;
    EXPECT_EQ(it->second, type) << column;
  }
  std::set<std::string> types;
  for (const auto& [column, type] : f) types.insert(type);
  EXPECT_EQ(types, (std::set<std::string>{"int64", "uint64", "uint32", "uint16", "byte", "string",
                                          "addr"}));
  EXPECT_EQ(f.size(), 54u);
}

}  // namespace
}  // namespace flx::runtime
