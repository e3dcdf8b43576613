#include "proxy/update.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/format.h"
#include "runtime/tick.h"

namespace flx::proxy::update {

using runtime::LOG_PREFIX;

namespace {

constexpr size_t MAX_LINE = 64 * 1024;
constexpr const char* SYSTEM_PATH =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

std::vector<std::string> ToolEnvironment(const std::vector<std::string>& env) {
  static constexpr std::string_view KEPT[] = {
      "PATH",       "HOME",        "LANG",        "LANGUAGE",  "TZ",
      "TMPDIR",     "http_proxy",  "https_proxy", "no_proxy",  "all_proxy",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",    "ALL_PROXY", "DEBIAN_FRONTEND"};
  std::vector<std::string> out;
  for (const std::string& kv : env) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (name.size() == kv.size()) continue;
    bool keep = name.starts_with("LC_");
    for (std::string_view k : KEPT) keep = keep || name == k;
    if (keep) out.push_back(kv);
  }
  return out;
}

namespace {

class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(const std::vector<std::string>& env) : env_(ToolEnvironment(env)) {
    bool path = false, frontend = false;
    for (const auto& e : env_) {
      path = path || e.rfind("PATH=", 0) == 0;
      frontend = frontend || e.rfind("DEBIAN_FRONTEND=", 0) == 0;
    }
    if (!path) env_.push_back(SYSTEM_PATH);
    if (!frontend) env_.push_back("DEBIAN_FRONTEND=noninteractive");
  }

  CmdOutput Run(const std::string& path, const std::vector<std::string>& args, bool withStderr,
                runtime::Duration timeout) override {
    CmdOutput out;
    if (path.empty() || path[0] != '/') {
      out.err = runtime::Errorf("%s: not an absolute path", path);
      return out;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      out.err = runtime::Errorf("pipe: %s", std::strerror(errno));
      return out;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (withStderr) {
      posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);  // the process blocks its signals; the tool must not
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setpgroup(&at, 0);  // its own group, so that a time-out ends all of it
    posix_spawnattr_setflags(
        &at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      out.err = runtime::Errorf("fork/exec %s: %s", path, std::strerror(rc));
      return out;
    }
    // Read to the end of the output or the deadline; the child stays unreaped until we have
    // waited for it, so its pid and group cannot name another process meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
          .count();
    };
    char buf[65536];
    for (;;) {
      if (left() <= 0) {
        timedOut = true;
        break;
      }
      pollfd pf{p[0], POLLIN, 0};
      int r = ::poll(&pf, 1, int(std::min<int64_t>(left(), 1000)));
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (out.output.size() < MAX_OUTPUT)
        out.output.append(buf, std::min(size_t(n), MAX_OUTPUT - out.output.size()));
    }
    ::close(p[0]);
    auto killAll = [pid] {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    };
    if (timedOut) killAll();
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (w == 0 && left() <= 0) {
        timedOut = true;
        killAll();
      } else if (w == 0) {
        ::usleep(10000);
      }
    }
    if (timedOut) {
      out.err = runtime::Errorf("%s timed out after %v and was killed", path, timeout);
    } else if (WIFEXITED(status)) {
      out.exitCode = WEXITSTATUS(status);
      if (out.exitCode != 0) out.err = runtime::Errorf("exit status %d", out.exitCode);
    } else if (WIFSIGNALED(status)) {
      out.err = runtime::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
    }
    return out;
  }

 private:
  std::vector<std::string> env_;
};

bool exists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// Each line of the output up to the first longer than MAX_LINE, which ends the reading.
template <typename Fn>
void eachLine(std::string_view out, Fn fn) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.size() > MAX_LINE) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) return;
    out.remove_prefix(nl + 1);
  }
}

// Exit status 100 of "yum check-update" means updates are available: no failure.
CmdOutput yumOk(CmdOutput o) {
  if (o.exitCode == 100) o.err = {};
  return o;
}

}  // namespace

std::unique_ptr<CommandRunner> NewProcessRunner(std::vector<std::string> env) {
  return std::make_unique<ProcessRunner>(env);
}

std::vector<Package> ParseAptList(std::string_view out) {
  static const RE2 re(R"(^([^ ]+) ([^ ]+) ([^ ]+)( \[upgradable from: [^\[\]]*\])?)");
  std::vector<Package> pkgs;
  eachLine(out, [&](std::string_view line) {
    std::string name, version, arch;
    if (!RE2::PartialMatch(line, re, &name, &version, &arch)) return;
    pkgs.push_back({name.substr(0, name.find('/')), "upgradable", arch, version});
  });
  return pkgs;
}

std::vector<Package> ParseYumList(std::string_view out) {
  static const RE2 re(R"(^([^ ]+)\W([^ ]+)\W([^ ]+))");
  std::vector<Package> pkgs;
  eachLine(out, [&](std::string_view line) {
    std::string name, version, arch;
    if (!RE2::PartialMatch(line, re, &name, &version, &arch)) return;
    pkgs.push_back({name, "upgradable", arch, version});
  });
  return pkgs;
}

