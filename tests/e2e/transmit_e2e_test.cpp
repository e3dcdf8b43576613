// The HTTP transmit path end to end: flows from tools/flowgen through the real flxclient to the
// stand-in's flow server while that server fails, refuses, is missing or asks for a client
// certificate. In every case the records sent, the records the server took and the records the
// client counted as refused, given up or dropped add up exactly. Built twice: the test against
// openssl s_server (a peer program) only with FLX_TRANSMIT_PEER_TESTS, the others without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "record/batch.h"
#include "record/flx.h"
#include "runtime/asan.h"
#include "support/loopback.h"
#include "support/peer_harness.h"

namespace flx::e2e {
namespace {

// The client's closing count of what became of its posts.
struct Totals {
  bool found = false;
  bool abandonedFound = false;  // the count of posts abandoned in flight is in the line
  int64_t postsSent = 0, recordsSent = 0, postsRefused = 0, recordsRefused = 0;
  int64_t postsGivenUp = 0, recordsGivenUp = 0, postsDropped = 0, recordsDropped = 0;
  int64_t postsAbandoned = 0, recordsAbandoned = 0;
};

Totals totalsOf(const std::string& log) {
  static const std::regex re(
      R"(HTTP senders for \S+: (\d+) posts sent \((\d+) records\), (\d+) refused \((\d+) records\), )"
      R"((\d+) given up \((\d+) records\), (\d+) dropped \((\d+) records\))"
      R"((, (\d+) abandoned in flight, delivery unknown \((\d+) records\))?)");
  Totals t;
  std::smatch m;
  if (!std::regex_search(log, m, re)) return t;
  t.found = true;
  int64_t* f[] = {&t.postsSent,    &t.recordsSent,    &t.postsRefused, &t.recordsRefused,
                  &t.postsGivenUp, &t.recordsGivenUp, &t.postsDropped, &t.recordsDropped};
  for (int i = 0; i < 8; i++) *f[i] = std::stoll(m[i + 1]);
  if (m[9].matched) {
    t.abandonedFound = true;
    t.postsAbandoned = std::stoll(m[10]);
    t.recordsAbandoned = std::stoll(m[11]);
  }
  return t;
}

// Lines of the log that hold the text.
[[maybe_unused]] int countLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
  return n;
}

// Sends `count` NetFlow v9 flows to the client's port; the flows the generator sent.
int64_t sendFlows(const fs::path& dir, int port, int count) {
  std::string out =
      testsupport::Run({FLX_FLOWGEN_BIN, "-dst=127.0.0.1:" + std::to_string(port), "-proto=v9",
                        "-count=" + std::to_string(count), "-rate=20000", "-json"},
                       dir);
  Json j = Json::parse(out, nullptr, false);
  return j.is_object() ? j.value("flows", int64_t{-1}) : -1;
}

// The records of the flow posts the stand-in took (answered 200), and how many posts it answered
// with the given status.
int64_t recordsTaken(const StandIn& s) {
  int64_t n = 0;
  for (const Json& p : s.FlowPosts()) {
    if (p.value("status", 0) == 200) n += p.value("records", int64_t{0});
  }
  return n;
}
[[maybe_unused]] int postsAnswered(const StandIn& s, int status) {
  int n = 0;
  for (const Json& p : s.FlowPosts()) n += p.value("status", 0) == status;
  return n;
}

// Waits (bounded) until the stand-in has taken n records.
void waitTaken(const StandIn& s, int64_t n) {
  for (int i = 0; i < 300 && recordsTaken(s) < n; i++) std::this_thread::sleep_for(50ms);
}

// A loopback TCP port nothing listens on at the time of asking.
int deadPort() { return testsupport::FreeLoopbackPort(SOCK_STREAM); }

struct Outcome {
  int64_t sent = 0;
  int code = -1;
  Totals totals;
  std::string log;
};

// One client with the flags given: the flows, a pause for the posts, SIGTERM (every queued
// record is posted or counted) and the client's closing counts. `api` answers the device lookup.
[[maybe_unused]] Outcome runClient(const StandIn& api, const fs::path& dir,
                                   const std::vector<std::string>& extra, int flows,
                                   const StandIn* waitFor) {
  Outcome r;
  FlowClient c(api, dir, "v9", extra, false);
  EXPECT_TRUE(c.Ready()) << c.Log();
  if (!c.Ready()) return r;
  r.sent = sendFlows(dir, c.Port(), flows);
  if (waitFor) waitTaken(*waitFor, r.sent);
  // The listener reads what is in its socket: the stop drops what the socket still holds.
  EXPECT_TRUE(testsupport::WaitUdpRead(c.Port())) << c.Log();
  r.code = c.Stop();
  r.log = c.Log();
  r.totals = totalsOf(r.log);
  EXPECT_TRUE(r.totals.found) << r.log;
  return r;
}

class Transmit : public ::testing::Test {
 protected:
  WorkDir dir_{"flx_transmit_e2e"};
};

#ifndef FLX_TRANSMIT_PEER_TESTS
TEST_F(Transmit, RetriedAnswersAreDeliveredAndEveryRecordIsAccountedFor) {
  constexpr int FLOWS = 3000;
  struct Case {
    const char* name;
    std::string status;  // the stand-in's chosen answer
    int answered;        // posts it answers so
    bool someGivenUp;    // the chosen answers outlast a post's tries
  };
  const Case cases[] = {
      {"twenty answers of 500", "-status=flx=500:20", 20, false},
      {"ten answers of 429", "-status=flx=429:10", 10, false},
      {"sixty answers of 503: posts use up their tries", "-status=flx=503:60", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir d("flx_transmit_case");
    StandIn s(d.path, StandInSetup{.extra = {c.status}});
    ASSERT_TRUE(s.Ok());
    // "localhost": no pause between the tries (that is kept for 127.0.0.1).
    const std::string server = "http://localhost:" + std::to_string(s.Port());
    Outcome r = runClient(s, d.path, {"-servers=" + server}, FLOWS, c.someGivenUp ? nullptr : &s);
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.sent, FLOWS);
    EXPECT_EQ(postsAnswered(s, std::stoi(c.status.substr(c.status.find('=', 8) + 1))), c.answered);
    const int64_t taken = recordsTaken(s);
    EXPECT_EQ(r.totals.recordsSent, taken);
    EXPECT_EQ(taken + r.totals.recordsRefused + r.totals.recordsGivenUp + r.totals.recordsDropped,
              r.sent);
    if (c.someGivenUp) {
      // 60 failed tries use up at least one post's 30 (two, unless posts were tried at once).
      EXPECT_GE(r.totals.postsGivenUp, 1);
      EXPECT_LE(r.totals.postsGivenUp, 2);
      EXPECT_EQ(countLines(r.log, "Giving up on a post to http://localhost:"), 1);
    } else {
      EXPECT_EQ(taken, r.sent);
      EXPECT_EQ(r.totals.postsGivenUp, 0);
    }
    // Each failure kind is logged once an outage, however many tries failed: a post that
    // succeeds meanwhile on another sender ends the outage ("Succeeding again") and the next
    // failure is logged anew.
    const int outages = 1 + countLines(r.log, "Succeeding again to ");
    EXPECT_LE(countLines(r.log, "Error Posting to "), outages);
    EXPECT_LE(countLines(r.log, "Retry Posting to "), outages);
  }
}

// A 429 with a Retry-After: the post is tried again only once that wait has passed (the
// stand-in marks a post that comes sooner as early), and every record arrives.
TEST_F(Transmit, RetryAfterOfA429IsWaitedFor) {
  constexpr int FLOWS = 1000;
  StandIn s(dir_.path, StandInSetup{.extra = {"-status=flx=429:3", "-retry_after=1"}});
  ASSERT_TRUE(s.Ok());
  const std::string server = "http://localhost:" + std::to_string(s.Port());
  Outcome r = runClient(s, dir_.path, {"-servers=" + server, "-num_http_send=1"}, FLOWS, &s);
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.sent, FLOWS);
  EXPECT_EQ(postsAnswered(s, 429), 3);
  for (const Json& p : s.FlowPosts()) EXPECT_FALSE(p.value("early", true)) << p.dump();
  EXPECT_EQ(recordsTaken(s), r.sent);
  EXPECT_EQ(r.totals.postsGivenUp, 0);
}

