// The forwarder: the proxy's dispatcher. Every datagram and posted batch the listener receives
// is keyed by its source (the exact source text, never a hash of it) and handed to that
// source's sender; a source without one waits in the lookup queue for the one lookup task,
// which asks the API for the device, makes its sender (or enters an alias of the device's
// existing sender) and remembers the sources that failed. Senders report their end on the exit
// queue; the end-processing task removes them.
//
// Threads: the listener threads never wait (Forward, ForwardMany, ForwardHTTP). A listener
// thread with a dispatch context of its own (UdpDispatch) hands datagrams of known sources
// straight to their senders, in runs per sender under one shared read lock per run read from
// the socket; until the handoff gate opens, and while datagrams queued before then are still
// being worked off, it only queues them for the UDP dispatch task instead. One HTTP dispatch
// task does the same for posts. The lookup task hands new sources to a small pool of lookup
// workers: at most `lookupWorkers` lookups at once, started at most `lookupRate` a second, so
// that a thousand devices starting together neither wait for one another's lookups one by one
// nor flood the API. Packets of a source whose lookup is under way wait for its answer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics/client_metrics.h"
#include "metrics/log_once.h"
#include "proxy/device.h"
#include "proxy/failer.h"
#include "proxy/handoff.h"
#include "runtime/log_limit.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

struct UdpReq {
  SourceAddr addr;
  Packet data;
};

class Forwarder;

// Runs of packets per sender, handed over together.
class Pending {
 public:
  void add(const std::shared_ptr<Sender>& s, Packet p);
  // Hands over every run; the runs (and their senders) are kept for the next round, except
  // those of senders nobody else holds any more.
  void flush();
  // Hands over every run and lets go of all of them.
  void release();
  size_t packets() const { return packets_; }

 private:
  std::vector<std::pair<std::shared_ptr<Sender>, std::vector<Packet>>> runs_;
  std::unordered_map<Sender*, size_t> index_;
  size_t packets_ = 0;
};

// A dispatch context: one per thread that dispatches datagrams (the UDP dispatch task, and each
// listener read loop). Not shared between threads.
class UdpDispatch {
 public:
  explicit UdpDispatch(Forwarder& f) : f_(f) {}
  ~UdpDispatch() { Flush(); }
  // Hands the datagrams of known sources to their senders' runs and queues the others for a
  // lookup (or drops them when their source failed). Takes every request.
  void Take(std::vector<UdpReq>& reqs);
  // Hands over every run collected so far.
  void Flush() { pending_.flush(); }
  // Hands over every run and holds no sender any more (before a wait of unknown length).
  void Release() { pending_.release(); }
  size_t Held() const { return pending_.packets(); }

 private:
  Forwarder& f_;
  Pending pending_;
  std::vector<UdpReq> misses_;
};

// The lookup pool's defaults: eight lookups at once, at most fifty started a second (with each
// child's own device check at its start, about a hundred requests a second reach the API while
// a site's devices come up).
inline constexpr int DEFAULT_LOOKUP_WORKERS = 8;
inline constexpr double DEFAULT_LOOKUP_RATE = 50;

struct ForwarderOptions {
  bool isRelay = false;
  bool isAgent = true;  // failed sources are kept 30 minutes
  int64_t maxHttpOutstanding = 10;
  Lookup* lookup = nullptr;
  // Makes the per-device senders; none: a found device cannot be served and its source fails.
  SenderFactory* senders = nullptr;
  handoff::Registry* registry = &handoff::Default();
  runtime::Clock* clock = &runtime::SystemClock();
  metrics::Registry* metricsRegistry = &metrics::DefaultRegistry();
  size_t udpQueue = 100000, httpQueue = 10000, unknownQueue = 10000, exitQueue = 10000;
  // The HTTP queue and the lookup queue hold whole posts: each holds at most this many bytes
  // of them besides its count (an empty queue still takes one post).
  uint64_t queueBytes = QUEUE_BYTES;
  // Lookups of new sources at once (at least 1), and lookups started a second (0: no cap).
  int lookupWorkers = DEFAULT_LOOKUP_WORKERS;
  double lookupRate = DEFAULT_LOOKUP_RATE;
};

// What the lookups of new sources have done, for the status.
struct LookupCounts {
  int64_t made = 0;      // lookups answered (found or not)
  int64_t failed = 0;    // of those, not found or failed
  int64_t inFlight = 0;  // asked and not answered yet
  int64_t waiting = 0;   // packets held for sources whose lookup is under way
  double perSecond = 0;  // lookups answered a second over the last LOOKUP_RATE_WINDOW seconds
};
inline constexpr int LOOKUP_RATE_WINDOW = 10;

class Forwarder {
 public:
  Forwarder(runtime::Logger& log, std::shared_ptr<metrics::ProxyMetrics> m, ForwarderOptions o);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // One datagram (isRelay: it came straight from a device).
  void Forward(const SourceAddr& from, Packet data, bool isRelay);
  // A run of datagrams read together; the requests are taken (the vector is left empty).
  // With a dispatch context, known sources are handed over on the caller's thread once the
  // handoff gate is open (call ctx->Flush() when the socket has nothing more to read).
  void ForwardMany(std::vector<UdpReq>& reqs, bool isRelay, UdpDispatch* ctx = nullptr);
  // False when the post was refused because the HTTP queue is full (in items or bytes): the
  // drop is counted and the poster should be told to come back later.
  bool ForwardHTTP(const std::string& key, Packet body, bool isRelay, const std::string& apiEmail,
                   const std::string& apiToken, const std::string& contentType);

