// The HTTP senders against a real HTTP server on loopback.
#include "client/transmit/http_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "flow_server_util.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "support/log_capture.h"

namespace flx::client::transmit {
namespace {

using testutil::FlowServer;

std::shared_ptr<const Transport> testTransport() {
  auto tr = std::make_shared<Transport>();
  tr->retryPauseFirst = runtime::Duration(0);  // tries back to back
  tr->requestTimeout = std::chrono::seconds(20);
  return tr;
}

FLXHttpPost post(const std::string& url, std::string body = "BODY") {
  FLXHttpPost p;
  p.Data = std::make_shared<const std::string>(std::move(body));
  p.ContentType = "application/flx";
  p.Url = url;
  p.SenderId = "1234:edge-router:5678";
  return p;
}

// One sender running in a thread of its own for the test's lifetime.
struct Sender {
  PostQueue reqs{POST_QUEUE_LEN};
  std::stop_source stop;
  std::jthread th;
  explicit Sender(const std::string& clientID, int64_t id = 0,
                  std::shared_ptr<const Transport> tr = testTransport()) {
    th = std::jthread([this, clientID, id, tr] {
      SendHttpRequest(stop.get_token(), "client_", id, reqs, tr, runtime::DefaultLogger(),
                      clientID);
    });
  }
  ~Sender() { Finish(); }
  void Finish() {
    reqs.Close();
    if (th.joinable()) th.join();
  }
};

TEST(HttpSend, PostsCarryQueryHeadersAndBody) {
  struct Case {
    const char* name;
    bool email, token;
    uint64_t discarded, total;
    uint32_t shard;
    const char* uaSuffix;
    bool auth;
    const char* discardedHeader;
    const char* shardHeader;
  };
  const Case cases[] = {
      {"both credentials", true, true, 0, 0, 0, " AGENT", true, "", ""},
      {"only the e-mail", true, false, 0, 0, 0, " CLIENT", false, "", ""},
      {"no credentials, counts and shard", false, false, 2, 7, 3, " CLIENT", false, "2/7", "3"},
  };
  FlowServer srv;
  Sender s("1234:edge-router:5678");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLXHttpPost p = post(srv.Base() + "/flx", std::string("\0\x01packed", 8));
    p.ServerId = 2;
    if (c.email) p.UserEmail = std::make_shared<const std::string>("ops@example.com");
    if (c.token) p.UserPassword = std::make_shared<const std::string>("secret-token");
    p.Discarded = c.discarded;
    p.Total = c.total;
    p.ShardNum = c.shard;
    ASSERT_TRUE(s.reqs.Push(p));
    auto r = srv.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/flx?run_check=0&sender_id=1234%3Aedge-router%3A5678&sid=2");
    EXPECT_EQ(r->Header("Content-Type"), "application/flx");
    EXPECT_EQ(r->Header("User-Agent"), UserAgentBase() + ": 1234:edge-router:5678" + c.uaSuffix);
    EXPECT_EQ(r->Has("X-TW-Auth-Email"), c.auth);
    EXPECT_EQ(r->Has("X-TW-Auth-API-Token"), c.auth);
    if (c.auth) {
      EXPECT_EQ(r->Header("X-TW-Auth-Email"), "ops@example.com");
      EXPECT_EQ(r->Header("X-TW-Auth-API-Token"), "secret-token");
    }
    EXPECT_EQ(r->Header("X-TW-Discarded-Flows"), c.discardedHeader);
    EXPECT_EQ(r->Header("X-TW-Shard-Number"), c.shardHeader);
    EXPECT_FALSE(r->Has("Expect"));
    EXPECT_EQ(r->body, std::string("\0\x01packed", 8));
  }
}

std::string uniqueClient(const char* tag) {
  static int n = 0;
  return std::string("1:") + tag + std::to_string(::getpid()) + "n" + std::to_string(n++) + ":2";
}

int64_t meterCount(const std::string& prefix, const std::string& name, const std::string& id) {
  auto m = std::dynamic_pointer_cast<metrics::Meter>(
      metrics::DefaultRegistry().Get(metrics::LogOnceMeterName(prefix, name, id)));
  return m ? m->Count() : 0;
}

TEST(HttpSend, AnswersEndAPostOrAreTriedAgain) {
  // 429 and 5xx: the server could not take it now; the post is tried again, 30 times before the
  // task's first success, then given up and counted. Other answers end the post at once, with
  // neither a repeat nor a followed redirect.
  struct Case {
    int status;
    bool retried;
  };
  const Case cases[] = {{500, true},  {503, true},  {429, true}, {302, false},
                        {400, false}, {404, false}, {200, false}};
  for (Case c : cases) {
    SCOPED_TRACE(c.status);
    FlowServer srv;
    srv.SetStatus(c.status, srv.Base() + "/elsewhere");
    const std::string cid = uniqueClient("answers");
    auto stats = SendStatsFor("client_", cid);
    Sender s(cid);
    FLXHttpPost first = post(srv.Base() + "/flx");
    first.Records = 7;
    ASSERT_TRUE(s.reqs.Push(first));
    FLXHttpPost second = post(srv.Base() + "/flx", "SECOND");
    second.Records = 5;
    ASSERT_TRUE(s.reqs.Push(second));
    const int firstTries = c.retried ? 30 : 1;
    for (int i = 0; i < firstTries; i++) {
      auto r = srv.Next();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->body, "BODY") << i;
    }
    auto r = srv.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/flx");
    EXPECT_EQ(r->body, "SECOND");
    s.Finish();
    // The second post: 30 tries as well, since the task has had no success yet.
    for (int i = 1; c.retried && i < 30; i++) ASSERT_TRUE(srv.Next(std::chrono::milliseconds(100)));
    EXPECT_FALSE(srv.Next(std::chrono::milliseconds(100)));
    const bool ok = c.status < 300, refused = !ok && !c.retried;
    EXPECT_EQ(stats->postsSent, ok ? 2 : 0);
    EXPECT_EQ(stats->recordsSent, ok ? 12 : 0);
    EXPECT_EQ(stats->postsRefused, refused ? 2 : 0);
    EXPECT_EQ(stats->recordsRefused, refused ? 12 : 0);
    EXPECT_EQ(stats->postsGivenUp, c.retried ? 2 : 0);
    EXPECT_EQ(stats->recordsGivenUp, c.retried ? 12 : 0);
    EXPECT_EQ(meterCount("client_", "HttpSenderRecordsGivenUp", cid), c.retried ? 12 : 0);
    EXPECT_EQ(meterCount("client_", "HttpSenderRecordsSent", cid), ok ? 12 : 0);
    // Each failed try is counted under its kind; the lines are logged once.
    EXPECT_EQ(meterCount("client_", "HttpSenderRetries", cid), c.retried ? 2 : 0);
    EXPECT_EQ(meterCount("client_", "HttpSenderPostErrors", cid), c.retried ? 58 : 0);
    EXPECT_EQ(meterCount("client_", "HttpSenderGiveUps", cid), c.retried ? 2 : 0);
    EXPECT_EQ(meterCount("client_", "HttpSenderNon200", cid), refused ? 2 : 0);
  }
}

