// Shared by the exposition tests: the device dictionary they assume and a one-line description
// of a record (its non-zero fields and its custom columns by name).
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "flow/columns.h"
#include "record/flx.h"

namespace flx::telemetry::expo::test {

inline flow::ColumnMap DictionaryColumns() {
  flow::ColumnMap m{{"APP_PROTOCOL", 1}, {"INET_00", 400}, {"INET_01", 401}};
  char b[16];
  for (int i = 0; i <= 8; i++) snprintf(b, sizeof(b), "INT%02d", i), m[b] = 100 + i;
  for (int i = 0; i <= 9; i++) snprintf(b, sizeof(b), "INT64_%02d", i), m[b] = 200 + i;
  for (int i = 0; i <= 14; i++) snprintf(b, sizeof(b), "STR%02d", i), m[b] = 300 + i;
  return m;
}

inline std::string Describe(const record::FLX& r) {
  static const std::map<uint32_t, std::string> names = [] {
    std::map<uint32_t, std::string> n;
    for (const auto& [k, v] : DictionaryColumns()) n[v] = k;
    return n;
  }();
  std::string s;
  auto f = [&](const char* n, uint64_t v) {
    if (v) s += std::string(n) + "=" + std::to_string(v) + " ";
  };
  f("ts", uint64_t(r.Timestamp()));
  f("in_bytes", r.InBytes());
  f("in_pkts", r.InPkts());
  f("out_bytes", r.OutBytes());
  f("out_pkts", r.OutPkts());
  f("protocol", r.Protocol());
  f("sample_rate", r.SampleRate());
  f("input_port", r.InputPort());
  f("output_port", r.OutputPort());
  f("tos", r.Tos());
  f("src_as", r.SrcAs());
  f("l4_dst_port", r.L4DstPort());
  f("vlan_in", r.VlanIn());
  if (r.Ipv4SrcAddr()) {
    uint32_t a = htonl(r.Ipv4SrcAddr());
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof(t));
    s += std::string("v4src=") + t + " ";
  }
  if (r.Ipv6DstAddr().size() == 16) {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, r.Ipv6DstAddr().data(), t, sizeof(t));
    s += std::string("v6dst=") + t + " ";
  }
  if (!r.SampleAdj()) s += "!adj ";
  std::map<std::string, std::string> cols;
  for (const record::Custom& c : r.Custom().ToArray()) {
    auto it = names.find(c.Id());
    std::string n = it == names.end() ? std::to_string(c.Id()) : it->second;
    record::CustomValue v = c.Value();
    switch (v.Which()) {
      case record::CustomValue_Which::UINT32_VAL:
        cols[n] = "u32:" + std::to_string(v.Uint32Val());
        break;
      case record::CustomValue_Which::UINT64_VAL:
        cols[n] = "u64:" + std::to_string(v.Uint64Val());
        break;
      case record::CustomValue_Which::STR_VAL:
        cols[n] = "str:" + v.StrVal();
        break;
      case record::CustomValue_Which::ADDR_VAL: {
        record::Bytes a = v.AddrVal();
        char t[INET6_ADDRSTRLEN] = "?";
        if (a.size() == 17 && a[0] == 4) inet_ntop(AF_INET, a.data() + 1, t, sizeof(t));
        if (a.size() == 17 && a[0] == 6) inet_ntop(AF_INET6, a.data() + 1, t, sizeof(t));
        cols[n] = "addr" + std::to_string(a.empty() ? 0 : a[0]) + ":" + t;
        break;
      }
      default:
        cols[n] = "other";
    }
  }
  for (const auto& [k, v] : cols) s += k + "=" + v + " ";
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace flx::telemetry::expo::test
