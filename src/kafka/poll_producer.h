// The interface-poll producer: the messages of one SNMP interface poll (one InterfacePoll per
// interface) sent as one company-partitioned batch, without a key, each with the company,
// device and SNMP ids as 4-byte big-endian headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "kafka/producer.h"
#include "poll/poll.pb.h"
#include "runtime/result.h"

namespace flx::kafka::poll {

inline constexpr std::string_view Topic = "morvex.interface_streaming.interface.poll";
inline constexpr std::string_view SNMP_ID_HEADER = "snmp_id";

class Producer {
 public:
  Producer(Logger& log, std::string logPrefix, std::unique_ptr<CompanyPartitionProducer> p);
  ~Producer();
  // Sends the polls as one batch, once the brokers have acknowledged all of them. A poll of
  // company 0 or device 0 is skipped (one information line each); a batch left empty sends
  // nothing and succeeds.
  runtime::Error SendInterfacePolls(const std::vector<::interfacepoll::InterfacePoll>& polls);
  // The same polls queued without waiting for the brokers: what was not queued (the error
  // names the messages); the result of each queued one goes to the hook later. Never blocks.
  Refused PublishInterfacePolls(const std::vector<::interfacepoll::InterfacePoll>& polls);
  // Set once, before the first PublishInterfacePolls.
  void SetPublishHook(PublishHook h);
  // Closes the producer, after the sends under way. Always returns no error.
  runtime::Error Close();

 private:
  // The messages of the polls that are sent (company and device ids set).
  runtime::Result<std::vector<ProducerMessage>> messagesOf(
      const std::vector<::interfacepoll::InterfacePoll>& polls);

  Logger& log_;
  std::string logPrefix_;
  std::unique_ptr<CompanyPartitionProducer> producer_;
};

// The message of one poll; the error when it cannot be encoded.
runtime::Result<ProducerMessage> PollMessage(const ::interfacepoll::InterfacePoll& p);

// logPrefix is the creator's; the producer logs behind it with "(interface-poll producer) ".
runtime::Result<std::unique_ptr<Producer>> NewProducer(Logger& log, std::string_view logPrefix,
                                                       const std::vector<std::string>& brokers,
                                                       ClientEnv env = {});

}  // namespace flx::kafka::poll
