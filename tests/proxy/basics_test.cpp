// Source addresses and keys, the failed-source table, client ids and the handoff registry.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <regex>
#include <string_view>
#include <thread>

#include "proxy/failer.h"
#include "proxy/handoff.h"
#include "proxy/source.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

TEST(SourceAddr, TextForms) {
  struct Case {
    const char* in;
    const char* ip;
    const char* full;
  } cases[] = {
      {"10.1.2.3:2055", "10.1.2.3", "10.1.2.3:2055"},
      {"[::ffff:10.1.2.3]:9", "10.1.2.3", "10.1.2.3:9"},  // mapped: the IPv4 address
      {"[2001:db8:0:0:1:0:0:1]:5", "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:5"},
      {"[::a00:0]:1", "::a00:0", "[::a00:0]:1"},  // never dotted (glibc would say ::10.0.0.0)
      {"[2001:0:0:1:0:0:0:1]:1", "2001:0:0:1::1", "[2001:0:0:1::1]:1"},  // the longer run
      {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::1]:7", "::1", "[::1]:7"},
      {"127.0.0.2", "127.0.0.2", "127.0.0.2:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = SourceAddr::Parse(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->IPText(), c.ip);
    EXPECT_EQ(a->String(), c.full);
    sockaddr_storage ss;
    socklen_t len = a->ToSockaddr(&ss);
    auto back = SourceAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *a);
  }
  for (const char* bad : {"", "10.1.2", "10.1.2.3:70000", "[::1", "host:1", "1.2.3.4:x"})
    EXPECT_FALSE(SourceAddr::Parse(bad)) << bad;
  // A NUL ends no text early: a relayed datagram's address prefix "10.1.2.3\0...]:20016" (no
  // host and port, as the ']' stands outside brackets) was taken as 10.1.2.3 with port 0.
  using namespace std::string_view_literals;
  for (std::string_view bad :
       {"10.1.2.3\0]:20016"sv, "10.1.2.3\0:20016"sv, "10.1.2.3\0"sv, "[::1\0]:9"sv, "::1\0x"sv})
    EXPECT_FALSE(SourceAddr::Parse(bad)) << bad.size() << " bytes";
}

TEST(SourceAddr, KeysAreExact) {
  // The datagram key ignores the port and treats a mapped address as its IPv4 address.
  EXPECT_EQ(SourceAddr::Parse("10.0.0.1:1")->UdpKey(), SourceAddr::Parse("10.0.0.1:2")->UdpKey());
  EXPECT_EQ(SourceAddr::Parse("[::ffff:10.0.0.1]:1")->UdpKey(),
            SourceAddr::Parse("10.0.0.1:1")->UdpKey());
  EXPECT_NE(SourceAddr::Parse("10.0.0.1:1")->UdpKey(), SourceAddr::Parse("10.0.0.2:1")->UdpKey());
  // HTTP keys: the credentials count only when both are given; no choice of texts collides.
  EXPECT_EQ(HttpKey("k", "e", ""), HttpKey("k", "", ""));
  EXPECT_NE(HttpKey("k", "e", "t"), HttpKey("k", "", ""));
  EXPECT_NE(HttpKey("k", "e", "t"), HttpKey("k", "e", "u"));
  EXPECT_NE(HttpKey("ke", "<", "t"), HttpKey("k", "e<", "t"));
  EXPECT_EQ(HttpMapKey("5:dev:7", "a@b", "tok"), "5:dev:7a@b<tok");
  EXPECT_EQ(LogName(HttpMapKey("5:dev:7", "a@b", "tok")), "5:dev:7a@b");
}

TEST(Failer, KeepsSourcesThirtyMinutes) {
  runtime::ManualClock clock;
  Failer f(quiet, /*isAgent=*/true, clock);
  EXPECT_EQ(f.Retention(), 30min);
  EXPECT_TRUE(f.GetCurrentFails().empty());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto waitGone = [&](const std::string& key) {
    for (int i = 0; i < 500 && f.IsFailed(key); i++) std::this_thread::sleep_for(2ms);
    return !f.IsFailed(key);
  };
  auto advance = [&](runtime::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the pruning pass has run
  };
  // t: two sources fail; the second is failed again at t+20.
  f.NewFail("U1", "10.0.0.1:5");
  f.NewFail("U2", "first");
  advance(20min);
  f.NewFail("U2", "second");
  advance(9min);  // t+29
  EXPECT_TRUE(f.IsFailed("U1"));
  advance(2min);  // t+31
  EXPECT_TRUE(waitGone("U1"));
  EXPECT_TRUE(f.IsFailed("U2"));
  auto lines = f.GetCurrentFails();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\* Fail: second\. Added \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? )"
                           R"([+-]\d{4} \S* m=\+\d+\.\d{9})")))
      << lines[0];
  advance(18min);  // t+49
  EXPECT_TRUE(f.IsFailed("U2"));
  advance(2min);  // t+51
  EXPECT_TRUE(waitGone("U2"));
}

