// Reverse lookups: the query's name and the reading of replies from outside, hostile ones
// among them; what a lookup gives when nothing answers.
#include "enrich/rdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/loopback.h"

namespace flx::enrich {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A reply to `id` for the PTR question `q`, with answer records of raw rdata.
struct Reply {
  uint16_t id = 7, flags = 0x8180;
  std::string question = ReverseName(std::vector<uint8_t>{192, 0, 2, 1});
  std::vector<std::pair<uint16_t, std::string>> answers;  // (type, rdata)
  std::string build() const {
    std::string q = BuildPTRQuery(question, id);
    std::string p = q;
    p[2] = static_cast<char>(flags >> 8);
    p[3] = static_cast<char>(flags & 0xFF);
    p[7] = static_cast<char>(answers.size());
    for (const auto& [type, rdata] : answers) {
      p += std::string("\xC0\x0C", 2);  // the question's name
      p.push_back(0);
      p.push_back(static_cast<char>(type));
      p += std::string("\x00\x01\x00\x00\x00\x3C", 6);
      p.push_back(static_cast<char>(rdata.size() >> 8));
      p.push_back(static_cast<char>(rdata.size() & 0xFF));
      p += rdata;
    }
    return p;
  }
};

// A name in wire form from its labels.
std::string wire(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back(0);
  return out;
}

TEST(ReverseName, IPv4AndIPv6) {
  EXPECT_EQ(ReverseName(std::vector<uint8_t>{192, 0, 2, 1}), "1.2.0.192.in-addr.arpa.");
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 0xab;
  EXPECT_EQ(ReverseName(v6),
            "b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.2.ip6.arpa.");
}

TEST(ParsePTRReply, OnlyAValidHostNameCountsAsAName) {
  std::string longLabel(63, 'a');
  struct Case {
    const char* what;
    Reply r;
    LookupResult want;
    std::string name;
  };
  auto with = [](std::vector<std::pair<uint16_t, std::string>> a, uint16_t flags = 0x8180) {
    Reply r;
    r.answers = std::move(a);
    r.flags = flags;
    return r;
  };
  const Case cases[] = {
      {"a name", with({{12, wire({"Host", "Example", "com"})}}), LookupResult::Name,
       "Host.Example.com"},
      {"a CNAME before the PTR", with({{5, wire({"x"})}, {12, wire({"h"})}}), LookupResult::Name,
       "h"},
      {"no answer", with({}), LookupResult::NoName, ""},
      {"NXDOMAIN", with({}, 0x8183), LookupResult::NoName, ""},
      {"server failure", with({}, 0x8182), LookupResult::Unanswered, ""},
      {"truncated", with({{12, wire({"h"})}}, 0x8380), LookupResult::BadAnswer, ""},
      {"not a reply", with({{12, wire({"h"})}}, 0x0100), LookupResult::BadAnswer, ""},
      {"a space in a label", with({{12, wire({"evil host", "com"})}}), LookupResult::BadAnswer, ""},
      {"a dot inside a label", with({{12, wire({"a.b", "com"})}}), LookupResult::BadAnswer, ""},
      {"a NUL byte", with({{12, wire({std::string("a\0b", 3)})}}), LookupResult::BadAnswer, ""},
      {"markup", with({{12, wire({"<script>"})}}), LookupResult::BadAnswer, ""},
      {"254 characters",
       with({{12, wire({longLabel, longLabel, longLabel, std::string(62, 'b')})}}),
       LookupResult::BadAnswer, ""},
      {"253 characters",
       with({{12, wire({longLabel, longLabel, longLabel, std::string(61, 'b')})}}),
       LookupResult::Name,
       longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'b')},
      {"a pointer to itself", with({{12, std::string("\xC0\x34", 2)}}), LookupResult::BadAnswer,
       ""},
      {"a pointer forwards", with({{12, std::string("\xC0\x7F", 2)}}), LookupResult::BadAnswer, ""},
      {"rdata past the end",
       with({{12, std::string("\x05"
                              "ab",
                              3)}}),
       LookupResult::BadAnswer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkt = c.r.build();
    std::vector<uint8_t> b = bytesOf(pkt);
    std::string name;
    EXPECT_EQ(ParsePTRReply(b, c.r.id, &name), c.want);
    if (c.want == LookupResult::Name) {
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST(ParsePTRReply, EveryCutOfAReplyIsReadWithinItsBounds) {
  Reply r;
  r.answers = {{12, wire({"host", "example", "com"})}};
  std::string pkt = r.build();
  for (size_t n = 0; n < pkt.size(); n++) {
    std::vector<uint8_t> b(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(n));
    std::string name;
    EXPECT_NE(ParsePTRReply(b, r.id, &name), LookupResult::Name) << n;
  }
  std::vector<uint8_t> whole = bytesOf(pkt);
  std::string name;
  EXPECT_EQ(ParsePTRReply(whole, 8, &name), LookupResult::BadAnswer);  // another id
}

TEST(ValidHostName, LettersDigitsHyphensDotsUpTo253) {
  EXPECT_TRUE(ValidHostName("a-1.example.com"));
  EXPECT_TRUE(ValidHostName(std::string(253, 'a')));
  EXPECT_FALSE(ValidHostName(std::string(254, 'a')));
  EXPECT_FALSE(ValidHostName(""));
  EXPECT_FALSE(ValidHostName("a..b"));
  EXPECT_FALSE(ValidHostName("under_score"));
  EXPECT_FALSE(ValidHostName("caf\xc3\xa9"));
}

// A server that never answers is a time-out; a port where nothing listens is no time-out (the
// kernel says so at once); a cancelled lookup ends without waiting for its time-out.
TEST(Resolver, SilenceIsATimeOutAndACancelEndsTheWait) {
  uint16_t silentPort = 0, gonePort = 0;
  const int silent = testsupport::BindLoopbackUdp(&silentPort);
  ASSERT_GE(silent, 0);
  const int gone = testsupport::BindLoopbackUdp(&gonePort);
  ASSERT_GE(gone, 0);
  close(gone);  // nothing listens there now

  const std::vector<uint8_t> addr{192, 0, 2, 1};
  std::string name;
  Resolver quick(htonl(INADDR_LOOPBACK), silentPort, std::chrono::milliseconds(150));
  EXPECT_EQ(quick.LookupAddr(addr, &name), LookupResult::TimedOut);
  Resolver refused(htonl(INADDR_LOOPBACK), gonePort, std::chrono::minutes(1));
  EXPECT_EQ(refused.LookupAddr(addr, &name), LookupResult::Unanswered);
  // A minute's time-out, cancelled: the lookup gives up at its next look at the flag.
  Resolver slow(htonl(INADDR_LOOPBACK), silentPort, std::chrono::minutes(1));
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  EXPECT_EQ(slow.LookupAddr(addr, &name, &cancel), LookupResult::Unanswered);
  stopper.join();
  close(silent);
}

}  // namespace
}  // namespace flx::enrich
