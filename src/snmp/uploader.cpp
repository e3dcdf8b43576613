#include "snmp/uploader.h"

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "api/api.h"
#include "api/request.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

std::string replaceFirst(std::string s, std::string_view what, std::string_view with) {
  size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// The proxy of the SNMP requests: "" (direct) when none is set or it does not parse.
std::string proxyOf(const UploadEnv& e) {
  if (e.localProxy.empty()) return "";
  if (auto err = api::CheckProxyURL(e.localProxy); !err.ok()) {
    e.log->Errorf(LOG_PREFIX, "Error setting proxy: %v", err);
    return "";
  }
  e.log->Infof(LOG_PREFIX, "Set outbound proxy on SNMP: %s", runtime::MaskURL(e.localProxy));
  return e.localProxy;
}

api::HttpRequest baseRequest(const UploadEnv& e, const std::string& proxy) {
  api::HttpRequest r;
  r.proxy = proxy;
  r.connect_timeout = e.connectTimeout;
  r.timeout = e.requestTimeout;
  return r;
}

}  // namespace

std::string InterfaceListURL(const std::string& urlTarget, uint32_t deviceId) {
  std::string u = urlTarget;
  if (u.find("COMPANY_ID") != std::string::npos)
    u = replaceFirst(u, "/internal/company/COMPANY_ID", "/internal");
  u = replaceFirst(u, "DEVICE_ID", std::to_string(deviceId));
  return replaceFirst(u, "/tags", "/interfaces");
}

std::string UploadBaseURL(const std::string& urlTarget, int64_t companyId, uint32_t deviceId) {
  std::string u = replaceFirst(urlTarget, "COMPANY_ID", std::to_string(companyId));
  return replaceFirst(u, "DEVICE_ID", std::to_string(deviceId));
}

runtime::Result<DeviceData> getCurrentInterfaces(const UploadEnv& e, const std::string& urlTarget) {
  runtime::Logger& log = *e.log;
  const std::string url = InterfaceListURL(urlTarget, e.deviceId);
  const std::string shown = runtime::MaskURL(url);
  log.Infof(LOG_PREFIX, "base API URL for SNMP: %s", shown);
  api::HttpRequest r = baseRequest(e, proxyOf(e));
  APICredentials creds = e.credentials ? e.credentials() : APICredentials{};
  if (!creds.email || !creds.token) return runtime::Error("Error: invalid API credentials");
  r.method = "GET";
  r.url = url;
  r.headers = {"X-TW-Auth-Email: " + *creds.email, "X-TW-Auth-API-Token: " + *creds.token};
  auto reply = api::DoRequest(r);
  if (!reply.ok()) {
    return runtime::Errorf("%s| Error submitting API request for SNMP with API email %s: %v", shown,
                           *creds.email, reply.error());
  }
  if (reply->status == 401) {
    log.Infof(LOG_PREFIX,
              "%s| Received unauthorized response from API request for SNMP with API email %s",
              shown, *creds.email);
    return runtime::Errorf(
        "%s| Error: unauthorized responses to SNMP API requests without success. Giving up, "
        "exiting.",
        shown);
  }
  std::optional<std::string> apiError;
  auto listing = ParseInterfaceListing(reply->body, &apiError);
  if (!listing.ok()) return listing.error();
  if (apiError) {
    log.Warnf(LOG_PREFIX, "SNMP: Cannot get API data for interfaces: %v", *apiError);
    return listing;
  }
  log.Infof(LOG_PREFIX, "SNMP -- %d:%d -- downloaded %d existing interfaces", e.companyId,
            e.deviceId, listing->InterfaceData ? listing->InterfaceData->size() : 0);
  return listing;
}

void WriteInterfaceAPIWrapper(const UploadEnv& e, APIQueue& q, const std::string& urlTarget,
                              std::stop_token stop) {
  runtime::Logger& log = *e.log;
  const std::string base = UploadBaseURL(urlTarget, e.companyId, e.deviceId);
  log.Infof(LOG_PREFIX, "base API URL for SNMP: %s", runtime::MaskURL(base));
  const std::string proxy = proxyOf(e);
  int64_t unauthorizedRequestCount = 0;
  struct Requeue {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };
  std::list<Requeue> requeues;
  for (;;) {
    std::optional<APIRequest> item = q.Pop(stop);
    if (!item) break;
    APIRequest req = std::move(*item);
    const std::string url = base + req.Type;
    const std::string shown = runtime::MaskURL(url);
    APICredentials creds = e.credentials ? e.credentials() : APICredentials{};
    if (!creds.email || !creds.token) {
      log.Errorf(LOG_PREFIX, "Error: invalid API credentials");
      continue;
    }
    api::HttpRequest r = baseRequest(e, proxy);
    r.method = req.Method.empty() ? "PUT" : req.Method;
    r.url = url;
    r.body = req.JSONData;
    r.headers = {"Content-Type: application/json", "x-tw-auth-email: " + *creds.email,
                 "x-tw-auth-api-token: " + *creds.token};
    auto reply = api::DoRequest(r);
    if (!reply.ok()) {
      log.Errorf(LOG_PREFIX, "%s| Error submitting API request for SNMP with API email %s: %v",
                 shown, *creds.email, reply.error());
      continue;
    }
    if (reply->status == 401) {
      unauthorizedRequestCount++;
      log.Infof(LOG_PREFIX,
                "%s| Received unauthorized response from API request for SNMP with API email %s",
                shown, *creds.email);
      if (unauthorizedRequestCount < 5) {
        req.AttemptCount++;
        log.Infof(LOG_PREFIX,
                  "Queueing SNMP API request for retry. Attempts so far for this request: %d; "
                  "consecutive forbidden requests: %d",
                  req.AttemptCount, unauthorizedRequestCount);
        // Finished requeue tasks are joined as new ones start.
        requeues.remove_if([](const Requeue& t) { return t.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        requeues.push_back(Requeue{
            done, std::jthread([&q, &log, again = std::move(req), stop, done]() mutable {
              int64_t attempt = again.AttemptCount;
              if (q.Push(std::move(again), stop))
                log.Infof(LOG_PREFIX, "Requeued API SNMP request for attempt #%d", attempt + 1);
              done->store(true);
            })});
      } else {
        log.Errorf(LOG_PREFIX,
                   "%s| Error: %d unauthorized responses to SNMP API requests without success. "
                   "Giving up, exiting.",
                   shown, unauthorizedRequestCount);
      }
      continue;
    }
    unauthorizedRequestCount = 0;
    if (req.ResponseHandler) req.ResponseHandler(shown, reply->status, reply->body);
  }
}

}  // namespace flx::snmp
