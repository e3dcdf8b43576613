// The RTR server on the wire: full and incremental answers in both versions, Serial Notify, and
// the error paths (an unsupported version, another session's serial, a garbage length, no data
// yet, a version change), the allow list, the connection cap and the first-PDU time-out.
#include "prefix/rtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prefix/rpki_decode.h"
#include "prefix/rtr_session.h"

namespace flx::prefix::rtr {
namespace {

runtime::Logger& quiet() {
  static runtime::Logger l(runtime::Level::Off);
  return l;
}

Vrp vrp(const char* cidr, int maxLen, uint32_t as) {
  Vrp v;
  EXPECT_TRUE(rpki::ParseCidr(cidr, &v)) << cidr;
  v.maxLen = uint8_t(maxLen);
  v.asn = as;
  return v;
}

struct Pdu {
  uint8_t version = 0, type = 0;
  uint16_t field = 0;
  std::string body;  // after the 8-byte header
  uint32_t u32(size_t at) const {
    auto* p = reinterpret_cast<const uint8_t*>(body.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
};

class Router {
 public:
  explicit Router(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Router() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& b) {
    ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
  }
  // The next PDU; false on the end of the connection or after 5 s without one.
  bool Next(Pdu* p) {
    std::string h;
    if (!read(8, &h)) return false;
    p->version = uint8_t(h[0]);
    p->type = uint8_t(h[1]);
    p->field = uint16_t(uint8_t(h[2]) << 8 | uint8_t(h[3]));
    uint32_t len = uint32_t(uint8_t(h[4])) << 24 | uint32_t(uint8_t(h[5])) << 16 |
                   uint32_t(uint8_t(h[6])) << 8 | uint8_t(h[7]);
    if (len < 8 || len > (1 << 20)) return false;
    return read(len - 8, &p->body);
  }
  // PDUs up to and including End of Data, an error report or a cache reset.
  std::vector<Pdu> Answer() {
    std::vector<Pdu> out;
    Pdu p;
    while (Next(&p)) {
      out.push_back(p);
      if (p.type == END_OF_DATA || p.type == ERROR_REPORT || p.type == CACHE_RESET) break;
    }
    return out;
  }
  // Whether the server closed the connection (within 5 s).
  bool Closed() {
    pollfd pf{fd_, POLLIN, 0};
    for (int i = 0; i < 50; i++) {
      if (poll(&pf, 1, 100) > 0) {
        char c;
        ssize_t n = recv(fd_, &c, 1, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  bool read(size_t n, std::string* out) {
    out->clear();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out->size() < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > until) return false;
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (k <= 0) return false;
      out->append(buf, size_t(k));
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

std::string resetQuery(uint8_t v) { return std::string{char(v), 2, 0, 0, 0, 0, 0, 8}; }
std::string serialQuery(uint8_t v, uint16_t session, uint32_t serial) {
  std::string s{char(v), 1, char(session >> 8), char(session), 0, 0, 0, 12};
  for (int i = 3; i >= 0; i--) s.push_back(char(serial >> (8 * i)));
  return s;
}

std::unique_ptr<Server> serve(ServerOptions o = {}) {
  o.sessionId = 4242;
  auto s = Server::Listen("127.0.0.1:0", quiet(), "[rpki] ", o);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s.value()) : nullptr;
}

// "+10.0.0.0/8-24 AS100" for each prefix PDU of an answer.
std::vector<std::string> prefixes(const std::vector<Pdu>& a) {
  std::vector<std::string> out;
  for (const auto& p : a) {
    if (p.type != IPV4_PREFIX && p.type != IPV6_PREFIX) continue;
    Vrp v;
    v.v6 = p.type == IPV6_PREFIX;
    v.len = uint8_t(p.body[1]);
    v.maxLen = uint8_t(p.body[2]);
    std::memcpy(v.addr.data(), p.body.data() + 4, v.v6 ? 16 : 4);
    v.asn = p.u32(v.v6 ? 20 : 8);
    out.push_back((p.body[0] & 1 ? "+" : "-") + VrpText(v));
  }
  return out;
}

TEST(RtrServer, FullAndIncrementalAnswersInBothVersions) {
  auto s = serve();
  ASSERT_TRUE(s);
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100), vrp("2001:db8::/32", 48, 200)});
  const uint32_t first = s->Serial();
  for (uint8_t v : {0, 1}) {
    Router r(s->Port());
    ASSERT_TRUE(r.Connected());
    r.Send(resetQuery(v));
    auto a = r.Answer();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].type, CACHE_RESPONSE);
    EXPECT_EQ(a[0].field, 4242);
    EXPECT_EQ(prefixes(a),
              (std::vector<std::string>{"+10.0.0.0/8-24 AS100", "+2001:db8::/32-48 AS200"}));
    EXPECT_EQ(a[3].type, END_OF_DATA);
    EXPECT_EQ(a[3].version, v);
    EXPECT_EQ(a[3].body.size(), v == 0 ? 4u : 16u);  // v1 carries the three intervals
    EXPECT_EQ(a[3].u32(0), first);
    if (v == 1) {
      EXPECT_EQ(a[3].u32(4), 3600u);
    }
  }

  // A new set: connected routers get a Serial Notify, then only the change.
  Router r(s->Port());
  r.Send(resetQuery(1));
  ASSERT_EQ(r.Answer().size(), 4u);
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100), vrp("192.0.2.0/24", 24, 300)});
  s->NotifyClients();
  Pdu n;
  ASSERT_TRUE(r.Next(&n));
  EXPECT_EQ(n.type, SERIAL_NOTIFY);
  EXPECT_EQ(n.u32(0), first + 1);
  r.Send(serialQuery(1, 4242, first));
  EXPECT_EQ(prefixes(r.Answer()),
            (std::vector<std::string>{"-2001:db8::/32-48 AS200", "+192.0.2.0/24-24 AS300"}));
  // Up to date: an empty answer.
  r.Send(serialQuery(1, 4242, first + 1));
  auto a = r.Answer();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].type, END_OF_DATA);

  // Three kept differences: the serial before them gets a Cache Reset, composed ones the net
  // change.
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100)});
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100), vrp("2001:db8::/32", 48, 200)});
  s->SetVRPs({vrp("10.0.0.0/8", 24, 101)});
  r.Send(serialQuery(1, 4242, first + 1));
  EXPECT_EQ(prefixes(r.Answer()),
            (std::vector<std::string>{"-10.0.0.0/8-24 AS100", "-192.0.2.0/24-24 AS300",
                                      "+10.0.0.0/8-24 AS101"}));
  r.Send(serialQuery(1, 4242, first));
  a = r.Answer();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].type, CACHE_RESET);
  // The same set again is no new serial.
  const uint32_t now = s->Serial();
  s->SetVRPs({vrp("10.0.0.0/8", 24, 101)});
  EXPECT_EQ(s->Serial(), now);
}

