// The tagging-service client of one device: one WebSocket connection to the main tagging server,
// else the backup, over which it keeps the local tag cache in step with what the service pushes,
// sends one tag request per flow batch and hands each answer to the batch that waits for it, and
// answers the service's status requests. Beside the connection it fetches the flexible-column
// mapping over HTTP (once per process), reports its cache size, runs the functional-test loop
// and the flow sample server.
//
// Life: NewClient builds it (nothing runs yet; the Kafka ends of the functional tests connect),
// Start runs the connection loop on the caller's thread until both servers fail back to back or
// Stop is called, Stop ends every task, Cleanup unregisters the metrics. The client is held by
// shared_ptr: batch writers may keep calling it after Stop and Cleanup; nothing they call then
// touches anything freed (the metrics are shared too).
//
// Tasks: the Start caller (connection and read loop), the flexible-column fetch, the start-up
// timer, the sample server, the functional-test consumer and loop, the status replier, the
// updater (which applies the service's cache updates, in their order, so that the dispatcher
// goes on handing answers to their batches meanwhile; a status request is answered once every
// update read before it has been applied), and per connection its I/O thread,
// writer, dispatcher and cache-size reporter. `inFlightRequests` has its own lock; the flags are
// atomics; no lock is held while a queue is waited on or a message is read or written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka/client.h"
#include "metrics/logger.h"
#include "metrics/tag_library.h"
#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/log_limit.h"
#include "runtime/queue.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "tagging/classifier.h"
#include "tagging/client_metrics.h"
#include "tagging/line_limit.h"
#include "tagging/map_recycler.h"
#include "tagging/tag_cache_api.h"
#include "tagging/tagging.pb.h"
#include "tagging/throttle.h"

namespace flx::tagging {

class FlowSampleServer;
class SampleHandOver;
class FlowRequestConsumer;
class FlowResponseProducer;
class WsConnection;

// Column ids of the device's custom columns by name.
class CustomColumnLookup {
 public:
  virtual ~CustomColumnLookup() = default;
  virtual std::optional<uint32_t> LookupColumn(std::string_view name) const = 0;
};

// Column ids of the device's extensible (enterprise) columns.
class ExtensibleColumn {
 public:
  virtual ~ExtensibleColumn() = default;
  virtual std::optional<uint32_t> LookupColumn(uint32_t enterprise, uint16_t element) const = 0;
  virtual std::optional<uint32_t> LookupColumnByName(std::string_view name) const = 0;
};

// Builds the local tag cache: (logger, log prefix, the client's metrics, its recycler).
using TagCacheFactory = std::function<std::shared_ptr<TagCacheUpdater>(
    metrics::Logger&, const std::string&, std::shared_ptr<TSDBClientMetrics>,
    std::shared_ptr<MapRecycler>)>;

// Tags a batch in place (the batch path; the functional-test loop tags its flows through it).
using BatchTagger = std::function<void(std::span<record::FLX>)>;

// The waits and periods of a client. The defaults are the service's; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds startupQuiet{30000};  // start-up errors not logged this long
  std::chrono::milliseconds minPass{5000};        // a shorter pass over both servers gives up
  std::chrono::milliseconds dialTimeout{5000};    // TCP connect, then the handshake, each
  std::chrono::milliseconds cacheReport{10000};   // cache-size reports
  std::chrono::milliseconds writeRetry{100};      // a failed write is tried again after this
  // A connection on which bytes are due (a message partly read, or answers awaited) and none
  // come for this long is closed, and the connection loop moves on to the next server (see
  // WsConnection::ReadWatch). Several batch deadlines of 800 ms: a live service answers within
  // one. 0: never.
  std::chrono::milliseconds readStall{5000};
  std::chrono::milliseconds flexFetchTimeout{1000};  // one mapping request
  // Between rounds of mapping requests (main, then backup) that all failed: the first pause,
  // doubled after each such round up to the last.
  std::chrono::milliseconds flexFetchPause{1000};
  std::chrono::milliseconds flexFetchPauseMax{60000};
  // Status replies: at most one begun per interval, and their bytes at most this many a second
  // on average (a reply is sent while the budget is not in debt; its bytes are taken from it).
  std::chrono::milliseconds statusReplyInterval{250};
  uint64_t statusReplyBytesPerSecond = uint64_t(1) << 20;
  std::chrono::milliseconds sampleWait{10000};  // a sample request waits this long
  // The functional-test loop: its tick is drawn from [tickMin, tickMax]; a request is handled
  // only after the connection has delivered messages for `connectedGate`.
  std::chrono::milliseconds functestTickMin{3000}, functestTickMax{7000};
  std::chrono::seconds functestGate{300};
  std::chrono::milliseconds functestPauseMin{300}, functestPauseMax{700};
  // Unix time for the connection gate (tests move it).
  runtime::Clock* clock = &runtime::SystemClock();
  // What the mapping fetch pauses on (tests move it).
  runtime::Clock* retryClock = &runtime::SystemClock();
};

