// HTTP delivery to a child against flow servers on loopback: the posts the child gets (content
// type, discarded-flow and shard headers, the shard turn), the queue limit, HTTP tees (entries,
// credentials over https only), the health check of relay senders and the worker giving up.
#include "proxy/http_send.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <set>

#include "../client/flow_server_util.h"
#include "../snmp/log_capture.h"
#include "support/loopback.h"
#include "support/test_cert.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using client::testutil::FlowServer;
using client::testutil::Received;
using client::transmit::Transport;
using testing::TestDevice;

constexpr const char* KEY = "7:edge:42";
const std::string QUERY = "?run_check=0&sender_id=7%3Aedge%3A42&sid=";

std::shared_ptr<const Transport> testTransport() {
  auto tr = std::make_shared<Transport>();
  tr->retryPauseFirst = runtime::Duration(0);  // tries back to back
  tr->requestTimeout = 20s;
  return tr;
}

// The child as the launcher gives it (one URL), or as a sharded one (one URL per shard).
class PlainDest : public Destination {
 public:
  explicit PlainDest(std::string base) : base_(std::move(base)) {}
  void Close() override {}
  std::string HTTPConn() const override { return base_; }
  void Kill() override {}
  std::pair<std::string, int> UdpEndpoint() const override { return {"127.0.0.1", 1}; }

 private:
  std::string base_;
};

class ShardedDest final : public PlainDest, public ShardableDestination {
 public:
  ShardedDest(std::string base, std::vector<std::string> shards)
      : PlainDest(std::move(base)), shards_(std::move(shards)) {}
  std::vector<std::string> ShardedHTTPConns() const override { return shards_; }

 private:
  std::vector<std::string> shards_;
};

MsgAndDiscard msg(std::string body, bool must = false) {
  MsgAndDiscard m;
  m.data = std::move(body);
  m.includeMust = must;
  return m;
}

class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handoff_.Init(&quiet_, "1:p:2", false);
    handoff_.NoHandoff();
  }
  HttpSendOptions options() {
    HttpSendOptions o;
    o.registry = &mreg_;
    o.handoff = &handoff_;
    o.transport = testTransport();
    return o;
  }
  std::unique_ptr<HttpSend> make(HttpSendOptions o, bool isRelay = false,
                                 runtime::Logger* log = nullptr) {
    return std::make_unique<HttpSend>(log ? *log : quiet_, KEY, 10, isRelay, std::move(o));
  }
  void send(HttpSend& h, std::vector<MsgAndDiscard> run) { ASSERT_FALSE(h.send(run)); }
  // The child's worker (id 0) takes nothing until `released`, so the posts wait on its queue;
  // the tees' workers post at once.
  void holdChild(HttpSendOptions& o, std::shared_future<void> released) {
    o.worker = [this, released, tr = o.transport](std::stop_token st, int64_t id,
                                                  client::transmit::PostQueue& q,
                                                  std::function<void()> cancel) {
      if (id == 0) released.wait();
      client::transmit::SendHttpRequest(st, "proxy_", id, q, tr, quiet_, KEY, std::move(cancel));
    };
  }
  // n requests from the server, in the order they came.
  static std::vector<Received> take(FlowServer& s, size_t n) {
    std::vector<Received> out;
    while (out.size() < n) {
      auto r = s.Next(10s);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  runtime::Logger quiet_{runtime::Level::Off};
  TestDevice dev_{7, 42, "edge", "mvflow"};
  handoff::Registry handoff_;
  metrics::Registry mreg_;
};

TEST_F(HttpSendTest, PostsCarryContentTypeAndDiscardedFlows) {
  struct Case {
    const char* name;
    std::string body;
    bool includeDiscard;
    uint64_t discard, total;
    const char* contentType;
    const char* discardedHeader;  // "" for none
  };
  const std::string batch = std::string(80, '\0') + "packed";
  const Case cases[] = {
      {"an object", R"({"a":1})", false, 0, 0, "application/json", ""},
      {"an array", "[1,2]", false, 0, 0, "application/json", ""},
      {"an object's start and an array's end", "{1,2]", false, 0, 0, "application/flx", ""},
      {"an empty body", "", false, 0, 0, "application/flx", ""},
      {"a batch with the interval's counts", batch, true, 5, 20, "application/flx", "5/20"},
      {"counts with a total of 0", batch, true, 5, 0, "application/flx", ""},
      {"counts not included", batch, false, 5, 20, "application/flx", ""},
  };
  FlowServer child;
  auto h = make(options());
  EXPECT_EQ(h->logID(), "7:edge:42 -> <none>");
  EXPECT_FALSE(h->isConnected());
  PlainDest dest(child.Base());
  ASSERT_FALSE(h->connect({}, dev_, dest));
  EXPECT_TRUE(h->isConnected());
  EXPECT_EQ(h->logID(), "7:edge:42 -> " + child.Base());
  EXPECT_EQ(h->transport(), "HTTP/mvflow");
  for (const Case& c : cases) {
    MsgAndDiscard m = msg(c.body);
    m.includeDiscard = c.includeDiscard;
    m.discard = c.discard;
    m.total = c.total;
    send(*h, {m});
  }
  // Closing waits until the worker has posted everything queued.
  h->closeSink();
  EXPECT_FALSE(h->isConnected());
  ASSERT_EQ(child.got.Size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = child.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/flx" + QUERY + "0");
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), c.contentType);
    EXPECT_EQ(r->Header("X-TW-Discarded-Flows"), c.discardedHeader);
    EXPECT_EQ(r->Has("X-TW-Discarded-Flows"), *c.discardedHeader != 0);
    EXPECT_FALSE(r->Has("X-TW-Shard-Number"));
    EXPECT_FALSE(r->Has("X-TW-Auth-API-Token"));
    EXPECT_TRUE(r->Header("User-Agent").ends_with(": 7:edge:42 CLIENT")) << r->Header("User-Agent");
  }
}

