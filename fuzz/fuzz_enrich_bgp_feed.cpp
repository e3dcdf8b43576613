// The BGP feed's connection: a feed proxy on loopback sends the input as one session's bytes, in
// pieces of the size its first byte gives, and closes. The feed reads the lines (its buffer,
// line ends found across pieces, the line cap), applies those that decode, and rebuilds its
// tables when the session ends; the rebuilt tables are empty, and the feed connects again for
// the next input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "enrich/bgp/bgp.h"
#include "lsan_thread_start.h"
#include "process_setup.h"

namespace {

using namespace flx::enrich::bgp;
using namespace std::chrono_literals;

// Lines longer than this are refused: small enough for the fuzzer's inputs to reach it.
constexpr size_t MAX_LINE = 2048;

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  int listener = -1;
  std::unique_ptr<BGP> feed;

  Setup() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 4) != 0)
      __builtin_trap();
    socklen_t l = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &l);
    FeedOptions o;
    o.retryWait = 10ms;
    o.connectTimeout = 5s;
    o.maxLine = MAX_LINE;
    // Every session counts as lasting: the feed connects again at once.
    o.stableSession = 0s;
    feed = BGP::OpenBGP(log, nullptr, nullptr, 65000,
                        "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), o);
  }
  void Stop() { feed->Close(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = flx::fuzz::ProcessSetup<Setup>();
  if (size == 0) return 0;
  // The feed connects within its retry wait. libFuzzer's timer signal interrupts a wait now and
  // then (every few seconds): that is waited out, not the feed's fault.
  pollfd p{s->listener, POLLIN, 0};
  int ready = -1;
  for (int i = 0; i < 100 && ready != 1; i++) {
    ready = ::poll(&p, 1, 20000);
    if (ready != 1 && !(ready < 0 && errno == EINTR)) __builtin_trap();
  }
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; i++) {
    fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno != EINTR) __builtin_trap();
  }
  if (fd < 0) __builtin_trap();
  int one = 1;  // pieces go out as they are written
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const uint64_t rebuilds = s->feed->Feed.rebuilds.load();
  const size_t piece = data[0] == 0 ? size : data[0];
  for (size_t at = 1; at < size;) {
    const size_t n = std::min(piece, size - at);
    if (::send(fd, data + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;  // the feed gave up
    at += n;
  }
  ::close(fd);
  // The session ends with the close (or earlier, at a line that does not decode).
  bool rebuilt = false;
  for (int i = 0; i < 200000 && !rebuilt; i++) {
    rebuilt = s->feed->Feed.rebuilds.load() > rebuilds;
    if (!rebuilt) std::this_thread::sleep_for(100us);
  }
  if (!rebuilt) __builtin_trap();
  if (s->feed->Routes() != 0 || s->feed->VrfRoutes() != 0 || s->feed->SrRoutes() != 0)
    __builtin_trap();
  return 0;
}
