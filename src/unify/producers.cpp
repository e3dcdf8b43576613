#include "unify/producers.h"

#include <algorithm>

#include "cloud/hierarchy.pb.h"
#include "cloud/traffic.pb.h"
#include "kafka/partition.h"
#include "runtime/format.h"

namespace flx::unify {
namespace {

struct Sizes {
  size_t max = 0, total = 0;
};
Sizes sizesOf(const std::vector<kafka::ProducerMessage>& ms) {
  Sizes s;
  for (const auto& m : ms) {
    s.max = std::max(s.max, m.Value.size());
    s.total += m.Value.size();
  }
  return s;
}

int64_t unixSeconds(runtime::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

CloudProducer::CloudProducer(kafka::Logger& log, std::string logPrefix,
                             std::unique_ptr<kafka::CompanyPartitionProducer> producer,
                             uint32_t companyID, uint32_t deviceID, uint32_t shardNumber,
                             CloudType cloudType)
    : log_(log),
      logPrefix_(std::move(logPrefix)),
      producer_(std::move(producer)),
      companyID_(companyID),
      deviceID_(deviceID),
      shardNumber_(shardNumber),
      cloudType_(cloudType) {}

runtime::Error CloudProducer::Close() { return kafka::CloseLogged(log_, logPrefix_, *producer_); }

template <typename P>
runtime::Result<std::unique_ptr<P>> NewProducer(kafka::Logger& log, std::string_view logPrefix,
                                                const std::vector<std::string>& brokers,
                                                uint32_t companyID, CloudType cloudType,
                                                uint32_t deviceID, uint32_t shardNumber,
                                                kafka::ClientEnv env,
                                                kafka::KafkaConfigModFunc mod) {
  auto p =
      kafka::NewCompanyPartitionProducer(log, std::string(logPrefix), brokers, std::move(mod), env);
  if (!p.ok()) return runtime::Errorf("Error building CompanyPartitionProducer: %s", p.error());
  return std::unique_ptr<P>(new P(log, runtime::Sprintf("%s(cloudsample producer) ", logPrefix),
                                  std::move(p.value()), companyID, deviceID, shardNumber,
                                  cloudType));
}
template runtime::Result<std::unique_ptr<sample::Producer>> NewProducer<sample::Producer>(
    kafka::Logger&, std::string_view, const std::vector<std::string>&, uint32_t, CloudType,
    uint32_t, uint32_t, kafka::ClientEnv, kafka::KafkaConfigModFunc);
template runtime::Result<std::unique_ptr<hierarchy::Producer>> NewProducer<hierarchy::Producer>(
    kafka::Logger&, std::string_view, const std::vector<std::string>&, uint32_t, CloudType,
    uint32_t, uint32_t, kafka::ClientEnv, kafka::KafkaConfigModFunc);

namespace sample {

runtime::Result<std::vector<kafka::ProducerMessage>> Producer::TrafficMessages(
    runtime::TimePoint start, runtime::TimePoint end, const EntityLookupPairingSample& regions,
    const EntityLookupPairingSample& vpcs, const EntityLookupPairingSample& subnets,
    const LookupTable& texts, runtime::Random& rng) const {
  const bool withTexts = StorageMethodOf(cloudType_) == EntityFlowStorageMethod::StringUDRColumns;
  const int64_t startSec = unixSeconds(start), endSec = unixSeconds(end);
  std::vector<kafka::ProducerMessage> out;
  out.reserve(regions.size() + vpcs.size() + subnets.size());
  ::traffic::CompanyCloudTrafficSample msg;
  auto textOf = [&](uint32_t id, google::protobuf::Map<uint32_t, std::string>* to) {
    auto it = texts.find(id);
    if (it != texts.end() && !it->second.empty()) (*to)[id] = it->second;
  };
  for (auto [pairs, type] : {std::pair{&regions, ::cloud::Region}, std::pair{&vpcs, ::cloud::VPC},
                             std::pair{&subnets, ::cloud::Subnet}}) {
    for (const auto& [src, dsts] : *pairs) {
      msg.Clear();
      msg.set_companyid(companyID_);
      msg.set_cloudtype(cloudType_);
      msg.set_randint(rng.Uint64());
      ::cloud::CloudTrafficSample* s = msg.mutable_trafficsample();
      s->set_windowstartunixseconds(startSec);
      s->set_windowendunixseconds(endSec);
      s->set_cloudentitytype(type);
      s->set_sourceentity(src);
      auto* counts = s->mutable_bytecounts();
      for (const auto& [dst, bc] : dsts) {
        ::cloud::ByteCount& c = (*counts)[dst];
        c.set_out(bc.Out);
        c.set_in(bc.In);
        c.set_flowcount(bc.FlowCount);
      }
      if (withTexts) {
        auto* lookups = s->mutable_locallookups();
        textOf(src, lookups);
        for (const auto& [dst, bc] : dsts) textOf(dst, lookups);
      }
      kafka::ProducerMessage m;
      if (!msg.SerializeToString(&m.Value)) {
        return runtime::Errorf("Error marshalling CloudSample: %s",
                               "the sample is too large to encode");
      }
      m.Topic = std::string(Topic);
      m.Headers = {kafka::Uint32Header(kafka::COMPANY_ID_HEADER, companyID_),
                   kafka::Uint32Header(kafka::DEVICE_ID_HEADER, deviceID_),
                   kafka::Uint32Header(SHARD_NUMBER_HEADER, shardNumber_)};
      out.push_back(std::move(m));
    }
  }
  return out;
}

runtime::Error Producer::SendTrafficSamples(runtime::TimePoint start, runtime::TimePoint end,
                                            const EntityLookupPairingSample& regions,
                                            const EntityLookupPairingSample& vpcs,
                                            const EntityLookupPairingSample& subnets,
                                            const LookupTable& texts) {
  auto ms = TrafficMessages(start, end, regions, vpcs, subnets, texts);
  if (!ms.ok()) return ms.error();
  const Sizes sz = sizesOf(*ms);
  if (sz.max > static_cast<size_t>(kafka::MAX_MESSAGE_SIZE)) tooLarge_++;
  const auto begin = std::chrono::steady_clock::now();
  if (runtime::Error err = producer_->SendMessages(*ms)) {
    return runtime::Errorf(
        "Error submitting a batch of %d %s CloudTrafficSamples with max size %d bytes, total size "
        "%d bytes to Kafka topic '%s': %s",
        ms->size(), CloudTypeName(cloudType_), sz.max, sz.total, Topic, err);
  }
  log_.Infof(logPrefix_,
             "Sent %d %s CloudTrafficSamples with max size %d bytes, total size %d bytes to Kafka "
             "in %s",
             ms->size(), CloudTypeName(cloudType_), sz.max, sz.total,
             std::chrono::steady_clock::now() - begin);
  return {};
}

}  // namespace sample

namespace hierarchy {

runtime::Result<std::vector<kafka::ProducerMessage>> Producer::HierarchyMessages(
    const std::vector<CloudHierarchy>& hierarchies) const {
  std::vector<kafka::ProducerMessage> out;
  const std::string_view cloud = CloudShortName(cloudType_);
  if (cloud.empty()) return out;
  ::hierarchy::CloudHierarchy msg;
  for (const CloudHierarchy& h : hierarchies) {
    if (h.Empty()) continue;
    msg.Clear();
    msg.set_companyid(companyID_);
    msg.set_cloudtype(cloudType_);
    ::cloud::CloudHierarchy* in = msg.mutable_hierarchy();  // written also when all empty
    in->set_region(h.Region);
    in->set_vpc(h.VPC);
    in->set_subnet(h.Subnet);
    in->set_vminstance(h.VMInstance);
    in->set_regionstr(h.RegionStr);
    in->set_vpcstr(h.VPCStr);
    in->set_subnetstr(h.SubnetStr);
    in->set_vminstancestr(h.VMInstanceStr);
    kafka::ProducerMessage m;
    if (!msg.SerializeToString(&m.Value)) {
      return runtime::Errorf("Error marshalling CloudSample: %s",
                             "the hierarchy is too large to encode");
    }
    m.Topic = std::string(Topic);
    m.Key = runtime::Sprintf("cid:%d;cloud:%s;region:%d;vpc:%d;subnet:%d;vm:%d", companyID_, cloud,
                             h.Region, h.VPC, h.Subnet, h.VMInstance);
    m.Headers = {kafka::Uint32Header(kafka::COMPANY_ID_HEADER, companyID_)};
    out.push_back(std::move(m));
  }
  return out;
}

runtime::Error Producer::SendCloudHierarchies(const std::vector<CloudHierarchy>& hierarchies) {
  auto ms = HierarchyMessages(hierarchies);
  if (!ms.ok()) return ms.error();
  const Sizes sz = sizesOf(*ms);
  const auto begin = std::chrono::steady_clock::now();
  if (runtime::Error err = producer_->SendMessages(*ms)) {
    return runtime::Errorf(
        "Error submitting a batch of %d CloudTopologySamples to Kafka topic "
        "'%s': %s",
        ms->size(), Topic, err);
  }
  log_.Infof(logPrefix_, "Sent %d CloudTopologySamples, total size %d bytes to Kafka in %s",
             ms->size(), sz.total, std::chrono::steady_clock::now() - begin);
  return {};
}

}  // namespace hierarchy
}  // namespace flx::unify
