// Company partitioning: every message of one company goes to one fixed partition of its topic,
// so that a company's messages stay in order and one reader per partition sees all of them.
//
// The process installs the topic table (partition count per topic) once at start-up, before any
// producer exists. The company partitioner reads the company id from the message's "company_id"
// header (4 bytes, big-endian) and turns it into a partition of the topic named in the message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kafka/message.h"
#include "runtime/result.h"

namespace flx::kafka {

// The largest request any Kafka client of the process sends, in bytes.
inline constexpr int MAX_REQUEST_SIZE = 950000;

inline constexpr std::string_view COMPANY_ID_HEADER = "company_id";
inline constexpr std::string_view DEVICE_ID_HEADER = "device_id";

using PartitionsPerTopic = std::map<std::string, uint32_t, std::less<>>;

// Installs the topic table, replacing any earlier one. Names are compared byte for byte.
void InitializePartitionsPerTopic(PartitionsPerTopic table);
// The table the process installs at start-up: the interface-poll, cloud-topology and
// device-health topics, 128 partitions each.
PartitionsPerTopic StartupPartitionsPerTopic();

// Chooses the partition of each message of one topic.
class Partitioner {
 public:
  virtual ~Partitioner() = default;
  // The partition of one message; numPartitions is the count the cluster reports for the topic
  // (0 when unknown). An error fails the send of that message.
  virtual runtime::Result<int32_t> Partition(const ProducerMessage& m, int32_t numPartitions) = 0;
  // True when a message must land on the partition named, even one without a reachable leader.
  virtual bool RequiresConsistency() const = 0;
  // False when Partition never looks at numPartitions: the producer then does not ask the
  // cluster for it (a question that waits while the brokers are gone).
  virtual bool UsesPartitionCount() const { return true; }
};

// Makes the partitioner of one topic; a producer calls it once for each topic it produces to.
using PartitionerConstructor =
    std::function<runtime::Result<std::unique_ptr<Partitioner>>(const std::string& topic)>;

// The company partitioner; refused while no topic table is installed.
runtime::Result<std::unique_ptr<Partitioner>> NewCompanyPartitioner(const std::string& topic);

// Blocks of 12 company ids share a partition, from id 1001 on: ((id - 1001) / 12) % count in
// signed 32-bit arithmetic, so ids below 990 give a negative partition (which no producer
// sends to).
runtime::Result<int32_t> PartitionForCompanyID(uint32_t companyId, std::string_view topic);

// The first header under key, its first 4 bytes read big-endian; nullopt when no header has
// that key or its value is shorter than 4 bytes.
std::optional<uint32_t> GetUint32ProducerHeader(std::string_view key, const ProducerMessage& m);

// A header holding v as 4 bytes, big-endian.
Header Uint32Header(std::string_view key, uint32_t v);

}  // namespace flx::kafka
