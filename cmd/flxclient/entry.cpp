#include "entry.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "region.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/strings.h"
#include "runtime/thread_annotations.h"
#include "runtime/url.h"
#include "signals.h"
#include "waits.h"

namespace flx::cmd {

using runtime::Error;
using runtime::Level;
using runtime::LOG_PREFIX;
using runtime::Sprintf;

namespace {

constexpr int SIGQUIT_ = 3, SIGINT_ = 2, SIGTERM_ = 15, SIGUSR1_ = 10, SIGUSR2_ = 12;

void writeOut(int fd, std::string_view text) {
  size_t off = 0;
  for (int i = 0; i < 1000 && off < text.size(); i++) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

class Entry {
 public:
  Entry(ProcessArgs proc, const Modes& modes, const BuildInfo& build)
      : p_(std::move(proc)), m_(modes), build_(build) {
    auto it = p_.env.find(TEST_FAST_ENV);
    w_ = MakeWaits(it != p_.env.end() && it->second == "1");
  }

  [[noreturn]] void Run();

 private:
  // Exits after draining the log.
  [[noreturn]] void exitNow(int code) {
    runtime::Drain();
    ::_exit(code);
  }
  // A fatal error: the process is on its way out, so its health port closes (or never opens)
  // now rather than report GOOD through the pause before the exit.
  void fatalError() { fatal_.request_stop(); }
  // The fatal exit of every start-up failure: log line (when the logger exists), the same line
  // on standard output, the pause, the code.
  [[noreturn]] void crt(bool with_logger, std::string_view msg, int code) {
    fatalError();
    removePidFile();
    if (with_logger) {
      log_.Panicf(LOG_PREFIX, "%s", msg);
      runtime::Drain();
    }
    writeOut(1, std::string(msg) + "\n");
    std::this_thread::sleep_for(w_.fatal_pause);
    ::_exit(code);
  }
  // A failed start leaves no pid file behind: the file is written through these two.
  void writePidFile(const std::string& path) {
    runtime::MutexLock lk(pid_mu_);
    if (Error err = WritePidFile(path, p_.pid)) {
      log_.Errorf(LOG_PREFIX, "Cannot write pid file: %v", err);
      return;
    }
    written_pid_file_ = path;
  }
  void removePidFile() {
    runtime::MutexLock lk(pid_mu_);
    if (written_pid_file_.empty()) return;
    RemovePidFileOf(written_pid_file_, p_.pid);
    written_pid_file_.clear();
  }
  std::string env(const char* name) const {
    auto it = p_.env.find(name);
    return it == p_.env.end() ? "" : it->second;
  }
  ApiAuth auth() const {
    ApiAuth a{f_.api, f_.api_email, f_.api_pass, f_.local_proxy, "", "", ""};
    if (!f_.tls_ca_file.empty()) {
      a.tls_cert_file = f_.tls_cert_file;
      a.tls_key_file = f_.tls_key_file;
      a.tls_ca_file = f_.tls_ca_file;
    }
    return a;
  }
  void checkNumbers();

  [[noreturn]] void runSnmpTest();
  [[noreturn]] void runProxy();
  [[noreturn]] void runGuardian();
  [[noreturn]] void runClient();

  ProcessArgs p_;
  Modes m_;
  BuildInfo build_;
  Waits w_;
  Flags f_;
  runtime::Logger log_{Level::Info};
  std::string pid_file_;
  std::stop_source fatal_;  // requested on the first fatal error: stops the health port
  runtime::Mutex pid_mu_;
  std::string written_pid_file_ FLX_GUARDED_BY(pid_mu_);
};

void Entry::checkNumbers() {
  if (f_.dump <= 0)
    crt(true, Sprintf("Invalid -dump %d: the batch period must be above 0 ms", f_.dump), 10);
  if (f_.num_http_send <= 0)
    crt(true,
        Sprintf("Invalid -num_http_send %d: at least one post worker is needed", f_.num_http_send),
        10);
  if (f_.max < 0)
    crt(true, Sprintf("Invalid -max %d: a flow-rate limit cannot be negative", f_.max), 10);
  if (f_.port < 1 || f_.port > 65535)
    crt(true, Sprintf("Invalid -port %d: a port is 1 to 65535", f_.port), 10);
  const bool health = !f_.healthcheck.empty() && f_.healthcheck != "off";
  if (health && f_.port == 65535)
    crt(true,
        "Invalid -port 65535: the health port (-port plus one) would be 65536; give a lower port "
        "or -healthcheck=off",
        10);
}

void Entry::Run() {
  if (m_.init_partitions) m_.init_partitions(PartitionsPerTopic());

  // 1. The command line.
  std::vector<std::string> args(p_.argv.begin() + (p_.argv.empty() ? 0 : 1), p_.argv.end());
  std::string prog = p_.argv.empty() ? "flxclient" : p_.argv[0];
  ParseResult pr = ParseFlags(args, &f_);
  if (pr.status != ParseResult::OK) {
    std::string out;
    if (pr.status == ParseResult::ERROR) out = pr.message + "\n";
    out += Usage(prog);
    writeOut(2, out);
    ::_exit(2);
  }
  // 2. The banner.
  if (f_.version) {
    writeOut(1, VersionBanner(build_));
    ::_exit(0);
  }
  // 3-5. Logging.
  runtime::LogToStdout(f_.to_stdout || !f_.to_syslog);
  if (runtime::SetLogName(Sprintf("%s [%s] [%d]", prog, f_.client_id, p_.pid)))
    crt(false, "Cannot set log name for program", 10);
  Level level;
  if (!runtime::ParseLevel(runtime::ToLower(f_.log_level), &level))
    crt(false, "Unsupported log level: " + f_.log_level, 10);
  log_.SetLevel(level);
  log_.SetAccessLogSample(1);
  runtime::DefaultLogger().SetLevel(level);

  // 6. Region preset.
  if (!ValidRegion(f_.region))
    crt(true,
        Sprintf("Invalid region %q: a region is made of letters, digits and \"-\"", f_.region), 10);
  FixupRegion(f_, log_);

  // 7. The client id names files: it must be a safe file-name part.
  if (f_.client_id.empty()) crt(true, "Invalid Client ID", 10);
  if (!SafeFileId(f_.client_id))
    crt(true,
        Sprintf("Invalid Client ID %q: it must not contain \"/\", \"..\" or NUL", f_.client_id),
        10);
  if (f_.client_id.size() > MAX_FILE_ID_LEN)
    crt(true,
        Sprintf("Invalid Client ID: %d bytes long, too long for a pid file name (at most %d)",
                f_.client_id.size(), MAX_FILE_ID_LEN),
        10);
  checkNumbers();

  // 8. No handoff in this process.
  if (m_.no_handoff) {
    std::string socket =
        f_.client_id == "." ? "/data/service/socket" : "/data/service/" + f_.client_id + "/socket";
    m_.no_handoff(log_, f_.client_id, socket);
  }
  // 9. The client's pid file.
  pid_file_ = ClientPidFile(f_.client_id);
  // 10. Default flow servers. A list whose URLs carry a password comes from the environment
  // when given there, so that it stays off command lines (a guardian passes it on so).
  // So do the other URLs that may carry secrets (runtime::SECRET_URL_FLAGS).
  for (const runtime::SecretURLFlag& s : runtime::SECRET_URL_FLAGS)
    if (std::string v = env(std::string(s.env).c_str()); !v.empty()) *SecretURLFlag(f_, s.flag) = v;
  if (std::string v = env(TEE_ENV); !v.empty()) f_.tee_mvproxy = v;
  if (f_.servers == BUILTIN_SERVERS) f_.servers = std::string(DEFAULT_FLOW_URL);
  // 11. Credentials.
  if (!f_.api_token.empty()) f_.api_pass = f_.api_token;
  if (std::string t = env("MORVEX_API_TOKEN"); !t.empty()) f_.api_pass = t;
  // A child of the proxy gets its outbound proxy's user information in the environment only:
  // -local_proxy names the proxy without it.
  if (std::string v = env("TW_HTTP_LOCAL_PROXY");
      !v.empty() && !f_.local_proxy.empty() && runtime::WithoutUserInfo(v) == f_.local_proxy)
    f_.local_proxy = v;
  if (f_.api_pass.empty() || f_.api_email.empty())
    crt(true,
        "-api_email and -api_token flags now required. You can also set a MORVEX_API_TOKEN env var",
        10);

  // 13. Credential check or device lookup.
  if (f_.type == "proxy") {
    if (Error err = m_.api->ValidateAPICreds(auth(), log_))
      crt(true,
          Sprintf("Invalid API information %s: %s -> %v", runtime::MaskURL(f_.api), f_.api_email,
                  err),
          10);
  } else {
    std::vector<std::string> parts = runtime::SplitAll(f_.client_id, ":");
    if (parts.size() < 3)
      crt(true, Sprintf("Couldn't extract device id from %s", f_.client_id), 10);
    auto got = m_.api->GetDeviceByID(auth(), parts[2], log_);
    if (!got.ok())
      crt(true, Sprintf("Error validating info at %s: %v", runtime::MaskURL(f_.api), got.error()),
          10);
    if (!got->found) crt(true, "Error validating info: (no device found)", 10);
    f_.max = got->limits.max_flow_rate;
    f_.max_big = got->limits.max_big_flow_rate;
    log_.Infof(LOG_PREFIX, "Rate set to: %d, %d", f_.max, f_.max_big);
    if (f_.max < 0 || f_.max_big < 0)
      crt(true, Sprintf("Error validating info: negative rate limits %d, %d", f_.max, f_.max_big),
          10);
  }
  // 14. Outbound proxy for HTTP clients that read the environment.
  if (!f_.local_proxy.empty()) {
    ::setenv("HTTP_PROXY", f_.local_proxy.c_str(), 1);
    p_.env["HTTP_PROXY"] = f_.local_proxy;
  }
  // 15. Default metrics.
  if (f_.metrics.empty()) {
    f_.metrics = "tsdb:" + std::string(DEFAULT_FLOW_URL) + "/tsdb";
    log_.Infof(LOG_PREFIX, "Defaulting metrics to %s", f_.metrics);
  }
  // 16-17. SNMP overrides.
  if (std::string v = env("TW_SNMP_COMM"); !v.empty()) {
    f_.snmp_community = v;
    log_.Infof(LOG_PREFIX, "Overriding SNMP community flag with ENV");
  }
  if (std::string v = env("TW_SNMP_V3"); !v.empty()) {
    f_.snmp_v3 = v;
    log_.Infof(LOG_PREFIX, "Overriding SNMP V3 flag with ENV");
  }
  // 18. SNMP test.
  if (f_.test_snmp) runSnmpTest();
  // 19. Streaming-telemetry settings.
  if (std::string v = env("TW_ST_V1"); !v.empty()) {
    if (!f_.st_v1.empty())
      log_.Infof(LOG_PREFIX, "Overriding STv1 flag with ENV");
    else
      log_.Infof(LOG_PREFIX, "Getting STv1 config from ENV");
    f_.st_v1 = v;
  }
  // 20-22. The mode.
  if (f_.type == "proxy") runProxy();
  if (!f_.fg) runGuardian();
  runClient();
}

void Entry::runSnmpTest() {
  log_.Infof(LOG_PREFIX, "Running in snmp test mode");
  ClientOptions o{"snmp_check", {}, 1, ""};
  auto c = m_.clients->NewClient(f_, o, log_);
  if (!c.ok()) log_.Errorf(LOG_PREFIX, "Cannot start client: %v", c.error());
  exitNow(0);
}

// ---- proxy mode ----------------------------------------------------------------------------

void Entry::runProxy() {
  log_.Infof(LOG_PREFIX, "Running in agent mode");
  std::string pid_file = ProxyFile(f_.client_id, ".pid");
  auto lingerFailed = [&](const Error& err) {
    log_.Errorf(LOG_PREFIX, "Could not halt pre-existing process: %v", err);
    removePidFile();
    runtime::Drain();
    std::this_thread::sleep_for(w_.fatal_pause);
    ::_exit(0);
  };
  if (Error err = CheckAndKillLinger(log_, pid_file, f_.client_id, w_.killed_gone))
    lingerFailed(err);
  writePidFile(pid_file);
  // The children an earlier run left are stopped (given time to drain) before this run starts
  // its own on the same ports.
  if (Error err = CheckAndKillLingerAll(log_, ProxyFile(f_.client_id, ".launched"), w_.killed_gone,
                                        w_.child_stop))
    lingerFailed(err);

  // A token given on the command line wins over the environment here.
  if (!f_.api_token.empty()) f_.api_pass = f_.api_token;
  if (f_.api_pass.empty() || f_.api_email.empty())
    crt(true, "Missing required flags: -api_email and -api_token", 10);

  ProxySettings s;
  s.proxy_ip = f_.proxy_host.empty() ? f_.host : f_.proxy_host;
  s.proxy_snmp = f_.proxy_snmp.empty() ? f_.host : f_.proxy_snmp;
  s.listen_addr = Sprintf("%s:%d", f_.host, f_.port);
  s.file_watch = w_.file_watch;
  s.bootstrap_wait = w_.bootstrap_wait;
  s.child_stop = w_.child_stop;

  auto built = m_.proxies->NewProxyFromAPI(f_, s, log_);
  if (!built.ok()) crt(true, Sprintf("Cannot start proxy: %v", built.error()), 10);
  std::shared_ptr<ProxyRunner> proxy(std::move(built.value()));

  ProxyRunArgs ra;
  ra.listen_addr = s.listen_addr;
  ra.http = f_.http;
  ra.rcvbuf_size = f_.rcvbuf_size;
  ra.st_tcp_bind = f_.st_tcp_bind;
  ra.st_udp_bind = f_.st_udp_bind;
  // The health port comes once the flow socket is bound: a proxy whose flow port is in use never
  // says GOOD on its way to the fatal exit.
  const bool health = !f_.healthcheck.empty() && f_.healthcheck != "off";
  std::string health_host = Sprintf("%s:%d", f_.healthcheck, f_.port + 1);
  std::thread([this, proxy, ra, health, health_host] {
    if (Error err = proxy->Run(ra)) {
      fatalError();
      log_.Errorf(LOG_PREFIX, "Fatal: %v", err);
      std::this_thread::sleep_for(w_.run_failed);
      crt(true, "Cannot run proxy", 10);
    }
    if (fatal_.stop_requested()) return;  // a fatal error of the start-up came first
    // Run has bound the flow socket: a port in use ended the start above, without this line.
    log_.Infof(LOG_PREFIX, "Proxy Ready to go. Listening on %s", ra.listen_addr);
    if (!health) return;
    std::thread([this, proxy, health_host] {
      // A proxy without its health port goes on; the port logs why it could not bind.
      m_.health->Serve(
          health_host, false, w_.health_delay, [proxy] { return proxy->GetStatus(); }, nullptr,
          log_, fatal_.get_token());
    }).detach();
  }).detach();

  if (!f_.bootstrap_devices.empty()) {
    auto devices = m_.api->GetAllDevicesInfo(auth(), log_);
    if (!devices.ok())
      crt(true,
          Sprintf("Error validating info at %s: %v", runtime::MaskURL(f_.api), devices.error()),
          10);
    if (devices->empty()) crt(true, "Error validating info: (no device found)", 10);
    log_.Infof(LOG_PREFIX, "API checked: %d devices found", devices->size());
    std::string metrics_proxy = f_.http_udr == "auto" ? s.listen_addr : "";
    proxy->Bootstrap(f_.bootstrap_devices, *devices, metrics_proxy);
  }

  runtime::Waker waker;
  runtime::DroppingQueue<int> sig(2);
  runtime::BlockingQueue<bool> exitq(1);
  sig.SetWaker(&waker);
  exitq.SetWaker(&waker);
  SubscribeSignals({SIGQUIT_, SIGINT_, SIGTERM_}, &sig);
  for (;;) {
    uint64_t seen = waker.Seq();
    if (auto s2 = sig.TryPop()) {
      log_.Infof(LOG_PREFIX, "Processing signal: %v", SignalName(*s2));
      std::thread([&exitq] { exitq.Push(true); }).detach();
      continue;
    }
    if (exitq.TryPop()) {
      log_.Infof(LOG_PREFIX, "Proxy process halting");
      runtime::Drain();
      std::this_thread::sleep_for(w_.proxy_halt);
      removePidFile();
      ::_exit(0);
    }
    waker.WaitFor(seen, std::chrono::seconds(1));
  }
}

// ---- guardian ------------------------------------------------------------------------------

void Entry::runGuardian() {
  std::vector<std::string> child = GuardianChildArgs(p_.argv);
  Environment child_env = ChildEnvironment(p_.env, f_);
  if (Error err = CheckAndKillLinger(log_, pid_file_, f_.client_id, w_.killed_gone)) {
    log_.Errorf(LOG_PREFIX, "Could not halt pre-existing prcess: %v", err);
    exitNow(0);
  }
  std::thread([this, child, child_env] {
    const std::string& prog = child[0];
    for (;;) {
      writeOut(1, Sprintf("Starting command: %v\n", prog));
      auto started = Spawn(prog, child, child_env);
      Child c;
      if (!started.ok())
        writeOut(1, Sprintf("Error starting program: %v\n", started.error()));
      else
        c = *started;
      if (Error err = WaitChild(c))
        writeOut(1, Sprintf("Command finished with error: %v\n", err));
      else
        writeOut(1, "Command finished without error.\n");
      std::this_thread::sleep_for(w_.guardian_restart);
    }
  }).detach();

  runtime::Waker waker;
  runtime::DroppingQueue<int> sig(2);
  runtime::BlockingQueue<bool> stop(1);
  sig.SetWaker(&waker);
  stop.SetWaker(&waker);
  SubscribeSignals({SIGQUIT_, SIGINT_, SIGTERM_}, &sig);
  for (;;) {
    uint64_t seen = waker.Seq();
    if (auto s = sig.TryPop()) {
      log_.Infof(LOG_PREFIX, "Processing signal: %v", SignalName(*s));
      std::thread([&stop] { stop.Push(true); }).detach();
      continue;
    }
    if (stop.TryPop()) {
      writeOut(1, "Guardian process halting\n");
      runtime::Drain();
      std::this_thread::sleep_for(w_.guardian_exit);
      ::_exit(0);
    }
    waker.WaitFor(seen, std::chrono::seconds(1));
  }
}

// ---- client mode ---------------------------------------------------------------------------

void Entry::runClient() {
  if (f_.sleep > 0) {
    ::setsid();
    std::this_thread::sleep_for(std::chrono::milliseconds(f_.sleep));
  }
  std::vector<std::string> servers;
  for (const auto& s : runtime::SplitAll(f_.servers, ","))
    servers.emplace_back(runtime::TrimSpace(s));

  runtime::Waker waker;
  static runtime::DroppingQueue<int> sig(2);
  sig.SetWaker(&waker);
  SubscribeSignals({SIGQUIT_, SIGINT_, SIGTERM_, SIGUSR1_, SIGUSR2_}, &sig);

  ClientOptions o{f_.type, servers, f_.sample_rate, f_.st_v1};
  auto built = m_.clients->NewClient(f_, o, log_);
  if (!built.ok()) crt(true, Sprintf("Cannot start client: %v", built.error()), 10);
  if (sig.Size() > 0) crt(true, "Signaled during startup", 51);
  if (!built.value()) {
    // The flow type "snmp_check": the check passed and there is no client to run.
    log_.Infof(LOG_PREFIX, "SNMP check done; no client to run");
    exitNow(0);
  }
  std::shared_ptr<ClientRunner> client(std::move(built.value()));
  if (Error err = client->Connect(servers, f_.listen, f_.host, f_.port,
                                  f_.update_on_restart && f_.sleep == 0))
    crt(true, Sprintf("Cannot connect client: %v", err), 10);
  if (sig.Size() > 0) crt(true, "Signaled during startup", 51);

  writePidFile(pid_file_);
  log_.Infof(LOG_PREFIX, "Ready to go. Listening for %s on %s:%d", f_.type, f_.host, f_.port);

  std::thread([this, client] {
    if (Error err = client->Run()) {
      fatalError();
      log_.Errorf(LOG_PREFIX, "Fatal: %v", err);
      std::this_thread::sleep_for(w_.run_failed);
      crt(true, "Cannot run client", 10);
    }
  }).detach();

  if (f_.healthcheck.empty() || f_.healthcheck == "off") {
    log_.Infof(LOG_PREFIX, "Turning off healthcheck");
  } else {
    std::string host = Sprintf("%s:%d", f_.healthcheck, f_.port + 1);
    // The flow socket is bound (NewClient binds it); a fatal error from here on stops the port.
    std::thread([this, client, host] {
      m_.health->Serve(
          host, true, w_.health_delay, [client] { return client->GetStatus(); },
          [client](std::string_view line) { return client->HandleCmd(line); }, log_,
          fatal_.get_token());
      if (fatal_.stop_requested()) return;  // stopped by the fatal exit under way
      std::this_thread::sleep_for(w_.run_failed);
      crt(true, "Cannot run client -- healthcheck failed", 10);
    }).detach();
  }

  // Profiling requests run one at a time, in the order of the signals, on a thread started at
  // the first request (a client that is never profiled does not keep one waiting).
  static runtime::BlockingQueue<bool> prof_requests(16);
  bool profiling = false, profThread = false;
  auto requestProfile = [&](bool on) {
    if (!profThread) {
      profThread = true;
      std::thread([this] {
        for (;;) {
          auto on = prof_requests.Pop();
          if (!on) return;
          if (!m_.profiler) continue;
          Error err =
              *on ? m_.profiler->Start(f_.client_id, log_) : m_.profiler->Stop(f_.client_id, log_);
          if (err) log_.Errorf(LOG_PREFIX, "Profiling: %v", err);
        }
      }).detach();
    }
    prof_requests.TryPush(on);
  };

  static runtime::BlockingQueue<int> exitq(1);
  exitq.SetWaker(&waker);
  for (;;) {
    uint64_t seen = waker.Seq();
    if (auto s = sig.TryPop()) {
      log_.Infof(LOG_PREFIX, "Processing signal: %v", SignalName(*s));
      if (*s == SIGUSR2_) {
        profiling = !profiling;
        requestProfile(profiling);
      } else {
        int code = *s == SIGUSR1_ ? 60 : 0;
        std::thread([code] { exitq.Push(code); }).detach();
      }
      continue;
    }
    if (auto code = exitq.TryPop()) {
      client->Close();
      removePidFile();
      log_.Infof(LOG_PREFIX, "Graceful shutdown complete, using code %d", *code);
      exitNow(*code);
    }
    (void)waker.Wait(seen, std::stop_token());  // a signal and the exit request notify
  }
}

}  // namespace

namespace {

// The value of a flag token: after "=" or the next argument.
std::string flagValue(const std::vector<std::string>& args, const ArgToken& t) {
  if (t.count == 2) return args[t.first + 1];
  const std::string& a = args[t.first];
  size_t eq = a.find('=');
  return eq == std::string::npos ? "" : a.substr(eq + 1);
}

// Overwrites with "x", in place, every URL secret in s (passwords, password-like query values).
void maskUserPasswords(char* s) {
  for (const runtime::URLSecret& secret : runtime::URLSecrets(s)) {
    std::fill(s + secret.begin, s + secret.end, 'x');
  }
}

// Where the API credentials of a -tee_mvproxy setting's HTTP entries ("mvflow:" or "mvflows:"
// with more than five colon-separated fields) stand: from the sixth field on, to the entry's end.
std::vector<runtime::URLSecret> teeSecrets(std::string_view setting) {
  std::vector<runtime::URLSecret> out;
  for (size_t start = 0; start <= setting.size();) {
    const size_t end = std::min(setting.find(',', start), setting.size());
    const std::string_view entry = setting.substr(start, end - start);
    const size_t colon = entry.find(':');
    const std::string_view kind = entry.substr(0, colon);
    if (kind == "mvflow" || kind == "mvflows") {
      size_t at = colon;
      for (int i = 1; i < 5 && at != std::string_view::npos; i++) at = entry.find(':', at + 1);
      if (at != std::string_view::npos && at + 1 < entry.size())
        out.push_back({start + at + 1, end});
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string VersionBanner(const BuildInfo& b) {
  return Sprintf("%s: %s Built on %s %s (%s) \n", b.agent, b.commit, b.host, b.distro, b.date);
}

std::string* SecretURLFlag(Flags& f, std::string_view name) {
  if (name == "servers") return &f.servers;
  if (name == "metrics") return &f.metrics;
  if (name == "tag_url") return &f.tag_url;
  if (name == "api") return &f.api;
  if (name == "device_stat_ssl_url") return &f.device_stat_ssl_url;
  return nullptr;
}

std::vector<std::string> GuardianChildArgs(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  if (argv.empty()) return out;
  out.push_back(argv[0]);
  out.push_back("-fg");
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  for (const ArgToken& t : TokenizeFlags(args)) {
    if (t.name == "fg" || IsSecretFlag(t.name)) continue;
    // URLs with secrets travel in the environment (ChildEnvironment); the outbound proxy keeps
    // its flag without its user information, which the child matches with the variable.
    if (!runtime::SecretURLEnv(t.name).empty() && runtime::HoldsURLSecrets(flagValue(args, t)))
      continue;
    if (t.name == "local_proxy") {
      const std::string v = flagValue(args, t);
      if (runtime::WithoutUserInfo(v) != v) {
        out.push_back("-local_proxy=" + runtime::WithoutUserInfo(v));
        continue;
      }
    }
    for (size_t i = t.first; i < t.first + t.count; i++) out.push_back(args[i]);
  }
  return out;
}

bool ServersHoldSecrets(std::string_view servers) { return runtime::MaskURL(servers) != servers; }

Environment ChildEnvironment(const Environment& env, const Flags& f) {
  Environment e = env;
  e["MORVEX_API_TOKEN"] = f.api_pass;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) e[k] = v;
  };
  put("TW_SNMP_COMM", f.snmp_community);
  put("TW_SNMP_V3", f.snmp_v3);
  put("TW_ST_V1", f.st_v1);
  Flags copy = f;
  for (const runtime::SecretURLFlag& s : runtime::SECRET_URL_FLAGS) {
    const std::string& v = *SecretURLFlag(copy, s.flag);
    if (runtime::HoldsURLSecrets(v)) e[std::string(s.env)] = v;
  }
  if (runtime::WithoutUserInfo(f.local_proxy) != f.local_proxy)
    e["TW_HTTP_LOCAL_PROXY"] = f.local_proxy;
  return e;
}

void MaskSecretArgs(int argc, char** argv) {
  if (argc <= 1) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const ArgToken& t : TokenizeFlags(args)) {
    if (!runtime::SecretURLEnv(t.name).empty() || t.name == "local_proxy") {
      maskUserPasswords(t.count == 2 ? argv[2 + t.first] : argv[1 + t.first]);
      continue;
    }
    if (t.name == "tee_mvproxy") {
      char* a = t.count == 2 ? argv[2 + t.first] : argv[1 + t.first];
      // Only the value: after "=" when the flag and its value are one argument.
      if (t.count == 1) {
        char* eq = std::strchr(a, '=');
        if (!eq) continue;
        a = eq + 1;
      }
      for (const runtime::URLSecret& secret : teeSecrets(a))
        std::fill(a + secret.begin, a + secret.end, 'x');
      continue;
    }
    if (!IsSecretFlag(t.name)) continue;
    char* a = argv[1 + t.first];
    if (t.count == 2) {
      a = argv[2 + t.first];
    } else if (char* eq = std::strchr(a, '=')) {
      a = eq + 1;
    } else {
      continue;
    }
    for (; *a; a++) *a = 'x';
  }
}

void RunEntry(ProcessArgs proc, const Modes& modes, const BuildInfo& build) {
  static Entry* e = new Entry(std::move(proc), modes, build);  // lives until _exit
  e->Run();
}

}  // namespace flx::cmd
