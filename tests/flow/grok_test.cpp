// The grok matcher: expansion, typed captures, pattern sets and the match limit.
#include "flow/grok.h"

#include <gtest/gtest.h>

#include <string>

namespace flx::flow::grok {
namespace {

std::string show(const Captures& c) {
  std::string s;
  for (const auto& [k, v] : c) {
    s += k + "=";
    if (v.kind == Value::INT) {
      s += "i" + std::to_string(v.i);
    } else if (v.kind == Value::FLOAT) {
      s += "f" + std::to_string(v.f);
    } else {
      s += v.text;
    }
    s += ";";
  }
  return s;
}

TEST(GrokTest, MatchesBasePatterns) {
  struct Case {
    const char* expr;
    const char* text;
    const char* want;  // captures, or "!" for an error
  };
  const Case cases[] = {
      {"%{IP:src} -> %{IP:dst}", "from 10.1.2.3 -> 2001:db8::1 ok",
       "dst=2001:db8::1;src=10.1.2.3;"},
      {"%{IPV6:a}", "x fe80::1%eth0 y", "a=fe80::1%eth0;"},
      {"%{IPV6:a}", "::ffff:192.0.2.1", "a=::ffff:192.0.2.1;"},
      {"%{IPV4:a}", "999.1.1.1 and 1.2.3.4", "a=1.2.3.4;"},
      {"%{WORD:action} %{INT:n:int} %{NUMBER:r:float}", "deny 42 1.5",
       "action=deny;n=i42;r=f1.500000;"},
      {"%{WORD:w}%{SPACE:sp}%{WORD:x}", "ab cd", "sp= ;w=ab;x=cd;"},
      {"%{WORD:w}%{SPACE:sp}%{NOTSPACE:x}", "ab:cd", "w=ab;x=:cd;"},  // empty SPACE left out
      {"%{SYSLOGTIMESTAMP:ts} %{SYSLOGHOST:host} %{SYSLOGPROG}: %{GREEDYDATA:msg}",
       "Mar  7 10:01:02 fw1 sshd[42]: accepted",
       "host=fw1;msg=accepted;pid=42;program=sshd;ts=Mar  7 10:01:02;"},
      {"%{MAC:m}", "mac 00:1a:2B:3c:4d:5e", "m=00:1a:2B:3c:4d:5e;"},
      {"%{TIMESTAMP_ISO8601:t}", "at 2024-05-01T12:30:00Z", "t=2024-05-01T12:30:00Z;"},
      {"(?<raw>x+)%{INT:n}", "xx7", "n=7;raw=xx;"},
      {"%{INT:n:int}", "no digits", ""},
      {"%{INT:n:hex}", "12", "!"},
      {"%{WORD:n:int}", "abc", "!"},
      {"%{NOSUCH:x}", "abc", "!"},
      {"(unclosed", "abc", "!"},
      {"100%{ literal", "100%{ literal", ""},
  };
  Grok g;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = g.Parse(c.expr, c.text);
    if (std::string(c.want) == "!") {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(show(r.value()), c.want);
  }
}

TEST(GrokTest, PatternSets) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> patterns;
    bool skipDefault;
    bool ok;
  };
  const Case cases[] = {
      {"refer in any order", {{"A", "%{B}-%{B}"}, {"B", "%{INT}"}}, false, true},
      {"undefined reference", {{"A", "%{NOBODY}"}}, false, false},
      {"cycle", {{"A", "%{B}"}, {"B", "%{A}"}}, false, false},
      {"does not compile", {{"A", "(x"}}, false, false},
      {"base skipped", {{"A", "%{INT}"}}, true, false},
      {"bad name", {{"A-B", "x"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.SkipDefaultPatterns = c.skipDefault;
    Grok g(cfg);
    size_t before = g.PatternCount();
    auto e = g.AddPatterns(c.patterns);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (!c.ok) {
      EXPECT_EQ(g.PatternCount(), before);  // nothing of a refused set stays
    }
  }
  Grok g;
  ASSERT_TRUE(g.AddPatterns({{"PAIR", "%{INT:a}-%{INT:b}"}}).ok());
  auto r = g.Parse("%{PAIR:p}", "7-8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(show(r.value()), "a=7;b=8;p=7-8;");
}

TEST(GrokTest, ExpansionIsBounded) {
  Config cfg;
  cfg.SkipDefaultPatterns = true;
  Grok g(cfg);
  // Each level doubles the expansion: twenty levels would be megabytes.
  std::map<std::string, std::string> p{{"L0", "a"}};
  for (int i = 1; i <= 20; i++) {
    p["L" + std::to_string(i)] =
        "%{L" + std::to_string(i - 1) + "}%{L" + std::to_string(i - 1) + "}";
  }
  EXPECT_FALSE(g.AddPatterns(p).ok());
}

TEST(GrokTest, MatchLimitStopsCatastrophicBacktracking) {
  Grok g;
  std::string text(64, 'a');
  text += "!";
  bool stopped = false;
  auto r = g.Parse("^(a+)+$", text, &stopped);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(stopped);
  // A matching text under the same limits still matches.
  auto ok = g.Parse("^(?<all>(a+)+)$", std::string(64, 'a'), &stopped);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(stopped);
  EXPECT_EQ(ok.value().at("all").text.size(), 64u);
}

}  // namespace
}  // namespace flx::flow::grok
