// The two Kafka producers of the cloud topology, both on a company-partitioned producer (every
// message of a company lands on one partition of its topic):
//   sample::Producer     one traffic message per source entity of a window, to Topic, no key,
//                        headers company_id, device_id, shard_number (4 bytes big-endian each);
//   hierarchy::Producer  one message per entity combination seen, to Topic, keyed
//                        "cid:%d;cloud:%s;region:%d;vpc:%d;subnet:%d;vm:%d", header company_id.
// Each window is sent as one batch; a failed batch is returned to the caller and lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "kafka/producer.h"
#include "runtime/clock.h"
#include "runtime/random.h"
#include "runtime/result.h"
#include "unify/cloud.h"

namespace flx::unify {

// What both producers are: the logger and prefix, the Kafka producer, the ids and the cloud.
class CloudProducer {
 public:
  virtual ~CloudProducer() = default;
  // Closes the Kafka producer (after the sends under way); always returns no error, failures
  // are logged.
  runtime::Error Close();
  const std::string& LogPrefix() const { return logPrefix_; }

  CloudProducer(kafka::Logger& log, std::string logPrefix,
                std::unique_ptr<kafka::CompanyPartitionProducer> producer, uint32_t companyID,
                uint32_t deviceID, uint32_t shardNumber, CloudType cloudType);

 protected:
  kafka::Logger& log_;
  std::string logPrefix_;
  std::unique_ptr<kafka::CompanyPartitionProducer> producer_;
  uint32_t companyID_, deviceID_, shardNumber_;
  CloudType cloudType_;
};

namespace sample {

inline constexpr std::string_view Topic =
    "morvex.interface_streaming.topology.cloud.traffic.sample";

class Producer : public CloudProducer {
 public:
  using CloudProducer::CloudProducer;
  // One message per source entity: regions, then VPCs, then subnets; texts from `texts` for the
  // clouds whose entities are texts. Sends them (also none) as one batch.
  runtime::Error SendTrafficSamples(runtime::TimePoint start, runtime::TimePoint end,
                                    const EntityLookupPairingSample& regions,
                                    const EntityLookupPairingSample& vpcs,
                                    const EntityLookupPairingSample& subnets,
                                    const LookupTable& texts);
  // The messages SendTrafficSamples sends (for tests and benchmarks).
  runtime::Result<std::vector<kafka::ProducerMessage>> TrafficMessages(
      runtime::TimePoint start, runtime::TimePoint end, const EntityLookupPairingSample& regions,
      const EntityLookupPairingSample& vpcs, const EntityLookupPairingSample& subnets,
      const LookupTable& texts, runtime::Random& rng = runtime::ProcessRandom()) const;

  // Windows whose largest message was above the producer's message limit (they fail).
  uint64_t TooLarge() const { return tooLarge_; }

 private:
  uint64_t tooLarge_ = 0;
};

}  // namespace sample

namespace hierarchy {

inline constexpr std::string_view Topic = "morvex.interface_streaming.topology.cloud.hierarchy";

class Producer : public CloudProducer {
 public:
  using CloudProducer::CloudProducer;
  // One message per hierarchy that is not all zero (none for a cloud type outside 1 to 4), sent
  // (also none) as one batch.
  runtime::Error SendCloudHierarchies(const std::vector<CloudHierarchy>& hierarchies);
  runtime::Result<std::vector<kafka::ProducerMessage>> HierarchyMessages(
      const std::vector<CloudHierarchy>& hierarchies) const;
};

}  // namespace hierarchy

// A producer P (sample::Producer or hierarchy::Producer, the two built) on a company-partitioned
// producer of its own. logPrefix is the caller's; the producer logs behind it with "(cloudsample
// producer) ".
template <typename P>
runtime::Result<std::unique_ptr<P>> NewProducer(kafka::Logger& log, std::string_view logPrefix,
                                                const std::vector<std::string>& brokers,
                                                uint32_t companyID, CloudType cloudType,
                                                uint32_t deviceID, uint32_t shardNumber,
                                                kafka::ClientEnv env = {},
                                                kafka::KafkaConfigModFunc mod = nullptr);

inline constexpr std::string_view SHARD_NUMBER_HEADER = "shard_number";

}  // namespace flx::unify
