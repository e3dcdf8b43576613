#include "client/listen/http_listen.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "control/control.h"
#include "runtime/reuse.h"
#include "support/loopback.h"
#include "test_util.h"

namespace flx::client::listen {
namespace {

using testutil::Next;

struct Reply {
  long status = 0;
  std::string body;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request with libcurl.
Reply post(int port, const std::string& pathAndQuery, const std::string& body,
           const std::vector<std::string>& headers, const char* method = "POST") {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

std::string batch(size_t n) {
  std::string b(n, 'h');
  for (size_t i = 80; i < n; i++) b[i] = static_cast<char>('a' + i % 26);
  return b;
}

// The status of the answer's first line ("HTTP/1.1 413 ..." -> 413); 0 when there is none.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

int64_t count(metrics::Registry& r, const std::string& name) {
  auto m = r.FindMeter(name + ".1.dev.2");
  return m ? m->Count() : 0;
}

class HttpListenTest : public ::testing::Test {
 protected:
  void start(bool withDialout, bool foreign = false, HttpServerOptions server = {}) {
    HttpListenOptions o;
    o.server = server;
    o.clientId = "1:dev:2";
    o.registry = &registry_;
    o.maxBody = 64 << 10;
    o.isLocal = [foreign](const raw::Peer&) { return !foreign; };
    auto l = HttpListen::NewHttpListen("127.0.0.1", 0, withDialout ? &dialout_ : nullptr, log_, o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    l_ = std::move(*l);
    l_->Start(&raw_);
  }
  std::vector<Packet> take(size_t n) {
    std::vector<Packet> got;
    while (got.size() < n) {
      auto p = Next(raw_, std::chrono::seconds(5));
      if (!p) break;
      got.push_back(std::move(*p));
    }
    return got;
  }
  Packet tail(const std::string& b) { return Packet(b.begin() + 80, b.end()); }

  // Two hundred peers that each send `begin` and go silent, with deadlines far beyond the test
  // (the caller's options): a slot is never freed by a deadline, only by closing the peer waited
  // on longest. A device's post is answered meanwhile, and every peer beyond the 64 slots is
  // closed unanswered and counted.
  void slowPeersThenPost(const std::string& begin) {
    struct Peers {
      std::vector<int> fds;
      ~Peers() {
        for (int fd : fds) ::close(fd);
      }
    } slow;
    for (int i = 0; i < 200; i++) {
      int fd = testsupport::DialLoopback(l_->Port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, begin.data(), begin.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(begin.size()));
      slow.fds.push_back(fd);
    }
    std::string body = batch(300);
    Reply r = post(l_->Port(), "/flx?sender_id=abc", body, {});
    EXPECT_EQ(r.status, 200);
    auto got = take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tail(body));
    EXPECT_GE(count(registry_, "client_HttpEvictedConns"), 200 - 64 + 1);
    EXPECT_EQ(count(registry_, "client_HttpBusyRefusals"), 0);
    char c;
    EXPECT_EQ(::recv(slow.fds[0], &c, 1, 0), 0);  // closed, nothing written
  }

  // Answers of a raw request sent on a connection of its own.
  std::string raw(const std::string& request) {
    return testsupport::AskLoopback(l_->Port(), request, true);
  }

  runtime::Logger log_{runtime::Level::Off};
  metrics::Registry registry_;
  RawQueue raw_{RAW_QUEUE_LEN};
  DialoutQueue dialout_{DIALOUT_QUEUE_LEN};
  std::unique_ptr<HttpListen> l_;
};

TEST_F(HttpListenTest, ShardPostIsBracketedByShardMessages) {
  start(false);
  std::string body = batch(200);
  Reply r = post(l_->Port(), "/flx?sender_id=abc", body, {"X-TW-Shard-Number: 3"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GOOD\n");
  auto got = take(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], control::ShardIncludeMsg(3));
  EXPECT_EQ(got[1], tail(body));
  EXPECT_EQ(got[1].size(), 120u);
  EXPECT_EQ(got[2], control::ShardIncludeMsg(0));
}

TEST_F(HttpListenTest, DiscardedFlowsHeader) {
  start(false);
  struct {
    const char* header;
    bool message;
    uint64_t discarded, total;
  } cases[] = {{"5/0", false, 0, 0},    {"5/100", true, 5, 100},  {"5/100/7", false, 0, 0},
               {"x/100", true, 0, 100}, {"101/100", false, 0, 0}, {"100/100", true, 100, 100}};
  for (const auto& c : cases) {
    std::string body = batch(90);
    Reply r = post(l_->Port(), "/flx?sender_id=1", body,
                   {std::string("X-TW-Discarded-Flows: ") + c.header});
    EXPECT_EQ(r.status, 200) << c.header;
    auto got = take(c.message ? 2 : 1);
    ASSERT_EQ(got.size(), c.message ? 2u : 1u) << c.header;
    if (c.message) {
      EXPECT_EQ(got[0], control::DiscardedFlowMsg(c.discarded, c.total, 0)) << c.header;
    }
    EXPECT_EQ(got.back(), tail(body)) << c.header;
  }
  EXPECT_TRUE(raw_.Size() == 0);
}

TEST_F(HttpListenTest, RefusedPosts) {
  start(false);
  struct {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"no sender id", "/flx", batch(100), {}, 400},
      {"empty sender id", "/flx?sender_id=", batch(100), {}, 400},
      {"shorter than the header", "/flx?sender_id=1", batch(79), {}, 400},
      {"json without a dial-out queue",
       "/flx?sender_id=1",
       "{}",
       {"Content-Type: application/json"},
       503},
      {"body over the limit", "/flx?sender_id=1", batch((64 << 10) + 1), {}, 413},
      {"other path", "/other?sender_id=1", batch(100), {}, 404},
  };
  for (const auto& c : cases) {
    Reply r = post(l_->Port(), c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body, "GOOD\n") << c.name;
    EXPECT_FALSE(r.body.empty()) << c.name;
  }
  EXPECT_FALSE(Next(raw_, std::chrono::milliseconds(50)));
}

TEST_F(HttpListenTest, JsonBodiesGoToTheDialoutQueue) {
  start(true);
  Reply r = post(l_->Port(), "/flx?sender_id=1", R"({"a":1})", {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200);
  auto d = dialout_.TryPop();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), R"({"a":1})");
  // With a parameter the content type is no longer exactly JSON: a flow body.
  std::string body = batch(100);
  r = post(l_->Port(), "/flx?sender_id=1", body, {"Content-Type: application/json; charset=utf-8"});
  EXPECT_EQ(r.status, 200);
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], tail(body));
  EXPECT_FALSE(dialout_.TryPop());
}

TEST_F(HttpListenTest, ControlHeadersFromAnotherHostAreIgnored) {
  start(false, /*foreign=*/true);
  std::string body = batch(100);
  Reply r = post(l_->Port(), "/flx?sender_id=1", body,
                 {"X-TW-Shard-Number: 3", "X-TW-Discarded-Flows: 5/100"});
  EXPECT_EQ(r.status, 200);
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], tail(body));
  EXPECT_FALSE(Next(raw_, std::chrono::milliseconds(50)));
  auto m = registry_.FindMeter("client_ForeignControlDrops.1.dev.2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count(), 1);
}

