// The functional-test loop: a test harness publishes test flow records on a Kafka topic; the
// tagging-service client tags those meant for it with its live tag data and publishes each
// tagged record back, with the test's expectations, on the response topic.
//
// Requests are outside input: each is decoded with the message limits of the tagging protocol
// (wire.h) and its record with the record layer's bounded reader; a request that does not
// decode, or whose record is not exactly one record, is logged, counted and skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "kafka/consumer.h"
#include "kafka/message.h"
#include "kafka/producer.h"
#include "metrics/logger.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "tagging/line_limit.h"

namespace flx::tagging {

inline constexpr std::string_view FUNCTEST_REQUEST_TOPIC = "morvex.tagging.functest.flow.request";
inline constexpr std::string_view FUNCTEST_RESPONSE_TOPIC = "morvex.tagging.functest.flow.response";

// One decoded request.
struct FunctestRequest {
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::chrono::system_clock::time_point Timestamp;
  uint32_t CompanyID = 0, DeviceID = 0;
  int32_t ShardNumber = 0;
  std::string Host, ScenarioName;
  record::Record Flow;
  uint32_t FieldID = 0;
  std::string ExpectedFieldValue;

  // Whether the client of these values handles the request: company and device match or are 0
  // in the request, the host matches exactly or is empty, the shard matches or is negative.
  bool ShouldBeHandled(uint32_t companyID, uint32_t deviceID, uint32_t shardNumber,
                       std::string_view hostName) const;
};

// The one record of a stream-framed PackedFLX, copied into a message of its own. Errors: "Error
// deserializing flow record: error reading from stream: %v", "Expected 1 flow record in response
// message, found %d".
runtime::Result<record::Record> DeserializeFlow(std::string_view bytes);
// A stream-framed PackedFLX holding the one record.
std::string SerializeFlow(const record::FLX& flow);
// Decodes a Kafka message of the request topic; the error is the line to log.
runtime::Result<FunctestRequest> DecodeFunctestRequest(const kafka::ConsumerMessage& m);

using FunctestQueue = runtime::BlockingQueue<FunctestRequest>;

// The request topic's reader (partition 0).
class FlowRequestConsumer {
 public:
  ~FlowRequestConsumer();
  // Error: "Error creating partition consumer for topic '%s', partition 0: %s".
  static runtime::Result<std::unique_ptr<FlowRequestConsumer>> New(
      metrics::Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
      kafka::ClientEnv env = {});

  kafka::PartitionConsumer& Consumer() { return *consumer_; }
  // The decoded requests, one at a time (a request is handed over when the loop takes it); the
  // queue closes when the consumer is closed. Error: "Error fetching message channel: %s".
  runtime::Result<std::shared_ptr<FunctestQueue>> Messages();
  // Closes the consumer and ends the readers.
  void Close();
  // Requests skipped because they did not decode.
  uint64_t Skipped() const { return skipped_.load(); }

 private:
  FlowRequestConsumer(metrics::Logger& log, std::string logPrefix)
      : log_(log), logPrefix_(std::move(logPrefix)) {}
  void readMessages(std::stop_token st, std::shared_ptr<kafka::MessageQueue> in,
                    std::shared_ptr<FunctestQueue> out);

  metrics::Logger& log_;
  std::string logPrefix_;
  std::unique_ptr<kafka::PartitionConsumer> consumer_;
  std::atomic<uint64_t> skipped_{0};
  // A producer decides how many bad requests come.
  runtime::LimitedLog skippedLines_{metrics::LineFuncOf(log_, runtime::Level::Error), LINE_BURST};
  runtime::Mutex useMu_;  // over closed_ and the consumer's use by Messages
  bool closed_ FLX_GUARDED_BY(useMu_) = false;
  runtime::Mutex mu_;
  std::vector<std::jthread> readers_ FLX_GUARDED_BY(mu_);
};

// The responses of one round of tagged test flows.
class FunctestResponseBatch {
 public:
  // Appends the response to a request: the client's identity, the request's scenario, field
  // and expectation, and the tagged record. Error: "Couldn't serialize FlowResponse: %s".
  runtime::Error AddResponse(uint32_t companyID, uint32_t deviceID, uint32_t shardNumber,
                             const std::string& hostName, const FunctestRequest& request,
                             const record::FLX& flow);
  const std::vector<kafka::ProducerMessage>& Messages() const { return messages_; }

 private:
  std::vector<kafka::ProducerMessage> messages_;
};

// The response topic's writer: by a hash of the key, a message without a key on a random
// partition.
class FlowResponseProducer {
 public:
  // Error: "Could not create PartitionProducer: %s".
  static runtime::Result<std::unique_ptr<FlowResponseProducer>> New(
      metrics::Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
      kafka::ClientEnv env = {});
  // Error: "Error sending message to '%s': %s".
  runtime::Error SendFlowResponses(const FunctestResponseBatch& batch);
  // Waits for sends under way, then closes.
  void Close();

 private:
  FlowResponseProducer(metrics::Logger& log, std::string logPrefix)
      : log_(log), logPrefix_(std::move(logPrefix)) {}
  metrics::Logger& log_;
  std::string logPrefix_;
  std::unique_ptr<kafka::PartitionProducer> producer_;
};

// What the loop needs of its client.
struct FunctestLoopEnv {
  metrics::Logger* log = nullptr;
  std::string logPrefix;
  uint32_t companyID = 0, deviceID = 0, shardNumber = 0;
  std::string hostName;
  std::function<int64_t()> receivingMsgsSinceUnixTime;
  std::function<void(std::span<record::FLX>)> fetchTags;  // none: flows pass untagged
  FlowResponseProducer* producer = nullptr;
  std::chrono::milliseconds tickMin{3000}, tickMax{7000};
  std::chrono::seconds gate{300};
  std::chrono::milliseconds pauseMin{300}, pauseMax{700};
  runtime::Clock* clock = &runtime::SystemClock();
  // When set, counts each request dropped because the buffer was full, as it is dropped.
  std::atomic<uint64_t>* dropped = nullptr;
};

// Requests queued for one tick at most; more are dropped and counted.
inline constexpr size_t FUNCTEST_BUFFER_MAX = 10000;

// The loop: queues the requests meant for this client once it has been connected for the gate,
// and on each tick tags the queued flows and sends their responses (dropped when the connection
// changed meanwhile). Ends when the queue closes or st is stopped. A request that finds the
// buffer full is dropped: the first of a round is logged, the round's count at its tick. Returns
// the requests dropped because the buffer was full.
uint64_t RunFunctestLoop(const FunctestLoopEnv& env, FunctestQueue& requests, std::stop_token st);

}  // namespace flx::tagging