TEST_F(HttpSendTest, TenWaitingPostsAreTheLimit) {
  snmptest::LogCapture capture;
  runtime::Logger log{runtime::Level::Info};
  FlowServer child;
  std::promise<void> release;
  HttpSendOptions o = options();
  holdChild(o, release.get_future().share());
  auto h = make(o, false, &log);
  PlainDest dest(child.Base());
  ASSERT_FALSE(h->connect({}, dev_, dest));
  std::vector<MsgAndDiscard> run;
  for (int i = 0; i < 13; i++) run.push_back(msg("post " + std::to_string(i)));
  send(*h, run);
  EXPECT_EQ(h->Waiting(), 10u);
  const std::string meter = "proxy_HttpMessagesDropped.7.edge.42";
  auto dropped = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get(meter));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Count(), 3);
  release.set_value();
  auto got = take(child, 10);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(got[i].body, "post " + std::to_string(i));
  h->closeSink();
  EXPECT_EQ(mreg_.Get(meter), nullptr) << "the drop meter leaves with the queue";
  std::string text = capture.Text();
  size_t at = text.find("Dropping flow: Q at 10 for 7:edge:42");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("Dropping flow: Q at", at + 1), std::string::npos) << "logged once";
}

// A post dropped at the child's full queue still goes to the tees whole, whether the child is
// plain or sharded (where the drop is decided before the shard turn).
TEST_F(HttpSendTest, PostsDroppedForTheChildStillReachTheTees) {
  FlowServer child, teeSrv;
  for (bool sharded : {false, true}) {
    SCOPED_TRACE(sharded ? "sharded" : "plain");
    std::promise<void> release;
    HttpSendOptions o = options();
    holdChild(o, release.get_future().share());
    auto h = make(o);
    h->tee({"mvflow:127.0.0.1:" + std::to_string(teeSrv.Port())});
    PlainDest plain(child.Base());
    ShardedDest shards(child.Base(), {child.Base() + "/s1", child.Base() + "/s2"});
    ASSERT_FALSE(h->connect({}, dev_, sharded ? static_cast<Destination&>(shards) : plain));
    std::vector<MsgAndDiscard> run;
    for (int i = 0; i < 12; i++) run.push_back(msg("post " + std::to_string(i)));
    send(*h, run);
    EXPECT_EQ(h->Waiting(), 10u);
    release.set_value();
    h->closeSink();
    EXPECT_EQ(take(child, 10).size(), 10u);
    auto copies = take(teeSrv, 12);
    ASSERT_EQ(copies.size(), 12u);
    std::multiset<std::string> bodies;
    for (const auto& r : copies) bodies.insert(r.body);
    for (int i = 0; i < 12; i++) EXPECT_EQ(bodies.count("post " + std::to_string(i)), 1u) << i;
  }
}

