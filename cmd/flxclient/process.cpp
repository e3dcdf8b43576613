#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "flags.h"
#include "runtime/child.h"
#include "runtime/format.h"

namespace flx::cmd {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Reads a small file through an already opened descriptor to its end; false past max bytes.
bool readAll(int fd, std::string* out, size_t max) {
  char buf[4096];
  while (out->size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Opens a file we may trust: regular, ours, not writable by group or others, no link.
int openTrusted(const std::string& path, std::string* refused) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) *refused = "is a symbolic link";
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *refused = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *refused = "is not owned by this user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *refused = "is writable by group or others";
  }
  if (!refused->empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ClientPidFile(std::string_view client_id) {
  return "/tmp/flxclient." + std::string(client_id) + ".pid";
}

std::string ProxyFile(std::string_view client_id, std::string_view suffix) {
  return "/tmp/flxproxy_agent." + std::string(client_id) + std::string(suffix);
}

bool SafeFileId(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

runtime::Error WritePidFile(const std::string& path, pid_t pid) {
  return WriteFileAtomic(path, std::to_string(pid));
}

runtime::Error WriteFileAtomic(const std::string& path, std::string_view text) {
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT|O_EXCL under the hood
  if (fd < 0) return runtime::Errorf("open %s: %s", path, errnoText(errno));
  bool ok = ::fchmod(fd, 0644) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    return runtime::Errorf("write %s: %s", path, errnoText(e));
  }
  return {};
}

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

void RemovePidFileOf(const std::string& path, pid_t pid) {
  PidFileRead r = ReadPidFile(path);
  if (r.refused.empty() && r.pid == pid) ::unlink(path.c_str());
}

PidFileRead ReadPidFile(const std::string& path) {
  PidFileRead r;
  int fd = openTrusted(path, &r.refused);
  if (fd < 0) return r;
  bool ok = readAll(fd, &r.content, 32);
  ::close(fd);
  if (!ok) {
    r.refused = "cannot be read";
    return r;
  }
  const std::string& c = r.content;
  if (c.empty() || c.size() > 10 || c[0] == '0') {
    r.refused = "does not hold a process id";
    return r;
  }
  int64_t v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') {
      r.refused = "does not hold a process id";
      return r;
    }
    v = v * 10 + (ch - '0');
  }
  if (v <= 1 || v > 0x3fffffff) {
    r.refused = "does not hold a process id";
    return r;
  }
  r.pid = static_cast<pid_t>(v);
  return r;
}

bool RunsOurExecutable(pid_t pid) {
  std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
  struct stat a {
  }, b{};
  if (::stat(theirs.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return true;
  // The same path whose file was replaced (an update) since that process started.
  std::string self = readLink("/proc/self/exe");
  std::string link = readLink(theirs);
  return !self.empty() && (link == self + " (deleted)");
}

std::optional<std::string> ClientIdOfArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  Flags f;
  if (ParseFlags(std::span<const std::string>(argv).subspan(1), &f).status != ParseResult::OK)
    return std::nullopt;
  return f.client_id;
}

bool StartedForClientId(pid_t pid, std::string_view client_id) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  bool ok = readAll(fd, &text, 1 << 20);
  ::close(fd);
  if (!ok) return false;
  // NUL-terminated arguments; a process that has ended and is not reaped yet shows none.
  std::vector<std::string> argv;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\0', at), text.size());
    argv.emplace_back(text, at, end - at);
    at = end + 1;
  }
  std::optional<std::string> id = ClientIdOfArgs(argv);
  return id && *id == client_id;
}