TEST_F(HttpListenTest, StopClosesRawAndRefusesLaterPosts) {
  start(false);
  int port = l_->Port();
  l_->Stop();
  EXPECT_TRUE(raw_.Closed());
  Reply r = post(port, "/flx?sender_id=1", batch(100), {});
  EXPECT_NE(r.status, 200);

  // A listener stopped before it started lets its port go.
  RawQueue other(4);
  auto l = HttpListen::NewHttpListen("127.0.0.1", 0, nullptr, log_);
  ASSERT_TRUE(l.ok());
  int p2 = (*l)->Port();
  (*l)->Stop();
  (*l)->Start(&other);
  EXPECT_FALSE(other.Closed());
  auto again = HttpListen::NewHttpListen("127.0.0.1", p2, nullptr, log_);
  EXPECT_TRUE(again.ok());
}

TEST_F(HttpListenTest, BodiesAreCappedHoweverTheyAreFramed) {
  start(false);  // a cap of 64 KiB
  const std::string head = "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  auto chunked = [](size_t chunks, size_t each) {
    std::string b;
    for (size_t i = 0; i < chunks; i++) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", each);
      b += size + std::string(each, 'c') + "\r\n";
    }
    return b + "0\r\n\r\n";
  };
  const std::string within = batch(1000);
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* meter;  // the refusal's counter; "" for a delivered post
  } cases[] = {
      {"chunked within the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n" + "3e8\r\n" + within + "\r\n0\r\n\r\n", 200, ""},
      {"length over the cap", head + "Content-Length: 65537\r\n\r\n", 413,
       "client_HttpBodyTooLargeDrops"},
      {"one chunk over the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1, (64 << 10) + 1), 413,
       "client_HttpBodyTooLargeDrops"},
      {"many small chunks over the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(70, 1024), 413,
       "client_HttpBodyTooLargeDrops"},
      {"a chunk size past 64 bits",
       head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", 413,
       "client_HttpBodyTooLargeDrops"},
      {"a compressed body",
       head + "Content-Encoding: gzip\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'), 415,
       "client_HttpUnsupportedDrops"},
      {"another transfer coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "client_HttpUnsupportedDrops"},
      {"length and chunked together",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "client_HttpMalformedDrops"},
      {"two lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
       "client_HttpMalformedDrops"},
      {"a header line past the header cap",
       head + "X-Big: " + std::string(70 << 10, 'x') + "\r\n\r\n", 431,
       "client_HttpHeaderTooLargeDrops"},
      {"too many headers",
       head +
           [] {
             std::string h;
             for (int i = 0; i < 120; i++) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       431, "client_HttpHeaderTooLargeDrops"},
      {"no HTTP request", "GET\r\n\r\n", 400, "client_HttpMalformedDrops"},
      {"a header without a name", head + ": v\r\n\r\n", 400, "client_HttpMalformedDrops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = *c.meter ? count(registry_, c.meter) : 0;
    std::string answer = raw(c.request);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    if (*c.meter) {
      EXPECT_EQ(count(registry_, c.meter), before + 1);
      EXPECT_FALSE(Next(raw_, std::chrono::milliseconds(20)));
    } else {
      auto got = take(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], tail(within));
    }
  }
}

TEST_F(HttpListenTest, AChunkedStreamPastTheCapIsCutOff) {
  // A sender that keeps streaming chunks (64 MiB here) gets 413 once the cap is passed; the
  // listener neither buffers nor delivers the rest.
  start(false);
  int fd = testsupport::DialLoopback(l_->Port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    std::string h =
        "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) < 0) return;
    const std::string chunk = "10000\r\n" + std::string(1 << 16, 'c') + "\r\n";
    for (int i = 0; i < 1024 && !stop.load(); i++) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::string answer = testsupport::ReadAnswerHead(fd);
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(statusOf(answer), 413) << answer;
  EXPECT_EQ(count(registry_, "client_HttpBodyTooLargeDrops"), 1);
  EXPECT_FALSE(Next(raw_, std::chrono::milliseconds(20)));
}

TEST_F(HttpListenTest, SlowClientsDoNotHoldOthersBack) {
  // Fifty peers that trickle a request one byte at a time: each holds only its own connection,
  // and a device's post is served meanwhile.
  start(false);
  std::vector<int> slow;
  for (int i = 0; i < 50; i++) {
    int fd = testsupport::DialLoopback(l_->Port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    const std::string req = "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    for (size_t i = 0; i < 200 && !stop.load(); i++) {
      for (int fd : slow) (void)::send(fd, &req[std::min(i, req.size() - 1)], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string body = batch(300);
  Reply r = post(l_->Port(), "/flx?sender_id=abc", body, {});
  stop.store(true);
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(r.status, 200);
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], tail(body));
}

TEST_F(HttpListenTest, SlowOnesAreCutAtTheirDeadline) {
  HttpServerOptions so;
  so.maxConnections = 4;
  so.headerTimeout = std::chrono::milliseconds(300);
  start(false, false, so);
  // Four peers that begin a request and go silent take every slot.
  std::vector<int> silent;
  for (int i = 0; i < 4; i++) {
    int fd = testsupport::DialLoopback(l_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "P", 1, MSG_NOSIGNAL), 1);
    silent.push_back(fd);
  }
  // Each silent peer is cut at its deadline and told so.
  for (int fd : silent) {
    std::string answer = testsupport::ReadAnswerHead(fd);
    EXPECT_EQ(statusOf(answer), 408) << answer;
    ::close(fd);
  }
  EXPECT_EQ(count(registry_, "client_HttpReadTimeouts"), 4);
  // Then a device's post gets through.
  std::string body = batch(200);
  Reply r = post(l_->Port(), "/flx?sender_id=abc", body, {});
  EXPECT_EQ(r.status, 200);
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], tail(body));
}

