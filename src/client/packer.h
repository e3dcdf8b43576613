// The packer: the last stage of a client's pipeline. One feeding thread (the client's reader, or
// PackAndSend reading the packer queue) appends records to the open batch, where each is copied
// once and rescaled at once (sample rate x100, x1 for mvflow, times the factor in force; a
// discarded-flows message sets the factor for the records after it). A batch closes at every
// dump tick (also an empty one) and when it is full, so a device posts once a dump interval
// however many discarded-flows messages come; a closed batch is packed
// behind the 80-byte batch header, and one post per flow server (and a header-less copy per
// alert forwarder) queued for the HTTP senders, by the feeding thread itself when the batch is
// small and no batch writer is busy, else by the batch writers (started at the first such batch).
//
//   feeder thread: Append / Control / PollTick (open batch, factor, dump ticker)
//     -> [small batches packed here] or closed batches (a queue of 2) -> batch writers
//        (pack; arenas are reused)
//     -> post queue -> HTTP senders (transmit/http_send.h) -> flow servers
//
// In the in-house role with -max_big of at least 1 every record is also offered to the current
// flow unifier (before it is rescaled), and every discarded-flows message too; every
// PACKER_FLUSH_DURATION_UNIFY the feeding thread closes that unifier, hands it to a retiring task
// that waits until it has written its window through writeFlows (isFull false), and builds the
// next one. Finish closes the last one and waits for it before the post queue closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/interfaces.h"
#include "client/parsed_message.h"
#include "client/servers.h"
#include "client/transmit/http_post.h"
#include "client/unify_hook.h"
#include "control/control.h"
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
// How long one window of the flow unifier lasts (in-house role), counted from the packer's start.
inline constexpr runtime::Duration PACKER_FLUSH_DURATION_UNIFY = std::chrono::seconds(60);

// The room of a lane's batches: small, so that lanes side by side keep little memory in their
// open and closed batches.
inline constexpr uint32_t LANE_BATCH_ROOM = 32768;
// Lanes a packer takes at most (their arenas are kept for reuse with the others').
inline constexpr size_t MAX_LANES = 4;

struct PackerSettings {
  bool isAgent = true;                // the role: false for the in-house role
  std::string fType;                  // -type; "mvflow" keeps sample rates as received (x1)
  int64_t dumpInt = 1000;             // -dump, ms; a batch closes every interval
  int64_t maxFPS = 4000;              // -max; logged only: batches are sized from what arrives
  int64_t maxBigFPS = 0;              // -max_big: the unifier's rate (in-house role; < 1: none)
  int64_t maxHttpOutstanding = 10;    // -max_http_send: posts waiting beyond which batches drop
  int64_t numHttpSenders = 5;         // -num_http_send
  std::string localProxy;             // -local_proxy, may be empty
  std::vector<std::string> alertFwd;  // -alert_fwd split at commas; empty entries skipped
  std::string baseID;                 // -client_id: the sender id of every post
  std::string id;                     // the client's id in logs and the User-Agent
  uint32_t companyId = 0;             // the alert forwarders' sid
  std::shared_ptr<const flow::CustomColumn> customColumns;  // kept for the batch enrichers
  std::shared_ptr<const flow::ExtensibleColumnSet> extensibleColumns;
  int writers = 2;  // batch writers packing closed batches side by side (posts may then reorder)
  // The HTTP senders' pause between two tries of a post: from the first, doubling up to the
  // largest (transmit::Transport).
  runtime::Duration retryPauseFirst = std::chrono::milliseconds(350);
  runtime::Duration retryPauseMax = std::chrono::seconds(5);
  // The batch enrichers of the agent role, each only when built: the reverse-DNS tagger sees a
  // closed batch first, the masker last, just before it is packed. They outlive the packer.
  Tagger* tagger = nullptr;
  Masker* masker = nullptr;
  // The batch enrichers of the in-house role, each only when built, in this order on every
  // closed batch before its records are rescaled: DNS tags, tags, the cloud inspector (full
  // batches only). They may wait: in that role no batch is packed on the feeding thread, and
  // the batch writers grow to inhouseWriters while batches wait for them. They outlive the
  // packer.
  DnsTagger* dnsTag = nullptr;
  BatchEnricher* tagging = nullptr;
  FlowInspector* inspector = nullptr;
  int inhouseWriters = 32;
  // The sender id of the posts to the flow servers (in-house role: the group leader's client id);
  // none: baseID. Called by the batch writers.
  std::function<std::string()> senderId;
  // Builds the flow unifier of each window (in-house role with maxBigFPS of at least 1); none:
  // no unifier. It outlives the packer.
  UnifyService* unify = nullptr;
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