TEST(HttpSend, PostsAnswered503AreDeliveredByALaterTry) {
  FlowServer srv;
  srv.SetStatus(503, "", 20);
  const std::string cid = uniqueClient("later");
  auto stats = SendStatsFor("client_", cid);
  Sender s(cid);
  FLXHttpPost p = post(srv.Base() + "/flx");
  p.Records = 9;
  ASSERT_TRUE(s.reqs.Push(p));
  s.Finish();
  int requests = 0;
  while (srv.Next(std::chrono::milliseconds(100))) requests++;
  EXPECT_EQ(requests, 21);
  EXPECT_EQ(stats->postsSent, 1);
  EXPECT_EQ(stats->recordsSent, 9);
  EXPECT_EQ(stats->postsGivenUp, 0);
}

// A server that fails once and recovers, post after post: its outages and recoveries are
// logged once a minute (with the count), not once each.
TEST(HttpSend, AFlappingServerIsLoggedOnceAMinute) {
  testsupport::LogCapture cap;
  FlowServer srv;
  const std::string cid = uniqueClient("flapping");
  auto stats = SendStatsFor("client_", cid);
  Sender s(cid);
  constexpr int N = 40;
  for (int i = 0; i < N; i++) {
    srv.SetStatus(503, "", 1);  // this post's first try only
    ASSERT_TRUE(s.reqs.Push(post(srv.Base() + "/flx")));
    ASSERT_TRUE(srv.Next()) << i;
    ASSERT_TRUE(srv.Next()) << i;
  }
  s.Finish();
  EXPECT_EQ(stats->postsSent, N);
  const std::string logs = cap.Text();
  // The first of each; a run slow enough to pass a minute adds a line each.
  for (const char* line : {"Succeeding again to ", "Retry Posting to "}) {
    EXPECT_GE(testsupport::CountOf(logs, line), 1u) << line;
    EXPECT_LE(testsupport::CountOf(logs, line), 2u) << line;
  }
}

