// Kafka producers. A send returns once the brokers have acknowledged the message (every in-sync
// replica) or the client has given up on it (at the latest after the delivery time-out); a
// publish only queues the message and hears its result later, so that it never waits for the
// brokers. A producer refuses every send and publish once it is closed; Close waits for the
// sends under way and the messages queued, for a bounded time, and gives up on what is left.
//
// A producer is usable as soon as it is built: the first fetch of the cluster's metadata (with
// its logged retries) runs on a thread of its own, and messages wait in the client's queue
// meanwhile.
//
// The partition of each message is chosen by our own partitioner and the message is produced to
// that explicit partition; a negative partition is refused here, never left to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "kafka/partition.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

struct rd_kafka_s;

namespace flx::kafka {

namespace detail {
struct LogTarget;
}

inline constexpr int MAX_MESSAGE_SIZE = 900000;
inline constexpr std::string_view PRODUCER_CLIENT_ID = "morvex.partition-producer";

// Where the brokers put one message.
struct Delivery {
  int32_t Partition = 0;
  int64_t Offset = 0;
};

// The result of one published message, given to the producer's publish hook on the
// producer's own thread (or in Close): no error when the brokers acknowledged it.
using PublishHook = std::function<void(const runtime::Error&)>;

// What a batch publish could not queue.
struct Refused {
  size_t count = 0;
  runtime::Error err;  // names each message refused; none when count is 0
};

class PartitionProducer {
 public:
  ~PartitionProducer();
  PartitionProducer(const PartitionProducer&) = delete;
  PartitionProducer& operator=(const PartitionProducer&) = delete;

  runtime::Result<Delivery> SendMessage(const ProducerMessage& m);
  // Sends the messages as one batch; the error names each message that failed.
  runtime::Error SendMessages(const std::vector<ProducerMessage>& ms);
  // Queues the message without waiting: the error says why it was not queued (closed, the
  // partitioner's error, the client's queue full); otherwise its result goes to the publish
  // hook later. Never blocks.
  runtime::Error Publish(const ProducerMessage& m);
  // Publish for each message; what could not be queued.
  Refused PublishMessages(const std::vector<ProducerMessage>& ms);
  // Set once, before the first Publish.
  void SetPublishHook(PublishHook h) { hook_ = std::move(h); }
  // Refuses further sends, waits (at most the close time-out) for those under way and what is
  // queued, gives up on the rest, closes the client. A second call does nothing.
  runtime::Error Close() FLX_EXCLUDES(lock_);

  // Sends under way now.
  int InFlight() const FLX_EXCLUDES(lock_);
  // Whether the first metadata fetch has succeeded.
  bool HasMetadata() const { return hasMetadata_.load(std::memory_order_acquire); }

  struct Batch;      // the results of one send (internal)
  struct Published;  // where the results of published messages go (internal)

 private:
  friend runtime::Result<std::unique_ptr<PartitionProducer>> NewPartitionProducer(
      Logger&, std::string, const std::vector<std::string>&, PartitionerConstructor,
      KafkaConfigModFunc, ClientEnv);
  PartitionProducer(Logger& log, std::string logPrefix, PartitionerConstructor pc);

  bool enter() FLX_EXCLUDES(lock_);
  void leave() FLX_EXCLUDES(lock_);
  runtime::Result<int32_t> partitionOf(const ProducerMessage& m) FLX_EXCLUDES(partMu_);
  // Hands one message to the client, its result going to `opaque`; the error when the client
  // did not take it. block: wait for room in the client's queue.
  runtime::Error produce(const ProducerMessage& m, int32_t partition, void* opaque, bool block);
  // Produces every message of the batch and waits for all their results.
  void sendBatch(const std::vector<ProducerMessage>& ms, Batch& b);

  Logger& log_;
  std::string logPrefix_;
  PartitionerConstructor newPartitioner_;
  std::unique_ptr<detail::LogTarget> target_;
  std::unique_ptr<Published> published_;
  PublishHook hook_;
  std::chrono::milliseconds closeTimeout_{CLOSE_TIMEOUT};
  std::chrono::milliseconds metadataTimeout_{10000};
  rd_kafka_s* producer_ = nullptr;
  std::jthread poller_;    // serves the delivery reports
  std::jthread metadata_;  // the first metadata fetch
  std::atomic<bool> hasMetadata_{false};

  runtime::Mutex partMu_;
  struct TopicState {
    std::unique_ptr<Partitioner> partitioner;
    int32_t partitions = 0;
    bool counted = false;  // partitions is the cluster's answer
  };
  std::map<std::string, TopicState, std::less<>> topics_ FLX_GUARDED_BY(partMu_);

  mutable runtime::Mutex lock_;
  std::condition_variable idle_;
  bool isClosed_ FLX_GUARDED_BY(lock_) = false;
  bool released_ FLX_GUARDED_BY(lock_) = false;
  int busy_ FLX_GUARDED_BY(lock_) = 0;
  std::atomic<bool> givingUp_{false};  // Close gives up on what is left
};

// A producer whose partitions come from partitioner(topic) for each topic. mod, when given,
// may change the settings last. Does not wait for the brokers. The error says the producer
// failed to start (settings the client refuses).
runtime::Result<std::unique_ptr<PartitionProducer>> NewPartitionProducer(
    Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    PartitionerConstructor partitioner, KafkaConfigModFunc mod = nullptr, ClientEnv env = {});

// A PartitionProducer with the company partitioner.
class CompanyPartitionProducer {
 public:
  explicit CompanyPartitionProducer(std::unique_ptr<PartitionProducer> p)
      : producer_(std::move(p)) {}
  runtime::Result<Delivery> SendMessage(const ProducerMessage& m) {
    return producer_->SendMessage(m);
  }
  runtime::Error SendMessages(const std::vector<ProducerMessage>& ms) {
    return producer_->SendMessages(ms);
  }
  runtime::Error Publish(const ProducerMessage& m) { return producer_->Publish(m); }
  Refused PublishMessages(const std::vector<ProducerMessage>& ms) {
    return producer_->PublishMessages(ms);
  }
  void SetPublishHook(PublishHook h) { producer_->SetPublishHook(std::move(h)); }
  runtime::Error Close() { return producer_->Close(); }
  PartitionProducer& Producer() { return *producer_; }

 private:
  std::unique_ptr<PartitionProducer> producer_;
};

// Closes a publisher's producer (after the sends under way) as the publishers log it: "Shutting
// down", a failure as "Error shutting down queue.Producer: %s", then "Shut down in %s". Always
// returns no error.
runtime::Error CloseLogged(Logger& log, std::string_view logPrefix, CompanyPartitionProducer& p);

runtime::Result<std::unique_ptr<CompanyPartitionProducer>> NewCompanyPartitionProducer(
    Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    KafkaConfigModFunc mod = nullptr, ClientEnv env = {});

}  // namespace flx::kafka
