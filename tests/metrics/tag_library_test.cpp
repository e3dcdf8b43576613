#include "metrics/tag_library.h"

#include <gtest/gtest.h>

#include <thread>

#include "sink_peers.h"

namespace flx::metrics {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the sink peers
const std::string PREFIX(TAG_LIBRARY_PREFIX);

struct Recorder : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(runtime::LevelString(level)) + " " + std::string(prefix) +
                    std::string(text));
  }
};

TEST(TagLibraryNames, PutLineTags) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* tags;
    std::vector<std::string> extra;
    const char* wantName;
    const char* wantTags;
  } cases[] = {
      {"cache_size",
       "flx.quillbrook.client",
       "cid=5 did=9",
       {"x=1"},
       "flx.quillbrook.client.cache_size",
       "cid=5 did=9"},
      {"x^$c=77", "p", "cid=$c did=2", {}, "p.x", "cid=77 did=2"},
      {"x^1=2", "p", "a=1 b=1", {}, "p.x", "a=2 b=1"},
      {"x^cid=7", "p", "cid=5 did=9", {}, "p.x", "7=5 did=9"},
      {"proxy_x.7.sflow.9",
       "p",
       "",
       {"k=v", "plain"},
       "p.proxy_x",
       "host=h cid=7 did=9 ft=sflow k=v plain"},
      {"client_x.7.sflow.9", "p", "", {}, "p.client_x", "host=h cid=7 did=9"},
      {"gizmo.a.b.c.12.edge7#3.345.9", "p", "", {}, "p.gizmo", "host=h cid=12 did=345 sid=9"},
      {"a.b.c", "", "", {}, ".a", "host=h"},
      {"x^nokey^=v", "p", "", {}, "p.x", "host=h"},
  };
  for (const auto& c : cases) {
    PutNaming n = ExpandPutTags(c.name, c.prefix, "h", c.tags, c.extra);
    EXPECT_EQ(n.name, c.wantName) << c.name;
    EXPECT_EQ(n.tags, c.wantTags) << c.name;
  }
}

TEST(TagLibraryNames, JsonAndLineProtocolRulesAndHostTag) {
  const ExpandRules json{false, false}, influx{false, true};
  Expanded e = ExpandTags("a^k=v", "p", "h", {}, {}, json);
  EXPECT_EQ(e.name, "p.a^k=v");
  EXPECT_EQ(e.tags, (TagMap{{"host", "h"}}));
  e = ExpandTags("a^k=v", "p", "h", {}, {}, influx);
  EXPECT_EQ(e.name, "p.a");
  EXPECT_EQ(e.tags, (TagMap{{"host", "h"}, {"k", "v"}}));
  // Seven parts give cid, did and sid but never shard_id; a "proxy_" name of four gives ft.
  e = ExpandTags("proxy_m.a.b.12.x#3.345.9", "p", "h", {}, {}, json);
  EXPECT_EQ(e.tags, (TagMap{{"host", "h"}, {"cid", "12"}, {"did", "345"}, {"sid", "9"}}));
  e = ExpandTags("proxy_m.7.sflow.9", "p", "h", {}, {}, json);
  EXPECT_EQ(e.tags, (TagMap{{"host", "h"}, {"cid", "7"}, {"did", "9"}, {"ft", "sflow"}}));
  EXPECT_EQ(TagLibraryHostName("edge-7.rack2"), "edge-7_rack2");
  EXPECT_EQ(HostTag(Family::TagLibrary, "edge-7.rack2"), "edge-7_rack2");
  EXPECT_EQ(HostTag(Family::Process, "edge-7.rack2"), "edge-7.rack2");
}

class TagLibrarySinkTest : public ::testing::Test {
 protected:
  runtime::ManualClock clock{T0};
  Registry reg;
  Printed printed;
  void SetUp() override { reg.GetOrRegisterGauge("cache_size")->Update(12); }
  // A JSON or line-protocol sink of the tagging client (company 5, device 9).
  template <typename Config>
  Config libraryConfig(const std::string& addr, runtime::Clock& on) {
    Config c;
    c.Addr = addr;
    c.registry = &reg;
    c.Prefix = PREFIX;
    c.Tags = {{"cid", "5"}, {"did", "9"}};
    c.clock = &on;
    c.Print = printed.Func();
    c.HostName = "edge-7.rack2";
    c.family = Family::TagLibrary;
    return c;
  }
};

