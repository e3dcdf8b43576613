#include "enrich/gotapir.h"

#include <arpa/inet.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/url.h"

namespace flx::enrich::gotapir {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
void putList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

Json ruleJSON(const Rule& r) {
  Json j = Json::object();
  if (!r.Dir.empty()) j["direction"] = r.Dir;
  putList(j, "port", r.Ports);
  putList(j, "protocol", r.Protocols);
  putList(j, "asn", r.ASNs);
  putList(j, "vlans", r.VLanRanges);
  putList(j, "lasthop_as_name", r.LastHopASNNames);
  putList(j, "nexthop_asn", r.NextHopASNs);
  putList(j, "nexthop_as_name", r.NextHopASNNames);
  putList(j, "bgp_aspath", r.BGPASPaths);
  putList(j, "bgp_community", r.BGPCommunities);
  if (r.TCPFlags != 0) j["tcp_flags"] = r.TCPFlags;
  putList(j, "addr", r.IPAddresses);
  putList(j, "mac", r.MACAddresses);
  putList(j, "country", r.CountryCodes);
  putList(j, "site", r.SiteNames);
  putList(j, "device_type", r.DeviceTypes);
  putList(j, "interface_name", r.InterfaceNames);
  putList(j, "device_name", r.DeviceNames);
  putList(j, "nexthop", r.NextHopIPAddresses);
  return j;
}

// The JSON text of a request; an error for text that is not valid UTF-8.
runtime::Result<std::string> encode(const Req& req) {
  Json j = Json::object();
  j["replace_all"] = req.Replace;
  j["complete"] = req.Complete;
  j["ttl_minutes"] = req.TTLMinutes;
  if (!req.Upserts.empty()) {
    Json ups = Json::array();
    for (const Upsert& u : req.Upserts) {
      Json o = Json::object();
      o["value"] = u.Val;
      if (!u.Rules.empty()) {
        Json rules = Json::array();
        for (const Rule& r : u.Rules) rules.push_back(ruleJSON(r));
        o["criteria"] = std::move(rules);
      }
      ups.push_back(std::move(o));
    }
    j["upserts"] = std::move(ups);
  }
  if (!req.Deletes.empty()) {
    Json dels = Json::array();
    for (const Delete& d : req.Deletes) dels.push_back(Json{{"value", d.Val}});
    j["deletes"] = std::move(dels);
  }
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return runtime::Errorf("json: %s", e.what());
  }
}

bool methodOK(const std::string& m) {
  static const char* known[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  for (const char* k : known)
    if (m == k) return true;
  return false;
}

}  // namespace

std::string ToJSON(const Req& req) {
  auto r = encode(req);
  return r.ok() ? r.value() : std::string();
}

