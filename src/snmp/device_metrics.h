// The device's own figures: its manufacturer text (the cleaned system description), the CPU and
// memory readers of the Juniper, Cisco and Arista families, their device-metric records, and the
// one-time read of the system group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/columns.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "snmp/device_data.h"
#include "snmp/session.h"

namespace flx::snmp {

struct DeviceMetrics {
  std::string Error;
  std::string Component;
  int64_t CPU = 0, MemoryTotal = 0, MemoryUsed = 0, MemoryFree = 0, MemoryUtilization = 0;
  int64_t Uptime = 0;
  // Working values of the readers.
  int64_t juniperOperatingDRAMSize = 0, juniperOperatingMemory = 0, juniperOperatingBuffer = 0;
  int64_t hrStorageAllocationUnits = 0, hrStorageSize = 0, hrStorageUsed = 0;
  int64_t cpmCPUTotal5min = 0, cpmCPUTotal5minRev = 0, cpmCPUMemoryUsed = 0, cpmCPUMemoryFree = 0;
};

// The system description as the manufacturer text (base64 decoded when it is base64, line feeds
// as "/", at most 128 characters, escaped to printable ASCII); "" when nothing usable came back.
std::string getDeviceManufacturer(Walker& server, runtime::Logger& log);
// The cleaning of a description (steps after the walk), for tests.
std::string CleanManufacturer(std::string_view description);

bool containsAny(std::string_view text, const std::vector<std::string_view>& words);

enum class Vendor { None, Juniper, Cisco, Arista };
// The reader a manufacturer text selects (case ignored).
Vendor VendorOf(std::string_view manufacturer);

std::vector<DeviceMetrics> getJuniperDeviceMetrics(runtime::Logger& log, Session& s, Env& env);
std::vector<DeviceMetrics> getCiscoDeviceMetrics(runtime::Logger& log, Session& s, Env& env);
std::vector<DeviceMetrics> getAristaDeviceMetrics(runtime::Logger& log, Session& s, Env& env);
std::vector<DeviceMetrics> ReadDeviceMetrics(Vendor v, runtime::Logger& log, Session& s, Env& env);

// One record per row with application protocol 12; none without a dictionary or DM columns.
std::vector<record::Record> ConvertDMToFLX(const std::vector<DeviceMetrics>& rows,
                                           const flow::CustomColumn* columns);

// One GET of the system group; none (and no error) when the device returned no system data.
runtime::Result<std::optional<DeviceMetricsMetadata>> getDeviceMetrics1TimeData(
    runtime::Logger& log, Session& s);

}  // namespace flx::snmp
