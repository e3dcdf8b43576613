#include "kafka/producer.h"

#include <chrono>

#include "kafka/client_internal.h"
#include "runtime/format.h"

namespace flx::kafka {

// The results of one send: each message's delivery or error, filled by the delivery reports.
struct PartitionProducer::Batch {
  struct Slot {
    Batch* batch;
    size_t index;
  };
  explicit Batch(size_t n) : errs(n), dels(n) {
    for (size_t i = 0; i < n; i++) slots.push_back({this, i});
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  std::vector<runtime::Error> errs;
  std::vector<Delivery> dels;
  std::vector<Slot> slots;
};

namespace {
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* slot = static_cast<PartitionProducer::Batch::Slot*>(m->_private);
  if (!slot) return;
  PartitionProducer::Batch& b = *slot->batch;
  std::lock_guard lk(b.mu);
  if (m->err) {
    b.errs[slot->index] = runtime::Error(detail::ErrText(m->err));
  } else {
    b.dels[slot->index] = {m->partition, m->offset};
  }
  if (--b.pending == 0) b.cv.notify_all();
}
}  // namespace

PartitionProducer::PartitionProducer(Logger& log, std::string logPrefix, PartitionerConstructor pc)
    : log_(log), logPrefix_(std::move(logPrefix)), newPartitioner_(std::move(pc)) {}

PartitionProducer::~PartitionProducer() { Close(); }

runtime::Result<std::unique_ptr<PartitionProducer>> NewPartitionProducer(
    Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    PartitionerConstructor partitioner, KafkaConfigModFunc mod, ClientEnv env) {
  if (brokers.empty()) return runtime::Error("Kafka producer failed to start: no brokers listed");
  KafkaConfig cfg = detail::BaseConfig(brokers, std::string(PRODUCER_CLIENT_ID));
  cfg["acks"] = "all";
  cfg["message.send.max.retries"] = "10";
  cfg["message.max.bytes"] = std::to_string(MAX_MESSAGE_SIZE);
  if (mod) mod(cfg);

  std::unique_ptr<PartitionProducer> p(
      new PartitionProducer(log, logPrefix, std::move(partitioner)));
  p->target_ = std::make_unique<detail::LogTarget>(detail::NewLogTarget(log, logPrefix, brokers));
  auto rk = detail::NewHandle(RD_KAFKA_PRODUCER, cfg, p->target_.get(), {&onDelivery});
  if (!rk.ok()) {
    p->released_ = true;
    return runtime::Errorf("Kafka producer failed to start: %s",
                           p->target_->Mask(rk.error().message()));
  }
  p->producer_ = rk.value();
  p->poller_ = std::jthread([rk = p->producer_](std::stop_token st) {
    while (!st.stop_requested()) rd_kafka_poll(rk, 100);
  });
  if (runtime::Error err = detail::FetchMetadata(p->producer_, *p->target_, env)) {
    p->poller_.request_stop();
    p->poller_.join();
    rd_kafka_destroy(p->producer_);
    p->producer_ = nullptr;
    p->released_ = true;
    return runtime::Errorf("Kafka producer failed to start: %s", p->target_->Mask(err.message()));
  }
  return p;
}

bool PartitionProducer::enter() {
  std::lock_guard lk(lock_);
  if (isClosed_) return false;
  busy_++;
  return true;
}

void PartitionProducer::leave() {
  std::lock_guard lk(lock_);
  if (--busy_ == 0) idle_.notify_all();
}

int PartitionProducer::InFlight() const {
  std::lock_guard lk(lock_);
  return busy_;
}

runtime::Result<int32_t> PartitionProducer::partitionOf(const ProducerMessage& m) {
  Partitioner* part = nullptr;
  int32_t count = 0;
  {
    std::lock_guard lk(partMu_);
    auto it = topics_.find(m.Topic);
    if (it == topics_.end()) {
      auto made = newPartitioner_(m.Topic);
      if (!made.ok()) return made.error();
      TopicState ts;
      ts.partitioner = std::move(made.value());
      // The partition count the cluster reports, asked once per topic; 0 when it cannot tell.
      rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, m.Topic.c_str(), nullptr);
      const rd_kafka_metadata_t* md = nullptr;
      if (rkt && rd_kafka_metadata(producer_, 0, rkt, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          ts.partitions = md->topics[0].partition_cnt;
        }
        rd_kafka_metadata_destroy(md);
      }
      if (rkt) rd_kafka_topic_destroy(rkt);
      it = topics_.emplace(m.Topic, std::move(ts)).first;
    }
    part = it->second.partitioner.get();
    count = it->second.partitions;
  }
  return part->Partition(m, count);
}

