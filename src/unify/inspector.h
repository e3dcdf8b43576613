// The cloud flow inspector of a cloud host device (in-house role): adds up, per window of 60 s,
// the bytes between the cloud's regions, networks (VPCs) and subnets, read from the entity
// custom columns of every full-stream batch, and the entity combinations (hierarchies) seen;
// each closed window is published through the two cloud producers.
//
//   batch writers: InspectFlows (under the write lock, one batch at a time) -> current window
//   window task:   every 60 s from Start, queueSamples: the window to outChan (100 windows;
//                  full: the window is dropped and logged), never waiting
//   sender task:   outChan -> SendTrafficSamples, SendCloudHierarchies (Kafka)
//   Close:         the last window is queued and published, then both tasks end
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "flow/columns.h"
#include "kafka/client.h"
#include "kafka/message.h"
#include "metrics/log_once.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/shared_mutex.h"
#include "runtime/tick.h"
#include "unify/cloud.h"
#include "unify/flat.h"
#include "unify/producers.h"

namespace flx::unify {

inline constexpr runtime::Duration INSPECTOR_WINDOW = std::chrono::seconds(60);
inline constexpr size_t OUT_CHAN_WINDOWS = 100;

struct DeviceInfo {
  uint32_t CompanyID = 0, DeviceID = 0, ShardNumber = 0;
};

// One window of traffic: per level (regions, VPCs, subnets) the flows between pairs of entities,
// and the entity combinations (hierarchies) seen. Held in flat tables while the window is filled
// and turned into the producers' forms by the sender.
class SampleWindow {
 public:
  enum Level { REGION = 0, VPC = 1, SUBNET = 2 };
  explicit SampleWindow(runtime::TimePoint start, size_t maxEntries = SIZE_MAX)
      : startTime(start), maxEntries_(maxEntries) {}

  void RecordRegionToRegion(uint32_t src, uint32_t dst, uint64_t out, uint64_t in);
  void RecordVPCToVPC(uint32_t src, uint32_t dst, uint64_t out, uint64_t in);
  void RecordSubnetToSubnet(uint32_t src, uint32_t dst, uint64_t out, uint64_t in);
  // Region, VPC, subnet and VM ids (for the clouds of texts: the numbers of their spellings).
  void RecordHierarchyFromInts(uint32_t region, uint32_t vpc, uint32_t subnet, uint32_t vm);

  // One level's pairs: source -> destination -> bytes and flows.
  EntityLookupPairingSample Pairs(Level l) const;
  template <typename F>
  void EachHierarchy(F f) const {
    hierarchies_.each([&](const Quad& q, const char&) { f(q); });
  }
  size_t Hierarchies() const { return hierarchies_.size(); }

  runtime::TimePoint startTime, endTime;
  // Pairs and hierarchies left out because the window held maxEntries of them.
  uint64_t dropped = 0;

