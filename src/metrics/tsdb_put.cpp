#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "metrics/sink_util.h"
#include "metrics/sinks.h"
#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::metrics {

runtime::Error ResolveTCP(std::string_view hostport, sockaddr_storage* out, socklen_t* len) {
  auto hp = runtime::SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) return runtime::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::memcpy(out, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return {};
}

namespace {
const std::vector<double> PERCENTILES = {0.5, 0.75, 0.95, 0.99, 0.999};

void line(std::string& out, const std::string& name, int64_t ts, const std::string& value,
          std::string_view tags, std::string_view type) {
  runtime::Appendf(out, "put %s %d %s", name, ts, value);
  if (!tags.empty()) out.append(" ").append(tags);
  runtime::Appendf(out, " type=%s\n", type);
}

std::string tagText(const TagMap& tags) {
  std::string out;
  for (const auto& [k, v] : tags) {
    if (!out.empty()) out.push_back(' ');
    out.append(k).append("=").append(v);
  }
  return out;
}
std::string whole(int64_t v) { return runtime::Sprintf("%d", v); }
std::string two(double v) { return runtime::Sprintf("%.2f", v); }
}  // namespace

void AppendPutLines(std::string& out, const std::string& name, std::string_view tags, Metric& m,
                    int64_t ts, std::chrono::nanoseconds unit) {
  const double du = static_cast<double>(unit.count() > 0 ? unit.count() : 1);
  const int64_t iu = unit.count() > 0 ? unit.count() : 1;
  switch (m.GetKind()) {
    case Kind::Counter:
      line(out, name, ts, whole(static_cast<Counter&>(m).Count()), tags, "count");
      break;
    case Kind::Gauge:
      line(out, name, ts, whole(static_cast<Gauge&>(m).Value()), tags, "value");
      break;
    case Kind::Histogram: {
      auto s = static_cast<Histogram&>(m).SnapshotAndClear();
      auto ps = s.Percentiles(PERCENTILES);
      line(out, name, ts, whole(s.count), tags, "count");
      line(out, name, ts, whole(s.Min()), tags, "min");
      line(out, name, ts, whole(s.Max()), tags, "max");
      line(out, name, ts, two(s.Mean()), tags, "mean");
      line(out, name, ts, two(ps[2]), tags, "95-percentile");
      line(out, name, ts, two(ps[3]), tags, "99-percentile");
      break;
    }
    case Kind::Meter: {
      auto s = static_cast<Meter&>(m).Snapshot();
      line(out, name, ts, whole(s.count), tags, "count");
      line(out, name, ts, two(s.rate1), tags, "one-minute");
      break;
    }
    case Kind::Timer: {
      auto t = static_cast<Timer&>(m).SnapshotAndClear();
      auto ps = t.hist.Percentiles(PERCENTILES);
      line(out, name, ts, whole(t.hist.count), tags, "count");
      line(out, name, ts, whole(t.hist.Min() / iu), tags, "min");
      line(out, name, ts, whole(t.hist.Max() / iu), tags, "max");
      line(out, name, ts, two(t.hist.Mean() / du), tags, "mean");
      line(out, name, ts, two(ps[2] / du), tags, "95-percentile");
      line(out, name, ts, two(ps[3] / du), tags, "99-percentile");
      line(out, name, ts, two(t.meter.rate1), tags, "one-minute");
      line(out, name, ts, two(t.meter.rate5), tags, "five-minute");
      line(out, name, ts, two(t.meter.rate15), tags, "fifteen-minute");
      break;
    }
    case Kind::GaugeFloat64:
      break;
  }
}

TSDBSink::TSDBSink(OpenTSDBConfig c) : ConfiguredSink(std::move(c)) {}
TSDBSink::~TSDBSink() { Stop(); }

void TSDBSink::Start() {
  if (report_.joinable()) return;
  report_ = std::jthread([this](std::stop_token st) {
    detail::RunEvery(*c_.clock, c_.FlushInterval, st, [this] {
      if (runtime::Error err = Report()) c_.PrintErr(err.message());
    });
  });
}

void TSDBSink::Stop() {
  if (report_.joinable()) {
    report_.request_stop();
    report_.join();
  }
}

runtime::Error TSDBSink::Report() {
  const std::string host = HostTag(c_.family, c_.HostName);
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(c_.clock->Now().time_since_epoch()).count();
  int fd = -1;
  if (!c_.Debug) {
    runtime::Error err;
    fd = detail::Dial(reinterpret_cast<const sockaddr*>(&c_.Addr), c_.AddrLen, SOCK_STREAM,
                      detail::DIAL_TIMEOUT, &err);
    if (fd < 0) return err;
  }
  bool ok = true;
  std::string buf;
  buf.reserve(4096);
  c_.registry->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m) return;
    buf.clear();
    if (c_.family == Family::TagLibrary) {
      PutNaming p = ExpandPutTags(name, c_.Prefix, host, c_.TagText, c_.ExtraTexts);
      AppendPutLines(buf, p.name, p.tags, *m, now, c_.DurationUnit);
    } else {
      Expanded e = ExpandTags(name, c_.Prefix, host, c_.Tags, c_.Extra);
      AppendPutLines(buf, e.name, tagText(e.tags), *m, now, c_.DurationUnit);
    }
    if (buf.empty() || !ok) return;
    if (c_.Debug) {
      c_.Print(buf);
    } else {
      ok = detail::WriteAll(fd, buf);  // after a failure nothing more is written
    }
  });
  if (fd >= 0) close(fd);
  return {};
}

}  // namespace flx::metrics
