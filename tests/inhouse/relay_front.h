// A relay in front of the test's relay server: it listens where it is told (a loopback address
// or a unix socket, through the relay's own listener), answers each request with what the real
// server's Handle answers, and for the methods it is told to garble swaps the reply's record
// for one of another type. For the tests of where the client may reach the relay and of what it
// does with a reply of the wrong type.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "gob/gob.h"
#include "sqlrelay/messages.h"
#include "sqlrelay/net.h"
#include "sqlrelay/server.h"

namespace flx::inhousetest {

class RelayFront {
 public:
  // Listens on `address` ("127.0.0.1:0", "[::1]:0", "unix:/path"); Ok() tells whether it could.
  RelayFront(sqlrelay::Server& real, const std::string& address) : real_(real) {
    sqlrelay::RegisterRecordTypes();
    auto l = sqlrelay::ListenRelay(address);
    if (!l.ok()) {
      error_ = l.error().message();
      return;
    }
    listener_ = std::move(l.value());
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~RelayFront() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (!listener_.unixPath.empty()) ::unlink(listener_.unixPath.c_str());
  }

  bool Ok() const { return listener_.fd.valid(); }
  const std::string& Error() const { return error_; }
  // The address listened on ("127.0.0.1:40123", "unix:/path").
  const std::string& Addr() const { return listener_.address; }
  // The port of a TCP listener.
  std::string Port() const { return Addr().substr(Addr().rfind(':') + 1); }

  // The methods whose replies get a record of another type (none at first).
  void Garble(std::set<std::string> methods) {
    std::lock_guard lk(mu_);
    garbled_ = std::move(methods);
  }
  int Served() const {
    std::lock_guard lk(mu_);
    return served_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener_.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      runtime::OwnedFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) answer(conn.get());
    }
  }

  void answer(int fd) {
    using namespace std::chrono_literals;
    gob::FdSource src(fd, std::chrono::steady_clock::now() + 10s);
    gob::Decoder dec(src, sqlrelay::RequestLimits());
    sqlrelay::RemoteRequest req;
    if (dec.Decode(&req)) return;
    std::string kind;
    sqlrelay::RemoteSQLResponse reply = real_.Handle(req, &kind);
    {
      std::lock_guard lk(mu_);
      served_++;
      if (garbled_.count(req.MethodName)) {
        // A record of a type no method answers with but GetCustomApplications.
        reply.Response = sqlrelay::GetCustomApplicationsResponse{};
        reply.Error.reset();
      }
    }
    gob::Encoder enc;
    std::string out;
    if (enc.Encode(reply, &out)) return;
    // A caller that hung up gets no reply; there is no one to tell of the failed write.
    gob::WriteAll(fd, out, std::chrono::steady_clock::now() + 10s).Ignore();
  }

  sqlrelay::Server& real_;
  sqlrelay::RelayListener listener_;
  std::string error_;
  mutable std::mutex mu_;
  std::set<std::string> garbled_;
  int served_ = 0;
  std::jthread thread_;
};

}  // namespace flx::inhousetest
