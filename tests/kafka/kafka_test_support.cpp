#include "kafka_test_support.h"

#include "kafka/client.h"

namespace flx::kafka::testing {

MockCluster::MockCluster() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  mcl_ = rd_kafka_mock_cluster_new(rk_, 3);
}

MockCluster::~MockCluster() {
  rd_kafka_mock_cluster_destroy(mcl_);
  rd_kafka_destroy(rk_);
}

void MockCluster::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_mock_topic_create(mcl_, topic.c_str(), partitions, 1);
}

std::vector<std::string> MockCluster::Brokers() const {
  std::vector<std::string> out;
  std::string all = rd_kafka_mock_cluster_bootstraps(mcl_);
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    out.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void MockCluster::SetAllDown(bool down) {
  for (int32_t id = 1; id <= 3; id++) {
    if (down) {
      rd_kafka_mock_broker_set_down(mcl_, id);
    } else {
      rd_kafka_mock_broker_set_up(mcl_, id);
    }
  }
}

rd_kafka_t* MockCluster::newConsumer() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(mcl_), err,
                    sizeof(err));
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
  return rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
}

int64_t MockCluster::Count(const std::string& topic, int32_t partition) {
  rd_kafka_t* c = newConsumer();
  int64_t low = -1, high = -1;
  rd_kafka_query_watermark_offsets(c, topic.c_str(), partition, &low, &high, 10000);
  rd_kafka_destroy(c);
  return high;
}

std::vector<ConsumerMessage> MockCluster::Read(const std::string& topic, int32_t partition,
                                               size_t want) {
  std::vector<ConsumerMessage> out;
  rd_kafka_t* c = newConsumer();
  rd_kafka_topic_t* t = rd_kafka_topic_new(c, topic.c_str(), nullptr);
  rd_kafka_consume_start(t, partition, RD_KAFKA_OFFSET_BEGINNING);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consume(t, partition, 100);
    if (!m) continue;
    if (!m->err) {
      ConsumerMessage cm;
      cm.Topic = topic;
      cm.Partition = m->partition;
      cm.Offset = m->offset;
      if (m->key) cm.Key = std::string(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) cm.Value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_headers_t* hs = nullptr;
      if (rd_kafka_message_headers(m, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        for (size_t i = 0;
             rd_kafka_header_get_all(hs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
             i++) {
          cm.Headers.push_back({name, std::string(static_cast<const char*>(value), size)});
        }
      }
      out.push_back(std::move(cm));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consume_stop(t, partition);
  rd_kafka_topic_destroy(t);
  rd_kafka_destroy(c);
  return out;
}

void CaptureLog::Log(runtime::Level level, std::string_view prefix, std::string_view text) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(level, std::string(prefix) + std::string(text));
  cv_.notify_all();
}

std::vector<std::pair<runtime::Level, std::string>> CaptureLog::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

void CaptureLog::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::string CaptureLog::Text() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [l, t] : lines_) out.append(t).append("\n");
  return out;
}

bool CaptureLog::WaitFor(std::string_view needle) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    for (const auto& [l, t] : lines_)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  });
}

void QuickReconnect(KafkaConfig& cfg) {
  cfg["reconnect.backoff.ms"] = "50";
  cfg["reconnect.backoff.max.ms"] = "200";
}

}  // namespace flx::kafka::testing
