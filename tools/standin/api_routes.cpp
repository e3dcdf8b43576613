#include "standin/api_routes.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/format.h"

namespace flx::standin {
namespace {

using Json = nlohmann::ordered_json;

// Compares without leaking the position of the first difference through timing.
bool sameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); i++) diff |= uint8_t(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string textOf(const Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

}  // namespace

ApiRoutes::ApiRoutes(const Options& opts, std::string token, Json devices, Recorder& rec)
    : opts_(opts), token_(std::move(token)), devices_(std::move(devices)), rec_(rec) {}

runtime::Result<Json> ApiRoutes::LoadDevices(const std::string& path) {
  if (path.empty()) return Json::array();
  std::ifstream f(path);
  if (!f) return runtime::Errorf("cannot read %s", path);
  std::stringstream ss;
  ss << f.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return runtime::Errorf("%s is not JSON", path);
  if (j.is_object() && j.contains("devices")) j = j["devices"];
  if (!j.is_array()) return runtime::Errorf("%s: want {\"devices\": [...]} or an array", path);
  return j;
}

bool ApiRoutes::authorised(const httplib::Request& req) const {
  return !opts_.email.empty() && !token_.empty() &&
         req.get_header_value("X-TW-Auth-Email") == opts_.email &&
         sameSecret(req.get_header_value("X-TW-Auth-API-Token"), token_);
}

bool ApiRoutes::applyOverride(const std::string& endpoint, httplib::Response& res) {
  int n;
  Override ov;
  {
    runtime::MutexLock g(mu_);
    n = ++seen_[endpoint];
    auto it = opts_.overrides.find(endpoint);
    if (it == opts_.overrides.end()) return false;
    ov = it->second;
  }
  if (ov.delay.count() > 0 && (ov.delay_count == 0 || n <= ov.delay_count))
    std::this_thread::sleep_for(ov.delay);
  if (ov.status > 0 && (ov.status_count == 0 || n <= ov.status_count)) {
    sendJSON(res, ov.status, Json{{"error", runtime::Sprintf("chosen status %d", ov.status)}});
    return true;
  }
  return false;
}

void ApiRoutes::record(const std::string& endpoint, const httplib::Request& req, int status,
                       bool body, int atOnce) {
  Json q = Json::object();
  for (const auto& [k, v] : req.params) q[k] = v;
  Json line = {{"endpoint", endpoint},
               {"method", req.method},
               {"path", req.path},
               {"query", q},
               {"email", req.get_header_value("X-TW-Auth-Email")},
               {"token_ok", sameSecret(req.get_header_value("X-TW-Auth-API-Token"), token_)},
               {"user_agent", req.get_header_value("User-Agent")},
               {"status", status},
               {"at_once", atOnce}};
  if (body) {
    Json b = Json::parse(req.body, nullptr, false);
    line["body"] = b.is_discarded() ? Json(req.body) : b;
  }
  rec_.Write(line);
}

const Json* ApiRoutes::findDevice(const std::string& text, const std::string& site) const {
  auto siteMatches = [&](const Json& d) {
    return site.empty() || !d.contains("site_id") || textOf(d, "site_id") == site;
  };
  for (const auto& d : devices_)
    if (d.is_object() && textOf(d, "id") == text && siteMatches(d)) return &d;
  for (const auto& d : devices_) {
    if (!d.is_object() || !siteMatches(d)) continue;
    auto ips = d.find("sending_ips");
    if (ips == d.end() || !ips->is_array()) continue;
    for (const auto& ip : *ips)
      if (ip.is_string() && ip.get<std::string>() == text) return &d;
  }
  return nullptr;
}

void ApiRoutes::Register(httplib::Server& svr) {
  const std::string p = opts_.prefix;
  // Every route: override, then credentials, then the answer; the request is recorded last.
  // A device route also counts (and may override) per looked-up text: "device/<text>". With
  // `body`, the request's body is recorded too.
  auto route = [this](const std::string& endpoint, auto answer, int textMatch = 0,
                      bool body = false) {
    return [this, endpoint, answer, textMatch, body](const httplib::Request& req,
                                                     httplib::Response& res) {
      // Requests of this endpoint in progress, this one included (chosen delays too).
      int atOnce;
      {
        runtime::MutexLock g(mu_);
        atOnce = ++busy_[endpoint];
        most_[endpoint] = std::max(most_[endpoint], atOnce);
      }
      bool replaced =
          textMatch > 0 && applyOverride(endpoint + "/" + std::string(req.matches[textMatch]), res);
      if (!replaced && !applyOverride(endpoint, res)) {
        if (!authorised(req))
          sendJSON(res, 401, Json{{"error", "unauthorized"}});
        else
          answer(req, res);
      }
      {
        runtime::MutexLock g(mu_);
        busy_[endpoint]--;
      }
      record(endpoint, req, res.status, body, atOnce);
    };
  };
  svr.Get(p + "/urlHash", route("urlhash", [](const httplib::Request&, httplib::Response& res) {
            sendJSON(res, 200, Json{{"hash", "standin"}});
          }));
  auto device = [this](const std::string& text, const std::string& site, httplib::Response& res) {
    Json found;
    {
      runtime::MutexLock g(devMu_);
      if (const Json* d = findDevice(text, site)) found = *d;
    }
    if (found.is_null()) return sendJSON(res, 404, Json{{"error", "no such device"}});
    sendJSON(res, 200, Json{{"device", found}});
  };
  svr.Get(p + R"(/device/([^/]+))",
          route(
              "device",
              [device](const httplib::Request& req, httplib::Response& res) {
                device(req.matches[1], "", res);
              },
              1));
  svr.Get(p + R"(/site/(\d+)/device/([^/]+))",
          route(
              "device",
              [device](const httplib::Request& req, httplib::Response& res) {
                device(req.matches[2], req.matches[1], res);
              },
              2));
  // Requests seen so far per endpoint and per looked-up text, for tests.
  svr.Get("/_standin/seen", [this](const httplib::Request&, httplib::Response& res) {
    Json j = Json::object();
    {
      runtime::MutexLock g(mu_);
      for (const auto& [k, n] : seen_) j[k] = n;
    }
    sendJSON(res, 200, j);
  });
  // Changes a device for tests (its settings, "updated_date"): the body's fields replace the
  // record's; the record as it is now, or 404.
  svr.Post("/_standin/device/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    Json change = Json::parse(req.body, nullptr, false);
    if (!change.is_object()) return sendJSON(res, 400, Json{{"error", "not a JSON object"}});
    runtime::MutexLock g(devMu_);
    for (auto& d : devices_) {
      if (!d.is_object() || textOf(d, "id") != std::string(req.matches[1])) continue;
      for (auto& [k, v] : change.items()) d[k] = v;
      return sendJSON(res, 200, d);
    }
    sendJSON(res, 404, Json{{"error", "no such device"}});
  });
  // The most requests of each endpoint that were in progress at once.
  svr.Get("/_standin/at_once", [this](const httplib::Request&, httplib::Response& res) {
    Json j = Json::object();
    {
      runtime::MutexLock g(mu_);
      for (const auto& [k, n] : most_) j[k] = n;
    }
    sendJSON(res, 200, j);
  });
  // A device's interfaces: the listing comes from the interfaces file, read at each request; the
  // uploads are answered as the service answers them and recorded with their bodies.
  auto ifRoute = [&route](const std::string& endpoint, auto answer) {
    return route(endpoint, answer, 0, true);
  };
  svr.Get(p + R"(/device/([^/]+)/interfaces)",
          ifRoute("interfaces", [this](const httplib::Request& req, httplib::Response& res) {
            Json all = Json::object();
            if (!opts_.interfaces_file.empty()) {
              std::ifstream f(opts_.interfaces_file);
              std::stringstream ss;
              ss << f.rdbuf();
              all = Json::parse(ss.str(), nullptr, false);
            }
            std::string id = req.matches[1];
            if (all.is_object() && all.contains(id)) return sendJSON(res, 200, all[id]);
            sendJSON(res, 200, Json::array());
          }));
  const std::string tags = p + R"(/company/([^/]+)/device/([^/]+)/tags/)";
  svr.Put(tags + "snmp", ifRoute("snmp", [](const httplib::Request& req, httplib::Response& res) {
            Json b = Json::parse(req.body, nullptr, false);
            if (!b.is_object()) return sendJSON(res, 400, Json{{"error", "not a JSON object"}});
            auto count = [&](const char* key) {
              return b.contains(key) && b[key].is_object() ? b[key].size() : size_t(0);
            };
            sendJSON(res, 200,
                     Json{{"added", count("interface_data")},
                          {"removed", count("interface_data_delete")}});
          }));
  auto noContent = [](const httplib::Request& req, httplib::Response& res) {
    Json b = Json::parse(req.body, nullptr, false);
    if (b.is_discarded()) return sendJSON(res, 400, Json{{"error", "not JSON"}});
    res.status = 204;
  };
  svr.Put(tags + "counters", ifRoute("counters", noContent));
  svr.Patch(tags + "interfaces/top_nexthop_asns", ifRoute("top_nexthop_asns", noContent));
  // Where the top next-hop ASN loader sends it: the tag URL without "tags/".
  svr.Patch(p + R"(/company/([^/]+)/device/([^/]+)/interfaces/top_nexthop_asns)",
            ifRoute("top_nexthop_asns", noContent));
  // The internal API of the reverse-DNS tagger, at its fixed paths under the server root: the
  // company's custom dimensions (listed, created) and the populator batches of one dimension,
  // each recorded with its body.
  svr.Get("/api/internal/customdimensions",
          route("customdimensions", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            {
              runtime::MutexLock g(mu_);
              for (const auto& [name, d] : dims_) list.push_back(d);
            }
            sendJSON(res, 200, Json{{"customDimensions", list}});
          }));
  svr.Post("/api/internal/customdimension",
           route(
               "customdimension",
               [this](const httplib::Request& req, httplib::Response& res) {
                 Json d = Json::parse(req.body, nullptr, false);
                 if (!d.is_object() || !d.contains("name") || !d["name"].is_string())
                   return sendJSON(res, 400, Json{{"error", "want a dimension with a name"}});
                 runtime::MutexLock g(mu_);
                 d["id"] = dims_.size() + 1;
                 dims_[d["name"].get<std::string>()] = d;
                 sendJSON(res, 200, d);
               },
               0, true));
  svr.Post(R"(/api/internal/batch/customdimensions/([^/]+)/populators)",
           route(
               "populators",
               [](const httplib::Request& req, httplib::Response& res) {
                 Json b = Json::parse(req.body, nullptr, false);
                 if (!b.is_object() || !b.contains("complete"))
                   return sendJSON(res, 400, Json{{"error", "want a populator batch"}});
                 size_t n =
                     b.contains("upserts") && b["upserts"].is_array() ? b["upserts"].size() : 0;
                 sendJSON(res, 200, Json{{"upserted", n}});
               },
               0, true));
  svr.Get(p + "/devices", route("devices", [this](const httplib::Request&, httplib::Response& res) {
            Json list;
            {
              runtime::MutexLock g(devMu_);
              list = devices_;
            }
            sendJSON(res, 200, Json{{"devices", list}});
          }));
}

}  // namespace flx::standin