// A stop while the flow server is gone, too slow or refusing with 429: the client gives up on
// what it could not deliver within the stop bound (15 s in test builds, 30 s otherwise), counts
// and logs it and exits 0, instead of spending every queued post's tries (minutes) first.
TEST_F(Transmit, StopIsBoundedWhenTheFlowServerIsGoneSlowOrRefusing) {
  constexpr int FLOWS = 2000;
  struct Case {
    const char* name;
    std::vector<std::string> flowFlags;  // the flow server's
    bool gone;                           // stopped before the client starts
    int abandoned;  // posts in flight at the stop (the server has them whole, no answer yet)
  };
  const Case cases[] = {
      {"the flow server stopped", {}, true, 0},
      {"the flow server answers after two minutes", {"-delay=flx=120000"}, false, 1},
      {"the flow server answers 429 with Retry-After 2",
       {"-status=flx=429", "-retry_after=2"},
       false,
       0},
  };
  StandIn api(dir_.path);
  ASSERT_TRUE(api.Ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir d("flx_transmit_stop");
    StandIn flow(d.path, StandInSetup{.extra = c.flowFlags});
    ASSERT_TRUE(flow.Ok());
    if (c.gone) ASSERT_EQ(flow.Stop(), 0);
    // 127.0.0.1, one post worker and a batch every 100 ms: posts queue up behind the failing one.
    FlowClient client(api, d.path, "v9",
                      {"-servers=" + flow.Url(), "-num_http_send=1", "-dump=100"}, false);
    ASSERT_TRUE(client.Ready()) << client.Log();
    const int64_t sent = sendFlows(d.path, client.Port(), FLOWS);
    ASSERT_EQ(sent, FLOWS);
    ASSERT_TRUE(testsupport::WaitUdpRead(client.Port())) << client.Log();
    if (c.gone) {
      // A post has used up its tries: the ones queued behind it would take minutes more.
      ASSERT_TRUE(client.WaitLog("Giving up on a post to " + flow.Url(), 90s)) << client.Log();
    }
    const int code = client.Stop(90s);
    const std::string log = client.Log();
    ASSERT_EQ(code, 0) << log;
    EXPECT_EQ(countLines(log, "Stop bound of 15s reached"), 1) << log;
    std::smatch m;
    static const std::regex given(
        R"(Gave up on (\d+) posts \((\d+) records\) not delivered when sending was stopped)");
    ASSERT_TRUE(std::regex_search(log, m, given)) << log;
    EXPECT_GE(std::stoll(m[1]), 1);
    Totals t = totalsOf(log);
    ASSERT_TRUE(t.found) << log;
    EXPECT_LE(std::stoll(m[2]), t.recordsGivenUp);
    EXPECT_EQ(recordsTaken(flow), 0);
    // A post the slow server holds at the stop is abandoned in flight, not given up.
    EXPECT_EQ(t.postsAbandoned, c.abandoned);
    EXPECT_EQ(t.recordsRefused + t.recordsGivenUp + t.recordsDropped + t.recordsAbandoned, sent);
  }
}