TEST(HttpSend, EnvironmentProxyIsNotUsed) {
  FlowServer srv;
  // A proxy that answers nothing; the post reaches the server only when it is ignored.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  Sender s("1:dev:2");
  ASSERT_TRUE(s.reqs.Push(post(srv.Base() + "/flx")));
  auto r = srv.Next();
  unsetenv("http_proxy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/flx");
}

TEST(HttpSend, StuckServerFillsItsQueueAndDropsAreCounted) {
  FlowServer srv;
  srv.Hold();
  const std::string clientID = "77:stuck:9";
  Sender s(clientID, 3);
  ASSERT_TRUE(s.reqs.Push(post(srv.Base() + "/flx")));
  ASSERT_TRUE(srv.Next());  // the posting task is now inside that exchange
  const size_t extra = 4;
  for (size_t i = 0; i < URL_QUEUE_LEN + extra; i++)
    ASSERT_TRUE(s.reqs.Push(post(srv.Base() + "/flx")));
  const std::string name =
      metrics::LogOnceMeterName("client_", "HttpSenderMessagesDropped", clientID + ":3");
  EXPECT_EQ(name, "client_HttpSenderMessagesDropped.77.stuck.9.3");
  int64_t dropped = 0;
  for (int i = 0; i < 500 && dropped < static_cast<int64_t>(extra); i++) {
    if (auto m = std::dynamic_pointer_cast<metrics::Meter>(metrics::DefaultRegistry().Get(name))) {
      dropped = m->Count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dropped, static_cast<int64_t>(extra));
  // Cancelling aborts the exchange in flight and ends the posting task without the queued posts.
  s.stop.request_stop();
  s.Finish();
  srv.Release();
  EXPECT_FALSE(metrics::DefaultRegistry().Get(name));  // unregistered when the sender ends
}

// A sender posts its first URL's posts on its own thread; while that server holds an exchange,
// the sender still hands the posts that come on: a second URL gets its posts at once, and the
// held server's posts wait in their own queue and all follow, in order, once it answers.
TEST(HttpSend, HeldFirstServerHoldsUpNeitherTheQueueNorOtherServers) {
  FlowServer held, other;
  held.Hold();
  Sender s(uniqueClient("twourls"));
  ASSERT_TRUE(s.reqs.Push(post(held.Base() + "/flx", "first")));
  ASSERT_TRUE(held.Next());  // the sender is now inside that exchange
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(s.reqs.Push(post(held.Base() + "/flx", "held" + std::to_string(i))));
    ASSERT_TRUE(s.reqs.Push(post(other.Base() + "/flx", "other" + std::to_string(i))));
  }
  for (int i = 0; i < 3; i++) {
    auto r = other.Next();
    ASSERT_TRUE(r) << "a post for the second server waited for the first one's exchange";
    EXPECT_EQ(r->body, "other" + std::to_string(i));
  }
  for (int i = 0; i < 200 && s.reqs.Size() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.reqs.Size(), 0u);  // the post queue was drained meanwhile
  held.Release();
  for (int i = 0; i < 3; i++) {
    auto r = held.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held" + std::to_string(i));
  }
  s.Finish();
}

