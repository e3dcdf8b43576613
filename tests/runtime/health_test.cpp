#include "runtime/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback.h"

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

// Sends `req`, optionally closes the sending side, and reads the answer to its end.
std::string ask(int port, const std::string& req, bool close_write) {
  return testsupport::AskLoopback(port, req, close_write);
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A loopback port reserved for this test (none other binds it meanwhile).
int freePort() { return flx::testsupport::FreeLoopbackPort(SOCK_STREAM); }

// One health port on a thread of its own, stopped when the fixture ends.
class HealthPort {
 public:
  HealthPort(StatusReport status, HandleCmd cmd, HealthOptions opts = {},
             std::string host = "127.0.0.1:0") {
    opts.startup_delay = opts.clock ? opts.startup_delay : Duration::zero();
    // Short waits unless the test chose its own.
    if (opts.first_byte_wait == HealthOptions{}.first_byte_wait) opts.first_byte_wait = 100ms;
    if (opts.line_wait == HealthOptions{}.line_wait) opts.line_wait = 300ms;
    thread_ = std::jthread([=, this](std::stop_token st) mutable {
      opts.stop = st;
      opts.on_listening = [this](const std::string& a) { bound_.set_value(a); };
      result_ = RunWithListener(PlainTcpListen, host, status, cmd, log_, opts);
    });
  }
  // The bound port, or -1 when the port did not come up within a few seconds.
  int Port() {
    auto f = bound_.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return -1;
    return portOf(f.get());
  }
  void Stop() { thread_.request_stop(); }
  Error Join() {
    thread_.join();
    return result_;
  }

 private:
  Logger log_{Level::Off};
  std::promise<std::string> bound_;
  Error result_;
  std::jthread thread_;
};

TEST(HealthPort, LineHandling) {
  HealthPort hp([] { return std::string("GOOD\nstatus text\n"); },
                [](std::string_view line) { return "CMD[" + std::string(line) + "]"; });
  int port = hp.Port();
  ASSERT_GT(port, 0);
  const std::string status = "GOOD\nstatus text\n";
  struct Case {
    std::string name, request;
    bool close_write;
    std::string want;
  } cases[] = {
      {"nothing sent", "", false, status},
      {"peer closes without sending", "", true, status},
      {"status and line feed", "status\n", false, status},
      {"status, CR and LF", "status\r\n", false, status},
      {"status, then sending side closed", "status", true, status},
      {"status, then silence", "status", false, status},
      {"status and more lines", "status\nsecond\n", false, status},
      {"capitals are a command", "STATUS\n", false, "CMD[STATUS]"},
      {"trailing blank is a command", "status \n", false, "CMD[status ]"},
      {"empty line is a command", "\n", false, "CMD[]"},
      {"CR alone stays in the line", "reload\r", true, "CMD[reload\r]"},
      {"300 bytes without LF", std::string(300, 'a'), false, "CMD[" + std::string(200, 'a') + "]"},
      {"LF beyond 200 bytes", std::string(250, 'b') + "\n", false,
       "CMD[" + std::string(200, 'b') + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(port, c.request, c.close_write), c.want) << c.name;
}

TEST(HealthPort, DefaultAnswersWithoutCallbacks) {
  HealthPort hp(nullptr, nullptr);
  int port = hp.Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(ask(port, "", false), "GOOD\n");
  EXPECT_EQ(ask(port, "status\n", false), "GOOD\n");
  EXPECT_EQ(ask(port, "\n", false), "Unknown command: \n");
  EXPECT_EQ(ask(port, "reload\n", false), "Unknown command: reload\n");
}

TEST(HealthPort, SilentPeersDoNotHoldOthersBack) {
  // Each silent peer may hold its own connection for the whole line wait; the others are
  // answered meanwhile.
  HealthOptions opts;
  opts.line_wait = 60s;
  int calls = 0;
  HealthPort hp([&calls] { return "GOOD\nstatus " + std::to_string(++calls) + "\n"; },
                [](std::string_view line) { return "CMD[" + std::string(line) + "]"; }, opts);
  int port = hp.Port();
  ASSERT_GT(port, 0);
  std::vector<int> silent;
  for (int i = 0; i < 5; i++) {
    int fd = testsupport::DialLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "s", 1, MSG_NOSIGNAL), 1);
    silent.push_back(fd);
  }
  EXPECT_EQ(ask(port, "status\n", false), "GOOD\nstatus 1\n");
  EXPECT_EQ(ask(port, "reload\n", false), "CMD[reload]");
  EXPECT_EQ(ask(port, "status\n", false), "GOOD\nstatus 2\n");
  // The silent peers are still waiting; each gets the answer to what it sent once it ends.
  for (int fd : silent) {
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "CMD[s]");
    ::close(fd);
  }
}

