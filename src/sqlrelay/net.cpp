#include "sqlrelay/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "runtime/dial.h"
#include "runtime/format.h"
#include "runtime/reuse.h"
#include "runtime/url.h"

namespace flx::sqlrelay {
namespace {

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// One address of a name, IPv4 first, as the listener prefers. loopbackOnly (the address a
// client dials): every address the name resolves to must be a loopback one, for the request
// carries the client's secret (a name that also resolves off the host is refused, not narrowed
// to its loopback answers).
runtime::Result<Resolved> resolve(std::string_view address, bool loopbackOnly = false) {
  auto hp = runtime::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto refuse = [&](std::string_view why) {
    return runtime::Errorf(
        "refusing to dial %s: the SQL relay is reached only on loopback addresses and unix "
        "sockets (%s)",
        address, why);
  };
  if (loopbackOnly && hp->host.empty()) return refuse("no host");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                         hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (rc != 0) return runtime::Errorf("lookup %s: %s", address, ::gai_strerror(rc));
  const addrinfo* pick = nullptr;
  std::string offHost;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (loopbackOnly && !isLoopback(ai->ai_addr)) {
      offHost = runtime::AddrText(ai->ai_addr);
      break;
    }
    if (!pick || (ai->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = ai;
  }
  if (!offHost.empty() || !pick) {
    ::freeaddrinfo(res);
    return refuse(offHost.empty() ? std::string("no address")
                                  : runtime::Sprintf("%s is not one", offHost));
  }
  Resolved r;
  std::memcpy(&r.ss, pick->ai_addr, pick->ai_addrlen);
  r.len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(res);
  return r;
}

runtime::Result<sockaddr_un> unixAddr(std::string_view path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(un.sun_path)) {
    return runtime::Errorf("unix socket path %q is empty or too long", path);
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  return un;
}

}  // namespace

bool IsLoopbackLiteral(const std::string& host) {
  sockaddr_in a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    return isLoopback(reinterpret_cast<const sockaddr*>(&a4));
  }
  sockaddr_in6 a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    return isLoopback(reinterpret_cast<const sockaddr*>(&a6));
  }
  return false;
}

runtime::Result<RelayListener> ListenRelay(std::string_view address) {
  RelayListener l;
  if (address.starts_with(UNIX_PREFIX)) {
    std::string path(address.substr(UNIX_PREFIX.size()));
    auto un = unixAddr(path);
    if (!un.ok()) return runtime::Errorf("Error listening on %s: %s", address, un.error());
    runtime::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
      return runtime::Errorf("Error listening on %s: %s", address, std::strerror(errno));
    // A socket file left by an earlier run is replaced; anything else at the path is not.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    // The socket's own mode, set before bind, becomes the file's (less the umask): owner only,
    // without touching the process-wide umask under other threads.
    if (::fchmod(fd.get(), 0600) != 0)
      return runtime::Errorf("Error listening on %s: %s", address, std::strerror(errno));
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*un), sizeof(sockaddr_un));
    int err = errno;
    if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      return runtime::Errorf("Error listening on %s: %s", address,
                             std::strerror(rc != 0 ? err : errno));
    }
    l.fd = std::move(fd);
    l.address = std::string(address);
    l.unixPath = path;
    return l;
  }
  auto hp = runtime::SplitHostPort(address);
  if (hp.ok() && hp->host.empty()) {
    return runtime::Errorf(
        "Error listening on %s: the SQL relay listens on loopback addresses and unix sockets only",
        address);
  }
  auto r = resolve(address);
  if (!r.ok()) {
    return runtime::Errorf("Error resolving TCP address '%s', for Postgres query proxying: %s",
                           address, r.error());
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&r->ss);
  if (!isLoopback(sa)) {
    return runtime::Errorf(
        "Error listening on %s: the SQL relay listens on loopback addresses and unix sockets only",
        address);
  }
  auto fd = runtime::ReusableListener("tcp", runtime::AddrText(sa));
  if (!fd.ok()) return runtime::Errorf("Error listening on %s: %s", address, fd.error());
  auto bound = runtime::LocalAddr(fd->get());
  l.address = bound.ok() ? *bound : runtime::AddrText(sa);
  l.fd = std::move(*fd);
  return l;
}

runtime::Result<runtime::OwnedFd> DialRelay(std::string_view address, gob::Deadline deadline) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.starts_with(UNIX_PREFIX)) {
    auto un = unixAddr(address.substr(UNIX_PREFIX.size()));
    if (!un.ok()) return un.error();
    std::memcpy(&ss, &*un, sizeof(sockaddr_un));
    len = sizeof(sockaddr_un);
  } else {
    auto r = resolve(address, /*loopbackOnly=*/true);
    if (!r.ok()) return r.error();
    ss = r->ss;
    len = r->len;
  }
  // Blocking: reads and writes wait through poll with the exchange's deadline.
  return runtime::Dial(reinterpret_cast<const sockaddr*>(&ss), len, SOCK_STREAM,
                       deadline - std::chrono::steady_clock::now());
}

}  // namespace flx::sqlrelay
