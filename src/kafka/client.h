// What the Kafka producers and the consumer share: their settings, their surroundings and the
// masking of broker lists in what they log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace flx::kafka {

// A message the brokers have not acknowledged within this time fails (see README.md).
inline constexpr std::chrono::milliseconds DELIVERY_TIMEOUT{30000};
// A producer's Close gives up on what is still unsent after this time.
inline constexpr std::chrono::milliseconds CLOSE_TIMEOUT{3000};

// Kafka client settings by the client library's property names ("acks", "client.id", ...).
using KafkaConfig = std::map<std::string, std::string>;
// Handed the finished settings before a producer is created; may change any of them.
using KafkaConfigModFunc = std::function<void(KafkaConfig&)>;

// What a Kafka client takes from its surroundings; the defaults are the process's own.
struct ClientEnv {
  runtime::Clock* clock = &runtime::SystemClock();  // the metadata back-off waits on it
  // How often the first metadata fetch is tried again after a failure (each after a random
  // 10 s to 20 s), and how long one try may take.
  int MetadataRetries = 10000;
  std::chrono::milliseconds MetadataTimeout{10000};
  // How long the client library may try to deliver one message (message.timeout.ms) before the
  // message fails with "Local: Message timed out".
  std::chrono::milliseconds DeliveryTimeout{DELIVERY_TIMEOUT};
  // How long a producer's Close waits for the sends under way and the messages queued; what is
  // left then is given up (each such message fails as purged).
  std::chrono::milliseconds CloseTimeout{CLOSE_TIMEOUT};
};

// The broker list as it may be logged: each entry's user:password and password-like query
// values masked, joined with ",".
std::string MaskedBrokers(const std::vector<std::string>& brokers);

}  // namespace flx::kafka