TEST(HealthPort, ACrowdOfOneBytePeersCostsAStatusRequestNothing) {
  // Up to a thousand peers each send one byte and go silent, with a line wait far longer than the
  // test: had they to reach their deadlines, the status request behind them would not be answered.
  // Each new connection closes the oldest one still waiting instead.
  HealthOptions opts;
  opts.line_wait = 10min;
  HealthPort hp([] { return std::string("GOOD\nstatus\n"); }, nullptr, opts);
  int port = hp.Port();
  ASSERT_GT(port, 0);
  struct Peers {
    std::vector<int> fds;
    ~Peers() {
      for (int fd : fds) ::close(fd);  // lets the port's readers end before it stops
    }
  } peers;
  // Our ends and the port's (at most 64 open) must fit the process's descriptors.
  const int crowd = int(std::min<size_t>(1000, testsupport::RaiseOpenFileLimit(1200) - 200));
  ASSERT_GT(crowd, 128) << "too few descriptors for the crowd";
  for (int i = 0; i < crowd; i++) {
    int fd = testsupport::DialLoopback(port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, "s", 1, MSG_NOSIGNAL), 1);
    peers.fds.push_back(fd);
  }
  int fd = testsupport::DialLoopback(port);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};  // a bound on the wait only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, "status\n", 7, MSG_NOSIGNAL), 7);
  std::string answer;
  char buf[256];
  for (int i = 0; i < 100; i++) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(answer, "GOOD\nstatus\n");
  // The first peer was closed unanswered (the end of its stream, no bytes).
  ssize_t n = ::recv(peers.fds[0], buf, sizeof buf, 0);
  EXPECT_EQ(n, 0);
}

// A health port without callbacks on a free loopback port, waiting out its start-up delay on a
// manual clock.
struct DelayedHealthPort {
  static HealthOptions onClock(Clock* clock) {
    HealthOptions opts;
    opts.clock = clock;
    return opts;
  }
  ManualClock clock;
  const int port = freePort();
  HealthPort hp{nullptr, nullptr, onClock(&clock), "127.0.0.1:" + std::to_string(port)};
};

TEST(HealthPort, AbsentDuringStartupDelay) {
  DelayedHealthPort d;
  ASSERT_GT(d.port, 0);
  ASSERT_TRUE(d.clock.WaitForSleepers(1));
  EXPECT_EQ(ask(d.port, "status\n", false), "<refused>");
  d.clock.Advance(9s);
  EXPECT_EQ(ask(d.port, "status\n", false), "<refused>");
  d.clock.Advance(1s);
  ASSERT_EQ(d.hp.Port(), d.port);
  EXPECT_EQ(ask(d.port, "status\n", false), "GOOD\n");
}

// What one recv on fd brings within a few seconds: the bytes, "<end>" for the end of the stream
// with none, "<nothing>" when the wait runs out or the read fails.
std::string readOnce(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n == 0) return "<end>";
  if (n < 0) return "<nothing>";
  return std::string(buf, size_t(n));
}

// A stop (the entry's, on a fatal error) ends the port at once: nothing listens any more, a peer
// still sending its line is closed unanswered, and an answer being made when the stop comes is
// not sent.
TEST(HealthPort, AStopClosesThePortAndAnswersNothingMore) {
  HealthOptions opts;
  opts.line_wait = 10min;  // a peer that sends part of a line would hold its reader for good
  std::atomic<bool> hold{false};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  HealthPort hp(
      [&] {
        if (hold.exchange(false)) {
          entered.set_value();
          released.wait_for(10s);
        }
        return std::string("GOOD\nstatus\n");
      },
      nullptr, opts);
  int port = hp.Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(ask(port, "status\n", false), "GOOD\nstatus\n");
  struct Peers {
    std::vector<int> fds;
    ~Peers() {
      for (int fd : fds) ::close(fd);  // lets the port's readers end before it is joined
    }
  } peers;
  // One peer sends part of a line and waits; then one asks for the status, which is being made
  // when the stop comes (the port accepts in order, so the first is being read by then).
  const int partial = testsupport::DialLoopback(port);
  ASSERT_GE(partial, 0);
  peers.fds.push_back(partial);
  ASSERT_EQ(::send(partial, "s", 1, MSG_NOSIGNAL), 1);
  hold = true;
  const int asking = testsupport::DialLoopback(port);
  ASSERT_GE(asking, 0);
  peers.fds.push_back(asking);
  ASSERT_EQ(::send(asking, "status\n", 7, MSG_NOSIGNAL), 7);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  hp.Stop();
  std::string closed;
  for (int i = 0; i < 500 && (closed = ask(port, "status\n", false)) != "<refused>"; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, "<refused>") << "the port still listens after its stop";
  release.set_value();
  EXPECT_EQ(readOnce(partial), "<end>");
  EXPECT_EQ(readOnce(asking), "<end>");
  for (int fd : peers.fds) ::close(fd);
  peers.fds.clear();
  EXPECT_TRUE(hp.Join().ok());
}

