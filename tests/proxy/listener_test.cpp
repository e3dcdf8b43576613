// The proxy listener on loopback: datagrams from loopback aliases (127.0.0.2, 127.0.0.3), the
// datagram size limits, the "/flx" ingest with its key rules and body limit, and "/hc".
#include "proxy/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "proxy_test_util.h"
#include "recording_sender.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

using testing::eventually;
using testing::FakeLookup;
using testing::RecordingFactory;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

std::string gzipOf(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Init(&quiet, "1:p:2", false);
    registry_.NoHandoff();
    m_ = metrics::NewProxyMetrics("1:p:2", &mreg_);
    ForwarderOptions o;
    o.lookup = &lookup_;
    o.senders = &senders_;
    o.registry = &registry_;
    o.metricsRegistry = &mreg_;
    fwdr_ = std::make_unique<Forwarder>(quiet, m_, o);
    l_ = std::make_unique<ProxyListener>(quiet, *fwdr_, 20016, false, registry_, &mreg_, httpOpts_);
  }
  void TearDown() override { l_->Close(); }
  std::shared_ptr<testing::RecordingSender> senderOf(int64_t id) {
    for (auto& s : senders_.Made())
      if (s->Args().device->DeviceID() == id) return s;
    return nullptr;
  }

  client::listen::HttpServerOptions httpOpts_;
  handoff::Registry registry_;
  metrics::Registry mreg_;
  std::shared_ptr<metrics::ProxyMetrics> m_;
  FakeLookup lookup_;
  RecordingFactory senders_;
  std::unique_ptr<Forwarder> fwdr_;
  std::unique_ptr<ProxyListener> l_;
};

TEST_F(ListenerTest, DatagramsFromAliases) {
  lookup_.Add("127.0.0.2", std::make_shared<TestDevice>(7, 2, "two"));
  lookup_.Add("127.0.0.3", std::make_shared<TestDevice>(7, 3, "three"));
  ProxyRunArgs a;
  a.listenUdpAddr = "127.0.0.1:0";
  ASSERT_FALSE(l_->Run(a));
  int port = l_->UdpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(testing::SendFrom("127.0.0.2", port, std::string(4096, 'a')));  // the largest taken
  ASSERT_TRUE(testing::SendFrom("127.0.0.2", port, std::string(4097, 'b')));  // too long: dropped
  ASSERT_TRUE(testing::SendFrom("127.0.0.2", port, "c"));                     // too short: dropped
  ASSERT_TRUE(testing::SendFrom("127.0.0.2", port, "dd"));
  ASSERT_TRUE(testing::SendFrom("127.0.0.3", port, "ee"));
  ASSERT_TRUE(eventually([&] {
    auto two = senderOf(2), three = senderOf(3);
    return two && three && two->Got().size() == 2 && three->Got().size() == 1;
  }));
  auto got = senderOf(2)->Got();
  EXPECT_EQ(got[0].size(), 4096u);
  EXPECT_EQ(got[1], "dd");
  EXPECT_EQ(senderOf(3)->Got()[0], "ee");
  EXPECT_EQ(lookup_.Calls("127.0.0.2"), 1);
  EXPECT_EQ(lookup_.Calls("127.0.0.3"), 1);
}

