#include "active/geo_client.h"

#include <strings.h>

#include <mutex>

#include "active/json.h"
#include "runtime/format.h"

namespace flx::active {

namespace {

// The member of an object whose key equals `key` without regard to ASCII case; the last one
// when several do. Null when there is none or v is no object.
const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), key.size()) == 0)
      found = &it.value();
  }
  return found;
}

// A coordinate: a number, or null (0). Anything else is an error.
bool coordinate(const nlohmann::json* v, double* out) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  *out = v->get<double>();
  return true;
}

}  // namespace

runtime::Result<GeoMap> DecodeGeoReply(std::string_view body) {
  auto doc = UnmarshalJSON(body);
  if (!doc.ok()) return doc.error();
  const nlohmann::json& j = doc.value();
  if (!j.is_object()) return runtime::Error("geo reply: not a JSON object");
  GeoMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& r = it.value();
    GeoPos p;
    if (!r.is_null()) {
      if (!r.is_object()) return runtime::Errorf("geo reply: %q is not an object", it.key());
      const nlohmann::json* geo = member(r, "geo");
      const nlohmann::json* city = geo && !geo->is_null() ? member(*geo, "city") : nullptr;
      if ((geo && !geo->is_null() && !geo->is_object()) ||
          (city && !city->is_null() && !city->is_object()))
        return runtime::Errorf("geo reply: %q has no object for its city", it.key());
      if (city && !city->is_null() &&
          (!coordinate(member(*city, "latitude"), &p.lat) ||
           !coordinate(member(*city, "longitude"), &p.lon)))
        return runtime::Errorf("geo reply: %q has a coordinate that is not a number", it.key());
    }
    out[it.key()] = p;
  }
  return out;
}

HttpClient::HttpClient(GeoSettings s, std::function<bool()> stop)
    : s_(std::move(s)), stop_(std::move(stop)) {
  reset_ = std::thread([this] { manageCache(); });
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  {
    runtime::MutexLock lk(runMu_);
    closing_ = true;
  }
  runCv_.notify_all();
  if (reset_.joinable()) reset_.join();
}

void HttpClient::manageCache() {
  runtime::UniqueLock lk(runMu_);
  while (!closing_) {
    if (runCv_.wait_for(lk.Native(), s_.resetEvery,
                        [&]() FLX_REQUIRES(runMu_) { return closing_; })) {
      return;
    }
    ResetCache();
  }
}

void HttpClient::ResetCache() {
  std::unordered_map<std::string, GeoPos> old;
  {
    runtime::MutexLock lk(mu_);
    old.swap(cache_);
  }
}

size_t HttpClient::CacheSize() const {
  runtime::MutexLock lk(mu_);
  return cache_.size();
}

runtime::Result<GeoMap> HttpClient::getGeoForIP(const std::vector<std::string>& addrs, bool* cached,
                                                GeoMap* partial) {
  GeoMap out;
  std::vector<std::string> ask;
  {
    runtime::MutexLock lk(mu_);
    for (const std::string& a : addrs) {
      if (auto it = cache_.find(a); it != cache_.end()) {
        out[a] = it->second;
      } else if (a.empty()) {
        out[a] = GeoPos{DEFAULT_LAT, DEFAULT_LON};
      } else {
        ask.push_back(a);
      }
    }
  }
  // Every text answered (a text given twice counts twice, as the lookup was asked).
  size_t had = 0;
  for (const std::string& a : addrs) had += out.count(a);
  if (cached) *cached = had == addrs.size();
  if (had == addrs.size()) return out;
  // One request per maxAsk addresses (the ingest asks for two at a time: one request).
  for (size_t i = 0; i < ask.size(); i += s_.maxAsk) {
    std::vector<std::string> part(ask.begin() + i,
                                  ask.begin() + std::min(ask.size(), i + s_.maxAsk));
    auto got = getGeoViaNetwork(part);
    if (!got.ok()) {
      if (partial) *partial = std::move(out);
      return got.error();
    }
    runtime::MutexLock lk(mu_);
    for (auto& [a, p] : got.value()) {
      if (cache_.size() >= s_.maxCache && !cache_.count(a)) cache_.clear();
      cache_[a] = p;
      out[a] = p;
    }
  }
  return out;
}

runtime::Result<GeoMap> HttpClient::getGeoViaNetwork(const std::vector<std::string>& addrs) {
  requests_++;
  nlohmann::json q = nlohmann::json::object();
  q["ip_addresses"] = nlohmann::json::array();
  for (const std::string& a : addrs) q["ip_addresses"].push_back(a);
  const std::string body = MarshalJSON(q);
  if (!http_.ok()) return runtime::Error("geo client: no HTTP handle");
  runtime::http::Request r;
  r.method = "POST";
  r.url = s_.url;
  r.headers = {"Content-Type: application/json"};
  r.body = body;
  r.transport.connect_timeout = s_.timeout;
  r.transport.timeout = s_.timeout;
  r.max_reply_bytes = s_.maxReply;
  r.cancel = stop_;
  const runtime::http::Reply reply = http_.Do(r);
  if (reply.too_long)
    return runtime::Errorf("geo reply over %d bytes", static_cast<uint64_t>(s_.maxReply));
  if (!reply.ok()) return runtime::Error(reply.failure);
  const long status = reply.status;
  if (status < 200 || status > 299)
    return runtime::Errorf("geo service answered with status %d", static_cast<int64_t>(status));
  auto got = DecodeGeoReply(reply.body);
  if (!got.ok()) return got.error();
  GeoMap out;
  for (const std::string& a : addrs) {
    auto it = got.value().find(a);
    out[a] = it != got.value().end() ? it->second : GeoPos{DEFAULT_LAT, DEFAULT_LON};
  }
  return out;
}

}  // namespace flx::active
