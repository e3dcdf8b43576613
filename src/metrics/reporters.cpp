#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "metrics/sink_util.h"
#include "metrics/sinks.h"
#include "runtime/format.h"

namespace flx::metrics {

namespace {
const std::vector<double> PERCENTILES = {0.5, 0.75, 0.95, 0.99, 0.999};

// Starts a reporter's thread unless it runs: `tick` every period on the clock until stopped.
template <typename F>
void startEvery(std::jthread& thread, runtime::Clock* clock, std::chrono::nanoseconds period,
                F tick) {
  if (thread.joinable()) return;
  thread = std::jthread(
      [clock, period, tick](std::stop_token st) { detail::RunEvery(*clock, period, st, tick); });
}

void stopThread(std::jthread& thread) {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}
}  // namespace

std::vector<std::string> DumpLines(const std::string& name, const Metric& m) {
  using runtime::Sprintf;
  std::vector<std::string> l;
  switch (m.GetKind()) {
    case Kind::Counter:
      l.push_back(Sprintf("counter %s", name));
      l.push_back(Sprintf("  count:       %9d", static_cast<const Counter&>(m).Count()));
      break;
    case Kind::Gauge:
      l.push_back(Sprintf("gauge %s", name));
      l.push_back(Sprintf("  value:       %9d", static_cast<const Gauge&>(m).Value()));
      break;
    case Kind::GaugeFloat64:
      l.push_back(Sprintf("gauge %s", name));
      l.push_back(Sprintf("  value:       %f", static_cast<const GaugeFloat64&>(m).Value()));
      break;
    case Kind::Histogram: {
      auto s = static_cast<const Histogram&>(m).Snapshot();
      auto ps = s.Percentiles(PERCENTILES);
      l.push_back(Sprintf("histogram %s", name));
      l.push_back(Sprintf("  count:       %9d", s.count));
      l.push_back(Sprintf("  min:         %9d", s.Min()));
      l.push_back(Sprintf("  max:         %9d", s.Max()));
      l.push_back(Sprintf("  mean:        %12.2f", s.Mean()));
      l.push_back(Sprintf("  stddev:      %12.2f", s.StdDev()));
      l.push_back(Sprintf("  median:      %12.2f", ps[0]));
      l.push_back(Sprintf("  75%%:         %12.2f", ps[1]));
      l.push_back(Sprintf("  95%%:         %12.2f", ps[2]));
      l.push_back(Sprintf("  99%%:         %12.2f", ps[3]));
      l.push_back(Sprintf("  99.9%%:       %12.2f", ps[4]));
      break;
    }
    case Kind::Meter: {
      auto s = static_cast<const Meter&>(m).Snapshot();
      l.push_back(Sprintf("meter %s", name));
      l.push_back(Sprintf("  count:       %9d", s.count));
      l.push_back(Sprintf("  1-min rate:  %12.2f", s.rate1));
      l.push_back(Sprintf("  5-min rate:  %12.2f", s.rate5));
      l.push_back(Sprintf("  15-min rate: %12.2f", s.rate15));
      l.push_back(Sprintf("  mean rate:   %12.2f", s.rate_mean));
      break;
    }
    case Kind::Timer: {
      auto t = static_cast<const Timer&>(m).Snapshot();
      auto ps = t.hist.Percentiles(PERCENTILES);
      l.push_back(Sprintf("timer %s", name));
      l.push_back(Sprintf("  count:       %9d", t.hist.count));
      l.push_back(Sprintf("  min:         %9d", t.hist.Min()));
      l.push_back(Sprintf("  max:         %9d", t.hist.Max()));
      l.push_back(Sprintf("  mean:        %12.2f", t.hist.Mean()));
      l.push_back(Sprintf("  stddev:      %12.2f", t.hist.StdDev()));
      l.push_back(Sprintf("  median:      %12.2f", ps[0]));
      l.push_back(Sprintf("  75%%:         %12.2f", ps[1]));
      l.push_back(Sprintf("  95%%:         %12.2f", ps[2]));
      l.push_back(Sprintf("  99%%:         %12.2f", ps[3]));
      l.push_back(Sprintf("  99.9%%:       %12.2f", ps[4]));
      l.push_back(Sprintf("  1-min rate:  %12.2f", t.meter.rate1));
      l.push_back(Sprintf("  5-min rate:  %12.2f", t.meter.rate5));
      l.push_back(Sprintf("  15-min rate: %12.2f", t.meter.rate15));
      l.push_back(Sprintf("  mean rate:   %12.2f", t.meter.rate_mean));
      break;
    }
  }
  return l;
}

PrintFunc StderrMetricsLogger() {
  return [](std::string_view text) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::string line =
        runtime::Sprintf("metrics: %02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    line.append(text);
    if (line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

// ---- text ----

void PeriodicReporter::Start() {
  startEvery(thread_, clock_, period_, [this] { tick(); });
}
void PeriodicReporter::Stop() { stopThread(thread_); }

TextReporter::TextReporter(Registry* r, std::chrono::nanoseconds period, PrintFunc print,
                           runtime::Clock* clock)
    : PeriodicReporter(r, period, clock), print_(std::move(print)) {}
TextReporter::~TextReporter() { Stop(); }
void TextReporter::Report() {
  r_->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m) return;
    for (const auto& line : DumpLines(name, *m)) print_(line);
  });
}

// ---- syslog ----

namespace {

struct SyslogSocket {
  int fd = -1;
  bool stream = false;
  std::string path;  // the one connected
};

// Connects to the first of the service's usual paths (or to `path`) that takes a datagram or a
// stream socket.
std::optional<SyslogSocket> connectSyslog(const std::string& path) {
  std::vector<std::string> paths;
  if (path.empty()) {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  } else {
    paths = {path};
  }
  for (const auto& p : paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      if (p.size() >= sizeof(sa.sun_path)) continue;
      std::memcpy(sa.sun_path, p.data(), p.size());
      int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        return SyslogSocket{fd, type == SOCK_STREAM, p};
      }
      close(fd);
    }
  }
  return std::nullopt;
}

}  // namespace

