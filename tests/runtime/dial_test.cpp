#include "runtime/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

// What the dial goes to. Every peer is on loopback or a unix socket.
enum class Peer {
  Listening,  // a TCP listener
  Refusing,   // a bound TCP socket that does not listen: the handshake is refused
  Full,       // a TCP listener with backlog 0 and one connection queued: handshakes go unanswered
  Udp,        // a bound UDP socket
  UnixListening,  // a unix socket listener
  UnixFull,       // a unix socket listener with backlog 0 and one connection queued
  UnixMissing,    // a unix socket path with nothing there
};

enum class Stop {
  None,      // the default token: one poll for the whole wait
  Possible,  // a token that is never stopped: polled in slices
  Before,    // stopped before the dial
  During,    // stopped by another thread while the dial runs
};

struct DialCase {
  const char* name;
  Peer peer;
  int socktype;
  std::chrono::milliseconds timeout;
  Stop stop;
  bool blocking;
  const char* error;  // nullptr: connects; else the error after "dial <subject>: "
};

// The peer of one case, and the address and error subject of a dial to it.
class Target {
 public:
  Target() {
    char tmpl[] = "/tmp/flx-dial-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~Target() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void open(Peer peer) {
    ASSERT_FALSE(dir_.empty());
    const bool unix =
        peer == Peer::UnixListening || peer == Peer::UnixFull || peer == Peer::UnixMissing;
    const bool full = peer == Peer::Full || peer == Peer::UnixFull;
    const int type = peer == Peer::Udp ? SOCK_DGRAM : SOCK_STREAM;
    peer_ = OwnedFd(::socket(unix ? AF_UNIX : AF_INET, type | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer_.valid());
    if (unix) {
      auto* un = reinterpret_cast<sockaddr_un*>(&addr_);
      const std::string path = dir_ + "/relay.sock";
      un->sun_family = AF_UNIX;
      std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
      len_ = sizeof(sockaddr_un);
      subject_ = "unix " + path;
      if (peer == Peer::UnixMissing) return;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr_);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len_ = sizeof(sockaddr_in);
    }
    ASSERT_EQ(::bind(peer_.get(), reinterpret_cast<sockaddr*>(&addr_), len_), 0);
    if (!unix) {
      ASSERT_EQ(::getsockname(peer_.get(), reinterpret_cast<sockaddr*>(&addr_), &len_), 0);
      subject_ = (type == SOCK_DGRAM ? "udp " : "tcp ") + AddrText(sa());
    }
    if (type == SOCK_STREAM && peer != Peer::Refusing) {
      ASSERT_EQ(::listen(peer_.get(), full ? 0 : 8), 0);
    }
    if (full) {
      // Backlog 0 holds one connection; the next handshake finds the queue full.
      auto filler = Dial(sa(), len_, SOCK_STREAM, 5s);
      ASSERT_TRUE(filler.ok()) << filler.error().message();
      filler_ = std::move(*filler);
    }
  }

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t len() const { return len_; }
  int peer() const { return peer_.get(); }
  const std::string& subject() const { return subject_; }

 private:
  std::string dir_;
  OwnedFd peer_, filler_;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
  std::string subject_;
};

TEST(Dial, ConnectsOrFailsWithTheReason) {
  const DialCase cases[] = {
      {"tcp blocking", Peer::Listening, SOCK_STREAM, 5s, Stop::None, true, nullptr},
      {"tcp non-blocking, stoppable", Peer::Listening, SOCK_STREAM, 5s, Stop::Possible, false,
       nullptr},
      {"udp", Peer::Udp, SOCK_DGRAM, 5s, Stop::None, true, nullptr},
      {"unix", Peer::UnixListening, SOCK_STREAM, 5s, Stop::None, true, nullptr},
      {"refused", Peer::Refusing, SOCK_STREAM, 5s, Stop::None, true, "connect: connection refused"},
      {"unanswered, stop asked before", Peer::Full, SOCK_STREAM, 60s, Stop::Before, true,
       "operation was canceled"},
      {"unanswered, stop asked while waiting", Peer::Full, SOCK_STREAM, 60s, Stop::During, false,
       "operation was canceled"},
      {"unanswered, no time left", Peer::Full, SOCK_STREAM, 0ms, Stop::None, true, "i/o timeout"},
      {"unix queue full", Peer::UnixFull, SOCK_STREAM, 5s, Stop::None, true,
       "connect: resource temporarily unavailable"},
      {"unix path missing", Peer::UnixMissing, SOCK_STREAM, 5s, Stop::None, true,
       "connect: no such file or directory"},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.open(c.peer);
    if (testing::Test::HasFatalFailure()) return;
    std::stop_source stop;
    if (c.stop == Stop::Before) stop.request_stop();
    std::jthread stopper;
    if (c.stop == Stop::During) stopper = std::jthread([&stop] { stop.request_stop(); });
    auto fd = Dial(t.sa(), t.len(), c.socktype, c.timeout,
                   c.stop == Stop::None ? std::stop_token() : stop.get_token(),
                   c.blocking ? DialMode::Blocking : DialMode::NonBlocking);
    if (c.error) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().message(), "dial " + t.subject() + ": " + c.error);
    } else {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      const int fl = ::fcntl(fd->get(), F_GETFL);
      EXPECT_EQ((fl & O_NONBLOCK) == 0, c.blocking);
      EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      ASSERT_EQ(::getpeername(fd->get(), reinterpret_cast<sockaddr*>(&peer), &plen), 0);
      if (c.socktype == SOCK_STREAM) {
        pollfd p{t.peer(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        OwnedFd accepted(::accept4(t.peer(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid());
      } else {
        EXPECT_EQ(AddrText(reinterpret_cast<sockaddr*>(&peer)), AddrText(t.sa()));
      }
    }
  }
}

}  // namespace
}  // namespace flx::runtime