TEST_F(HttpListenTest, AChunkedBodyMayOutlastTheHeadDeadline) {
  // The head deadline bounds the head only: a body (and its trailer) arriving in chunks after it
  // has passed is still read by the body's deadline.
  HttpServerOptions so;
  so.headerTimeout = std::chrono::milliseconds(100);
  start(false, false, so);
  int fd = testsupport::DialLoopback(l_->Port());
  ASSERT_GE(fd, 0);
  std::string body = batch(200);
  std::string parts[] = {
      "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "64\r\n" + body.substr(0, 100) + "\r\n",
      "64\r\n" + body.substr(100) + "\r\n",
      "0\r\n\r\n",
  };
  for (const auto& part : parts) {
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the head deadline
  }
  std::string answer = testsupport::ReadAnswerHead(fd);
  ::close(fd);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], tail(body));
}

TEST_F(HttpListenTest, APostIsAnsweredWhileHundredsOfSlowHeadsWait) {
  HttpServerOptions so;
  so.headerTimeout = so.requestTimeout = so.bodyTimeout = so.idleTimeout = std::chrono::minutes(10);
  start(false, false, so);
  slowPeersThenPost("POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nX-Slow: ");
}

TEST_F(HttpListenTest, APostIsAnsweredWhileHundredsOfSlowBodiesWait) {
  HttpServerOptions so;
  so.headerTimeout = so.requestTimeout = so.bodyTimeout = so.idleTimeout = std::chrono::minutes(10);
  start(false, false, so);
  slowPeersThenPost("POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
                    batch(100));
}

