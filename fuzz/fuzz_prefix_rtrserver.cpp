// A router's session with the RTR server, over loopback: the input is what the router sends, in
// pieces of the sizes its first byte gives, with a new serial notified between pieces when its
// second byte says so. Whatever it sends, the session ends once the router has closed its side
// (the server closing its own), and the server keeps accepting the next router. The input is also
// read as the allow list setting: refused, or networks without their separators.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "loopback_dial.h"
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
    const int fd = flx::fuzz::DialLoopback(server->Port());
    if (fd < 0) __builtin_trap();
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