// A slow flow server holds a bounded number of body bytes in a client's senders, whatever the
// count of posts or senders: posts past the bound are dropped and counted with their records,
// the bytes of a post are freed once it is done with, and a post larger than the bound alone is
// still sent.
TEST(HttpSend, QueuedBodyBytesAreBounded) {
  FlowServer srv;
  srv.Hold();
  const std::string clientID = uniqueClient("bytes");
  auto tr = std::make_shared<Transport>(*testTransport());
  tr->maxQueuedBytes = 10 << 10;
  Sender s(clientID, 0, tr);
  auto sized = [&](size_t bytes, char c) {
    FLXHttpPost p = post(srv.Base() + "/flx", std::string(bytes, c));
    p.Records = 7;
    return p;
  };
  ASSERT_TRUE(s.reqs.Push(sized(4 << 10, 'a')));
  ASSERT_TRUE(srv.Next());  // in the exchange: its 4 KiB still count
  for (char c = 'b'; c <= 'g'; c++) ASSERT_TRUE(s.reqs.Push(sized(4 << 10, c)));
  std::shared_ptr<SendStats> st = SendStatsFor("client_", clientID);
  for (int i = 0; i < 1000 && st->postsDropped.load() < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st->postsDropped.load(), 5);  // only 'b' found room
  EXPECT_EQ(st->recordsDropped.load(), 35);
  {
    Sender other(clientID, 1, tr);  // the client's other sender counts the same bytes
    ASSERT_TRUE(other.reqs.Push(sized(4 << 10, 'x')));
    other.Finish();
  }
  EXPECT_EQ(st->postsDropped.load(), 6);
  srv.Release();
  auto second = srv.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, std::string(4 << 10, 'b'));
  for (int i = 0; i < 1000 && st->postsSent.load() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(st->postsSent.load(), 2);
  // Nothing waits any more: a post larger than the bound is taken.
  ASSERT_TRUE(s.reqs.Push(sized(20 << 10, 'h')));
  auto big = srv.Next();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t{20 << 10});
  s.Finish();
  EXPECT_EQ(st->postsSent.load(), 3);
  EXPECT_EQ(st->postsDropped.load(), 6);
}

