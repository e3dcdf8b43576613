// The forward HTTP proxy with libcurl as its client and loopback HTTP and HTTPS servers as the
// flow server: plain requests and CONNECT tunnels to the flow server pass, everything else is
// refused; oversized and stalled requests, the connection bound and Close.
#include "proxy/http_proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "proxy_test_util.h"
#include "support/loopback.h"
#include "support/test_cert.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
runtime::Logger quiet{runtime::Level::Off};

// A flow server stand-in: echoes what it got.
struct Web {
  std::unique_ptr<httplib::Server> svr;
  std::thread th;
  int port = 0;
  std::string lastProxyConnection = "unset";

  explicit Web(const testsupport::TestCert* cert = nullptr) {
    if (cert) {
      svr = std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str());
    } else {
      svr = std::make_unique<httplib::Server>();
    }
    svr->Get("/.*", [this](const httplib::Request& r, httplib::Response& res) {
      lastProxyConnection = r.get_header_value("Proxy-Connection");
      res.set_content("got " + r.path, "text/plain");
    });
    svr->Post("/flx", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content("posted " + std::to_string(r.body.size()), "text/plain");
    });
    port = svr->bind_to_any_port("127.0.0.1");
    th = std::thread([this] { svr->listen_after_bind(); });
    for (int i = 0; i < 500 && !svr->is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~Web() {
    svr->stop();
    th.join();
  }
  std::string Base(const char* scheme, const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
  }
};

struct Answer {
  CURLcode rc = CURLE_OK;
  long status = 0, connectStatus = 0;
  std::string body;
};

Answer viaProxy(int proxyPort, const std::string& url, bool tunnel, const std::string& ca = "",
                const std::string* post = nullptr) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/flx");
  if (post) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(post->size()));
  }
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  a.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &a.connectStatus);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return a;
}

std::unique_ptr<ForwardProxy> startProxy(const std::string& servers, ForwardProxyOptions o = {}) {
  auto dest = ParseDestination(servers);
  EXPECT_TRUE(dest.ok()) << servers;
  if (!dest.ok()) return nullptr;
  auto p = ForwardProxy::Start(quiet, "127.0.0.1:0", *dest, o);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p.value()) : nullptr;
}

TEST(ForwardProxy, Destinations) {
  struct Case {
    const char* servers;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://flow.morvex.com", true, "flow.morvex.com", "443"},
      {"http://127.0.0.1:8080/chf?x=1", true, "127.0.0.1", "8080"},
      {"https://flx:pw@flow.example:9443/", true, "flow.example", "9443"},
      {"http://[::1]/", true, "::1", "80"},
      {"tcp://127.0.0.1:9996", true, "127.0.0.1", "9996"},
      {"grpc://flow.example", true, "flow.example", ""},  // no port: no tunnel allowed
      {"flow.example.com", false, "", ""},
      {"https://", false, "", ""},
      {"https://h:80x", false, "", ""},
      {"http://[::1]:8080/", true, "::1", "8080"},
      {"http://fe80::1:80/", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"http://[::1]x/", false, "", ""},
  };
  for (const Case& c : cases) {
    auto d = ParseDestination(c.servers);
    ASSERT_EQ(d.ok(), c.ok) << c.servers;
    if (!c.ok) continue;
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
  }
  auto d = ParseDestination("https://flx:pw-secret@Flow.Example:9443");
  EXPECT_EQ(d->shown.find("pw-secret"), std::string::npos);
  EXPECT_TRUE(d->AllowsTunnel("flow.example", "9443"));
  EXPECT_TRUE(d->AllowsTunnel("FLOW.EXAMPLE", "9443"));
  EXPECT_FALSE(d->AllowsTunnel("flow.example", "443"));
  EXPECT_FALSE(d->AllowsTunnel("other.example", "9443"));
  EXPECT_FALSE(d->AllowsRequest("flow.example"));  // plain requests: byte for byte
  EXPECT_TRUE(d->AllowsRequest("Flow.Example"));
  EXPECT_EQ(RunForwardProxy(quiet, "127.0.0.1:0", "not a url"), nullptr);
}

