#include "snmp/poller.h"

#include <nlohmann/json.hpp>

#include "netflow/text.h"
#include "runtime/format.h"
#include "runtime/tick.h"
#include "snmp/device_metrics.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;
using runtime::TimePoint;

// Go's strconv.Atoi: an optional sign and decimal digits.
bool atoi64(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

TimePoint truncate(TimePoint t, runtime::Duration d) {
  auto n = std::chrono::duration_cast<runtime::Duration>(t.time_since_epoch()).count();
  auto p = d.count();
  int64_t q = n - ((n % p) + p) % p;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(runtime::Duration(q)));
}

std::string timeText(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) {
    sec--;
    nsec += 1000000000;
  }
  return netflow::text::GoTime(sec, nsec);
}

bool noV3(const std::string& v3) { return v3.empty() || v3 == "{}"; }

// The v3 settings, or none for v2c; the error "Halting SNMP, invalid v3 config passed: ..." for
// text that does not parse (the text itself holds passphrases and is never logged).
runtime::Result<std::optional<V3SNMPConfig>> versionOf(const PollSettings& s, runtime::Logger& log,
                                                       const std::string& v2Line,
                                                       const std::string& v3Line) {
  if (noV3(s.snmpV3)) {
    if (!s.snmpCommunity.empty()) log.Infof(LOG_PREFIX, "%s", v2Line);
    return std::optional<V3SNMPConfig>();
  }
  auto cfg = ParseV3SNMPConfig(s.snmpV3);
  if (!cfg.ok()) {
    std::string text = "Halting SNMP, invalid v3 config passed: " + cfg.error().message();
    log.Errorf(LOG_PREFIX, "%s", text);
    return runtime::Error(text);
  }
  log.Infof(LOG_PREFIX, "%s", v3Line);
  return std::optional<V3SNMPConfig>(cfg.value());
}

}  // namespace

void ApplySnmpEnvironment(const PollSettings& s, Tuning& t, runtime::Logger& log) {
  int64_t n;
  if (s.timeoutEnv && atoi64(*s.timeoutEnv, &n)) {
    t.timeout = std::chrono::seconds(std::max<int64_t>(n, 0));
    log.Infof(LOG_PREFIX, "Setting timeout to %v", std::chrono::seconds(n));
  }
  if (s.retryEnv && atoi64(*s.retryEnv, &n)) {
    t.retries = int(std::clamp<int64_t>(n, 0, 1000));
    log.Infof(LOG_PREFIX, "Setting retry to %v", n);
  }
}

runtime::Result<std::unique_ptr<SnmpPoller>> StartSNMPPolls(PollHost host, const PollSettings& s) {
  runtime::Logger& log = *host.log;
  if (s.tagUrl.empty()) {
    log.Warnf(LOG_PREFIX, "Halting SNMP, tagUrl flag not set.");
    return runtime::Error("Halting SNMP, tagUrl flag not set.");
  }
  log.Infof(LOG_PREFIX, "Client SNMP: Running SNMP interface polling with %s. Max=%d, MaxCycle=%d",
            s.tagUrl, s.maxInterfaceCount, s.maxInterfaceCountCycle);
  if (host.metrics) host.metrics->SnmpSeen->Update(0);
  ApplySnmpEnvironment(s, host.tuning, log);
  auto v3 = versionOf(s, log, runtime::Sprintf("Running with SNMP v2c -- %d", host.deviceId),
                      runtime::Sprintf("Running with SNMP v3 -- %d", host.deviceId));
  if (!v3.ok()) return v3.error();
  std::unique_ptr<SnmpPoller> p(new SnmpPoller());
  p->host_ = std::move(host);
  p->settings_ = s;
  p->v3_ = v3.value();
  p->startup_ = std::jthread([raw = p.get()](std::stop_token st) { raw->run(st); });
  return p;
}

SnmpPoller::~SnmpPoller() { Close(); }

