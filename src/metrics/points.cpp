#include <cmath>
#include <cstdio>
#include <ctime>

#include "metrics/sinks.h"
#include "runtime/format.h"

namespace flx::metrics {

std::string HostTag(Family f, const std::optional<std::string>& fixed) {
  std::string host = fixed ? *fixed : ShortHostName();
  return f == Family::TagLibrary ? TagLibraryHostName(host) : host;
}

PrintFunc StdoutPrint() {
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

PrintFunc StderrDatedPrint() {
  return [](std::string_view text) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

namespace {
const std::vector<double> PERCENTILES = {0.5, 0.75, 0.95, 0.99, 0.999};

int64_t trunc64(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);  // toward zero
}
}  // namespace

std::vector<Point> PointsOf(Metric& m, std::chrono::nanoseconds unit) {
  std::vector<Point> out;
  const double du = static_cast<double>(unit.count() > 0 ? unit.count() : 1);
  const int64_t iu = unit.count() > 0 ? unit.count() : 1;
  switch (m.GetKind()) {
    case Kind::Counter:
      out.push_back({"count", static_cast<Counter&>(m).Count()});
      break;
    case Kind::Gauge:
      out.push_back({"value", static_cast<Gauge&>(m).Value()});
      break;
    case Kind::Histogram: {
      auto s = static_cast<Histogram&>(m).SnapshotAndClear();
      auto ps = s.Percentiles(PERCENTILES);
      out.push_back({"count", s.count});
      out.push_back({"min", s.Min()});
      out.push_back({"max", s.Max()});
      out.push_back({"mean", trunc64(s.Mean())});
      out.push_back({"95-percentile", trunc64(ps[2])});
      out.push_back({"99-percentile", trunc64(ps[3])});
      break;
    }
    case Kind::Meter: {
      auto s = static_cast<Meter&>(m).Snapshot();
      out.push_back({"count", s.count});
      out.push_back({"one-minute", trunc64(s.rate1)});
      break;
    }
    case Kind::Timer: {
      auto t = static_cast<Timer&>(m).SnapshotAndClear();
      auto ps = t.hist.Percentiles(PERCENTILES);
      out.push_back({"count", t.hist.count});
      out.push_back({"min", t.hist.Min() / iu});
      out.push_back({"max", t.hist.Max() / iu});
      out.push_back({"mean", trunc64(t.hist.Mean() / du)});
      out.push_back({"95-percentile", trunc64(ps[2] / du)});
      out.push_back({"99-percentile", trunc64(ps[3] / du)});
      out.push_back({"one-minute", trunc64(t.meter.rate1)});
      out.push_back({"five-minute", trunc64(t.meter.rate5)});
      out.push_back({"fifteen-minute", trunc64(t.meter.rate15)});
      break;
    }
    case Kind::GaugeFloat64:
      break;
  }
  return out;
}

}  // namespace flx::metrics