// A full table lets the source failed or renewed longest ago go, counts it, and still prunes
// by age; the lines come most recent first, as many as asked for.
TEST(Failer, FullTableDropsTheOldestAndCounts) {
  runtime::ManualClock clock;
  Failer f(quiet, true, clock, /*maxFails=*/3);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  f.NewFail("A", "a");
  f.NewFail("B", "b");
  f.NewFail("C", "c");
  f.NewFail("A", "a2");  // renewed: B is now the oldest
  f.NewFail("D", "d");
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_EQ(f.Evicted(), 1u);
  EXPECT_FALSE(f.IsFailed("B"));
  for (const char* k : {"A", "C", "D"}) EXPECT_TRUE(f.IsFailed(k)) << k;
  auto lines = f.GetCurrentFails(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("* Fail: d. Added ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("* Fail: a2. Added ", 0), 0u) << lines[1];
  f.NewFail("E", "e");
  f.NewFail("F", "f");
  EXPECT_EQ(f.Evicted(), 3u);
  EXPECT_EQ(f.GetCurrentFails().size(), 3u);
  clock.Advance(31min);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 500 && f.Size() > 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(f.Size(), 0u);
  f.NewFail("G", "g");
  EXPECT_EQ(f.GetCurrentFails().size(), 1u);
  EXPECT_EQ(f.Evicted(), 3u);
}

TEST(Failer, NonAgentRetention) {
  runtime::ManualClock clock;
  Failer f(quiet, false, clock);
  EXPECT_EQ(f.Retention(), 10min);
}

// A manual clock that a thread other than the test's can read only once the test opens it: a
// pruning task that starts late, on a busy machine.
class LateTaskClock final : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override {
    if (std::this_thread::get_id() != test_) open_.wait();
    return inner.Now();
  }
  bool SleepUntil(runtime::TimePoint when, std::stop_token st) override {
    return inner.SleepUntil(when, st);
  }
  void Open() { open_.count_down(); }
  runtime::ManualClock inner;

 private:
  const std::thread::id test_ = std::this_thread::get_id();
  mutable std::latch open_{1};
};

// The pruning runs every minute from when the table was made, however late its task starts: a
// source failed at once is gone once 31 minutes have passed, though the task first read the clock
// after them. (Its first pass was due a minute after its first reading, and a clock that moved
// no more left the source for good.)
TEST(Failer, PrunesOnTheScheduleOfItsMaking) {
  LateTaskClock clock;
  Failer f(quiet, true, clock);
  f.NewFail("U1", "10.0.0.1:5");
  clock.inner.Advance(31min);
  clock.Open();
  for (int i = 0; i < 500 && f.IsFailed("U1"); i++) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(f.IsFailed("U1"));
}

TEST(ClientIds, Forms) {
  TestDevice d(5, 77, "edge-1");
  EXPECT_EQ(GetClientIDExternal(d, 0), "5:edge-1:77");
  EXPECT_EQ(GetClientIDExternal(d, 2), "5:edge-1#2:77");
  EXPECT_EQ(GetClientIDInternal(d, 0), "5:77:0");
  EXPECT_EQ(GetClientIDInternal(d, 2), "5:77:2");
  TestDevice odd(5, 77, "a:b#c");
  EXPECT_EQ(GetClientIDExternal(odd, 0), "5:a:b#c:77");
}

class FakeConn : public handoff::RelayConn {
 public:
  explicit FakeConn(std::string a) : a_(std::move(a)) {}
  std::string RemoteAddr() const override { return a_; }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string a_;
};

TEST(Handoff, GateAndTables) {
  handoff::Registry r;
  r.Init(&quiet, "1:p:2", false);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    auto [handed, closing] = r.Wait("NewForwarder");
    EXPECT_FALSE(handed);
    EXPECT_FALSE(closing);
    returned = true;
  });
  // The waiter is inside Wait, held by the closed gate.
  bool held = false;
  for (int i = 0; i < 1000 && !held; i++) {
    held = r.Waiting() == 1;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held) << "Wait did not hold its caller";
  EXPECT_FALSE(returned.load()) << "Wait returned before NoHandoff";
  r.NoHandoff();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(r.Wait("again").first);

  TestDevice d(5, 77, "edge");
  EXPECT_EQ(r.SetFlowType(d, "ipfix", true).message(),
            "Handoff: SetFlowType: device not registered: 5:77:0");
  EXPECT_EQ(r.SetTcpDest(d, nullptr, "h", "s").message(), "Handoff: SetTcpDest: sink is nil");
  FailPair fp1, fp2;
  fp1.MapKey = "first";
  fp1.Data = "bytes";
  fp2.MapKey = "second";
  r.AddDevice(d, fp1);
  r.AddDevice(d, fp2);
  EXPECT_EQ(r.Devices(), 1u);
  auto cur = r.Current("5:77:0");
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Fp.MapKey, "second");
  EXPECT_TRUE(cur->Fp.Data.empty());
  EXPECT_FALSE(r.SetFlowType(d, "ipfix", true));
  EXPECT_FALSE(r.SetDestHost(d, "127.0.0.1:40010"));
  EXPECT_EQ(r.Current("5:77:0")->FlowType, "ipfix");
  r.RemoveDevice("5:77:0");
  EXPECT_EQ(r.Devices(), 0u);

  auto c1 = std::make_shared<FakeConn>("10.0.0.1:5");
  auto c2 = std::make_shared<FakeConn>("10.0.0.1:5");
  EXPECT_EQ(r.AddTcp(c1), "10.0.0.1:5");
  EXPECT_EQ(r.AddTcp(c2), "10.0.0.1:5");
  EXPECT_EQ(r.TcpConns(), 1u);
  r.DelTcp("10.0.0.1:5");
  EXPECT_EQ(r.TcpConns(), 0u);

  // The hand-over table is empty in this system.
  EXPECT_FALSE(r.FlowType(d).found);
  EXPECT_FALSE(r.TcpDest(d).first);
  runtime::BlockingQueue<FailPair> unknowns(10);
  r.RestartDevices(unknowns, nullptr);
  EXPECT_EQ(unknowns.Size(), 0u);
}

}  // namespace
}  // namespace flx::proxy
