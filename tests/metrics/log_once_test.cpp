#include "metrics/log_once.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace flx::metrics {
namespace {

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view prefix, std::string_view text) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(prefix) + std::string(text));
    };
  }
};

class LogOnceTest : public ::testing::Test {
 protected:
  Registry reg;
  Captured log;
};

TEST_F(LogOnceTest, LogsFirstOccurrenceAndCountsEvery) {
  auto lo = NewLogOnce("client_", "MissingMemberId", "1013:edge-router-4:2280", log.Func(), &reg);
  EXPECT_EQ(reg.Size(), 0u);  // nothing registered before the first occurrence
  for (int i = 0; i < 3; i++)
    lo->LogOncef("[FLX] ", "member_id not found in custom column lookup for %d", 40 + i);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[FLX] member_id not found in custom column lookup for 40");
  auto m = reg.FindMeter("client_MissingMemberId.1013.edge-router-4.2280");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count(), 3);

  lo->Reset();
  lo->LogOncef("[FLX] ", "again %s", "x");
  lo->LogOncef("[FLX] ", "again %s", "y");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "[FLX] again x");
  EXPECT_EQ(m->Count(), 5);  // the count goes on from where it was
}

TEST_F(LogOnceTest, SimultaneousFirstOccurrencesLogOnce) {
  auto lo = NewLogOnce("proxy_", "HttpSenderMessagesDropped", "1:2", log.Func(), &reg);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) lo->LogOncef("", "dropped");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(lo->Meter().Count(), 400);
}

TEST_F(LogOnceTest, MeterNames) {
  struct Case {
    std::string_view prefix, name, id, want;
  } cases[] = {
      {"client_", "MissingMemberId", "1013:edge-router-4:2280",
       "client_MissingMemberId.1013.edge-router-4.2280"},
      {"client_", "HttpSenderMessagesDropped", "1:r:2:3",
       "client_HttpSenderMessagesDropped.1.r.2.3"},
      {"proxy_", "Dropped", "", "proxy_Dropped."},
      {"client_", "X", "abc", "client_X.abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogOnceMeterName(c.prefix, c.name, c.id), c.want);
}

TEST_F(LogOnceTest, DeferredMeterLifecycle) {
  DeferredMeter d("client_RejectedPackets.1.r.2", &reg);
  // Never marked: reads zero everywhere, is absent, and Unregister does nothing.
  EXPECT_EQ(d.Count(), 0);
  EXPECT_EQ(d.Rate1(), 0);
  EXPECT_EQ(d.Rate15(), 0);
  EXPECT_EQ(d.Snapshot().count, 0);
  d.Unregister();
  EXPECT_EQ(reg.Get(d.Name()), nullptr);

  d.Mark(1);
  d.Mark(1);
  EXPECT_EQ(d.Count(), 2);
  d.Unregister();
  EXPECT_EQ(reg.Get(d.Name()), nullptr);
  d.Mark(1);
  EXPECT_EQ(reg.FindMeter(d.Name())->Count(), 1);  // a new meter from zero
}

TEST_F(LogOnceTest, LogFuncOfBindsTheLoggersLevelFilter) {
  // A logger that hides warnings: the first occurrence still sets logged and is counted.
  runtime::Logger quiet(runtime::Level::Error);
  LogOnce lo("client_OverMaxValueDrops.1", LogFuncOf(quiet, runtime::Level::Warn), &reg);
  lo.LogOncef("[FLX] ", "dropping flow with an extreme InBytes value %d", 1);
  EXPECT_TRUE(lo.Logged());
  EXPECT_EQ(lo.Meter().Count(), 1);
}

}  // namespace
}  // namespace flx::metrics
