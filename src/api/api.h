// The service's API client: the credential check, one device by id or address (optionally under
// a site) and the device list. Every call sends on a fresh HTTP handle, follows no redirect,
// sets the outbound proxy explicitly ("" when none, so the environment is never consulted) and
// never logs the token, an SNMP community or SNMP v3 settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::api {

// SNMP v3 settings as they travel in JSON: the keys are the field names.
struct V3SNMPConfig {
  std::string UserName;
  std::string AuthenticationProtocol;
  std::string AuthenticationPassphrase;
  std::string PrivacyProtocol;
  std::string PrivacyPassphrase;
  std::string ContextEngineID;
  std::string ContextName;

  friend bool operator==(const V3SNMPConfig&, const V3SNMPConfig&) = default;
};

// v3 settings from their JSON text (the error never holds the text).
runtime::Result<V3SNMPConfig> ParseV3SNMPConfig(std::string_view text);

// Compact JSON of the seven keys in their declared order.
std::string V3SNMPConfigJSON(const V3SNMPConfig& c);

// One device record of the API ("jDeviceInfo").
struct DeviceRecord {
  int64_t Company_ID = 0;              // from CompanyIDBase after reading (0 when not decimal)
  std::string CompanyIDBase;           // "company_id"
  int64_t FlxClientPort = 0;           // "device_flx_client_port" (read, not used)
  std::string FlxClientProto;          // "device_flx_client_protocol"
  std::string FlxInterface;            // "device_flx_interface"
  std::string Description;             // "device_description"
  std::string Flow_Type;               // "device_flow_type"
  std::string AgentType;               // "device_agent_type": overrides Flow_Type when non-empty
  std::string Device_Name;             // "device_name"
  std::string DeviceSampleRate;        // "device_sample_rate"
  std::string SnmpCommunity;           // "device_snmp_community" (secret)
  std::string SnmpIp;                  // "device_snmp_ip"
  bool SnmpLow = false;                // "minimize_snmp"
  std::optional<V3SNMPConfig> SnmpV3;  // "device_snmp_v3_conf" (secret); null or absent: none
  std::string DeviceType;              // "device_type"
  int64_t Device_ID = 0;               // from DeviceIDBase after reading (0 when not decimal)
  std::string DeviceIDBase;            // "id": a record without it is no device
  int64_t PlanMaxFps = 0;              // "max_flow_rate"
  int64_t PlanMaxBigFps = 0;           // "max_big_flow_rate"
  runtime::TimePoint LastUpdate{};     // "updated_date" (RFC 3339); epoch when absent
  std::string CustomColumns;           // "custom_columns"
  std::vector<std::string> DeviceIPs;  // "sending_ips"
  std::string ExtensibleColumns;       // "extensible_columns" as raw JSON text (null -> "null")

  // AgentType when non-empty, else Flow_Type.
  const std::string& FlowType() const { return AgentType.empty() ? Flow_Type : AgentType; }
};

// The record as text for log lines, with the community and v3 settings masked.
std::string MaskedDeviceText(const DeviceRecord& d);

struct OneDeviceWrapper {  // {"device": record}
  DeviceRecord Device;
};
struct DeviceInfoWrapper {  // {"devices": [records]}
  std::vector<DeviceRecord> Devices;
};

// Reading of the API's replies: exact key first, then case-insensitive; unknown keys ignored;
// null leaves a field empty; a value of the wrong type fails the whole document.
runtime::Result<DeviceRecord> ParseDeviceRecord(std::string_view json);
runtime::Result<OneDeviceWrapper> ParseOneDeviceWrapper(std::string_view json);
runtime::Result<DeviceInfoWrapper> ParseDeviceInfoWrapper(std::string_view json);

// Where and how to reach the API. Filled once by the entry from the flags.
struct Endpoint {
  std::string base_url;         // -api
  std::string email;            // -api_email
  std::string token;            // -api_token / MORVEX_API_TOKEN (never logged)
  std::string proxy;            // -local_proxy; empty: direct
  std::string user_agent_base;  // "Morvex: %s Built on %s %s (%s)" filled by the build
  std::string tls_cert_file, tls_key_file, tls_ca_file;  // client TLS, when set
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::seconds keepalive{60};
  size_t max_reply_bytes = 64u << 20;  // a longer reply fails the request
};

// One device lookup: found with the record, not found without error (blank id, 403/404), or
// not found with the error.
struct DeviceLookup {
  std::optional<OneDeviceWrapper> device;
  bool found = false;
  runtime::Error err;
};

// The credential check: GET base + "/urlHash?key=mvproxy". Passes only on a 2xx answer; 401,
// 403, 404, any other status and a failed request are errors.
runtime::Error ValidateAPICreds(const Endpoint& ep, runtime::Logger& log);

// One device by id, without site and without remapping: GET base + "/device/" + id, tried twice.
DeviceLookup GetDeviceByID(const Endpoint& ep, std::string_view device_id, runtime::Logger& log);

// One device by address or id text: base + "/device/" + text, or base + "/site/<site>/device/" +
// text when site_id > 0; `tag` goes into the User-Agent. The proxy's lookup calls this.
DeviceLookup GetOneDevice(const Endpoint& ep, std::string_view tag, int64_t site_id,
                          std::string_view device_text, runtime::Logger& log);

// The device list: GET base + "/devices". An empty list (also after 403/404) is no error.
runtime::Result<DeviceInfoWrapper> GetAllDevicesInfo(const Endpoint& ep, runtime::Logger& log);

// A JSON reply with secret values (communities, v3 settings, tokens, passwords) masked; text
// that is not JSON is returned cut to a bounded length.
std::string MaskReply(std::string_view body);

// Which answers besides 2xx one GET takes as the empty object "{}" (logged as a warning).
enum class Tolerate { Nothing, NotFound, ForbiddenOrNotFound };

// One GET of the API (exposed for the other API users of the system).
runtime::Result<std::string> GetDeviceInfo(const Endpoint& ep, std::string_view url,
                                           std::string_view tag, Tolerate tolerate,
                                           runtime::Logger& log);

}  // namespace flx::api
