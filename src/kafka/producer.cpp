#include "kafka/producer.h"

#include <chrono>

#include "kafka/client_internal.h"
#include "runtime/format.h"

namespace flx::kafka {

namespace {
// Where the result of one message goes: the message's opaque pointer.
struct DeliveryTarget {
  virtual void Delivered(const rd_kafka_message_t* m) = 0;

 protected:
  ~DeliveryTarget() = default;
};
}  // namespace

// The results of one send: each message's delivery or error, filled by the delivery reports.
struct PartitionProducer::Batch {
  struct Slot final : DeliveryTarget {
    Slot(Batch* b, size_t i) : batch(b), index(i) {}
    void Delivered(const rd_kafka_message_t* m) override {
      Batch& b = *batch;
      runtime::MutexLock lk(b.mu);
      if (m->err) {
        b.errs[index] = runtime::Error(detail::ErrText(m->err));
      } else {
        b.dels[index] = {m->partition, m->offset};
      }
      if (--b.pending == 0) b.cv.notify_all();
    }
    Batch* batch;
    size_t index;
  };
  explicit Batch(size_t n) : errs(n), dels(n) {
    slots.reserve(n);
    for (size_t i = 0; i < n; i++) slots.emplace_back(this, i);
  }
  runtime::Mutex mu;
  std::condition_variable cv;
  size_t pending FLX_GUARDED_BY(mu) = 0;
  // One slot a message: its report writes it under mu, or the sender before the message is
  // produced; the sender reads them once pending is 0.
  std::vector<runtime::Error> errs;
  std::vector<Delivery> dels;
  std::vector<Slot> slots;
};

// The results of published messages: handed to the producer's hook.
struct PartitionProducer::Published final : DeliveryTarget {
  explicit Published(PartitionProducer& p) : producer(p) {}
  void Delivered(const rd_kafka_message_t* m) override {
    if (!producer.hook_) return;
    producer.hook_(m->err ? runtime::Error(detail::ErrText(m->err)) : runtime::Error());
  }
  PartitionProducer& producer;
};

namespace {
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  if (auto* t = static_cast<DeliveryTarget*>(m->_private)) t->Delivered(m);
}
}  // namespace

PartitionProducer::PartitionProducer(Logger& log, std::string logPrefix, PartitionerConstructor pc)
    : log_(log), logPrefix_(std::move(logPrefix)), newPartitioner_(std::move(pc)) {
  published_ = std::make_unique<Published>(*this);
}

PartitionProducer::~PartitionProducer() {
  // A producer not closed by its owner still tells what it gave up.
  if (runtime::Error err = Close()) {
    log_.Errorf(logPrefix_, "Error shutting down queue.Producer: %s", err);
  }
}

runtime::Result<std::unique_ptr<PartitionProducer>> NewPartitionProducer(
    Logger& log, std::string logPrefix, const std::vector<std::string>& brokers,
    PartitionerConstructor partitioner, KafkaConfigModFunc mod, ClientEnv env) {
  if (brokers.empty()) return runtime::Error("Kafka producer failed to start: no brokers listed");
  KafkaConfig cfg = detail::BaseConfig(brokers, std::string(PRODUCER_CLIENT_ID));
  cfg["acks"] = "all";
  cfg["message.send.max.retries"] = "10";
  cfg["message.max.bytes"] = std::to_string(MAX_MESSAGE_SIZE);
  // A message the brokers do not take within this time fails, so that a send waits no longer.
  cfg["message.timeout.ms"] = std::to_string(env.DeliveryTimeout.count());
  if (mod) mod(cfg);

  std::unique_ptr<PartitionProducer> p(
      new PartitionProducer(log, logPrefix, std::move(partitioner)));
  p->closeTimeout_ = env.CloseTimeout;
  p->metadataTimeout_ = env.MetadataTimeout;
  p->target_ = std::make_unique<detail::LogTarget>(detail::NewLogTarget(log, logPrefix, brokers));
  auto rk = detail::NewHandle(RD_KAFKA_PRODUCER, cfg, p->target_.get(), {&onDelivery});
  if (!rk.ok()) {
    runtime::MutexLock lk(p->lock_);  // not shared yet; the destructor's Close reads it
    p->released_ = true;
    return runtime::Errorf("Kafka producer failed to start: %s",
                           p->target_->Mask(rk.error().message()));
  }
  p->producer_ = rk.value();
  p->poller_ = std::jthread([rk = p->producer_](std::stop_token st) {
    while (!st.stop_requested()) rd_kafka_poll(rk, 100);
  });
  // The first metadata fetch, with its logged retries, on a thread of its own: the creator goes
  // on at once, and what it sends meanwhile waits in the client's queue.
  p->metadata_ = std::jthread([pp = p.get(), env](std::stop_token st) {
    runtime::Error err = detail::FetchMetadata(pp->producer_, *pp->target_, env, st);
    if (!err) {
      pp->hasMetadata_.store(true, std::memory_order_release);
    } else if (!st.stop_requested()) {
      pp->log_.Errorf(pp->logPrefix_, "Giving up fetching Kafka metadata: %s",
                      pp->target_->Mask(err.message()));
    }
  });
  return p;
}

