// Listening sockets with port reuse. Every flow, telemetry, relay and health listener is opened
// here with SO_REUSEPORT set before bind, so several sockets (in one process or several) can
// share an address and the kernel spreads datagrams and connections among them.
//
// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6". Addresses: "host:port",
// "[v6addr]:port" (a zone may follow the address: "[fe80::1%lo]:port") or ":port". An empty
// host on "tcp"/"udp" binds the dual-stack wildcard (IPv4 as well as IPv6), like "0.0.0.0" for
// the "4" networks and "::" for the "6" ones. Port 0 picks a free port.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::runtime {

// An owned file descriptor; closes on destruction. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // Closes now and reports the close's error.
  Error Close();

 private:
  int fd_ = -1;
};

// The listen configuration with port reuse. The setsockopt call is a member so that tests can
// stand in for a kernel that does not know SO_REUSEPORT.
struct ReuseConfig {
  using SetsockoptFn = int (*)(int, int, int, const void*, socklen_t);
  SetsockoptFn setsockopt = ::setsockopt;
  int backlog = SOMAXCONN;

  // TCP: socket, port reuse, bind, listen.
  Result<OwnedFd> Listen(std::string_view network, std::string_view address) const;
  // UDP: socket, port reuse, bind.
  Result<OwnedFd> ListenPacket(std::string_view network, std::string_view address) const;
  // Runs on each new socket before bind: SO_REUSEPORT=1; ENOPROTOOPT is not an error.
  Error onConnSetup(int fd) const;
};

// The configuration every listener of the process uses.
const ReuseConfig& DefaultReuseConfig();

// TCP listen through the default configuration.
Result<OwnedFd> ReusableListener(std::string_view network, std::string_view address);
// UDP listen through the default configuration.
Result<OwnedFd> ReusableListenPacket(std::string_view network, std::string_view address);

// An IPv4 or IPv6 socket address as "ip:port" or "[ip6]:port"; "?" for any other family.
std::string AddrText(const sockaddr* addr);
// The address a socket is bound to, as "ip:port" or "[ip6]:port".
Result<std::string> LocalAddr(int fd);
// The port a socket is bound to, or -1 on failure.
int LocalPort(int fd);

// Sets the socket's receive buffer (SO_RCVBUF); the kernel may double or cap it.
Error SetReadBuffer(int fd, int bytes);
// Sets the receive buffer past the system's cap (net.core.rmem_max) where the process may
// (SO_RCVBUFFORCE, with CAP_NET_ADMIN), else as SetReadBuffer does.
Error ForceReadBuffer(int fd, int bytes);
// The receive buffer the socket has, as asked for (the kernel reports twice that, for its own
// bookkeeping); -1 when it cannot be read.
int ReadBuffer(int fd);
// The number of packets the kernel has dropped at the socket since it was made (a full receive
// buffer, mostly), from SO_MEMINFO; false when the kernel does not tell.
bool SocketDrops(int fd, uint32_t* drops);
// Whether some UDP socket of this network namespace is bound to the port (on any address), from
// /proc/net/udp and /proc/net/udp6; none when neither can be read.
std::optional<bool> UdpPortBound(int port);

// The keep-alive period of every TCP connection a listener of the process accepts.
inline constexpr std::chrono::seconds KEEP_ALIVE_PERIOD{180};

// Turns TCP keep-alive on with KEEP_ALIVE_PERIOD; failures are ignored. Set on a listening
// socket, it holds for every connection accepted from it (Linux copies the settings).
void SetKeepAlive(int fd);

// For a listening TCP socket that another library binds (an HTTP server's): address and port
// reuse, and TCP keep-alive with the 3-minute period, which accepted connections inherit.
void SetReusableKeepAliveListenOptions(int fd);

// A listening TCP socket whose accepted connections have keep-alive on with a 3-minute period.
class TcpKeepAliveListener {
 public:
  explicit TcpKeepAliveListener(OwnedFd listener) : ln_(std::move(listener)) {}

  // Accepts the next connection (waiting), turns keep-alive on and returns it. Failures of the
  // keep-alive settings are ignored; an accept failure is returned as it is.
  Result<OwnedFd> Accept();
  Result<std::string> Addr() const { return LocalAddr(ln_.get()); }
  int Fd() const { return ln_.get(); }
  // Wakes any thread blocked in Accept (it then fails); the socket stays open until Close.
  void Shutdown();
  Error Close() { return ln_.Close(); }

 private:
  OwnedFd ln_;
};

}  // namespace flx::runtime