struct ClientConfig {
  metrics::Logger* log = nullptr;  // must outlive the client
  std::string logPrefix;
  std::string serverURL;        // main tagging server: host or host:port
  std::string tsdbConfig;       // the tag library's metrics setting (metrics::RegisterConfig)
  std::string backupServerURL;  // backup tagging server: host or host:port
  uint32_t companyID = 0, deviceID = 0, shardNumber = 0, shardCount = 1;
  std::shared_ptr<CustomColumnLookup> customColumnLookup;
  std::shared_ptr<ExtensibleColumn> extends;
  ClasserFunc classerFunc;
  std::string kafkaBackendBrokerList;  // comma-separated; required
  TagCacheFactory newTagCache;         // required
  BatchTagger fetchTags;               // none: functional-test flows pass untagged
  ClientTimings timings;
  kafka::ClientEnv kafkaEnv;
};

// One answer for one waiting request.
struct IncomingResponse {
  std::shared_ptr<TagResponseBatch> response;
  runtime::Error err;
};

// One waiting request: its answer arrives on responseChan; a value on shouldRetryChan says the
// connection it was sent on is gone. Both queues wake `waker`.
class ResponseHandler {
 public:
  ResponseHandler() : responseChan(2), shouldRetryChan(10) {
    responseChan.SetWaker(&waker);
    shouldRetryChan.SetWaker(&waker);
  }
  runtime::BlockingQueue<IncomingResponse> responseChan;
  runtime::DroppingQueue<int> shouldRetryChan;
  runtime::Waker waker;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The sizes of the client's queues.
  static constexpr size_t OUTGOING_CAPACITY = 10;
  // Frames read and not yet dispatched, but for answers: cache updates, status requests and
  // anything else, in their order.
  static constexpr size_t INCOMING_CAPACITY = 1000;
  // Answers read and not yet handed to their batches wait in a queue of their own, which the
  // dispatcher takes first, so that no flood of other frames takes their room or their turn.
  static constexpr size_t ANSWER_QUEUE_CAPACITY = INCOMING_CAPACITY;
  static constexpr uint32_t FETCH_TAGS_MAX = 5;
  // Status requests waiting for their reply; more are dropped and counted.
  static constexpr size_t STATUS_QUEUE_CAPACITY = 16;
  // The largest message read from the service (a replace-all update of every tag fits).
  static constexpr size_t READ_MESSAGE_MAX = size_t(256) << 20;
  // What the frames read and not yet handled may hold together (their strings' room, which the
  // read side sizes to the frame): those waiting for the dispatcher, those waiting for the
  // updater and the one it applies. A frame that would take them past it is dropped and
  // counted. A frame always fits when none is held, so one message of READ_MESSAGE_MAX still
  // passes.
  static constexpr size_t INCOMING_MAX_BYTES = size_t(256) << 20;
  // Answers may take this much more, which no other frame may use: updates up to the bound
  // leave the answers of the batches waiting (at most FETCH_TAGS_MAX, each answered once, a
  // resend aside) their room.
  static constexpr size_t ANSWER_RESERVE_BYTES = size_t(32) << 20;
  // Cache updates waiting for the updater. When it is full the dispatcher keeps the update and
  // the frames behind it waiting (their order), goes on handing answers to their batches, and
  // the read loop drops at its own bounds.
  static constexpr size_t UPDATE_QUEUE_CAPACITY = INCOMING_CAPACITY;
  // Status replies wait for the writer in a queue of their own, of this many places; the writer
  // takes them only while no request of a batch waits, so a batch request never waits behind
  // one. A reply that finds no place is dropped and counted.
  static constexpr size_t STATUS_REPLY_SLOTS = 1;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the client until its connection loop gives up or Stop is called (see the file comment).
  void Start();
  // Ends every task of the client and closes its connection and Kafka ends; safe at any time,
  // also from another thread while Start runs, and more than once.
  void Stop();
  // Unregisters the client's metrics (recording into them stays safe).
  void Cleanup();
  // The sample server's address ("127.0.0.1:port"; "" until it listens).
  std::string GetSampleServerListenOn() const;