TEST(RtrServer, ErrorPathsEndOnlyTheirOwnSession) {
  auto s = serve();
  ASSERT_TRUE(s);
  // No data yet: a non-fatal error report; the session stays.
  Router early(s->Port());
  early.Send(resetQuery(1));
  auto a = early.Answer();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].type, ERROR_REPORT);
  EXPECT_EQ(a[0].field, NO_DATA_AVAILABLE);
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100)});
  early.Send(resetQuery(1));
  EXPECT_EQ(early.Answer().size(), 3u);

  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
    uint8_t replyVersion;
  };
  const Case cases[] = {
      {"version 2", std::string{2, 2, 0, 0, 0, 0, 0, 8}, UNSUPPORTED_VERSION, 1},
      {"garbage length", std::string{1, 2, 0, 0, 0x7f, char(0xff), char(0xff), char(0xff)},
       CORRUPT_DATA, 1},
      {"short serial query", std::string{0, 1, 0, 0, 0, 0, 0, 8}, CORRUPT_DATA, 0},
      {"a cache's PDU", std::string{1, 4, 0, 0, 0, 0, 0, 20}, INVALID_REQUEST, 1},
      {"unknown type", std::string{1, 77, 0, 0, 0, 0, 0, 8}, UNSUPPORTED_PDU_TYPE, 1},
      {"version change", resetQuery(0) + resetQuery(1), UNSUPPORTED_VERSION, 0},
  };
  for (const auto& c : cases) {
    Router r(s->Port());
    r.Send(c.bytes);
    Pdu e;
    while (r.Next(&e) && e.type != ERROR_REPORT) {
    }
    EXPECT_EQ(e.type, ERROR_REPORT) << c.what;
    EXPECT_EQ(e.field, c.code) << c.what;
    EXPECT_EQ(e.version, c.replyVersion) << c.what;
    EXPECT_EQ(e.u32(0), 8u) << c.what;  // the offending PDU's header is quoted
    EXPECT_TRUE(r.Closed()) << c.what;
  }
  // Another session's serial: a Cache Reset, and the session goes on.
  Router r(s->Port());
  r.Send(serialQuery(1, 1, s->Serial()));
  a = r.Answer();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].type, CACHE_RESET);
  r.Send(resetQuery(1));
  EXPECT_EQ(r.Answer().size(), 3u);
  // The first router never noticed.
  early.Send(serialQuery(1, 4242, s->Serial()));
  EXPECT_EQ(early.Answer().size(), 2u);
  EXPECT_GE(s->Stats().badPdus.load(), 6u);
}

