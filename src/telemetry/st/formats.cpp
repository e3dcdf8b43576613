#include "telemetry/st/formats.h"

namespace flx::telemetry::st {
namespace {

// Reads every field of a message, handing each to `fn`, which returns the error of a nested
// message it reads (None to go on).
template <typename Fn>
WireError eachField(Bytes b, Fn&& fn) {
  WireReader r(b);
  Field f;
  while (r.Next(f)) {
    WireError e = fn(f);
    if (e != WireError::None) return e;
  }
  return r.err();
}

bool is(const Field& f, uint32_t number, uint8_t type) {
  return f.number == number && f.type == type;
}

// ---- Junos ----

// InterfaceStats (physical): if_octets 1, if_uc_pkts 2, if_mc_pkts 3, if_bc_pkts 4.
WireError portStats(Bytes b, Counters& raw, Counter octets, Counter uc, Counter mc, Counter bc) {
  return eachField(b, [&](const Field& f) {
    if (f.type != VARINT) return WireError::None;
    switch (f.number) {
      case 1:
        raw[octets] = f.value;
        break;
      case 2:
        raw[uc] = f.value;
        break;
      case 3:
        raw[mc] = f.value;
        break;
      case 4:
        raw[bc] = f.value;
        break;
    }
    return WireError::None;
  });
}

// Ingress/EgressInterfaceErrors: if_errors 1, if_discards 2.
WireError portErrors(Bytes b, Counters& raw, Counter errors, Counter discards) {
  return eachField(b, [&](const Field& f) {
    if (f.type != VARINT) return WireError::None;
    if (f.number == 1) raw[errors] = f.value;
    if (f.number == 2) raw[discards] = f.value;
    return WireError::None;
  });
}

// InterfaceInfos: if_name 1, snmp_if_index 2, if_description 3, ifHighSpeed 4, ingress_stats 5,
// egress_stats 6, ingress_errors 7, egress_errors 8.
WireError portEntry(Bytes b, JunosInterface& i) {
  return eachField(b, [&](const Field& f) {
    if (f.type == VARINT) {
      if (f.number == 2) i.index = uint32_t(f.value);
      if (f.number == 4) i.speed = uint32_t(f.value);
      return WireError::None;
    }
    if (f.type != LEN) return WireError::None;
    switch (f.number) {
      case 1:
        i.name = f.text();
        break;
      case 3:
        i.description = f.text();
        break;
      case 5:
        return portStats(f.bytes, i.raw, IN_OCTETS, IN_UCAST, IN_MCAST, IN_BCAST);
      case 6:
        return portStats(f.bytes, i.raw, OUT_OCTETS, OUT_UCAST, OUT_MCAST, OUT_BCAST);
      case 7:
        return portErrors(f.bytes, i.raw, IN_ERRORS, IN_DISCARDS);
      case 8:
        return portErrors(f.bytes, i.raw, OUT_ERRORS, OUT_DISCARDS);
    }
    return WireError::None;
  });
}

// The cumulative counts of one direction of a logical interface.
struct LogicalCounts {
  uint64_t packets = 0, octets = 0, ucast = 0, mcast = 0;
};

// Logical{Ingress,Egress}Stats: if_packets 1, if_octets 2, if_ucast_packets 3, if_mcast_packets 4.
WireError logicalStats(Bytes b, LogicalCounts& c) {
  return eachField(b, [&](const Field& f) {
    if (f.type != VARINT) return WireError::None;
    switch (f.number) {
      case 1:
        c.packets = f.value;
        break;
      case 2:
        c.octets = f.value;
        break;
      case 3:
        c.ucast = f.value;
        break;
      case 4:
        c.mcast = f.value;
        break;
    }
    return WireError::None;
  });
}

uint64_t derivedBroadcast(const LogicalCounts& c) {
  // packets - ucast - mcast, 0 when it would be negative (without wrapping on the way).
  if (c.packets < c.ucast) return 0;
  uint64_t rest = c.packets - c.ucast;
  return rest < c.mcast ? 0 : rest - c.mcast;
}

// LogicalInterfaceInfo: if_name 1, snmp_if_index 2, ingress_stats 3, egress_stats 4.
WireError logicalEntry(Bytes b, JunosInterface& i) {
  LogicalCounts in, out;
  WireError e = eachField(b, [&](const Field& f) {
    if (f.type == VARINT) {
      if (f.number == 2) i.index = uint32_t(f.value);
      return WireError::None;
    }
    if (f.type != LEN) return WireError::None;
    if (f.number == 1) i.name = f.text();
    if (f.number == 3) return logicalStats(f.bytes, in);
    if (f.number == 4) return logicalStats(f.bytes, out);
    return WireError::None;
  });
  i.raw[IN_UCAST] = in.ucast;
  i.raw[IN_OCTETS] = in.octets;
  i.raw[IN_MCAST] = in.mcast;
  i.raw[IN_BCAST] = derivedBroadcast(in);
  i.raw[OUT_UCAST] = out.ucast;
  i.raw[OUT_OCTETS] = out.octets;
  i.raw[OUT_MCAST] = out.mcast;
  i.raw[OUT_BCAST] = derivedBroadcast(out);
  return e;
}

// Port / LogicalPort: the repeated entries under field 1, appended to `out`.
WireError sensorEntries(Bytes b, bool logical, std::vector<JunosInterface>& out) {
  return eachField(b, [&](const Field& f) {
    if (!is(f, 1, LEN)) return WireError::None;
    out.emplace_back();
    return logical ? logicalEntry(f.bytes, out.back()) : portEntry(f.bytes, out.back());
  });
}

// QueueMonitor: entries under 1 (if_name 1, queue_depth 2); only checked.
WireError queueMonitor(Bytes b) {
  return eachField(b, [&](const Field& f) {
    if (!is(f, 1, LEN)) return WireError::None;
    return CheckWire(f.bytes);
  });
}

}  // namespace

WireError DecodeJunos(Bytes payload, JunosMessage& m) {
  m.Clear();
  // Sensor data of each kind; a message field met twice merges, so the lists append.
  std::vector<JunosInterface>& ifcs = m.interfaces;
  bool qmon = false, port = false, logical = false;
  std::vector<JunosInterface> logicalIfcs;
  auto juniper = [&](Bytes b) {
    m.hasJuniper = true;
    return eachField(b, [&](const Field& f) {
      if (f.type != LEN) return WireError::None;
      m.extensions.push_back(f.number);
      switch (f.number) {
        case EXT_QUEUE_MONITOR:
          qmon = true;
          return queueMonitor(f.bytes);
        case EXT_INTERFACE:
          port = true;
          return sensorEntries(f.bytes, false, ifcs);
        case EXT_LOGICAL_INTERFACE:
          logical = true;
          return sensorEntries(f.bytes, true, logicalIfcs);
        default:
          return CheckWire(f.bytes);  // an extension of its own: only its wire form
      }
    });
  };
  WireError e = eachField(payload, [&](const Field& f) {
    if (f.type != LEN) return WireError::None;
    switch (f.number) {
      case 1:
        m.systemId = f.text();
        break;
      case 2:
        m.sensorName = f.text();
        break;
      case 5:
        m.hasEnterprise = true;
        return eachField(f.bytes, [&](const Field& g) {
          if (is(g, EXT_JUNIPER_NETWORKS, LEN)) return juniper(g.bytes);
          if (g.type == LEN) return CheckWire(g.bytes);
          return WireError::None;
        });
    }
    return WireError::None;
  });
  if (e != WireError::None) return e;
  if (qmon) {
    m.sensor = JunosSensor::QueueMonitor;
    ifcs.clear();
  } else if (port) {
    m.sensor = JunosSensor::Port;
  } else if (logical) {
    m.sensor = JunosSensor::LogicalPort;
    ifcs.swap(logicalIfcs);
  }
  return WireError::None;
}

// ---- IOS XR ----

namespace {

WireError text3(const Field& f) {
  return ValidUtf8(f.text()) ? WireError::None : WireError::BadUtf8;
}

// TelemetryField: timestamp 1, name 2 (text), bytes_value 3, string_value 4 (text), uint64_value
// 5, fields 6 (nested, the depth bounded like a protobuf library's).
WireError telemetryField(Bytes b, int depth) {
  if (depth > 100) return WireError::BadTag;
  return eachField(b, [&](const Field& f) {
    if (f.type != LEN) return WireError::None;
    if (f.number == 2 || f.number == 4) return text3(f);
    if (f.number == 6) return telemetryField(f.bytes, depth + 1);
    return WireError::None;
  });
}

// TelemetryRowGPB: timestamp 1, keys 2, content 3.
WireError row(Bytes b, XRRow& r) {
  return eachField(b, [&](const Field& f) {
    if (f.type != LEN) return WireError::None;
    if (f.number == 2) r.keys = f.bytes;
    if (f.number == 3) r.content = f.bytes;
    return WireError::None;
  });
}

}  // namespace

WireError DecodeXR(Bytes payload, XRMessage& m) {
  m.Clear();
  // Telemetry: node_id_str 1, subscription_id_str 2, encoding_path 3 (texts), data_gpbkv 7,
  // data_gpb 8 (TelemetryGPBTable: row 1).
  return eachField(payload, [&](const Field& f) {
    if (f.type != LEN) return WireError::None;
    switch (f.number) {
      case 1:
      case 2:
        return text3(f);
      case 3:
        m.encodingPath = f.text();
        return text3(f);
      case 7:
        return telemetryField(f.bytes, 1);
      case 8:
        return eachField(f.bytes, [&](const Field& g) {
          if (!is(g, 1, LEN)) return WireError::None;
          m.rows.emplace_back();
          return row(g.bytes, m.rows.back());
        });
    }
    return WireError::None;
  });
}

XRModelTypes XRModelOf(std::string_view path) {
  if (path == XR_GENERIC_COUNTERS_PATH)
    return {XRModel::GenericCounters, "ifstatsbag_generic_KEYS", "ifstatsbag_generic"};
  if (path ==
      "Cisco-IOS-XR-infra-statsd-oper:infra-statistics/interfaces/interface/latest/data-rate")
    return {XRModel::DataRate, "ifstatsbag_datarate_KEYS", "ifstatsbag_datarate"};
  return {XRModel::Unknown, {}, {}};
}

WireError DecodeXRGenericKeys(Bytes keys, std::string_view& name) {
  name = {};
  return eachField(keys, [&](const Field& f) {
    if (!is(f, 1, LEN)) return WireError::None;
    name = f.text();
    return text3(f);
  });
}

WireError DecodeXRGenericCounters(Bytes content, Counters& raw) {
  raw.fill(0);
  // ifstatsbag_generic, fields 1 to 12 in the order of the proto file.
  static constexpr Counter BY_FIELD[13] = {
      NUM_COUNTERS, IN_UCAST,  IN_OCTETS, OUT_UCAST,  OUT_OCTETS,  IN_MCAST,    IN_BCAST,
      OUT_MCAST,    OUT_BCAST, IN_ERRORS, OUT_ERRORS, IN_DISCARDS, OUT_DISCARDS};
  return eachField(content, [&](const Field& f) {
    if (f.type != VARINT || f.number > 12) return WireError::None;
    // The 32-bit counters keep their low 32 bits, as a decoder of a uint32 field does.
    raw[BY_FIELD[f.number]] = f.number >= 9 ? uint64_t(uint32_t(f.value)) : f.value;
    return WireError::None;
  });
}

Format Classify(Bytes payload) {
  {
    JunosMessage j;
    if (DecodeJunos(payload, j) == WireError::None && j.hasJuniper) return Format::Junos;
  }
  XRMessage x;
  if (DecodeXR(payload, x) == WireError::None) return Format::IOS;
  return Format::Unknown;
}

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::Junos:
      return "junos";
    case Format::IOS:
      return "ios";
    default:
      return "unknown";
  }
}

}  // namespace flx::telemetry::st
