// The feed connection against a fake BGP proxy on loopback: both line forms, VRF and labelled
// entries, withdrawals, a line that does not expand, undecodable, empty and over-long lines, a
// dropped connection, a proxy that is not there, and Close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "enrich/bgp/bgp.h"
#include "bgp_test_util.h"

namespace flx::enrich::bgp {
namespace {

using namespace testutil;

using namespace std::chrono_literals;

// Waits up to 10 s for cond.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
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
  // The next connection, or -1 after 10 s.
  int Accept() {
    pollfd p{ln, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accept(ln, nullptr, nullptr);
  }
};

void send(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// One feed line (the update's own line breaks made blanks).
std::string line(std::string update, const std::string& ip = "10.0.0.1") {
  std::replace(update.begin(), update.end(), '\n', ' ');
  return R"({"neighbor":{"ip":")" + ip + R"(","message":{"update":)" + update + "}}}\n";
}

std::array<uint8_t, 4> v4(uint32_t a) {
  return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

TEST(BGPFeed, AppliesLinesAndRebuildsOnEveryFailure) {
  FakeProxy proxy;
  FeedOptions o;
  o.maxLine = 4096;
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 65001, proxy.addr(), o);
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  send(c, line(R"({"attribute":{"as-path":[1,2,3]},
      "announce":{"ipv4 unicast":{"10.9.0.1":["1.0.0.0/8","2.0.0.0/8"]}}})"));
  // The older form, split across two writes.
  std::string old = line(R"({"announce":{"ipv4 unicast":{"10.9.0.2":{"3.0.0.0/8":{}}}},
      "withdraw":{"ipv4 unicast":{"2.0.0.0/8":null}}})");
  send(c, old.substr(0, 30));
  send(c, old.substr(30));
  // VRF and labelled content in one line: the VRF update only.
  send(c, line(R"({"announce":{"ipv4 mpls-vpn":{"10.9.0.3":[{"nlri":"20.0.0.0/8","rd":"1:2"}]},
      "ipv4 nlri-mpls":{"10.9.0.3":[{"nlri":"30.0.0.0/8","label":[[77]]}]}}})"));
  send(c, line(R"({"announce":{"ipv4 nlri-mpls":{"10.9.0.3":[{"nlri":"40.0.0.0/8","label":[[88]]}]}}})"));
  // No neighbour address: dropped, the connection stays.
  send(c, R"({"neighbor":{"message":{"update":{"announce":{"ipv4 unicast":{"1.1.1.1":["5.0.0.0/8"]}}}}}})"
          "\n");
  send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["6.0.0.0/8"]}}})"));
  ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == 6; }));
  EXPECT_EQ(b->Routes(), 3);  // 1, 3 and 6.0.0.0/8
  EXPECT_EQ(b->LookupRoute(v4(0x01020304))->route->AsPath, "1 2 3");
  EXPECT_EQ(b->LookupRoute(v4(0x03020304))->route->AsPath, "65001");
  EXPECT_FALSE(b->LookupRoute(v4(0x02020304)));
  EXPECT_FALSE(b->LookupRoute(v4(0x05020304)));
  EXPECT_EQ(b->VrfRoutes(), 1);
  EXPECT_EQ(b->SrRoutes(), 1);
  EXPECT_EQ(b->LookupSid(0x28000001), std::optional<uint32_t>(88));
  EXPECT_FALSE(b->LookupSid(0x1e000001));
  EXPECT_EQ(b->Feed.unexpandable.load(), 1u);
  EXPECT_EQ(b->Feed.connects.load(), 1u);
  EXPECT_EQ(b->Stats.errors.load(), 0u);

  struct Failure {
    std::string name;
    std::string bytes;  // sent after one good line
    bool drop;          // close the connection after the bytes
    std::atomic<uint64_t> FeedStats::*counter;
  };
  std::vector<Failure> failures = {
      {"empty line", "\n", false, &FeedStats::undecodable},
      {"undecodable line", "{\"neighbor\":\n", false, &FeedStats::undecodable},
      {"over-long line", std::string(5000, ' '), false, &FeedStats::overlong},
      {"over-long line with its newline", std::string(5000, ' ') + "\n", false,
       &FeedStats::overlong},
      {"dropped connection", "", true, &FeedStats::rebuilds},
  };
  for (size_t i = 0; i < failures.size(); i++) {
    const auto& f = failures[i];
    uint64_t before = (b->Feed.*f.counter).load();
    uint64_t lines = b->Feed.lines.load();
    send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["7.0.0.0/8"]}}})"));
    ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == lines + 1; })) << f.name;
    EXPECT_TRUE(b->LookupRoute(v4(0x07000001))) << f.name;
    send(c, f.bytes);
    if (f.drop) close(c);
    int next = proxy.Accept();  // the rebuild reconnects at once
    ASSERT_GE(next, 0) << f.name;
    if (!f.drop) close(c);
    c = next;
    EXPECT_TRUE(waitFor([&] { return b->Feed.rebuilds.load() == i + 1; })) << f.name;
    EXPECT_GT((b->Feed.*f.counter).load(), before) << f.name;
    EXPECT_EQ(b->Routes(), 0) << f.name;
    EXPECT_EQ(b->VrfRoutes(), 0) << f.name;
    EXPECT_EQ(b->SrRoutes(), 0) << f.name;
  }
  EXPECT_EQ(b->Stats.errors.load(), 4u);  // the dropped connection is no error
  // A stop keeps the tables.
  send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["8.0.0.0/8"]}}})"));
  ASSERT_TRUE(waitFor([&] { return b->Routes() == 1; }));
  b->Close();
  EXPECT_EQ(b->Routes(), 1);
  close(c);
}

TEST(BGPFeed, UnreachableProxyWaitsAndCloseEndsTheWait) {
  int port;
  {
    FakeProxy gone;
    port = gone.port;
  }
  FeedOptions o;
  o.retryWait = std::chrono::hours(1);
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 1, "127.0.0.1:" + std::to_string(port), o);
  ASSERT_TRUE(waitFor([&] { return b->Feed.connectFailures.load() == 1; }));
  b->Close();  // returns at once, not after the hour
  EXPECT_EQ(b->Feed.connects.load(), 0u);
  EXPECT_EQ(b->Feed.connectFailures.load(), 1u);
}

}  // namespace
}  // namespace flx::enrich::bgp
