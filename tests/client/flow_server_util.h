// An in-process flow server on loopback for the transmit and packer tests: it keeps every
// request it receives and answers with a chosen status, or holds requests until released.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/queue.h"

namespace flx::client::testutil {

struct Received {
  std::string method, path, target, body;
  std::multimap<std::string, std::string> headers;
  std::string Header(const std::string& k) const {
    for (auto& [key, v] : headers) {
      if (strcasecmp(key.c_str(), k.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& k) const {
    for (auto& [key, v] : headers) {
      if (strcasecmp(key.c_str(), k.c_str()) == 0) return true;
    }
    return false;
  }
};

class FlowServer {
 public:
  FlowServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.method, req.path, req.target, req.body, {}};
      for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
      got.Push(std::move(r));
      std::unique_lock lk(mu_);
      if (hold_) cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !hold_; });
      int status = status_;
      if (statusLeft_ > 0 && --statusLeft_ == 0) status_ = 200;  // the last of the counted
      res.status = status;
      if (status >= 300 && status < 400) res.set_header("Location", redirect_);
      if (status >= 400 && !retryAfter_.empty()) res.set_header("Retry-After", retryAfter_);
      res.set_content("GOOD", "text/plain");
    };
    srv_.Post(".*", h);
    srv_.Get(".*", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FlowServer() {
    Release();
    srv_.stop();
    th_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Answers s to every request, or to the next `count` requests only (then 200) when count > 0.
  void SetStatus(int s, std::string redirect = "", int count = 0) {
    std::lock_guard lk(mu_);
    status_ = s;
    statusLeft_ = count;
    redirect_ = std::move(redirect);
  }
  // Error answers carry this Retry-After header (none when empty).
  void SetRetryAfter(std::string v) {
    std::lock_guard lk(mu_);
    retryAfter_ = std::move(v);
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  std::optional<Received> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return got.PopFor(wait);
  }

  runtime::BlockingQueue<Received> got{100000};

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int status_ = 200;
  int statusLeft_ = 0;
  std::string redirect_;
  std::string retryAfter_;
};

}  // namespace flx::client::testutil