TEST(RtrServer, AllowListCapAndFirstPduTimeout) {
  ServerOptions o;
  o.allow = {"127.0.0.2/32"};
  o.maxConnections = 2;
  o.firstPduTimeout = std::chrono::milliseconds(300);
  auto s = serve(o);
  ASSERT_TRUE(s);
  s->SetVRPs({vrp("10.0.0.0/8", 24, 100)});
  for (int i = 0; i < 2; i++) {
    Router refused(s->Port(), "127.0.0.1");
    EXPECT_TRUE(refused.Closed());
  }
  EXPECT_EQ(s->Stats().refusedPeers.load(), 2u);

  Router a(s->Port(), "127.0.0.2"), b(s->Port(), "127.0.0.2");
  a.Send(resetQuery(1));
  EXPECT_EQ(a.Answer().size(), 3u);
  b.Send(resetQuery(1));
  EXPECT_EQ(b.Answer().size(), 3u);
  Router third(s->Port(), "127.0.0.2");
  EXPECT_TRUE(third.Closed());
  EXPECT_EQ(s->Stats().refusedFull.load(), 1u);

  // A connection that never asks is closed after the first-PDU time-out.
  ServerOptions t;
  t.firstPduTimeout = std::chrono::milliseconds(200);
  auto s2 = serve(t);
  ASSERT_TRUE(s2);
  Router silent(s2->Port());
  EXPECT_TRUE(silent.Closed());
  EXPECT_EQ(s2->Stats().idleClosed.load(), 1u);
}

// Routers that connect and leave at once, again and again: the lines of a session's start and
// end are the first of a minute each, then the count.
TEST(RtrServer, SessionsAgainAndAgainAreLoggedOnceAMinute) {
  runtime::Logger log(runtime::Level::Info);
  runtime::Drain();
  testing::internal::CaptureStdout();
  runtime::LogToStdout(true);
  constexpr int N = 50;
  {
    ServerOptions o;
    o.sessionId = 4242;
    auto s = Server::Listen("127.0.0.1:0", log, "[rpki] ", o);
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < N; i++) Router gone(s.value()->Port());  // closed as it goes
    for (int i = 0; i < 1000 && s.value()->Stats().ended.load() < uint64_t(N); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.value()->Stats().ended.load(), uint64_t(N));
  }
  runtime::Drain();
  runtime::LogToStdout(false);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t starts = 0, ends = 0;
  for (size_t at = out.find("RTR session from "); at != std::string::npos;
       at = out.find("RTR session from ", at + 1)) {
    const size_t eol = out.find('\n', at);
    (out.substr(at, eol - at).find(" ended: ") != std::string::npos ? ends : starts)++;
  }
  // The first of each; a run slow enough to pass a minute adds a summary each.
  EXPECT_GE(starts, 1u) << out;
  EXPECT_LE(starts, 2u) << out;
  EXPECT_GE(ends, 1u) << out;
  EXPECT_LE(ends, 2u) << out;
}

TEST(RtrServer, BindFailsAtOnce) {
  auto s = serve();
  ASSERT_TRUE(s);
  auto again = Server::Listen("127.0.0.1:" + std::to_string(s->Port()), quiet(), "");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos)
      << again.error().message();
  EXPECT_FALSE(Server::Listen("127.0.0.1", quiet(), "").ok());
  EXPECT_FALSE(ParseAllowList("127.0.0.0/8, 10.0.0.0/33").ok());
  auto l = ParseAllowList(" 127.0.0.0/8 ,::1/128,");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value(), (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
}

}  // namespace
}  // namespace flx::prefix::rtr
