#include "runtime/dial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/format.h"

namespace flx::runtime {
namespace {

// How often a connect that can be stopped looks at its stop token.
constexpr std::chrono::milliseconds STOP_SLICE{100};

// "tcp 192.0.2.1:80", "udp [2001:db8::1]:53", "unix /run/x.sock": the subject of the errors.
std::string dialText(const sockaddr* addr, socklen_t len, int socktype) {
  if (addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    const size_t room =
        len > offsetof(sockaddr_un, sun_path)
            ? std::min<size_t>(len - offsetof(sockaddr_un, sun_path), sizeof un->sun_path)
            : 0;
    return "unix " + std::string(un->sun_path, ::strnlen(un->sun_path, room));
  }
  return (socktype == SOCK_DGRAM ? "udp " : "tcp ") + AddrText(addr);
}

}  // namespace

Result<OwnedFd> Dial(const sockaddr* addr, socklen_t len, int socktype,
                     std::chrono::steady_clock::duration timeout, std::stop_token stop,
                     DialMode mode) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fail = [&](std::string_view what) {
    return Errorf("dial %s: %s", dialText(addr, len, socktype), what);
  };
  OwnedFd fd(::socket(addr->sa_family, socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail("socket: " + ErrnoText(errno));
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + ErrnoText(errno));
    const bool stoppable = stop.stop_possible();
    for (;;) {
      if (stop.stop_requested()) return fail("operation was canceled");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("i/o timeout");
      if (stoppable) left = std::min(left, STOP_SLICE - std::chrono::milliseconds(1));
      pollfd p{fd.get(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count() + 1));
      if (rc < 0 && errno != EINTR) return fail("connect: " + ErrnoText(errno));
      if (rc <= 0) continue;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) return fail("connect: " + ErrnoText(soerr));
      break;
    }
  }
  if (mode == DialMode::Blocking) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace flx::runtime
