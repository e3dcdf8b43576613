#include "runtime/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::runtime {

namespace {}  // namespace

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string v;
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      v = e.substr(name.size() + 1);
  return v;
}

}  // namespace

Error ChildStatus::AsError() const {
  switch (kind) {
    case EXITED:
      if (code == 0) return {};
      return Errorf("exit status %d", code);
    case SIGNALED: {
      return Errorf("signal: %s", ToLower(strsignal(code)));
    }
    case STOPPED:
      return Errorf("exit status %d", code);
    case WAIT_FAILED:
      return waitErr;
  }
  return {};
}

std::vector<std::string> LastEntryWins(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::string& prog,
                                                          const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env) {
  std::vector<std::string> envs = LastEntryWins(env);
  std::string path = prog;
  if (prog.find('/') == std::string::npos) {
    path.clear();
    std::string dirs = envValue(envs, "PATH");
    size_t s = 0;
    while (s <= dirs.size()) {
      size_t c = dirs.find(':', s);
      std::string dir = dirs.substr(s, c == std::string::npos ? std::string::npos : c - s);
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
      if (::access(cand.c_str(), X_OK) == 0) {
        path = cand;
        break;
      }
      if (c == std::string::npos) break;
      s = c + 1;
    }
    if (path.empty()) return Errorf("exec: %q: executable file not found in $PATH", prog);
  }
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("fork/exec %s: %s", path, std::strerror(rc));
  // The child is ours and not yet reaped, so its pid cannot have been reused here.
  int fd = PidfdOpen(pid);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fd));
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Error ChildProcess::Signal(int sig) {
  if (reaped_.load()) return {};
  int rc = pidfd_ >= 0 ? PidfdSignal(pidfd_, sig) : -1;
  // Without pidfd support the pid is still ours until the child is reaped.
  if (pidfd_ < 0 || (rc != 0 && errno == ENOSYS)) rc = ::kill(pid_, sig);
  if (rc != 0 && errno != ESRCH) return Errorf("signal: %s", std::strerror(errno));
  return {};
}

ChildStatus ChildProcess::Wait() {
  ChildStatus st;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WUNTRACED);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      st.waitErr = Errorf("wait: %s", std::strerror(errno));
      return st;
    }
  }
  if (WIFSTOPPED(status)) {
    st.kind = ChildStatus::STOPPED;
    st.code = status;
    return st;
  }
  reaped_.store(true);
  if (WIFEXITED(status)) {
    st.kind = ChildStatus::EXITED;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.kind = ChildStatus::SIGNALED;
    st.code = WTERMSIG(status);
  }
  return st;
}

}  // namespace flx::runtime
