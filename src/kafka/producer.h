// Synchronous Kafka producers. A send returns once the brokers have acknowledged the message
// (every in-sync replica) or the client has given up on it. A producer refuses every send once
// it is closed, and Close waits until the sends already under way have returned.
//
// The partition of each message is chosen by our own partitioner and the message is produced to
// that explicit partition; a negative partition is refused here, never left to the client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "kafka/partition.h"
#include "runtime/result.h"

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

class PartitionProducer {
 public:
  ~PartitionProducer();
  PartitionProducer(const PartitionProducer&) = delete;
  PartitionProducer& operator=(const PartitionProducer&) = delete;

  runtime::Result<Delivery> SendMessage(const ProducerMessage& m);
  // Sends the messages as one batch; the error names each message that failed.
  runtime::Error SendMessages(const std::vector<ProducerMessage>& ms);
  // Refuses further sends, waits for those under way, closes the client. A second call does
  // nothing.
  runtime::Error Close();

  // Sends under way now.
  int InFlight() const;

  struct Batch;  // the results of one send (internal)

 private:
  friend runtime::Result<std::unique_ptr<PartitionProducer>> NewPartitionProducer(
      Logger&, std::string, const std::vector<std::string>&, PartitionerConstructor,
      KafkaConfigModFunc, ClientEnv);
  PartitionProducer(Logger& log, std::string logPrefix, PartitionerConstructor pc);

  bool enter();
  void leave();
  runtime::Result<int32_t> partitionOf(const ProducerMessage& m);
  // Produces every message of the batch and waits for all their results.
  void sendBatch(const std::vector<ProducerMessage>& ms, Batch& b);

  Logger& log_;
  std::string logPrefix_;
  PartitionerConstructor newPartitioner_;
  std::unique_ptr<detail::LogTarget> target_;
  rd_kafka_s* producer_ = nullptr;
  std::jthread poller_;  // serves the delivery reports

  std::mutex partMu_;
  struct TopicState {
    std::unique_ptr<Partitioner> partitioner;
    int32_t partitions = 0;
  };
  std::map<std::string, TopicState, std::less<>> topics_;

  mutable std::mutex lock_;
  std::condition_variable idle_;
  bool isClosed_ = false;
  bool released_ = false;
  int busy_ = 0;
};

// A producer whose partitions come from partitioner(topic) for each topic. mod, when given,
// may change the settings last. The error says the producer failed to start.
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