bool PartitionProducer::enter() {
  runtime::MutexLock lk(lock_);
  if (isClosed_) return false;
  busy_++;
  return true;
}

void PartitionProducer::leave() {
  runtime::MutexLock lk(lock_);
  if (--busy_ == 0) idle_.notify_all();
}

int PartitionProducer::InFlight() const {
  runtime::MutexLock lk(lock_);
  return busy_;
}

runtime::Result<int32_t> PartitionProducer::partitionOf(const ProducerMessage& m) {
  Partitioner* part = nullptr;
  int32_t count = 0;
  bool ask = false;
  {
    runtime::MutexLock lk(partMu_);
    auto it = topics_.find(m.Topic);
    if (it == topics_.end()) {
      auto made = newPartitioner_(m.Topic);
      if (!made.ok()) return made.error();
      TopicState ts;
      ts.partitioner = std::move(made.value());
      it = topics_.emplace(m.Topic, std::move(ts)).first;
    }
    part = it->second.partitioner.get();
    count = it->second.partitions;
    // The count the cluster reports, asked once per topic, and only once the cluster has
    // answered at all: 0 meanwhile (and when it cannot tell).
    ask = !it->second.counted && part->UsesPartitionCount() && HasMetadata();
  }
  if (ask) {
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, m.Topic.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    if (rkt &&
        rd_kafka_metadata(producer_, 0, rkt, &md, static_cast<int>(metadataTimeout_.count())) ==
            RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        count = md->topics[0].partition_cnt;
      }
      rd_kafka_metadata_destroy(md);
    }
    if (rkt) rd_kafka_topic_destroy(rkt);
    runtime::MutexLock lk(partMu_);
    TopicState& ts = topics_.find(m.Topic)->second;
    ts.partitions = count;
    ts.counted = true;
  }
  return part->Partition(m, count);
}

runtime::Error PartitionProducer::produce(const ProducerMessage& m, int32_t partition, void* opaque,
                                          bool block) {
  if (givingUp_.load(std::memory_order_acquire)) {
    return runtime::Error("Can't send message - producer closed before it was sent");
  }
  rd_kafka_headers_t* hs = detail::NewHeaders(m.Headers);
  const void* key = m.Key ? m.Key->data() : nullptr;
  const size_t keyLen = m.Key ? m.Key->size() : 0;
  void* value = const_cast<char*>(m.Value.data());  // copied by the client
  const int flags = RD_KAFKA_MSG_F_COPY | (block ? RD_KAFKA_MSG_F_BLOCK : 0);
  rd_kafka_resp_err_t err =
      rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(m.Topic.c_str()),
                        RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(flags),
                        RD_KAFKA_V_KEY(key, keyLen), RD_KAFKA_V_VALUE(value, m.Value.size()),
                        RD_KAFKA_V_HEADERS(hs), RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(hs);  // kept by the client only when the message was taken
    return runtime::Error(detail::ErrText(err));
  }
  return {};
}

