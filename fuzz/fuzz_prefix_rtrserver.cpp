// A router's session with the RTR server, over loopback: the input is what the router sends, in
// pieces of the sizes its first byte gives, with a new serial notified between pieces when its
// second byte says so. Whatever it sends, the session ends once the router has closed its side
// (the server closing its own), and the server keeps accepting the next router. The input is also
// read as the allow list setting: refused, or networks without their separators.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "prefix/rtr.h"

namespace {

using namespace flx::prefix::rtr;

Vrp vrp(uint8_t a, uint8_t len, uint8_t maxLen, uint32_t asn, bool v6 = false) {
  Vrp v;
  v.addr[0] = a;
  v.v6 = v6;
  v.len = len;
  v.maxLen = maxLen;
  v.asn = asn;
  return v;
}

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  std::unique_ptr<Server> server;

  Setup() {
    ServerOptions o;
    o.sessionId = 7;
    o.firstPduTimeout = std::chrono::seconds(20);
    o.writeTimeout = std::chrono::seconds(5);
    auto s = Server::Listen("127.0.0.1:0", log, "[rtr] ", o);
    if (!s.ok()) __builtin_trap();
    server = std::move(s.value());
    // Three serials: answers for the kept differences and a cache reset for older ones.
    server->SetVRPs({vrp(10, 8, 24, 100), vrp(0x20, 16, 48, 200, true)});
    server->SetVRPs({vrp(10, 8, 24, 100)});
    server->SetVRPs({vrp(10, 8, 24, 100), vrp(192, 8, 8, 300)});
  }

  int connect() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(server->Port()));
    int fd = -1;
    // Thousands of connections a second leave the local ports in TIME_WAIT: a connect that
    // finds none free waits for one. A connect that waits for a full backlog is interrupted by
    // the fuzzer's timer signal and goes on in the background: it is waited for. Neither is the
    // server's fault.
    for (int i = 0; i < 1000; i++) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) __builtin_trap();
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      int err = errno;
      if (err == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        int r = -1;
        for (int w = 0; w < 100 && r <= 0; w++) r = ::poll(&p, 1, 100);
        socklen_t len = sizeof err;
        if (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) break;
      }
      ::close(fd);
      fd = -1;
      if (err != EADDRNOTAVAIL && err != EAGAIN && err != EINTR) break;
      ::usleep(10000);
    }
    if (fd < 0) __builtin_trap();
    int one = 1;  // pieces go out as they are written
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
};

// Reads what is there (waiting at most `ms`); false at the end of the stream.
bool drain(int fd, int ms) {
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN;
    ms = 0;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  auto allow = ParseAllowList(std::string(reinterpret_cast<const char*>(data), size));
  if (allow.ok()) {
    for (const std::string& n : *allow)
      if (n.empty() || n.find(',') != std::string::npos) __builtin_trap();
  }
  if (size < 2) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  const bool notify = data[1] & 1;
  const uint64_t ended = s->server->Stats().ended.load();
  const int fd = s->connect();
  bool open = true;
  for (size_t at = 2; at < size && open;) {
    const size_t n = std::min(piece, size - at);
    if (::send(fd, data + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    at += n;
    if (notify) s->server->NotifyClients();
    open = drain(fd, 0);
  }
  ::shutdown(fd, SHUT_WR);
  // The server ends the session now that the router's side is closed.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; i++) closed = !drain(fd, 100);
  ::close(fd);
  if (!closed) __builtin_trap();
  // The input ends with its session's thread done, so that what the session held is freed
  // within the input (the leak check counts an input's allocations against its frees).
  for (int i = 0; i < 2000 && s->server->Stats().ended.load() == ended; i++) ::usleep(1000);
  return 0;
}
