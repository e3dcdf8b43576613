#include "kafka/partition.h"

#include "kafka/health_producer.h"
#include "runtime/format.h"
#include "runtime/thread_annotations.h"

namespace flx::kafka {

namespace {
// Written once at start-up and only read afterwards; the lock costs nothing next to a send.
runtime::Mutex tableMu;
std::shared_ptr<const PartitionsPerTopic> partitionsPerTopic FLX_GUARDED_BY(tableMu);

std::shared_ptr<const PartitionsPerTopic> currentTable() {
  runtime::MutexLock lk(tableMu);
  return partitionsPerTopic;
}

class companyPartitioner : public Partitioner {
 public:
  explicit companyPartitioner(std::string topic) : topic_(std::move(topic)) {}
  // The partition is computed for the message's own topic; the one this partitioner was made
  // for takes no part.
  runtime::Result<int32_t> Partition(const ProducerMessage& m, int32_t) override {
    std::optional<uint32_t> cid = GetUint32ProducerHeader(COMPANY_ID_HEADER, m);
    if (!cid) return runtime::Error("Cannot partition - 'company_id' header not found");
    return PartitionForCompanyID(*cid, m.Topic);
  }
  bool RequiresConsistency() const override { return true; }
  bool UsesPartitionCount() const override { return false; }

 private:
  std::string topic_;
};
}  // namespace

void InitializePartitionsPerTopic(PartitionsPerTopic table) {
  auto t = std::make_shared<const PartitionsPerTopic>(std::move(table));
  runtime::MutexLock lk(tableMu);
  partitionsPerTopic = std::move(t);
}

PartitionsPerTopic StartupPartitionsPerTopic() {
  return {
      {"morvex.interface_streaming.interface.poll", 128},
      {"morvex.interface_streaming.topology.cloud.hierarchy", 128},
      {"morvex.interface_streaming.topology.cloud.traffic.sample", 128},
      {std::string(health::Topic), health::PartitionCount},
  };
}

runtime::Result<std::unique_ptr<Partitioner>> NewCompanyPartitioner(const std::string& topic) {
  if (!currentTable()) {
    return runtime::Error(
        "Number of partitions per topic not configured - call InitializePartitionsPerTopic");
  }
  return std::unique_ptr<Partitioner>(std::make_unique<companyPartitioner>(topic));
}

runtime::Result<int32_t> PartitionForCompanyID(uint32_t companyId, std::string_view topic) {
  auto table = currentTable();
  auto it = table ? table->find(topic) : PartitionsPerTopic::const_iterator();
  if (!table || it == table->end()) {
    return runtime::Errorf("Cannot partition - number of partitions not configured for '%s'",
                           topic);
  }
  const uint32_t count = it->second;
  if (count == 0) {
    return runtime::Errorf(
        "Cannot partition - number of partitions incorrectly configured to %d for '%s'", count,
        topic);
  }
  // Two's-complement: the id read as signed, minus 1001, wrapping at 32 bits.
  const int32_t d = static_cast<int32_t>(companyId - 1001u);
  const int32_t q = d / 12;  // toward zero
  return static_cast<int32_t>(static_cast<int64_t>(q) % static_cast<int64_t>(count));
}

std::optional<uint32_t> GetUint32ProducerHeader(std::string_view key, const ProducerMessage& m) {
  for (const Header& h : m.Headers) {
    if (h.Key != key) continue;
    if (h.Value.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(h.Value.data());
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  return std::nullopt;
}

Header Uint32Header(std::string_view key, uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return {std::string(key), std::move(b)};
}

}  // namespace flx::kafka
