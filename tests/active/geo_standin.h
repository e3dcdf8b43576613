// A stand-in of the geo service on 127.0.0.1:0 for the test-result tests: it answers the
// positions it was given, or fails with 500, answers text that is no JSON object, answers more
// than the client reads, or stalls until released. Every request's "ip_addresses" is kept.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace flx::active::test {

class GeoStandIn {
 public:
  enum class Mode { Answer, Fail500, BadJSON, TooLarge, Stall };

  GeoStandIn() {
    srv_.Post("/ip_addresses/search", [this](const httplib::Request& req, httplib::Response& res) {
      Mode m;
      std::map<std::string, std::pair<double, double>> known;
      {
        std::lock_guard lk(mu_);
        nlohmann::json q = nlohmann::json::parse(req.body, nullptr, false);
        std::vector<std::string> asked;
        if (q.is_object() && q.contains("ip_addresses") && q["ip_addresses"].is_array())
          for (const auto& a : q["ip_addresses"])
            asked.push_back(a.is_string() ? a.get<std::string>() : "?");
        asks_.push_back(asked);
        contentTypes_.push_back(req.get_header_value("Content-Type"));
        m = mode_;
        for (const std::string& a : asked)
          if (auto it = pos_.find(a); it != pos_.end()) known[a] = it->second;
        cv_.notify_all();
      }
      switch (m) {
        case Mode::Fail500:
          res.status = 500;
          res.set_content("{}", "application/json");
          return;
        case Mode::BadJSON:
          res.set_content("{\"1.2.3.4\": [", "application/json");
          return;
        case Mode::TooLarge:
          res.set_content(std::string(2u << 20, ' ') + "{}", "application/json");
          return;
        case Mode::Stall: {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
          res.set_content("{}", "application/json");
          return;
        }
        case Mode::Answer:
          break;
      }
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [a, p] : known) {
        nlohmann::json info = {
            {"id", 1}, {"name", "x"}, {"latitude", 0}, {"longitude", 0}, {"code", "x"}};
        nlohmann::json city = info;
        city["latitude"] = p.first;
        city["longitude"] = p.second;
        out[a] = {{"asn", info}, {"geo", {{"country", info}, {"city", city}, {"region", info}}}};
      }
      res.set_content(out.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !srv_.is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GeoStandIn() {
    Release();
    srv_.stop();
    th_.join();
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/ip_addresses/search";
  }
  void Set(const std::string& addr, double lat, double lon) {
    std::lock_guard lk(mu_);
    pos_[addr] = {lat, lon};
  }
  void SetMode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
    released_ = false;
  }
  // Ends every stalled request (with an empty answer).
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> Asks() {
    std::lock_guard lk(mu_);
    return asks_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lk(mu_);
    return contentTypes_;
  }
  // Waits (bounded) until n requests came.
  bool WaitAsks(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return asks_.size() >= n; });
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Answer;
  bool released_ = false;
  std::map<std::string, std::pair<double, double>> pos_;
  std::vector<std::vector<std::string>> asks_;
  std::vector<std::string> contentTypes_;
};

}  // namespace flx::active::test
