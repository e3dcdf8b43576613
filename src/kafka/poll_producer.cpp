#include "kafka/poll_producer.h"

#include "kafka/partition.h"
#include "kafka/producer.h"
#include "runtime/format.h"

namespace flx::kafka::poll {

Producer::Producer(Logger& log, std::string logPrefix, std::unique_ptr<CompanyPartitionProducer> p)
    : log_(log), logPrefix_(std::move(logPrefix)), producer_(std::move(p)) {}

Producer::~Producer() = default;

runtime::Result<ProducerMessage> PollMessage(const ::interfacepoll::InterfacePoll& p) {
  ProducerMessage m;
  if (!p.SerializeToString(&m.Value)) {
    return runtime::Errorf("Error marshalling device interface: %s",
                           "the poll is too large to encode");
  }
  m.Topic = std::string(Topic);
  m.Headers = {Uint32Header(COMPANY_ID_HEADER, p.companyid()),
               Uint32Header(DEVICE_ID_HEADER, p.deviceid()),
               Uint32Header(SNMP_ID_HEADER, p.snmpid())};
  return m;
}

runtime::Result<std::vector<ProducerMessage>> Producer::messagesOf(
    const std::vector<::interfacepoll::InterfacePoll>& polls) {
  std::vector<ProducerMessage> ms;
  ms.reserve(polls.size());
  for (const auto& p : polls) {
    if (p.companyid() == 0) {
      log_.Infof(logPrefix_, "Skipping record with companyID=0");
      continue;
    }
    if (p.deviceid() == 0) {
      log_.Infof(logPrefix_, "Skipping record with deviceID=0");
      continue;
    }
    auto m = PollMessage(p);
    if (!m.ok()) return m.error();
    ms.push_back(std::move(m.value()));
  }
  return ms;
}

runtime::Error Producer::SendInterfacePolls(
    const std::vector<::interfacepoll::InterfacePoll>& polls) {
  auto ms = messagesOf(polls);
  if (!ms.ok()) return ms.error();
  if (ms->empty()) return {};
  if (runtime::Error err = producer_->SendMessages(*ms)) {
    return runtime::Errorf("Error submitting a batch of %d interface polls to Kafka topic '%s': %s",
                           polls.size(), Topic, err);
  }
  return {};
}

Refused Producer::PublishInterfacePolls(const std::vector<::interfacepoll::InterfacePoll>& polls) {
  auto ms = messagesOf(polls);
  if (!ms.ok()) return {polls.size(), ms.error()};
  Refused r = producer_->PublishMessages(*ms);
  if (r.count > 0) {
    r.err =
        runtime::Errorf("Error submitting a batch of %d interface polls to Kafka topic '%s': %s",
                        polls.size(), Topic, r.err);
  }
  return r;
}

void Producer::SetPublishHook(PublishHook h) { producer_->SetPublishHook(std::move(h)); }

runtime::Error Producer::Close() { return CloseLogged(log_, logPrefix_, *producer_); }

runtime::Result<std::unique_ptr<Producer>> NewProducer(Logger& log, std::string_view logPrefix,
                                                       const std::vector<std::string>& brokers,
                                                       ClientEnv env) {
  std::string prefix = runtime::Sprintf("%s(interface-poll producer) ", logPrefix);
  auto p = NewCompanyPartitionProducer(log, prefix, brokers, nullptr, env);
  if (!p.ok()) return runtime::Errorf("Error building CompanyPartitionProducer: %s", p.error());
  return std::make_unique<Producer>(log, std::move(prefix), std::move(p.value()));
}

}  // namespace flx::kafka::poll