namespace {

// A process that a pid file names and that is a lingering instance of this executable, held
// through a pidfd (-1 where the system has none) so that the process checked is the one
// signalled.
struct Linger {
  pid_t pid = 0;
  int pidfd = -1;
  std::string content;
  bool gone = false;
};

// Whether the pid file, named for client_id, names such a process (false: nothing to stop).
bool findLinger(runtime::Logger& log, const std::string& pid_file, std::string_view client_id,
                Linger* out) {
  PidFileRead r = ReadPidFile(pid_file);
  if (!r.refused.empty()) {
    log.Warnf(runtime::LOG_PREFIX, "Ignoring pid file %s: it %s", pid_file, r.refused);
    return false;
  }
  if (r.pid == 0 || r.pid == ::getpid()) return false;
  int pidfd = runtime::PidfdOpen(r.pid);
  if (pidfd < 0 && errno == ESRCH) return false;
  // Checked after the pidfd is held, so the process we check is the one we signal. A stale file
  // may name a pid now used by another program, or by another instance of this one (another
  // device's client, another proxy): only one started for the file's client id is ours to stop.
  bool ours = RunsOurExecutable(r.pid);
  if (ours && !StartedForClientId(r.pid, client_id)) {
    log.Warnf(runtime::LOG_PREFIX,
              "Leaving process %s named by %s alone: it runs this program but was not started "
              "for client id %s",
              r.content, pid_file, client_id);
    ours = false;
  }
  if (!ours) {
    if (pidfd >= 0) ::close(pidfd);
    return false;
  }
  out->pid = r.pid;
  out->pidfd = pidfd;
  out->content = r.content;
  return true;
}

// 0 when the signal was sent, else the errno (ESRCH: the process has ended).
int signalLinger(const Linger& l, int sig) {
  int rc = l.pidfd >= 0 ? runtime::PidfdSignal(l.pidfd, sig) : -1;
  if (l.pidfd < 0 || (rc != 0 && errno == ENOSYS)) rc = ::kill(l.pid, sig);
  return rc == 0 ? 0 : errno;
}

// Waits until the process has ended (its pidfd becomes readable) or the deadline has passed;
// true when it ended. Without a pidfd the pid is looked at every 50 ms.
bool waitGone(const Linger& l, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() < 0) left = milliseconds(0);
    if (l.pidfd < 0) {
      if (::kill(l.pid, 0) != 0 && errno == ESRCH) return true;
      if (left.count() == 0) return false;
      ::usleep(static_cast<useconds_t>(std::min<int64_t>(left.count(), 50)) * 1000);
      continue;
    }
    struct pollfd p {
      l.pidfd, POLLIN, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

runtime::Error killLinger(runtime::Logger& log, Linger& l, std::chrono::milliseconds wait_gone) {
  log.Errorf(runtime::LOG_PREFIX, "Killing lingering process %s", l.content);
  int e = signalLinger(l, SIGKILL);
  if (e == ESRCH) return {};
  if (e != 0) return runtime::Errorf("kill -9 %s: %s", l.content, errnoText(e));
  l.gone = waitGone(l, std::chrono::steady_clock::now() + wait_gone);
  return {};
}

}  // namespace

runtime::Error CheckAndKillLinger(runtime::Logger& log, const std::string& pid_file,
                                  std::string_view client_id, std::chrono::milliseconds wait_gone) {
  Linger l;
  if (!findLinger(log, pid_file, client_id, &l)) return {};
  runtime::Error err = killLinger(log, l, wait_gone);
  if (l.pidfd >= 0) ::close(l.pidfd);
  return err;
}

runtime::Error CheckAndKillLingerAll(runtime::Logger& log, const std::string& list_file,
                                     std::chrono::milliseconds wait_gone,
                                     std::chrono::milliseconds drain_wait) {
  log.Debugf(runtime::LOG_PREFIX, "Reading CID from %s", list_file);
  std::string refused;
  int fd = openTrusted(list_file, &refused);
  if (fd < 0) {
    if (!refused.empty())
      log.Warnf(runtime::LOG_PREFIX, "Ignoring children list %s: it %s", list_file, refused);
    return {};
  }
  std::string content;
  bool ok = readAll(fd, &content, 1 << 20);
  ::close(fd);
  if (!ok) return {};
  std::vector<Linger> found;
  size_t start = 0;
  for (size_t n = 0; n <= content.size() && start <= content.size(); n++) {
    size_t comma = content.find(',', start);
    std::string id =
        content.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!SafeFileId(id)) {
      log.Errorf(runtime::LOG_PREFIX, "Skipping client id %q of %s: not a file name", id,
                 list_file);
    } else {
      std::string pid_file = ClientPidFile(id);
      log.Debugf(runtime::LOG_PREFIX, "Looking at %s", pid_file);
      Linger l;
      if (findLinger(log, pid_file, id, &l)) found.push_back(std::move(l));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // All are told to stop at once and given one common time to send what they hold; those that
  // are still there then are killed.
  if (drain_wait.count() > 0) {
    for (auto& l : found) {
      log.Warnf(runtime::LOG_PREFIX, "Stopping lingering process %s (at most %v to drain)",
                l.content, drain_wait);
      if (signalLinger(l, SIGTERM) == ESRCH) l.gone = true;
    }
    const auto until = std::chrono::steady_clock::now() + drain_wait;
    for (auto& l : found)
      if (!l.gone) l.gone = waitGone(l, until);
  }
  runtime::Error err;
  for (auto& l : found) {
    if (!l.gone && !err) err = killLinger(log, l, wait_gone);
    if (l.pidfd >= 0) ::close(l.pidfd);
  }
  return err;
}

runtime::Result<Child> Spawn(const std::string& prog, const std::vector<std::string>& argv,
                             const Environment& env) {
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  auto c = runtime::ChildProcess::Start(prog, argv, list);
  if (!c.ok()) return c.error();
  Child out;
  out.pid = c.value()->Pid();
  out.proc = std::shared_ptr<runtime::ChildProcess>(std::move(c.value()));
  return out;
}

runtime::Error WaitChild(const Child& c) {
  if (!c.proc) return runtime::Error("exec: not started");
  for (;;) {
    runtime::ChildStatus st = c.proc->Wait();
    if (st.kind != runtime::ChildStatus::STOPPED) return st.AsError();
  }
}

}  // namespace flx::cmd
