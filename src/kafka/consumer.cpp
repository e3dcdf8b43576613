#include "kafka/consumer.h"

#include "kafka/client_internal.h"
#include "runtime/format.h"
#include "runtime/random.h"

namespace flx::kafka {

namespace {
ConsumerMessage messageOf(const rd_kafka_message_t* m, const std::string& topic) {
  ConsumerMessage out;
  out.Topic = topic;
  out.Partition = m->partition;
  out.Offset = m->offset;
  if (m->key) out.Key = std::string(static_cast<const char*>(m->key), m->key_len);
  if (m->payload) out.Value.assign(static_cast<const char*>(m->payload), m->len);
  out.Headers = detail::HeadersOf(m);
  rd_kafka_timestamp_type_t tt;
  int64_t ms = rd_kafka_message_timestamp(m, &tt);
  if (ms >= 0) out.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  return out;
}
}  // namespace

PartitionConsumer::PartitionConsumer(Logger& log, std::string logPrefix, int32_t partition,
                                     std::string topic, std::function<void()> reachedCurrent)
    : log_(log),
      logPrefix_(std::move(logPrefix)),
      partition_(partition),
      topic_(std::move(topic)),
      hasReachedCurrentFunc_(std::move(reachedCurrent)) {}

PartitionConsumer::~PartitionConsumer() { Close(); }

runtime::Result<std::unique_ptr<PartitionConsumer>> NewPartitionConsumer(
    Logger& log, std::string_view logPrefix, int32_t partition, std::string topic,
    const std::vector<std::string>& brokers, std::function<void()> reachedCurrent, ClientEnv env) {
  std::string prefix = runtime::Sprintf("%s[%s:%d] ", logPrefix, topic, partition);
  std::unique_ptr<PartitionConsumer> c(
      new PartitionConsumer(log, prefix, partition, std::move(topic), std::move(reachedCurrent)));
  c->timeoutMs_ = static_cast<int>(env.MetadataTimeout.count());
  c->target_ = std::make_unique<detail::LogTarget>(detail::NewLogTarget(log, prefix, brokers));
  if (brokers.empty()) return runtime::Error("Creating the Kafka client failed: no brokers listed");
  KafkaConfig cfg = detail::BaseConfig(brokers, std::string(CONSUMER_CLIENT_ID));
  // The client reads a partition again after a failure on its own, after this pause.
  cfg["fetch.error.backoff.ms"] = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::RandDurationSeconds(10, 20))
          .count());
  auto rk = detail::NewHandle(RD_KAFKA_CONSUMER, cfg, c->target_.get());
  if (!rk.ok()) {
    return runtime::Errorf("Creating the Kafka client failed: %s",
                           c->target_->Mask(rk.error().message()));
  }
  c->client_ = rk.value();
  c->env_ = env;
  return c;
}

void PartitionConsumer::releaseInitialization(bool ok) {
  runtime::MutexLock lk(stateMu_);
  if (initialized_) return;
  initialized_ = true;
  initializationSuccess_ = ok;
  stateCv_.notify_all();
}

void PartitionConsumer::setFinished() {
  runtime::MutexLock lk(stateMu_);
  finished_ = true;
  stateCv_.notify_all();
}

bool PartitionConsumer::WaitForInitialization() {
  runtime::UniqueLock lk(stateMu_);
  stateCv_.wait(lk.Native(), [&]() FLX_REQUIRES(stateMu_) { return initialized_; });
  return initializationSuccess_;
}

