#include "kafka/health_producer.h"

#include "kafka/partition.h"
#include "kafka/producer.h"
#include "runtime/format.h"

namespace flx::kafka::health {

Producer::Producer(Logger& log, std::string logPrefix, std::unique_ptr<CompanyPartitionProducer> p)
    : log_(log), logPrefix_(std::move(logPrefix)), producer_(std::move(p)) {}

Producer::~Producer() = default;

runtime::Result<ProducerMessage> HealthMessage(const ::health::DeviceHealth& h) {
  ProducerMessage m;
  if (!h.SerializeToString(&m.Value)) {
    return runtime::Errorf("Error marshalling device health: %s",
                           "the report is too large to encode");
  }
  m.Topic = std::string(Topic);
  m.Key = runtime::Sprintf("%d-%d-%d", h.companyid(), h.deviceid(), h.timeunixnano());
  m.Headers = {Uint32Header(COMPANY_ID_HEADER, h.companyid()),
               Uint32Header(DEVICE_ID_HEADER, h.deviceid())};
  return m;
}

runtime::Error Producer::SendHealth(const ::health::DeviceHealth& h) {
  auto m = HealthMessage(h);
  if (!m.ok()) return m.error();
  auto sent = producer_->SendMessage(m.value());
  if (!sent.ok()) {
    return runtime::Errorf("Error submitting a device health update to Kafka topic '%s': %s", Topic,
                           sent.error());
  }
  return {};
}

runtime::Error Producer::PublishHealth(const ::health::DeviceHealth& h) {
  auto m = HealthMessage(h);
  if (!m.ok()) return m.error();
  if (runtime::Error err = producer_->Publish(m.value())) {
    return runtime::Errorf("Error submitting a device health update to Kafka topic '%s': %s", Topic,
                           err);
  }
  return {};
}

void Producer::SetPublishHook(PublishHook h) { producer_->SetPublishHook(std::move(h)); }

runtime::Error Producer::Close() { return CloseLogged(log_, logPrefix_, *producer_); }

runtime::Result<std::unique_ptr<Producer>> NewProducer(Logger& log, std::string_view logPrefix,
                                                       const std::vector<std::string>& brokers,
                                                       ClientEnv env) {
  std::string prefix = runtime::Sprintf("%s(health_fact producer) ", logPrefix);
  auto p = NewCompanyPartitionProducer(log, prefix, brokers, nullptr, env);
  if (!p.ok()) return runtime::Errorf("Error building CompanyPartitionProducer: %s", p.error());
  return std::make_unique<Producer>(log, std::move(prefix), std::move(p.value()));
}

}  // namespace flx::kafka::health