TEST(HttpSend, DrainsQueuedPostsOnClose) {
  FlowServer srv;
  Sender s("1:dev:2");
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(s.reqs.Push(post(srv.Base() + "/flx", std::to_string(i))));
  s.Finish();  // returns only after every queued post was sent
  for (int i = 0; i < 5; i++) {
    auto r = srv.Next(std::chrono::milliseconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

TEST(HttpSend, RefusedPostsAreTriedThenGivenUp) {
  // Nothing listens on port 1: every try fails at once.
  struct Case {
    const char* name;
    bool withCancel;
  };
  for (Case c : {Case{"without a cancel function", false}, Case{"with a cancel function", true}}) {
    SCOPED_TRACE(c.name);
    PostQueue reqs{POST_QUEUE_LEN};
    std::atomic<int> cancels{0};
    std::function<void()> cancel;
    if (c.withCancel) cancel = [&] { cancels++; };
    const std::string cid = uniqueClient("refused");
    auto stats = SendStatsFor("client_", cid);
    std::jthread th([&] {
      SendHttpRequest({}, "client_", 0, reqs, testTransport(), runtime::DefaultLogger(), cid,
                      cancel);
    });
    FLXHttpPost p = post("http://127.0.0.1:1/flx");
    p.Records = 3;
    ASSERT_TRUE(reqs.Push(p));
    reqs.Close();
    th.join();  // every try used up: the sender ends
    EXPECT_EQ(cancels.load() > 0, c.withCancel);
    EXPECT_EQ(stats->postsGivenUp, 1);
    EXPECT_EQ(stats->recordsGivenUp, 3);
    EXPECT_EQ(meterCount("client_", "HttpSenderRecordsGivenUp", cid), 3);
  }
}

TEST(HttpSend, FailuresToLoopbackPauseOnTheClock) {
  runtime::ManualClock clock;
  auto tr = std::make_shared<Transport>();
  tr->clock = &clock;  // the 2 s pause waits on this clock
  PostQueue reqs{POST_QUEUE_LEN};
  std::stop_source stop;
  std::jthread th([&] {
    SendHttpRequest(stop.get_token(), "client_", 0, reqs, tr, runtime::DefaultLogger(), "1:d:2");
  });
  ASSERT_TRUE(reqs.Push(post("http://127.0.0.1:1/flx")));
  EXPECT_TRUE(clock.WaitForSleepers(1));  // paused after the first failed try
  stop.request_stop();                    // cancelling ends the pause and the task
  reqs.Close();
  th.join();
}

TEST(HttpSend, FullUrlFormEncodesTheSender) {
  FLXHttpPost p = post("http://h/flx");
  p.SenderId = "a b&c";
  p.ServerId = -1;
  p.RunCheck = 4;
  EXPECT_EQ(FullURL(p), "http://h/flx?run_check=4&sender_id=a+b%26c&sid=-1");
}

TEST(HttpSend, TransportProxySettings) {
  auto none = MakeTransport("", runtime::DefaultLogger());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->proxy, "");
  auto bad = MakeTransport("http://[::1", runtime::DefaultLogger());
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->proxy, "");
  auto good = MakeTransport("http://u:p@127.0.0.1:3128", runtime::DefaultLogger());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->proxy, "http://u:p@127.0.0.1:3128");
}

}  // namespace
}  // namespace flx::client::transmit

namespace flx::client::transmit {
namespace {

// A clock that stands still: every sleep returns at once and is kept, so the pauses a posting
// task asks for are seen exactly.
class PauseLog : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return now_; }
  bool SleepUntil(runtime::TimePoint when, std::stop_token) override {
    std::lock_guard lk(mu_);
    pauses_.push_back(when - now_);
    return true;
  }
  std::vector<runtime::Duration> Pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

 private:
  const runtime::TimePoint now_ = runtime::TimePoint(std::chrono::seconds(1700000000));
  std::mutex mu_;
  std::vector<runtime::Duration> pauses_;
};

TEST(HttpSend, TriesOfAPostArePacedForEveryUrl) {
  // Between two tries of a post: 350 ms doubling to 5 s, each lengthened by up to half at
  // random; a Retry-After is kept as given, up to 5 s. None after the last try.
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int status;              // 0: nothing listens (a refused connection)
    const char* retryAfter;  // the answer's Retry-After, "" for none
    runtime::Duration want;  // a fixed pause; zero: the back-off
    bool noHandle = false;   // no HTTP handle can be made: no try reaches the network
  };
  const Case cases[] = {
      {"refused connection to localhost", 0, "", {}},
      {"429 without Retry-After", 429, "", {}},
      {"503 without Retry-After", 503, "", {}},
      {"429 with Retry-After 3", 429, "3", seconds(3)},
      {"503 with Retry-After 120: kept up to 5 s", 503, "120", seconds(5)},
      {"no HTTP handle", 0, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FlowServer> srv;
    std::string url = "http://localhost:1/flx";
    if (c.status != 0) {
      srv.emplace();
      srv->SetStatus(c.status);
      srv->SetRetryAfter(c.retryAfter);
      url = "http://localhost:" + std::to_string(srv->Port()) + "/flx";
    }
    PauseLog clock;
    auto tr = std::make_shared<Transport>();
    tr->clock = &clock;
    auto makes = std::make_shared<std::atomic<int>>(0);
    if (c.noHandle) {
      tr->handleFails = [makes] {
        (*makes)++;
        return true;
      };
    }
    const std::string cid = uniqueClient("paced");
    auto stats = SendStatsFor("client_", cid);
    {
      Sender s(cid, 0, tr);
      FLXHttpPost p = post(url);
      p.Records = 4;
      ASSERT_TRUE(s.reqs.Push(p));
      s.Finish();
    }
    EXPECT_EQ(stats->postsGivenUp, 1);
    EXPECT_EQ(stats->recordsGivenUp, 4);
    if (c.noHandle) EXPECT_GE(makes->load(), 30);  // every try asked for a handle again
    std::vector<runtime::Duration> pauses = clock.Pauses();
    ASSERT_EQ(pauses.size(), 29u);  // 30 tries
    runtime::Duration step = milliseconds(350);
    for (size_t i = 0; i < pauses.size(); i++) {
      SCOPED_TRACE(i);
      if (c.want.count() > 0) {
        EXPECT_EQ(pauses[i], c.want);
      } else {
        EXPECT_GE(pauses[i], step);
        EXPECT_LT(pauses[i], step + step / 2);
      }
      step = std::min<runtime::Duration>(step * 2, seconds(5));
    }
  }
}