void SnmpPoller::Close() {
  startup_.request_stop();
  if (startup_.joinable()) startup_.join();
}

Env SnmpPoller::envFor(std::stop_token st) {
  Env e;
  e.clock = host_.clock;
  e.stop = st;
  e.tuning = host_.tuning;
  return e;
}

void SnmpPoller::run(std::stop_token st) {
  runtime::Logger& log = *host_.log;
  Env env = envFor(st);
  for (auto [session, component] :
       {std::pair{&counterSession_, "counter"}, std::pair{&interfaceSession_, "interface"}}) {
    auto s =
        InitSNMP(log, settings_.snmpCommunity, v3_, settings_.snmpIP, host_.port, env, host_.open);
    if (!s.ok()) {
      if (st.stop_requested()) return;
      log.Warnf(LOG_PREFIX, "Init Issue starting SNMP %s component -- %v", component, s.error());
      log.Errorf(LOG_PREFIX, "SNMP disabled: %v", s.error());
      return;
    }
    *session = std::move(s.value());
  }
  tracker_ = std::make_unique<InterfaceTracker>(true, settings_.maxInterfaceCount,
                                                settings_.maxInterfaceCountCycle);

  CounterPollArgs args{&log, host_.metrics, host_.sampleRateMetric, host_.columns.get()};
  auto first = PollSNMPCounter(args, *tracker_, *counterSession_, baseline_, env);
  if (!first.ok()) {
    if (host_.metrics) host_.metrics->SnmpErrors->Mark(1);
    log.Warnf(LOG_PREFIX, "Init Issue polling SNMP counters: %v", first.error());
  } else {
    host_.uploads->Push(std::move(first.value().request), st);
  }
  if (host_.metrics) host_.metrics->SnmpSeen->Update(1);
  started_ = true;
  if (st.stop_requested()) return;

  std::jthread counter;
  if (!settings_.snmpLow) counter = std::jthread([this, st] { counterLoop(st); });
  interfaceLoop(st);
}

void SnmpPoller::interfaceLoop(std::stop_token st) {
  runtime::Logger& log = *host_.log;
  runtime::Duration period = INTERFACE_CHECK_DURATION;
  if (settings_.snmpLow) {
    period = INTERFACE_CHECK_DURATION_LOW;
    log.Infof(LOG_PREFIX, "SNMP -- running on low polling rate");
  } else {
    log.Infof(LOG_PREFIX, "SNMP -- running on high polling rate");
  }
  auto ticker = runtime::NewJitterTicker(period, CHECK_JITTER_WIN_START, CHECK_JITTER_WIN_END,
                                         *host_.clock, *host_.rng);
  while (!st.stop_requested()) {
    interfacePoll();
    if (!ticker->C.Pop(st)) break;
  }
  ticker->Stop();
}

void SnmpPoller::interfacePoll() {
  runtime::Logger& log = *host_.log;
  Env env = envFor(startup_.get_stop_token());
  auto old = getCurrentInterfaces(host_.upload, settings_.tagUrl);
  if (!old.ok()) {
    log.Errorf(LOG_PREFIX, "Issue getting SNMP getting old interfaces -- %v", old.error());
    return;
  }
  log.Infof(LOG_PREFIX, "Start: Polling SNMP Interface");
  auto req = PollSNMPInterface(log, *tracker_, *interfaceSession_, &old.value(), host_.metrics,
                               host_.companyId, host_.submitter, state_, env);
  if (!req.ok()) {
    if (host_.metrics) host_.metrics->SnmpErrors->Mark(1);
    log.Warnf(LOG_PREFIX, "Issue polling SNMP Interface: %v", req.error());
  } else {
    host_.uploads->Push(std::move(req.value()), env.stop);
  }
  if (host_.loadCidrs) host_.loadCidrs();
}