 private:
  void record(Level l, uint32_t src, uint32_t dst, uint64_t out, uint64_t in);
  size_t maxEntries_;
  size_t entries_ = 0;
  FlatMap<uint64_t, ByteCount, hashU64> pairs_[3];
  FlatMap<Quad, char, hashQuad> hierarchies_;
};

// What the inspector takes from its surroundings; the defaults are the process's own.
struct InspectorEnv {
  // KAFKA_BACKEND_BROKER_LIST_CSV as the entry read it (none: unset).
  std::optional<std::string> brokerListCsv;
  runtime::Clock* clock = &runtime::SystemClock();
  kafka::ClientEnv kafka;
  kafka::KafkaConfigModFunc kafkaConfig;  // tests only: the producers' settings
  // The most entity texts the registry holds (GCP, IBM), and pairs plus hierarchies a window.
  size_t maxLookups = LocalLookups::MAX_TEXTS;
  size_t maxWindowEntries = size_t{1} << 20;
  // Names the inspector's counters ("client_<name>.<id>"); empty: company:device:shard.
  std::string metricsId;
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class CloudFlowInspector {
 public:
  ~CloudFlowInspector();
  CloudFlowInspector(const CloudFlowInspector&) = delete;
  CloudFlowInspector& operator=(const CloudFlowInspector&) = delete;

  // Starts the window and sender tasks ("Starting...").
  void Start();
  // Adds one full-stream batch, whose records' byte counts are scaled by resampleRateAdj and
  // their sample rate (/100). Safe from several batch writers at once; not after Close.
  void InspectFlows(record::FLX_List batch, double resampleRateAdj) FLX_EXCLUDES(lock_);
  void InspectFlows(std::span<const record::FLX> batch, double resampleRateAdj) FLX_EXCLUDES(lock_);
  // Queues and publishes the last window, then ends both tasks; returns after that. Only the
  // first call does anything. The producers stay open.
  void Close();

  const std::string& LogPrefix() const { return logPrefix_; }
  CloudType Cloud() const { return cloudType_; }
  // The eight entity column ids (source before destination: region, VPC, subnet, VM).
  const std::array<uint32_t, 8>& Columns() const { return cols_; }
  // Windows waiting for the sender, whether one is open now, and how many were closed so far
  // (queued or dropped).
  size_t QueuedWindows() const { return outChan_.Size(); }
  bool HasWindow() const FLX_EXCLUDES(lock_);
  uint64_t ClosedWindows() const { return closedWindows_.load(); }

  struct Counters;

 private:
  friend runtime::Result<std::unique_ptr<CloudFlowInspector>> NewCloudFlowInspector(
      kafka::Logger&, std::string_view, CloudType, uint32_t, uint32_t, uint32_t,
      const flow::CustomColumn*, InspectorEnv);
  CloudFlowInspector(kafka::Logger& log, std::string_view prefix, CloudType cloudType,
                     DeviceInfo device, InspectorEnv env);

  template <typename At>
  void inspect(uint32_t n, At at, double rate) FLX_EXCLUDES(lock_);
  void queueSamples() FLX_EXCLUDES(lock_);
  void windowTask(std::stop_token st) FLX_EXCLUDES(lock_);
  void senderTask() FLX_EXCLUDES(lock_);
  void send(SampleWindow& w) FLX_EXCLUDES(lock_);

  kafka::Logger& log_;
  std::string logPrefix_;
  // The batch writers take it alone (each batch's records go into the window and the lookups);
  // the sender shares it with HasWindow to read the texts a window needs.
  mutable runtime::SharedMutex lock_;
  DeviceInfo deviceInfo_;
  CloudType cloudType_;
  bool texts_;  // the entities are texts (GCP, IBM)
  std::unique_ptr<SampleWindow> currentWindow_ FLX_GUARDED_BY(lock_);
  std::unique_ptr<hierarchy::Producer> hierarchySampleProducer_;
  std::unique_ptr<sample::Producer> trafficSampleProducer_;
  runtime::BlockingQueue<std::unique_ptr<SampleWindow>> outChan_{OUT_CHAN_WINDOWS};
  LocalLookups localLookups_ FLX_GUARDED_BY(lock_);
  std::array<uint32_t, 8> cols_{};
  uint64_t colFilter_ = 0;  // bit (id mod 64) of every entity column id
  InspectorEnv env_;
  std::unique_ptr<Counters> counters_;

  // The text each entity column read last, its id and the number of the spelling (runs of one
  // text skip the registry).
  struct TextMemo {
    std::string text;
    uint64_t hash = 0;
    uint32_t id = 0, spelling = 0;
  };
  std::array<TextMemo, 8> textMemo_ FLX_GUARDED_BY(lock_);

  std::unique_ptr<runtime::JitterTicker> ticker_;
  std::jthread windowTask_, senderTask_;
  std::atomic<bool> started_{false}, quit_{false};
  std::atomic<uint64_t> closedWindows_{0};
};

// Looks the cloud's entity columns up in the dictionary, reads the broker list and builds both
// producers; the error says which step failed.
runtime::Result<std::unique_ptr<CloudFlowInspector>> NewCloudFlowInspector(
    kafka::Logger& log, std::string_view logPrefix, CloudType cloudType, uint32_t companyID,
    uint32_t deviceID, uint32_t shardNumber, const flow::CustomColumn* customColumns,
    InspectorEnv env = {});

// The entity column names of a cloud in lookup order (source before destination: region, VPC,
// subnet, VM); empty names where the cloud has no such column. Empty for other cloud types.
std::array<std::string_view, 8> EntityColumnNames(CloudType t);

// A window time as the sender's lines print it (UTC, RFC 3339, whole seconds).
std::string WindowTimeText(runtime::TimePoint t);

}  // namespace flx::unify