void PartitionConsumer::Consume(int64_t requested) {
  {
    runtime::MutexLock lk(lock_);
    if (quit_.stop_requested()) {
      releaseInitialization(false);
      setFinished();
      return;
    }
    startedConsuming_ = true;
  }
  auto fail = [&] {
    releaseInitialization(false);
    cleanUp();
  };
  // The cluster's metadata first, with its logged retries: on this thread, so that the
  // consumer's creator never waits for the brokers; Close ends the wait.
  if (runtime::Error err = detail::FetchMetadata(client_, *target_, env_, quit_.get_token())) {
    if (!quit_.stop_requested()) {
      log_.Errorf(logPrefix_, "Error fetching Kafka metadata: %s", target_->Mask(err.message()));
    }
    return fail();
  }
  if (requested < 0 && requested != OFFSET_NEWEST && requested != OFFSET_OLDEST) {
    log_.Errorf(logPrefix_,
                "Starting offset %d is below 0 and is neither -1 (newest) nor -2 (oldest)",
                requested);
    return fail();
  }
  consumer_ = rd_kafka_topic_new(client_, topic_.c_str(), nullptr);
  if (!consumer_) {
    log_.Errorf(logPrefix_, "Error creating consumer from client: %s",
                detail::ErrText(rd_kafka_last_error()));
    return fail();
  }
  int64_t oldest = 0, newest = 0, ignored = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(client_, topic_.c_str(), partition_,
                                                             &oldest, &ignored, timeoutMs_);
  if (err) {
    log_.Errorf(logPrefix_, "Error querying oldest offset: %s", detail::ErrText(err));
    return fail();
  }
  auto fetchNewest = [&] {
    err = rd_kafka_query_watermark_offsets(client_, topic_.c_str(), partition_, &ignored, &newest,
                                           timeoutMs_);
    if (err) log_.Errorf(logPrefix_, "Error fetching latest offset: %s", detail::ErrText(err));
    return !err;
  };
  int64_t start = requested;
  if (requested == OFFSET_OLDEST) {
    start = oldest;
  } else if (requested == OFFSET_NEWEST) {
    if (!fetchNewest()) return fail();
    start = newest;
  } else if (requested < oldest) {
    log_.Warnf(logPrefix_, "Requested starting offset %d, but earliest available is %d", requested,
               oldest);
    start = oldest;
  } else {
    if (!fetchNewest()) return fail();
    if (requested > newest) {
      log_.Warnf(logPrefix_, "Requested starting offset %d, but latest offset is %d - using that",
                 requested, newest);
      start = newest;
    }
  }
  startingOffset_ = start;
  messageChan_ = std::make_shared<MessageQueue>(256);
  if (rd_kafka_consume_start(consumer_, partition_, start) == -1) {
    log_.Errorf(logPrefix_, "Error consuming partition: %s",
                detail::ErrText(rd_kafka_last_error()));
    return fail();
  }
  reading_ = true;
  partitionReader_ = std::jthread([this](std::stop_token st) { readPartition(st); });
  releaseInitialization(true);

  runtime::Mutex m;  // the wait's own: nothing is shared
  std::condition_variable_any cv;
  runtime::UniqueLock lk(m);
  cv.wait(lk.Native(), quit_.get_token(), [] { return false; });
  log_.Debugf(logPrefix_, "Leaving consume loop");
  cleanUp();
}

// The partition reader: moves each message onto messageChan_ and logs each consumption error.
void PartitionConsumer::readPartition(std::stop_token st) {
  while (!st.stop_requested()) {
    rd_kafka_poll(client_, 0);  // client errors
    rd_kafka_message_t* m = rd_kafka_consume(consumer_, partition_, 100);
    if (!m) continue;
    if (m->err) {
      if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        readErrors_.Logf(logPrefix_, "Errors chan: %s", target_->Mask(rd_kafka_message_errstr(m)));
      }
      rd_kafka_message_destroy(m);
      continue;
    }
    ConsumerMessage cm = messageOf(m, topic_);
    rd_kafka_message_destroy(m);
    if (!messageChan_->Push(std::move(cm), st)) break;
  }
  log_.Infof(logPrefix_, "Finished consuming Err0rs channel");
}

void PartitionConsumer::cleanUp() {
  if (partitionReader_.joinable()) {
    partitionReader_.request_stop();
    partitionReader_.join();
  }
  if (reading_ && rd_kafka_consume_stop(consumer_, partition_) == -1) {
    log_.Errorf(logPrefix_, "Error closing partition consumer: %s",
                detail::ErrText(rd_kafka_last_error()));
  }
  reading_ = false;
  if (messageChan_) {
    messageChan_->Close();
    while (messageChan_->TryPop()) {
    }
  }
  if (consumer_) {
    rd_kafka_topic_destroy(consumer_);
    consumer_ = nullptr;
  }
  setFinished();
}

