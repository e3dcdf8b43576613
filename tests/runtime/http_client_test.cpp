// The outgoing HTTP requests against a loopback peer that records the bytes it is sent and
// answers with canned bytes.
#include "runtime/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flx::runtime::http {
namespace {

using namespace std::chrono_literals;

// Answers every request on every connection with `answer`; keeps what it was sent. Each
// connection lives until the client closes it; everything ends within a few seconds.
class Peer {
 public:
  explicit Peer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string URL(std::string_view path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  void run() {
    std::vector<std::thread> conns;
    for (int i = 0; i < 500 && !stop_; i++) {  // at most 5 s
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_++;
      conns.emplace_back([this, c] { serve(c); });
    }
    for (auto& t : conns) t.join();
  }
  void serve(int c) {
    std::string in;
    for (int i = 0; i < 500 && !stop_; i++) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      size_t head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t body = 0;
      if (size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < head)
        body = std::stoul(in.substr(cl + 16));
      if (in.size() < head + 4 + body) continue;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(in.substr(0, head + 4 + body));
      }
      in.erase(0, head + 4 + body);
      if (write(c, answer_.data(), answer_.size()) < 0) break;
    }
    close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

const std::string OK_HELLO = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(HttpClient, SendsTheRequestAsDescribed) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::string> headers;
    std::string start;                 // the request line
    std::vector<std::string> present;  // in the head
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"get",
       "GET",
       "",
       {"X-A: 1"},
       "GET /x HTTP/1.1\r\n",
       {"X-A: 1\r\n"},
       {"Content-Length", "Expect"}},
      {"post",
       "POST",
       "{\"a\":1}",
       {"Content-Type: application/json"},
       "POST /x HTTP/1.1\r\n",
       {"Content-Type: application/json\r\n", "Content-Length: 7\r\n"},
       {"Expect"}},
      {"post without a body",
       "POST",
       "",
       {},
       "POST /x HTTP/1.1\r\n",
       {"Content-Length: 0\r\n"},
       {}},
      {"put", "PUT", "abc", {}, "PUT /x HTTP/1.1\r\n", {"Content-Length: 3\r\n"}, {}},
      {"empty header",
       "GET",
       "",
       {"If-None-Match;"},
       "GET /x HTTP/1.1\r\n",
       {"If-None-Match:\r\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(OK_HELLO);
    Request r;
    r.method = c.method;
    r.url = peer.URL();
    r.body = c.body;
    r.headers = c.headers;
    Reply reply = Do(r);
    ASSERT_TRUE(reply.ok()) << reply.failure;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
    auto got = peer.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(c.start)) << got[0];
    EXPECT_TRUE(got[0].ends_with("\r\n\r\n" + c.body)) << got[0];
    for (const auto& p : c.present) EXPECT_NE(got[0].find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(got[0].find(a), std::string::npos) << a;
  }
}

TEST(HttpClient, UserAgentOnlyWhenGiven) {
  Peer peer(OK_HELLO);
  Request r;
  r.url = peer.URL();
  ASSERT_TRUE(Do(r).ok());
  r.user_agent = "agent/1";
  ASSERT_TRUE(Do(r).ok());
  auto got = peer.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("User-Agent"), std::string::npos);
  EXPECT_NE(got[1].find("User-Agent: agent/1\r\n"), std::string::npos);
}

TEST(HttpClient, BoundedOrDroppedReply) {
  Peer peer(OK_HELLO);
  Request r;
  r.url = peer.URL();
  r.max_reply_bytes = 4;
  Reply reply = Do(r);
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(reply.too_long);
  r.max_reply_bytes = 5;
  EXPECT_EQ(Do(r).body, "hello");
  r.max_reply_bytes = 0;
  r.keep_body = false;
  reply = Do(r);
  EXPECT_TRUE(reply.ok()) << reply.failure;
  EXPECT_EQ(reply.body, "");
}

