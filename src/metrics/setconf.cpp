#include <cstdlib>

#include "metrics/sinks.h"
#include "runtime/format.h"
#include "runtime/thread_annotations.h"
#include "runtime/url.h"

namespace flx::metrics {

namespace {
void keep(const std::shared_ptr<Sink>& s) {
  static runtime::Mutex mu;
  // For the life of the process.
  static auto* held FLX_PT_GUARDED_BY(mu) = new std::vector<std::shared_ptr<Sink>>();
  runtime::MutexLock lk(mu);
  held->push_back(s);
}

std::string proxyFrom(const SetConfEnv& env) {
  if (env.ProxyUrl) return *env.ProxyUrl;
  const char* v = std::getenv(std::string(LOCAL_PROXY_ENV).c_str());
  return v ? v : "";
}

template <typename S>
std::shared_ptr<Sink> launch(std::shared_ptr<S> s, const SetConfEnv& env) {
  if (env.Start) s->Start();
  if (env.KeepForProcess) keep(s);
  return s;
}
}  // namespace

std::shared_ptr<Sink> SetConf(std::string_view conf, Logger& l, std::string_view log_prefix,
                              std::string_view tsdb_prefix, const std::vector<std::string>& tags,
                              const std::vector<std::string>& extra, const std::string* apiEmail,
                              const std::string* apiPassword, const SetConfEnv& env) {
  using namespace std::chrono_literals;
  Registry* const reg = env.registry                       ? env.registry
                        : env.family == Family::TagLibrary ? &TagLibraryRegistry()
                                                           : &DefaultRegistry();
  const std::string conf_s(conf);
  size_t colon = conf_s.find(':');
  // The setting is masked as a whole: the address part may be a URL with credentials, and so
  // may the setting itself ("http://u:pw@host/write", whose first ":" is the scheme's).
  std::string shown =
      colon == std::string::npos || conf_s.find("://") != std::string::npos
          ? runtime::MaskURL(conf_s)
          : conf_s.substr(0, colon + 1) + runtime::MaskURL(conf_s.substr(colon + 1));
  l.Infof(log_prefix, "Setting metrics: %s", shown);

  if (conf_s == "none") return nullptr;
  if (conf_s == "stderr") {
    return launch(std::make_shared<TextReporter>(reg, 60s, StderrMetricsLogger(), env.clock), env);
  }
  if (conf_s == "syslog") {
    auto w = SyslogWriter::Open(6, "metrics", env.SyslogPath);
    if (!w.ok()) {
      l.Errorf(log_prefix, "Could not start syslog metrics: %v", w.error());
      return nullptr;
    }
    return launch(std::make_shared<SyslogReporter>(reg, 60s, w.value(), env.clock), env);
  }
  if (colon == std::string::npos) return nullptr;  // a keyword needs an address
  const std::string keyword = conf_s.substr(0, colon);
  const std::string addr = conf_s.substr(colon + 1);
  const std::string masked = runtime::MaskURL(addr);

  if (keyword == "graphite") {
    l.Infof(log_prefix, "Metrics: Connecting to graphite: %s", masked);
    std::optional<std::pair<sockaddr_storage, socklen_t>> resolved;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (runtime::Error err = ResolveTCP(addr, &ss, &len)) {
      // Nothing could ever be delivered; say so now rather than at every report.
      l.Errorf(log_prefix, "Could not resolve address: %s %v", masked, err);
    } else {
      resolved = std::make_pair(ss, len);
    }
    return launch(
        std::make_shared<GraphiteReporter>(reg, 10s, "metrics", resolved, env.clock, env.PrintErr),
        env);
  }

  // The settings every report sink takes alike.
  auto common = [&](auto& c, std::chrono::nanoseconds period, bool debug) {
    c.registry = reg;
    c.FlushInterval = period;
    c.DurationUnit = 1ms;
    c.Prefix = std::string(tsdb_prefix);
    c.Debug = debug;
    c.Tags = TagsMap(tags);
    c.Extra = TagsMap(extra);
    c.clock = env.clock;
    c.Print = env.Print;
    c.HostName = env.HostName;
    c.family = env.family;
  };

  if (keyword == "tsdb" || keyword == "tsdb_debug") {
    const bool debug = keyword == "tsdb_debug";
    const auto period = debug ? 30s : 60s;
    if (addr.starts_with("http")) {
      l.Infof(log_prefix, "Metrics: Connecting to [%s]: %s. [HTTP]", keyword, masked);
      OpenHTTPTSDBConfig c;
      c.Addr = addr;
      common(c, period, debug);
      c.MaxHttpOutstanding = MAX_HTTP_REQ;
      c.ProxyUrl = proxyFrom(env);
      if (apiEmail) c.ApiEmail = *apiEmail;
      if (apiPassword) c.ApiPassword = *apiPassword;
      return launch(std::make_shared<HTTPTSDBSink>(std::move(c)), env);
    }
    l.Infof(log_prefix, "Metrics: Connecting to [%s]: %s. [TCP]. Debug=%v", keyword, masked, debug);
    OpenTSDBConfig c;
    if (runtime::Error err = ResolveTCP(addr, &c.Addr, &c.AddrLen)) {
      l.Errorf(log_prefix, "Could not resolve address: %s %v", masked, err);
      return nullptr;
    }
    c.AddrText = addr;
    common(c, period, debug);
    if (env.family == Family::TagLibrary) {
      // The library's put lines take the base tags as one text and the extra ones as given.
      for (const auto& t : tags) c.TagText.append(c.TagText.empty() ? "" : " ").append(t);
      c.ExtraTexts = extra;
    }
    c.PrintErr = env.PrintErr;
    return launch(std::make_shared<TSDBSink>(std::move(c)), env);
  }

  if (keyword == "influx" || keyword == "influx_debug" || keyword == "influx_quiet") {
    const bool debug = keyword == "influx_debug";
    const bool quiet = keyword == "influx_quiet";
    if (!addr.starts_with("http") && !addr.starts_with("tcp") && !addr.starts_with("udp")) {
      l.Errorf(log_prefix, "Only HTTP|TCP|UDP endpoint for influx currently supported");
      return nullptr;
    }
    l.Infof(log_prefix, "Metrics: Connecting Influx to [%s]: %s. [HTTP|TCP|UDP]", keyword, masked);
    OpenINFLUXConfig c;
    c.Addr = addr;
    common(c, debug ? 30s : 60s, debug);
    c.Quiet = quiet;
    c.MaxHttpOutstanding = MAX_HTTP_REQ;
    c.ProxyUrl = proxyFrom(env);
    return launch(std::make_shared<INFLUXSink>(std::move(c)), env);
  }
  return nullptr;
}

}  // namespace flx::metrics
