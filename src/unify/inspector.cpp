#include "unify/inspector.h"

#include <time.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "runtime/format.h"
#include "runtime/thread_name.h"

namespace flx::unify {
namespace {

// Source, destination per entity level, in the order records are matched against them.
enum Slot { SRC_REGION, DST_REGION, SRC_VPC, DST_VPC, SRC_SUBNET, DST_SUBNET, SRC_VM, DST_VM };

uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// bytes x resample rate x sample rate / 100, in double as the servers compute it, truncated;
// clamped into unsigned 64 bits (a product past 2^64 has no integer form).
uint64_t scaledBytes(uint64_t bytes, double rate, uint32_t sampleRate) {
  const double x = static_cast<double>(bytes) * rate * static_cast<double>(sampleRate) / 100.0;
  if (!(x > 0)) return 0;  // also NaN
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

struct CloudFlowInspector::Counters {
  std::shared_ptr<metrics::LogOnce> registryFull, windowFull;
  metrics::DeferredMeter withoutPairs, sendFailures, tooLarge, windowsDropped;
  Counters(const std::string& id, kafka::Logger& log, metrics::Registry* r)
      : withoutPairs(metrics::LogOnceMeterName("client_", "CloudInspectorRecordsWithoutPairs", id),
                     r),
        sendFailures(metrics::LogOnceMeterName("client_", "CloudInspectorSendFailures", id), r),
        tooLarge(metrics::LogOnceMeterName("client_", "CloudInspectorWindowsTooLarge", id), r),
        windowsDropped(metrics::LogOnceMeterName("client_", "CloudInspectorWindowsDropped", id),
                       r) {
    auto logErr = [&log](std::string_view prefix, std::string_view text) {
      log.Log(runtime::Level::Error, prefix, text);
    };
    registryFull = metrics::NewLogOnce("client_", "CloudInspectorTextsRefused", id, logErr, r);
    windowFull =
        metrics::NewLogOnce("client_", "CloudInspectorWindowEntriesDropped", id, logErr, r);
  }
};

std::array<std::string_view, 8> EntityColumnNames(CloudType t) {
  switch (t) {
    case ::cloud::AWS:
      return {"mv_aws_src_region", "mv_aws_dst_region",    "mv_aws_src_vpc_id",
              "mv_aws_dst_vpc_id", "mv_aws_src_subnet_id", "mv_aws_dst_subnet_id",
              "mv_aws_src_vm_id",  "mv_aws_dst_vm_id"};
    case ::cloud::Azure:
      return {"mv_az_src_region", "mv_az_dst_region", "mv_az_src_vnet",      "mv_az_dst_vnet",
              "mv_az_src_subnet", "mv_az_dst_subnet", "mv_az_src_inst_name", "mv_az_dst_inst_name"};
    case ::cloud::GCP:
      return {"STR04", "STR05", "", "", "STR08", "STR09", "STR02", "STR03"};
    case ::cloud::IBM:
      return {"STR02", "STR03", "STR07", "STR15", "STR08", "STR16", "STR05", "STR13"};
    default:
      return {};
  }
}

std::string WindowTimeText(runtime::TimePoint t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void SampleWindow::record(Level l, uint32_t src, uint32_t dst, uint64_t out, uint64_t in) {
  const auto [bc, had] = pairs_[l].findOrAdd(uint64_t{src} << 32 | dst, entries_ < maxEntries_);
  if (bc == nullptr) {
    dropped++;
    return;
  }
  if (!had) entries_++;
  bc->Out = satAdd(bc->Out, out);
  bc->In = satAdd(bc->In, in);
  bc->FlowCount++;
}

void SampleWindow::RecordRegionToRegion(uint32_t src, uint32_t dst, uint64_t out, uint64_t in) {
  record(REGION, src, dst, out, in);
}
void SampleWindow::RecordVPCToVPC(uint32_t src, uint32_t dst, uint64_t out, uint64_t in) {
  record(VPC, src, dst, out, in);
}
void SampleWindow::RecordSubnetToSubnet(uint32_t src, uint32_t dst, uint64_t out, uint64_t in) {
  record(SUBNET, src, dst, out, in);
}

void SampleWindow::RecordHierarchyFromInts(uint32_t region, uint32_t vpc, uint32_t subnet,
                                           uint32_t vm) {
  const auto [at, had] =
      hierarchies_.findOrAdd(Quad{region, vpc, subnet, vm}, entries_ < maxEntries_);
  if (at == nullptr) {
    dropped++;
  } else if (!had) {
    entries_++;
  }
}

EntityLookupPairingSample SampleWindow::Pairs(Level l) const {
  EntityLookupPairingSample out;
  pairs_[l].each([&](uint64_t key, const ByteCount& bc) {
    out[static_cast<uint32_t>(key >> 32)][static_cast<uint32_t>(key)] = bc;
  });
  return out;
}

CloudFlowInspector::CloudFlowInspector(kafka::Logger& log, std::string_view prefix,
                                       CloudType cloudType, DeviceInfo device, InspectorEnv env)
    : log_(log),
      logPrefix_(runtime::Sprintf("%s(%s inspector) ", prefix, CloudTypeName(cloudType))),
      deviceInfo_(device),
      cloudType_(cloudType),
      texts_(StorageMethodOf(cloudType) == EntityFlowStorageMethod::StringUDRColumns),
      localLookups_(env.maxLookups),
      env_(std::move(env)) {
  if (env_.metricsId.empty()) {
    env_.metricsId =
        runtime::Sprintf("%d:%d:%d", device.CompanyID, device.DeviceID, device.ShardNumber);
  }
  counters_ = std::make_unique<Counters>(env_.metricsId, log_, env_.registry);
}

CloudFlowInspector::~CloudFlowInspector() { Close(); }

runtime::Result<std::unique_ptr<CloudFlowInspector>> NewCloudFlowInspector(
    kafka::Logger& log, std::string_view logPrefix, CloudType cloudType, uint32_t companyID,
    uint32_t deviceID, uint32_t shardNumber, const flow::CustomColumn* customColumns,
    InspectorEnv env) {
  std::unique_ptr<CloudFlowInspector> c(new CloudFlowInspector(
      log, logPrefix, cloudType, DeviceInfo{companyID, deviceID, shardNumber}, std::move(env)));
  const std::array<std::string_view, 8> names = EntityColumnNames(cloudType);
  if (names[0].empty()) return runtime::Error("Unknown/unhandled cloud type");
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i].empty()) continue;  // the cloud has no such column
    std::pair<uint32_t, bool> found{0, false};
    if (customColumns) found = customColumns->LookupColumn(names[i]);
    if (!found.second) {
      return runtime::Errorf("Error registering %s columns: %s", CloudTypeName(cloudType),
                             runtime::Errorf("Error finding column lookup for '%s'", names[i]));
    }
    c->cols_[i] = found.first;
    if (found.first != 0) c->colFilter_ |= uint64_t{1} << (found.first & 63);
  }
  const std::optional<std::string>& csv = c->env_.brokerListCsv;
  if (!csv || csv->empty()) {
    return runtime::Error("No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)");
  }
  std::vector<std::string> brokers;
  for (size_t start = 0;;) {
    const size_t comma = csv->find(',', start);
    brokers.push_back(csv->substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto traffic =
      NewProducer<sample::Producer>(log, logPrefix, brokers, companyID, cloudType, deviceID,
                                    shardNumber, c->env_.kafka, c->env_.kafkaConfig);
  if (!traffic.ok()) {
    return runtime::Errorf("Error creating traffic sample kafka producer: %s", traffic.error());
  }
  c->trafficSampleProducer_ = std::move(traffic.value());
  auto hier =
      NewProducer<hierarchy::Producer>(log, logPrefix, brokers, companyID, cloudType, deviceID,
                                       shardNumber, c->env_.kafka, c->env_.kafkaConfig);
  if (!hier.ok()) {
    return runtime::Errorf("Error creating hierarchy sample kafka producer: %s", hier.error());
  }
  c->hierarchySampleProducer_ = std::move(hier.value());
  return c;
}

bool CloudFlowInspector::HasWindow() const {
  runtime::ReaderLock lk(lock_);
  return currentWindow_ != nullptr;
}

void CloudFlowInspector::Start() {
  if (started_.exchange(true)) return;
  log_.Infof(logPrefix_, "Starting...");
  ticker_ = runtime::NewJitterTicker(INSPECTOR_WINDOW, 100, 100, *env_.clock);
  senderTask_ = std::jthread([this] { senderTask(); });
  windowTask_ = std::jthread([this](std::stop_token st) { windowTask(st); });
}

void CloudFlowInspector::InspectFlows(record::FLX_List batch, double resampleRateAdj) {
  inspect(
      batch.Len(), [&](uint32_t i) { return batch.At(i); }, resampleRateAdj);
}

void CloudFlowInspector::InspectFlows(std::span<const record::FLX> batch, double resampleRateAdj) {
  inspect(
      static_cast<uint32_t>(batch.size()), [&](uint32_t i) { return batch[i]; }, resampleRateAdj);
}

template <typename At>
void CloudFlowInspector::inspect(uint32_t n, At at, double rate) {
  uint64_t withoutPairs = 0;
  uint64_t refusedBefore, droppedBefore;
  {
    runtime::WriterLock lk(lock_);
    if (!currentWindow_) {
      currentWindow_ = std::make_unique<SampleWindow>(env_.clock->Now(), env_.maxWindowEntries);
    }
    SampleWindow& w = *currentWindow_;
    refusedBefore = localLookups_.Refused();
    droppedBefore = w.dropped;
    for (uint32_t i = 0; i < n; i++) {
      const record::FLX r = at(i);
      std::array<uint32_t, 8> v{};
      const record::Custom_List cl = r.Custom();
      for (uint32_t j = 0; j < cl.Len(); j++) {
        const record::Custom c = cl.At(j);
        const uint32_t id = c.Id();
        // Most columns are not entity columns: one bit test turns nearly all of them away.
        if (((colFilter_ >> (id & 63)) & 1) == 0 || id == 0) continue;
        for (size_t k = 0; k < cols_.size(); k++) {
          if (cols_[k] != id) continue;
          if (!texts_) {
            v[k] = c.Value().Uint32Val();
          } else {
            const std::string_view text = c.Value().StrValBytes();
            TextMemo& m = textMemo_[k];
            if (text.empty()) {
              v[k] = 0;
            } else if (const uint64_t h = hashText(text);
                       m.id != 0 && m.hash == h && text == m.text &&
                       localLookups_.LatestSpelling(m.id) == m.spelling) {
              v[k] = m.id;
            } else {
              v[k] = localLookups_.GetOrRegisterLookup(text, h);
              m.text.assign(text);
              m.hash = h;
              m.id = v[k];
              m.spelling = localLookups_.LatestSpelling(v[k]);
            }
          }
          break;
        }
      }
      const uint64_t out = scaledBytes(r.OutBytes(), rate, r.SampleRate());
      const uint64_t in = scaledBytes(r.InBytes(), rate, r.SampleRate());
      bool paired = false;
      if (v[SRC_REGION] != 0 && v[DST_REGION] != 0) {
        w.RecordRegionToRegion(v[SRC_REGION], v[DST_REGION], out, in);
        paired = true;
      }
      if (v[SRC_VPC] != 0 && v[DST_VPC] != 0) {
        w.RecordVPCToVPC(v[SRC_VPC], v[DST_VPC], out, in);
        paired = true;
      }
      if (v[SRC_SUBNET] != 0 && v[DST_SUBNET] != 0) {
        w.RecordSubnetToSubnet(v[SRC_SUBNET], v[DST_SUBNET], out, in);
        paired = true;
      }
      if (!paired) withoutPairs++;
      // Both sides, all-zero ones included; a cloud of texts by the numbers of the spellings
      // registered now, so that each hierarchy keeps the spelling of its moment.
      for (int side = 0; side < 2; side++) {
        std::array<uint32_t, 4> ids = {v[SRC_REGION + side], v[SRC_VPC + side],
                                       v[SRC_SUBNET + side], v[SRC_VM + side]};
        if (texts_) {
          for (uint32_t& x : ids) x = localLookups_.LatestSpelling(x);
        }
        w.RecordHierarchyFromInts(ids[0], ids[1], ids[2], ids[3]);
      }
    }
    const uint64_t refused = localLookups_.Refused() - refusedBefore;
    if (refused > 0) {
      counters_->registryFull->LogOncef(
          logPrefix_, "Entity registry full at %d texts: new entity texts read as id 0",
          env_.maxLookups);
      if (refused > 1) counters_->registryFull->Meter().Mark(static_cast<int64_t>(refused - 1));
    }
    const uint64_t dropped = w.dropped - droppedBefore;
    if (dropped > 0) {
      counters_->windowFull->LogOncef(
          logPrefix_, "Sample window full at %d pairs and hierarchies: new ones left out",
          env_.maxWindowEntries);
      if (dropped > 1) counters_->windowFull->Meter().Mark(static_cast<int64_t>(dropped - 1));
    }
  }
  if (withoutPairs > 0) counters_->withoutPairs.Mark(static_cast<int64_t>(withoutPairs));
}

void CloudFlowInspector::queueSamples() {
  std::unique_ptr<SampleWindow> w;
  {
    runtime::WriterLock lk(lock_);
    w = std::move(currentWindow_);
    if (w) w->endTime = env_.clock->Now();
  }
  if (!w) return;
  if (!outChan_.TryPush(std::move(w))) {
    counters_->windowsDropped.Mark(1);
    log_.Errorf(logPrefix_, "Error queuing sample window: outChan full");
  }
  closedWindows_++;
}

void CloudFlowInspector::windowTask(std::stop_token st) {
  runtime::SetThreadName("flx-cloud-win");
  while (ticker_->C.Pop(st)) queueSamples();
  log_.Infof(logPrefix_,
             "quitChan closed - exiting out of run loop - first submitting pending work");
  queueSamples();
  log_.Infof(logPrefix_, "closing outChan - no more work to submit");
  outChan_.Close();
  ticker_->Stop();
}

void CloudFlowInspector::senderTask() {
  runtime::SetThreadName("flx-cloud-send");
  log_.Infof(logPrefix_, "Watching outChan for sample windows to submit to Kafka");
  while (std::optional<std::unique_ptr<SampleWindow>> w = outChan_.Pop()) send(**w);
  log_.Infof(logPrefix_,
             "outChan closed - no more work. Signaling we're all done by closing "
             "finishedQuittingChan");
}

void CloudFlowInspector::send(SampleWindow& w) {
  const EntityLookupPairingSample regions = w.Pairs(SampleWindow::REGION),
                                  vpcs = w.Pairs(SampleWindow::VPC),
                                  subnets = w.Pairs(SampleWindow::SUBNET);
  // The texts the window needs, copied under the read lock: no lock is held across a send.
  LookupTable texts;
  std::vector<CloudHierarchy> hs;
  hs.reserve(w.Hierarchies());
  {
    runtime::ReaderLock lk(lock_);
    if (texts_) {
      for (const EntityLookupPairingSample* t : {&regions, &vpcs, &subnets}) {
        for (const auto& [src, dsts] : *t) {
          texts.try_emplace(src, localLookups_.GetStrFromLookup(src));
          for (const auto& [dst, bc] : dsts) {
            texts.try_emplace(dst, localLookups_.GetStrFromLookup(dst));
          }
        }
      }
    }
    // The visitor runs within the lock held here; the analysis does not follow a lock into a
    // lambda called by another function, so it is not checked.
    w.EachHierarchy([&](const Quad& q) FLX_NO_THREAD_SAFETY_ANALYSIS {
      CloudHierarchy h;
      if (texts_) {
        h.RegionStr = localLookups_.SpellingText(q[0]);
        h.VPCStr = localLookups_.SpellingText(q[1]);
        h.SubnetStr = localLookups_.SpellingText(q[2]);
        h.VMInstanceStr = localLookups_.SpellingText(q[3]);
      } else {
        h.Region = q[0], h.VPC = q[1], h.Subnet = q[2], h.VMInstance = q[3];
      }
      hs.push_back(std::move(h));
    });
  }
  const std::string start = WindowTimeText(w.startTime), end = WindowTimeText(w.endTime);
  // (Counted before the lines are logged: whoever reads a line finds the count.)
  const uint64_t tooLarge = trafficSampleProducer_->TooLarge();
  runtime::Error err = trafficSampleProducer_->SendTrafficSamples(w.startTime, w.endTime, regions,
                                                                  vpcs, subnets, texts);
  if (trafficSampleProducer_->TooLarge() != tooLarge) counters_->tooLarge.Mark(1);
  if (err) {
    counters_->sendFailures.Mark(1);
    log_.Errorf(logPrefix_, "Couldn't submit cloud traffic samples to Kafka for window %s-%s: %s",
                start, end, err);
  }
  if (runtime::Error herr = hierarchySampleProducer_->SendCloudHierarchies(hs)) {
    counters_->sendFailures.Mark(1);
    log_.Errorf(logPrefix_,
                "Couldn't submit cloud traffic hierarchy samples to Kafka for window %s-%s: %s",
                start, end, herr);
  }
}

void CloudFlowInspector::Close() {
  if (quit_.exchange(true)) return;
  if (!started_) return;  // no task runs: nothing was ever published
  log_.Infof(logPrefix_, "Closing... waiting for cleanup");
  const auto begin = std::chrono::steady_clock::now();
  windowTask_.request_stop();
  windowTask_.join();
  {
    // The last window waits for the brokers no longer than a producer's close time-out: then
    // both producers close, giving up on what they hold (its sends fail and are counted).
    std::jthread bound([this](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, st, env_.kafka.CloseTimeout, [] { return false; }) ||
          st.stop_requested()) {
        return;
      }
      log_.Warnf(logPrefix_, "Kafka has not taken the last window after %s: giving up on it",
                 env_.kafka.CloseTimeout);
      trafficSampleProducer_->Close().Ignore();  // logs its own failure
      hierarchySampleProducer_->Close().Ignore();
    });
    senderTask_.join();
  }
  log_.Infof(logPrefix_, "Finished cleanup after %s", std::chrono::steady_clock::now() - begin);
}

}  // namespace flx::unify