// Stopped before its start-up delay is over, the port never opens.
TEST(HealthPort, StoppedDuringTheStartupDelayNeverOpens) {
  DelayedHealthPort d;
  ASSERT_GT(d.port, 0);
  ASSERT_TRUE(d.clock.WaitForSleepers(1));
  d.hp.Stop();
  EXPECT_TRUE(d.hp.Join().ok());
  d.clock.Advance(10s);
  EXPECT_EQ(ask(d.port, "status\n", false), "<refused>");
}

TEST(HealthPort, BindFailureReturnsError) {
  auto held = PlainTcpListen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  std::string addr = "127.0.0.1:" + std::to_string(LocalPort(held->get()));
  Logger log(Level::Off);
  HealthOptions opts;
  opts.startup_delay = Duration::zero();
  Error err = flx::runtime::Run(addr, nullptr, nullptr, log, opts);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(RunWithListener(PlainTcpListen, "127.0.0.1", nullptr, nullptr, log, opts).ok());
}

TEST(HealthPort, ProfilingHookGetsItsAddress) {
  auto held = PlainTcpListen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  const std::string taken = "127.0.0.1:" + std::to_string(LocalPort(held->get()));
  std::promise<std::string> called;
  HealthOptions opts;
  opts.pprof_bind_addr = taken;
  opts.start_pprof = [&](const HealthListenFunc& listen, const std::string& a, Logger&,
                         std::stop_token) {
    // The hook binds through the port's own listen function; a failure leaves the port up.
    auto r = listen("tcp", a);
    called.set_value(a + (r.ok() ? " bound" : " failed"));
  };
  HealthPort hp(nullptr, nullptr, opts);
  int port = hp.Port();
  ASSERT_GT(port, 0);
  auto f = called.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), taken + " failed");
  EXPECT_EQ(ask(port, "", false), "GOOD\n");
}

// A port whose accept fails each time (here a socket that never listens, as when the process is
// out of descriptors while a peer waits) logs the failure once a minute, not once each try.
TEST(HealthPort, AcceptFailingAgainAndAgainIsLoggedOnceAMinute) {
  // Counts the waits, so that the test knows each failure has been handled.
  struct CountingClock : ManualClock {
    std::atomic<int> sleeps{0};
    bool SleepUntil(TimePoint when, std::stop_token st) override {
      sleeps++;
      return ManualClock::SleepUntil(when, st);
    }
  } clock;
  HealthOptions opts;
  opts.clock = &clock;
  opts.startup_delay = Duration::zero();
  HealthListenFunc unlistened = [](std::string_view, std::string_view) -> Result<OwnedFd> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("socket");
    return OwnedFd(fd);
  };
  testsupport::LogCapture capture;
  Logger log(Level::Info);
  std::jthread port([&](std::stop_token st) {
    HealthOptions o = opts;
    o.stop = st;
    // Its end is the stop; only the log is looked at.
    RunWithListener(unlistened, "127.0.0.1:0", nullptr, nullptr, log, o).Ignore();
  });
  // Each failed accept waits 10 ms on the clock before the next.
  for (int i = 1; i <= 50; i++) {
    for (int w = 0; w < 10000 && (clock.sleeps.load() < i || clock.Sleepers() < 1); w++)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(clock.sleeps.load(), i);
    clock.Advance(10ms);
  }
  port.request_stop();
  port.join();
  const std::string text = capture.Text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("Error Accepting request", at)) != std::string::npos; at++)
    lines++;
  // The first failure, and the count of the others when the port ends (the last accept may come
  // before or after the stop).
  EXPECT_EQ(lines, 2u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\.\.\. and (\d+) more in the last minute)")))
      << text;
  EXPECT_GE(std::stoi(m[1]), 49) << text;
  EXPECT_LE(std::stoi(m[1]), 50) << text;
}

TEST(GetMemStats, Format) {
  std::regex want(R"(Sys: \d+, HeapSys: \d+, HeapAlloc: \d+, HeapIdle: \d+, HeapReleased: \d+)");
  EXPECT_TRUE(std::regex_match(GetMemStats(), want)) << GetMemStats();
}

}  // namespace
}  // namespace flx::runtime
