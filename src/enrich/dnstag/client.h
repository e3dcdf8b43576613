// The DNS-tag client of the in-house role: labels each batch with DNS service tags. It asks the
// finder (-dnstagd, host:port) which DNS-tag service serves its company and device, connects to
// that one, and for every batch sends each unordered pair of source and destination addresses
// once (GetTags, deadline 800 ms); the answers become three text custom columns of the records,
// SERVICE_NAME, SERVICE_TYPE and SERVICE_PROVIDER.
//
// A connection task of its own finds and connects the service: the finder is dialled afresh for
// every question, the service once per assignment; every dial and call has a deadline and every
// repeat (finder unreachable, FindDnsTag failed or naming no service, service unreachable) waits
// a back-off that doubles up to a bound. A failed GetTags call (its deadline included) drops the
// connection, and the task finds a service again; until then batches pass unchanged.
//
// TagFlows takes the call stub under the client's lock and makes the call outside it, so batch
// writers running at once do not wait for one another. The reply is outside input: its size is
// capped by the channel's receive limit, entries without addresses are skipped, and an entry
// whose pair is no group of the batch changes nothing. Close (or the destructor) stops the task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "dnstag/dnstag.grpc.pb.h"
#include "flow/columns.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"

namespace flx::enrich::dnstag {

inline constexpr std::string_view LOG_PREFIX = "[FLX] ";

struct Options {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  std::chrono::milliseconds getTagsDeadline{800};
  std::chrono::milliseconds connectTimeout{10000};  // each dial of the finder or the service
  std::chrono::milliseconds findDeadline{10000};    // each FindDnsTag call
  std::chrono::milliseconds backoffMin{1000};       // the first pause before a repeat
  std::chrono::milliseconds backoffMax{60000};      // the longest
  int maxReplyBytes = 64 << 20;                     // the channels' receive limit
};

// What the client did (read at any time).
struct Stats {
  std::atomic<uint64_t> finderFailures{0};   // finder unreachable or FindDnsTag failed
  std::atomic<uint64_t> emptyTargets{0};     // finder replies that named no service
  std::atomic<uint64_t> connectFailures{0};  // services that could not be reached
  std::atomic<uint64_t> connects{0};         // connections installed
  std::atomic<uint64_t> calls{0};            // GetTags calls made
  std::atomic<uint64_t> timeouts{0};         // ... that ran out of time
  std::atomic<uint64_t> failures{0};         // ... that failed otherwise (all reasons)
  std::atomic<uint64_t> undecodable{0};      // ... of those, replies that did not decode
  std::atomic<uint64_t> tooLarge{0};         // ... of those, replies over the receive limit
  std::atomic<uint64_t> errorReplies{0};     // ... of those, calls that ended in an error status
  std::atomic<uint64_t> taggedRecords{0};    // records that received columns
  std::atomic<uint64_t> entriesWithoutAddrs{0};
  std::atomic<uint64_t> unmatchedEntries{0};  // reply entries whose pair is no group
  std::atomic<uint64_t> badV6Lengths{0};      // IPv6 addresses not 16 bytes long
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tags the batch in place when connected; otherwise leaves it unchanged.
  void TagFlows(record::FLX_List batch) FLX_EXCLUDES(mux_);
  void TagFlows(std::span<record::FLX> batch) FLX_EXCLUDES(mux_);

  // Stops the connection task and drops the connection; TagFlows then leaves batches alone.
  void Close() FLX_EXCLUDES(mux_);

  bool Connected() const FLX_EXCLUDES(mux_);
  // The service connected to; empty when not connected.
  std::string Target() const FLX_EXCLUDES(mux_);
  const Stats& GetStats() const { return stats_; }

 private:
  friend runtime::Result<std::unique_ptr<Client>> NewClient(runtime::Logger&, std::string, int64_t,
                                                            uint32_t, const flow::CustomColumn*,
                                                            Options);
  Client(runtime::Logger& log, Options opts);
  // The connection task: finds and connects a service, waits until it is dropped, repeats.
  void getDnsTagClient(std::stop_token st) FLX_EXCLUDES(mux_);
  // Drops the connection (the caller holds mux_).
  void drop() FLX_REQUIRES(mux_);
  std::shared_ptr<grpc::Channel> dial(const std::string& target, std::stop_token st) const;
  // Waits the back-off and doubles it; false when stopped.
  bool pause(std::chrono::milliseconds& backoff, std::stop_token st) const;

  Options opts_;
  uint32_t serviceName_ = 0;
  uint32_t serviceType_ = 0;
  uint32_t provider_ = 0;
  mutable runtime::Mutex mux_;
  std::condition_variable_any dropped_;  // grpc_ became null
  std::shared_ptr<grpc::Channel> conn_ FLX_GUARDED_BY(mux_);
  std::shared_ptr<::dnstag::DnsTag::Stub> grpc_ FLX_GUARDED_BY(mux_);
  std::string target_ FLX_GUARDED_BY(mux_);
  std::shared_ptr<metrics::Meter> timeouts_;
  // The lines a finder or a service can repeat at will (a failed call drops the connection and
  // the task connects again at once, so a service that fails every call repeats them at the
  // batches' pace): the first of a minute, then the count.
  std::unique_ptr<runtime::LimitedLog> finderLog_, serviceLog_, connectedLog_, timeoutLog_,
      failedLog_, badV6Log_;
  std::shared_ptr<metrics::Timer> latency_;
  std::string tagdAddr_;
  int64_t cid_ = 0;
  uint32_t did_ = 0;
  Stats stats_;
  std::jthread task_;
};

// Builds the client and starts its connection task. When the lookup lacks SERVICE_NAME,
// SERVICE_TYPE or SERVICE_PROVIDER (checked in that order) it logs "skipping dnstag -- no ...
// column defined" for the first one missing and returns no client (null) and no error. The meter
// "client_dnstagTimeouts.<cid>.foo.<did>" and the timer "client_dnstagTime.<cid>.foo.<did>" are
// registered in opts.registry, or reused when already there.
runtime::Result<std::unique_ptr<Client>> NewClient(runtime::Logger& log, std::string tagdAddr,
                                                   int64_t cid, uint32_t did,
                                                   const flow::CustomColumn* columns,
                                                   Options opts = {});

// An IPv6 address as 16 bytes: 16 bytes as they are, fewer followed by zero bytes, more cut to
// the first 16. *wrongLength (when given) counts an address of another length.
std::array<uint8_t, 16> v6Unpack(std::span<const uint8_t> b, uint64_t* wrongLength = nullptr);

// Appends text custom columns to the record in one rebuild of its custom list: a new list as
// long as the old one plus the new columns, the old elements copied in order, the new ones after
// them (columns of the same id already there stay).
void addCustoms(record::FLX& r, std::span<const std::pair<uint32_t, std::string_view>> cols);
inline void addCustom(record::FLX& r, uint32_t id, std::string_view text) {
  const std::pair<uint32_t, std::string_view> c[] = {{id, text}};
  addCustoms(r, c);
}

}  // namespace flx::enrich::dnstag
