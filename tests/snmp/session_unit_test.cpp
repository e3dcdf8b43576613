// Sessions and walks without a device: the walk loop's stops, the connect retries, the walk
// ladder, the v3 security choice and the v3 JSON text.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fakes.h"
#include "log_capture.h"
#include "snmp/poller.h"
#include "snmp/session.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using snmptest::LogCapture;
using snmptest::RecordingClock;

VarBind octets(std::string name, std::string v) {
  VarBind b;
  b.name = std::move(name);
  b.type = Asn1::OctetString;
  b.octets = std::move(v);
  return b;
}

TEST(WalkSubtree, StopsAtTheSubtreeEndAndRefusesLoopsAndOverlongWalks) {
  const std::string root = ".1.3.6.1.2.1.2.2.1.2";
  // An agent that answers each GETNEXT from a script keyed by the request OID.
  auto scripted = [](std::map<std::string, std::string> next) {
    return [next](const std::string& from) -> runtime::Result<Bindings> {
      auto it = next.find(from);
      if (it == next.end()) return Bindings{};
      return Bindings{octets(it->second, "x")};
    };
  };
  auto noRoot = []() -> runtime::Result<Bindings> { return Bindings{}; };

  auto ok = WalkSubtree(root, 100,
                        scripted({{root, root + ".1"},
                                  {root + ".1", root + ".2"},
                                  {root + ".2", ".1.3.6.1.2.1.2.2.1.3.1"}}),
                        noRoot);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].name, root + ".2");

  // ".2" answered again after ".2": the agent loops.
  auto loop = WalkSubtree(
      root, 100,
      scripted({{root, root + ".1"}, {root + ".1", root + ".2"}, {root + ".2", root + ".2"}}),
      noRoot);
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().message().find("not increasing"), std::string::npos);
  // Going back is a loop too.
  auto back =
      WalkSubtree(root, 100, scripted({{root, root + ".5"}, {root + ".5", root + ".3"}}), noRoot);
  EXPECT_FALSE(back.ok());

  // An agent with an endless increasing table is stopped at the bound.
  auto endless = [](const std::string& from) -> runtime::Result<Bindings> {
    return Bindings{octets(from + ".1", "x")};
  };
  auto bounded = WalkSubtree(root, 50, endless, noRoot);
  ASSERT_FALSE(bounded.ok());
  EXPECT_NE(bounded.error().message().find("more than the bound"), std::string::npos);

  // An empty subtree whose root is an instance answers that instance.
  auto instance = WalkSubtree(
      ".1.3.6.1.2.1.1.3.0", 100,
      [](const std::string&) -> runtime::Result<Bindings> {
        return Bindings{octets(".1.3.6.1.2.1.1.4.0", "outside")};
      },
      []() -> runtime::Result<Bindings> {
        VarBind b;
        b.name = ".1.3.6.1.2.1.1.3.0";
        b.type = Asn1::TimeTicks;
        b.unsigned_ = 4711;
        return Bindings{b};
      });
  ASSERT_TRUE(instance.ok());
  ASSERT_EQ(instance->size(), 1u);
  EXPECT_EQ((*instance)[0].unsigned_, 4711u);
}

