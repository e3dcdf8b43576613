// The librdkafka handle of a producer or consumer: settings, log forwarding, the first metadata
// fetch. Internal to the module.
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kafka/client.h"
#include "kafka/message.h"
#include "runtime/result.h"

namespace flx::kafka::detail {

// Where the library's own log lines and client errors go; outlives the handle.
struct LogTarget {
  Logger* log = nullptr;
  std::string prefix;
  // Raw broker entries and their masked form, replaced in every forwarded line.
  std::vector<std::pair<std::string, std::string>> redact;
  void Forward(runtime::Level level, std::string_view text) const;
  // text with every raw broker entry replaced by its masked form.
  std::string Mask(std::string_view text) const;
};

// A target logging through log with prefix, masking the given brokers.
LogTarget NewLogTarget(Logger& log, std::string prefix, const std::vector<std::string>& brokers);

// Settings every client of the process starts from: the broker list, the request size limit,
// the protocol version, the client id.
KafkaConfig BaseConfig(const std::vector<std::string>& brokers, const std::string& clientId);

// A handle for the settings, its log lines going to target (which must outlive it). The error
// is the client library's text.
struct HandleCallbacks {
  void (*dr_msg)(rd_kafka_t*, const rd_kafka_message_t*, void*) = nullptr;
};
runtime::Result<rd_kafka_t*> NewHandle(rd_kafka_type_t type, const KafkaConfig& cfg,
                                       LogTarget* target, HandleCallbacks cbs = {});

// Fetches the cluster's metadata, trying again after each failure (logged with the back-off
// chosen) up to env.MetadataRetries times; the last failure's text when all failed. A stop
// ends the tries and the back-off at once (with the error "stopped").
runtime::Error FetchMetadata(rd_kafka_t* rk, const LogTarget& target, const ClientEnv& env,
                             std::stop_token st = {});

// The text of a librdkafka error code.
std::string ErrText(rd_kafka_resp_err_t err);

// Message headers out of and into librdkafka's form.
std::vector<Header> HeadersOf(const rd_kafka_message_t* m);
rd_kafka_headers_t* NewHeaders(const std::vector<Header>& hs);

}  // namespace flx::kafka::detail
