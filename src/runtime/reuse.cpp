#include "runtime/reuse.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/format.h"
#include "runtime/url.h"

namespace flx::runtime {
namespace {

struct Network {
  int socktype;
  int family;  // AF_UNSPEC: dual stack
};

bool parseNetwork(std::string_view n, bool stream, Network* out) {
  const std::string_view base = stream ? "tcp" : "udp";
  if (n.substr(0, 3) != base) return false;
  const std::string_view rest = n.substr(3);
  out->socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  if (rest.empty())
    out->family = AF_UNSPEC;
  else if (rest == "4")
    out->family = AF_INET;
  else if (rest == "6")
    out->family = AF_INET6;
  else
    return false;
  return true;
}

struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  bool dual = false;  // IPv6 wildcard that takes IPv4 too
};

Error resolve(const Network& net, std::string_view address, Resolved* out) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  std::string& host = hp->host;
  std::string& port = hp->port;
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return Errorf("address %s: invalid port", address);
  }

  if (host.empty()) {
    int family = net.family == AF_UNSPEC ? AF_INET6 : net.family;
    int probe = ::socket(family, net.socktype | SOCK_CLOEXEC, 0);
    if (probe < 0 && net.family == AF_UNSPEC) family = AF_INET;  // host without IPv6
    if (probe >= 0) ::close(probe);
    host = family == AF_INET6 ? "::" : "0.0.0.0";
    out->dual = net.family == AF_UNSPEC && family == AF_INET6;
  }

  addrinfo hints{};
  hints.ai_family = net.family;
  hints.ai_socktype = net.socktype;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Errorf("lookup %s: %s", address, ErrnoText(errno));
    return Errorf("lookup %s: %s", address, ::gai_strerror(rc));
  }
  // A name that has both families listens on its IPv4 address, as a single-family listener
  // on a dual-stack host would.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(&out->ss, pick->ai_addr, pick->ai_addrlen);
  out->len = static_cast<socklen_t>(pick->ai_addrlen);
  out->family = pick->ai_family;
  ::freeaddrinfo(res);
  return {};
}

int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

Result<OwnedFd> listenOn(const ReuseConfig& cfg, bool stream, std::string_view network,
                         std::string_view address) {
  Network net{};
  if (!parseNetwork(network, stream, &net)) {
    return Errorf("listen %s: unknown network %s", network, network);
  }
  Resolved r;
  if (Error e = resolve(net, address, &r)) return Errorf("listen %s: %v", network, e);
  auto fail = [&](std::string_view op, int err) {
    return Errorf("listen %s %s: %s: %s", network, address, op, ErrnoText(err));
  };

  OwnedFd fd(::socket(r.family, net.socktype | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  const int one = 1;
  if (r.family == AF_INET6) {
    const int v6only = r.dual ? 0 : (net.family == AF_INET6 ? 1 : 0);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (stream) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Given port 0 with port reuse already on, the kernel may pick a UDP port that another
  // reusing socket of the same user holds, and the two then split each other's datagrams. Such
  // a socket takes a free port first and turns reuse on after, so later binds can still share.
  const bool pickPort = !stream && portOf(r.ss) == 0;
  if (!pickPort) {
    if (Error e = cfg.onConnSetup(fd.get())) {
      return Errorf("listen %s %s: %v", network, address, e);
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0) {
    return fail("bind", errno);
  }
  if (pickPort) {
    if (Error e = cfg.onConnSetup(fd.get())) {
      return Errorf("listen %s %s: %v", network, address, e);
    }
  }
  if (stream && ::listen(fd.get(), cfg.backlog) != 0) return fail("listen", errno);
  return fd;
}

}  // namespace

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error OwnedFd::Close() {
  if (fd_ < 0) return Error("close: bad file descriptor");
  int fd = release();
  if (::close(fd) != 0) return Errorf("close: %s", ErrnoText(errno));
  return {};
}

Error ReuseConfig::onConnSetup(int fd) const {
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    const int err = errno;
    if (err == ENOPROTOOPT) return {};  // the kernel has no port reuse: bind without it
    return Errorf("setsockopt: %s", ErrnoText(err));
  }
  return {};
}

Result<OwnedFd> ReuseConfig::Listen(std::string_view network, std::string_view address) const {
  return listenOn(*this, true, network, address);
}

Result<OwnedFd> ReuseConfig::ListenPacket(std::string_view network,
                                          std::string_view address) const {
  return listenOn(*this, false, network, address);
}

const ReuseConfig& DefaultReuseConfig() {
  static const ReuseConfig config;
  return config;
}

Result<OwnedFd> ReusableListener(std::string_view network, std::string_view address) {
  return DefaultReuseConfig().Listen(network, address);
}

Result<OwnedFd> ReusableListenPacket(std::string_view network, std::string_view address) {
  return DefaultReuseConfig().ListenPacket(network, address);
}

std::string AddrText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return Sprintf("%s:%d", buf, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return Sprintf("[%s]:%d", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

Result<std::string> LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("getsockname: %s", ErrnoText(errno));
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return Error("getsockname: not an internet socket");
  }
  return AddrText(reinterpret_cast<const sockaddr*>(&ss));
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return -1;
}

Error SetReadBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Errorf("setsockopt: %s", ErrnoText(errno));
  }
  return {};
}

Error ForceReadBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  if (errno != EPERM) return Errorf("setsockopt: %s", ErrnoText(errno));
  return SetReadBuffer(fd, bytes);
}

int ReadBuffer(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return -1;
  return v / 2;
}

bool SocketDrops(int fd, uint32_t* drops) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return false;
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return false;
  *drops = info[SK_MEMINFO_DROPS];
  return true;
}

std::optional<bool> UdpPortBound(int port) {
  bool readable = false;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    readable = true;
    // "  sl  local_address rem_address ...": the local address is "HEX:PORT" (the port in hex).
    char line[512];
    bool bound = false;
    bool first = true;
    while (!bound && std::fgets(line, sizeof line, f)) {
      if (first) {  // the heading
        first = false;
        continue;
      }
      const char* colon = std::strchr(line, ':');  // after the slot number
      if (!colon) continue;
      const char* addr = colon + 1;
      while (*addr == ' ') addr++;
      const char* portText = std::strchr(addr, ':');
      if (!portText) continue;
      char* end = nullptr;
      long p = std::strtol(portText + 1, &end, 16);
      if (end != portText + 1 && p == port) bound = true;
    }
    std::fclose(f);
    if (bound) return true;
  }
  if (!readable) return std::nullopt;
  return false;
}

void SetReusableKeepAliveListenOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The socket is bound already: port reuse is a nicety here, not a condition of the listen.
  DefaultReuseConfig().onConnSetup(fd).Ignore();
  SetKeepAlive(fd);
}

Result<OwnedFd> TcpKeepAliveListener::Accept() {
  int c = -1;
  int err = 0;
  // Interrupted and aborted-before-accept connections are retried, a bounded number of times.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    c = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) break;
    err = errno;
    if (err != EINTR && err != ECONNABORTED) break;
  }
  if (c < 0) {
    auto addr = LocalAddr(ln_.get());
    return Errorf("accept tcp %s: accept4: %s", addr.value_or("?"), ErrnoText(err));
  }
  OwnedFd conn(c);
  SetKeepAlive(c);
  return conn;
}

void SetKeepAlive(int fd) {
  const int one = 1;
  const int secs = static_cast<int>(KEEP_ALIVE_PERIOD.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

void TcpKeepAliveListener::Shutdown() {
  if (ln_.valid()) ::shutdown(ln_.get(), SHUT_RDWR);
}

}  // namespace flx::runtime
