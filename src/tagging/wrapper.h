// The device client's handle on flow tagging (in-house role): it keeps one tagging-service client
// alive for the life of the process and forwards every batch to the current one.
//
// Start runs the reconnect loop: build a service client, install it, run it until it gives up
// (both tagging servers failed back to back), stop it, clean it up, and build the next one, at
// once when the previous end was at least 5 s ago, else after a random pause of 1 to 3 s. A
// service client that cannot be built is logged and tried again every second. Stop ends the loop
// (the running service client is stopped, a pause is cut short); the client's Close and the tests
// call it.
//
// FetchTags reads the current service client under the read lock and tags the batch outside it:
// batches never wait for each other here. A service client that has ended stays installed until
// the next one is built; it turns batches away (they pass untagged) and is freed when the last
// batch that holds it returns.
//
// The service clients come from a factory, so that the wrapper is built and tested without a
// tagging service (MakeServiceClientFactory, service_factory.h, builds the real ones).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/random.h"
#include "runtime/result.h"
#include "tagging/rw_lock.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging::wrapper {

// The device's id, shard number and shard count.
struct DeviceInfo {
  uint32_t DeviceID = 0;
  uint32_t ShardNumber = 0;
  uint32_t ShardCount = 0;
};

// What the wrapper needs of one tagging-service client.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // Runs the client until it gives up or Stop is called.
  virtual void Start() = 0;
  // Ends the client; safe at any time, from any thread, more than once.
  virtual void Stop() = 0;
  // Unregisters the client's metrics (after Stop).
  virtual void Cleanup() = 0;
  // Tags a batch in place (or leaves it untagged); safe from several threads at once, also
  // after Stop and Cleanup.
  virtual void FetchTags(std::span<record::FLX> flows) = 0;
};

// Builds one service client with the Kafka broker list the wrapper read.
using ServiceClientFactory = std::function<runtime::Result<std::shared_ptr<ServiceClient>>(
    const std::vector<std::string>& kafkaBackendBrokerList)>;

struct Options {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  // The environment (tests give their own).
  std::function<const char*(const char*)> getenv;
  // What a batch gets when no service client has been built yet: the classifier's columns
  // (ClassifierColumnsWriter, service_factory.h); empty: nothing.
  std::function<void(std::span<record::FLX>)> untagged;
};

class Client {
 public:
  ~Client();  // stops the loop (Start must have returned, or never run)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop, until Stop. Run once, on a thread of its own.
  void Start();
  // Ends the loop and the running service client; Start returns soon after. Safe from any
  // thread, more than once, also before Start.
  void Stop();
  // Forwards the batch to the current service client; without one the batch is logged as
  // skipped and passes untagged (with what Options::untagged writes).
  void FetchTags(std::span<record::FLX> flows);

  const std::vector<std::string>& KafkaBackendBrokerList() const { return brokers_; }
  // The current service client (null before the first was built).
  std::shared_ptr<ServiceClient> CurrentServiceClient() const { return getClient(); }

 private:
  friend runtime::Result<std::unique_ptr<Client>> NewClient(metrics::Logger* log,
                                                            std::string logPrefix,
                                                            ServiceClientFactory factory,
                                                            Options options);
  Client() = default;
  std::shared_ptr<ServiceClient> getClient() const FLX_EXCLUDES(lock_);
  runtime::Duration randDurationSeconds(int64_t from, int64_t to) const;

  metrics::Logger* log_ = nullptr;
  std::string logPrefix_;
  mutable runtime::SharedMutex lock_;  // also orders Stop against the loop's install of a client
  std::shared_ptr<ServiceClient> client_ FLX_GUARDED_BY(lock_);
  ServiceClientFactory factory_;
  std::vector<std::string> brokers_;
  Options options_;
  std::stop_source stop_;
};

// Reads the broker list from KAFKA_BACKEND_BROKER_LIST_CSV (split at every ","; empty pieces
// stay); unset or empty: "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)".
// log may be null. Nothing is built or connected yet.
runtime::Result<std::unique_ptr<Client>> NewClient(metrics::Logger* log, std::string logPrefix,
                                                   ServiceClientFactory factory,
                                                   Options options = {});

}  // namespace flx::tagging::wrapper
