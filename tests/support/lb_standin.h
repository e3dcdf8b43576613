// An in-process stand-in of the load balancer's two gRPC services (device statistics and the
// load balancer) on 127.0.0.1:0, recording every call. Header-only: only tests that link the
// generated services (flx_devicestat) include it.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicestat/devicestat.grpc.pb.h"
#include "lbpb/lbpb.grpc.pb.h"

namespace flx::testsupport {

class LbStandIn final : public ::devicestat::DeviceStat::Service,
                        public lbpb::LoadBalancer::Service {
 public:
  LbStandIn() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(static_cast<::devicestat::DeviceStat::Service*>(this));
    b.RegisterService(static_cast<lbpb::LoadBalancer::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~LbStandIn() override { Shutdown(); }
  void Shutdown() {
    Hold(false);
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  bool Up() const { return server_ && port_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The answer to shared-plan rate queries (0: a reply without a new rate).
  void SetNewRate(uint64_t r) { newRate_.store(r); }
  // While set, shared-plan rate queries fail (UNAVAILABLE).
  std::atomic<bool> failRates{false};
  // While held, per-device reports wait (10 s at most) before they are answered.
  void Hold(bool h) {
    std::lock_guard g(mu);
    held_ = h;
    cv_.notify_all();
  }
  // Waits (10 s at most) until pred holds; pred runs under `mu`.
  template <typename P>
  bool WaitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, timeout, pred);
  }

  grpc::Status SendStats(grpc::ServerContext*, const ::devicestat::StatRequest* r,
                         ::devicestat::StatReply* out) override {
    std::lock_guard g(mu);
    stats.push_back(*r);
    out->set_status(1);
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status SendProxyDeviceStats(grpc::ServerContext*,
                                    const ::devicestat::ProxyDeviceStatRequest* r,
                                    ::devicestat::StatReply*) override {
    std::unique_lock l(mu);
    waiting++;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !held_; });
    waiting--;
    proxy.push_back(*r);  // no status in the reply
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status GetSharedPlanRate(grpc::ServerContext*, const ::devicestat::SharedPlanRateRequest* r,
                                 ::devicestat::SharedPlanRateReply* out) override {
    std::lock_guard g(mu);
    rates.push_back(*r);
    if (failRates.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "rates are down");
    if (uint64_t v = newRate_.load()) out->set_new_rate(v);
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const lbpb::Empty*, lbpb::Empty*) override {
    std::lock_guard g(mu);
    pings++;
    cv_.notify_all();
    return grpc::Status::OK;
  }
  grpc::Status NotifyDown(grpc::ServerContext*, const lbpb::DestDown* d, lbpb::Empty*) override {
    std::lock_guard g(mu);
    downs.push_back(*d);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // What arrived; read under `mu`.
  std::mutex mu;
  std::vector<::devicestat::StatRequest> stats;
  std::vector<::devicestat::ProxyDeviceStatRequest> proxy;
  std::vector<::devicestat::SharedPlanRateRequest> rates;
  std::vector<lbpb::DestDown> downs;
  int pings = 0;
  int waiting = 0;  // per-device reports held

 private:
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<uint64_t> newRate_{12000};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace flx::testsupport
