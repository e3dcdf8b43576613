#include "support/postgres.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace flx::testsupport {
namespace {

constexpr const char* PORT = "5432";  // names the socket file; the directory is our own

// Runs args (no shell) with output appended to log; the exit status, or -1.
int run(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bin directory of the newest PostgreSQL installed, or "".
std::string findBin() {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
  }
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return found.empty() ? "" : found.back();
}

std::string tail(const std::string& text) {
  return text.size() > 800 ? text.substr(text.size() - 800) : text;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Start(std::string* why) {
  std::unique_ptr<PgCluster> c(new PgCluster);
  c->bin_ = findBin();
  if (c->bin_.empty()) {
    *why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
    return nullptr;
  }
  char tmpl[] = "/tmp/flx-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "cannot make a temporary directory";
    return nullptr;
  }
  c->dir_ = tmpl;
  c->asPostgres_ = ::geteuid() == 0;
  if (c->asPostgres_) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "running as root without a postgres user to run the server as";
      return nullptr;
    }
  }
  const std::string log = c->dir_ + "/setup.log";
  auto as = [&](std::vector<std::string> args) {
    if (c->asPostgres_) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return run(std::move(args), log);
  };
  // The log is written by the server's user, so it lives in the directory that user owns.
  const std::string serverLog = c->dir_ + "/server.log";
  if (as({c->bin_ + "/initdb", "-D", c->dir_ + "/data", "-U", "postgres", "-A", "trust",
          "--no-sync", "-E", "UTF8", "--locale=C"}) != 0) {
    *why = "initdb failed: " + tail(Slurp(log));
    return nullptr;
  }
  std::string opts = "-c listen_addresses='' -p " + std::string(PORT) + " -k " + c->dir_ +
                     " -c fsync=off -c max_connections=50";
  if (as({c->bin_ + "/pg_ctl", "-D", c->dir_ + "/data", "-l", serverLog, "-w", "-t", "60", "-o",
          opts, "start"}) != 0) {
    *why = "the server did not start: " + tail(Slurp(serverLog));
    return nullptr;
  }
  return c;
}

PgCluster::~PgCluster() {
  if (dir_.empty()) return;
  if (std::filesystem::exists(dir_ + "/data/postmaster.pid")) {
    std::vector<std::string> args = {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m",
                                     "immediate",      "-w", "stop"};
    if (asPostgres_) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    run(std::move(args), "/dev/null");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::Conninfo(const std::string& dbname) const {
  return "host=" + dir_ + " port=" + PORT + " user=postgres dbname=" + dbname;
}

}  // namespace flx::testsupport