  // ---- The batch path's interface ----

  // The next request id (the first is 1).
  uint64_t NextRequestID() { return requestCount_.fetch_add(1) + 1; }
  // Registers a request as waiting for its answer; the answer (or retry marks) arrive on the
  // returned handler. Register before sending, so that no answer can come unclaimed.
  std::shared_ptr<ResponseHandler> AddInFlightRequest(uint64_t id);
  // Stops waiting for a request (its answer, if it still comes, is a debug line).
  void RemoveInFlightRequest(uint64_t id);
  size_t InFlightRequestCount() const;
  // Queues a request for the writer without waiting; false when the queue is full (the batch
  // fails at once, it never waits to enqueue).
  bool EnqueueRequest(const TagRequestBatch& req);
  // Queues any serialized ClientServerMessage without waiting; false when full.
  bool EnqueueMessage(std::string bytes);

  enum class WaitOutcome { Answered, Retry, TimedOut };
  struct WaitResult {
    WaitOutcome outcome = WaitOutcome::TimedOut;
    IncomingResponse answer;  // when Answered
  };
  // Waits up to `timeout` for the handler's answer or a retry mark, whichever comes first (an
  // answer already there wins over a retry mark).
  static WaitResult WaitForResponse(ResponseHandler& h, std::chrono::nanoseconds timeout);

  // Between the start of the connection loop's first pass and its giving up; batches are turned
  // away while false.
  bool Connected() const { return isConnected_.load(); }
  bool Stopped() const { return isStopped_.load(); }
  // Set once the client has run for the start-up quiet period.
  bool ClientIsEstablished() const { return isClientEstablished_.load(); }
  // Unix seconds of the first message read on the current connection; 0 when none.
  int64_t ReceivingMsgsSinceUnixTime() const { return receivingMsgsSinceUnixTime_.load(); }
  // Whether a sample request waits for the next tagged batch.
  bool FlowSampleIsRequested() const;
  // Hands a tagged batch to a waiting sample request, without waiting (dropped when none).
  void TeeSampleBatch(std::span<const record::FLX> flows);

  metrics::Logger& Log() { return *log_; }
  const std::string& LogPrefix() const { return logPrefix_; }
  const std::shared_ptr<TSDBClientMetrics>& Metrics() const { return tsdbMetrics_; }
  ThrottleCounter& FetchTagsThrottle() { return fetchTagsThrottle_; }
  const std::shared_ptr<TagCacheUpdater>& LocalTagCache() const { return localTagCache_; }
  const std::shared_ptr<MapRecycler>& Recycler() const { return mapRecycler_; }
  const std::shared_ptr<CustomColumnLookup>& CustomColumns() const { return customColumnLookup_; }
  const std::shared_ptr<ExtensibleColumn>& ExtensibleColumns() const { return extensibleCols_; }
  const ClasserFunc& Classer() const { return classerFunc_; }
  uint32_t CompanyID() const { return companyID_; }
  uint32_t DeviceID() const { return deviceID_; }
  uint32_t ShardNumber() const { return shardNumber_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& ServerURL() const { return serverURL_; }
  const std::string& BackupServerURL() const { return backupServerURL_; }

  // Counters of what the client dropped (for its status and tests).
  // Status requests not answered: the replier's queue was full (found so by the dispatcher, or
  // by the read loop, which drops them before they take a place in incomingChan), or its reply
  // found no place in its queue (STATUS_REPLY_SLOTS).
  uint64_t DroppedStatusRequests() const { return droppedStatus_.load(); }
  // Frames the read loop dropped because their queue was full (the answers' or the others'), in
  // frames or in bytes (a status request lost this way is counted here, not in
  // DroppedStatusRequests).
  uint64_t DroppedIncomingFrames() const { return droppedIncoming_.load(); }
  // Of those, the frames dropped at the byte bound (INCOMING_MAX_BYTES).
  uint64_t DroppedIncomingOverBytes() const { return droppedIncomingBytes_.load(); }
  uint64_t UndecodableMessages() const { return undecodable_.load(); }
  // What the frames read and not yet handled hold now, in bytes (see INCOMING_MAX_BYTES).
  uint64_t HeldFrameBytes() const { return heldFrameBytes_.load(); }
  // Functional-test requests dropped because the loop's buffer was full.
  uint64_t DroppedFunctestRequests() const { return droppedFunctest_.load(); }

  // ---- Parts used by the dispatcher (public for the tests and the fuzz target) ----

  // Applies one frame from the service, as the dispatcher does (a status request is answered
  // once the updates the dispatcher queued before it are applied).
  void Dispatch(std::string_view frame);
  // Hands an answer to its waiter (a debug line when no one waits for it).
  void ReturnResponse(std::shared_ptr<TagResponseBatch> response, runtime::Error err);
  // The status reply's JSON text.
  std::string ClientStatusJSON() const;

 private:
  friend runtime::Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg);
  Client() = default;

