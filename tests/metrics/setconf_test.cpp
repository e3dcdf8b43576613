#include <gtest/gtest.h>

#include "metrics/sinks.h"

namespace flx::metrics {
namespace {

using namespace std::chrono_literals;

struct Recorder : Logger {
  std::vector<std::string> lines;
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override {
    lines.push_back(std::string(runtime::LevelString(level)) + " " + std::string(prefix) +
                    std::string(text));
  }
};

enum class Want { None, Text, Syslog, Graphite, Json, Put, Influx };

TEST(SetConf, PicksTheSinkFromTheSetting) {
  struct Case {
    std::string conf;
    Want want;
    std::chrono::nanoseconds period;
    bool debug, quiet;
    std::vector<std::string> log;
  } cases[] = {
      {"none", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: none"}},
      {"stderr", Want::Text, 60s, false, false, {"Info [FLX] Setting metrics: stderr"}},
      {"tsdb:https://u:secret@tsdb.example/tsdb",
       Want::Json,
       60s,
       false,
       false,
       {"Info [FLX] Setting metrics: tsdb:https://u:xxxxx@tsdb.example/tsdb",
        "Info [FLX] Metrics: Connecting to [tsdb]: https://u:xxxxx@tsdb.example/tsdb. [HTTP]"}},
      {"tsdb_debug:https://tsdb.example/tsdb",
       Want::Json,
       30s,
       true,
       false,
       {"Info [FLX] Setting metrics: tsdb_debug:https://tsdb.example/tsdb",
        "Info [FLX] Metrics: Connecting to [tsdb_debug]: https://tsdb.example/tsdb. [HTTP]"}},
      {"tsdb:127.0.0.1:4242",
       Want::Put,
       60s,
       false,
       false,
       {"Info [FLX] Setting metrics: tsdb:127.0.0.1:4242",
        "Info [FLX] Metrics: Connecting to [tsdb]: 127.0.0.1:4242. [TCP]. Debug=false"}},
      {"tsdb_debug:127.0.0.1:4242",
       Want::Put,
       30s,
       true,
       false,
       {"Info [FLX] Setting metrics: tsdb_debug:127.0.0.1:4242",
        "Info [FLX] Metrics: Connecting to [tsdb_debug]: 127.0.0.1:4242. [TCP]. Debug=true"}},
      {"tsdb:httphost:4242",
       Want::Json,
       60s,
       false,
       false,
       {"Info [FLX] Setting metrics: tsdb:httphost:4242",
        "Info [FLX] Metrics: Connecting to [tsdb]: httphost:4242. [HTTP]"}},
      {"influx_quiet:udp://127.0.0.1:8089",
       Want::Influx,
       60s,
       false,
       true,
       {"Info [FLX] Setting metrics: influx_quiet:udp://127.0.0.1:8089",
        "Info [FLX] Metrics: Connecting Influx to [influx_quiet]: udp://127.0.0.1:8089. "
        "[HTTP|TCP|UDP]"}},
      {"influx_debug:http://127.0.0.1:8086/write",
       Want::Influx,
       30s,
       true,
       false,
       {"Info [FLX] Setting metrics: influx_debug:http://127.0.0.1:8086/write",
        "Info [FLX] Metrics: Connecting Influx to [influx_debug]: http://127.0.0.1:8086/write. "
        "[HTTP|TCP|UDP]"}},
      {"influx:ftp://h/x",
       Want::None,
       0s,
       false,
       false,
       {"Info [FLX] Setting metrics: influx:ftp://h/x",
        "Error [FLX] Only HTTP|TCP|UDP endpoint for influx currently supported"}},
      {"graphite:127.0.0.1:2003",
       Want::Graphite,
       10s,
       false,
       false,
       {"Info [FLX] Setting metrics: graphite:127.0.0.1:2003",
        "Info [FLX] Metrics: Connecting to graphite: 127.0.0.1:2003"}},
      {"tsdb:nonexistent.invalid",
       Want::None,
       0s,
       false,
       false,
       {"Info [FLX] Setting metrics: tsdb:nonexistent.invalid",
        "Info [FLX] Metrics: Connecting to [tsdb]: nonexistent.invalid. [TCP]. Debug=false",
        "Error [FLX] Could not resolve address: nonexistent.invalid address "
        "nonexistent.invalid: missing port in address"}},
      {"Stderr", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: Stderr"}},
      {"stderr:x", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: stderr:x"}},
      {"bogus:x", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: bogus:x"}},
      // A URL with no keyword: its first ":" is the scheme's, its password still masked.
      {"http://u:PASS@127.0.0.1:1/write?db=x&token=TOK",
       Want::None,
       0s,
       false,
       false,
       {"Info [FLX] Setting metrics: http://u:xxxxx@127.0.0.1:1/write?db=x&token=xxxxx"}},
      {"", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: "}},
      {"tsdb", Want::None, 0s, false, false, {"Info [FLX] Setting metrics: tsdb"}},
      {"syslog",
       Want::None,
       0s,
       false,
       false,
       {"Info [FLX] Setting metrics: syslog",
        "Error [FLX] Could not start syslog metrics: Unix syslog delivery error"}},
  };
  Registry reg;
  std::string email = "a@b.c", token = "tok";
  for (const auto& c : cases) {
    Recorder l;
    SetConfEnv env;
    env.registry = &reg;
    env.Start = false;
    env.KeepForProcess = false;
    env.ProxyUrl = "";
    env.SyslogPath = "/nonexistent/flx-syslog";
    auto s = SetConf(c.conf, l, "[FLX] ", "flx", {}, {"ver=V1", "bare", "dt=agent"}, &email, &token,
                     env);
    EXPECT_EQ(l.lines, c.log) << c.conf;
    switch (c.want) {
      case Want::None:
        EXPECT_EQ(s, nullptr) << c.conf;
        break;
      case Want::Text:
        EXPECT_NE(dynamic_cast<TextReporter*>(s.get()), nullptr) << c.conf;
        break;
      case Want::Syslog:
        EXPECT_NE(dynamic_cast<SyslogReporter*>(s.get()), nullptr) << c.conf;
        break;
      case Want::Graphite:
        EXPECT_NE(dynamic_cast<GraphiteReporter*>(s.get()), nullptr) << c.conf;
        break;
      case Want::Json: {
        auto* j = dynamic_cast<HTTPTSDBSink*>(s.get());
        ASSERT_NE(j, nullptr) << c.conf;
        EXPECT_EQ(j->Config().Addr, c.conf.substr(c.conf.find(':') + 1));
        EXPECT_EQ(j->Config().FlushInterval, c.period) << c.conf;
        EXPECT_EQ(j->Config().Debug, c.debug) << c.conf;
        EXPECT_EQ(j->Config().Prefix, "flx");
        EXPECT_EQ(j->Config().Extra, (TagMap{{"ver", "V1"}, {"dt", "agent"}}));
        EXPECT_EQ(*j->Config().ApiEmail, "a@b.c");
        break;
      }
      case Want::Put: {
        auto* p = dynamic_cast<TSDBSink*>(s.get());
        ASSERT_NE(p, nullptr) << c.conf;
        EXPECT_EQ(p->Config().FlushInterval, c.period) << c.conf;
        EXPECT_EQ(p->Config().Debug, c.debug) << c.conf;
        break;
      }
      case Want::Influx: {
        auto* i = dynamic_cast<INFLUXSink*>(s.get());
        ASSERT_NE(i, nullptr) << c.conf;
        EXPECT_EQ(i->Config().FlushInterval, c.period) << c.conf;
        EXPECT_EQ(i->Config().Debug, c.debug) << c.conf;
        EXPECT_EQ(i->Config().Quiet, c.quiet) << c.conf;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace flx::metrics