TEST(InitSNMP, MissingSettingsFailAtOnceAndAFailingConnectIsTriedTwelveTimes) {
  runtime::Logger log(runtime::Level::Info);
  RecordingClock clock;
  Env env;
  env.clock = &clock;
  int opens = 0;
  auto failing = [&](const SessionConfig& c) -> runtime::Result<std::unique_ptr<Session>> {
    opens++;
    EXPECT_EQ(c.port, 161);  // port 0 means 161
    return runtime::Error("Timeout");
  };
  for (auto [comm, v3, addr] : {std::tuple<std::string, bool, std::string>{"", false, "127.0.0.1"},
                                {"public", false, ""},
                                {"", true, ""}}) {
    std::optional<V3SNMPConfig> cfg;
    if (v3) cfg = V3SNMPConfig{};
    auto r = InitSNMP(log, comm, cfg, addr, 0, env, failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "community or server IP not set");
  }
  EXPECT_EQ(opens, 0);

  LogCapture cap;
  // v3 settings with an empty community are tried.
  auto r = InitSNMP(log, "", V3SNMPConfig{}, "127.0.0.1", 0, env, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Timeout");
  EXPECT_EQ(opens, 12);
  ASSERT_EQ(clock.sleeps.size(), 11u);
  for (auto d : clock.sleeps) EXPECT_EQ(d, 60s);
  std::string text = cap.Text();
  EXPECT_NE(text.find("Could not connect to SNMP -- take 10"), std::string::npos);
  EXPECT_EQ(text.find("Could not connect to SNMP -- take 11"), std::string::npos);
}

TEST(StartSNMPPolls, ASilentDeviceNeverHoldsUpTheCaller) {
  runtime::Logger log(runtime::Level::Info);
  runtime::ManualClock clock;
  std::atomic<int> opens{0};
  PollHost host;
  host.log = &log;
  host.clock = &clock;
  RecordQueue records(10);
  APIQueue uploads(10);
  host.records = &records;
  host.uploads = &uploads;
  host.open = [&](const SessionConfig&) -> runtime::Result<std::unique_ptr<Session>> {
    opens++;
    return runtime::Error("Timeout");
  };
  PollSettings s;
  s.tagUrl = "http://127.0.0.1:1/tags";
  s.snmpCommunity = "public";
  s.snmpIP = "192.0.2.1";
  LogCapture cap;
  // Returns at once: the connect tries (eleven minutes of them) run on the polling task.
  auto p = StartSNMPPolls(host, s);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the first pause between connect tries
  EXPECT_EQ(opens.load(), 1);
  for (int take = 1; take <= 11; take++) {
    // Each pause ends on the clock; the next try follows it.
    for (int i = 0; i < 500 && !(opens.load() == take && clock.Sleepers() == 1); i++)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(opens.load(), take);
    clock.Advance(60s);
    for (int i = 0; i < 500 && opens.load() == take; i++) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 500 && cap.Text().find("SNMP disabled") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  p.value()->Close();
  EXPECT_EQ(opens.load(), 12);
  std::string text = cap.Text();
  EXPECT_NE(text.find("Init Issue starting SNMP counter component -- Timeout"), std::string::npos);
  EXPECT_NE(text.find("SNMP disabled: Timeout"), std::string::npos);

  // Settings errors still come back at once: no tag URL, v3 text that does not parse.
  s.tagUrl = "";
  EXPECT_EQ(StartSNMPPolls(host, s).error().message(), "Halting SNMP, tagUrl flag not set.");
  s.tagUrl = "x";
  s.snmpV3 = R"({"UserName": 5, "PrivacyPassphrase": "hidden-pass"})";
  auto bad = StartSNMPPolls(host, s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("Halting SNMP, invalid v3 config passed: ", 0), 0u);
  EXPECT_EQ(cap.Text().find("hidden-pass"), std::string::npos);
}

TEST(WalkOID, TheLadderTriesBulkThenNextThenNextAfterAPause) {
  runtime::Logger log(runtime::Level::Info);
  struct Case {
    std::vector<bool> fails;  // per try: bulk, next, next
    bool ok;
    size_t pauses;
    std::string line;
  };
  const Case cases[] = {
      {{false, false, false}, true, 0, ""},
      {{true, false, false},
       true,
       0,
       "Interface SNMP retry 1 on OID 1.3.6.1.2.1.2.2.1.2 succeeded"},
      {{true, true, false}, true, 1, "Interface SNMP retry 2 on OID 1.3.6.1.2.1.2.2.1.2 succeeded"},
      {{true, true, true},
       false,
       1,
       "Interface SNMP retry on OID 1.3.6.1.2.1.2.2.1.2 failed - giving up"},
  };
  for (const Case& c : cases) {
    snmptest::FakeSession s;
    s.table = {octets(".1.3.6.1.2.1.2.2.1.2.1", "ge-0/0/0")};
    s.failures = c.fails;
    RecordingClock clock;
    Env env;
    env.clock = &clock;
    LogCapture cap;
    auto r = walkOID("1.3.6.1.2.1.2.2.1.2", s, log, "Interface", env);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(clock.sleeps.size(), c.pauses);
    std::string text = cap.Text();
    if (!c.line.empty()) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "try 2 failed");
    }
  }
}

TEST(V3Settings, ProtocolTextsChooseTheSecurity) {
  struct Case {
    std::string auth, priv;
    V3Security::Level level;
    std::string gotAuth, gotPriv;
  };
  const Case cases[] = {
      {"SHA", "AES", V3Security::AuthPriv, "SHA", "AES"},
      {"MD5", "DES", V3Security::AuthPriv, "MD5", "DES"},
      {"SHA", "NoPriv", V3Security::AuthNoPriv, "SHA", ""},
      {"NoAuth", "AES", V3Security::NoAuthNoPriv, "", "AES"},
      {"sha", "AES", V3Security::AuthPriv, "", "AES"},  // case matters
      {"MD5", "aes", V3Security::AuthPriv, "MD5", ""},
  };
  for (const Case& c : cases) {
    V3SNMPConfig cfg;
    cfg.AuthenticationProtocol = c.auth;
    cfg.PrivacyProtocol = c.priv;
    V3Security s = SecurityOf(cfg);
    EXPECT_EQ(s.level, c.level) << c.auth << "/" << c.priv;
    EXPECT_EQ(s.auth, c.gotAuth);
    EXPECT_EQ(s.priv, c.gotPriv);
  }

  auto cfg = ParseV3SNMPConfig(
      R"({"username":"u1","AuthenticationProtocol":"SHA","PrivacyPassphrase":"p","Other":1})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->UserName, "u1");
  EXPECT_EQ(cfg->PrivacyPassphrase, "p");
  auto bad = ParseV3SNMPConfig(R"({"UserName": 5, "PrivacyPassphrase": "secret-pass"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("secret-pass"), std::string::npos);
  EXPECT_FALSE(ParseV3SNMPConfig("{not json").ok());
}

}  // namespace
}  // namespace flx::snmp
