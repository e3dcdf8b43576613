// The device-health producer: one DeviceHealth report per call to the device-health topic,
// company-partitioned, keyed "company-device-time" and carrying the company and device ids as
// 4-byte big-endian headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "health/health.pb.h"
#include "kafka/client.h"
#include "kafka/message.h"
#include "kafka/producer.h"
#include "runtime/result.h"

namespace flx::kafka::health {

inline constexpr std::string_view Topic = "morvex.health.updates";
inline constexpr uint32_t PartitionCount = 128;

class Producer {
 public:
  Producer(Logger& log, std::string logPrefix, std::unique_ptr<CompanyPartitionProducer> p);
  ~Producer();
  // Encodes and sends one report; returns once the brokers have acknowledged it. Safe to call
  // from several threads.
  runtime::Error SendHealth(const ::health::DeviceHealth& h);
  // Encodes and queues one report without waiting for the brokers: the error when it was not
  // queued (the submission error, as SendHealth's); the result of a queued one goes to the
  // hook later. Never blocks.
  runtime::Error PublishHealth(const ::health::DeviceHealth& h);
  // Set once, before the first PublishHealth.
  void SetPublishHook(PublishHook h);
  // Closes the producer, after the sends under way. Always returns no error.
  runtime::Error Close();

 private:
  Logger& log_;
  std::string logPrefix_;
  std::unique_ptr<CompanyPartitionProducer> producer_;
};

// The message SendHealth sends for a report; the error when the report cannot be encoded.
runtime::Result<ProducerMessage> HealthMessage(const ::health::DeviceHealth& h);

// logPrefix is the creator's; the producer logs behind it with "(health_fact producer) ".
runtime::Result<std::unique_ptr<Producer>> NewProducer(Logger& log, std::string_view logPrefix,
                                                       const std::vector<std::string>& brokers,
                                                       ClientEnv env = {});

}  // namespace flx::kafka::health
