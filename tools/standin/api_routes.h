// The API side of the stand-in: the credential check, one device by address or id (optionally
// under a site), the device list, and a device's interfaces (listing, "snmp" and "counters"
// uploads, the top next-hop ASN patch), the internal API's custom dimensions and populators,
// behind the headers X-TW-Auth-Email and X-TW-Auth-API-Token.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/result.h"
#include "runtime/thread_annotations.h"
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
  bool applyOverride(const std::string& endpoint, httplib::Response& res) FLX_EXCLUDES(mu_);
  bool authorised(const httplib::Request& req) const;
  // With `body`, the request's body goes into the line too (the interface uploads carry no
  // secrets); `atOnce`: the endpoint's requests in progress when it came, itself included.
  void record(const std::string& endpoint, const httplib::Request& req, int status,
              bool body = false, int atOnce = 1);
  const nlohmann::ordered_json* findDevice(const std::string& text, const std::string& site) const
      FLX_REQUIRES(devMu_);

  Options opts_;
  std::string token_;
  // The devices, changed through /_standin/device.
  runtime::Mutex devMu_;
  nlohmann::ordered_json devices_ FLX_GUARDED_BY(devMu_);  // array of records
  Recorder& rec_;
  runtime::Mutex mu_;
  std::map<std::string, int> seen_ FLX_GUARDED_BY(mu_);  // requests per endpoint so far
  // In progress per endpoint now, and the most at once.
  std::map<std::string, int> busy_ FLX_GUARDED_BY(mu_), most_ FLX_GUARDED_BY(mu_);
  // Custom dimensions by name.
  std::map<std::string, nlohmann::ordered_json> dims_ FLX_GUARDED_BY(mu_);
};

}  // namespace flx::standin