CmdOutput Debian::CheckForUpdates() {
  return run_.Run(o_.aptGet, {"update", "-q"}, true, o_.refreshTimeout);
}

runtime::Result<std::vector<Package>> Debian::ListUpgradable() {
  CmdOutput o = run_.Run(o_.apt, {"list", "--upgradable"}, false, o_.listTimeout);
  if (o.err) return runtime::Errorf("running apt list: %s", o.err.message());
  return ParseAptList(o.output);
}

CmdOutput Debian::Upgrade(const Package& p) {
  if (p.Name.empty()) return {"", runtime::Error("apt.Upgrade: Invalid package with empty Name")};
  // "install --only-upgrade" upgrades that package (and what it needs) and nothing else, where
  // "upgrade <name>" would upgrade every package of the host.
  return run_.Run(o_.aptGet, {"install", "--only-upgrade", "-y", "-q", "--", p.Name}, true,
                  o_.upgradeTimeout);
}

CmdOutput Redhat::CheckForUpdates() {
  return yumOk(run_.Run(o_.yum, {"-q", "check-update"}, true, o_.refreshTimeout));
}

runtime::Result<std::vector<Package>> Redhat::ListUpgradable() {
  CmdOutput o = yumOk(run_.Run(o_.yum, {"-q", "check-update"}, false, o_.listTimeout));
  if (o.err) return runtime::Errorf("running yum check-update: %s", o.err.message());
  return ParseYumList(o.output);
}

CmdOutput Redhat::Upgrade(const Package& p) {
  if (p.Name.empty()) return {"", runtime::Error("yum.Update: Invalid package with empty Name")};
  return run_.Run(o_.yum, {"update", "-y", "--", p.Name}, true, o_.upgradeTimeout);
}

bool Redhat::IsAgent(const Package& p, std::string_view name) const {
  if (p.Name == name) return true;
  if (p.Name.size() <= name.size() + 1 || p.Name.compare(0, name.size(), name) != 0 ||
      p.Name[name.size()] != '.')
    return false;
  for (char c : std::string_view(p.Name).substr(name.size() + 1))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::unique_ptr<PackageSystem> GetMyPackageSystem(CommandRunner& run, ToolOptions o,
                                                  const std::string& root) {
  if (exists(root + "etc/debian_version")) return std::make_unique<Debian>(run, std::move(o));
  for (const char* f : {"centos", "redhat", "system"}) {
    if (exists(root + "etc/" + f + "-release")) return std::make_unique<Redhat>(run, std::move(o));
  }
  return nullptr;
}

AutoUpdater::AutoUpdater(runtime::Logger& log, UpdaterOptions o)
    : log_(log), o_(std::move(o)), runner_(NewProcessRunner(o_.env)) {
  if (!o_.exit) {
    o_.exit = [](int code) {
      runtime::DrainFor(std::chrono::seconds(5));
      ::_exit(code);
    };
  }
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

AutoUpdater::~AutoUpdater() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void AutoUpdater::run(std::stop_token st) {
  auto ticker = runtime::NewJitterTicker(o_.period, 25, 100, *o_.clock, *o_.rng);
  std::unique_ptr<PackageSystem> ps =
      o_.system ? o_.system(*runner_) : GetMyPackageSystem(*runner_);
  if (!ps) {
    log_.Warnf(LOG_PREFIX, "Halting update process because no good system (apt|yum) found");
    ticker->Stop();
    running_.store(false);
    return;
  }
  log_.Infof(LOG_PREFIX, "Starting proxy upgrade process every %v", o_.period);
  while (!st.stop_requested()) {
    auto tick = ticker->C.Pop(st);
    if (!tick) break;
    bool halt = once(*ps, st);
    checks_.fetch_add(1);
    if (halt) break;
  }
  ticker->Stop();
  running_.store(false);
}

bool AutoUpdater::once(PackageSystem& ps, std::stop_token st) {
  log_.Infof(LOG_PREFIX, "Checking for update");
  CmdOutput c = ps.CheckForUpdates();
  if (c.err) {
    log_.Warnf(LOG_PREFIX, "Cannot get updates: %v [%s]", c.err, c.output);
    return false;
  }
  auto list = ps.ListUpgradable();
  if (!list.ok()) {
    log_.Warnf(LOG_PREFIX, "Cannot list updates: %v", list.error());
    return false;
  }
  for (const Package& p : *list) {
    if (!ps.IsAgent(p, o_.packageName)) continue;
    CmdOutput u = ps.Upgrade(p);
    if (u.err) {
      log_.Errorf(LOG_PREFIX, "Cannot upgrade agent: %v", u.err);
      continue;
    }
    log_.Warnf(LOG_PREFIX, "Upgraded flxagent: [%v]", u.output);
    log_.Warnf(LOG_PREFIX, "Halting to pull in new version of agent now!");
    o_.clock->SleepFor(o_.haltPause, st);
    o_.exit(EXIT_UPGRADED);
    return true;
  }
  return false;
}

}  // namespace flx::proxy::update
