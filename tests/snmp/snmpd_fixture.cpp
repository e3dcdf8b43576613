#include "snmpd_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/logger.h"
#include "snmp/session.h"
#include "support/loopback.h"
#include "support/process.h"

namespace flx::snmptest {
namespace {

constexpr const char* SNMPD = "/usr/sbin/snmpd";

std::string makeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "flx-snmpd-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

const std::vector<std::string>& ServedRoots() {
  static const std::vector<std::string> roots = {
      ".1.3.6.1.2.1.2",  ".1.3.6.1.2.1.31",     ".1.3.6.1.2.1.4.20",
      ".1.3.6.1.2.1.55", ".1.3.6.1.2.1.10.166", ".1.0.8802.1.1.2",
      ".1.3.6.1.4.1",    ".1.3.6.1.2.1.47",     ".1.3.6.1.2.1.25"};
  return roots;
}

bool Snmpd::Available() { return ::access(SNMPD, X_OK) == 0; }

std::unique_ptr<Snmpd> Snmpd::Start(const SnmpdOptions& o, std::string* why) {
  std::unique_ptr<Snmpd> d(new Snmpd());
  d->opts_ = o;
  d->dir_ = makeDir();
  if (d->dir_.empty()) {
    *why = "cannot make a temporary directory";
    return nullptr;
  }
  std::filesystem::create_directories(d->dir_ + "/persist");
  d->WriteFixture(o.fixture);
  for (int tries = 0; tries < 5; tries++) {
    if (o.port161) {
      // A random loopback address, so that parallel runs do not meet on port 161.
      unsigned r = unsigned(::getpid()) * 2654435761u + unsigned(tries) * 40503u +
                   unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
      d->address_ = "127." + std::to_string(1 + r % 250) + "." + std::to_string((r >> 8) % 250) +
                    "." + std::to_string(1 + (r >> 16) % 250);
      d->port_ = 161;
    } else {
      d->port_ = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    }
    if (d->port_ > 0 && d->launch(why)) return d;
    d->Stop();
  }
  return nullptr;
}

void Snmpd::WriteFixture(const std::string& text) { writeFile(dir_ + "/fixture.txt", text); }

std::string Snmpd::Log() const { return testsupport::Slurp(dir_ + "/snmpd.log"); }

bool Snmpd::launch(std::string* why) {
  std::string conf;
  conf += "agentAddress udp:" + address_ + ":" + std::to_string(port_) + "\n";
  conf += "rocommunity " + opts_.community + " 127.0.0.0/8\n";
  for (const V3User& u : opts_.users) {
    conf += "createUser " + u.name + " " + u.auth + " \"" + u.authPass + "\"";
    if (!u.priv.empty()) conf += " " + u.priv + " \"" + u.privPass + "\"";
    conf += "\n";
    conf += "rouser " + u.name + (u.priv.empty() ? " auth\n" : " priv\n");
  }
  conf += "sysDescr " + opts_.sysDescr + "\n";
  conf += "sysObjectID " + opts_.sysObjectID + "\n";
  conf += "sysContact " + opts_.sysContact + "\n";
  conf += "sysName " + opts_.sysName + "\n";
  conf += "sysLocation " + opts_.sysLocation + "\n";
  conf += "sysServices " + std::to_string(opts_.sysServices) + "\n";
  for (const std::string& root : ServedRoots()) {
    conf += "pass_persist " + root + " " + FLX_PASS_AGENT + " " + dir_ + "/fixture.txt " + root;
    if (opts_.stallAfter >= 0) conf += " " + std::to_string(opts_.stallAfter);
    conf += "\n";
  }
  writeFile(dir_ + "/snmpd.conf", conf);

  std::string persistEnv = "SNMP_PERSISTENT_DIR=" + dir_ + "/persist";
  std::vector<std::string> args = {SNMPD,
                                   "-f",
                                   "-C",
                                   "-c",
                                   dir_ + "/snmpd.conf",
                                   "-Lf",
                                   dir_ + "/snmpd.log",
                                   "-p",
                                   dir_ + "/snmpd.pid",
                                   "-I",
                                   "system_mib,pass_persist,vacm_conf,usmConf,snmpv3mibs"};
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string mibs = "MIBS=";
    char* envp[] = {persistEnv.data(), mibs.data(), nullptr};
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(SNMPD, argv.data(), envp);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;

  // Ready when it answers a GET of sysDescr.0 (at most about eight seconds).
  runtime::Logger quiet(runtime::Level::Off);
  snmp::SessionConfig c;
  c.community = opts_.community;
  c.address = address_;
  c.port = uint16_t(port_);
  c.tuning.timeout = std::chrono::milliseconds(200);
  for (int i = 0; i < 40; i++) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "snmpd ended at start: " + Log();
      return false;
    }
    auto s = snmp::OpenSession(c, quiet);
    if (s.ok()) {
      auto r = s.value()->Get({".1.3.6.1.2.1.1.1.0"});
      if (r.ok() && !r.value().empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  *why = "snmpd did not answer: " + Log();
  return false;
}

void Snmpd::Stop() {
  if (pid_ <= 0) return;
  const pid_t group = pid_;  // snmpd leads its own process group, with its pass programs
  ::kill(-group, SIGTERM);
  for (int i = 0; i < 50; i++) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (group > 1) ::kill(-group, SIGKILL);  // whatever of the group is left
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool Snmpd::Restart(std::string* why) {
  Stop();
  return launch(why);
}

Snmpd::~Snmpd() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace flx::snmptest