namespace {
runtime::Error invalidPartition(int32_t partition, const std::string& topic) {
  // The client would take a negative partition for "choose one": refuse it here.
  return runtime::Errorf("invalid partition %d for topic '%s'", partition, topic);
}
}  // namespace

void PartitionProducer::sendBatch(const std::vector<ProducerMessage>& ms, Batch& b) {
  for (size_t i = 0; i < ms.size(); i++) {
    const ProducerMessage& m = ms[i];
    auto part = partitionOf(m);
    if (!part.ok()) {
      b.errs[i] = part.error();
      continue;
    }
    if (part.value() < 0) {
      b.errs[i] = invalidPartition(part.value(), m.Topic);
      continue;
    }
    {
      runtime::MutexLock lk(b.mu);
      b.pending++;
    }
    if (runtime::Error err = produce(m, part.value(), &b.slots[i], true)) {
      runtime::MutexLock lk(b.mu);
      b.pending--;
      b.errs[i] = std::move(err);
    }
  }
  runtime::UniqueLock lk(b.mu);
  b.cv.wait(lk.Native(), [&]() FLX_REQUIRES(b.mu) { return b.pending == 0; });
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

runtime::Error PartitionProducer::Publish(const ProducerMessage& m) {
  if (!enter()) return runtime::Error("Can't send message - producer has already been closed");
  runtime::Error err;
  auto part = partitionOf(m);
  if (!part.ok()) {
    err = part.error();
  } else if (part.value() < 0) {
    err = invalidPartition(part.value(), m.Topic);
  } else {
    err = produce(m, part.value(), published_.get(), false);
  }
  leave();
  return err;
}

Refused PartitionProducer::PublishMessages(const std::vector<ProducerMessage>& ms) {
  Refused r;
  std::string text;
  for (size_t i = 0; i < ms.size(); i++) {
    if (runtime::Error err = Publish(ms[i])) {
      r.count++;
      runtime::Appendf(text, "; message %d to '%s': %s", i, ms[i].Topic, err.message());
    }
  }
  if (r.count > 0) {
    r.err = runtime::Errorf("Failed to queue %d of %d messages%s", r.count, ms.size(), text);
  }
  return r;
}

runtime::Error PartitionProducer::Close() {
  {
    runtime::MutexLock lk(lock_);
    if (released_) return {};
    isClosed_ = true;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + closeTimeout_;
  log_.Infof(logPrefix_, "Closing partition producer - waiting for messages to finish sending");
  {
    runtime::UniqueLock lk(lock_);
    idle_.wait_until(lk.Native(), deadline, [&]() FLX_REQUIRES(lock_) { return busy_ == 0; });
    if (released_) return {};
    released_ = true;
  }
  metadata_.request_stop();
  metadata_.join();
  // What is queued goes out until the deadline; then the rest is given up: each message fails
  // as purged (a send waiting for one returns with that error).
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  rd_kafka_resp_err_t err =
      rd_kafka_flush(producer_, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  const int givenUp = err == RD_KAFKA_RESP_ERR_NO_ERROR ? 0 : rd_kafka_outq_len(producer_);
  givingUp_.store(true, std::memory_order_release);
  for (;;) {
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_poll(producer_, 0);  // the purged messages' reports
    }
    // A send that was still choosing its partition produces nothing now.
    runtime::UniqueLock lk(lock_);
    if (idle_.wait_for(lk.Native(), std::chrono::milliseconds(100),
                       [&]() FLX_REQUIRES(lock_) { return busy_ == 0; })) {
      break;
    }
    err = RD_KAFKA_RESP_ERR__TIMED_OUT;
  }
  log_.Infof(logPrefix_, "Closed partition processor in %s",
             std::chrono::steady_clock::now() - start);
  poller_.request_stop();
  poller_.join();
  rd_kafka_poll(producer_, 0);
  rd_kafka_destroy(producer_);
  producer_ = nullptr;
  if (givenUp > 0) {
    return runtime::Errorf("Error stopping the producer: %s (%d messages given up)",
                           detail::ErrText(RD_KAFKA_RESP_ERR__TIMED_OUT), givenUp);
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
