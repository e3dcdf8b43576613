#include "metrics/log_limit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace flx::metrics {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view prefix, std::string_view text) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(prefix) + std::string(text));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A peer repeating a failure thousands of times a minute gets its first line and one summary
// with the count per minute; the next minute starts over with a line of its own.
TEST(LimitedLog, OneLineAndOneSummaryAMinute) {
  Registry reg;
  Lines out;
  runtime::ManualClock clock;
  LimitedLog l(out.Func(), "proxy_AcceptErrors.1.r.2", &reg, 1, &clock);
  for (int i = 0; i < 1000; i++) l.Logf("[FLX] ", "Error accepting from %s: %v", "10.0.0.1", i);
  EXPECT_EQ(out.Get(), std::vector<std::string>{"[FLX] Error accepting from 10.0.0.1: 0"});
  EXPECT_EQ(l.Held(), 999);
  l.Flush();  // the window has not ended: nothing
  EXPECT_EQ(out.Get().size(), 1u);

  clock.Advance(60s);
  l.Flush();
  l.Flush();  // written once
  const std::vector<std::string> want = {
      "[FLX] Error accepting from 10.0.0.1: 0",
      "[FLX] Error accepting from 10.0.0.1: 0 ... and 999 more in the last minute"};
  EXPECT_EQ(out.Get(), want);
  EXPECT_EQ(l.Held(), 0);

  l.Logf("[FLX] ", "Error accepting from %s: %v", "10.0.0.2", 1000);
  EXPECT_EQ(out.Get().back(), "[FLX] Error accepting from 10.0.0.2: 1000");
  EXPECT_EQ(l.Total(), 1001);
  EXPECT_EQ(reg.FindMeter("proxy_AcceptErrors.1.r.2")->Count(), 1001);
}

TEST(LimitedLog, WindowsAndBursts) {
  struct Case {
    const char* name;
    int burst;
    std::vector<int> perMinute;  // occurrences in each minute, one minute after the other
    std::vector<std::string> want;
  } cases[] = {
      {"the next occurrence writes the summary",
       1,
       {5, 1},
       {"x 0", "x 0 ... and 4 more in the last minute", "x 5"}},
      {"nothing held back: no summary", 1, {1, 1, 1}, {"x 0", "x 1", "x 2"}},
      {"a burst of three a minute",
       3,
       {10, 2},
       {"x 0", "x 1", "x 2", "x 0 ... and 7 more in the last minute", "x 10", "x 11"}},
      {"a quiet minute between",
       1,
       {3, 0, 2},
       {"x 0", "x 0 ... and 2 more in the last minute", "x 3",
        "x 3 ... and 1 more in the last minute"}},
  };
  for (const Case& c : cases) {
    Lines out;
    runtime::ManualClock clock;
    {
      LimitedLog l(out.Func(), "", nullptr, c.burst, &clock);
      int n = 0;
      for (int count : c.perMinute) {
        for (int i = 0; i < count; i++) l.Logf("", "x %d", n++);
        clock.Advance(60s);
      }
      l.Flush();
    }
    EXPECT_EQ(out.Get(), c.want) << c.name;
  }
}

// Without further occurrences and without Flush, the summary thread writes the count once the
// window has ended.
TEST(LimitedLog, TheSummaryThreadWritesTheCount) {
  Lines out;
  runtime::ManualClock clock;
  LimitedLog l(out.Func(), "", nullptr, 1, &clock);
  for (int i = 0; i < 50; i++) l.Logf("", "refused %d", i);
  clock.Advance(61s);
  for (int i = 0; i < 1000 && out.Get().size() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.Get(), (std::vector<std::string>{"refused 0",
                                                 "refused 0 ... and 49 more in the last minute"}));
}

TEST(LimitedLog, ConcurrentOccurrencesAndDestruction) {
  Lines out;
  runtime::ManualClock clock;
  {
    LimitedLog l(out.Func(), "", nullptr, 2, &clock);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([&] {
        for (int i = 0; i < 500; i++) l.Logf("", "closed at once");
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(out.Get().size(), 2u);
    EXPECT_EQ(l.Held(), 3998);
    EXPECT_EQ(l.Total(), 4000);
  }  // destroyed while the summary thread watches it
  // Others made and destroyed while it runs.
  for (int i = 0; i < 20; i++) {
    LimitedLog l(out.Func(), "", nullptr, 1, &clock);
    l.Logf("", "a");
    l.Logf("", "b");
  }
  EXPECT_EQ(out.Get().size(), 22u);
}

// One limit per format: a peer flooding one line does not silence the others.
TEST(LimitedLog, ASetLimitsEachFormatOnItsOwn) {
  runtime::ManualClock clock;
  runtime::Logger log(runtime::Level::Info);
  testsupport::LogCapture cap;
  LimitedLogSet set(log, &clock);
  for (int i = 0; i < 100; i++) {
    set.Logf(runtime::Level::Info, "[T] ", "incoming: %v", i);
    set.Logf(runtime::Level::Error, "[T] ", "options failure: %v", i);
    set.Logf(runtime::Level::Debug, "[T] ", "hidden: %v", i);  // below the logger's level
  }
  clock.Advance(60s);
  set.Get(runtime::Level::Info, "incoming: %v").Flush();
  set.Get(runtime::Level::Error, "options failure: %v").Flush();
  set.Get(runtime::Level::Debug, "hidden: %v").Flush();
  const std::string text = cap.Text();
  for (const char* want : {"[Info] [T] incoming: 0\n", "[Error] [T] options failure: 0\n",
                           "[Info] [T] incoming: 0 ... and 99 more in the last minute\n",
                           "[Error] [T] options failure: 0 ... and 99 more in the last minute\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;
}

}  // namespace
}  // namespace flx::metrics
