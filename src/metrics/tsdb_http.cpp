#include <nlohmann/json.hpp>

#include "metrics/sink_util.h"
#include "metrics/sinks.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::metrics {

std::string TSDBBody(const OpenHTTPTSDBConfig& c, int64_t unix_seconds) {
  const std::string host = HostTag(c.family, c.HostName);
  // The tag library's JSON names keep any "^" and carry no shard_id.
  const ExpandRules rules =
      c.family == Family::TagLibrary ? ExpandRules{false, false} : ExpandRules{};
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  c.registry->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m) return;
    auto points = PointsOf(*m, c.DurationUnit);
    if (points.empty()) return;
    Expanded e = ExpandTags(name, c.Prefix, host, c.Tags, c.Extra, rules);
    for (const auto& p : points) {
      if (p.value <= 0) continue;
      TagMap tags = e.tags;
      tags["type"] = p.type;
      nlohmann::ordered_json obj;
      obj["metric"] = e.name;
      obj["timestamp"] = unix_seconds;
      obj["value"] = p.value;
      nlohmann::ordered_json t = nlohmann::ordered_json::object();
      for (const auto& [k, v] : tags) t[k] = v;  // ascending key order
      obj["tags"] = std::move(t);
      arr.push_back(std::move(obj));
    }
  });
  if (arr.empty()) return "";
  // Bytes that are not UTF-8 are replaced rather than failing the whole report.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HTTPTSDBSink::HTTPTSDBSink(OpenHTTPTSDBConfig c) : QueuedSink(std::move(c)) {
  creds_allowed_ = runtime::http::IsHTTPS(c_.Addr);
}

HTTPTSDBSink::~HTTPTSDBSink() { Stop(); }

void HTTPTSDBSink::Start() {
  if (report_.joinable()) return;
  sender_ = std::jthread([this](std::stop_token st) { runSend(st); });
  detail::StartReporting(report_, *c_.clock, c_.FlushInterval, [this] { return Report(); });
}

void HTTPTSDBSink::Stop() { detail::StopReporting(report_, sender_); }

runtime::Error HTTPTSDBSink::Report() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(c_.clock->Now().time_since_epoch()).count();
  std::string body = TSDBBody(c_, now);
  if (body.empty()) return {};
  if (queued(std::move(body))) return {};
  c_.Print(runtime::Sprintf("Dropping flow: Q at %d\n", send_.Size()));
  return {};
}

void HTTPTSDBSink::runSend(std::stop_token st) {
  const std::string proxy = detail::OutboundProxy(c_.ProxyUrl, c_.Print);
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (c_.ApiEmail && c_.ApiPassword) {
    if (creds_allowed_) {
      headers.push_back("X-TW-Auth-Email: " + *c_.ApiEmail);
      headers.push_back("X-TW-Auth-API-Token: " + *c_.ApiPassword);
    } else {
      c_.Print(runtime::Sprintf("Not sending API credentials to %s: the endpoint is not https\n",
                                runtime::MaskURL(c_.Addr)));
    }
  }
  detail::Poster poster(proxy, c_.CAFile);
  while (auto body = send_.Pop(st)) {
    if (c_.Debug) {
      c_.Print("Metrics: " + *body);
      continue;
    }
    if (!detail::PostWithRetry(poster, c_.Addr, *body, headers, {}, c_.Print, st)) {
      return;
    }
  }
}

}  // namespace flx::metrics
