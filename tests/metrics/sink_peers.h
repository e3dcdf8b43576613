// Loopback peers of the metric sink tests: an HTTP(S) server that records each request, a TCP
// listener read to its end, and a collector of printed diagnostics.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/sinks.h"
#include "support/test_cert.h"

namespace flx::metrics::testing {

using namespace std::chrono_literals;

// The manual clocks' start.
inline const runtime::TimePoint T0{std::chrono::seconds(1700000000)};

// Collects printed diagnostics; waits (bounded) for a text to show up.
struct Printed {
  std::mutex mu;
  std::condition_variable cv;
  std::string all;
  PrintFunc Func() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu);
      all.append(t);
      cv.notify_all();
    };
  }
  bool WaitFor(std::string_view needle) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return all.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return all;
  }
};

// An HTTP(S) server on loopback that records each request.
class HttpPeer {
 public:
  struct Req {
    std::string target, body;
    httplib::Headers headers;
  };
  // With a certificate the peer speaks https.
  explicit HttpPeer(int status = 200, const testsupport::TestCert* cert = nullptr)
      : srv_(server(cert)), scheme_(cert ? "https" : "http") {
    auto h = [this, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      reqs_.push_back({req.target, req.body, req.headers});
      res.status = status;
      res.set_content("ok", "text/plain");
      cv_.notify_all();
    };
    srv_->Post(".*", h);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 1000 && !srv_->is_running(); i++) std::this_thread::sleep_for(1ms);
  }
  ~HttpPeer() {
    srv_->stop();
    th_.join();
  }
  int Port() const { return port_; }
  std::string Url(std::string_view path = "/tsdb") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  bool WaitRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return reqs_.size() >= n; });
  }
  std::vector<Req> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }

 private:
  static std::unique_ptr<httplib::Server> server(const testsupport::TestCert* cert) {
    if (!cert) return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str());
  }
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Req> reqs_;
};

inline int listenTCP(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 4);
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection and reads it to its end (bounded by a 10 s poll).
inline std::string acceptAll(int lfd) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return "<no connection>";
  int c = accept(lfd, nullptr, nullptr);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 10000; i++) {
    pollfd q{c, POLLIN, 0};
    if (poll(&q, 1, 10000) <= 0) break;
    ssize_t n = read(c, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(c);
  return out;
}

// One report of a put-line sink as the listening socket lfd reads it; lfd is closed after.
inline std::string PutReport(TSDBSink& sink, int lfd) {
  std::string got;
  std::thread reader([&] { got = acceptAll(lfd); });
  runtime::Error err = sink.Report();
  reader.join();
  close(lfd);
  return err ? "<report failed: " + err.message() + ">" : got;
}

// A UDP socket on loopback that takes one datagram.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  std::string Url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
  // The next datagram (waiting up to 10 s); "<none>" when none came.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<none>";
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace flx::metrics::testing
