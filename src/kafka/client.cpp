#include <algorithm>
#include <chrono>
#include <cstring>
#include <stop_token>

#include "kafka/client_internal.h"
#include "kafka/partition.h"
#include "runtime/format.h"
#include "runtime/random.h"
#include "runtime/url.h"

namespace flx::kafka {

std::string MaskedBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out.push_back(',');
    out.append(runtime::MaskURL(b));
  }
  return out;
}

namespace detail {

std::string LogTarget::Mask(std::string_view text) const {
  std::string line(text);
  for (const auto& [raw, masked] : redact) {
    for (size_t at = line.find(raw); at != std::string::npos; at = line.find(raw, at)) {
      line.replace(at, raw.size(), masked);
      at += masked.size();
    }
  }
  return line;
}

void LogTarget::Forward(runtime::Level level, std::string_view text) const {
  if (log) log->Log(level, prefix, Mask(text));
}

LogTarget NewLogTarget(Logger& log, std::string prefix, const std::vector<std::string>& brokers) {
  LogTarget t;
  t.log = &log;
  t.prefix = std::move(prefix);
  for (const auto& b : brokers) {
    std::string m = runtime::MaskURL(b);
    if (m != b && !b.empty()) t.redact.emplace_back(b, std::move(m));
  }
  return t;
}

namespace {
void logCb(const rd_kafka_t* rk, int, const char* fac, const char* buf) {
  auto* t = static_cast<LogTarget*>(rd_kafka_opaque(rk));
  // The library's own lines are its internals (connections, retries): debug only.
  if (t) t->Forward(runtime::Level::Debug, runtime::Sprintf("kafka %s: %s", fac, buf));
}

void errorCb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* t = static_cast<LogTarget*>(opaque);
  if (t) {
    t->Forward(runtime::Level::Warn,
               runtime::Sprintf("Kafka client: %s: %s",
                                rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)), reason));
  }
}
}  // namespace

KafkaConfig BaseConfig(const std::vector<std::string>& brokers, const std::string& clientId) {
  std::string list;
  for (const auto& b : brokers) {
    if (!list.empty()) list.push_back(',');
    list.append(b);
  }
  return {
      {"bootstrap.servers", list},
      {"client.id", clientId},
      {"message.max.bytes", std::to_string(MAX_REQUEST_SIZE)},
      // Speak the protocol of Kafka 1.1.0 without asking the broker.
      {"api.version.request", "false"},
      {"broker.version.fallback", "1.1.0"},
      {"log.connection.close", "false"},
  };
}

runtime::Result<rd_kafka_t*> NewHandle(rd_kafka_type_t type, const KafkaConfig& cfg,
                                       LogTarget* target, HandleCallbacks cbs) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512] = {};
  for (const auto& [k, v] : cfg) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return runtime::Error(errstr);
    }
  }
  rd_kafka_conf_set_opaque(conf, target);
  rd_kafka_conf_set_log_cb(conf, &logCb);
  rd_kafka_conf_set_error_cb(conf, &errorCb);
  if (cbs.dr_msg) rd_kafka_conf_set_dr_msg_cb(conf, cbs.dr_msg);
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof(errstr));
  if (!rk) {
    rd_kafka_conf_destroy(conf);  // rd_kafka_new keeps the settings only on success
    return runtime::Error(errstr);
  }
  return rk;
}

runtime::Error FetchMetadata(rd_kafka_t* rk, const LogTarget& target, const ClientEnv& env,
                             std::stop_token st) {
  // One try waits in short steps, so that a stop is seen while the brokers are gone.
  constexpr std::chrono::milliseconds STEP{500};
  for (int attempt = 1;; attempt++) {
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    const auto end = std::chrono::steady_clock::now() + env.MetadataTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (st.stop_requested()) return runtime::Error("stopped");
      if (left.count() <= 0) break;
      const rd_kafka_metadata_t* md = nullptr;
      err = rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(std::min(left, STEP).count()));
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_metadata_destroy(md);
        return {};
      }
      if (err != RD_KAFKA_RESP_ERR__TIMED_OUT) break;
    }
    if (attempt > env.MetadataRetries) return runtime::Error(ErrText(err));
    runtime::Duration wait = runtime::RandDurationSeconds(10, 20);
    target.Forward(runtime::Level::Info,
                   runtime::Sprintf("Need to retry fetching Kafka metadata (attempt #%d): "
                                    "backing off for %s",
                                    attempt, wait));
    if (!env.clock->SleepFor(wait, st)) return runtime::Error("stopped");
  }
}

std::string ErrText(rd_kafka_resp_err_t err) { return rd_kafka_err2str(err); }

std::vector<Header> HeadersOf(const rd_kafka_message_t* m) {
  std::vector<Header> out;
  rd_kafka_headers_t* hs = nullptr;
  // The headers stay owned by the message.
  if (rd_kafka_message_headers(m, &hs) != RD_KAFKA_RESP_ERR_NO_ERROR || !hs) return out;
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  for (size_t i = 0;
       rd_kafka_header_get_all(hs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; i++) {
    out.push_back({name, value ? std::string(static_cast<const char*>(value), size) : ""});
  }
  return out;
}

rd_kafka_headers_t* NewHeaders(const std::vector<Header>& hs) {
  rd_kafka_headers_t* out = rd_kafka_headers_new(hs.size());
  for (const auto& h : hs) {
    rd_kafka_header_add(out, h.Key.data(), static_cast<ssize_t>(h.Key.size()), h.Value.data(),
                        static_cast<ssize_t>(h.Value.size()));
  }
  return out;
}

}  // namespace detail
}  // namespace flx::kafka