TEST(ForwardProxy, PlainRequestsOnlyToTheFlowServer) {
  Web web;
  // The flow-server URL holds a password: answers never show it.
  std::string servers = "http://flx:pw-secret@127.0.0.1:" + std::to_string(web.port);
  auto p = startProxy(servers);
  ASSERT_TRUE(p);
  Answer a = viaProxy(p->Port(), web.Base("http") + "/hello?x=1", false);
  EXPECT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "got /hello");
  EXPECT_EQ(web.lastProxyConnection, "");  // hop-by-hop headers stay with the proxy
  std::string big(3 << 20, 'b');
  a = viaProxy(p->Port(), web.Base("http") + "/flx", false, "", &big);
  EXPECT_EQ(a.body, "posted " + std::to_string(big.size())) << a.rc << " " << a.status;

  // Another host (even the same server under another name) is refused.
  a = viaProxy(p->Port(), web.Base("http", "localhost") + "/hello", false);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Only allowed to access http://flx:xxxxx@127.0.0.1:" +
                        std::to_string(web.port) + " via this proxy\n");
  EXPECT_EQ(a.body.find("pw-secret"), std::string::npos);
}

TEST(ForwardProxy, TunnelsOnlyToTheFlowServerPort) {
  testsupport::TestCert cert;
  Web tls(&cert);
  Web other;
  auto p = startProxy(tls.Base("https"));
  ASSERT_TRUE(p);
  Answer a = viaProxy(p->Port(), tls.Base("https") + "/secure", true, cert.cert);
  EXPECT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.connectStatus, 200);
  EXPECT_EQ(a.body, "got /secure");
  // Another port of the same host, and another host: no tunnel.
  a = viaProxy(p->Port(), other.Base("http") + "/x", true);
  EXPECT_NE(a.rc, CURLE_OK);
  EXPECT_EQ(a.connectStatus, 403);
  a = viaProxy(p->Port(), tls.Base("https", "localhost") + "/x", true, cert.cert);
  EXPECT_EQ(a.connectStatus, 403);
  EXPECT_TRUE(eventually([&] { return p->ActiveConns() == 0; }));
}

std::string exchange(int port, const std::string& req, bool closeWrite = false) {
  return testsupport::AskLoopback(port, req, closeWrite);
}

TEST(ForwardProxy, HostileRequestsAndBounds) {
  Web web;
  ForwardProxyOptions o;
  o.headerTimeout = 300ms;
  o.maxHeader = 4096;
  o.maxBody = 1024;
  auto p = startProxy(web.Base("http"), o);
  ASSERT_TRUE(p);
  const std::string target = web.Base("http") + "/x";
  EXPECT_EQ(exchange(p->Port(),
                     "GET " + target + " HTTP/1.1\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n")
                .rfind("HTTP/1.1 431", 0),
            0u);
  // A body over the bound is refused on its announced length, before it is read.
  EXPECT_EQ(exchange(p->Port(), "POST " + target + " HTTP/1.1\r\nContent-Length: 2048\r\n\r\n")
                .rfind("HTTP/1.1 413", 0),
            0u);
  EXPECT_EQ(exchange(p->Port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(exchange(p->Port(), "CONNECT nowhere HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // A head that never ends is given up; the answer is only the close.
  EXPECT_EQ(exchange(p->Port(), "GET " + target + " HTTP/1.1\r\nX-Slow: "), "");

  // Two connections held open; a third is closed at once, and later ones work again.
  ForwardProxyOptions bounded;
  bounded.maxConns = 2;
  p = startProxy(web.Base("http"), bounded);
  ASSERT_TRUE(p);
  int a = testsupport::DialLoopback(p->Port()), b = testsupport::DialLoopback(p->Port());
  ::send(a, "G", 1, MSG_NOSIGNAL);
  ::send(b, "G", 1, MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return p->ActiveConns() == 2; }));
  EXPECT_EQ(exchange(p->Port(), "GET " + target + " HTTP/1.1\r\n\r\n"), "");
  ::close(a);
  ::close(b);
  ASSERT_TRUE(eventually([&] { return p->ActiveConns() == 0; }));
  EXPECT_EQ(viaProxy(p->Port(), target, false).body, "got /x");
}

TEST(ForwardProxy, CloseEndsOpenTunnels) {
  Web web;
  auto p = startProxy(web.Base("http"));
  ASSERT_TRUE(p);
  int fd = testsupport::DialLoopback(p->Port());
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(web.port) + " HTTP/1.1\r\n\r\n";
  ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  EXPECT_EQ(testsupport::ReadAnswerHead(fd).rfind("HTTP/1.1 200", 0), 0u);
  p->Close();
  char b[64];
  pollfd pf{fd, POLLIN, 0};
  ASSERT_GT(::poll(&pf, 1, 5000), 0);
  EXPECT_LE(::recv(fd, b, sizeof b, 0), 0);
  ::close(fd);
}

}  // namespace
}  // namespace flx::proxy
