// The packer: the last stage of a client's pipeline. It takes records and control messages from
// the packer queue, closes a batch at every dump tick (also an empty one) and at every
// discarded-flows message, and hands each closed batch to its batch writer, which rescales the
// sample rates, packs the batch behind the 80-byte batch header and queues one post per flow
// server (and a header-less copy per alert forwarder) for the HTTP senders.
//
//   packer queue -> PackAndSend loop (copies each record into the open batch's arena)
//     -> closed batches -> batch writer (rescales in place, packs; arenas are reused)
//     -> post queue -> HTTP senders (transmit/http_send.h) -> flow servers
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/parsed_message.h"
#include "client/servers.h"
#include "client/transmit/http_post.h"
#include "flow/columns.h"
#include "metrics/client_metrics.h"
#include "record/batch.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"

namespace flx::client {

// The 80-byte header in front of every post to a flow server; byte 79 marks the agent role.
inline constexpr size_t BATCH_HEADER_LEN = 80;
inline constexpr char AGENT_HEADER_MARK = '1';

struct PackerSettings {
  bool isAgent = true;                // the role; only the agent role is built here
  std::string fType;                  // -type; "mvflow" keeps sample rates as received (x1)
  int64_t dumpInt = 1000;             // -dump, ms; a batch closes every interval
  int64_t maxFPS = 4000;              // -max; logged only: batches are sized from what arrives
  int64_t maxHttpOutstanding = 10;    // -max_http_send: posts waiting beyond which batches drop
  int64_t numHttpSenders = 5;         // -num_http_send
  std::string localProxy;             // -local_proxy, may be empty
  std::vector<std::string> alertFwd;  // -alert_fwd split at commas; empty entries skipped
  std::string baseID;                 // -client_id: the sender id of every post
  std::string id;                     // the client's id in logs and the User-Agent
  uint32_t companyId = 0;             // the alert forwarders' sid
  std::shared_ptr<const flow::CustomColumn> customColumns;  // kept for the batch enrichers
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns;
};

using PackerQueue = ParsedQueue;

class Packer {
 public:
  // The queues, servers, metrics, logger and clock must outlive the packer. The dump ticker
  // runs on `clock`.
  Packer(PackerSettings settings, PackerQueue& packer, transmit::PostQueue& httpReqs,
         FlowServers& servers, metrics::ClientMetrics& metrics, runtime::Logger& log,
         runtime::Clock& clock = runtime::SystemClock());
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Starts the HTTP senders, batches until the packer queue is closed and drained, writes the
  // last batch, closes the post queue and waits until every HTTP sender has finished.
  void PackAndSend();

  // Rescales, packs and queues one batch of records (copied into a batch first; the records
  // themselves are left as they are). isFull marks a batch the packer closed.
  void writeFlows(std::span<record::Record> col, double resampleRateAdj, bool isFull);
  // The same for a batch the packer filled as records came: its copies are rescaled in place,
  // then it is sealed, packed and queued.
  void writeBatch(record::BatchWriter& batch, double resampleRateAdj, bool isFull);

  // The sample rate a record leaves with: (rate x multiplier) mod 2^32, times the factor,
  // truncated; a result of 2^32 or more saturates at 4294967295 (saturated is set then).
  static uint32_t RescaleSampleRate(uint32_t sampleRate, uint32_t multFactor, double factor,
                                    bool* saturated);
  // The factor a discarded-flows message sets: total / (total - discarded), or 1.0 when
  // discarded >= total.
  static double ResampleFactor(uint64_t discarded, uint64_t total);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace flx::client