TEST_F(TagLibrarySinkTest, PutLinesCarryTheConfiguredTagsAlone) {
  int port;
  int lfd = listenTCP(&port);
  OpenTSDBConfig c;
  ASSERT_FALSE(ResolveTCP("127.0.0.1:" + std::to_string(port), &c.Addr, &c.AddrLen));
  c.registry = &reg;
  c.Prefix = PREFIX;
  c.clock = &clock;
  c.HostName = "edge-7.rack2";
  c.family = Family::TagLibrary;
  c.TagText = "cid=5 did=9";
  TSDBSink sink(c);
  std::string got = PutReport(sink, lfd);
  EXPECT_EQ(got, "put flx.quillbrook.client.cache_size 1700000000 12 cid=5 did=9 type=value\n");
}

TEST_F(TagLibrarySinkTest, JsonKeepsTheCaretAndTagsTheHostWithUnderscores) {
  HttpPeer peer;
  reg.GetOrRegisterCounter("a^k=v")->Inc(3);
  HTTPTSDBSink sink(libraryConfig<OpenHTTPTSDBConfig>(peer.Url(), clock));
  sink.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  ASSERT_TRUE(peer.WaitRequests(1));
  sink.Stop();
  const std::string tags = R"("cid":"5","did":"9","host":"edge-7_rack2")";
  EXPECT_EQ(
      peer.Requests()[0].body,
      R"([{"metric":"flx.quillbrook.client.a^k=v","timestamp":1700000060,"value":3,"tags":{)" +
          tags + R"(,"type":"count"}},)" +
          R"({"metric":"flx.quillbrook.client.cache_size","timestamp":1700000060,"value":12,)"
          R"("tags":{)" +
          tags + R"(,"type":"value"}}])");
}

TEST_F(TagLibrarySinkTest, LineProtocolOverUdpTakesSuffixTags) {
  UdpPeer peer;
  reg.GetOrRegisterCounter("a^k=v")->Inc(3);
  INFLUXSink sink(libraryConfig<OpenINFLUXConfig>(peer.Url(), clock));
  sink.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(60s);
  std::string got = peer.Receive();
  sink.Stop();
  EXPECT_EQ(got,
            "flx.quillbrook.client.a,type=count,cid=5,did=9,host=edge-7_rack2,k=v value=3 "
            "1700000060000000000\n"
            "flx.quillbrook.client.cache_size,type=value,cid=5,did=9,host=edge-7_rack2 value=12 "
            "1700000060000000000\n");
}

// A manual clock that counts the sleeps begun on it, so that a test knows when a thread has
// reached its next wait.
class CountingClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return inner_.Now(); }
  bool SleepUntil(runtime::TimePoint when, std::stop_token st) override {
    {
      std::lock_guard lk(mu_);
      begun_++;
      cv_.notify_all();
    }
    return inner_.SleepUntil(when, st);
  }
  bool WaitForSleeps(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return begun_ >= n; });
  }
  void Advance(runtime::Duration d) { inner_.Advance(d); }

 private:
  runtime::ManualClock inner_{T0};
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;
};

TEST_F(TagLibrarySinkTest, LineProtocolOverHttpPausesAndReportsOnlyTheSecondFailure) {
  int port;
  close(listenTCP(&port));  // nothing listens there now
  CountingClock pausing;
  INFLUXSink sink(libraryConfig<OpenINFLUXConfig>(
      "http://u:pw@127.0.0.1:" + std::to_string(port) + "/w", pausing));
  ASSERT_FALSE(sink.Report());
  sink.Start();
  // The reporter's wait for its period, and the sender's pause after its first failed try.
  ASSERT_TRUE(pausing.WaitForSleeps(2));
  pausing.Advance(1s);
  ASSERT_TRUE(pausing.WaitForSleeps(3));  // the pause after the second failed try
  EXPECT_EQ(printed.Text(), "");          // nothing between the tries
  pausing.Advance(1s);
  ASSERT_TRUE(printed.WaitFor("\n"));
  sink.Stop();
  std::string text = printed.Text();
  EXPECT_TRUE(text.starts_with("Error Posting to http://u:xxxxx@127.0.0.1:" + std::to_string(port) +
                               "/w: "))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos);
}

