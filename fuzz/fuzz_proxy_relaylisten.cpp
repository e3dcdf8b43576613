// The proxy's relay and dial-out sockets, over loopback: the input goes to one of them (its first
// byte chooses) as a relay's datagrams, a relay's TCP stream of records, a device's dial-out TCP
// stream, or a device's dial-out datagrams. Whatever arrives, each packet forwarded is one the
// socket's framing allows (a relayed packet under the forward port, a dial-out message wrapped in
// a relay frame under its sender's address), the datagrams are read in order up to a marker sent
// after them, and a stream ends once the sender closes it.
//
// Input: the socket byte, then for the datagram sockets datagrams of a two-byte big-endian length
// and their bytes (the last one takes what is left), for the stream sockets the stream's bytes
// in pieces of the size of the second byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/raw/relay.h"
#include "loopback_dial.h"
#include "lsan_thread_start.h"
#include "process_setup.h"
#include "proxy/relay_listen.h"
#include "proxy/tcprec.h"

namespace {

using namespace flx::proxy;
using namespace std::chrono_literals;

constexpr int PORT_FWD = 20016;

// A port free on loopback for the given socket type now.
int freePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) __builtin_trap();
  socklen_t l = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  ::close(fd);
  return ntohs(sa.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  return sa;
}

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  handoff::Registry registry;
  std::mutex mu;
  std::vector<std::pair<SourceAddr, Packet>> got;
  std::unique_ptr<RelayListeners> l;
  int relayUdp = 0, relayTcp = 0;

  Setup() {
    registry.Init(&log, "1:p:2", false);
    registry.NoHandoff();
    RelaySink sink;
    sink.forward = [this](const SourceAddr& from, Packet data, bool) {
      std::lock_guard g(mu);
      got.emplace_back(from, std::move(data));
    };
    RelayListenOptions o;
    o.portFwd = PORT_FWD;
    o.idleTimeout = 10s;
    o.recordTimeout = 10s;
    l = std::make_unique<RelayListeners>(log, sink, registry, o);
    for (int tries = 0;; tries++) {
      relayUdp = freePort(SOCK_DGRAM);
      relayTcp = freePort(SOCK_STREAM);
      if (!l->OpenRelay("127.0.0.1", relayUdp, relayTcp)) break;
      if (tries > 20) __builtin_trap();
      l = std::make_unique<RelayListeners>(log, sink, registry, o);
    }
    if (l->OpenDialout("127.0.0.1:0", "127.0.0.1:0")) __builtin_trap();
  }
  void Stop() { l->Close(); }

  std::vector<std::pair<SourceAddr, Packet>> take() {
    std::lock_guard g(mu);
    return std::move(got);
  }
};

template <typename F>
bool waitFor(F done) {
  for (int i = 0; i < 100000; i++) {  // about 20 s
    if (done()) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

// Sends the datagrams, then a marker datagram, and waits until the marker is forwarded (the
// socket's task has read everything before it).
void datagrams(Setup& s, int port, bool relay, const std::vector<std::string>& dgrams) {
  static uint64_t seq = 0;
  const std::string mark = "MARK" + std::to_string(++seq);
  std::string last = mark;
  if (relay) {
    last = "127.0.0.9:1";
    last.resize(RELAY_ADDR_PREFIX, ' ');
    last += mark;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback(port);
  for (const std::string& d : dgrams) {
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Paced now and then, so that the socket's buffer never overflows.
    static int n = 0;
    if (++n % 32 == 0) std::this_thread::sleep_for(50us);
  }
  (void)::sendto(fd, last.data(), last.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  bool seen = false;
  std::vector<std::pair<SourceAddr, Packet>> all;
  if (!waitFor([&] {
        for (auto& p : s.take()) {
          if (p.second.find(mark) != std::string::npos) seen = true;
          all.push_back(std::move(p));
        }
        return seen;
      }))
    __builtin_trap();
  for (const auto& [from, data] : all) {
    if (relay) {
      if (from.Port() != PORT_FWD) __builtin_trap();
    } else {
      if (from.IPText() != "127.0.0.1") __builtin_trap();
      if (!flx::client::raw::IsRawPacket(
              std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())))
        __builtin_trap();
    }
  }
}

// Sends the stream and closes its side; the listener's side ends too.
void stream(Setup& s, int port, bool relay, std::string_view bytes, size_t piece) {
  const int fd = flx::fuzz::DialLoopback(port);
  if (fd < 0) __builtin_trap();
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
    at += n;
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  bool ended = false;
  for (int i = 0; i < 200 && !ended; i++) {
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ended = n <= 0;
  }
  ::close(fd);
  if (!ended || !waitFor([&] { return s.l->ActiveConns() == 0; })) __builtin_trap();
  for (const auto& [from, data] : s.take()) {
    if (relay) {
      if (from.Port() != PORT_FWD || data.empty() || data.size() > size_t(MAX_RELAY_DATA))
        __builtin_trap();
    } else if (!flx::client::raw::IsRawPacket(
                   std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = flx::fuzz::ProcessSetup<Setup>();
  if (size < 2) return 0;
  const int which = data[0] % 4;
  if (which == 0 || which == 3) {
    std::vector<std::string> dgrams;
    for (size_t at = 1; at < size && dgrams.size() < 64;) {
      size_t n = size - at;
      if (n >= 2) {
        n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
      }
      dgrams.emplace_back(reinterpret_cast<const char*>(data) + at, n);
      at += n;
    }
    datagrams(*s, which == 0 ? s->relayUdp : s->l->StUdpPort(), which == 0, dgrams);
  } else {
    const size_t piece = data[1] == 0 ? size : data[1];
    stream(*s, which == 1 ? s->relayTcp : s->l->StTcpPort(), which == 1,
           std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), piece);
  }
  return 0;
}