TEST_F(HttpSendTest, MustSendsReachEveryShardAndOthersTakeTurns) {
  FlowServer srv;
  // A plain child: a must-send is one post, sid 0, no shard header.
  {
    auto h = make(options());
    PlainDest dest(srv.Base());
    ASSERT_FALSE(h->connect({}, dev_, dest));
    send(*h, {msg("must", true)});
    h->closeSink();
    auto r = take(srv, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].target, "/flx" + QUERY + "0");
    EXPECT_FALSE(r[0].Has("X-TW-Shard-Number"));
    EXPECT_EQ(srv.got.Size(), 0u);
  }
  // Three shards, told apart by their base paths.
  auto paths = [&](size_t n) {
    std::map<std::string, std::vector<Received>> by;
    for (auto& r : take(srv, n)) by[r.path].push_back(r);
    EXPECT_EQ(srv.got.Size(), 0u);
    return by;
  };
  auto h = make(options());
  ShardedDest dest(srv.Base(), {srv.Base() + "/s1", srv.Base() + "/s2", srv.Base() + "/s3"});
  ASSERT_FALSE(h->connect({}, dev_, dest));
  send(*h, {msg("must", true)});
  h->closeSink();
  auto by = paths(3);
  ASSERT_EQ(by.size(), 3u);
  for (int i = 0; i < 3; i++) {
    const auto& r = by["/s" + std::to_string(i + 1) + "/flx"];
    ASSERT_EQ(r.size(), 1u) << i;
    EXPECT_EQ(r[0].target.substr(r[0].path.size()), QUERY + std::to_string(i));
    EXPECT_EQ(r[0].Header("X-TW-Shard-Number"), "1");
  }
  // Ordinary posts go to the shards after the one used last (index 0 at first): 2, 3, 1, 2.
  ASSERT_FALSE(h->connect({}, dev_, dest));
  send(*h, {msg("a"), msg("b"), msg("c"), msg("d")});
  h->closeSink();
  by = paths(4);
  EXPECT_EQ(by["/s1/flx"].size(), 1u);
  EXPECT_EQ(by["/s2/flx"].size(), 2u);
  EXPECT_EQ(by["/s3/flx"].size(), 1u);
  ASSERT_EQ(by["/s3/flx"].size(), 1u);
  EXPECT_EQ(by["/s3/flx"][0].body, "b");
  EXPECT_EQ(by["/s3/flx"][0].target.substr(by["/s3/flx"][0].path.size()), QUERY + "0");
  EXPECT_FALSE(by["/s3/flx"][0].Has("X-TW-Shard-Number"));
  // A closed shard is skipped by both; shard numbers outside the list change nothing.
  ASSERT_FALSE(h->connect({}, dev_, dest));
  h->closeShard(2);
  h->closeShard(0);
  h->closeShard(9);
  send(*h, {msg("must", true), msg("e"), msg("f")});
  h->closeSink();
  by = paths(4);
  EXPECT_EQ(by.count("/s2/flx"), 0u);
  EXPECT_EQ(by["/s1/flx"].size(), 2u);
  EXPECT_EQ(by["/s3/flx"].size(), 2u);
}