TEST(TagLibrarySetConf, TheFamilyReportsItsOwnRegistry) {
  Recorder log;
  SetConfEnv env;
  env.Start = false;
  env.KeepForProcess = false;
  auto put = TagLibrarySetConf("tsdb:127.0.0.1:4242", log, "[FLX] ", PREFIX, {"cid=5", "did=9"},
                               {"x=1", "plain"}, nullptr, nullptr, env);
  auto* ts = dynamic_cast<TSDBSink*>(put.get());
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->Config().registry, &TagLibraryRegistry());
  EXPECT_EQ(ts->Config().family, Family::TagLibrary);
  EXPECT_EQ(ts->Config().TagText, "cid=5 did=9");
  EXPECT_EQ(ts->Config().ExtraTexts, (std::vector<std::string>{"x=1", "plain"}));
  EXPECT_EQ(ts->Config().Prefix, PREFIX);
  auto json = TagLibrarySetConf("tsdb_debug:https://tsdb.example/tsdb", log, "[FLX] ", PREFIX,
                                {"cid=5"}, {}, nullptr, nullptr, env);
  auto* js = dynamic_cast<HTTPTSDBSink*>(json.get());
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->Config().registry, &TagLibraryRegistry());
  EXPECT_EQ(js->Config().family, Family::TagLibrary);
  EXPECT_EQ(js->Config().FlushInterval, 30s);
  EXPECT_EQ(js->Config().Tags, (TagMap{{"cid", "5"}}));
  EXPECT_FALSE(js->Config().ApiEmail);
  EXPECT_EQ(log.lines[0], "Info [FLX] Setting metrics: tsdb:127.0.0.1:4242");
}

TEST(TagLibraryLogger, ForwardsEveryLineAndCountsWarningsAndErrors) {
  Registry reg;
  auto warnings = reg.GetOrRegisterMeter("warnings");
  auto errors = reg.GetOrRegisterMeter("errors");
  auto warn = [&] { warnings->Mark(1); };
  auto err = [&] { errors->Mark(1); };
  Recorder inner;
  MetricsLogger log(inner, warn, err);
  log.Debugf("[T] ", "d %d", 1);
  log.Infof("[T] ", "i %s", "x");
  EXPECT_EQ(warnings->Count() + errors->Count(), 0);
  log.Warnf("[T] ", "w %d", 2);
  EXPECT_EQ(warnings->Count(), 1);
  EXPECT_EQ(errors->Count(), 0);
  log.Errorf("[T] ", "e %v", runtime::Error("boom"));
  EXPECT_EQ(warnings->Count(), 1);
  EXPECT_EQ(errors->Count(), 1);
  EXPECT_EQ(inner.lines, (std::vector<std::string>{"Debug [T] d 1", "Info [T] i x", "Warn [T] w 2",
                                                   "Error [T] e boom"}));
  // A warning the process logger's level drops is counted all the same.
  runtime::Logger quiet(runtime::Level::Error);
  RuntimeLogger process(quiet);
  MetricsLogger filtered(process, warn, err);
  filtered.Warnf("[T] ", "dropped");
  EXPECT_EQ(warnings->Count(), 2);
}

TEST(TagLibraryRegister, TheFirstCallConfiguresTheSinksOnce) {
  int port;
  int lfd = listenTCP(&port);
  SetConfEnv env;
  env.Start = false;
  env.KeepForProcess = false;
  SinkConfiguration once(env);
  Recorder log;
  const std::string setting = "tsdb:127.0.0.1:" + std::to_string(port);
  std::vector<std::thread> first;
  for (int i = 0; i < 4; i++) {
    first.emplace_back([&] { once.Register(log, "[FLX] ", setting, 5, 9); });
  }
  for (auto& t : first) t.join();
  once.Register(log, "[FLX] ", "none", 7, 3);  // later values change nothing
  auto* ts = dynamic_cast<TSDBSink*>(once.Started().get());
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->Config().TagText, "cid=5 did=9");
  EXPECT_EQ(ts->Config().Prefix, "flx.quillbrook.client");
  EXPECT_TRUE(ts->Config().ExtraTexts.empty());
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& l) { return l.find("Setting metrics") != l.npos; }),
            1);
  // The sink writes the tagging client's metrics with the first call's tags.
  TagLibraryRegistry().GetOrRegisterGauge("cache_size")->Update(12);
  std::string got = PutReport(*ts, lfd);
  EXPECT_NE(got.find("put flx.quillbrook.client.cache_size "), std::string::npos) << got;
  EXPECT_NE(got.find(" 12 cid=5 did=9 type=value\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace flx::metrics
