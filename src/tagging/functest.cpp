#include "tagging/functest.h"

#include <deque>

#include "record/batch.h"
#include "runtime/random.h"
#include "tagging/functest.pb.h"
#include "tagging/wire.h"

namespace flx::tagging {

bool FunctestRequest::ShouldBeHandled(uint32_t companyID, uint32_t deviceID, uint32_t shardNumber,
                                      std::string_view hostName) const {
  if (CompanyID != 0 && CompanyID != companyID) return false;
  if (DeviceID != 0 && DeviceID != deviceID) return false;
  if (!Host.empty() && Host != hostName) return false;
  return ShardNumber < 0 || uint32_t(ShardNumber) == shardNumber;
}

runtime::Result<record::Record> DeserializeFlow(std::string_view bytes) {
  auto batch = record::ReadBatch(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      false);
  if (!batch.ok()) {
    return runtime::Errorf("Error deserializing flow record: error reading from stream: %v",
                           batch.error().message());
  }
  record::FLX_List list = batch->Records();
  if (list.Len() != 1) {
    return runtime::Errorf("Expected 1 flow record in response message, found %d", list.Len());
  }
  record::Record r = record::NewFLX();
  record::CopyRecord(list.At(0), r);
  return r;
}

std::string SerializeFlow(const record::FLX& flow) {
  record::BatchWriter w(4096);
  std::string out;
  w.Pack(std::span<const record::FLX>(&flow, 1), &out, false);
  return out;
}

runtime::Result<FunctestRequest> DecodeFunctestRequest(const kafka::ConsumerMessage& m) {
  FlowRequest pb;
  if (runtime::Error err = UnmarshalMessage(m.Value, pb)) {
    return runtime::Errorf(
        "Error unmarshalling message from '%s'/0, offset %d to FlowRequest - skipping message: "
        "%s",
        FUNCTEST_REQUEST_TOPIC, m.Offset, err.message());
  }
  auto flow = DeserializeFlow(pb.serializedflow());
  if (!flow.ok()) return runtime::Errorf("Error deserializing flow: %s", flow.error().message());
  FunctestRequest r;
  r.Partition = 0;
  r.Offset = m.Offset;
  r.Timestamp = m.Timestamp;
  r.CompanyID = pb.companyid();
  r.DeviceID = pb.deviceid();
  r.ShardNumber = pb.shardnumber();
  r.Host = pb.host();
  r.ScenarioName = pb.scenarioname();
  r.Flow = std::move(flow.value());
  r.FieldID = pb.fieldid();
  r.ExpectedFieldValue = pb.expectedfieldvalue();
  return r;
}

// ---- request side ----

FlowRequestConsumer::~FlowRequestConsumer() { Close(); }

runtime::Result<std::unique_ptr<FlowRequestConsumer>> FlowRequestConsumer::New(
    metrics::Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    kafka::ClientEnv env) {
  std::unique_ptr<FlowRequestConsumer> c(new FlowRequestConsumer(log, logPrefix));
  auto pc = kafka::NewPartitionConsumer(log, logPrefix, 0, std::string(FUNCTEST_REQUEST_TOPIC),
                                        brokers, nullptr, env);
  if (!pc.ok()) {
    return runtime::Errorf("Error creating partition consumer for topic '%s', partition 0: %s",
                           FUNCTEST_REQUEST_TOPIC, pc.error().message());
  }
  c->consumer_ = std::move(pc.value());
  return c;
}

runtime::Result<std::shared_ptr<FunctestQueue>> FlowRequestConsumer::Messages() {
  // The consumer's client must not be released while it is asked for its queue.
  runtime::MutexLock use(useMu_);
  if (closed_) return runtime::Error("Error fetching message channel: consumer closed");
  auto in = consumer_->Messages();
  if (!in.ok()) return runtime::Errorf("Error fetching message channel: %s", in.error().message());
  auto out = std::make_shared<FunctestQueue>(1);
  runtime::MutexLock lk(mu_);
  readers_.emplace_back(
      [this, src = in.value(), out](std::stop_token st) { readMessages(st, src, out); });
  return out;
}

void FlowRequestConsumer::readMessages(std::stop_token st, std::shared_ptr<kafka::MessageQueue> in,
                                       std::shared_ptr<FunctestQueue> out) {
  while (true) {
    std::optional<kafka::ConsumerMessage> m = in->Pop(st);
    if (!m) break;
    auto r = DecodeFunctestRequest(*m);
    if (!r.ok()) {
      skipped_.fetch_add(1);
      skippedLines_.Logf(logPrefix_, "%s", r.error().message());
      continue;
    }
    if (!out->Push(std::move(r.value()), st)) break;
  }
  out->Close();
}

void FlowRequestConsumer::Close() {
  // A Messages call under way may wait for the consume loop's start-up, which waits for the
  // brokers: the stop ends that wait.
  if (consumer_) consumer_->Stop();
  {
    // Ends a Messages call under way first (its queries end within their time-out, or at once
    // once the consumer's reader is stopped).
    runtime::MutexLock use(useMu_);
    closed_ = true;
  }
  if (consumer_) consumer_->Close();
  std::vector<std::jthread> readers;
  {
    runtime::MutexLock lk(mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.request_stop();
  readers.clear();
}

// ---- response side ----

runtime::Error FunctestResponseBatch::AddResponse(uint32_t companyID, uint32_t deviceID,
                                                  uint32_t shardNumber, const std::string& hostName,
                                                  const FunctestRequest& request,
                                                  const record::FLX& flow) {
  FlowResponse pb;
  pb.set_companyid(companyID);
  pb.set_deviceid(deviceID);
  pb.set_shardnumber(shardNumber);
  pb.set_host(hostName);
  pb.set_scenarioname(request.ScenarioName);
  pb.set_fieldid(request.FieldID);
  pb.set_expectedfieldvalue(request.ExpectedFieldValue);
  pb.set_serializedflow(SerializeFlow(flow));
  std::string value;
  if (!pb.SerializeToString(&value)) {
    return runtime::Error("Couldn't serialize FlowResponse: serialization failed");
  }
  kafka::ProducerMessage m;
  m.Topic = std::string(FUNCTEST_RESPONSE_TOPIC);
  m.Value = std::move(value);
  messages_.push_back(std::move(m));
  return {};
}

namespace {

// By the FNV-1a hash of the key; a message without a key on a random partition.
class HashPartitioner : public kafka::Partitioner {
 public:
  runtime::Result<int32_t> Partition(const kafka::ProducerMessage& m,
                                     int32_t numPartitions) override {
    if (numPartitions <= 0) return 0;
    if (!m.Key) return int32_t(runtime::ProcessRandom().Uint64() % uint64_t(numPartitions));
    uint32_t h = 2166136261u;
    for (unsigned char c : *m.Key) {
      h ^= c;
      h *= 16777619u;
    }
    int32_t p = int32_t(h) % numPartitions;
    return p < 0 ? -p : p;
  }
  bool RequiresConsistency() const override { return false; }
};

}  // namespace

runtime::Result<std::unique_ptr<FlowResponseProducer>> FlowResponseProducer::New(
    metrics::Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    kafka::ClientEnv env) {
  std::string prefix = logPrefix + runtime::Sprintf("[producer: %s] ", FUNCTEST_RESPONSE_TOPIC);
  std::unique_ptr<FlowResponseProducer> p(new FlowResponseProducer(log, prefix));
  auto pp = kafka::NewPartitionProducer(
      log, prefix, brokers,
      [](const std::string&) -> runtime::Result<std::unique_ptr<kafka::Partitioner>> {
        return std::unique_ptr<kafka::Partitioner>(new HashPartitioner());
      },
      nullptr, env);
  if (!pp.ok())
    return runtime::Errorf("Could not create PartitionProducer: %s", pp.error().message());
  p->producer_ = std::move(pp.value());
  return p;
}

runtime::Error FlowResponseProducer::SendFlowResponses(const FunctestResponseBatch& batch) {
  if (runtime::Error err = producer_->SendMessages(batch.Messages())) {
    return runtime::Errorf("Error sending message to '%s': %s", FUNCTEST_RESPONSE_TOPIC,
                           err.message());
  }
  log_.Debugf(logPrefix_, "Sent %d messages", batch.Messages().size());
  return {};
}

void FlowResponseProducer::Close() {
  if (!producer_) return;
  log_.Infof(logPrefix_, "Shutting down producer for '%s'", FUNCTEST_RESPONSE_TOPIC);
  // Closing is the end of the producer's use: its failure leaves nothing to do.
  producer_->Close().Ignore();
}

// ---- the loop ----

namespace {

int64_t unixSeconds(runtime::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

std::chrono::milliseconds between(std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
  if (hi <= lo) return lo;
  uint64_t span = uint64_t((hi - lo).count()) + 1;
  return lo + std::chrono::milliseconds(runtime::ProcessRandom().Uint64() % span);
}

}  // namespace

uint64_t RunFunctestLoop(const FunctestLoopEnv& env, FunctestQueue& requests, std::stop_token st) {
  metrics::Logger& log = *env.log;
  const std::string& p = env.logPrefix;
  const auto period = between(env.tickMin, env.tickMax);
  auto nextTick = std::chrono::steady_clock::now() + period;
  std::vector<FunctestRequest> buffer;
  bool processingTestFlows = false;
  uint64_t dropped = 0, droppedThisRound = 0;
  const int64_t gate = env.gate.count();

  auto connectedFor = [&](int64_t since) { return unixSeconds(*env.clock) - since; };

  while (!st.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now < nextTick) {
      // Wait for a request until the tick (in short steps, so that a stop is seen).
      auto wait = std::min<std::chrono::steady_clock::duration>(nextTick - now,
                                                                std::chrono::milliseconds(200));
      std::optional<FunctestRequest> r = requests.PopFor(wait);
      if (!r) {
        if (requests.Done()) {
          log.Infof(p, "functional test request kafka consumer closed - exiting consume loop");
          break;
        }
        continue;
      }
      if (!r->ShouldBeHandled(env.companyID, env.deviceID, env.shardNumber, env.hostName)) {
        continue;
      }
      const int64_t since = env.receivingMsgsSinceUnixTime();
      if (since == 0) {
        log.Debugf(p,
                   "Skipping queueing functest flow because we're not connected to tagging "
                   "server");
        buffer.clear();
        processingTestFlows = false;
        continue;
      }
      const int64_t connected = connectedFor(since);
      if (connected < gate) {
        log.Debugf(p,
                   "Skipping queueing functest flow because we haven't been connected to "
                   "tagging server long enough");
        buffer.clear();
        continue;
      }
      if (!processingTestFlows) {
        log.Infof(p, "Connected to server for %d seconds - now enabling functest flow processing",
                  connected);
      }
      processingTestFlows = true;
      if (buffer.size() >= FUNCTEST_BUFFER_MAX) {
        dropped++;
        if (env.dropped != nullptr) env.dropped->fetch_add(1, std::memory_order_relaxed);
        if (droppedThisRound++ == 0) {
          log.Warnf(p, "Dropping functest flow requests: %d are queued already",
                    FUNCTEST_BUFFER_MAX);
        }
        continue;
      }
      buffer.push_back(std::move(*r));
      log.Debugf(p, "Queuing functest flow request - %d queued now", buffer.size());
      continue;
    }

    // A tick.
    nextTick += period;
    if (nextTick < std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now();
    if (droppedThisRound > 0) {
      log.Warnf(p, "Dropped %d functest flow requests since the last tick (%d dropped in all)",
                droppedThisRound, dropped);
      droppedThisRound = 0;
    }
    if (buffer.empty()) continue;
    const int64_t since = env.receivingMsgsSinceUnixTime();
    if (since == 0) {
      log.Debugf(p,
                 "Skipping tagging %d functest flows because we're not connected to tagging "
                 "server",
                 buffer.size());
      buffer.clear();
      processingTestFlows = false;
      continue;
    }
    if (connectedFor(since) < gate) {
      log.Debugf(p,
                 "Skipping tagging %d functest flows because we haven't been connected to "
                 "tagging server long enough",
                 buffer.size());
      buffer.clear();
      continue;
    }
    std::condition_variable_any cv;
    std::mutex mu;
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, between(env.pauseMin, env.pauseMax), [] { return false; });
    lk.unlock();
    if (st.stop_requested()) break;
    log.Debugf(p, "Tagging %d functest flows", buffer.size());
    std::vector<record::FLX> flows;
    flows.reserve(buffer.size());
    for (FunctestRequest& r : buffer) flows.push_back(r.Flow);
    if (env.fetchTags) env.fetchTags(flows);
    if (env.receivingMsgsSinceUnixTime() == since) {
      FunctestResponseBatch batch;
      for (size_t i = 0; i < buffer.size(); i++) {
        // A response that does not serialize is left out of the batch; the others go.
        const runtime::Error left = batch.AddResponse(env.companyID, env.deviceID, env.shardNumber,
                                                      env.hostName, buffer[i], flows[i]);
        left.Ignore();
      }
      if (env.producer) {
        if (runtime::Error err = env.producer->SendFlowResponses(batch)) {
          log.Errorf(p, "Error submitting %d tagged functest flow responses: %s", buffer.size(),
                     err.message());
        } else {
          log.Debugf(p, "Submitted %d functest flow responses", buffer.size());
        }
      }
    } else {
      log.Debugf(p, "Dropping tagged functest flows because tagging server connection flapped");
    }
    buffer.clear();
  }
  return dropped;
}

}  // namespace flx::tagging
