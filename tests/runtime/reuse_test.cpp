#include "runtime/reuse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace flx::runtime {
namespace {

int getIntOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

bool haveIPv6() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A socket bound without port reuse, as any other program would bind it.
OwnedFd plainBind(int type, const std::string& ip, int port) {
  OwnedFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return OwnedFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return OwnedFd();
  return fd;
}

struct ListenCase {
  const char* network;
  const char* address;
  bool needs_ipv6;
  const char* local_prefix;  // the bound address starts with this
};

TEST(ReuseListen, BindsEachNetworkAndAddressFormWithPortReuse) {
  const ListenCase cases[] = {
      {"tcp", "127.0.0.1:0", false, "127.0.0.1:"}, {"tcp4", "127.0.0.1:0", false, "127.0.0.1:"},
      {"tcp", "localhost:0", false, "127.0.0.1:"}, {"tcp4", ":0", false, "0.0.0.0:"},
      {"tcp6", "[::1]:0", true, "[::1]:"},         {"tcp", ":0", true, "[::]:"},
      {"udp", "127.0.0.1:0", false, "127.0.0.1:"}, {"udp4", "127.0.0.1:", false, "127.0.0.1:"},
      {"udp6", "[::1]:0", true, "[::1]:"},         {"udp", ":0", true, "[::]:"},
  };
  const bool v6 = haveIPv6();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    if (c.needs_ipv6 && !v6) continue;
    const bool stream = std::string(c.network).rfind("tcp", 0) == 0;
    auto fd = stream ? ReusableListener(c.network, c.address)
                     : ReusableListenPacket(c.network, c.address);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(getIntOpt(fd->get(), SOL_SOCKET, SO_REUSEPORT), 1);
    auto addr = LocalAddr(fd->get());
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr->rfind(c.local_prefix, 0), 0u) << *addr;
    EXPECT_GT(LocalPort(fd->get()), 0);
  }
}

TEST(ReuseListen, DualStackWildcardAcceptsIPv4) {
  if (!haveIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  auto ln = ReusableListenPacket("udp", ":0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const int port = LocalPort(ln->get());
  OwnedFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(tx.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  pollfd p{ln->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char b[4];
  EXPECT_EQ(::recv(ln->get(), b, sizeof b, 0), 1);
}

TEST(ReuseListen, RejectsBadNetworksAndAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"ip", "127.0.0.1:0"},
      {"tcp5", "127.0.0.1:0"},
      {"tcp", "127.0.0.1"},
      {"tcp", "::1:80"},
      {"tcp", "[::1]"},
      {"tcp", "[::1:80"},
      {"udp", "127.0.0.1:99999"},
      {"udp4", "[::1]:0"},
      {"tcp", "no-such-host.invalid:0"},
      {"tcp", "127.0.0.1:notaport"},
      {"udp", ""},
  };
  for (const auto& [net, addr] : cases) {
    SCOPED_TRACE(std::string(net) + " " + addr);
    auto fd = std::string(net).rfind("udp", 0) == 0 ? ReusableListenPacket(net, addr)
                                                    : ReusableListener(net, addr);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message().rfind(std::string("listen ") + net, 0), 0u)
        << fd.error().message();
  }
}

TEST(ReuseListen, ReusingSocketsShareAPortButPlainOnesDoNot) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    auto listen = [type](const std::string& addr) {
      return type == SOCK_DGRAM ? ReusableListenPacket("udp4", addr)
                                : ReusableListener("tcp4", addr);
    };
    auto first = listen("127.0.0.1:0");
    ASSERT_TRUE(first.ok()) << first.error().message();
    const int port = LocalPort(first->get());
    const std::string addr = "127.0.0.1:" + std::to_string(port);

    auto second = listen(addr);
    ASSERT_TRUE(second.ok()) << second.error().message();

    EXPECT_FALSE(plainBind(type, "127.0.0.1", port).valid());

    OwnedFd plain = plainBind(type, "127.0.0.1", 0);
    ASSERT_TRUE(plain.valid());
    auto over = listen("127.0.0.1:" + std::to_string(LocalPort(plain.get())));
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error().message().find("bind: address already in use"), std::string::npos)
        << over.error().message();
  }
}

int failWith(int err) {
  errno = err;
  return -1;
}
int noReusePort(int, int, int, const void*, socklen_t) { return failWith(ENOPROTOOPT); }
int brokenSetsockopt(int, int, int, const void*, socklen_t) { return failWith(EINVAL); }

TEST(ReuseListen, KernelWithoutPortReuse) {
  ReuseConfig old_kernel;
  old_kernel.setsockopt = noReusePort;
  for (bool stream : {true, false}) {
    auto fd = stream ? old_kernel.Listen("tcp4", "127.0.0.1:0")
                     : old_kernel.ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(getIntOpt(fd->get(), SOL_SOCKET, SO_REUSEPORT), 0);
  }

  ReuseConfig broken;
  broken.setsockopt = brokenSetsockopt;
  auto fd = broken.ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "listen udp4 127.0.0.1:0: setsockopt: invalid argument");
}