runtime::Result<std::shared_ptr<SyslogWriter>> SyslogWriter::Open(int priority, std::string tag,
                                                                  std::string path) {
  std::optional<SyslogSocket> s = connectSyslog(path);
  if (!s) return runtime::Error("Unix syslog delivery error");
  std::shared_ptr<SyslogWriter> w(new SyslogWriter(priority, std::move(tag), s->path));
  runtime::MutexLock lk(w->mu_);
  w->fd_ = s->fd;
  w->stream_ = s->stream;
  return w;
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) close(fd_);
}

void SyslogWriter::Write(std::string_view text) {
  std::string msg = runtime::Sprintf("<%d>%s %s[%d]: %s", priority_,
                                     detail::SyslogStamp(std::chrono::system_clock::now()), tag_,
                                     static_cast<int>(getpid()), text);
  if (msg.back() != '\n') msg.push_back('\n');
  runtime::MutexLock lk(mu_);
  if (fd_ >= 0 && detail::WriteAll(fd_, msg)) return;
  // The syslog service may have restarted: reconnect once and try again.
  std::optional<SyslogSocket> again = connectSyslog(path_);
  if (!again) return;
  if (fd_ >= 0) close(fd_);
  fd_ = again->fd;
  stream_ = again->stream;
  detail::WriteAll(fd_, msg);
}

SyslogReporter::SyslogReporter(Registry* r, std::chrono::nanoseconds period,
                               std::shared_ptr<SyslogWriter> w, runtime::Clock* clock)
    : PeriodicReporter(r, period, clock), w_(std::move(w)) {}
