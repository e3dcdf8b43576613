// The feed connection against a fake BGP proxy on loopback: both line forms, VRF and labelled
// entries, withdrawals, a line that does not expand, undecodable, empty and over-long lines, a
// dropped connection, a proxy that is not there, and Close; log lines that quote long input cut,
// the paced reconnects of a proxy that ends every session at once (on a manual clock), and what
// a long line costs in bytes searched and memory held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bgp_test_util.h"
#include "enrich/bgp/bgp.h"
#include "runtime/clock.h"
#include "support/log_capture.h"

namespace flx::enrich::bgp {
namespace {

using namespace testutil;

using namespace std::chrono_literals;

// Waits up to limit for cond.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::array<uint8_t, 4> v4(uint32_t a) {
  return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
}

TEST(BGPFeed, AppliesLinesAndRebuildsOnEveryFailure) {
  FakeProxy proxy;
  FeedOptions o;
  o.maxLine = 4096;
  o.stableSession = 0s;  // every session counts as lasting: each rebuild reconnects at once
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 65001, proxy.addr(), o);
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  send(c, line(R"({"attribute":{"as-path":[1,2,3]},
      "announce":{"ipv4 unicast":{"10.9.0.1":["1.0.0.0/8","2.0.0.0/8"]}}})"));
  // The older form, split across two writes.
  std::string old = line(R"({"announce":{"ipv4 unicast":{"10.9.0.2":{"3.0.0.0/8":{}}}},
      "withdraw":{"ipv4 unicast":{"2.0.0.0/8":null}}})");
  send(c, old.substr(0, 30));
  send(c, old.substr(30));
  // VRF and labelled content in one line: the VRF update only.
  send(c, line(R"({"announce":{"ipv4 mpls-vpn":{"10.9.0.3":[{"nlri":"20.0.0.0/8","rd":"1:2"}]},
      "ipv4 nlri-mpls":{"10.9.0.3":[{"nlri":"30.0.0.0/8","label":[[77]]}]}}})"));
  send(
      c,
      line(
          R"({"announce":{"ipv4 nlri-mpls":{"10.9.0.3":[{"nlri":"40.0.0.0/8","label":[[88]]}]}}})"));
  // No neighbour address: dropped, the connection stays.
  send(
      c,
      R"({"neighbor":{"message":{"update":{"announce":{"ipv4 unicast":{"1.1.1.1":["5.0.0.0/8"]}}}}}})"
      "\n");
  send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["6.0.0.0/8"]}}})"));
  ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == 6; }));
  EXPECT_EQ(b->Routes(), 3);  // 1, 3 and 6.0.0.0/8
  EXPECT_EQ(b->LookupRoute(v4(0x01020304))->route->AsPath, "1 2 3");
  EXPECT_EQ(b->LookupRoute(v4(0x03020304))->route->AsPath, "65001");
  EXPECT_FALSE(b->LookupRoute(v4(0x02020304)));
  EXPECT_FALSE(b->LookupRoute(v4(0x05020304)));
  EXPECT_EQ(b->VrfRoutes(), 1);
  EXPECT_EQ(b->SrRoutes(), 1);
  EXPECT_EQ(b->LookupSid(0x28000001), std::optional<uint32_t>(88));
  EXPECT_FALSE(b->LookupSid(0x1e000001));
  EXPECT_EQ(b->Feed.unexpandable.load(), 1u);
  EXPECT_EQ(b->Feed.connects.load(), 1u);
  EXPECT_EQ(b->Stats.errors.load(), 0u);

  struct Failure {
    std::string name;
    std::string bytes;  // sent after one good line
    bool drop;          // close the connection after the bytes
    std::atomic<uint64_t> FeedStats::*counter;
  };
  std::vector<Failure> failures = {
      {"empty line", "\n", false, &FeedStats::undecodable},
      {"undecodable line", "{\"neighbor\":\n", false, &FeedStats::undecodable},
      {"over-long line", std::string(5000, ' '), false, &FeedStats::overlong},
      {"over-long line with its newline", std::string(5000, ' ') + "\n", false,
       &FeedStats::overlong},
      {"dropped connection", "", true, &FeedStats::rebuilds},
  };
  for (size_t i = 0; i < failures.size(); i++) {
    const auto& f = failures[i];
    uint64_t before = (b->Feed.*f.counter).load();
    uint64_t lines = b->Feed.lines.load();
    send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["7.0.0.0/8"]}}})"));
    ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == lines + 1; })) << f.name;
    EXPECT_TRUE(b->LookupRoute(v4(0x07000001))) << f.name;
    send(c, f.bytes);
    if (f.drop) close(c);
    int next = proxy.Accept();  // the rebuild reconnects at once
    ASSERT_GE(next, 0) << f.name;
    if (!f.drop) close(c);
    c = next;
    EXPECT_TRUE(waitFor([&] { return b->Feed.rebuilds.load() == i + 1; })) << f.name;
    EXPECT_GT((b->Feed.*f.counter).load(), before) << f.name;
    EXPECT_EQ(b->Routes(), 0) << f.name;
    EXPECT_EQ(b->VrfRoutes(), 0) << f.name;
    EXPECT_EQ(b->SrRoutes(), 0) << f.name;
  }
  EXPECT_EQ(b->Stats.errors.load(), 4u);  // the dropped connection is no error
  // A stop keeps the tables.
  send(c, line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["8.0.0.0/8"]}}})"));
  ASSERT_TRUE(waitFor([&] { return b->Routes() == 1; }));
  b->Close();
  EXPECT_EQ(b->Routes(), 1);
  close(c);
}