void PartitionProducer::sendBatch(const std::vector<ProducerMessage>& ms, Batch& b) {
  for (size_t i = 0; i < ms.size(); i++) {
    const ProducerMessage& m = ms[i];
    auto part = partitionOf(m);
    if (!part.ok()) {
      b.errs[i] = part.error();
      continue;
    }
    if (part.value() < 0) {
      // The client would take a negative partition for "choose one": refuse it here.
      b.errs[i] = runtime::Errorf("invalid partition %d for topic '%s'", part.value(), m.Topic);
      continue;
    }
    {
      std::lock_guard lk(b.mu);
      b.pending++;
    }
    rd_kafka_headers_t* hs = detail::NewHeaders(m.Headers);
    const void* key = m.Key ? m.Key->data() : nullptr;
    const size_t keyLen = m.Key ? m.Key->size() : 0;
    void* value = const_cast<char*>(m.Value.data());  // copied by the client
    rd_kafka_resp_err_t err = rd_kafka_producev(
        producer_, RD_KAFKA_V_TOPIC(m.Topic.c_str()), RD_KAFKA_V_PARTITION(part.value()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY | RD_KAFKA_MSG_F_BLOCK),
        RD_KAFKA_V_KEY(key, keyLen), RD_KAFKA_V_VALUE(value, m.Value.size()),
        RD_KAFKA_V_HEADERS(hs), RD_KAFKA_V_OPAQUE(&b.slots[i]), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_headers_destroy(hs);  // kept by the client only when the message was taken
      std::lock_guard lk(b.mu);
      b.pending--;
      b.errs[i] = runtime::Error(detail::ErrText(err));
    }
  }
  std::unique_lock lk(b.mu);
  b.cv.wait(lk, [&] { return b.pending == 0; });
}

runtime::Result<Delivery> PartitionProducer::SendMessage(const ProducerMessage& m) {
  if (!enter()) return runtime::Error("Can't send message - producer has already been closed");
  Batch b(1);
  sendBatch({m}, b);
  leave();
  if (b.errs[0]) return b.errs[0];
  return b.dels[0];
}

runtime::Error PartitionProducer::SendMessages(const std::vector<ProducerMessage>& ms) {
  if (!enter()) return runtime::Error("Can't send messages - producer has already been closed");
  Batch b(ms.size());
  sendBatch(ms, b);
  leave();
  std::string text;
  int failed = 0;
  for (size_t i = 0; i < ms.size(); i++) {
    if (!b.errs[i]) continue;
    failed++;
    runtime::Appendf(text, "; message %d to '%s': %s", i, ms[i].Topic, b.errs[i].message());
  }
  if (failed == 0) return {};
  return runtime::Errorf("Failed to deliver %d of %d messages%s", failed, ms.size(), text);
}

runtime::Error PartitionProducer::Close() {
  {
    std::lock_guard lk(lock_);
    if (released_) return {};
    isClosed_ = true;
  }
  const auto start = std::chrono::steady_clock::now();
  log_.Infof(logPrefix_, "Closing partition producer - waiting for messages to finish sending");
  {
    std::unique_lock lk(lock_);
    idle_.wait(lk, [&] { return busy_ == 0; });
    if (released_) return {};
    released_ = true;
  }
  log_.Infof(logPrefix_, "Closed partition processor in %s",
             std::chrono::steady_clock::now() - start);
  poller_.request_stop();
  poller_.join();
  rd_kafka_resp_err_t err = rd_kafka_flush(producer_, 10000);
  rd_kafka_destroy(producer_);
  producer_ = nullptr;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return runtime::Errorf("Error stopping the producer: %s", detail::ErrText(err));
  }
  return {};
}

runtime::Error CloseLogged(Logger& log, std::string_view logPrefix, CompanyPartitionProducer& p) {
  log.Infof(logPrefix, "Shutting down");
  const auto start = std::chrono::steady_clock::now();
  if (runtime::Error err = p.Close()) {
    log.Errorf(logPrefix, "Error shutting down queue.Producer: %s", err);
  }
  log.Infof(logPrefix, "Shut down in %s", std::chrono::steady_clock::now() - start);
  return {};
}

runtime::Result<std::unique_ptr<CompanyPartitionProducer>> NewCompanyPartitionProducer(
    Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    KafkaConfigModFunc mod, ClientEnv env) {
  auto p = NewPartitionProducer(log, std::move(logPrefix), brokers, &NewCompanyPartitioner,
                                std::move(mod), env);
  if (!p.ok()) {
    return runtime::Errorf("Error creating partition producer for CompanyPartitionProducer: %s",
                           p.error());
  }
  return std::make_unique<CompanyPartitionProducer>(std::move(p.value()));
}

}  // namespace flx::kafka