SyslogReporter::~SyslogReporter() { Stop(); }
void SyslogReporter::Report() {
  r_->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m) return;
    auto lines = DumpLines(name, *m);
    if (lines.empty()) return;
    // One message per metric: "kind name:" and its fields on one line.
    std::string msg = lines[0] + ":";
    for (size_t i = 1; i < lines.size(); i++) {
      std::string_view f = lines[i];
      while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
      std::string field;
      bool space = false;
      for (char ch : f) {
        if (ch == ' ') {
          space = true;
          continue;
        }
        if (space && !field.empty()) field.push_back(' ');
        space = false;
        field.push_back(ch);
      }
      msg.append(" ").append(field);
    }
    w_->Write(msg);
  });
}

// ---- graphite ----

GraphiteReporter::GraphiteReporter(Registry* r, std::chrono::nanoseconds period, std::string prefix,
                                   std::optional<std::pair<sockaddr_storage, socklen_t>> addr,
                                   runtime::Clock* clock, PrintFunc print_err)
    : PeriodicReporter(r, period, clock),
      prefix_(std::move(prefix)),
      addr_(addr),
      print_err_(std::move(print_err)) {}
GraphiteReporter::~GraphiteReporter() { Stop(); }
void GraphiteReporter::tick() {
  if (runtime::Error err = Report()) print_err_(err.message());
}

std::string GraphiteReporter::Lines(const std::string& prefix, const std::string& name,
                                    const Metric& m, int64_t ts) {
  std::string out;
  auto put = [&](std::string_view field, const std::string& value) {
    runtime::Appendf(out, "%s.%s.%s %s %d\n", prefix, name, field, value, ts);
  };
  auto i = [](int64_t v) { return runtime::Sprintf("%d", v); };
  auto f = [](double v) { return runtime::Sprintf("%.2f", v); };
  auto hist = [&](const HistogramSnapshot& s) {
    auto ps = s.Percentiles(PERCENTILES);
    put("count", i(s.count));
    put("min", i(s.Min()));
    put("max", i(s.Max()));
    put("mean", f(s.Mean()));
    put("std-dev", f(s.StdDev()));
    put("50-percentile", f(ps[0]));
    put("75-percentile", f(ps[1]));
    put("95-percentile", f(ps[2]));
    put("99-percentile", f(ps[3]));
    put("999-percentile", f(ps[4]));
  };
  auto rates = [&](const MeterSnapshot& s) {
    put("one-minute", f(s.rate1));
    put("five-minute", f(s.rate5));
    put("fifteen-minute", f(s.rate15));
    put("mean-rate", f(s.rate_mean));
  };
  switch (m.GetKind()) {
    case Kind::Counter:
      put("count", i(static_cast<const Counter&>(m).Count()));
      break;
    case Kind::Gauge:
      put("value", i(static_cast<const Gauge&>(m).Value()));
      break;
    case Kind::GaugeFloat64:
      put("value", f(static_cast<const GaugeFloat64&>(m).Value()));
      break;
    case Kind::Histogram:
      hist(static_cast<const Histogram&>(m).Snapshot());
      break;
    case Kind::Meter: {
      auto s = static_cast<const Meter&>(m).Snapshot();
      put("count", i(s.count));
      rates(s);
      break;
    }
    case Kind::Timer: {
      auto t = static_cast<const Timer&>(m).Snapshot();
      hist(t.hist);
      rates(t.meter);
      break;
    }
  }
  return out;
}

runtime::Error GraphiteReporter::Report() {
  if (!addr_) return runtime::Error("graphite: no address to report to");
  runtime::Error err;
  int fd = detail::Dial(reinterpret_cast<const sockaddr*>(&addr_->first), addr_->second,
                        SOCK_STREAM, detail::DIAL_TIMEOUT, &err);
  if (fd < 0) return err;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  std::string buf;
  bool ok = true;
  r_->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    if (!m || !ok) return;
    buf = Lines(prefix_, name, *m, now);
    ok = detail::WriteAll(fd, buf);
  });
  close(fd);
  return {};
}

}  // namespace flx::metrics