TEST(BGPFeed, UnreachableProxyWaitsAndCloseEndsTheWait) {
  int port;
  {
    FakeProxy gone;
    port = gone.port;
  }
  FeedOptions o;
  o.retryWait = std::chrono::hours(1);
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 1, "127.0.0.1:" + std::to_string(port), o);
  ASSERT_TRUE(waitFor([&] { return b->Feed.connectFailures.load() == 1; }));
  b->Close();  // returns at once, not after the hour
  EXPECT_EQ(b->Feed.connects.load(), 0u);
  EXPECT_EQ(b->Feed.connectFailures.load(), 1u);
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(BGPFeed, LogLinesQuoteLongInputCut) {
  const std::string big(1 << 20, '9');
  // Not expandable (the route distinguisher's error quotes it, and the advert is the line),
  // refused entries (logged with the prefix, its error and the line), and undecodable.
  const std::string undecodable = R"({"neighbor":")" + big + "\n";
  const std::string badRD =
      line(R"({"announce":{"ipv4 mpls-vpn":{"10.9.0.3":[{"nlri":"20.0.0.0/8","rd":"1:)" + big +
           R"("}]}}})");
  const std::string badPrefixes =
      line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":[")" + big + R"(","x)" + big + R"("]}}})");
  const std::string badLabels = line(R"({"announce":{"ipv4 nlri-mpls":{"10.9.0.3":[{"nlri":")" +
                                     big + R"(","label":[[1]]}]}}})");

  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  FakeProxy proxy;
  FeedOptions o;
  o.maxLine = 8u << 20;
  auto b = BGP::OpenBGP(log, nullptr, nullptr, 1, proxy.addr(), o);
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  send(c, badRD + badPrefixes + badLabels);
  ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == 3; }, 60s));  // megabytes of lines
  send(c, undecodable);
  int next = proxy.Accept();
  ASSERT_GE(next, 0);
  b->Close();
  close(c);
  close(next);

  const std::string text = cap.Text();
  EXPECT_EQ(countOf(text, "route advert error:"), 2u);
  EXPECT_EQ(countOf(text, ", advert:{\"neighbor\""), 1u);
  // Three refused entries, one line: the first of the minute (with the prefix, its error and the
  // line); the others are counted for the minute's summary.
  EXPECT_EQ(countOf(text, "route invalid subnet"), 1u);
  EXPECT_EQ(countOf(text, "closing bgp session"), 1u);
  // The cut texts say how long they were: the line and the route distinguisher's error.
  EXPECT_NE(text.find("... (" + std::to_string(badRD.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(text.find("... (1048576 bytes)"), std::string::npos);  // a refused prefix
  for (const std::string& l : logLines(text)) {
    // Each quoted text is at most its cut and the note of its length.
    EXPECT_LT(l.size(), 4 * (LOG_QUOTE_BYTES + 32)) << l.substr(0, 200);
  }
}

// A feed whose every line carries refused entries, withdrawals of routes it never announced and
// adverts that do not expand: the session goes on, and each kind of line is logged once a minute
// with the count, not once a route.
TEST(BGPFeed, RouteErrorsOnEveryLineAreLoggedOnceAMinute) {
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  FakeProxy proxy;
  auto b = BGP::OpenBGP(log, nullptr, nullptr, 1, proxy.addr(), FeedOptions{});
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  constexpr int N = 200;
  std::string lines;
  for (int i = 0; i < N; i++) {
    lines += line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["no-prefix-)" + std::to_string(i) +
                  R"("]}}})");
    lines +=
        line(R"({"announce":{"ipv4 mpls-vpn":{"10.9.0.3":[{"nlri":"20.0.0.0/8","rd":"x"}]}}})");
  }
  send(c, lines);
  ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == uint64_t(2 * N); }));
  b->Close();
  close(c);
  const std::string text = cap.Text();
  // The first of each; a run slow enough to pass a minute adds a summary each.
  for (const char* what : {"route invalid subnet", "route advert error:"}) {
    EXPECT_GE(countOf(text, what), 1u) << what << text;
    EXPECT_LE(countOf(text, what), 2u) << what;
  }
}

