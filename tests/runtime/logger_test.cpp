#include "runtime/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/log_limit.h"

extern char** environ;

namespace flx::runtime {
namespace {

using namespace std::chrono_literals;

// --- the syslog child ---------------------------------------------------------------------
// The test binary runs itself again with FLX_LOGGER_SYSLOG_CHILD set. Before any test runs, the
// child moves into a mount namespace of its own, puts a fresh /dev there with a datagram socket
// at /dev/log, logs through the syslog output, and prints each record it receives followed by a
// 0x1e byte. Exit code 3: no namespace here.
int syslogChild() {
  if (unshare(CLONE_NEWNS) != 0) return 3;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) return 3;
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;

  LogToStdout(false);
  if (SetLogName("flxtest")) return 5;
  Logger l(Level::Debug);
  l.Infof(LOG_PREFIX, "hello %d\n\n", 7);
  l.Errorf("(x) ", "%s", std::string("no\0cut\r\x1b[2J", 11));
  l.Warnf(LOG_PREFIX, "%s", "100%d");
  l.Debugf("", "last");
  Drain();
  for (int i = 0; i < 4; i++) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return 6;
    char buf[2048];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0) return 7;
    if (write(STDOUT_FILENO, buf, n) != n || write(STDOUT_FILENO, "\x1e", 1) != 1) return 8;
  }
  return 0;
}

const int SYSLOG_CHILD = [] {
  if (getenv("FLX_LOGGER_SYSLOG_CHILD") != nullptr) _exit(syslogChild());
  return 0;
}();

// Runs the syslog child; its exit code and standard output.
std::pair<int, std::string> runSyslogChild() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<std::string> env{"FLX_LOGGER_SYSLOG_CHILD=1"};
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; i++) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(LoggerSyslog, RecordsReachTheSystemLog) {
  auto [code, out] = runSyslogChild();
  if (code == 3) GTEST_SKIP() << "no mount namespace for a private /dev/log here";
  ASSERT_EQ(code, 0) << out;
  std::vector<std::string> recs;
  for (size_t at = 0, end; (end = out.find('\x1e', at)) != std::string::npos; at = end + 1) {
    recs.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(recs.size(), 4u) << out;
  struct Case {
    std::string priority, tail;
  };
  // Priority is severity + facility user; the text keeps its trailing line feeds and has every
  // other control byte escaped (a zero byte does not cut it).
  const Case want[] = {
      {"<14>", "[Info] [FLX] hello 7\n\n"},
      {"<11>", "[Error] (x) no\\x00cut\\x0d\\x1b[2J"},
      {"<12>", "[Warn] [FLX] 100%d"},
      {"<15>", "[Debug] last"},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(recs[i]);
    EXPECT_EQ(recs[i].rfind(want[i].priority, 0), 0u);
    EXPECT_NE(recs[i].find(" flxtest["), std::string::npos);
    ASSERT_GE(recs[i].size(), want[i].tail.size());
    EXPECT_EQ(recs[i].substr(recs[i].size() - want[i].tail.size()), want[i].tail);
  }
}

TEST(LoggerSyslog, PriorityIsSeverityPlusFacilityUser) {
  struct Case {
    Level level;
    int priority;
  };
  const Case cases[] = {{Level::Off, 15},   {Level::Panic, 11}, {Level::Error, 11},
                        {Level::Warn, 12},  {Level::Info, 14},  {Level::Debug, 15},
                        {Level::Access, 14}};
  for (const auto& c : cases) EXPECT_EQ(logdetail::SyslogPriority(c.level), c.priority);
}

// --- standard output ----------------------------------------------------------------------

// Redirects file descriptor 1 into a pipe until Finish, which drains the log and returns what
// reached it. Meant for small outputs (below the pipe's buffer).
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    if (pipe2(fds_, O_CLOEXEC) != 0) abort();
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutCapture() { Finish(); }
  std::string Finish() {
    if (saved_ < 0) return out_;
    Drain();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
    char buf[4096];
    for (int i = 0; i < 100000; i++) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, n);
    }
    close(fds_[0]);
    return out_;
  }

 private:
  int fds_[2];
  int saved_ = -1;
  std::string out_;
};

// The level tags of the captured lines, in order.
std::string tagsOf(const std::string& out) {
  std::string tags;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    size_t open = line.find("[42]");
    size_t close = line.find("] ", open + 4);
    if (open == std::string::npos || close == std::string::npos) continue;
    tags += line.substr(open + 4, close + 2 - open - 4);
  }
  return tags;
}

class LoggerStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    LogToStdout(true);
    ASSERT_FALSE(SetLogName("prog [7:dev:9] [42]"));
    Drain();
  }
  void TearDown() override { SetLogClock(nullptr); }

  // 2026-12-15T12:00:00 UTC
  static TimePoint noon() { return TimePoint(std::chrono::seconds(1797336000)); }
};

TEST_F(LoggerStdout, LineFormat) {
  ManualClock clock(noon() + 999900us);
  SetLogClock(&clock);
  StdoutCapture cap;
  Logger l;
  l.Infof(LOG_PREFIX, "hello %s %d", "world", 5);
  clock.Advance(2s);  // the stamp is the moment of queueing
  l.Warnf("(masker) ", "ends in line feeds\n\n\n");
  l.Errorf("", "%s", std::string("zero\0byte", 9));
  l.Errorf("", "Unknown cmd %s", "a\nfake line\r\x1b[31mred\x7f\tend");
  EXPECT_EQ(l.Write("an Error here"), 13u);
  l.Write("Warn: careful");
  l.Write("plain text\n");
  EXPECT_EQ(cap.Finish(),
            "2026-12-15T12:00:00.999 prog [7:dev:9] [42][Info] [FLX] hello world 5\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Warn] (masker) ends in line feeds\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Error] zero\\x00byte\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Error] Unknown cmd "
            "a\\x0afake line\\x0d\\x1b[31mred\\x7f\\x09end\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Error] an Error here\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Warn] Warn: careful\n"
            "2026-12-15T12:00:02.999 prog [7:dev:9] [42][Info] plain text\n");
}

