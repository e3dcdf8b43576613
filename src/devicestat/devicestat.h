// Device statistics to the service's load balancer over gRPC: one connection with the
// device-statistics and the load-balancer service clients on it.
//
//   NewDeviceStatForProxy  the proxy's limiters put one DeviceMetric per device and minute on
//                          DeviceMetricChan (dropping when it is full); each is sent on.
//   NewDeviceStat          a client (in-house role) sends its own figures every 5 minutes.
//
// Both ping the load balancer every 60 s while the connection is ready and replace the gRPC
// library's logger with one that passes at most one line per 60 s. Sends run on a small pool of
// tasks (a bound on sends in flight) and each has a 60 s deadline, so a load balancer that stops
// answering holds no task for good; the queue then fills and the limiters drop their samples.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "metrics/client_metrics.h"
#include "runtime/clock.h"
#include "runtime/grpc/resolv.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/result.h"

namespace flx::devicestat {

// One device's flow rate before the limiter's cap.
struct DeviceMetric {
  int64_t CompanyID = 0;
  int64_t DeviceID = 0;
  int32_t PreCapFPS = 0;
};

inline constexpr size_t DEVICE_METRIC_QUEUE_LEN = 10000;
inline constexpr size_t SENDERS = 4;

struct Options {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  runtime::resolv::DialOptions dial;
  std::chrono::milliseconds sendDeadline{60000};
  std::chrono::milliseconds pingPeriod{60000};
  size_t queueLen = DEVICE_METRIC_QUEUE_LEN;  // the proxy's queue
};

class DeviceStat {
 public:
  ~DeviceStat();

  // Proxy side only (null on the client side).
  runtime::DroppingQueue<DeviceMetric>* DeviceMetricChan() { return queue_.get(); }
  // The connection and its two service clients; snmp/devicestat_rpc.h defines it, so that the
  // gRPC generated headers stay out of everything that only holds a DeviceStat.
  struct Rpc;
  Rpc& Connection() { return *rpc_; }

  // The shared plan's new rate for the device, 0 without an answer (and, without a call, when
  // the plan id, the maximum or the current rate is 0).
  uint64_t GetNewRate(std::chrono::system_clock::time_point deadline, uint64_t companyId,
                      uint64_t deviceId, uint64_t planId, uint64_t maxFps, uint64_t currentRate,
                      uint64_t preSampleFps);

  // Stops the loops and waits for them.
  void Close();

 private:
  friend runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStatForProxy(
      std::stop_token, runtime::Logger&, const std::string&, const std::string&, const std::string&,
      Options);
  friend runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStat(
      std::stop_token, runtime::Logger&, int64_t, int64_t, const std::string&, const std::string&,
      const std::string&, metrics::ClientMetrics*, std::string, Options);
  DeviceStat(runtime::Logger& log, Options o);
  runtime::Error connect(const std::string& address, const std::string& certUrl,
                         const std::string& pemFile);
  void pingLBServer(std::stop_token ctx);
  // Links the caller's stop to this client's, starts the load-balancer ping and installs the gRPC
  // logger; returns the token the client's tasks stop on.
  std::stop_token startPinging(std::stop_token ctx);
  void sendCurrentProxyStats(const DeviceMetric& m);
  void sendCurrentStats();
  // One call of the device-statistics service with the send deadline; the reply's status is
  // logged at debug level.
  template <typename Call, typename Req>
  void send(Call call, const Req& req, const char* what);

  runtime::Logger& log_;
  // What a load balancer that fails or flaps repeats (a send per device and report, a connection
  // up and down): each the first of a minute, then the count.
  runtime::LimitedLogSet lbLines_{log_};
  Options opts_;
  int64_t companyId_ = 0, deviceId_ = 0;
  metrics::ClientMetrics* metrics_ = nullptr;
  std::string cType_;
  std::unique_ptr<Rpc> rpc_;
  std::unique_ptr<runtime::DroppingQueue<DeviceMetric>> queue_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>>* ctxLink_ = nullptr;
  std::vector<std::jthread> tasks_;
};

runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStatForProxy(
    std::stop_token ctx, runtime::Logger& log, const std::string& address,
    const std::string& certUrl, const std::string& pemFile, Options o = {});

runtime::Result<std::unique_ptr<DeviceStat>> NewDeviceStat(
    std::stop_token ctx, runtime::Logger& log, int64_t companyId, int64_t deviceId,
    const std::string& address, const std::string& certUrl, const std::string& pemFile,
    metrics::ClientMetrics* mets, std::string cType, Options o = {});

// Installs the throttled gRPC library logger (at most one line per 60 s, none in the first 60 s)
// for the whole process, logging through `log`.
void InstallGrpcLogger(runtime::Logger& log, runtime::Clock& clock);
// Whether a library line at `now` passes the throttle (and takes the 60 s window); for tests.
bool GrpcLogPasses(runtime::TimePoint now);

}  // namespace flx::devicestat