TEST(BGPFeed, ReconnectPauseDoublesUpToItsBound) {
  FeedOptions o;
  o.pauseFirst = 1s;
  o.pauseMax = 60s;
  const std::pair<uint64_t, std::chrono::nanoseconds> cases[] = {
      {0, 0s}, {1, 0s}, {2, 1s}, {3, 2s}, {4, 4s}, {7, 32s}, {8, 60s}, {9, 60s}, {1000, 60s},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(ReconnectPause(n, o), want) << n;
}

// A proxy that ends every session with an undecodable line: the first reconnect is at once, the
// next ones wait 1, 2, 4, 4 s of the manual clock (no connect before), the storm is logged once;
// a session that lasts ends it and the next rebuild reconnects at once again.
TEST(BGPFeed, ShortSessionsInARowArePacedAndLoggedOnce) {
  testsupport::LogCapture cap;
  runtime::Logger log(runtime::Level::Info);
  runtime::ManualClock clock;
  FakeProxy proxy;
  FeedOptions o;
  o.clock = &clock;
  o.pauseFirst = 1s;
  o.pauseMax = 4s;
  o.stableSession = 30s;
  auto b = BGP::OpenBGP(log, nullptr, nullptr, 1, proxy.addr(), o);
  auto refuse = [&] {
    int c = proxy.Accept();
    if (c < 0) return false;
    send(c, "\n");
    close(c);
    return true;
  };
  ASSERT_TRUE(refuse());
  ASSERT_TRUE(refuse());  // at once: the clock has not moved
  for (auto pause : {1000ms, 2000ms, 4000ms, 4000ms}) {
    ASSERT_TRUE(clock.WaitForSleepers(1)) << "no pause before connect " << b->Feed.connects;
    clock.Advance(pause - 1ms);
    EXPECT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(proxy.Pending()) << pause.count();
    clock.Advance(1ms);
    ASSERT_TRUE(refuse()) << pause.count();
  }
  EXPECT_TRUE(waitFor([&] { return b->Feed.connects.load() == 6; }));
  // A session that lasts: its rebuild reconnects at once, and so does the next short one's.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(b->Feed.pausedReconnects.load(), 5u);
  clock.Advance(4s);
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(waitFor([&] { return b->Feed.connects.load() == 7; }));  // its start is taken
  clock.Advance(30s);
  send(c, "\n");
  ASSERT_TRUE(refuse());
  close(c);
  c = proxy.Accept();  // after the first short session since the storm: at once
  ASSERT_GE(c, 0);
  EXPECT_EQ(b->Feed.pausedReconnects.load(), 5u);
  EXPECT_TRUE(waitFor([&] { return b->Feed.shortSessions.load() == 7; }));
  b->Close();
  close(c);
  const std::string text = cap.Text();
  EXPECT_EQ(countOf(text, "ended 2 sessions in a row within 30s of connecting"), 1u);
  EXPECT_EQ(countOf(text, "reconnect storm over after 6 short sessions"), 1u);
  // The lines of the sessions within the storm are detail.
  EXPECT_EQ(countOf(text, "rebuilding bgp RIB"), 3u);
}

// Bytes written to c in writes of at most 64 KiB; false when the peer stopped reading.
bool sendChunked(int c, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(c, s.data() + off, std::min<size_t>(65536, s.size() - off), MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// A long line (a full table: 200 000 prefixes, 3.4 MB) read in 64 KiB pieces: every byte is
// searched for a line end once, not once per read that follows it.
TEST(BGPFeed, ALongLineIsSearchedOnce) {
  FakeProxy proxy;
  FeedOptions o;
  o.maxLine = 8u << 20;
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 1, proxy.addr(), o);
  std::string prefixes;
  for (uint32_t i = 0; i < 200000; i++) {
    prefixes += (i ? ",\"" : "\"") + std::to_string(10 + (i >> 16)) + "." +
                std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24\"";
  }
  const std::string full = line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":[)" + prefixes + "]}}}");
  const std::string next = line(R"({"announce":{"ipv4 unicast":{"10.9.0.1":["1.0.0.0/8"]}}})");
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(sendChunked(c, full + next));
  // Decoding the table's 200 000 prefixes takes seconds in a sanitized build on a busy machine.
  ASSERT_TRUE(waitFor([&] { return b->Feed.lines.load() == 2; }, 120s))
      << b->Feed.lines << " lines, " << b->Feed.searchedBytes << " of " << full.size() + next.size()
      << " bytes searched, " << b->Feed.undecodable << " undecodable";
  EXPECT_EQ(b->Routes(), 200001);
  EXPECT_EQ(b->Feed.searchedBytes.load(), full.size() + next.size());
  b->Close();
  close(c);
}

// The peak resident set of the process, after resetting it to the current set; 0 when the
// kernel does not let it be reset.
size_t peakRssBytes(bool reset) {
  if (reset) {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    if (!f) return 0;
  }
  std::ifstream st("/proc/self/status");
  for (std::string l; std::getline(st, l);) {
    if (l.starts_with("VmHWM:")) return size_t(std::stoull(l.substr(6))) * 1024;
  }
  return 0;
}

// A 70 MiB line without an end, against the 64 MiB cap: refused, and while it was read the
// process held no more than the cap beside what it held before (the buffer was never copied
// into a larger one).
TEST(BGPFeed, ALineOverTheCapIsRefusedWithinTheCap) {
  FakeProxy proxy;
  FeedOptions o;  // the 64 MiB cap
  auto b = BGP::OpenBGP(quiet(), nullptr, nullptr, 1, proxy.addr(), o);
  int c = proxy.Accept();
  ASSERT_GE(c, 0);
  const std::string chunk(1 << 20, ' ');
  const size_t before = peakRssBytes(true);
  if (before == 0) GTEST_SKIP() << "the peak resident set cannot be reset here";
  std::thread writer([&] {
    for (int i = 0; i < 70 && sendChunked(c, chunk); i++) {
    }
  });
  ASSERT_TRUE(waitFor([&] { return b->Feed.overlong.load() == 1; }));
  const size_t peak = peakRssBytes(false);
  writer.join();
  // Beside the cap: the writer's chunk, thread stacks and, in a sanitizer build, the shadow of
  // the buffer (an eighth of it). A buffer copied into a doubled one grows by twice the cap.
  EXPECT_LE(peak - before, o.maxLine + (16u << 20)) << "peak grew by " << (peak - before);
  b->Close();
  close(c);
}

}  // namespace
}  // namespace flx::enrich::bgp
