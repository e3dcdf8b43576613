#include <unistd.h>

#include "metrics/sink_util.h"
#include "metrics/sinks.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::metrics {

void INFLUXMetric::ToWire(std::string& out) const {
  out.append(Metric).append(",type=").append(Type);
  if (Tags) {
    for (const auto& [k, v] : *Tags) out.append(",").append(k).append("=").append(v);
  }
  runtime::Appendf(out, " value=%d %d\n", Value, Timestamp);
}

void INFLUXMetricSet::Add(INFLUXMetric m) {
  if (m.Value < 1) return;
  metrics_.push_back(std::move(m));
}

std::string INFLUXMetricSet::ToWire() const {
  std::string out;
  for (const auto& m : metrics_) m.ToWire(out);
  return out;
}

INFLUXMetricSet InfluxSet(const OpenINFLUXConfig& c, int64_t unix_nanos) {
  const std::string host = HostTag(c.family, c.HostName);
  const ExpandRules rules =
      c.family == Family::TagLibrary ? ExpandRules{false, true} : ExpandRules{};
  INFLUXMetricSet set;
  c.registry->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m) return;
    auto points = PointsOf(*m, c.DurationUnit);
    if (points.empty()) return;
    Expanded e = ExpandTags(name, c.Prefix, host, c.Tags, c.Extra, rules);
    auto tags = std::make_shared<const TagMap>(std::move(e.tags));
    for (auto& p : points) set.Add({e.name, unix_nanos, p.value, std::move(p.type), tags});
  });
  return set;
}

INFLUXSink::INFLUXSink(OpenINFLUXConfig c) : QueuedSink(std::move(c)) {}
INFLUXSink::~INFLUXSink() { Stop(); }

void INFLUXSink::print(std::string_view text) const {
  if (!c_.Quiet) c_.Print(text);
}

void INFLUXSink::Start() {
  if (report_.joinable()) return;
  if (c_.Addr.starts_with("http")) {
    sender_ = std::jthread([this](std::stop_token st) { runSendViaHTTP(st); });
  } else if (c_.Addr.starts_with("tcp") || c_.Addr.starts_with("udp")) {
    sender_ = std::jthread([this](std::stop_token st) { runSendViaSocket(st); });
  }
  detail::StartReporting(report_, *c_.clock, c_.FlushInterval, [this] { return Report(); });
}

void INFLUXSink::Stop() { detail::StopReporting(report_, sender_); }

runtime::Error INFLUXSink::Report() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(c_.clock->Now().time_since_epoch())
          .count();
  INFLUXMetricSet set = InfluxSet(c_, now);
  if (set.Len() == 0) return {};
  if (queued(std::move(set))) return {};
  print(runtime::Sprintf("Dropping flow: Q at %d\n", send_.Size()));
  return {};
}

void INFLUXSink::runSendViaHTTP(std::stop_token st) {
  auto out = [this](std::string_view text) { print(text); };
  const std::string proxy = detail::OutboundProxy(c_.ProxyUrl, out);
  const std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
  detail::RetryStyle style;
  style.give_up = "Warn Posting to %s, giving up: %v\n";
  if (c_.family == Family::TagLibrary) {
    // One message, after the second try, and a pause of 1 s after each failed try.
    style.retry = nullptr;
    style.give_up = "Error Posting to %s: %v\n";
    style.pause_clock = c_.clock;
    style.pause = std::chrono::seconds(1);
  }
  detail::Poster poster(proxy);
  while (auto set = send_.Pop(st)) {
    std::string text = set->ToWire();
    if (c_.Debug) {
      print("Metrics: " + text);
      continue;
    }
    if (!detail::PostWithRetry(poster, c_.Addr, text, headers, style, out, st)) {
      return;
    }
  }
}

void INFLUXSink::runSendViaSocket(std::stop_token st) {
  const std::string masked = runtime::MaskURL(c_.Addr);
  while (auto set = send_.Pop(st)) {
    if (c_.Debug) {
      print(set->ToWire());
      continue;
    }
    size_t sep = c_.Addr.find("://");
    if (sep == std::string::npos || c_.Addr.find("://", sep + 3) != std::string::npos) {
      print(runtime::Sprintf("Invalid metrics address: %s\n", masked));
      continue;
    }
    runtime::Error err;
    int fd =
        detail::DialNetwork(std::string_view(c_.Addr).substr(0, sep),
                            std::string_view(c_.Addr).substr(sep + 3), detail::DIAL_TIMEOUT, &err);
    if (fd < 0) {
      print(runtime::Sprintf("Invalid metrics address: %s, %v\n", masked, err));
      continue;
    }
    std::string text = set->ToWire();
    detail::WriteAll(fd, text);  // one write; over UDP one datagram
    close(fd);
  }
}

}  // namespace flx::metrics
