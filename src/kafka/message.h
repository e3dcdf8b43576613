// The messages the Kafka layer sends and receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/logger.h"

namespace flx::kafka {

// The logging interface of the Kafka layer (the process logger serves it).
using Logger = metrics::Logger;

// One message header: a key and a value, both byte strings.
struct Header {
  std::string Key;
  std::string Value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A message to produce. The producers never change it.
struct ProducerMessage {
  std::string Topic;
  std::optional<std::string> Key;
  std::string Value;
  std::vector<Header> Headers;
};

// A message read from a partition.
struct ConsumerMessage {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::optional<std::string> Key;
  std::string Value;
  std::vector<Header> Headers;
  std::chrono::system_clock::time_point Timestamp;
};

}  // namespace flx::kafka
