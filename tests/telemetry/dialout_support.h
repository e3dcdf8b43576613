// Shared by the dial-out tests and benchmarks: device messages written with the generated code of
// proto/dialout, and a record read back as its fields and its custom entries by column name.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dialout/junos_telemetry.pb.h"
#include "dialout/xr_telemetry.pb.h"
#include "flow/columns.h"
#include "record/flx.h"
#include "telemetry/st/formats.h"

namespace flx::telemetry::st::test {

namespace jn = flx::dialout::junos;
namespace xr = flx::dialout::xr;

// APP_PROTOCOL, INT00..INT08 and INT64_00..INT64_09, with ids far from the table's order.
inline flow::ColumnMap DialoutColumns() {
  flow::ColumnMap m{{"APP_PROTOCOL", 1}};
  char b[16];
  for (int i = 0; i <= 8; i++) snprintf(b, sizeof(b), "INT%02d", i), m[b] = 100 + i;
  for (int i = 0; i <= 9; i++) snprintf(b, sizeof(b), "INT64_%02d", i), m[b] = 200 + i;
  return m;
}

// One physical interface of a Port message; counters as their raw (cumulative) values. The
// fields after the name may be left out.
struct PortIfc {
  PortIfc(std::string n, uint32_t i = 0, Counters r = {}, std::string d = "", uint32_t s = 0)
      : name(std::move(n)), index(i), raw(r), description(std::move(d)), speed(s) {}
  std::string name;
  uint32_t index = 0;  // 0: no snmp_if_index
  Counters raw{};
  std::string description;
  uint32_t speed = 0;
};

inline void FillPort(jn::Port* port, const std::vector<PortIfc>& ifcs) {
  for (const PortIfc& i : ifcs) {
    jn::InterfaceInfos* e = port->add_interface_stats();
    e->set_if_name(i.name);
    if (i.index) e->set_snmp_if_index(i.index);
    if (!i.description.empty()) e->set_if_description(i.description);
    if (i.speed) e->set_ifhighspeed(i.speed);
    auto* in = e->mutable_ingress_stats();
    in->set_if_octets(i.raw[IN_OCTETS]);
    in->set_if_uc_pkts(i.raw[IN_UCAST]);
    in->set_if_mc_pkts(i.raw[IN_MCAST]);
    in->set_if_bc_pkts(i.raw[IN_BCAST]);
    auto* out = e->mutable_egress_stats();
    out->set_if_octets(i.raw[OUT_OCTETS]);
    out->set_if_uc_pkts(i.raw[OUT_UCAST]);
    out->set_if_mc_pkts(i.raw[OUT_MCAST]);
    out->set_if_bc_pkts(i.raw[OUT_BCAST]);
    e->mutable_ingress_errors()->set_if_errors(i.raw[IN_ERRORS]);
    e->mutable_ingress_errors()->set_if_discards(i.raw[IN_DISCARDS]);
    e->mutable_egress_errors()->set_if_errors(i.raw[OUT_ERRORS]);
    e->mutable_egress_errors()->set_if_discards(i.raw[OUT_DISCARDS]);
  }
}

inline jn::TelemetryStream JunosStream(const std::string& systemId,
                                       const std::string& sensor = "/junos/interfaces/") {
  jn::TelemetryStream t;
  t.set_system_id(systemId);
  t.set_sensor_name(sensor);
  t.set_sequence_number(1);
  return t;
}

inline jn::JuniperNetworksSensors* Juniper(jn::TelemetryStream& t) {
  return t.mutable_enterprise()->MutableExtension(jn::juniperNetworks);
}

inline std::string JunosPort(const std::string& systemId, const std::vector<PortIfc>& ifcs) {
  jn::TelemetryStream t = JunosStream(systemId);
  FillPort(Juniper(t)->MutableExtension(jn::jnpr_interface_ext), ifcs);
  return t.SerializeAsString();
}

// One logical interface: the cumulative counts of each direction.
struct LogicalIfc {
  std::string name;
  uint32_t index = 0;
  uint64_t inPackets = 0, inOctets = 0, inUcast = 0, inMcast = 0;
  uint64_t outPackets = 0, outOctets = 0, outUcast = 0, outMcast = 0;
};

inline std::string JunosLogical(const std::string& systemId, const std::vector<LogicalIfc>& ifcs) {
  jn::TelemetryStream t = JunosStream(systemId, "/junos/logical/");
  jn::LogicalPort* lp = Juniper(t)->MutableExtension(jn::jnprLogicalInterfaceExt);
  for (const LogicalIfc& i : ifcs) {
    jn::LogicalInterfaceInfo* e = lp->add_interface_info();
    e->set_if_name(i.name);
    if (i.index) e->set_snmp_if_index(i.index);
    auto* in = e->mutable_ingress_stats();
    in->set_if_packets(i.inPackets);
    in->set_if_octets(i.inOctets);
    in->set_if_ucast_packets(i.inUcast);
    in->set_if_mcast_packets(i.inMcast);
    auto* out = e->mutable_egress_stats();
    out->set_if_packets(i.outPackets);
    out->set_if_octets(i.outOctets);
    out->set_if_ucast_packets(i.outUcast);
    out->set_if_mcast_packets(i.outMcast);
  }
  return t.SerializeAsString();
}

// One row of the generic-counters model.
struct XRIfc {
  std::string name;
  Counters raw{};
};

inline std::string XRGeneric(const std::vector<XRIfc>& ifcs,
                             const std::string& path = std::string(XR_GENERIC_COUNTERS_PATH)) {
  xr::Telemetry t;
  t.set_node_id_str("xr-1");
  t.set_subscription_id_str("sub");
  t.set_encoding_path(path);
  t.set_msg_timestamp(1700000000000);
  for (const XRIfc& i : ifcs) {
    xr::TelemetryRowGPB* row = t.mutable_data_gpb()->add_row();
    xr::ifstatsbag_generic_KEYS k;
    k.set_interface_name(i.name);
    row->set_keys(k.SerializeAsString());
    xr::ifstatsbag_generic c;
    c.set_packets_received(i.raw[IN_UCAST]);
    c.set_bytes_received(i.raw[IN_OCTETS]);
    c.set_packets_sent(i.raw[OUT_UCAST]);
    c.set_bytes_sent(i.raw[OUT_OCTETS]);
    c.set_multicast_packets_received(i.raw[IN_MCAST]);
    c.set_broadcast_packets_received(i.raw[IN_BCAST]);
    c.set_multicast_packets_sent(i.raw[OUT_MCAST]);
    c.set_broadcast_packets_sent(i.raw[OUT_BCAST]);
    c.set_input_errors(uint32_t(i.raw[IN_ERRORS]));
    c.set_output_errors(uint32_t(i.raw[OUT_ERRORS]));
    c.set_input_queue_drops(uint32_t(i.raw[IN_DISCARDS]));
    c.set_output_queue_drops(uint32_t(i.raw[OUT_DISCARDS]));
    row->set_content(c.SerializeAsString());
  }
  return t.SerializeAsString();
}

// Counters with counter c at base + c (so every column differs).
inline Counters Ramp(uint64_t base) {
  Counters c{};
  for (size_t i = 0; i < c.size(); i++) c[i] = base + i;
  return c;
}

// A record's custom entries by column name, each as "u32:N" or "u64:N".
inline std::map<std::string, std::string> Columns(const record::FLX& r) {
  static const std::map<uint32_t, std::string> names = [] {
    std::map<uint32_t, std::string> n;
    for (const auto& [k, v] : DialoutColumns()) n[v] = k;
    return n;
  }();
  std::map<std::string, std::string> out;
  record::Custom_List l = r.Custom();
  for (uint32_t i = 0; i < l.Len(); i++) {
    record::CustomValue v = l.At(i).Value();
    auto it = names.find(l.At(i).Id());
    std::string name = it == names.end() ? "id" + std::to_string(l.At(i).Id()) : it->second;
    out[name] = v.Which() == record::CustomValue_Which::UINT32_VAL
                    ? "u32:" + std::to_string(v.Uint32Val())
                    : "u64:" + std::to_string(v.Uint64Val());
  }
  return out;
}

}  // namespace flx::telemetry::st::test