TEST(HttpServer, OnlyRequestsWithTheHandlerMakeANewConnectionWait) {
  // Two slots, both with a handler that has not finished: a third connection has no peer to be
  // closed for it and is answered 503, counted as busy.
  auto ln = runtime::ReusableListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  HttpServerOptions so;
  so.maxConnections = 2;
  std::atomic<int> inHandler{0};
  std::atomic<bool> release{false};
  std::atomic<int> busy{0}, evicted{0};
  HttpServer s(
      std::move(ln.value()), so,
      [&](const HttpRequest&) {
        inHandler++;
        for (int i = 0; i < 3000 && !release.load(); i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return HttpAnswer{200, "done"};
      },
      [&](HttpRefusal kind, const raw::Peer&, std::string_view) {
        if (kind == HttpRefusal::Busy) busy++;
        if (kind == HttpRefusal::Evicted) evicted++;
      });
  std::jthread serving([&] { s.Serve(); });
  const std::string req = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 2; i++) {
    int fd = testsupport::DialLoopback(s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    held.push_back(fd);
  }
  for (int i = 0; i < 500 && inHandler.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(inHandler.load(), 2);
  std::string answer = testsupport::AskLoopback(s.Port(), req);
  EXPECT_EQ(statusOf(answer), 503) << answer;
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(evicted.load(), 0);
  release.store(true);
  for (int fd : held) {
    EXPECT_EQ(statusOf(testsupport::ReadAnswerHead(fd)), 200);
    ::close(fd);
  }
  s.Stop();
}

// The body bytes all connections hold are bounded: a body takes its room before it is read (by
// its length, or as a chunked body grows), one that finds none in time is answered 503 and
// counted, small bodies need none, and the room comes back when a request is done with.
TEST(HttpServer, BodiesHeldAcrossConnectionsAreBounded) {
  auto ln = runtime::ReusableListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  HttpServerOptions so;
  so.maxBodyBytesHeld = 1u << 20;
  so.bodyRoomWait = std::chrono::milliseconds(200);
  std::atomic<int> full{0};
  HttpServer s(
      std::move(ln.value()), so,
      [](const HttpRequest& r) {
        return HttpAnswer{200, std::to_string(r.body.size())};
      },
      [&](HttpRefusal kind, const raw::Peer&, std::string_view) {
        if (kind == HttpRefusal::BodiesFull) full++;
      });
  std::jthread serving([&] { s.Serve(); });
  auto waitHeld = [&](size_t n) {
    for (int i = 0; i < 500 && s.BodyBytesHeld() != n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.BodyBytesHeld();
  };
  auto sendAll = [](int fd, const std::string& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  auto chunk = [](size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return std::string(size) + std::string(n, 'c') + "\r\n";
  };

  // A body of 700 KiB by its length, all but its last byte sent: its room is taken.
  constexpr size_t FIRST = 700u << 10;
  int first = testsupport::DialLoopback(s.Port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(sendAll(first, post + "Content-Length: " + std::to_string(FIRST) + "\r\n\r\n" +
                                 std::string(FIRST - 1, 'a')));
  EXPECT_EQ(waitHeld(FIRST), FIRST);

  // A chunked body that grows past the room left: 503, counted; the room is as it was.
  int second = testsupport::DialLoopback(s.Port());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(sendAll(
      second, post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(32u << 10) + chunk(512u << 10)));
  EXPECT_EQ(statusOf(testsupport::ReadAnswerHead(second)), 503);
  ::close(second);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(s.BodyBytesHeld(), FIRST);

  // A small body needs no room.
  std::string small = testsupport::AskLoopback(
      s.Port(), post + "Content-Length: 10000\r\n\r\n" + std::string(10000, 'b'));
  EXPECT_EQ(statusOf(small), 200) << small;

  // The first body ends: it is answered and its room comes back.
  ASSERT_TRUE(sendAll(first, "a"));
  EXPECT_EQ(statusOf(testsupport::ReadAnswerHead(first)), 200);
  ::close(first);
  EXPECT_EQ(waitHeld(0), 0u);

  // Now the chunked body finds its room, and gives it back.
  std::string grown =
      testsupport::AskLoopback(s.Port(), post + "Transfer-Encoding: chunked\r\n\r\n" +
                                             chunk(32u << 10) + chunk(512u << 10) + "0\r\n\r\n");
  EXPECT_EQ(statusOf(grown), 200) << grown.substr(0, 200);
  EXPECT_NE(grown.find(std::to_string((32u << 10) + (512u << 10))), std::string::npos);
  EXPECT_EQ(waitHeld(0), 0u);
  EXPECT_EQ(full.load(), 1);
  s.Stop();
}

TEST_F(HttpListenTest, KeptAliveConnectionsServeRequestAfterRequest) {
  start(false);
  // Two requests back to back on one connection, the first asking to continue before its body.
  std::string b1 = batch(100), b2 = batch(120);
  std::string req =
      "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
      "100\r\n\r\n" +
      b1 +
      "POST /flx?sender_id=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: "
      "120\r\n\r\n" +
      b2;
  std::string answer = raw(req);
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  size_t second = answer.find("HTTP/1.1 200 OK", 30);
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close", second), std::string::npos);
  auto got = take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], tail(b1));
  EXPECT_EQ(got[1], tail(b2));
}

}  // namespace
}  // namespace flx::client::listen