runtime::Result<int64_t> PartitionConsumer::highWaterMark() {
  runtime::MutexLock lk(hwmMu_);
  int64_t low = 0, high = 0;
  if (hasFetchedHighWaterMark_ &&
      rd_kafka_get_watermark_offsets(client_, topic_.c_str(), partition_, &low, &high) ==
          RD_KAFKA_RESP_ERR_NO_ERROR &&
      high >= 0) {
    return high;  // the reader's own, from its latest fetch
  }
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(client_, topic_.c_str(), partition_,
                                                             &low, &high, timeoutMs_);
  if (err) return runtime::Errorf("Error fetching latest offset: %s", detail::ErrText(err));
  if (!hasFetchedHighWaterMark_) {
    hasFetchedHighWaterMark_ = true;
    log_.Debugf(logPrefix_, "Fetched partition info - found that high water mark is %d", high);
  }
  return high;
}

void PartitionConsumer::reachedCurrent() {
  std::function<void()> f;
  {
    runtime::MutexLock lk(hwmMu_);
    f = std::move(hasReachedCurrentFunc_);
    hasReachedCurrentFunc_ = nullptr;
  }
  if (f) f();
}

runtime::Result<std::shared_ptr<MessageQueue>> PartitionConsumer::Messages() {
  return messages(false);
}

runtime::Result<std::shared_ptr<MessageQueue>> PartitionConsumer::PastMessages() {
  return messages(true);
}

runtime::Result<std::shared_ptr<MessageQueue>> PartitionConsumer::messages(bool past) {
  if (!WaitForInitialization()) {
    return runtime::Error("Kafka client initialization was unsuccessful");
  }
  {
    runtime::MutexLock lk(lock_);
    if (closed_) return runtime::Error(std::string(ErrConsumerStopped));
  }
  // One message at a time: the next is taken from the partition once the reader has room.
  auto out = std::make_shared<MessageQueue>(1);
  auto hwm = highWaterMark();
  if (!hwm.ok()) {
    return runtime::Errorf("Could not fetch high water mark for Kafka topic: %s", hwm.error());
  }
  const int64_t high = hwm.value();
  log_.Debugf(logPrefix_, "Starting offset: %d, high water mark: %d", startingOffset_, high);
  bool current = startingOffset_ >= high;
  if (current) {
    reachedCurrent();
    if (past) {
      out->Close();
      return out;
    }
  }
  // A consumer that is current already still forwards what arrives from now on.
  runtime::MutexLock lk(lock_);
  if (closed_) return runtime::Error(std::string(ErrConsumerStopped));
  forwarders_.emplace_back([this, out, high, past, current]() mutable {
    std::stop_token st = quit_.get_token();
    while (true) {
      std::optional<ConsumerMessage> m = messageChan_->Pop(st);
      if (!m) {
        if (!st.stop_requested()) {
          log_.Debugf(logPrefix_,
                      "Message channel for '%s' seems to be shutting down - breaking out of loop",
                      topic_);
        }
        break;
      }
      log_.Debugf(logPrefix_, "Received message with offset %d", m->Offset);
      const int64_t offset = m->Offset;
      if (!out->Push(std::move(*m), st)) break;
      if (!current && offset + 1 >= high) {
        current = true;
        reachedCurrent();
        if (past) break;
      }
    }
    out->Close();
  });
  return out;
}

runtime::Result<int64_t> PartitionConsumer::OffsetNearTime(runtime::TimePoint t) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() * 1000;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic_.c_str(), partition_)->offset = ms;
  rd_kafka_resp_err_t err = rd_kafka_offsets_for_times(client_, list, timeoutMs_);
  if (!err) err = list->elems[0].err;
  const int64_t offset = list->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(list);
  if (err) return runtime::Error(detail::ErrText(err));
  return offset;
}

void PartitionConsumer::Stop() {
  quit_.request_stop();
  runtime::MutexLock lk(lock_);
  if (!startedConsuming_) releaseInitialization(false);  // a loop that never starts
}

void PartitionConsumer::Close() {
  quit_.request_stop();
  bool started;
  std::vector<std::jthread> forwarders;
  {
    runtime::MutexLock lk(lock_);
    if (closed_) return;
    closed_ = true;
    started = startedConsuming_;
    forwarders.swap(forwarders_);
  }
  if (started) {
    runtime::UniqueLock lk(stateMu_);
    stateCv_.wait(lk.Native(), [&]() FLX_REQUIRES(stateMu_) { return finished_; });
  } else {
    releaseInitialization(false);  // nobody waits for a start-up that never comes
  }
  forwarders.clear();  // each ends with the stop signal; joined here
  if (client_) {
    rd_kafka_destroy(client_);
    client_ = nullptr;
  }
}

}  // namespace flx::kafka