TEST_F(ListenerTest, EverySourcesDatagramsReachItsSenderInOrder) {
  // Datagrams of three sources interleaved, in a burst (more than one run of a sender within one
  // hand-over) and then one at a time with pauses, and a last one after which nothing comes:
  // each sender gets exactly its source's datagrams, in the order they were sent, the last one
  // included (the listener hands over what it holds once its socket is quiet).
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < 3; i++)
    lookup_.Add(sources[i], std::make_shared<TestDevice>(7, 10 + i, "s" + std::to_string(i)));
  ProxyRunArgs a;
  a.listenUdpAddr = "127.0.0.1:0";
  ASSERT_FALSE(l_->Run(a));
  const int port = l_->UdpPort();
  // The first datagram of each source makes its sender.
  for (const char* src : sources) ASSERT_TRUE(testing::SendFrom(src, port, std::string(src)));
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; i++)
      if (!senderOf(10 + i) || senderOf(10 + i)->Got().size() != 1) return false;
    return true;
  }));
  std::vector<std::vector<std::string>> want(3);
  auto send = [&](int i, int n) {
    std::string p = std::to_string(n) + ":" + std::string(size_t(2 + (n * 7) % 900), char('a' + i));
    want[size_t(i)].push_back(p);
    return testing::SendFrom(sources[i], port, p);
  };
  int n = 0;
  for (; n < 200; n++)
    for (int i = 0; i < 3; i++) ASSERT_TRUE(send(i, n));
  for (; n < 230; n++) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(send(i, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 7 : 1));
  }
  ASSERT_TRUE(send(1, n));
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; i++)
      if (senderOf(10 + i)->Got().size() != want[size_t(i)].size() + 1) return false;
    return true;
  }));
  for (int i = 0; i < 3; i++) {
    auto got = senderOf(10 + i)->Got();
    got.erase(got.begin());  // the one that made the sender
    EXPECT_EQ(got, want[size_t(i)]) << sources[i];
  }
  EXPECT_EQ(l_->KernelDrops(), 0);
}

TEST_F(ListenerTest, OffOpensNothing) {
  ProxyRunArgs a;
  a.listenUdpAddr = "off";
  a.listenHttpAddr = "off";
  ASSERT_FALSE(l_->Run(a));
  EXPECT_EQ(l_->UdpPort(), 0);
  EXPECT_EQ(l_->HttpPort(), 0);
}

TEST_F(ListenerTest, BadAddressIsAnError) {
  ProxyRunArgs a;
  a.listenUdpAddr = "127.0.0.1:notaport";
  EXPECT_TRUE(l_->Run(a));
}