TEST(ReuseListen, SetsTheReceiveBuffer) {
  auto fd = ReusableListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(SetReadBuffer(fd->get(), 8192).ok());
  EXPECT_GE(getIntOpt(fd->get(), SOL_SOCKET, SO_RCVBUF), 8192);  // the kernel doubles it
  EXPECT_FALSE(SetReadBuffer(-1, 8192).ok());
}

// Past the system's cap where the process has the privilege (CAP_NET_ADMIN), else as far as the
// cap allows; ReadBuffer reports what was asked for, not the kernel's doubled figure.
TEST(ReuseListen, ForcesTheReceiveBufferWhereItMay) {
  auto fd = ReusableListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(SetReadBuffer(fd->get(), 65536).ok());
  EXPECT_EQ(ReadBuffer(fd->get()), 65536);
  int cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  const int want = std::max(cap, 1 << 20) * 2;  // past the cap
  ASSERT_TRUE(ForceReadBuffer(fd->get(), want).ok());
  const int got = ReadBuffer(fd->get());
  // CAP_NET_ADMIN (bit 12) among the process's effective capabilities.
  std::ifstream status("/proc/self/status");
  bool privileged = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0)
      privileged = (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  }
  if (privileged) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_GE(got, std::min(cap, want)) << "as far as the cap allows";
  }
  EXPECT_FALSE(ForceReadBuffer(-1, 8192).ok());
  EXPECT_EQ(ReadBuffer(-1), -1);
}

// Port 0 means a port of the socket's own. With reuse on at bind time the kernel would hand out
// a UDP port that another reusing socket already holds, and the two would split each other's
// datagrams: among some hundreds of such sockets a few would share.
TEST(ReuseListen, PortZeroIsAPortOfItsOwn) {
  std::vector<OwnedFd> held;
  std::set<int> ports;
  for (int i = 0; i < 900; i++) {
    auto fd = ReusableListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(getIntOpt(fd->get(), SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_TRUE(ports.insert(LocalPort(fd->get())).second) << "port " << LocalPort(fd->get());
    held.push_back(std::move(*fd));
  }
}

// Datagrams sent to a socket that does not read them, past its small receive buffer: each is
// either waiting in the socket or counted as a kernel drop. The socket is connected to the
// sender, so that no other process's datagram to a port it once had counts here.
TEST(ReuseListen, CountsTheSocketsKernelDrops) {
  auto fd = ReusableListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(SetReadBuffer(fd->get(), 4096).ok());
  uint32_t drops = 99;
  ASSERT_TRUE(SocketDrops(fd->get(), &drops));
  EXPECT_EQ(drops, 0u);
  OwnedFd tx = plainBind(SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_TRUE(tx.valid());
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(static_cast<uint16_t>(LocalPort(tx.get())));
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd->get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(LocalPort(fd->get())));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint32_t sent = 200;
  char payload[512] = {};
  for (uint32_t i = 0; i < sent; i++) {
    ASSERT_EQ(
        ::sendto(tx.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(sizeof payload));
  }
  // A datagram can still be on its way through the loopback's queue when its send returns (the
  // kernel's receive work deferred on a busy machine): read until every one is accounted for.
  uint32_t waiting = 0;
  char buf[1024];
  for (int i = 0; i < 200; i++) {  // at most about 10 s
    while (waiting<sent&& ::recv(fd->get(), buf, sizeof buf, MSG_DONTWAIT)> 0) waiting++;
    ASSERT_TRUE(SocketDrops(fd->get(), &drops));
    if (waiting + drops >= sent) break;
    pollfd p{fd->get(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  EXPECT_GT(drops, 0u);
  EXPECT_EQ(waiting + drops, sent);
  EXPECT_FALSE(SocketDrops(-1, &drops));
}

TEST(TcpKeepAlive, AcceptedConnectionsKeepAliveEveryThreeMinutes) {
  auto fd = ReusableListener("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  const int port = LocalPort(fd->get());
  TcpKeepAliveListener ln(std::move(*fd));
  ASSERT_TRUE(ln.Addr().ok());
  EXPECT_EQ(*ln.Addr(), "127.0.0.1:" + std::to_string(port));

  OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  auto conn = ln.Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(getIntOpt(conn->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getIntOpt(conn->get(), IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(getIntOpt(conn->get(), IPPROTO_TCP, TCP_KEEPINTVL), 180);
  // The client side is untouched.
  EXPECT_EQ(getIntOpt(client.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(TcpKeepAlive, ShutdownWakesABlockedAcceptWithAnError) {
  auto fd = ReusableListener("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  TcpKeepAliveListener ln(std::move(*fd));
  Result<OwnedFd> got = Error("not run");
  std::thread t([&] { got = ln.Accept(); });
  ln.Shutdown();
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("accept tcp 127.0.0.1:", 0), 0u) << got.error().message();
  EXPECT_TRUE(ln.Close().ok());
}

TEST(AddrText, WritesInternetAddressesWithTheirPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(2055);
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
  EXPECT_EQ(AddrText(reinterpret_cast<const sockaddr*>(&v4)), "192.0.2.7:2055");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(65535);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
  EXPECT_EQ(AddrText(reinterpret_cast<const sockaddr*>(&v6)), "[2001:db8::1]:65535");

  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(AddrText(reinterpret_cast<const sockaddr*>(&other)), "?");
}

}  // namespace
}  // namespace flx::runtime