// A post the flow server holds past the stop bound and then takes: the client cannot know
// whether it was delivered, so it is counted apart from the given-up posts ("abandoned in flight,
// delivery unknown"). The generator's flows are then exactly the records answered, refused,
// given up, dropped and abandoned; the server took the answered ones and the abandoned one.
TEST_F(Transmit, PostHeldPastTheStopBoundIsCountedApartFromTheGivenUp) {
  constexpr int FLOWS = 2000;
  StandIn api(dir_.path);
  ASSERT_TRUE(api.Ok());
  // The first post that holds records is answered after 20 s: past the stop bound (15 s in test
  // builds). Empty batches posted at dump ticks before the flows come are answered at once.
  WorkDir flowDir("flx_transmit_held");
  StandIn flow(flowDir.path,
               StandInSetup{.extra = {"-delay=flx=20000:1", "-overrides_with_records=1"}});
  ASSERT_TRUE(flow.Ok());
  FlowClient client(api, dir_.path, "v9",
                    {"-servers=" + flow.Url(), "-num_http_send=1", "-dump=100"}, false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  const int64_t sent = sendFlows(dir_.path, client.Port(), FLOWS);
  ASSERT_EQ(sent, FLOWS);
  ASSERT_TRUE(testsupport::WaitUdpRead(client.Port())) << client.Log();
  const int code = client.Stop(90s);
  const std::string log = client.Log();
  ASSERT_EQ(code, 0) << log;
  EXPECT_EQ(countLines(log, "Stop bound of 15s reached"), 1) << log;
  const Totals t = totalsOf(log);
  ASSERT_TRUE(t.found) << log;
  ASSERT_TRUE(t.abandonedFound) << log;
  EXPECT_EQ(t.postsAbandoned, 1) << log;
  EXPECT_GT(t.recordsAbandoned, 0);
  EXPECT_EQ(countLines(log, "Abandoned a post to " + flow.Url() + "/flx in flight"), 1) << log;
  static const std::regex stopLine(
      R"(Gave up on (\d+) posts \((\d+) records\) not delivered when sending was stopped; )"
      R"((\d+) posts \((\d+) records\) abandoned in flight, delivery unknown)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, stopLine)) << log;
  EXPECT_EQ(std::stoll(m[3]), t.postsAbandoned);
  EXPECT_EQ(std::stoll(m[4]), t.recordsAbandoned);
  EXPECT_EQ(
      t.recordsSent + t.recordsRefused + t.recordsGivenUp + t.recordsDropped + t.recordsAbandoned,
      sent);
  // The server takes the held post once its 20 s are up.
  waitTaken(flow, t.recordsSent + t.recordsAbandoned);
  EXPECT_EQ(recordsTaken(flow), t.recordsSent + t.recordsAbandoned);
}

TEST_F(Transmit, PostsToAMissingServerAreGivenUpAndCounted) {
  constexpr int FLOWS = 2000;
  StandIn s(dir_.path);
  ASSERT_TRUE(s.Ok());
  const std::string dead = "http://localhost:" + std::to_string(deadPort());
  Outcome r =
      runClient(s, dir_.path,
                {"-servers=http://localhost:" + std::to_string(s.Port()) + "," + dead}, FLOWS, &s);
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.sent, FLOWS);
  // Every batch goes to both servers: the stand-in took every record, the missing server's
  // copies were all given up (or dropped when its queue was full) and counted.
  EXPECT_EQ(recordsTaken(s), r.sent);
  EXPECT_EQ(r.totals.recordsSent, r.sent);
  EXPECT_EQ(r.totals.recordsGivenUp + r.totals.recordsDropped, r.sent);
  EXPECT_EQ(r.totals.recordsRefused, 0);
  EXPECT_GT(r.totals.postsGivenUp, 0);
  EXPECT_LE(countLines(r.log, "Error Posting to "), 1);
  EXPECT_EQ(countLines(r.log, "Giving up on a post to " + dead), 1);
}

TEST_F(Transmit, PasswordOfAServerUrlIsNeverShown) {
  StandIn s(dir_.path);
  ASSERT_TRUE(s.Ok());
  const std::string server = "http://flx:pw-secret@localhost:" + std::to_string(s.Port());
  // A metrics URL with a password and a token (nothing listens there).
  const std::string metrics = "http://met:met-secret@127.0.0.1:1/write?db=x&token=met-token";
  FlowClient c(s, dir_.path, "v9",
               {"-servers=" + server, "-metrics=" + metrics, "-healthcheck=127.0.0.1"}, true);
  ASSERT_TRUE(c.Ready()) << c.Log();
  ASSERT_EQ(sendFlows(dir_.path, c.Port(), 100), 100);
  waitTaken(s, 100);
  std::string status;
  for (int i = 0; i < 100 && status.rfind("GOOD", 0) != 0; i++) {
    status = testsupport::AskLoopback(c.Port() + 1, "status\n");
    if (status.rfind("GOOD", 0) != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status.find("Sending To: http://flx:xxxxx@localhost:"), std::string::npos) << status;
  EXPECT_NE(status.find("* HTTP posts: sent "), std::string::npos) << status;
  EXPECT_EQ(status.find("pw-secret"), std::string::npos) << status;
  std::string cmdline = Slurp("/proc/" + std::to_string(c.Pid()) + "/cmdline");
  for (const char* secret : {"pw-secret", "met-secret", "met-token"})
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  EXPECT_EQ(c.Stop(), 0);
  std::string log = c.Log();
  for (const char* secret : {"pw-secret", "met-secret", "met-token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  EXPECT_NE(log.find("Setting metrics: http://met:xxxxx@127.0.0.1:1/write?db=x&token=xxxxx"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("New HTTP sender connection on http://flx:xxxxx@localhost:"),
            std::string::npos);
  EXPECT_NE(log.find("Sending over http to [http://flx:xxxxx@localhost:"), std::string::npos);
  EXPECT_EQ(recordsTaken(s), 100);
}

// ---- the mvflow listener under hostile senders ----

// The process's peak resident memory in KiB (VmHWM); -1 when unknown.
int64_t peakKiB(pid_t pid) {
  std::string st = Slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = st.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(st.c_str() + at + 6);
}

// An mvflow post's body: the 80-byte batch header and n records (source ports 1..n).
std::string mvflowBody(int n) {
  std::vector<record::Record> recs;
  for (int i = 1; i <= n; i++) {
    recs.push_back(record::NewFLX());
    recs.back().SetL4SrcPort(uint32_t(i));
    recs.back().SetInBytes(100);
    recs.back().SetInPkts(1);
  }
  std::vector<record::FLX> handles(recs.begin(), recs.end());
  std::string body(80, '\0');
  record::BatchWriter().Pack(handles, &body, true);
  return body;
}

// Sends the request head, then (from a thread of its own) keeps sending `stream` up to `limit`
// bytes while the answer is read; the answer's head.
std::string sendWhileReading(int port, const std::string& head, const std::string& stream,
                             size_t limit) {
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return "<refused>";
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (size_t sent = 0; sent < limit && !stop.load(); sent += stream.size()) {
      if (::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::string answer = testsupport::ReadAnswerHead(fd);
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return answer.substr(0, answer.find("\r\n\r\n"));
}

TEST_F(Transmit, MvflowListenerHoldsItsCapsAgainstHostileSenders) {
  StandIn s(dir_.path);
  ASSERT_TRUE(s.Ok());
  FlowClient c(s, dir_.path, "mvflow", {}, false);
  ASSERT_TRUE(c.Ready()) << c.Log();
  const std::string target = "/flx?sender_id=" + c.ClientId();
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: h\r\n";

  // 256 MiB in chunks: refused once the 16 MiB cap is passed, never held.
  std::string chunk = "100000\r\n" + std::string(1 << 20, '\0') + "\r\n";
  std::string answer = sendWhileReading(c.Port(), head + "Transfer-Encoding: chunked\r\n\r\n",
                                        chunk, size_t{256} << 20);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  // A compressed body that would unpack to 256 MiB: refused unread.
  answer =
      sendWhileReading(c.Port(), head + "Content-Encoding: gzip\r\nContent-Length: 300000\r\n\r\n",
                       std::string(300000, '\x1f'), 300000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 415 ", 0), 0u) << answer;

  // Fifty peers trickling a request a byte at a time; a device's post is served meanwhile.
  std::vector<int> slow;
  for (int i = 0; i < 50; i++) {
    int fd = testsupport::DialLoopback(c.Port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < 300 && !stop.load(); i++) {
      for (int fd : slow) (void)::send(fd, &head[std::min(i, head.size() - 1)], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string body = mvflowBody(10);
  answer = testsupport::AskLoopback(c.Port(),
                                    head + "Connection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body,
                                    true);
  stop.store(true);
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nGOOD\n"), std::string::npos) << answer;

  // Memory stayed far below what the refused bodies would have taken.
  const int64_t peak = peakKiB(c.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024) << "peak resident memory in KiB";
  EXPECT_EQ(c.Stop(), 0);
  const std::string log = c.Log();
  EXPECT_EQ(countLines(log, "Refusing an HTTP request from 127.0.0.1:"), 2) << log;
  // The records posted are the records the flow server took.
  waitTaken(s, 10);
  EXPECT_EQ(recordsTaken(s), 10);
}

// The process's resident memory in KiB (VmRSS); -1 when unknown.
int64_t residentKiB(pid_t pid) {
  std::string st = Slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = st.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atoll(st.c_str() + at + 6);
}

// One peer posting a large body on its own connection: it sends the head and all but the last
// byte of the body (so the request never completes) while it reads what the server answers.
struct LargeBodyPeer {
  std::atomic<bool> answered{false}, allSent{false};
  std::string answer;
  std::thread th;
  int fd = -1;
  void Start(int port, const std::string& head, size_t bodyBytes, const std::atomic<bool>& stop) {
    fd = testsupport::DialLoopback(port);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    th = std::thread([this, head, bodyBytes, &stop] {
      static const std::string piece(1 << 20, 'x');
      size_t headSent = 0, bodySent = 0;
      const size_t want = bodyBytes - 1;
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (!stop.load() && std::chrono::steady_clock::now() < until) {
        const bool more = bodySent < want;
        pollfd p{fd, short(POLLIN | (more ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0) break;
        if (p.revents & POLLIN) {
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          answer.append(buf, size_t(n));
          if (answer.find("\r\n\r\n") != std::string::npos) {
            answered.store(true);
            break;
          }
        }
        if (more && (p.revents & POLLOUT)) {
          ssize_t n;
          if (headSent < head.size()) {
            n = ::send(fd, head.data() + headSent, head.size() - headSent, MSG_NOSIGNAL);
            if (n > 0) headSent += size_t(n);
          } else {
            n = ::send(fd, piece.data(), std::min(piece.size(), want - bodySent), MSG_NOSIGNAL);
            if (n > 0) bodySent += size_t(n);
            if (bodySent == want) allSent.store(true);
          }
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
      }
    });
  }
  void Close() {
    if (th.joinable()) th.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Sixty-four peers that each send all but the last byte of a 15 MiB body: the listener holds at
// most its room for bodies (64 MiB in all), answers the bodies that find no room 503 and counts
// them, gives the memory back once the peers are gone, and still takes a device's post.
TEST_F(Transmit, MvflowListenerBoundsTheBodiesAllConnectionsHold) {
  StandIn s(dir_.path);
  ASSERT_TRUE(s.Ok());
  FlowClient c(s, dir_.path, "mvflow", {"-healthcheck=127.0.0.1"}, false);
  ASSERT_TRUE(c.Ready()) << c.Log();
  const int64_t before = residentKiB(c.Pid());
  ASSERT_GT(before, 0);
  constexpr int PEERS = 64;
  constexpr size_t BODY = size_t{15} << 20;
  const std::string head = "POST /flx?sender_id=" + c.ClientId() +
                           " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(BODY) +
                           "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<LargeBodyPeer>> peers;
  for (int i = 0; i < PEERS; i++) {
    peers.push_back(std::make_unique<LargeBodyPeer>());
    peers.back()->Start(c.Port(), head, BODY, stop);
    ASSERT_GE(peers.back()->fd, 0);
  }
  // Every peer either sent its body or was answered (bounded).
  auto settled = [&] {
    int n = 0;
    for (auto& p : peers) n += p->answered.load() || p->allSent.load();
    return n;
  };
  for (int i = 0; i < 1200 && settled() < PEERS; i++) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // what was sent has reached the listener
  const int64_t held = residentKiB(c.Pid());
  int refused = 0;
  for (auto& p : peers) {
    if (!p->answered.load()) continue;
    EXPECT_EQ(p->answer.rfind("HTTP/1.1 503 ", 0), 0u) << p->answer;
    refused++;
  }
  EXPECT_EQ(settled(), PEERS);
  // 64 MiB of room takes four of the bodies; the others were refused.
  EXPECT_EQ(refused, PEERS - 4);
  RecordProperty("resident_kib_before", std::to_string(before));
  RecordProperty("resident_kib_held", std::to_string(held));
  EXPECT_LT(held - before, 128 * 1024)
      << "resident KiB while the bodies are held, " << before << " before";
  std::string status = testsupport::AskLoopback(c.Port() + 1, "status\n");
  EXPECT_NE(status.find(" HttpBodiesFullRefusals=" + std::to_string(refused)), std::string::npos)
      << status;

  // The peers go: the memory of their bodies is given back. The last body goes a while after the
  // others, once the listener had handed back what they held: what it held is given back too.
  stop.store(true);
  LargeBodyPeer* last = nullptr;
  for (auto& p : peers) {
    if (last == nullptr && !p->answered.load()) {
      last = p.get();
      continue;
    }
    p->Close();
  }
  std::this_thread::sleep_for(1500ms);
  if (last != nullptr) last->Close();
  // A sanitized client keeps the freed bodies in the address sanitizer's quarantine (up to
  // 256 MiB) rather than giving them back: there the bound is not checked (see the skip below).
  int64_t after = residentKiB(c.Pid());
  for (int i = 0; i < 200 && !FLX_ASAN && after - before >= 16 * 1024; i++) {
    std::this_thread::sleep_for(50ms);
    after = residentKiB(c.Pid());
  }
  RecordProperty("resident_kib_after", std::to_string(after));
  if (!FLX_ASAN)
    EXPECT_LT(after - before, 16 * 1024)
        << "resident KiB after the peers closed, " << before << " before";

  // A device's post is taken as before.
  const std::string body = mvflowBody(10);
  std::string answer = testsupport::AskLoopback(
      c.Port(),
      "POST /flx?sender_id=" + c.ClientId() + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      true);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(c.Stop(), 0);
  const std::string log = c.Log();
  EXPECT_EQ(countLines(log, "request bodies at their memory cap"), 1) << log;
  waitTaken(s, 10);
  EXPECT_EQ(recordsTaken(s), 10);
  if (FLX_ASAN)
    GTEST_SKIP() << "the memory given back was not checked: the address sanitizer's quarantine "
                    "keeps freed blocks";
}

#endif

// ---- TLS: a private CA, a server certificate and a client certificate made for the run ----

struct Certs {
  fs::path ca, serverCert, serverKey, clientCert, clientKey;
  bool ok = false;
};

Certs makeCerts(const fs::path& dir) {
  Certs c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "client.pem",
          dir / "client.key"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testsupport::Run(args, dir);
  };
  const std::string ec = "-pkeyopt";
  run({"req", "-x509", "-newkey", "ec", ec, "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "ca.key").string(), "-out", c.ca.string(), "-days", "2", "-subj", "/CN=flx test CA"});
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  auto leaf = [&](const fs::path& key, const fs::path& cert, const char* cn, bool server) {
    fs::path csr = cert.string() + ".csr";
    run({"req", "-newkey", "ec", ec, "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key.string(), "-out", csr.string(), "-subj", std::string("/CN=") + cn});
    std::vector<std::string> sign = {"x509",
                                     "-req",
                                     "-in",
                                     csr.string(),
                                     "-CA",
                                     c.ca.string(),
                                     "-CAkey",
                                     (dir / "ca.key").string(),
                                     "-CAcreateserial",
                                     "-out",
                                     cert.string(),
                                     "-days",
                                     "2"};
    if (server) sign.insert(sign.end(), {"-extfile", (dir / "server.ext").string()});
    run(sign);
  };
  leaf(c.serverKey, c.serverCert, "localhost", true);
  leaf(c.clientKey, c.clientCert, "flx client", false);
  c.ok = fs::exists(c.ca) && fs::exists(c.serverCert) && fs::exists(c.clientCert) &&
         fs::exists(c.clientKey);
  return c;
}

// The certificates of the run and the stand-in that answers the device lookup (over HTTP).
class TransmitTls : public Transmit {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    certs_ = makeCerts(dir_.path);
    ASSERT_TRUE(certs_.ok);
    api_.emplace(dir_.path);
    ASSERT_TRUE(api_->Ok());
  }
  // The client's flags for the flow server on the port, with or without the TLS files.
  std::vector<std::string> clientFlags(int port, bool withTls) const {
    std::vector<std::string> f = {"-servers=https://localhost:" + std::to_string(port)};
    if (withTls) {
      f.insert(f.end(), {"-tls_cert_file=" + certs_.clientCert.string(),
                         "-tls_key_file=" + certs_.clientKey.string(),
                         "-tls_ca_file=" + certs_.ca.string()});
    }
    return f;
  }
  struct Case {
    const char* name;
    bool withTls;
  };
  static constexpr Case CASES[] = {{"with the certificate flags", true}, {"without them", false}};

  Certs certs_;
  std::optional<StandIn> api_;
};

#ifndef FLX_TRANSMIT_PEER_TESTS
TEST_F(TransmitTls, ClientCertificateAndPrivateCaReachThePosts) {
  constexpr int FLOWS = 2000;
  const Certs& certs = certs_;
  const StandIn& api = *api_;
  for (Case c : CASES) {
    SCOPED_TRACE(c.name);
    WorkDir d("flx_transmit_tls");
    // The flow server: HTTPS with a certificate of the private CA, and clients must show one.
    StandIn flow(d.path, StandInSetup{.extra = {"-tls_cert=" + certs.serverCert.string(),
                                                "-tls_key=" + certs.serverKey.string(),
                                                "-tls_client_ca=" + certs.ca.string()}});
    ASSERT_TRUE(flow.Ok());
    Outcome r = runClient(api, d.path, clientFlags(flow.Port(), c.withTls), FLOWS,
                          c.withTls ? &flow : nullptr);
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.sent, FLOWS);
    const int64_t taken = recordsTaken(flow);
    EXPECT_EQ(r.totals.recordsSent, taken);
    EXPECT_EQ(taken + r.totals.recordsGivenUp + r.totals.recordsDropped, r.sent);
    if (c.withTls) {
      EXPECT_EQ(taken, r.sent);
      EXPECT_EQ(r.totals.postsGivenUp, 0);
      EXPECT_NE(r.log.find("Loaded x509 cert from " + certs.clientCert.string()),
                std::string::npos);
    } else {
      EXPECT_EQ(taken, 0);
      EXPECT_GT(r.totals.postsGivenUp, 0);
    }
  }
}

#else

// openssl s_server asks for a client certificate (-Verify 1) and prints what it received; it
// does not answer HTTP, so the post it shows is left unanswered and the client is killed.
TEST_F(TransmitTls, OpensslServerSeesTheClientCertificate) {
  const Certs& certs = certs_;
  for (Case c : CASES) {
    SCOPED_TRACE(c.name);
    WorkDir d("flx_transmit_ssrv");
    int port = deadPort();
    ASSERT_GT(port, 0);
    // s_server ends at the end of its input: a pipe the test holds open for the run.
    fs::path in = d.path / "in.fifo";
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    Program srv({"/bin/sh", "-c",
                 "exec /usr/bin/openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                     " -cert " + certs.serverCert.string() + " -key " + certs.serverKey.string() +
                     " -CAfile " + certs.ca.string() + " -Verify 1 -naccept 1 < " + in.string()},
                {}, d.path / "s_server.log");
    int fd = ::open(in.c_str(), O_WRONLY);  // lets the shell's open of the pipe go through
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(srv.WaitLog("ACCEPT", 10s)) << srv.Log();
    FlowClient client(*api_, d.path, "v9", clientFlags(port, c.withTls), false);
    ASSERT_TRUE(client.Ready()) << client.Log();
    if (c.withTls) {
      // The handshake passed with the client's certificate and the batch post arrived.
      EXPECT_TRUE(srv.WaitLog("POST /flx?run_check=0&sender_id=", 20s)) << srv.Log();
      std::string log = srv.Log();
      EXPECT_NE(log.find("subject=CN = flx client"), std::string::npos) << log;
      EXPECT_NE(log.find("Content-Type: application/flx"), std::string::npos) << log;
    } else {
      // The client does not trust the server's private CA: no request reaches it.
      EXPECT_TRUE(client.WaitLog("Retry Posting to https://localhost:", 20s)) << client.Log();
      EXPECT_EQ(srv.Log().find("POST /flx"), std::string::npos) << srv.Log();
    }
    ::close(fd);
  }
}

#endif

}  // namespace
}  // namespace flx::e2e
