// The SNMP poller's road to the service's API: the download of the interfaces the API already
// lists for the device, and the upload worker that sends every queued APIRequest and hands each
// answer to the request's own handler (a 401 is queued again, up to five in a row).
//
// Every request has a connect time-out of 20 s and a time-out of 60 s as a whole, so a stalled
// API never holds the worker, and so the queue and the SNMP loops behind it, for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/logger.h"
#include "snmp/device_data.h"

namespace flx::snmp {

struct APICredentials {
  std::optional<std::string> email, token;
};

struct UploadEnv {
  runtime::Logger* log = nullptr;
  int64_t companyId = 0;
  uint32_t deviceId = 0;
  std::string localProxy;                           // -local_proxy; "" for none
  std::function<APICredentials()> credentials;      // read for every request
  std::chrono::milliseconds connectTimeout{20000};  // SNMP_DIAL_TIMEOUT
  std::chrono::milliseconds requestTimeout{60000};
};

// The URL of the listing: "/internal/company/COMPANY_ID" -> "/internal", DEVICE_ID -> the id,
// "/tags" -> "/interfaces" (first occurrence each).
std::string InterfaceListURL(const std::string& urlTarget, uint32_t deviceId);
// The base of the uploads: COMPANY_ID and DEVICE_ID filled in (first occurrence each).
std::string UploadBaseURL(const std::string& urlTarget, int64_t companyId, uint32_t deviceId);

// The interfaces the API lists for the device.
runtime::Result<DeviceData> getCurrentInterfaces(const UploadEnv& e, const std::string& urlTarget);

// The upload worker: takes requests from `q` until it is closed (or `stop`), one at a time.
void WriteInterfaceAPIWrapper(const UploadEnv& e, APIQueue& q, const std::string& urlTarget,
                              std::stop_token stop = {});

}  // namespace flx::snmp