TEST_F(ListenerTest, HttpIngest) {
  for (int id : {1, 2, 3, 4, 5})
    lookup_.Add(std::to_string(id), std::make_shared<TestDevice>(7, id, "d"));
  ProxyRunArgs a;
  a.listenUdpAddr = "off";
  a.listenHttpAddr = "127.0.0.1:0";
  ASSERT_FALSE(l_->Run(a));
  ASSERT_TRUE(eventually([&] { return l_->HttpPort() > 0; }));
  httplib::Client c("127.0.0.1", l_->HttpPort());
  c.set_read_timeout(5, 0);

  auto hc = c.Get("/hc");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->status, 200);
  EXPECT_EQ(hc->body, "GOOD\ningest-proxy\n");

  std::string batch = "k1^" + std::string(100, 'x');
  struct Case {
    std::string what, path, body;
    httplib::Headers headers;
    int status;
    std::string reply;
    int64_t device;  // the sender that must get the body (0: none)
  } cases[] = {
      {"sender_id wins over the body", "/flx?sender_id=7:d:1", "anything", {}, 200, "GOOD", 1},
      {"the key from the body", "/flx", "2^" + std::string(100, 'y'), {}, 200, "GOOD", 2},
      {"an 80-byte body has no key", "/flx", std::string(80, 'z'), {}, 200, "GOOD", 0},
      {"no caret in the first 80 bytes", "/flx", std::string(120, 'z'), {}, 200, "GOOD", 0},
      {"gzip body",
       "/flx?sender_id=3",
       gzipOf("compressed"),
       {{"Content-Encoding", "gzip"}},
       200,
       "GOOD",
       3},
      {"not gzip", "/flx?sender_id=4", "plain", {{"Content-Encoding", "gzip"}}, 500, "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Post(k.path, k.headers, k.body, "application/flx");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.reply.empty()) {
      EXPECT_EQ(r->body, k.reply);
    }
    if (k.device) {
      ASSERT_TRUE(
          eventually([&] { return senderOf(k.device) && !senderOf(k.device)->Got().empty(); }));
      std::string want = k.what == "gzip body" ? "compressed" : k.body;
      EXPECT_EQ(senderOf(k.device)->Got().back(), want);
    }
  }
  // The two posts without a usable key were answered "GOOD" and counted.
  auto keyless = mreg_.FindMeter("proxy_HttpInvalidKeyDrops.1.p.2");
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->Count(), 2);
  // Posts without credentials reach the lookup with the placeholder for both.
  auto creds = lookup_.Creds();
  ASSERT_FALSE(creds.empty());
  EXPECT_EQ(creds[0], std::make_pair(std::string(NOT_FILLED_IN), std::string(NOT_FILLED_IN)));
  // A non-numeric Content-Length is refused.
  std::string reply = testsupport::AskLoopback(
      l_->HttpPort(),
      "POST /flx?sender_id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n"
      "Connection: close\r\n\r\nabc");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << "[" << reply << "]";
  // More than 16 MiB after decompression: 413, also when it arrives compressed or chunked.
  std::string big(MAX_HTTP_BODY + 1, '\0');
  auto r =
      c.Post("/flx?sender_id=5", {{"Content-Encoding", "gzip"}}, gzipOf(big), "application/flx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  size_t sent = 0;
  r = c.Post(
      "/flx?sender_id=5",
      [&](size_t, httplib::DataSink& sink) {
        std::string chunk(1 << 20, 'q');
        if (sent > MAX_HTTP_BODY + (2u << 20)) {
          sink.done();
          return true;
        }
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/flx");
  if (r) {
    EXPECT_EQ(r->status, 413);  // the server may also close before the reply is read
  }
  EXPECT_EQ(senderOf(5), nullptr);
  // Exactly 16 MiB passes.
  r = c.Post("/flx?sender_id=5", std::string(MAX_HTTP_BODY, 'w'), "application/flx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(eventually([&] { return senderOf(5) != nullptr; }));
}

// A poster repeating bad requests: each kind of refusal is logged once a minute with the count,
// not once a request, and every request still gets its answer.
TEST(IngestHandlerLines, BadRequestsAreLoggedOnceAMinute) {
  runtime::Logger log(runtime::Level::Info);
  testsupport::LogCapture cap;
  int forwarded = 0;
  auto handler = IngestHandler(
      log, false, false,
      [&](std::string, std::string, const std::string&, const std::string&, const std::string&) {
        forwarded++;
        return true;
      });
  auto post = [](std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    client::listen::HttpRequest r;
    r.method = "POST";
    r.target = r.path = "/flx";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  struct Case {
    client::listen::HttpRequest req;
    int status;
    const char* line;
  } cases[] = {
      {post({{"Content-Length", "12x"}}, "abc"), 500, "Reading content length: "},
      {post({{"Content-Encoding", "gzip"}}, "plain"), 500, "Decompressing body: "},
      {post({{"Content-Encoding", "gzip"}}, gzipOf(std::string(MAX_HTTP_BODY + 1, 'z'))), 413,
       "Reading body: body longer than"},
      {post({}, std::string(40, 'k')), 200, "Invalid Key: "},
  };
  constexpr int N = 50;
  for (const Case& c : cases) {
    for (int i = 0; i < N; i++) {
      client::listen::HttpRequest r = c.req;  // the handler may take the body
      ASSERT_EQ(handler(r).status, c.status) << c.line;
    }
  }
  EXPECT_EQ(forwarded, 0);
  const std::string logs = cap.Text();
  for (const Case& c : cases) {
    // The first; a run slow enough to pass a minute adds one summary line.
    EXPECT_GE(testsupport::CountOf(logs, c.line), 1u) << c.line;
    EXPECT_LE(testsupport::CountOf(logs, c.line), 2u) << c.line;
  }
}

// The ingest with deadlines far beyond the test: a slot is never freed by a deadline.
class SlowPeersTest : public ListenerTest {
 protected:
  void SetUp() override {
    httpOpts_.headerTimeout = httpOpts_.requestTimeout = httpOpts_.bodyTimeout =
        httpOpts_.idleTimeout = std::chrono::minutes(10);
    ListenerTest::SetUp();
  }
  int64_t evicted() {
    auto m = mreg_.FindMeter("proxy_HttpEvictedConns.1.p.2");
    return m ? m->Count() : 0;
  }
};

TEST_F(SlowPeersTest, APostAndTheHealthCheckAreAnsweredWhileHundredsOfSlowPeersWait) {
  lookup_.Add("9", std::make_shared<TestDevice>(7, 9, "d"));
  ProxyRunArgs a;
  a.listenUdpAddr = "off";
  a.listenHttpAddr = "127.0.0.1:0";
  ASSERT_FALSE(l_->Run(a));
  ASSERT_TRUE(eventually([&] { return l_->HttpPort() > 0; }));
  struct Case {
    const char* what;
    std::string begin;  // what each slow peer sends before going silent
  } cases[] = {
      {"slow heads", "POST /flx?sender_id=9 HTTP/1.1\r\nHost: h\r\nX-Slow: "},
      {"slow bodies",
       "POST /flx?sender_id=9 HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nab"},
  };
  size_t delivered = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int64_t before = evicted();
    struct Peers {
      std::vector<int> fds;
      ~Peers() {
        for (int fd : fds) ::close(fd);
      }
    } slow;
    for (int i = 0; i < 200; i++) {
      int fd = testsupport::DialLoopback(l_->HttpPort());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, k.begin.data(), k.begin.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(k.begin.size()));
      slow.fds.push_back(fd);
    }
    httplib::Client c("127.0.0.1", l_->HttpPort());
    c.set_read_timeout(60, 0);  // a bound on the wait only
    auto r = c.Post("/flx?sender_id=9", std::string(100, 'p'), "application/flx");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GOOD");
    auto hc = c.Get("/hc");
    ASSERT_TRUE(hc);
    EXPECT_EQ(hc->body, "GOOD\ningest-proxy\n");
    delivered++;
    ASSERT_TRUE(eventually([&] { return senderOf(9) && senderOf(9)->Got().size() == delivered; }));
    EXPECT_EQ(senderOf(9)->Got().back(), std::string(100, 'p'));
    // Every peer beyond the 64 slots was closed unanswered, and counted.
    EXPECT_GE(evicted() - before, 200 - 64 + 1);
    char ch;
    EXPECT_EQ(::recv(slow.fds[0], &ch, 1, 0), 0);
  }
}

// A post the forwarder's HTTP queue cannot take (its bytes are used up while the dispatch is
// held back) is refused with 503 and counted, not answered "GOOD" and lost.
TEST(ListenerQueue, PostPastTheQueueBytesGets503) {
  handoff::Registry registry;
  registry.Init(&quiet, "1:p:2", false);
  metrics::Registry mreg;
  auto m = metrics::NewProxyMetrics("1:p:2", &mreg);
  FakeLookup lookup;
  RecordingFactory senders;
  ForwarderOptions o;
  o.lookup = &lookup;
  o.senders = &senders;
  o.registry = &registry;
  o.metricsRegistry = &mreg;
  o.queueBytes = 100;
  Forwarder fwdr(quiet, m, o);
  ProxyListener l(quiet, fwdr, 20016, false, registry, &mreg);
  ProxyRunArgs a;
  a.listenUdpAddr = "off";
  a.listenHttpAddr = "127.0.0.1:0";
  ASSERT_FALSE(l.Run(a));
  ASSERT_TRUE(eventually([&] { return l.HttpPort() > 0; }));
  httplib::Client c("127.0.0.1", l.HttpPort());
  c.set_read_timeout(5, 0);
  const std::string body(60, 'b');
  auto r = c.Post("/flx?sender_id=6", body, "application/flx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GOOD");
  r = c.Post("/flx?sender_id=6", body, "application/flx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(m->DroppedHttp->Count(), 1);
  registry.NoHandoff();
  ASSERT_TRUE(eventually([&] { return lookup.Calls("6") == 1; }));
  l.Close();
}

}  // namespace
}  // namespace flx::proxy