std::string ToJSON(const CustomDimension& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["display_name"] = d.DisplayName;
  j["name"] = d.Name;
  j["type"] = d.Type;
  j["is_bulk"] = d.IsBulk;
  j["internal"] = d.IsInternal;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

runtime::Result<Encoded> EncodeReq(const Req& req) {
  auto whole = encode(req);
  if (!whole.ok()) return whole.error();
  Encoded out;
  out.count = req.Upserts.size();
  const size_t size = whole.value().size();
  if (size < MAX_REQ_BYTES) {
    out.parts.push_back(std::move(whole.value()));
    return out;
  }
  size_t k = size / MAX_REQ_BYTES;
  if (k < 1) k = 1;
  const size_t per = req.Upserts.size() / (k + 1);
  for (size_t i = 0; i <= k; i++) {
    Req part;
    part.Replace = req.Replace;
    part.TTLMinutes = req.TTLMinutes;
    const bool last = i == k;
    part.Complete = last;
    const size_t from = i * per;
    const size_t to = last ? req.Upserts.size() : from + per;
    part.Upserts.assign(req.Upserts.begin() + static_cast<std::ptrdiff_t>(from),
                        req.Upserts.begin() + static_cast<std::ptrdiff_t>(to));
    // The deletes go with the part that completes the request, so that they are applied once
    // the whole batch has arrived (and are not lost with the cut).
    if (last) part.Deletes = req.Deletes;
    auto enc = encode(part);
    if (!enc.ok()) return enc.error();
    out.parts.push_back(std::move(enc.value()));
  }
  return out;
}

bool IsLoopbackHost(const std::string& hostIn) {
  std::string host = hostIn;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Client::Client(std::string agent, std::string email, std::string token, Timeouts t)
    : agent_(std::move(agent)), email_(std::move(email)), token_(std::move(token)), t_(t) {}

runtime::Result<api::HttpRequest> Client::NewRequest(const std::string& method,
                                                     const std::string& url,
                                                     std::string data) const {
  if (!methodOK(method)) return runtime::Errorf("net/http: invalid method %q", method);
  const std::string masked = runtime::MaskURL(url);
  auto u = runtime::http::ParseURL(url);
  if (!u.ok()) return runtime::Errorf("parse %q: invalid URL", masked);
  const std::string &s = u->scheme, &h = u->host;
  if ((s != "http" && s != "https") || h.empty())
    return runtime::Errorf("parse %q: not an http(s) URL with a host", masked);
  if (s == "http" && !IsLoopbackHost(h))
    return runtime::Errorf(
        "refusing to send the API token over plain http to %s: use https (plain http only to "
        "loopback)",
        masked);
  auto lineSafe = [](const std::string& v) {
    return v.find_first_of("\r\n") == std::string::npos && v.find('\0') == std::string::npos;
  };
  if (!lineSafe(agent_) || !lineSafe(email_) || !lineSafe(token_))
    return runtime::Error("invalid characters in the API credentials or agent");
  api::HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(data);
  r.headers = {"Content-Type: application/json", "Accept: application/json",
               "User-Agent: " + agent_, "X-TW-Auth-Email: " + email_,
               "X-TW-Auth-API-Token: " + token_};
  r.connect_timeout = t_.connect;
  r.timeout = t_.total;
  r.max_reply_bytes = t_.maxReplyBytes;
  return r;
}

runtime::Result<std::string> Client::Do(const api::HttpRequest& req) const {
  auto rep = api::DoRequest(req);
  if (!rep.ok()) return rep.error();
  if (rep.value().status < 300) return std::move(rep.value().body);
  return runtime::Errorf("http error %d: %s", rep.value().status, rep.value().body);
}

Client::Ensured Client::EnsureDimensions(const std::string& apiHost,
                                         const std::map<std::string, std::string>& required) const {
  std::map<std::string, bool> present;
  for (const auto& [name, _] : required) present[name] = false;
  auto req = NewRequest("GET", runtime::Sprintf("%s/api/internal/customdimensions", apiHost), "");
  if (!req.ok()) return {0, req.error()};
  auto body = Do(req.value());
  if (!body.ok()) return {0, body.error()};
  Json list = Json::parse(body.value(), nullptr, false);
  if (list.is_discarded()) return {0, runtime::Error("invalid character in the dimension list")};
  if (!list.is_object()) return {0, runtime::Error("json: the dimension list is not an object")};
  auto dims = list.find("customDimensions");
  if (dims != list.end() && !dims->is_null()) {
    if (!dims->is_array()) return {0, runtime::Error("json: customDimensions is not a list")};
    for (const Json& d : *dims) {
      if (!d.is_object()) return {0, runtime::Error("json: a custom dimension is not an object")};
      auto n = d.find("name");
      if (n == d.end() || n->is_null()) continue;
      if (!n->is_string()) return {0, runtime::Error("json: a dimension name is not a string")};
      auto it = present.find(n->get<std::string>());
      if (it != present.end()) it->second = true;
    }
  }
  int created = 0;
  for (const auto& [name, display] : required) {
    if (present[name]) continue;
    CustomDimension d;
    d.DisplayName = display;
    d.Name = name;
    d.Type = "string";
    d.IsBulk = true;
    d.IsInternal = name.rfind("mv_", 0) == 0;
    auto post =
        NewRequest("POST", runtime::Sprintf("%s/api/internal/customdimension", apiHost), ToJSON(d));
    if (!post.ok()) return {created, post.error()};
    auto r = Do(post.value());
    if (!r.ok()) return {created, r.error()};
    created++;
  }
  return {created, {}};
}

}  // namespace flx::enrich::gotapir
