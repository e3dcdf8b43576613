#include "client/listen/syslog.h"

#include <gtest/gtest.h>

namespace flx::client::listen {
namespace {

std::string text(const SyslogParts& p, const char* name) {
  const std::string* t = SyslogText(p, name);
  return t ? *t : std::string("<none>");
}

TEST(SyslogParseTest, Messages) {
  struct {
    const char* msg;
    SyslogFormat format;
    const char* part;  // a part and its expected text
    const char* want;
    int64_t priority;
  } cases[] = {
      {"<13>Dec 15 03:40:00 host1 root: hello world", SyslogFormat::RFC3164, "content",
       "hello world", 13},
      {"<13>Dec  5 03:40:00 host1 sshd[42]: login ok\n", SyslogFormat::RFC3164, "tag", "sshd", 13},
      {"<13>Dec  5 03:40:00 host1 sshd[42]: login ok\n", SyslogFormat::RFC3164, "content",
       "login ok", 13},
      {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed", SyslogFormat::RFC3164, "hostname",
       "mymachine", 34},
      {"no priority at all", SyslogFormat::RFC3164, "content", "no priority at all", 13},
      {"<999>too large a priority", SyslogFormat::RFC3164, "content", "<999>too large a priority",
       13},
      {"<14>just text", SyslogFormat::RFC3164, "content", "just text", 14},
      {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
       "[exampleSDID@32473 iut=\"3\" eventSource=\"App\\]lication\"] \xEF\xBB\xBF"
       "An application event",
       SyslogFormat::RFC5424, "message", "An application event", 165},
      {"<165>1 2003-10-11T22:14:15.003Z host app 1234 ID47 - hi there", SyslogFormat::RFC5424,
       "proc_id", "1234", 165},
      {"<165>1 - - - - - -", SyslogFormat::RFC5424, "hostname", "", 165},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectSyslogFormat(c.msg), c.format) << c.msg;
    auto p = ParseSyslog(c.msg, "127.0.0.1:9");
    ASSERT_TRUE(p.ok()) << c.msg << ": " << p.error().message();
    EXPECT_EQ(text(*p, c.part), c.want) << c.msg;
    EXPECT_EQ(std::get<int64_t>(p->at("priority")), c.priority) << c.msg;
    EXPECT_EQ(text(*p, "client"), "127.0.0.1:9");
    // Only RFC 3164 messages carry "content".
    EXPECT_EQ(SyslogText(*p, "content") != nullptr, c.format == SyslogFormat::RFC3164) << c.msg;
  }
}

TEST(SyslogParseTest, BrokenRfc5424IsAnError) {
  for (const char* m : {"<165>1 2003-10-11T22:14:15Z host app - ID47 [unclosed",
                        "<165>1 2003-10-11T22:14:15Z host", "<165>1 ts h a p m -x"}) {
    EXPECT_FALSE(ParseSyslog(m).ok()) << m;
  }
}

TEST(SyslogFramerTest, Streams) {
  struct {
    const char* name;
    std::vector<std::string> feeds;
    std::vector<std::string> want;
    bool broken;
  } cases[] = {
      {"octet counting", {"5 hello11 hello world"}, {"hello", "hello world"}, false},
      {"split feeds", {"1", "1 hello", " world3 ab", "c"}, {"hello world", "abc"}, false},
      {"LF terminated", {"<13>a\n<13>b\n<13>c"}, {"<13>a", "<13>b"}, false},
      {"mixed", {"<13>a\n3 xyz\n<13>b\n"}, {"<13>a", "xyz", "<13>b"}, false},
      {"count over the limit", {"99999 abc"}, {}, true},
      {"count without a blank", {"12x"}, {}, true},
      {"over-long line skipped",
       {std::string(40, 'x'), std::string(40, 'y') + "\n<13>ok\n"},
       {"<13>ok"},
       false},
  };
  for (const auto& c : cases) {
    SyslogFramer f(64);
    std::vector<std::string> got;
    for (const auto& feed : c.feeds) {
      f.Feed(feed);
      for (int i = 0; i < 100; i++) {
        auto m = f.Next();
        if (!m) break;
        got.push_back(*m);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(f.Broken(), c.broken) << c.name;
  }
}

}  // namespace
}  // namespace flx::client::listen