  void setReceivingMsgs(bool on);
  void connectOnce(const std::string& url);
  void markPendingForRetry();
  void writerLoop(std::stop_token st, WsConnection& conn);
  void dispatcherLoop(std::stop_token st);
  void updaterLoop(std::stop_token st);
  // Frames read and not yet handled: what the read loop adds, the dispatcher and the updater
  // give back.
  void releaseFrame(const std::string& frame);
  void cacheSizeLoop(std::stop_token st);
  void statusLoop(std::stop_token st);
  void sendClientStatus(uint64_t requestID);
  void statusRequestDropped(uint64_t requestID);
  // The same for a status request's frame, not yet decoded (the read loop's).
  void statusRequestDropped(std::string_view frame);
  // Waits until every update queued before a status request is applied; false when stopped.
  bool waitForUpdates(uint64_t afterUpdates, std::stop_token st);
  // A request queued, `waiting` requests in the queue with it.
  void statusRequestQueued(size_t waiting);
  void flexFetchLoop(std::stop_token st);
  bool fetchFlexColumns(const std::string& server);
  std::string sampleFlowBatch();
  void functestStart(std::stop_token st);

  std::unique_ptr<metrics::MetricsLogger> log_;
  metrics::Logger* baseLog_ = nullptr;
  std::string logPrefix_;
  std::shared_ptr<TSDBClientMetrics> tsdbMetrics_;
  mutable runtime::Mutex lock_;  // over inFlightRequests_ only
  std::string serverBaseURL_, backupServerBaseURL_, serverURL_, backupServerURL_;
  uint32_t companyID_ = 0, deviceID_ = 0, shardNumber_ = 0;
  runtime::Mutex connMu_;  // the connection task writes wsConn_, Stop reads it
  std::shared_ptr<WsConnection> wsConn_ FLX_GUARDED_BY(connMu_);
  std::atomic<uint64_t> requestCount_{0};
  std::atomic<bool> isStopped_{false}, isConnected_{false}, isClientEstablished_{false};
  std::atomic<int64_t> receivingMsgsSinceUnixTime_{0};
  std::map<uint64_t, std::shared_ptr<ResponseHandler>> inFlightRequests_ FLX_GUARDED_BY(lock_);
  std::unique_ptr<runtime::BlockingQueue<std::string>> outgoingChan_;
  std::unique_ptr<runtime::DroppingQueue<std::string>> statusReplyChan_;
  runtime::Waker writerWaker_;  // either outgoing queue received a message
  // A frame read, with its one-of member as its top-level fields say (FrameMember; 0 when they
  // do not parse).
  struct IncomingFrame {
    std::string bytes;
    int member = 0;
  };
  std::unique_ptr<runtime::DroppingQueue<IncomingFrame>> incomingChan_;
  std::unique_ptr<runtime::DroppingQueue<std::string>> answerChan_;
  runtime::Waker dispatchWaker_;  // a frame was queued for the dispatcher, or the updater took one
  std::unique_ptr<runtime::BlockingQueue<std::string>> updateChan_;
  std::atomic<uint64_t> heldFrameBytes_{0};
  // An update a dispatcher held when its connection ended: the next dispatcher queues it first.
  runtime::Mutex carriedMu_;
  std::optional<std::string> carriedUpdate_ FLX_GUARDED_BY(carriedMu_);
  // Updates the dispatchers handed to the updater and the updater applied, since the client was
  // built: a status request waits until every update queued before it is applied (the
  // dispatcher takes the frames in their order, so these are the updates read before it).
  std::atomic<uint64_t> updatesQueued_{0}, updatesApplied_{0};
  runtime::Waker updatesWaker_;  // an update was applied
  struct StatusRequest {
    uint64_t id = 0;
    uint64_t afterUpdates = 0;  // answered once updatesApplied_ has reached it
  };
  std::unique_ptr<runtime::DroppingQueue<StatusRequest>> statusRequests_;
  ThrottleCounter fetchTagsThrottle_{FETCH_TAGS_MAX};
  std::string hostName_;
  std::shared_ptr<TagCacheUpdater> localTagCache_;
  std::shared_ptr<CustomColumnLookup> customColumnLookup_;
  std::shared_ptr<ExtensibleColumn> extensibleCols_;
  ClasserFunc classerFunc_;
  BatchTagger fetchTags_;
  std::unique_ptr<FlowSampleServer> sampleServer_;
  std::unique_ptr<SampleHandOver> flowSampleChan_;
  std::shared_ptr<MapRecycler> mapRecycler_;
  std::unique_ptr<FlowRequestConsumer> funcTestRequestConsumer_;
  std::unique_ptr<FlowResponseProducer> funcTestResponseProducer_;
  ClientTimings timings_;

