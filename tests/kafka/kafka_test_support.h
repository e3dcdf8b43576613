// What the Kafka tests share: librdkafka's mock cluster on loopback, a raw reader of what landed
// in a partition, and a logger that keeps every line.
#pragma once

#include <librdkafka/rdkafka.h>
// The mock cluster's header must follow the library's.
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"

namespace flx::kafka::testing {

inline constexpr int16_t API_PRODUCE = 0;

// A mock cluster of three brokers, alive as long as this object.
class MockCluster {
 public:
  MockCluster();
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  void CreateTopic(const std::string& topic, int partitions);
  std::vector<std::string> Brokers() const;
  rd_kafka_mock_cluster_t* Get() { return mcl_; }
  // Takes every broker down, or brings them all up again.
  void SetAllDown(bool down);

  // Every message in the partition from offset 0, read with librdkafka's own consumer until
  // `want` have come (or 10 s passed).
  // The partition's high-water mark: how many messages it holds.
  int64_t Count(const std::string& topic, int32_t partition);
  std::vector<ConsumerMessage> Read(const std::string& topic, int32_t partition, size_t want);

 private:
  rd_kafka_t* newConsumer();
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mcl_ = nullptr;
};

// Keeps every line logged through it.
class CaptureLog : public Logger {
 public:
  void Log(runtime::Level level, std::string_view prefix, std::string_view text) override;
  std::vector<std::pair<runtime::Level, std::string>> Lines();
  // Every line (prefix and text) joined with line feeds.
  std::string Text();
  void Clear();
  // Waits (up to 10 s) for a line that contains needle.
  bool WaitFor(std::string_view needle);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<runtime::Level, std::string>> lines_;
};

// Settings for test producers: reconnect to a broker that came back within a second.
void QuickReconnect(KafkaConfig& cfg);

}  // namespace flx::kafka::testing
