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
// task does the same for posts. Lookups run only on the lookup task, one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics/client_metrics.h"
#include "metrics/log_once.h"
#include "proxy/device.h"
#include "proxy/failer.h"
#include "proxy/handoff.h"
#include "runtime/logger.h"
#include "runtime/queue.h"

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
};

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
  void runStopFunc();
  std::shared_ptr<Sender> findSender(std::string_view key);
  void queueUnknown(FailPair fp, const std::string& shownSource);
  std::shared_ptr<Sender> getSender(const FailPair& fp);
  void removeSenderLocked(const Sender* s);
  std::vector<std::shared_ptr<Sender>> distinctSenders();
  void sendOne(const std::shared_ptr<Sender>& s, Packet p);

  runtime::Logger& log_;
  ForwarderOptions opts_;
  std::shared_ptr<metrics::ProxyMetrics> metrics_;
  Failer failer_;
  runtime::BlockingQueue<FailPair> unknowns_;
  std::shared_ptr<metrics::LogOnce> unknownDrops_, fwdDrops_, httpDrops_;
  std::atomic<int64_t> droppedUdp_{0};
  ExitQueue stopCalls_;
  runtime::DroppingQueue<UdpReq> udpReqQ_;
  runtime::DroppingQueue<HttpReq> httpReqQ_;
  std::unordered_map<int64_t, std::string> deviceToSender_;
  SenderMap senders_;
  std::shared_mutex senderLock_;
  std::atomic<int64_t> liveSenders_{0};
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> inlineOpen_{false};  // the gate is open and the UDP backlog worked off
  std::promise<void> opened_;
  std::shared_future<void> gate_;
  std::jthread starter_, udpTask_, httpTask_, unknownTask_, stopTask_;
};

}  // namespace flx::proxy
