// The API side of the stand-in: the credential check, one device by address or id (optionally
// under a site), the device list, and a device's interfaces (listing, "snmp" and "counters"
// uploads, the top next-hop ASN patch), the internal API's custom dimensions and populators,
// behind the headers X-TW-Auth-Email and X-TW-Auth-API-Token.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/result.h"
#include "standin/options.h"
#include "standin/recorder.h"

namespace flx::standin {

class ApiRoutes {
 public:
  ApiRoutes(const Options& opts, std::string token, nlohmann::ordered_json devices, Recorder& rec);

  // Registers the routes under the options' prefix.
  void Register(httplib::Server& svr);

  // Reads the devices file: {"devices": [...]} or a bare array.
  static runtime::Result<nlohmann::ordered_json> LoadDevices(const std::string& path);

 private:
  // Applies the chosen delay and status of `endpoint`; true when the status replaced the answer.
  bool applyOverride(const std::string& endpoint, httplib::Response& res);
  bool authorised(const httplib::Request& req) const;
  // With `body`, the request's body goes into the line too (the interface uploads carry no
  // secrets); `atOnce`: the endpoint's requests in progress when it came, itself included.
  void record(const std::string& endpoint, const httplib::Request& req, int status,
              bool body = false, int atOnce = 1);
  const nlohmann::ordered_json* findDevice(const std::string& text, const std::string& site) const;

  Options opts_;
  std::string token_;
  std::mutex devMu_;                // devices_ (changed through /_standin/device)
  nlohmann::ordered_json devices_;  // array of records
  Recorder& rec_;
  std::mutex mu_;
  std::map<std::string, int> seen_;         // requests per endpoint so far
  std::map<std::string, int> busy_, most_;  // in progress per endpoint now, and the most at once
  std::map<std::string, nlohmann::ordered_json> dims_;  // custom dimensions by name
};

}  // namespace flx::standin
