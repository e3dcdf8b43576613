// The flow unifier: one window (a minute) of the per-minute big stream of one device in the
// in-house role. The packer offers it every record; the unifier keeps at most maxFlowsToKeep
// distinct flow keys, merges later records of a kept key into the kept record, chooses which new
// keys to keep once the limit is reached by reservoir sampling, and at the end of the window
// writes the kept records once, each marked Big, through the packer's batch writer with the
// resample rate (all keys seen / keys kept, times the proxy's discard correction) and the
// full-stream flag false. Protocol 30 records (interface counters, device metrics) pass through
// unmerged after the kept ones; protocol 20 records (logical-interface telemetry, expositions)
// are left out.
//
//   packer thread: Add: the key, then merge into the kept record / admit (one copy into a
//     message of its own) / refuse -> Close -> writing task: dump
//     -> writeFlows(kept records + protocol 30 copies, R, false)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/interfaces.h"
#include "client/unify_hook.h"
#include "flow/columns.h"
#include "metrics/log_once.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/random.h"

namespace flx::unify {

// Summed on merge.
inline constexpr std::array<std::string_view, 7> MET_SUMS = {"RETRANSMITTED_IN_PKTS",
                                                             "RETRANSMITTED_OUT_PKTS",
                                                             "REPEATED_RETRANSMITS",
                                                             "OOORDER_IN_PKTS",
                                                             "OOORDER_OUT_PKTS",
                                                             "ZERO_WINDOWS",
                                                             "FRAGMENTS"};
// Summed on merge and averaged over the merged records when the window is written.
inline constexpr std::array<std::string_view, 5> MET_AVGS = {
    "CLIENT_NW_LATENCY_MS", "SERVER_NW_LATENCY_MS", "APPL_LATENCY_MS", "FPEX_LATENCY_MS",
    "RECEIVE_WINDOW"};

// Records of these protocols bypass the sampling: 30 passes through unmerged, 20 is left out.
inline constexpr uint32_t PROTO_NON_RATE_LIMITED = 30;
inline constexpr uint32_t PROTO_NOT_UNIFIED = 20;
// A port above this enters the key (and the copy) as 65535.
inline constexpr uint32_t MAX_KEPT_PORT = 32767;

// The flow key in binary: protocol, the two IPv4 addresses, the two ports (above 32767 as
// 65535), input and output port, and, for a side whose IPv4 address is 0, its IPv6 address as
// its text reads (a 4-byte or IPv4-mapped address as its 4 bytes, an empty one as one marker).
// Two records share a key exactly when their text keys are equal; only the text is never built
// but for the one log line that prints it.
struct FlowKey {
  uint32_t protocol = 0, src4 = 0, dst4 = 0, inputPort = 0, outputPort = 0;
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t srcKind = 0, dstKind = 0;  // AddrKind of each side's IPv6 part
  uint8_t pad[6] = {};
  uint8_t src6[16] = {}, dst6[16] = {};

  bool operator==(const FlowKey& o) const;
};
static_assert(sizeof(FlowKey) == 64);

// How a side's IPv6 address enters the key.
enum class AddrKind : uint8_t { NotInKey = 0, Empty = 1, V4 = 2, V6 = 3, Other = 4 };

// The marker text of an empty address in the text key.
inline constexpr std::string_view EMPTY_ADDR_TEXT = "<nil>";

// The key of a record.
FlowKey getKey(const record::FLX& r);
// A 64-bit hash of a key.
uint64_t HashKey(const FlowKey& k);
// The key as text: the seven numbers joined by "|", then "|" and the IPv6 text of each side
// whose IPv4 address is 0 (source first).
std::string splitToString(const record::FLX& r);
// The standard text of an address field: IPv6 with zero compression, dotted decimal for a
// 4-byte or IPv4-mapped address, EMPTY_ADDR_TEXT for none, "?" and the hex of the bytes for
// any other length.
std::string AddrText(record::Bytes b);

// Makes the unifier's copies: a full-size record with Big set and SampleAdj clear, its ports
// above 32767 written as 65535, everything else (custom columns whole) copied, in a message of
// its own sized to the copy. One per feeding thread (it reuses a scratch message).
class Copier {
 public:
  // An empty Record when memory is exhausted. The copy goes into `reuse` (a message nobody else
  // holds any more, such as an evicted record's) when it has room for it.
  record::Record copyForUnification(const record::FLX& src,
                                    std::shared_ptr<record::Message> reuse = nullptr);

 private:
  record::Message scratch_;
};

// What a unifier takes besides the arguments the packer gives; tests replace the draws.
struct UnifyOptions {
  // The source of the admission draws.
  runtime::Random* rng = &runtime::ProcessRandom();
  // The most refused and evicted keys remembered exactly (0: 8 x maxFlowsToKeep, at least
  // 65536). Past it the window is counted approximately (see unify.cpp).
  uint64_t maxLosers = 0;
  // Protocol 30 copies kept for the window at most (0: maxFlowsToKeep, at least 65536).
  uint64_t maxNonRateLimited = 0;
  // Counts (and logs once) windows that passed maxLosers, and protocol 30 copies not kept.
  std::shared_ptr<metrics::LogOnce> approximated, nonRateLimitedDropped;
};

class Unify : public client::FlowUnifier {
 public:
  ~Unify() override;
  Unify(const Unify&) = delete;
  Unify& operator=(const Unify&) = delete;

  // Offers one record: merged into the kept record of its key, or copied when kept (the record
  // is left as it is). Only from one thread, and not after Close.
  void Add(const record::FLX& rec) override;
  // Adds a discarded-flows message's counts (same thread as Add).
  void Discard(uint64_t discarded, uint64_t total) override;
  // Ends the window. Safe to call more than once.
  void Close() override;
  // Returns once the writing task has written the window.
  void Wait() override;

  struct State;

 private:
  friend std::unique_ptr<Unify> NewUnify(int64_t, std::shared_ptr<const flow::CustomColumn>,
                                         std::shared_ptr<const flow::ExtensibleColumnSet>,
                                         runtime::Logger&, client::WriteFlowsFunc, UnifyOptions);
  Unify() = default;

  std::unique_ptr<State> st_;
  bool closed_ = false;
  std::jthread task_;
  std::once_flag waited_;
};

// A window keeping at most maxFlowsToKeep keys (below 1 counts as 1), merging custom columns by
// the device's dictionary and extensible columns (either may be null), writing through
// writeFlows. Starts the writing task, which waits for Close.
std::unique_ptr<Unify> NewUnify(int64_t maxFlowsToKeep,
                                std::shared_ptr<const flow::CustomColumn> customColumns,
                                std::shared_ptr<const flow::ExtensibleColumnSet> extensibleCols,
                                runtime::Logger& log, client::WriteFlowsFunc writeFlows,
                                UnifyOptions opts = {});

// The packer's hook: builds the unifiers of every window. metricsId names the counters.
std::unique_ptr<client::UnifyService> NewUnifyService(std::string_view metricsId);

}  // namespace flx::unify
