// The two device formats of dial-out telemetry, decoded from the wire form into plain structs
// whose texts point into the payload: Junos native sensors (a TelemetryStream with the sensor in
// Juniper extensions) and IOS XR model-driven telemetry (a Telemetry message with rows of
// encoded key and content messages). The field numbers are those of proto/dialout/*.proto.
//
// Every nested message is checked as the generated code would check it (wire form, and UTF-8 in
// the proto3 texts), so "decodes" means the same here as for a protobuf library; a known field
// in another wire type is skipped like an unknown one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "telemetry/st/wire.h"

namespace flx::telemetry::st {

// The twelve interface counters, in the order of the counter-column table.
enum Counter : uint8_t {
  IN_OCTETS,
  IN_UCAST,
  OUT_OCTETS,
  OUT_UCAST,
  IN_ERRORS,
  OUT_ERRORS,
  IN_DISCARDS,
  OUT_DISCARDS,
  OUT_MCAST,
  OUT_BCAST,
  IN_MCAST,
  IN_BCAST,
  NUM_COUNTERS
};
using Counters = std::array<uint64_t, NUM_COUNTERS>;

// ---- Junos native sensors ----

inline constexpr uint32_t EXT_JUNIPER_NETWORKS = 2636;
inline constexpr uint32_t EXT_INTERFACE = 3;
inline constexpr uint32_t EXT_LOGICAL_INTERFACE = 7;
inline constexpr uint32_t EXT_QUEUE_MONITOR = 15;

enum class JunosSensor : uint8_t { None, QueueMonitor, Port, LogicalPort };

// One interface of a Port or LogicalPort message. For a logical interface `raw` holds the
// unicast, multicast and octet counts and the derived broadcast counts; its errors and discards
// stay 0.
struct JunosInterface {
  std::string_view name, description;
  uint32_t index = 0;
  uint32_t speed = 0;  // Mbit/s (physical only)
  Counters raw{};
};

struct JunosMessage {
  std::string_view systemId, sensorName;
  bool hasEnterprise = false;
  bool hasJuniper = false;                 // the enterprise part carries juniperNetworks
  JunosSensor sensor = JunosSensor::None;  // the sensor used (queue monitor, port, logical port)
  std::vector<uint32_t> extensions;        // the sensor extensions carried, in wire order
  std::vector<JunosInterface> interfaces;  // of the sensor used (none for the queue monitor)

  void Clear() {
    systemId = sensorName = {};
    hasEnterprise = hasJuniper = false;
    sensor = JunosSensor::None;
    extensions.clear();
    interfaces.clear();
  }
};

// Decodes one payload as a TelemetryStream into `m` (cleared first; its vectors keep their
// room). None, or the first fault of the wire form.
WireError DecodeJunos(Bytes payload, JunosMessage& m);

// ---- IOS XR model-driven telemetry ----

inline constexpr std::string_view XR_GENERIC_COUNTERS_PATH =
    "Cisco-IOS-XR-infra-statsd-oper:infra-statistics/interfaces/interface/latest/"
    "generic-counters";

struct XRRow {
  Bytes keys, content;
};

struct XRMessage {
  std::string_view encodingPath;
  std::vector<XRRow> rows;  // of data_gpb, in order
  void Clear() {
    encodingPath = {};
    rows.clear();
  }
};

// Decodes one payload as a Telemetry message into `m` (cleared first).
WireError DecodeXR(Bytes payload, XRMessage& m);

// The model table: the content and keys message types of the encoding paths this build knows.
enum class XRModel : uint8_t { Unknown, GenericCounters, DataRate };
struct XRModelTypes {
  XRModel model;
  std::string_view keysType, contentType;
};
XRModelTypes XRModelOf(std::string_view encodingPath);

// The generic-counters keys message: the interface name.
WireError DecodeXRGenericKeys(Bytes keys, std::string_view& interfaceName);
// The generic-counters content message, as the twelve counters (absent ones 0).
WireError DecodeXRGenericCounters(Bytes content, Counters& raw);

// ---- the two formats told apart ----

enum class Format : uint8_t { Unknown, Junos, IOS };
// "junos" when the payload decodes as a TelemetryStream whose enterprise part carries the
// juniperNetworks extension, else "ios" when it decodes as a Telemetry message, else unknown.
Format Classify(Bytes payload);
std::string_view FormatName(Format f);

}  // namespace flx::telemetry::st