  // Starts the HTTP senders and the batch writers, batches what the packer queue brings until it
  // is closed and drained, then Finish.
  void PackAndSend();

  // The parts of PackAndSend for a caller that feeds the packer itself from one thread: Start,
  // then Append / Control / PollTick from that thread only, then Finish.
  void Start();
  // Builds a record in place: Slot hands out the next element of the open batch, zeroed
  // (closing a full batch first), Commit adds it, rescaled. A slot not committed is forgotten at
  // the next Slot.
  record::FLX Slot();
  void Commit();
  // Copies the record into the open batch (Slot, copy, Commit).
  void Append(const record::FLX& rec);
  // A discarded-flows message sets the factor of the records committed after it (those before it
  // keep theirs, in the same batch); other control messages mean nothing here.
  void Control(const control::ControlMessage& m);
  // Closes the open batch when the dump ticker ticked since the last call, and retires the
  // unifier when its ticker did; true then.
  bool PollTick();
  // Whom the dump ticker wakes (the feeding thread's waker), or nullptr.
  void SetTickWaker(runtime::Waker* w);
  // On the system clock the dump ticker has no task of its own: the feeding thread must call
  // PollTick within this time (none left: at once). Empty on another clock, whose ticker wakes
  // the waker itself.
  std::optional<runtime::Duration> UntilTick();
  // Writes the open batch, waits for the batch writers, closes the post queue and waits until
  // every HTTP sender has finished.
  void Finish();
  // Gives up on every post not yet delivered: the HTTP senders stop trying (a transfer in
  // flight is aborted) and count each post they hold, and each that still comes, as given up.
  // Finish then logs how many posts and records were given up so. Safe from any thread, also
  // more than once.
  void StopSending();

  // Rescales, packs and queues the given records (copied into batches of at most 32768 records;
  // the records themselves are left as they are). isFull marks a batch the packer closed. Safe
  // from any thread (the unifiers call it from their own tasks).
  void writeFlows(std::span<record::Record> col, double resampleRateAdj, bool isFull);

  // A "sum" column's value scaled by a record's new sample rate; a product past the kind's
  // largest value saturates there (saturated is set then).
  static uint32_t ScaleSum32(uint32_t v, uint32_t newSR, bool* saturated);
  static uint64_t ScaleSum64(uint64_t v, uint32_t newSR, bool* saturated);
  static float ScaleSumFloat(float v, uint32_t newSR, bool* saturated);

  // A lane of its own for one more feeding thread (agent role): records built in its open batch
  // are rescaled by the factor it is given, and its batch, closed when full (LANE_BATCH_ROOM
  // records) or by Close, is packed and queued by the lane's thread itself (in the lane's own
  // arena, reused). The lane must be closed before Finish; Slot, Commit, SetRate and Close from
  // its thread only.
  class Lane {
   public:
    explicit Lane(Packer& p);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    record::FLX Slot();
    void Commit();
    void SetRate(double factor) { rate_ = factor; }
    // Hands the open batch to the writers when it holds records (a tick's close).
    void Close();

   private:
    void open();
    Packer& p_;
    std::unique_ptr<record::BatchWriter> batch_;
    double rate_ = 1.0;
    struct Stats;
    std::unique_ptr<Stats> stats_;
  };
  // The factor in force for the records committed next (set by the last discarded-flows
  // message).
  double Rate() const;

  // Closed batches given up because every batch writer was busy and the queue of closed batches
  // was full (in-house role: the feeding thread never waits for the writers).
  uint64_t ClosedBatchDrops() const;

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
