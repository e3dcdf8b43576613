// A reader of one partition of one topic from a chosen starting offset. Messages reach the
// owner through a queue; the consumer tells its owner once when it has caught up with what the
// partition held when reading began (the reached-current callback), and PastMessages stops by
// itself at that point.
//
// The owner runs Consume(offset) on a thread of its own, takes Messages() or PastMessages()
// from another, and ends it all with Close().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;

namespace flx::kafka {

namespace detail {
struct LogTarget;
}

inline constexpr int64_t OFFSET_NEWEST = -1;
inline constexpr int64_t OFFSET_OLDEST = -2;
inline constexpr std::string_view CONSUMER_CLIENT_ID = "morvex.partition-consumer";

inline constexpr std::string_view ErrConsumerStopped =
    "Consumer has been stopped - no more messages";
inline constexpr std::string_view ErrNoMoreMessages = "No more messages to read";

using MessageQueue = runtime::BlockingQueue<ConsumerMessage>;

class PartitionConsumer {
 public:
  ~PartitionConsumer();
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;

  // The consume loop: fetches the cluster's metadata (retried, until Close), then starts
  // reading at the offset (0 or more, OFFSET_NEWEST or OFFSET_OLDEST;
  // one outside the stored range is moved to its nearest end) and returns once the consumer is
  // stopped. Called once, on a thread of its own.
  void Consume(int64_t startingOffset);
  // A queue of the messages from the start on; it stays open after catching up.
  runtime::Result<std::shared_ptr<MessageQueue>> Messages();
  // The same, but the queue closes once the consumer has caught up.
  runtime::Result<std::shared_ptr<MessageQueue>> PastMessages();
  // Waits for the consume loop's start-up; true when it succeeded.
  bool WaitForInitialization() FLX_EXCLUDES(stateMu_);
  // The broker's offset for the partition at time t (whole seconds).
  runtime::Result<int64_t> OffsetNearTime(runtime::TimePoint t);
  int32_t Partition() const { return partition_; }
  // Raises the stop alone: the consume loop ends (a start-up under way fails at once, so a
  // Messages call waiting for it returns); the client stays until Close.
  void Stop() FLX_EXCLUDES(lock_);
  // Stops the consumer, waits for the consume loop's clean-up and releases the client.
  void Close() FLX_EXCLUDES(lock_, stateMu_);

 private:
  friend runtime::Result<std::unique_ptr<PartitionConsumer>> NewPartitionConsumer(
      Logger&, std::string_view, int32_t, std::string, const std::vector<std::string>&,
      std::function<void()>, ClientEnv);
  PartitionConsumer(Logger& log, std::string logPrefix, int32_t partition, std::string topic,
                    std::function<void()> reachedCurrent);

  runtime::Result<std::shared_ptr<MessageQueue>> messages(bool past);
  void releaseInitialization(bool ok) FLX_EXCLUDES(stateMu_);
  void setFinished() FLX_EXCLUDES(stateMu_);
  runtime::Result<int64_t> highWaterMark() FLX_EXCLUDES(hwmMu_);
  void reachedCurrent() FLX_EXCLUDES(hwmMu_);
  void readPartition(std::stop_token st);
  void cleanUp();

  Logger& log_;
  // A broker's consumption errors, one a message: the first of a minute, then the count.
  runtime::LimitedLog readErrors_{[this](std::string_view prefix, std::string_view text) {
    log_.Log(runtime::Level::Error, prefix, text);
  }};
  std::string logPrefix_;
  int32_t partition_;
  std::string topic_;
  std::unique_ptr<detail::LogTarget> target_;
  rd_kafka_s* client_ = nullptr;
  rd_kafka_topic_s* consumer_ = nullptr;
  bool reading_ = false;   // the partition has been started
  int timeoutMs_ = 10000;  // one offset request
  ClientEnv env_;          // the metadata fetch

  std::stop_source quit_;
  runtime::Mutex lock_;
  bool closed_ FLX_GUARDED_BY(lock_) = false;
  bool startedConsuming_ FLX_GUARDED_BY(lock_) = false;
  std::vector<std::jthread> forwarders_ FLX_GUARDED_BY(lock_);

  runtime::Mutex stateMu_;
  std::condition_variable stateCv_;
  bool initialized_ FLX_GUARDED_BY(stateMu_) = false;
  bool initializationSuccess_ FLX_GUARDED_BY(stateMu_) = false;
  bool finished_ FLX_GUARDED_BY(stateMu_) = false;

  int64_t startingOffset_ = 0;
  std::shared_ptr<MessageQueue> messageChan_;
  std::jthread partitionReader_;

  runtime::Mutex hwmMu_;
  bool hasFetchedHighWaterMark_ FLX_GUARDED_BY(hwmMu_) = false;
  std::function<void()> hasReachedCurrentFunc_ FLX_GUARDED_BY(hwmMu_);  // called at most once
};

// Creates the client without waiting for the brokers (Consume fetches the cluster's metadata
// first); the error says the client could not be created.
runtime::Result<std::unique_ptr<PartitionConsumer>> NewPartitionConsumer(
    Logger& log, std::string_view logPrefix, int32_t partition, std::string topic,
    const std::vector<std::string>& brokers, std::function<void()> reachedCurrent = nullptr,
    ClientEnv env = {});

}  // namespace flx::kafka
