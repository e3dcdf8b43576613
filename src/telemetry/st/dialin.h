// The dial-in subscriber: dials the device's telemetry service over gRPC (mutual TLS, or plain
// text only when no TLS material is given), checks the login, subscribes to the interface paths
// and feeds what streams in to the update processing (update.h). No gRPC header is included
// here; the implementation links flx_proto_st.
//
//   subscribe task: Dial -> LoginCheck -> telemetrySubscribe -> recvLoop: each message's wire
//                   form (at most 64 MiB), looked at (entries, sync) -> recvCh (16 messages and
//                   16 MiB wait; one more is dropped)
//   splitter task:  recvCh -> DecodeSTMessage -> SplitMessageInRuns -> update queue (10000, waits)
//   update task:    ProcessUpdates -> stFLX, snmpChan
//
// Messages are read as bytes and decoded here, so that what one message makes the subscriber
// hold is bounded by its size and entry count before anything is decoded (see update.h).
//
// Transport: mutual TLS (CA, certificate and key), TLS (the CA alone: the device's certificate is
// checked, the client shows none) or, without TLS material, plain text. A certificate without its
// key, or the reverse, is a settings error (no subscriber), never a plain-text dial. Credentials
// go without TLS only with plainText, after a warning. No password or key text reaches a log line
// or an error.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "snmp/device_data.h"
#include "telemetry/st/records.h"
#include "telemetry/st/update.h"

namespace flx::telemetry::st {

// The hand-off between the receive loop and the splitter: a burst of messages that waits there
// while the splitter is busy (a message larger than the bytes waits alone).
inline constexpr size_t HANDOFF_MESSAGES = 16;
inline constexpr uint64_t HANDOFF_BYTES = uint64_t{16} << 20;

struct SubscribePath {
  std::string_view path;
  uint32_t sampleFrequencyMs;
};
// The subscription: every path with its sample interval.
extern const std::array<SubscribePath, 8> ST_PATHS;

// The text rewrapped as one PEM block of `kind` (the label): a whole block or a bare base64 body
// give the same result.
std::string mkPEM(std::string_view kind, std::string_view text);

// RunST's arguments.
struct STOptions {
  std::string deviceId;  // the client id as -client_id gives it
  std::string server;    // dest: host:port
  std::string caCert, clientCert, clientKey;
  std::string username, password;
  bool generateInterfaces = false;
  bool plainText = false;              // credentials may go without TLS
  RecordQueue* flxChan = nullptr;      // stFLX
  snmp::APIQueue* snmpChan = nullptr;  // interface reports
  const flow::CustomColumn* customCols = nullptr;
  metrics::ClientMetrics* met = nullptr;
  runtime::Logger* log = nullptr;
  std::string logPrefix = "[ST] ";

  // The pause after a failed dial (five times as long after five failures in a row).
  runtime::Duration initialSleep = std::chrono::seconds(60);
  // A subscription that brings nothing for this long is given up and dialled again.
  runtime::Duration stallTimeout = std::chrono::minutes(10);
  // The largest message read (a larger one ends its stream: counted, logged once, dialled again)
  // and the most key/value entries a message may hold (one with more is refused, counted).
  size_t maxMessageBytes = MAX_ST_MESSAGE_BYTES;
  size_t maxEntries = MAX_ST_MESSAGE_ENTRIES;
  // The hand-off's bounds.
  size_t handoffMessages = HANDOFF_MESSAGES;
  uint64_t handoffBytes = HANDOFF_BYTES;
  UpdateTiming timing;
  runtime::Clock* clock = &runtime::SystemClock();
};

class ST {
 public:
  ~ST();  // cancels and joins every task
  ST(const ST&) = delete;
  ST& operator=(const ST&) = delete;

  // Cancels the subscriber's context: every task ends.
  void Close();

  // For tests and status: the subscribe task has ended; subscriptions made; messages dropped at
  // the hand-off; messages handed to the splitter; failed dials and subscriptions that ended
  // without data (each followed by a pause); streams ended by a message over the size bound;
  // messages refused (too many entries, a malformed wire form).
  bool Stopped() const;
  uint64_t Subscriptions() const;
  uint64_t Dropped() const;
  uint64_t Received() const;
  uint64_t Failures() const;
  uint64_t Oversized() const;
  uint64_t Refused() const;

  struct Impl;

 private:
  friend runtime::Result<std::unique_ptr<ST>> OpenST(const STOptions& o);
  friend runtime::Result<std::unique_ptr<ST>> RunST(const STOptions& o);
  explicit ST(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The subscriber with its connection and splitter tasks (updates wait on its queue unread).
runtime::Result<std::unique_ptr<ST>> OpenST(const STOptions& o);

// OpenST and the update task. A failure marks STErrors and logs "OpenST error: %v".
runtime::Result<std::unique_ptr<ST>> RunST(const STOptions& o);

}  // namespace flx::telemetry::st
