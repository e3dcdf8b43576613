// The interface upload model: one device's interfaces to add, change and delete with its
// optional system group (DeviceData), one interface (InterfaceData), the API's listing of the
// interfaces it already holds, the change test (Equals), the diff of a poll against that listing
// (filterDeviceData), the Huawei index fix, and APIRequest, the item of an upload queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/client_metrics.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "snmp/session.h"

namespace flx::snmp {

struct IPAddr {
  std::string Address;  // "address"
  std::string Netmask;  // "netmask"
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

struct TopValue {
  uint32_t Asn = 0;      // "Asn"
  uint64_t Packets = 0;  // "Packets"
};

struct InterfaceData {
  std::string Address, Netmask;          // "address", "netmask"
  std::vector<IPAddr> AliasAddr;         // "alias_address" (null when empty)
  std::string Index;                     // "index"
  uint64_t Speed = 0;                    // "speed", Mbit/s
  std::string Description;               // "desc"
  std::string Alias;                     // "alias"
  uint64_t Type = 0;                     // "type"
  std::vector<TopValue> TopNexthopASNs;  // "top_nexthop_asns" (null when empty, unless:)
  bool TopNexthopASNsEmpty = false;      // an empty list written as [], not null
  // Kept from the API's listing, not written.
  std::string Network, InitialAlias, InitialDesc;
  uint64_t InitialSpeed = 0;
  std::string VrfName, VrfDescr, VrfRD;                         // "vrf_name", "vrf_desc", "vrf_rd"
  uint64_t VrfExtRD = 0;                                        // "vrf_ext_rd"
  std::string VrfRT;                                            // "vrf_rt"
  std::optional<std::map<std::string, std::string>> ExtraInfo;  // "extra_info" (null when absent)
  // Work lists of the poll, not written.
  std::vector<std::string> AboveIfs, BelowIfs;

  // Called on the interface as the API lists it with the polled one: true when nothing that the
  // upload reports has changed.
  bool Equals(const InterfaceData& polled) const;
};

using InterfaceRef = std::shared_ptr<InterfaceData>;
// ifIndex text -> interface; the records are shared between a poll and its upload body.
using InterfaceMap = std::map<std::string, InterfaceRef>;

struct DeviceMetricsMetadata {
  std::string SysName, SysObjectID, SysDescr, SysLocation, SysContact;
  int64_t SysServices = 0;
  bool Empty() const;
};

struct DeviceData {
  std::string Manufacturer;                                          // "manufacturer"
  std::optional<InterfaceMap> InterfaceData;                         // "interface_data"
  std::optional<InterfaceMap> InterfaceDataDeleted;                  // "interface_data_delete"
  std::optional<snmp::DeviceMetricsMetadata> DeviceMetricsMetadata;  // left out when none

  void SetInterfaceName(std::string_view name, uint32_t id);
  // The id stored under the upper-cased name; 0 when there is none.
  uint32_t GetInterfaceByName(std::string_view name) const;
  // "Huawei" in the manufacturer and its first "Version N.M" with N below 5.
  bool IsBrokenHuawei() const;
  // Replaces the interfaces' indexes with the values of the Huawei index column.
  runtime::Error UpdateForHuawei(Walker& server, runtime::Logger& log);

 private:
  std::map<std::string, uint32_t> interfaceNames_;
};

// The upload body.
std::string DeviceDataJSON(const DeviceData& d);

// The API's answer to an "snmp" upload.
struct UploadIntRep {
  int64_t Added = 0, Removed = 0;
};
runtime::Result<UploadIntRep> ParseUploadIntRep(std::string_view body);

// One item of an API upload queue.
struct APIRequest {
  std::string Type;    // path suffix: "snmp", "counters", "interfaces/top_nexthop_asns"
  std::string Method;  // empty means "PUT"
  int64_t AttemptCount = 0;
  std::string JSONData;
  // Called with the URL, the status and the body of every answer but 401.
  std::function<void(const std::string& url, int64_t status, const std::string& body)>
      ResponseHandler;
};
using APIQueue = runtime::BlockingQueue<APIRequest>;
inline constexpr size_t API_QUEUE_LEN = 10000;

// An "snmp" upload of `d` (PUT) whose answer is logged as "<url>| <who>: Uploaded Info. Count:
// Sent N, Added A, Removed R" (N: the upload's interfaces), or the decoding error.
APIRequest SnmpUploadRequest(const DeviceData& d, runtime::Logger log, std::string logPrefix,
                             std::string who);

// The API's listing of a device's interfaces (a JSON array) as a DeviceData; an error object
// ({"error": text}) gives an empty DeviceData and its text in `apiError`. Any other document is
// the listing's decoding error.
runtime::Result<DeviceData> ParseInterfaceListing(std::string_view body,
                                                  std::optional<std::string>* apiError);

// The upload of a poll: `polled` itself without a listing, else only the new and changed
// interfaces plus those the listing has and the poll does not.
DeviceData filterDeviceData(const DeviceData& polled, const DeviceData* listed,
                            runtime::Logger& log, metrics::ClientMetrics* mets);

// Queues an "snmp" upload of `deviceData` (streaming telemetry's path), waiting while the queue
// is full; only an encoding error is returned.
runtime::Error SendInterfaceData(DeviceData deviceData, APIQueue& snmpChan, runtime::Logger& log,
                                 std::string logPrefix);

}  // namespace flx::snmp