TEST(HttpClient, RedirectReportedNotFollowed) {
  Peer peer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  Request r;
  r.url = peer.URL();
  Reply reply = Do(r);
  ASSERT_TRUE(reply.ok()) << reply.failure;
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.redirect_url, peer.URL("/elsewhere"));
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(HttpClient, RetryAfterAndScheme) {
  Peer peer("HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n");
  Request r;
  r.url = peer.URL();
  Reply reply = Do(r);
  ASSERT_TRUE(reply.ok()) << reply.failure;
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.retry_after, 7);
  EXPECT_EQ(reply.scheme, "http");
}

TEST(HttpClient, CallbacksEndTheRequest) {
  Peer peer(OK_HELLO);
  Request r;
  r.url = peer.URL();
  r.allow_peer = [](std::string_view ip) { return ip != "127.0.0.1"; };
  Reply reply = Do(r);
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(reply.aborted);
  EXPECT_TRUE(peer.Requests().empty());  // refused before anything was sent

  r.allow_peer = nullptr;
  std::vector<std::string> lines;
  r.on_header = [&lines](std::string_view l) {
    lines.emplace_back(l);
    return l != "\r\n";  // the head's end
  };
  reply = Do(r);
  EXPECT_TRUE(reply.aborted);
  EXPECT_EQ(reply.body, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HTTP/1.1 200 OK\r\n");

  r.on_header = nullptr;
  r.cancel = [] { return true; };
  reply = Do(r);
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(reply.aborted);
}

TEST(HttpClient, KeptClientReusesItsConnection) {
  Peer peer(OK_HELLO);
  HttpClient client;
  ASSERT_TRUE(client.ok());
  Request r;
  r.url = peer.URL();
  for (int i = 0; i < 3; i++) {
    Reply reply = client.Do(r);
    ASSERT_TRUE(reply.ok()) << reply.failure;
    EXPECT_EQ(reply.body, "hello");
  }
  EXPECT_EQ(peer.Connections(), 1);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(Do(r).ok());
  EXPECT_EQ(peer.Connections(), 3);  // a fresh handle a request
}

TEST(HttpClient, FailureTextsMaskTheURL) {
  // A port nothing listens on: bind one, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x?token=s3cret";
  Request r;
  r.url = url;
  r.transport.connect_timeout = 2000ms;
  Reply reply = Do(r);
  ASSERT_FALSE(reply.ok());
  EXPECT_FALSE(reply.code_text.empty());
  const std::string text = RequestError("Get", url, reply).message();
  EXPECT_TRUE(text.starts_with("Get \"http://user:")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

  // An unusable proxy: its URL (with a password) appears masked if at all.
  r.url = "http://127.0.0.1:1/";
  r.transport.proxy = "http://u:pw9876@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  reply = Do(r);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.failure.find("pw9876"), std::string::npos) << reply.failure;
}

TEST(HttpClient, ParseURL) {
  auto u = ParseURL("https://Example.COM:8443/a");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.COM");
  EXPECT_FALSE(ParseURL("socks9://h:1").ok());
  EXPECT_TRUE(ParseURL("socks9://h:1", {.any_scheme = true}).ok());
  EXPECT_FALSE(ParseURL("proxy.local:3128").ok());
  EXPECT_TRUE(ParseURL("proxy.local:3128", {.any_scheme = true, .guess_scheme = true}).ok());
  auto bad = ParseURL("http://u:secretpw@[::1/");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("parse \"")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("secretpw"), std::string::npos);
  EXPECT_TRUE(IsHTTPS("HTTPS://h/"));
  EXPECT_FALSE(IsHTTPS("http://h/"));
  EXPECT_FALSE(IsHTTPS("not a url"));
  EXPECT_TRUE(HeaderSafe("a b"));
  for (std::string_view bad_value :
       {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(HeaderSafe(bad_value));
}

}  // namespace
}  // namespace flx::runtime::http
