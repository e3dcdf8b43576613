#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace flx::testsupport {

size_t RaiseOpenFileLimit(size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return want;
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return size_t(rl.rlim_cur);
}

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ReadAnswerHead(int fd) {
  std::string answer;
  char buf[4096];
  for (int i = 0; i < 1000 && answer.find("\r\n\r\n") == std::string::npos; i++) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  return answer;
}

std::string AskLoopback(int port, const std::string& req, bool close_write) {
  int fd = DialLoopback(port);
  if (fd < 0) return "<refused>";
  if (!req.empty()) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; i++) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

int BindLoopbackUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool LoopbackPortFree(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {

// The kernel's ephemeral port range; the usual one when it cannot be read.
void ephemeralRange(int* lo, int* hi) {
  *lo = 32768, *hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int a = 0, b = 0;
  if (in >> a >> b && a > 0 && b >= a) *lo = a, *hi = b;
}

// Claims the port for this process: an abstract unix socket named after it, kept open until
// the process ends (the kernel closes it then, however the process ends). -1 when another
// process (or an earlier call) holds the claim.
int claim(int port) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "flx-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreeLoopbackPorts(int count) {
  if (count < 1) return 0;
  int lo = 0, hi = 0;
  ephemeralRange(&lo, &hi);
  // Below the ephemeral range, above the ports fixed services like to take; above it when the
  // room below is small.
  int first = 10000, last = lo - 1;
  if (last - first < 1000) first = (hi + 2) & ~1, last = 65535;
  if (last - first < 1000 + count) return 0;
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> pick(0, (last - first - (count - 1)) / 2);
  for (int tries = 0; tries < 500; tries++) {
    int port = first + 2 * pick(rng);  // even
    std::vector<int> held;
    bool ok = true;
    // Claimed first, checked after: a port two processes check at once goes to one of them.
    for (int i = 0; i < count && ok; i++) {
      int fd = claim(port + i);
      ok = fd >= 0;
      if (ok) held.push_back(fd);
    }
    for (int i = 0; i < count && ok; i++) {
      ok = LoopbackPortFree(SOCK_DGRAM, port + i) && LoopbackPortFree(SOCK_STREAM, port + i);
    }
    if (ok) return port;  // the claims stay open
    for (int fd : held) ::close(fd);
  }
  return 0;
}

int FreeLoopbackPort(int /*type*/) { return FreeLoopbackPorts(1); }

namespace {

// Calls f(port, receive queue bytes, drops) for every UDP socket in /proc/net/udp and udp6.
template <typename F>
void forEachUdpSocket(F f) {
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    for (int n = 0; n < 100000 && std::getline(in, line); n++) {
      // "  12: 0100007F:1F90 00000000:0000 07 00000000:00000000 ... 0 ffff... 2 0"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, word, last;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      while (fields >> word) last = word;  // the drops are the last column
      size_t colon = local.rfind(':'), qc = queues.find(':');
      if (colon == std::string::npos || qc == std::string::npos) continue;
      f(int(std::strtol(local.c_str() + colon + 1, nullptr, 16)),
        std::strtol(queues.c_str() + qc + 1, nullptr, 16), std::strtoll(last.c_str(), nullptr, 10));
    }
  }
}

// The receive queues (bytes) of the UDP sockets bound to the port.
std::vector<long> udpReceiveQueues(int port) {
  std::vector<long> out;
  forEachUdpSocket([&](int p, long queue, long long) {
    if (p == port) out.push_back(queue);
  });
  return out;
}

}  // namespace

bool WaitUdpRead(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; i++) {
    std::vector<long> queues = udpReceiveQueues(port);
    bool empty = !queues.empty();
    for (long q : queues) empty &= q == 0;
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

UdpSender::UdpSender(int port, const char* from)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (fd_ >= 0) ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSender::Send(const std::vector<uint8_t>& d) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(d.size());
}

long UdpQueuedBytes(int port) {
  std::vector<long> queues = udpReceiveQueues(port);
  long n = queues.empty() ? -1 : 0;
  for (long q : queues) n += q;
  return n;
}

long long UdpDrops(int lo, int hi) {
  long long n = 0;
  forEachUdpSocket([&](int p, long, long long drops) {
    if (p >= lo && p <= hi) n += drops;
  });
  return n;
}

}  // namespace flx::testsupport
