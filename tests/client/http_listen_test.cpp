#include "client/listen/http_listen.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "control/control.h"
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

class HttpListenTest : public ::testing::Test {
 protected:
  void start(bool withDialout, bool foreign = false) {
    HttpListenOptions o;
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

}  // namespace
}  // namespace flx::client::listen
