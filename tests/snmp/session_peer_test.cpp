// Sessions against a real snmpd: v2c and each v3 combination, wrong community and passphrase,
// a device that stops answering in the middle of a walk, and a walk of an instance.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "snmp/session.h"
#include "snmpd_fixture.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using snmptest::LogCapture;
using snmptest::Snmpd;
using snmptest::SnmpdOptions;
using snmptest::V3User;

const char* IFDESCR = R"(.1.3.6.1.2.1.2.2.1.2.1 string ge-0/0/0
.1.3.6.1.2.1.2.2.1.2.2 string ge-0/0/1
.1.3.6.1.2.1.2.2.1.2.10 string ae0
.1.3.6.1.2.1.2.2.1.3.1 integer 6
)";

const std::vector<V3User> USERS = {
    {"md5des", "MD5", "md5-auth-pass", "DES", "md5-priv-pass"},
    {"md5aes", "MD5", "md5-auth-pass", "AES", "md5-priv-pass"},
    {"shades", "SHA", "sha-auth-pass", "DES", "sha-priv-pass"},
    {"shaaes", "SHA", "sha-auth-pass", "AES", "sha-priv-pass"},
    {"shaonly", "SHA", "sha-auth-pass", "", ""},
};

class SnmpdSession : public snmptest::SnmpdSuite<SnmpdSession> {
 public:
  static SnmpdOptions Options() {
    SnmpdOptions o;
    o.community = "c0mmun1ty-s3cret";
    o.users = USERS;
    o.fixture = IFDESCR;
    return o;
  }

 protected:
  void SetUp() override {
    SnmpdSuite::SetUp();
    log_.SetLevel(runtime::Level::Debug);
  }
};

void expectIfDescr(Session& s) {
  for (bool bulk : {true, false}) {
    auto r = bulk ? s.BulkWalkAll("1.3.6.1.2.1.2.2.1.2") : s.WalkAll("1.3.6.1.2.1.2.2.1.2");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, ".1.3.6.1.2.1.2.2.1.2.1");
    EXPECT_EQ((*r)[0].octets, "ge-0/0/0");
    EXPECT_EQ((*r)[2].name, ".1.3.6.1.2.1.2.2.1.2.10");
    EXPECT_EQ((*r)[2].type, Asn1::OctetString);
  }
  auto g = s.Get({".1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"});
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[1].octets, "test-snmpd");
}

TEST_F(SnmpdSession, V2cAndEveryV3CombinationWalkAndGet) {
  LogCapture cap;
  {
    auto s = open("c0mmun1ty-s3cret", std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s.value()->Target(), "127.0.0.1");
    expectIfDescr(*s.value());
  }
  for (const V3User& u : USERS) {
    SCOPED_TRACE(u.name);
    V3SNMPConfig c;
    c.UserName = u.name;
    c.AuthenticationProtocol = u.auth;
    c.AuthenticationPassphrase = u.authPass;
    c.PrivacyProtocol = u.priv.empty() ? "NoPriv" : u.priv;
    c.PrivacyPassphrase = u.privPass;
    auto s = open("", c);
    ASSERT_TRUE(s.ok()) << s.error().message();
    expectIfDescr(*s.value());
  }
  // Debug level: the library's lines may be logged, its packet dumps never.
  std::string text = cap.Text();
  for (const char* secret : {"c0mmun1ty-s3cret", "md5-auth-pass", "sha-priv-pass"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find("dumpx"), std::string::npos);
  EXPECT_EQ(text.find("Sending "), std::string::npos);
}

TEST_F(SnmpdSession, WrongCommunityOrPassphraseFailsClearlyAndLeaksNothing) {
  LogCapture cap;
  struct Case {
    std::string community;
    std::optional<V3SNMPConfig> v3;
    std::string error;  // part of the walk's error
  };
  V3SNMPConfig badAuth{"shaaes", "SHA", "wrong-auth-pass", "AES", "sha-priv-pass", "", ""};
  V3SNMPConfig badUser{"nobody", "SHA", "sha-auth-pass", "AES", "sha-priv-pass", "", ""};
  V3SNMPConfig shortPass{"shaaes", "SHA", "short", "AES", "sha-priv-pass", "", ""};
  const Case cases[] = {
      {"wr0ng-c0mmunity", std::nullopt, "request timeout"},
      {"", badAuth, "Authentication failure"},
      {"", badUser, "Unknown user name"},
  };
  for (const Case& c : cases) {
    auto s = open(c.community, c.v3);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto r = walkOID("1.3.6.1.2.1.2.2.1.2", *s.value(), log_, "Interface", env_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  auto s = open("", shortPass);
  EXPECT_FALSE(s.ok());
  std::string text = cap.Text();
  EXPECT_NE(text.find("Interface SNMP retry on OID 1.3.6.1.2.1.2.2.1.2 failed - giving up"),
            std::string::npos);
  for (const char* secret :
       {"wr0ng-c0mmunity", "wrong-auth-pass", "sha-auth-pass", "sha-priv-pass", "short"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

TEST_F(SnmpdSession, AWalkOfAnInstanceAnswersTheInstance) {
  auto s = open("c0mmun1ty-s3cret", std::nullopt);
  ASSERT_TRUE(s.ok());
  auto r = walkOID("1.3.6.1.2.1.1.3.0", *s.value(), log_, "Counter", env_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].type, Asn1::TimeTicks);
  EXPECT_EQ((*r)[0].name, ".1.3.6.1.2.1.1.3.0");
}

TEST(SnmpdStall, ADeviceThatStopsAnsweringMidWalkFailsTheWalkInBoundedTime) {
  if (!Snmpd::Available()) GTEST_SKIP() << "snmpd is not installed (scripts/install-deps)";
  SnmpdOptions o;
  o.fixture = IFDESCR;
  o.stallAfter = 2;  // the ifTable program answers two requests, then nothing
  std::string why;
  auto agent = Snmpd::Start(o, &why);
  ASSERT_NE(agent, nullptr) << why;
  runtime::Logger log(runtime::Level::Info);
  Env env;
  env.tuning.timeout = 300ms;
  env.tuning.retries = 1;
  env.tuning.pollSleep = 0s;
  auto s = InitSNMP(log, "public", std::nullopt, "127.0.0.1", uint16_t(agent->Port()), env);
  ASSERT_TRUE(s.ok());
  LogCapture cap;
  auto r = walkOID("1.3.6.1.2.1.2.2.1.2", *s.value(), log, "Interface", env);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("request timeout"), std::string::npos);
  std::string text = cap.Text();
  EXPECT_NE(text.find("Interface SNMP poll error request timeout (after 1 retries) walking OID"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace flx::snmp