  std::atomic<uint64_t> droppedStatus_{0}, droppedIncoming_{0}, droppedIncomingBytes_{0},
      undecodable_{0}, droppedFunctest_{0};
  // The lines a frame of the service writes: one per frame, limited in rate (line_limit.h), on
  // log_ (set once the client is made).
  runtime::LimitedLog unknownLines_{[this](std::string_view prefix, std::string_view text) {
                                      log_->Log(runtime::Level::Warn, prefix, text);
                                    },
                                    LINE_BURST},
      undecodableLines_{[this](std::string_view prefix, std::string_view text) {
                          log_->Log(runtime::Level::Error, prefix, text);
                        },
                        LINE_BURST};
  uint64_t statusReplyDropRun_ = 0;  // the replier's: replies dropped since the last one queued
  double statusReplyBudget_ = 0;     // the replier's: reply bytes it may send now (below 0: debt)
  // Status requests dropped on a full queue (by the dispatcher, or by the read loop before it) in
  // this flood, which ends once a request finds the queue half empty or less.
  std::atomic<uint64_t> statusRequestDropRun_{0};
  std::atomic<bool> started_{false}, stopCalled_{false};
  std::stop_source stop_;  // ends the client's own tasks
  runtime::Mutex tasksMu_;
  std::vector<std::jthread> tasks_ FLX_GUARDED_BY(tasksMu_);
};

// The bytes of the ClientServerMessage whose member is the request (field 1, length-delimited,
// then the request's own bytes: what the library writes, without copying the request).
std::string MarshalTagRequest(const TagRequestBatch& req);

// What the dispatcher hands on besides the cache updates.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void StatusRequest(uint64_t requestID) = 0;
  virtual void Answer(std::shared_ptr<TagResponseBatch> response) = 0;
  // A member the client does not handle (or none).
  virtual void Unknown() = 0;
  // A frame that does not decode.
  virtual void Undecodable(const runtime::Error& err) = 0;
};

// One frame from the service, decoded (bounded: wire.h) and applied: the three cache updates to
// the cache, in the dispatcher; status requests, answers, unknown members and undecodable frames
// to the sink; a FlexibleColumnMappingsRequest is ignored.
void DispatchFrame(std::string_view frame, TagCacheUpdater& cache, MessageSink& sink);

// Builds a client in the order the service expects (metrics, recycler, Kafka ends, queues, cache,
// sample server). Errors: "kafka backen broker list is empty", "Couldn't set up func test
// request consumer: %s", "Couldn't set up func test response producer: %s".
runtime::Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg);

// Writes a status object as the service reads it: compact, keys sorted, and "<", ">", "&" inside
// strings as \u003c, \u003e, \u0026 (invalid UTF-8 becomes U+FFFD).
runtime::Result<std::string> StatusJSON(const nlohmann::json& status);

}  // namespace flx::tagging
