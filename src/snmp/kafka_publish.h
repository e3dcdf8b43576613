// The in-house role's two Kafka publishers of what SNMP polling learns (library flx_snmp_kafka):
//
//   health::Sender       each batch of SNMP metric records (interface counters, application
//                        protocol 5; device metrics, 12) as one DeviceHealth report: interface
//                        availability and octets, component CPU and memory use. The counter loop
//                        hands it every poll (CounterHook); a client of the flow type mvflow every
//                        posted batch (client::BatchTap).
//   SNMPKafkaSubmitter   each interface poll as one InterfacePoll per interface, sent as one
//                        batch (Hook, for PollHost::submitter).
//
// Neither waits for the brokers: each message is queued in its producer and the caller goes on
// (the posted batches come on the flow reader's thread). A message that cannot be queued (the
// producer closed, its queue full, a partition refused) and one whose delivery failed (the
// brokers gone for the delivery time-out, or given up at Close) is counted (SendFailures, and
// the meters "client_HealthPublishFailures" / "client_PollPublishFailures" of the client id)
// and logged once, again after a message got through; nothing is retried here (the producer
// has its own retries).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/interfaces.h"
#include "flow/columns.h"
#include "health/health.pb.h"
#include "kafka/client.h"
#include "metrics/log_once.h"
#include "metrics/logger.h"
#include "metrics/registry.h"
#include "poll/poll.pb.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "snmp/device_data.h"
#include "snmp/interface_poll.h"
#include "snmp/poller.h"

namespace flx::kafka::health {
class Producer;
}
namespace flx::kafka::poll {
class Producer;
}

namespace flx::snmp {

// KAFKA_BACKEND_BROKER_LIST_CSV's value split at commas; none for an unset or empty value.
std::vector<std::string> KafkaBrokers(const char* csv);

// The value of the first custom entry with the column id and of the wanted kind.
std::pair<uint32_t, bool> getCustomValueUint32(const record::FLX& rec, uint32_t id);
std::pair<uint64_t, bool> getCustomValueUint64(const record::FLX& rec, uint32_t id);
std::pair<std::string, bool> getCustomValueString(const record::FLX& rec, uint32_t id);

struct PublisherOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  metrics::Registry* registry = &metrics::DefaultRegistry();
  std::string clientId;    // names the failure meter
  kafka::ClientEnv kafka;  // tests shorten the producer's first metadata fetch
};

namespace health {

class Sender final : public client::BatchTap {
 public:
  ~Sender() override;

  // Publishes at most one report for the records, stamped with `at`.
  void FilterHealthFromFLXs(std::span<const record::FLX> records, runtime::TimePoint at);
  void FilterHealthFromFLXs(const std::vector<record::Record>& records, runtime::TimePoint at);
  // A posted batch, stamped with the clock's time.
  void Batch(std::span<const record::FLX> records) override;
  // The counter loop's hook (PollHost::health).
  CounterPollHealth CounterHook();

  // Reports not published (not queued, or not delivered), and those the brokers took.
  uint64_t SendFailures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

  // The report of a batch; none when it names no interface and no component.
  std::optional<::health::DeviceHealth> Report(std::span<const record::FLX> records,
                                               runtime::TimePoint at) const;

 private:
  friend runtime::Result<std::unique_ptr<Sender>> NewSender(runtime::Logger&,
                                                            const flow::CustomColumn*, uint32_t,
                                                            uint32_t,
                                                            const std::vector<std::string>&,
                                                            PublisherOptions);
  explicit Sender(runtime::Logger& log) : log_(log), klog_(log) {}
  void failed(const runtime::Error& err);

  uint32_t companyId_ = 0, deviceId_ = 0;
  runtime::Logger& log_;
  metrics::RuntimeLogger klog_;
  PublisherOptions opts_;
  std::unique_ptr<kafka::health::Producer> producer_;
  uint32_t appProto_ = 0, deviceComponentName_ = 0, deviceCPUBusyPct_ = 0, deviceMemInUsePct_ = 0,
           interfaceInOctets_ = 0, interfaceOutOctets_ = 0;
  std::unique_ptr<metrics::LogOnce> failLog_;
  std::atomic<uint64_t> failures_{0}, sent_{0};
};

// None (and no error) without brokers, dictionary or APP_PROTOCOL column, each with its
// warning; none and the error when the producer cannot be built.
runtime::Result<std::unique_ptr<Sender>> NewSender(runtime::Logger& log,
                                                   const flow::CustomColumn* columns,
                                                   uint32_t companyId, uint32_t deviceId,
                                                   const std::vector<std::string>& brokers,
                                                   PublisherOptions opts = {});

}  // namespace health

class SNMPKafkaSubmitter {
 public:
  ~SNMPKafkaSubmitter();

  // One message per interface whose index is a 32-bit decimal number (others are skipped with
  // a warning), queued as one batch.
  void SubmitInterfacePoll(const InterfaceMap& interfaces);
  // The interface poll's hook (PollHost::submitter).
  InterfacePollSubmitter Hook();
  // Closes the producer (what it still holds after its close time-out is given up and
  // counted); later calls do nothing, later polls fail to send (counted).
  void Close();

  // Messages not published (not queued, or not delivered), and those the brokers took.
  uint64_t SendFailures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

  // The messages of a poll that started at `start`.
  std::vector<::interfacepoll::InterfacePoll> Polls(const InterfaceMap& interfaces,
                                                    runtime::TimePoint start) const;

 private:
  friend runtime::Result<std::unique_ptr<SNMPKafkaSubmitter>> NewSNMPKafkaSubmitter(
      runtime::Logger&, std::string_view, uint32_t, uint32_t, const std::vector<std::string>&,
      PublisherOptions);
  explicit SNMPKafkaSubmitter(runtime::Logger& log) : log_(log), klog_(log) {}
  void failed(size_t n, const runtime::Error& err);

  runtime::Logger& log_;
  // Indexes an agent names that are no number, for each interface of every poll: the first of
  // a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> badIndexes_ =
      runtime::NewLimitedLog(log_, runtime::Level::Warn);
  metrics::RuntimeLogger klog_;
  std::string logPrefix_;
  uint32_t companyID_ = 0, deviceID_ = 0;
  PublisherOptions opts_;
  std::unique_ptr<kafka::poll::Producer> snmpPollProducer_;
  std::atomic<bool> quit_{false};
  std::unique_ptr<metrics::LogOnce> failLog_;
  std::atomic<uint64_t> failures_{0}, sent_{0};
};

// Errors: "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)", "Error creating
// SNMP Poll Producer: %s". The client passes the prefix "[FLX] ".
runtime::Result<std::unique_ptr<SNMPKafkaSubmitter>> NewSNMPKafkaSubmitter(
    runtime::Logger& log, std::string_view logPrefix, uint32_t companyId, uint32_t deviceId,
    const std::vector<std::string>& brokers, PublisherOptions opts = {});

}  // namespace flx::snmp