TEST_F(HttpSendTest, TeeEntriesAndCredentials) {
  snmptest::LogCapture capture;
  runtime::Logger log{runtime::Level::Info};
  FlowServer child, plain, ids, sixFields, refused;
  auto port = [](const FlowServer& s) { return std::to_string(s.Port()); };
  auto h = make(options(), false, &log);
  h->tee({"mvflow:127.0.0.1:" + port(plain), "203.0.113.5:9995",
          "mvflow:127.0.0.1:" + port(ids) + ":7:9",
          "mvflow:127.0.0.1:" + port(sixFields) + ":7:9:someone@example.com",
          "mvflow:127.0.0.1:" + port(refused) + ":7:9:someone@example.com:tee-secret-token"});
  EXPECT_EQ(h->Tees(), 3u);
  PlainDest dest(child.Base());
  ASSERT_FALSE(h->connect({}, dev_, dest));
  send(*h, {msg(R"({"json":true})")});
  h->closeSink();
  EXPECT_EQ(h->Tees(), 0u);
  ASSERT_EQ(child.got.Size(), 1u);
  EXPECT_EQ(child.Next()->Header("Content-Type"), "application/json");
  struct Want {
    FlowServer* server;
    const char* senderId;
  };
  for (const Want& w :
       {Want{&plain, "7%3Aedge%3A42"}, Want{&ids, "7%3A%3A9"}, Want{&sixFields, "7%3A%3A9"}}) {
    ASSERT_EQ(w.server->got.Size(), 1u) << w.senderId;
    auto r = w.server->Next();
    EXPECT_EQ(r->target, std::string("/flx?run_check=0&sender_id=") + w.senderId + "&sid=0");
    EXPECT_EQ(r->body, R"({"json":true})");
    EXPECT_EQ(r->Header("Content-Type"), "application/flx") << "a tee copy is a batch";
    EXPECT_FALSE(r->Has("X-TW-Auth-Email"));
    EXPECT_FALSE(r->Has("X-TW-Auth-API-Token"));
  }
  EXPECT_EQ(refused.got.Size(), 0u);
  std::string text = capture.Text();
  EXPECT_NE(text.find("it carries API credentials, which are sent over https only"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tee-secret-token"), std::string::npos) << text;
}

// A flow server over TLS with a certificate made for the test.
struct TlsServer {
  testsupport::TestCert cert;
  httplib::SSLServer srv{cert.cert.c_str(), cert.key.c_str()};
  runtime::BlockingQueue<Received> got{100};
  int port = 0;
  std::thread th;
  TlsServer() {
    srv.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.method, req.path, req.target, req.body, {}};
      for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
      got.Push(std::move(r));
      res.set_content("GOOD", "text/plain");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
  }
  ~TlsServer() {
    srv.stop();
    th.join();
  }
};

TEST_F(HttpSendTest, CredentialedTeePostsOverHttps) {
  snmptest::LogCapture capture;
  runtime::Logger log{runtime::Level::Info};
  TlsServer tls;
  ASSERT_GT(tls.port, 0);
  FlowServer child;
  HttpSendOptions o = options();
  auto tr = std::make_shared<Transport>(*o.transport);
  tr->tls = client::transmit::TLSFiles{true, tls.cert.cert, tls.cert.key, tls.cert.cert};
  o.transport = tr;
  auto h = make(o, false, &log);
  h->tee(
      {"mvflows:127.0.0.1:" + std::to_string(tls.port) + ":7:9:tee@example.com:tee-secret-token"});
  ASSERT_EQ(h->Tees(), 1u);
  PlainDest dest(child.Base());
  ASSERT_FALSE(h->connect({}, dev_, dest));
  const std::string batch = std::string(80, '\0') + "packed";
  send(*h, {msg(batch)});
  auto r = tls.got.PopFor(20s);
  ASSERT_TRUE(r) << capture.Text();
  EXPECT_EQ(r->target, "/flx?run_check=0&sender_id=7%3A%3A9&sid=0");
  EXPECT_EQ(r->body, batch);
  EXPECT_EQ(r->Header("X-TW-Auth-Email"), "tee@example.com");
  EXPECT_EQ(r->Header("X-TW-Auth-API-Token"), "tee-secret-token");
  EXPECT_TRUE(r->Header("User-Agent").ends_with(" AGENT"));
  h->closeSink();
  ASSERT_EQ(child.got.Size(), 1u);
  EXPECT_FALSE(child.Next()->Has("X-TW-Auth-API-Token")) << "the child gets no credentials";
  EXPECT_EQ(capture.Text().find("tee-secret-token"), std::string::npos);
}

TEST_F(HttpSendTest, GivingUpClosesEverything) {
  FlowServer tee;
  auto h = make(options());
  h->tee({"mvflow:127.0.0.1:" + std::to_string(tee.Port())});
  // Nothing listens at the child's port: every try fails at once, and the worker gives up.
  PlainDest dest("http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort(SOCK_STREAM)));
  ASSERT_FALSE(h->connect({}, dev_, dest));
  runtime::Error err;
  for (int i = 0; i < 2000 && !err; i++) {
    std::vector<MsgAndDiscard> run{msg("batch")};
    err = h->send(run);
    if (!err) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "send error in httpSend.send, or parent context cancelled");
  EXPECT_FALSE(h->isConnected());
  EXPECT_EQ(h->Tees(), 0u);
  EXPECT_GT(tee.got.Size(), 0u) << "the tee got its copies meanwhile";
  std::vector<MsgAndDiscard> run{msg("after")};
  EXPECT_TRUE(h->send(run));
}

TEST_F(HttpSendTest, RelaySendersCheckEveryShardFirst) {
  FlowServer srv;
  const std::string down =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort(SOCK_STREAM));
  struct Case {
    const char* name;
    std::vector<std::string> shards;
    std::string err;  // "" for a connect that succeeds
  };
  const Case cases[] = {
      {"every shard answers", {srv.Base() + "/a", srv.Base() + "/b"}, ""},
      {"a closed shard", {srv.Base() + "/a", ""}, "httpSend.tryHC: 7:edge:42 -> "},
      {"a shard that does not answer", {srv.Base() + "/a", down}, "Get \"" + down + "/hc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = make(options(), true);
    ShardedDest dest(srv.Base(), c.shards);
    auto err = h->connect({}, dev_, dest);
    EXPECT_EQ(h->isConnected(), c.err.empty());
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    }
    auto got = take(srv, c.err.empty() ? 2 : 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/a/hc");
  }
  EXPECT_EQ(srv.got.Size(), 0u);
}

}  // namespace
}  // namespace flx::proxy