  // One status line per distinct sender.
  std::vector<std::string> GetCurrentClients();
  std::vector<std::string> GetCurrentFails() const { return failer_.GetCurrentFails(); }
  runtime::BlockingQueue<FailPair>& UnknownsCh() { return unknowns_; }
  ExitQueue& Exits() { return stopCalls_; }
  int64_t DroppedUdp() const { return droppedUdp_.load(std::memory_order_relaxed); }
  // The proxy's metric id (":" turned into "."; empty without proxy metrics) and the registry
  // of the meters that name it.
  std::string MetricsId() const { return metrics_ ? metrics_->mid : std::string(); }
  metrics::Registry* MetricsRegistry() const { return opts_.metricsRegistry; }
  Failer& Failures() { return failer_; }
  size_t Senders();
  LookupCounts Lookups() const;
  const ForwarderOptions& Options() const { return opts_; }

  // Works off the queues, closes every sender and waits for their ends. After it, nothing may
  // be forwarded.
  void CloseSenders();

 private:
  friend class UdpDispatch;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using SenderMap = std::unordered_map<std::string, std::shared_ptr<Sender>, Hash, std::equal_to<>>;
  struct HttpReq {
    std::string key, apiEmail, apiPass;
    Packet data;
  };

  void fwdUdp();
  void fwdHttp();
  void handleUnknown();
  // Hands a new source's packet to a lookup worker, or holds it behind its source's lookup.
  void startLookup(FailPair fp);
  void lookupWorker();
  void lookedUp(FailPair& fp, const std::shared_ptr<Sender>& s);
  void runStopFunc();
  std::shared_ptr<Sender> findSender(std::string_view key) FLX_EXCLUDES(senderLock_);
  void queueUnknown(FailPair fp, const std::string& shownSource);
  // The source's sender, found or made; a sender returned has been handed the source's first
  // packet (fp.Data, moved out) and those held behind its lookup so far, before later packets
  // could find it.
  std::shared_ptr<Sender> getSender(FailPair& fp);
  void handFirst(FailPair& fp, const std::shared_ptr<Sender>& s);
  void removeSenderLocked(const Sender* s) FLX_REQUIRES(senderLock_);
  std::vector<std::shared_ptr<Sender>> distinctSenders();
  void sendOne(const std::shared_ptr<Sender>& s, Packet p);

  runtime::Logger& log_;
  ForwarderOptions opts_;
  std::shared_ptr<metrics::ProxyMetrics> metrics_;
  Failer failer_;
  runtime::BlockingQueue<FailPair> unknowns_;
  std::shared_ptr<metrics::LogOnce> unknownDrops_, fwdDrops_, httpDrops_;
  // What a relay drops of what any sender may send it: once a minute with the count.
  std::unique_ptr<runtime::LimitedLog> relayUdpRefused_, relayHttpRefused_, relayNoCreds_;
  std::atomic<int64_t> droppedUdp_{0};
  ExitQueue stopCalls_;
  runtime::DroppingQueue<UdpReq> udpReqQ_;
  runtime::DroppingQueue<HttpReq> httpReqQ_;
  // The lookup pool: the sources whose lookup is under way, with the packets that came
  // meanwhile, the lookups handed to the workers, and the pacing of their starts.
  mutable runtime::Mutex lookMu_;
  std::condition_variable lookCv_;
  std::unordered_map<std::string, std::vector<Packet>> inFlight_ FLX_GUARDED_BY(lookMu_);
  std::vector<FailPair> lookJobs_ FLX_GUARDED_BY(lookMu_);
  int lookBusy_ FLX_GUARDED_BY(lookMu_) = 0;
  size_t held_ FLX_GUARDED_BY(lookMu_) = 0;
  uint64_t heldBytes_ FLX_GUARDED_BY(lookMu_) = 0;
  bool lookClosed_ FLX_GUARDED_BY(lookMu_) = false;
  std::chrono::steady_clock::time_point nextLookup_ FLX_GUARDED_BY(lookMu_){};
  std::atomic<int64_t> lookMade_{0}, lookFailed_{0};
  // Answers by second, a ring, and the second of its newest slot.
  std::array<int64_t, LOOKUP_RATE_WINDOW + 1> lookPerSec_ FLX_GUARDED_BY(lookMu_){};
  int64_t lookSec_ FLX_GUARDED_BY(lookMu_) = 0;
  std::shared_ptr<metrics::Meter> lookMeter_, lookFailMeter_;
  std::vector<std::jthread> lookWorkers_;
  // Makes a found device's sender or alias one lookup at a time, so that two sources of one
  // device looked up at once share one sender.
  runtime::Mutex createMu_;
  runtime::SharedMutex senderLock_;
  std::unordered_map<int64_t, std::string> deviceToSender_ FLX_GUARDED_BY(senderLock_);
  SenderMap senders_ FLX_GUARDED_BY(senderLock_);
  std::atomic<int64_t> liveSenders_{0};
  runtime::Mutex liveMu_;  // liveCv_'s: the count itself is atomic
  std::condition_variable liveCv_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> inlineOpen_{false};  // the gate is open and the UDP backlog worked off
  std::promise<void> opened_;
  std::shared_future<void> gate_;
  std::jthread starter_, udpTask_, httpTask_, unknownTask_, stopTask_;
};

}  // namespace flx::proxy
