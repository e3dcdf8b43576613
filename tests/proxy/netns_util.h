// Running a piece of a test in a network namespace of its own: a forked child unshares a user
// and a network namespace (a network namespace alone when the user namespace is refused), brings
// its loopback up and runs the body, whose result text comes back through a pipe. Nothing the
// body sends can leave that namespace.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace flx::proxy::testing {

struct NetnsRun {
  bool skipped = false;  // the kernel refused the namespaces: `output` says why
  bool ok = false;       // the child ran the body and exited 0
  std::string output;    // what the body returned
};

namespace netnsdetail {
inline bool loUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}
inline void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}
}  // namespace netnsdetail

// Inside the namespaces: maps this process's user to root of its user namespace, so that the
// programs it starts keep the namespace's capabilities (raw sockets) across exec. False when
// there is no user namespace of its own or the maps cannot be written.
inline bool BecomeRootInUserNs(uid_t outerUid, gid_t outerGid) {
  auto put = [](const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
  };
  put("/proc/self/setgroups", "deny");
  return put("/proc/self/uid_map", "0 " + std::to_string(outerUid) + " 1\n") &&
         put("/proc/self/gid_map", "0 " + std::to_string(outerGid) + " 1\n");
}

// Runs body in a fresh network namespace; waits at most `timeout` for it.
inline NetnsRun RunInNetns(const std::function<std::string()>& body,
                           std::chrono::seconds timeout = std::chrono::seconds(30)) {
  NetnsRun r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.output = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // First byte: 'S' skipped (the reason follows), 'R' ran (the body's text follows).
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWNET) != 0) {
      netnsdetail::writeAll(p[1], std::string("Sthe kernel refuses a new network namespace: ") +
                                      std::strerror(errno));
      ::_exit(0);
    }
    if (!netnsdetail::loUp()) {
      netnsdetail::writeAll(p[1], std::string("Sloopback cannot be brought up in the namespace: ") +
                                      std::strerror(errno));
      ::_exit(0);
    }
    std::string out = "R" + body();
    netnsdetail::writeAll(p[1], out);
    ::_exit(0);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    r.output = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  std::string got;
  bool eof = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, int(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      break;
    }
    got.append(buf, size_t(n));
  }
  ::close(p[0]);
  int status = 0;
  if (!eof) ::kill(pid, SIGKILL);  // still running after the time-out
  ::waitpid(pid, &status, 0);
  if (got.empty()) {
    r.output = "the namespace child gave no answer";
    return r;
  }
  r.skipped = got[0] == 'S';
  r.ok = !r.skipped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.output = got.substr(1);
  return r;
}

}  // namespace flx::proxy::testing
