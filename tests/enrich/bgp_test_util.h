// What the BGP table tests share: a silent logger, the fixture ROA cache, feeding one line, and
// a fake BGP proxy (a listening socket the test writes feed lines to).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "enrich/bgp/bgp.h"
#include "enrich/bgp/feed_line.h"
#include "prefix/rpki.h"

namespace flx::enrich::bgp::testutil {

inline runtime::Logger& quiet() {
  static runtime::Logger l(runtime::Level::Off);
  return l;
}

#ifdef FLX_TESTDATA
// The ROAs of testdata/bgp_roas.json, without a refresh task.
inline std::unique_ptr<prefix::rpki::Cache> fixtureCache() {
  prefix::rpki::CacheOptions o;
  o.refreshTask = false;
  auto c = prefix::rpki::NewCache(std::string(FLX_TESTDATA) + "/bgp_roas.json", "", "", quiet(),
                                  "[rpki] ", o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c.value()) : nullptr;
}
#endif

// Decodes, expands and applies one feed line.
inline void feed(BGP& b, const std::string& l) {
  BGPAdvert a;
  ASSERT_TRUE(DecodeLine(l, a).ok()) << l;
  ASSERT_TRUE(UnmarshalIPs(a).ok()) << l;
  b.ApplyLine(a);
}

// A listening socket on 127.0.0.1 whose connections the test writes to.
struct FakeProxy {
  int ln = -1;
  int port = 0;
  FakeProxy() {
    ln = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(ln, 8), 0);
    socklen_t len = sizeof a;
    getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~FakeProxy() { close(ln); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Whether a connection waits to be accepted now.
  bool Pending() const {
    pollfd p{ln, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // The next connection, or -1 after 10 s.
  int Accept() {
    pollfd p{ln, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accept(ln, nullptr, nullptr);
  }
};

inline void send(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// One feed line (the update's own line breaks made blanks).
inline std::string line(std::string update, const std::string& ip = "10.0.0.1") {
  std::replace(update.begin(), update.end(), '\n', ' ');
  return R"({"neighbor":{"ip":")" + ip + R"(","message":{"update":)" + update + "}}}\n";
}

}  // namespace flx::enrich::bgp::testutil