// After a success a post has five tries: their pauses (on the default settings, whatever the
// random draw) span more than 5 s, so a flow server that restarts within a few seconds gets the
// post on a later try instead of losing it.
TEST(HttpSend, TriesAfterASuccessOutlastAShortRestart) {
  FlowServer srv;
  PauseLog clock;
  auto tr = std::make_shared<Transport>();
  tr->clock = &clock;
  const std::string cid = uniqueClient("restart");
  auto stats = SendStatsFor("client_", cid);
  const std::string url = "http://localhost:" + std::to_string(srv.Port()) + "/flx";
  {
    Sender s(cid, 0, tr);
    ASSERT_TRUE(s.reqs.Push(post(url)));
    for (int i = 0; i < 500 && stats->postsSent.load() < 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stats->postsSent.load(), 1);
    srv.SetStatus(503);  // gone: every try of the next post fails
    ASSERT_TRUE(s.reqs.Push(post(url)));
    s.Finish();
  }
  EXPECT_EQ(stats->postsGivenUp, 1);
  const std::vector<runtime::Duration> pauses = clock.Pauses();
  ASSERT_EQ(pauses.size(), 4u);  // five tries
  runtime::Duration total{};
  for (runtime::Duration p : pauses) total += p;
  EXPECT_GE(total, std::chrono::milliseconds(5250));
  EXPECT_LT(total, std::chrono::seconds(8));
}

// A posting task that cannot make its HTTP handle (libcurl out of memory) pauses after the
// failed try as after any other, instead of using up the post's tries at once, and the post
// goes out once a handle can be made again.
TEST(HttpSend, HandleFailureIsTriedAgainAfterThePause) {
  FlowServer srv;
  runtime::ManualClock clock;
  auto tr = std::make_shared<Transport>();
  tr->clock = &clock;
  auto failing = std::make_shared<std::atomic<bool>>(true);
  tr->handleFails = [failing] { return failing->load(); };
  const std::string cid = uniqueClient("nohandle");
  auto stats = SendStatsFor("client_", cid);
  Sender s(cid, 0, tr);
  FLXHttpPost p = post(srv.Base() + "/flx", "AFTER");
  p.Records = 6;
  ASSERT_TRUE(s.reqs.Push(p));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // paused after the first failed try
  EXPECT_EQ(stats->postsGivenUp, 0);      // its other tries are still to come
  EXPECT_FALSE(srv.Next(std::chrono::milliseconds(10)));
  failing->store(false);
  clock.Advance(std::chrono::seconds(1));  // past the first pause (350 ms and up to half more)
  auto r = srv.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "AFTER");
  s.Finish();
  EXPECT_EQ(stats->postsSent, 1);
  EXPECT_EQ(stats->recordsSent, 6);
  EXPECT_EQ(stats->postsGivenUp, 0);
  EXPECT_EQ(stats->recordsGivenUp, 0);
}

}  // namespace
}  // namespace flx::client::transmit