void SnmpPoller::counterLoop(std::stop_token st) {
  runtime::Logger& log = *host_.log;
  Env env = envFor(st);
  const TimePoint now = host_.clock->Now();
  const auto offset =
      runtime::Duration(int64_t(host_.rng->Uint64n(uint64_t(jitterWindow.count()))));
  const TimePoint first =
      truncate(now, counterAlignment) +
      std::chrono::duration_cast<TimePoint::duration>(counterAlignment + offset);
  auto timer = runtime::NewFixedTimer(first, counterAlignment, *host_.clock);
  log.Infof(LOG_PREFIX, "snmpCounterPoll: First poll will be at %v", timeText(first));
  CounterPollArgs args{&log, host_.metrics, host_.sampleRateMetric, host_.columns.get()};
  for (;;) {
    std::optional<TimePoint> scheduled = timer->C.Pop(st);
    if (!scheduled) break;
    const TimePoint start = host_.clock->Now();
    const TimePoint period = truncate(*scheduled, counterAlignment);
    if (truncate(start, counterAlignment) != period) {
      log.Warnf(LOG_PREFIX,
                "Skipping a counter datapoint for the period %v -- poll scheduled for %v, but "
                "only dequeued at %v",
                timeText(period), timeText(*scheduled), timeText(start));
      baseline_ = CounterBaseline{};
      continue;
    }
    auto r = PollSNMPCounter(args, *tracker_, *counterSession_, baseline_, env);
    if (!r.ok()) {
      if (host_.metrics) host_.metrics->SnmpErrors->Mark(1);
      log.Warnf(LOG_PREFIX, "Issue polling SNMP Counter: %v", r.error());
      baseline_ = CounterBaseline{};
      continue;
    }
    host_.uploads->Push(std::move(r.value().request), st);
    // Health goes out also for a poll whose records the period check then drops.
    if (host_.health) host_.health(r.value().records, start);
    const TimePoint end = host_.clock->Now();
    if (truncate(end, counterAlignment) == period) {
      for (record::Record& rec : r.value().records)
        if (!host_.records->Push(std::move(rec), st)) break;
    } else {
      log.Warnf(LOG_PREFIX,
                "Missed a counter datapoint for the period %v -- poll scheduled for %v, started "
                "at %v, ended at %v",
                timeText(period), timeText(*scheduled), timeText(start), timeText(end));
      baseline_ = CounterBaseline{};
    }
  }
  timer->Stop();
}

runtime::Error CheckSNMP(PollHost host, const PollSettings& s) {
  runtime::Logger& log = *host.log;
  auto fail = [&](std::string text) {
    nlohmann::json j = {{"error", text}};
    log.Infof(LOG_PREFIX, "JSON: %s",
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return runtime::Error(text);
  };
  ApplySnmpEnvironment(s, host.tuning, log);
  auto v3 = versionOf(s, log, "Running with SNMP v2c in check", "Running with SNMP v3 in check");
  if (!v3.ok()) return fail(v3.error().message());
  Env env;
  env.clock = host.clock;
  env.tuning = host.tuning;
  auto session = InitSNMP(log, s.snmpCommunity, v3.value(), s.snmpIP, host.port, env, host.open);
  if (!session.ok())
    return fail(runtime::Sprintf("Init Issue starting SNMP server -- %v", session.error()));
  InterfaceTracker tracker(true, s.maxInterfaceCount, s.maxInterfaceCountCycle);
  log.Infof(LOG_PREFIX, "Checking polling");
  std::string manufacturer = getDeviceManufacturer(*session.value(), log);
  InterfacePollState state;
  auto req = PollSNMPInterface(log, tracker, *session.value(), nullptr, host.metrics,
                               host.companyId, nullptr, state, env);
  if (!req.ok())
    return fail(runtime::Sprintf("Init Issue polling SNMP Interface: %v", req.error()));
  log.Infof(LOG_PREFIX, "JSON: %s", req.value().JSONData);
  log.Infof(LOG_PREFIX, "Device Type: %s", manufacturer);
  return {};
}

}  // namespace flx::snmp