TEST_F(LoggerStdout, ConfiguredLevelFiltersLines) {
  struct Case {
    std::string word;
    std::string want;  // the tags that pass, in call order
  };
  const Case cases[] = {
      {"off", "[Access] "},
      {"panic", "[Panic] [Access] "},
      {"error", "[Panic] [Error] [Access] "},
      {"warn", "[Panic] [Error] [Warn] [Access] "},
      {"info", "[Panic] [Error] [Warn] [Info] [Access] "},
      {"debug", "[Panic] [Error] [Warn] [Info] [Debug] [Access] "},
      {"access", "[Access] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Level level;
    ASSERT_TRUE(ParseLevel(c.word, &level));
    Logger l(level);
    StdoutCapture cap;
    l.Printf(Level::Off, "", "x");
    l.Panicf("", "x");
    l.Errorf("", "x");
    l.Warnf("", "x");
    l.Infof("", "x");
    l.Debugf("", "x");
    l.Accessf("", "x");
    EXPECT_EQ(tagsOf(cap.Finish()), c.want);
  }
}

TEST_F(LoggerStdout, AccessSampling) {
  struct Case {
    uint64_t sample;
    std::string want;
  };
  const Case cases[] = {{1, "123456789"}, {3, "369"}, {0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    Logger l(Level::Off);
    l.SetAccessLogSample(c.sample);
    StdoutCapture cap;
    for (int i = 1; i <= 9; i++) l.Accessf("", "#%d", i);
    std::string out = cap.Finish(), got;
    for (size_t at = 0; (at = out.find('#', at)) != std::string::npos; at++) got += out[at + 1];
    EXPECT_EQ(got, c.want);
  }
}

struct Throws {};
void GoFormat(std::string&, const Throws&, const FmtSpec&) { throw std::runtime_error("boom"); }

TEST_F(LoggerStdout, FormattingFailureLosesOnlyThatMessage) {
  StdoutCapture cap;
  Logger l;
  uint64_t dropped = DroppedMessages();
  l.Infof("", "a %v", Throws{});
  l.Infof("", "b");
  std::string out = cap.Finish();
  EXPECT_EQ(out.find("a "), std::string::npos);
  EXPECT_NE(out.find("[Info] b\n"), std::string::npos);
  EXPECT_EQ(DroppedMessages(), dropped);
}

TEST(LoggerLine, TimeStampIsLocalAndTruncated) {
  setenv("TZ", "EST5", 1);  // five hours west of UTC, no daylight saving
  tzset();
  struct Case {
    TimePoint t;
    std::string want;
  };
  const TimePoint noon(std::chrono::seconds(1797336000));
  const Case cases[] = {
      {noon + 999999us, "2026-12-15T07:00:00.999 n[Info] x\n"},
      {noon + 1ms, "2026-12-15T07:00:00.001 n[Info] x\n"},
      {TimePoint(std::chrono::seconds(0)) - 1ms, "1969-12-31T18:59:59.999 n[Info] x\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    logdetail::AppendStdoutLine(line, c.t, "n", "[Info] x\n\n");
    EXPECT_EQ(line, c.want);
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LoggerLevels, NamesAndWords) {
  struct Case {
    Level level;
    std::string_view name, word;
  };
  const Case cases[] = {{Level::Off, "Off", "off"},         {Level::Panic, "Panic", "panic"},
                        {Level::Error, "Error", "error"},   {Level::Warn, "Warn", "warn"},
                        {Level::Info, "Info", "info"},      {Level::Debug, "Debug", "debug"},
                        {Level::Access, "Access", "access"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelString(c.level), c.name);
    Level got = Level::Off;
    EXPECT_TRUE(ParseLevel(c.word, &got));
    EXPECT_EQ(got, c.level);
  }
  Level got;
  EXPECT_FALSE(ParseLevel("Info", &got));
  EXPECT_FALSE(ParseLevel("trace", &got));
  EXPECT_EQ(LevelString(static_cast<Level>(9)), "");
}

// The writer is held up by a pipe nobody reads; the pool fills, the next call is dropped at once,
// and once output moves again calls are queued again.
TEST_F(LoggerStdout, FullPoolDropsAndRecovers) {
  Drain();
  fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);

  Logger l;
  const uint64_t dropped = DroppedMessages();
  l.Infof("", "%s", std::string(64 * 1024, 'x'));  // the writer blocks inside this line
  for (size_t i = 1; i < LOG_SLOTS; i++) l.Infof("", "m%d", i);
  const uint64_t afterFill = DroppedMessages();
  l.Infof("", "dropped");
  const uint64_t afterFull = DroppedMessages();
  const bool drainedEarly = DrainFor(50ms);
  std::stop_source cancelled;
  cancelled.request_stop();
  const Error ctxErr = DrainContext(cancelled.get_token());

  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (int i = 0; i < 1000000; i++) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
  });
  Drain();
  l.Infof("", "after");
  Drain();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  EXPECT_EQ(afterFill, dropped);
  EXPECT_EQ(afterFull, dropped + 1);
  EXPECT_FALSE(drainedEarly);
  EXPECT_EQ(ctxErr.message(), "context canceled");
  EXPECT_NE(out.find("[Info] m10239\n"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("[Info] after\n"), std::string::npos);
  EXPECT_TRUE(DrainFor(0s));  // nothing pending: at once
}

// A burst of huge lines (a peer's megabyte name quoted whole) is written, and each slot gives its
// grown buffer back afterwards: what the pool keeps may grow by a bounded buffer per slot used,
// not by the burst.
TEST_F(LoggerStdout, SlotsGiveBackBuffersGrownByHugeLines) {
  Drain();
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  Logger l;
  const size_t before = LogSlotBytes();
  const std::string huge(1 << 20, 'n');
  constexpr size_t BURST = 16;
  for (size_t i = 0; i < BURST; i++) l.Infof("", "refused %s", huge);
  Drain();
  const size_t after = LogSlotBytes();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  EXPECT_LE(after, before + BURST * LOG_SLOT_KEEP_BYTES)
      << "bytes kept before " << before << ", after " << after;
}

TEST_F(LoggerStdout, ManyThreadsLogEveryLineWhole) {
  StdoutCapture cap;
  Logger l;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&l, t] {
        for (int i = 0; i < 500; i++) l.Infof("", "t%d-%d", t, i);
      });
    }
  }
  std::string out = cap.Finish();
  for (int t = 0; t < 4; t++) {
    size_t last = 0;
    for (int i = 0; i < 500; i += 97) {  // each thread's lines appear, in its own order
      size_t at = out.find(Sprintf("[Info] t%d-%d\n", t, i));
      ASSERT_NE(at, std::string::npos) << t << " " << i;
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

// ---- LimitedLog: a line a peer can repeat, the first of a minute and then the count ----

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineFunc Func() {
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
  Lines out;
  ManualClock clock;
  LimitedLog l(out.Func(), 1, &clock);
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
    ManualClock clock;
    {
      LimitedLog l(out.Func(), c.burst, &clock);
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

// A log that ends within its minute (its component stopped) tells what it held back: the count
// of the last minute is not lost with it.
TEST(LimitedLog, AnEndedLogTellsWhatItHeldBack) {
  Lines out;
  ManualClock clock;
  {
    LimitedLog l(out.Func(), 1, &clock);
    for (int i = 0; i < 4; i++) l.Logf("[FLX] ", "refused %d", i);
  }
  {
    LimitedLog quiet(out.Func(), 1, &clock);
    quiet.Logf("[FLX] ", "alone");
  }
  EXPECT_EQ(out.Get(), (std::vector<std::string>{
                           "[FLX] refused 0", "[FLX] refused 0 ... and 3 more in the last minute",
                           "[FLX] alone"}));
}

// Without further occurrences and without Flush, the summary thread writes the count once the
// window has ended.
TEST(LimitedLog, TheSummaryThreadWritesTheCount) {
  Lines out;
  ManualClock clock;
  LimitedLog l(out.Func(), 1, &clock);
  for (int i = 0; i < 50; i++) l.Logf("", "refused %d", i);
  clock.Advance(61s);
  for (int i = 0; i < 1000 && out.Get().size() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.Get(), (std::vector<std::string>{"refused 0",
                                                 "refused 0 ... and 49 more in the last minute"}));
}

// A Flush that comes while the summary thread writes the count returns once it is written, so
// that its caller finds the count there (as a test, or an owner about to stop, reads it).
TEST(LimitedLog, FlushReturnsOnceTheSummaryIsWritten) {
  Lines out;
  std::atomic<bool> writing{false};
  const LineFunc record = out.Func();
  ManualClock clock;
  LimitedLog l(
      [&](std::string_view prefix, std::string_view text) {
        if (text.find("more in the last minute") != std::string_view::npos) {
          writing = true;
          std::this_thread::sleep_for(300ms);  // the summary thread is slow to write it
        }
        record(prefix, text);
      },
      1, &clock);
  for (int i = 0; i < 5; i++) l.Logf("", "refused %d", i);
  clock.Advance(61s);
  for (int i = 0; i < 1000 && !writing; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writing);
  l.Flush();
  EXPECT_EQ(out.Get(),
            (std::vector<std::string>{"refused 0", "refused 0 ... and 4 more in the last minute"}));
}

TEST(LimitedLog, ConcurrentOccurrencesAndDestruction) {
  Lines out;
  ManualClock clock;
  {
    LimitedLog l(out.Func(), 2, &clock);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
      ts.emplace_back([&] {
        for (int i = 0; i < 500; i++) l.Logf("", "closed at once");
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(out.Get().size(), 2u);
    EXPECT_EQ(l.Held(), 3998);
    EXPECT_EQ(l.Total(), 4000);
  }  // destroyed while the summary thread watches it: its count is told
  EXPECT_EQ(out.Get().back(), "closed at once ... and 3998 more in the last minute");
  // Others made and destroyed while it runs, each telling the one it held back.
  for (int i = 0; i < 20; i++) {
    LimitedLog l(out.Func(), 1, &clock);
    l.Logf("", "a");
    l.Logf("", "b");
  }
  EXPECT_EQ(out.Get().size(), 3u + 20 * 2);
}

// One limit per format: a peer flooding one line does not silence the others.
TEST(LimitedLog, ASetLimitsEachFormatOnItsOwn) {
  ManualClock clock;
  Logger log(Level::Info);
  Drain();
  testing::internal::CaptureStdout();
  LogToStdout(true);
  LimitedLogSet set(log, &clock);
  for (int i = 0; i < 100; i++) {
    set.Logf(Level::Info, "[T] ", "incoming: %v", i);
    set.Logf(Level::Error, "[T] ", "options failure: %v", i);
    set.Logf(Level::Debug, "[T] ", "hidden: %v", i);  // below the logger's level
  }
  clock.Advance(60s);
  set.Flush();
  Drain();
  const std::string text = testing::internal::GetCapturedStdout();
  for (const char* want : {"[Info] [T] incoming: 0\n", "[Error] [T] options failure: 0\n",
                           "[Info] [T] incoming: 0 ... and 99 more in the last minute\n",
                           "[Error] [T] options failure: 0 ... and 99 more in the last minute\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;
}

// Lines of a function that logs through the logger it is given: each to the logger of its call,
// the minute's summary with the next occurrence after it.
TEST(LimitedLog, LinesGoToTheLoggerOfTheirCall) {
  ManualClock clock;
  Logger info(Level::Info), off(Level::Off);
  Drain();
  testing::internal::CaptureStdout();
  LogToStdout(true);
  LimitedLines lines(&clock);
  for (int i = 0; i < 50; i++) lines.Logf(info, Level::Warn, "[T] ", "lookup of %d failed", i);
  lines.Logf(off, Level::Warn, "[T] ", "hidden %d", 1);  // its logger writes nothing
  clock.Advance(61s);
  lines.Logf(info, Level::Warn, "[T] ", "lookup of %d failed", 50);
  Drain();
  const std::string text = testing::internal::GetCapturedStdout();
  std::vector<std::string> got;
  for (size_t at = text.find("[Warn] "); at != std::string::npos; at = text.find("[Warn] ", at + 1))
    got.push_back(text.substr(at, text.find('\n', at) - at));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[Warn] [T] lookup of 0 failed",
                     "[Warn] [T] lookup of 0 failed ... and 49 more in the last minute",
                     "[Warn] [T] lookup of 50 failed"}))
      << text;
}

}  // namespace
}  // namespace flx::runtime
