// The API requests.
#include "api/api.h"

#include <cctype>
#include <mutex>

#include "api/json_read.h"
#include "api/request.h"
#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/log_limit.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::api {
namespace {

using runtime::Errorf;
using runtime::LOG_PREFIX;

constexpr size_t MAX_LOGGED_REPLY = 512;

// The lines of one lookup, which a flow source the API does not know causes once per new
// source: the first of a minute each, then the count.
runtime::LimitedLines& lookupLines() {
  static auto* l = new runtime::LimitedLines();  // lives until the process ends
  return *l;
}

// Percent-encodes one path segment (anything outside the unreserved set and ':').
std::string escapeSegment(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

bool secretKey(std::string_view key) {
  const std::string k = runtime::ToLower(key);
  for (const char* w : {"community", "snmp_v3", "v3_conf", "token", "pass", "secret"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

// Bounded: json::Parse refuses documents nested deeper than json::MAX_DEPTH.
void maskValue(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (secretKey(it.key()) && !it.value().is_null() &&
          !(it.value().is_string() && it.value().get_ref<const std::string&>().empty()))
        it.value() = "****";
      else
        maskValue(it.value());
    }
  } else if (v.is_array()) {
    for (auto& e : v) maskValue(e);
  }
}

}  // namespace

std::string MaskReply(std::string_view body) {
  auto v = json::Parse(body);
  if (v.ok() && (v->is_object() || v->is_array())) {
    maskValue(*v);
    std::string s = v->dump(-1, ' ', false, json::Value::error_handler_t::replace);
    if (s.size() > 4 * MAX_LOGGED_REPLY) s = s.substr(0, 4 * MAX_LOGGED_REPLY) + "...";
    return s;
  }
  if (body.size() > MAX_LOGGED_REPLY) return std::string(body.substr(0, MAX_LOGGED_REPLY)) + "...";
  return std::string(body);
}

runtime::Result<std::string> GetDeviceInfo(const Endpoint& ep, std::string_view url,
                                           std::string_view tag, Tolerate tolerate,
                                           runtime::Logger& log) {
  const std::string masked_url = runtime::MaskURL(url);
  if (!runtime::http::HeaderSafe(ep.email) || !runtime::http::HeaderSafe(ep.token) ||
      !runtime::http::HeaderSafe(tag)) {
    auto err = Errorf("invalid characters in a request header for %s", masked_url);
    lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX, "Error with Launcher: %v", err);
    return err;
  }
  if (!ep.proxy.empty()) {
    if (runtime::Error err = CheckProxyURL(ep.proxy); !err.ok()) {
      log.Errorf(LOG_PREFIX, "Error setting proxy: %v", err);
      return err;
    }
    log.Infof(LOG_PREFIX, "Set outbound proxy: %s", runtime::MaskURL(ep.proxy));
  }
  runtime::http::Request req;
  req.url = std::string(url);
  req.headers = {"X-TW-Auth-Email: " + ep.email, "X-TW-Auth-API-Token: " + ep.token,
                 "User-Agent: " + ep.user_agent_base + ": " + std::string(tag) + " AGENT"};
  runtime::http::Transport& t = req.transport;
  t.proxy = ep.proxy;  // "" also keeps the environment out
  t.connect_timeout = ep.connect_timeout;
  t.timeout = ep.request_timeout;
  t.keepalive = ep.keepalive;
  t.cert_file = ep.tls_cert_file;
  t.key_file = ep.tls_key_file;
  t.ca_file = ep.tls_ca_file;
  req.max_reply_bytes = ep.max_reply_bytes;
  runtime::http::Reply reply = runtime::http::Do(req);
  if (!reply.ok()) {
    runtime::Error err = reply.too_long ? Errorf("Get %q: reply longer than %d bytes", masked_url,
                                                 ep.max_reply_bytes)
                                        : runtime::http::RequestError("Get", url, reply);
    lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX, "Error with Launcher: %v", err);
    return err;
  }
  const long status = reply.status;
  if ((status == 404 && tolerate != Tolerate::Nothing) ||
      (status == 403 && tolerate == Tolerate::ForbiddenOrNotFound)) {
    lookupLines().Logf(log, runtime::Level::Warn, LOG_PREFIX, "Received a %d error from API: %s",
                       status, MaskReply(reply.body));
    return std::string("{}");
  }
  if (status >= 200 && status < 300) return std::move(reply.body);
  auto err = Errorf("HTTP error: status code %d, body %v", status, MaskReply(reply.body));
  lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX, "Lookup failed: %v", err);
  return err;
}

runtime::Error ValidateAPICreds(const Endpoint& ep, runtime::Logger& log) {
  const std::string url = ep.base_url + "/urlHash?key=mvproxy";
  auto r = GetDeviceInfo(ep, url, "/urlHash", Tolerate::Nothing, log);
  if (!r.ok()) {
    log.Errorf(LOG_PREFIX, "%s| Launcher: Error getting urlHash info: %v", runtime::MaskURL(url),
               r.error());
    return r.error();
  }
  return {};
}

DeviceLookup GetOneDevice(const Endpoint& ep, std::string_view tag, int64_t site_id,
                          std::string_view device_text, runtime::Logger& log) {
  std::string url = ep.base_url;
  if (site_id > 0) url += runtime::Sprintf("/site/%d", site_id);
  url += "/device/" + escapeSegment(device_text);
  DeviceLookup out;
  auto body = GetDeviceInfo(ep, url, tag, Tolerate::ForbiddenOrNotFound, log);
  if (!body.ok()) body = GetDeviceInfo(ep, url, tag, Tolerate::ForbiddenOrNotFound, log);
  if (!body.ok()) {
    lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX,
                       "%s| AgentLookup: Error getting device info: %v", runtime::MaskURL(url),
                       body.error());
    out.err = body.error();
    return out;
  }
  auto w = ParseOneDeviceWrapper(*body);
  if (!w.ok()) {
    lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX,
                       "%s| AgentLookup: Error unmarshalling response: %v", runtime::MaskURL(url),
                       w.error());
    out.err = w.error();
    return out;
  }
  if (w->Device.DeviceIDBase.empty()) {
    lookupLines().Logf(log, runtime::Level::Error, LOG_PREFIX,
                       "%s| AgentLookup: Returned device with blank device-id: %v, %v",
                       runtime::MaskURL(url), MaskedDeviceText(w->Device), MaskReply(*body));
    return out;
  }
  out.device = std::move(w.value());
  out.found = true;
  return out;
}

DeviceLookup GetDeviceByID(const Endpoint& ep, std::string_view device_id, runtime::Logger& log) {
  return GetOneDevice(ep, device_id, 0, device_id, log);
}

runtime::Result<DeviceInfoWrapper> GetAllDevicesInfo(const Endpoint& ep, runtime::Logger& log) {
  const std::string url = ep.base_url + "/devices";
  auto body = GetDeviceInfo(ep, url, "/devices", Tolerate::ForbiddenOrNotFound, log);
  if (!body.ok()) {
    log.Errorf(LOG_PREFIX, "%s| Launcher: Error getting device info: %v", runtime::MaskURL(url),
               body.error());
    return body.error();
  }
  auto w = ParseDeviceInfoWrapper(*body);
  if (!w.ok()) {
    log.Errorf(LOG_PREFIX, "%s| Launcher: Error unmarshalling response: %v", runtime::MaskURL(url),
               w.error());
    return w.error();
  }
  return w;
}

}  // namespace flx::api
