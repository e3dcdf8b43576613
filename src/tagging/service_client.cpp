#include "tagging/service_client.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "api/request.h"
#include "runtime/format.h"
#include "runtime/url.h"
#include "tagging/flex_columns.h"
#include "tagging/functest.h"
#include "tagging/request_builder.h"
#include "tagging/sample_server.h"
#include "tagging/wire.h"
#include "tagging/ws_connection.h"

namespace flx::tagging {

namespace {

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sleeps for d or until st is stopped; false when stopped.
bool sleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

std::vector<std::string> splitBrokers(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string::npos) comma = csv.size();
    std::string b = csv.substr(start, comma - start);
    if (!b.empty()) out.push_back(b);
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string MarshalTagRequest(const TagRequestBatch& req) {
  std::string body = Marshal(req);
  std::string out;
  out.reserve(body.size() + 11);
  out.push_back(char(0x0A));
  uint64_t n = body.size();
  while (n >= 0x80) {
    out.push_back(char(n | 0x80));
    n >>= 7;
  }
  out.push_back(char(n));
  out += body;
  return out;
}

runtime::Result<std::string> StatusJSON(const nlohmann::json& status) {
  std::string text;
  try {
    text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return runtime::Error(e.what());
  }
  // '<', '>' and '&' only occur inside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

runtime::Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg) {
  if (!cfg.log) return runtime::Error("tagging client: no logger");
  metrics::Logger& log = *cfg.log;
  const std::string& prefix = cfg.logPrefix;
  metrics::RegisterConfig(log, prefix, cfg.tsdbConfig, cfg.companyID, cfg.deviceID);
  std::shared_ptr<TSDBClientMetrics> tsdb = NewTSDBClientMetrics();
  auto recycler = std::make_shared<MapRecycler>();
  if (cfg.kafkaBackendBrokerList.empty()) {
    tsdb->Stop();
    return runtime::Error("kafka backen broker list is empty");
  }
  if (!cfg.newTagCache) {
    tsdb->Stop();
    return runtime::Error("tagging client: no tag cache");
  }
  const std::vector<std::string> brokers = splitBrokers(cfg.kafkaBackendBrokerList);
  // An entry may carry a password (user:password@host:port): logged masked.
  log.Infof(prefix, "Using kafka_backend broker list: %s", kafka::MaskedBrokers(brokers));
  auto consumer = FlowRequestConsumer::New(log, prefix, brokers, cfg.kafkaEnv);
  if (!consumer.ok()) {
    tsdb->Stop();
    return runtime::Errorf("Couldn't set up func test request consumer: %s",
                           consumer.error().message());
  }
  auto producer = FlowResponseProducer::New(log, prefix, brokers, cfg.kafkaEnv);
  if (!producer.ok()) {
    tsdb->Stop();
    return runtime::Errorf("Couldn't set up func test response producer: %s",
                           producer.error().message());
  }

  std::shared_ptr<Client> c(new Client());
  c->log_ = std::make_unique<metrics::MetricsLogger>(
      log, [tsdb] { tsdb->RecordWarning(); }, [tsdb] { tsdb->RecordError(); });
  c->baseLog_ = &log;
  c->logPrefix_ = prefix;
  c->tsdbMetrics_ = tsdb;
  c->serverBaseURL_ = cfg.serverURL;
  c->backupServerBaseURL_ = cfg.backupServerURL;
  c->serverURL_ =
      TagServerURL(cfg.serverURL, cfg.companyID, cfg.deviceID, cfg.shardNumber, cfg.shardCount);
  c->backupServerURL_ = TagServerURL(cfg.backupServerURL, cfg.companyID, cfg.deviceID,
                                     cfg.shardNumber, cfg.shardCount);
  c->companyID_ = cfg.companyID;
  c->deviceID_ = cfg.deviceID;
  c->shardNumber_ = cfg.shardNumber;
  c->outgoingChan_ =
      std::make_unique<runtime::BlockingQueue<std::string>>(Client::OUTGOING_CAPACITY);
  c->statusReplyChan_ =
      std::make_unique<runtime::DroppingQueue<std::string>>(Client::STATUS_REPLY_SLOTS);
  c->outgoingChan_->SetWaker(&c->writerWaker_);
  c->statusReplyChan_->SetWaker(&c->writerWaker_);
  // Their bytes are bounded together with the updates' (heldFrameBytes_).
  c->incomingChan_ =
      std::make_unique<runtime::DroppingQueue<Client::IncomingFrame>>(Client::INCOMING_CAPACITY);
  c->answerChan_ =
      std::make_unique<runtime::DroppingQueue<std::string>>(Client::ANSWER_QUEUE_CAPACITY);
  c->incomingChan_->SetWaker(&c->dispatchWaker_);
  c->answerChan_->SetWaker(&c->dispatchWaker_);
  c->updateChan_ =
      std::make_unique<runtime::BlockingQueue<std::string>>(Client::UPDATE_QUEUE_CAPACITY);
  c->statusRequests_ = std::make_unique<runtime::DroppingQueue<Client::StatusRequest>>(
      Client::STATUS_QUEUE_CAPACITY);
  c->mapRecycler_ = recycler;
  c->localTagCache_ = cfg.newTagCache(log, prefix + "tag-cache ", tsdb, recycler);
  if (!c->localTagCache_) {
    tsdb->Stop();
    return runtime::Error("tagging client: no tag cache");
  }
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) {
    log.Errorf(prefix, "Error determining hostname: %s", std::string(strerror(errno)));
  } else {
    c->hostName_ = host;
  }
  c->customColumnLookup_ = std::move(cfg.customColumnLookup);
  c->extensibleCols_ = std::move(cfg.extends);
  c->classerFunc_ = std::move(cfg.classerFunc);
  c->fetchTags_ = std::move(cfg.fetchTags);
  c->funcTestRequestConsumer_ = std::move(consumer.value());
  c->funcTestResponseProducer_ = std::move(producer.value());
  c->timings_ = cfg.timings;
  Client* raw = c.get();
  c->sampleServer_ =
      std::make_unique<FlowSampleServer>(log, prefix, [raw] { return raw->sampleFlowBatch(); });
  c->flowSampleChan_ = std::make_unique<SampleHandOver>();
  return c;
}

Client::~Client() { Stop(); }

void Client::setReceivingMsgs(bool on) {
  if (!on) {
    receivingMsgsSinceUnixTime_.store(0);
    return;
  }
  if (receivingMsgsSinceUnixTime_.load() != 0) return;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(timings_.clock->Now().time_since_epoch())
          .count();
  int64_t zero = 0;
  receivingMsgsSinceUnixTime_.compare_exchange_strong(zero, now);
}

void Client::Start() {
  if (started_.exchange(true)) return;  // one run per client
  if (stopCalled_.load()) return;
  std::stop_token st = stop_.get_token();
  {
    runtime::MutexLock lk(tasksMu_);
    // The mapping fetch ends with its client (or once a mapping is installed), so clients that
    // follow each other while no server answers do not pile fetchers up.
    tasks_.emplace_back([this, st] { flexFetchLoop(st); });
  }
  mapRecycler_->Start();
  log_->Infof(logPrefix_, "Client is starting - suppressing start-up err0rs for %d seconds",
              std::chrono::duration_cast<std::chrono::seconds>(timings_.startupQuiet).count());
  {
    runtime::MutexLock lk(tasksMu_);
    tasks_.emplace_back([this, st] {
      if (!sleepFor(timings_.startupQuiet, st)) return;
      isClientEstablished_.store(true);
      log_->Infof(logPrefix_,
                  "Client now active for %d seconds - disabling start-up err0r suppression",
                  std::chrono::duration_cast<std::chrono::seconds>(timings_.startupQuiet).count());
    });
    tasks_.emplace_back([this] {
      runtime::Error err = sampleServer_->Start();
      if (err && !Stopped())
        log_->Errorf(logPrefix_, "Error from sampleServer.Start(): %s", err.message());
    });
    tasks_.emplace_back([this, st] { functestStart(st); });
    tasks_.emplace_back([this, st] { statusLoop(st); });
    tasks_.emplace_back([this, st] { updaterLoop(st); });
  }

  while (true) {
    isConnected_.store(true);
    auto passStart = std::chrono::steady_clock::now();
    log_->Infof(logPrefix_, "Attempting to connect to the main tagging server on %s",
                runtime::MaskURL(serverURL_));
    connectOnce(serverURL_);
    if (Stopped()) {
      log_->Infof(logPrefix_,
                  "Web socket connection dropped due to Stop() - exiting connection loop");
      return;
    }
    log_->Infof(logPrefix_, "Attempting to connect to the backup tagging server on %s",
                runtime::MaskURL(backupServerURL_));
    connectOnce(backupServerURL_);
    if (Stopped()) {
      log_->Infof(logPrefix_,
                  "Web socket connection dropped due to Stop() - exiting connection loop");
      return;
    }
    if (std::chrono::steady_clock::now() - passStart < timings_.minPass) break;
  }
  isConnected_.store(false);
  log_->Infof(logPrefix_, "Exiting out of retry loop after two back-to-back failures");
}

namespace {
// Whether a frame goes to the updater: one of the three cache updates by its top-level fields (a
// frame whose top-level fields are not well formed does not decode; the dispatcher finds that at
// once).
bool isCacheUpdate(int member) {
  return member == ClientServerMessage::kClientCacheUpdate ||
         member == ClientServerMessage::kClientInterfacesCacheUpdate ||
         member == ClientServerMessage::kClientASNCacheUpdate;
}
}  // namespace

void Client::connectOnce(const std::string& url) {
  log_->Infof(logPrefix_, "Connecting to %s", runtime::MaskURL(url));
  auto dialed = WsConnection::Dial(url, timings_.dialTimeout, READ_MESSAGE_MAX);
  if (!dialed.ok()) {
    log_->Errorf(logPrefix_, "Error dialing server URL: %s: %s", runtime::MaskURL(url),
                 runtime::MaskURL(dialed.error().message()));
    return;
  }
  std::shared_ptr<WsConnection> conn = dialed.value();
  {
    runtime::MutexLock lk(connMu_);
    wsConn_ = conn;
  }
  if (Stopped()) conn->Close();  // a Stop that came during the dial
  {
    std::jthread writer([this, conn](std::stop_token st) { writerLoop(st, *conn); });
    std::jthread dispatcher([this](std::stop_token st) { dispatcherLoop(st); });
    std::jthread reporter([this](std::stop_token st) { cacheSizeLoop(st); });
    log_->Infof(logPrefix_, "Connected to %s", runtime::MaskURL(url));
    // Drops in a row, of one kind: the first is logged, the rest once with their count when the
    // run ends, once a frame is queued with its queue (or the bytes held) at most half full, or
    // when the connection ends; so a flood that keeps a queue full, a place freed now and then,
    // is one run.
    struct DropRun {
      uint64_t n = 0;
      std::string what;
    };
    DropRun fullRun{0, "incomingChan was full"}, answersFullRun{0, "the answers' queue was full"},
        overBytesRun{0, runtime::Sprintf("the frames waiting in incomingChan held their limit of "
                                         "%d bytes",
                                         INCOMING_MAX_BYTES)};
    const auto endRun = [&](DropRun& r) {
      if (r.n > 1) log_->Warnf(logPrefix_, "Dropped %d frames in all while %s", r.n, r.what);
      r.n = 0;
    };
    WsConnection::ReadWatch watch;
    watch.stallTimeout = timings_.readStall;
    watch.awaitingAnswer = [this] { return InFlightRequestCount() > 0; };
    WsConnection::ReadEnd end = conn->ReadLoop(
        [&](std::string&& frame) {
          setReceivingMsgs(true);
          const size_t bytes = frame.size();
          const int member = FrameMember(frame).value_or(0);
          if (member == ClientServerMessage::kClientStatusRequest &&
              statusRequests_->Size() >= STATUS_QUEUE_CAPACITY) {
            // The replier's queue is full: dropped here, as the dispatcher would drop it, so
            // that a flood costs the read loop little and the dispatcher nothing.
            statusRequestDropped(frame);
            return;
          }
          const bool answer = member == ClientServerMessage::kTagResponseBatch;
          // The read loop is the only one to add to the frames held, so what it finds here is
          // at least what they hold once this one is added. The read side sized the frame's
          // string to the frame, so its room is what it holds.
          const uint64_t weight = frame.capacity(), held = heldFrameBytes_.load();
          const uint64_t bound = INCOMING_MAX_BYTES + (answer ? ANSWER_RESERVE_BYTES : 0);
          const bool fits = held == 0 || held + weight <= bound;
          if (fits) {
            heldFrameBytes_.fetch_add(weight);
            const bool queued = answer ? answerChan_->TryPush(std::move(frame))
                                       : incomingChan_->TryPush({std::move(frame), member});
            if (queued) {
              const size_t waiting = answer ? answerChan_->Size() : incomingChan_->Size();
              const size_t capacity = answer ? ANSWER_QUEUE_CAPACITY : INCOMING_CAPACITY;
              if (waiting <= capacity / 2) endRun(answer ? answersFullRun : fullRun);
              if (held + weight <= INCOMING_MAX_BYTES / 2) endRun(overBytesRun);
              return;
            }
            heldFrameBytes_.fetch_sub(weight);
            // Logged first, so that whoever reads the count finds the line already written.
            DropRun& run = answer ? answersFullRun : fullRun;
            if (run.n++ == 0) {
              log_->Errorf(logPrefix_, "Error writing response to %s - no room in channel",
                           answer ? "the answers' queue" : "incomingChan");
            }
          } else {
            if (overBytesRun.n++ == 0) {
              log_->Errorf(logPrefix_,
                           "Error writing response to incomingChan - a frame of %d bytes does not "
                           "fit the %d bytes the waiting frames may hold; dropped",
                           bytes, bound);
            }
            droppedIncomingBytes_.fetch_add(1);
          }
          droppedIncoming_.fetch_add(1);
        },
        watch);
    for (DropRun* r : {&fullRun, &answersFullRun, &overBytesRun}) endRun(*r);
    if (end.normalClosure) {
      log_->Infof(logPrefix_, "Server is hanging up - shutting down message processing: %s",
                  end.err.message());
    } else {
      log_->Errorf(logPrefix_, "Error receiving message - closing connection: %s",
                   end.err.message());
    }
    markPendingForRetry();
    setReceivingMsgs(false);
    // The connection's tasks end with its quit signal (the jthreads' stop), joined here.
  }
  conn->Close();
}

void Client::markPendingForRetry() {
  runtime::MutexLock lk(lock_);
  log_->Infof(logPrefix_, "Marking %d pending requests as needing retry", inFlightRequests_.size());
  for (auto& [id, h] : inFlightRequests_) (void)h->shouldRetryChan.TryPush(1);
}

void Client::writerLoop(std::stop_token st, WsConnection& conn) {
  struct Retry {
    std::string bytes;
    std::chrono::steady_clock::time_point due;
    std::string err;  // the failed write's
    bool status;      // a status reply (it goes back to its own queue)
  };
  std::deque<Retry> retries;
  auto requeue = [&](Retry& r) {
    if (r.status) {
      if (!statusReplyChan_->TryPush(std::move(r.bytes))) droppedStatus_.fetch_add(1);
      return;
    }
    if (!outgoingChan_->TryPush(std::move(r.bytes))) {
      log_->Errorf(logPrefix_,
                   "Error sending TagRequestBatch through web socket - could not try again (no "
                   "room in outgoingChan): %s",
                   r.err);
    }
  };
  // The batches' requests first: a status reply is taken only while none waits.
  const auto next = [&](bool& status) -> std::optional<std::string> {
    if (std::optional<std::string> m = outgoingChan_->TryPop()) {
      status = false;
      return m;
    }
    status = true;
    return statusReplyChan_->TryPop();
  };
  while (true) {
    // Failed writes whose pause is over go back on their queue.
    auto now = std::chrono::steady_clock::now();
    while (!retries.empty() && retries.front().due <= now) {
      requeue(retries.front());
      retries.pop_front();
    }
    const uint64_t seen = writerWaker_.Seq();
    bool status = false;
    std::optional<std::string> msg = next(status);
    if (!msg && !st.stop_requested()) {
      if (retries.empty()) {
        writerWaker_.Wait(seen, st);
      } else {
        writerWaker_.WaitFor(seen, std::min<std::chrono::steady_clock::duration>(
                                       retries.front().due - now, std::chrono::milliseconds(20)));
      }
      msg = next(status);
    }
    if (st.stop_requested()) {
      if (msg) retries.push_back({std::move(*msg), now, "connection closed", status});
      break;
    }
    if (!msg) continue;
    if (runtime::Error err = conn.Write(*msg, st)) {
      log_->Errorf(logPrefix_,
                   "Error sending TagRequestBatch through web socket - trying again in 100ms: %s",
                   err.message());
      retries.push_back({std::move(*msg), std::chrono::steady_clock::now() + timings_.writeRetry,
                         err.message(), status});
    }
  }
  log_->Debugf(logPrefix_, "Stopping outgoing request loop");
  // What waits for its retry is handed to the next connection's writer.
  for (Retry& r : retries) requeue(r);
}

void Client::releaseFrame(const std::string& frame) {
  const uint64_t weight = frame.capacity();
  uint64_t held = heldFrameBytes_.load();
  while (!heldFrameBytes_.compare_exchange_weak(held, held - std::min(held, weight))) {
  }
}

void Client::dispatcherLoop(std::stop_token st) {
  // Answers first: they go to their batches whatever waits in the other queue. The other frames
  // in their order; updates to the updater. When the updater's queue is full the update waits
  // here, and the frames behind it with it (a status request must come after it), while answers
  // go on. When the connection ends, a waiting update is carried over to the next connection's
  // dispatcher, ahead of every frame still queued.
  std::optional<std::string> waiting;
  {
    runtime::MutexLock lk(carriedMu_);
    waiting.swap(carriedUpdate_);
  }
  // The dispatcher is the only one to add to the updater's queue, so a place seen is a place.
  const auto toUpdater = [&](std::string& frame) {
    if (updateChan_->Size() >= updateChan_->Capacity()) return false;
    updatesQueued_.fetch_add(1);
    (void)updateChan_->TryPush(std::move(frame));
    return true;
  };
  while (!st.stop_requested()) {
    const uint64_t seen = dispatchWaker_.Seq();
    if (std::optional<std::string> answer = answerChan_->TryPop()) {
      Dispatch(*answer);
      releaseFrame(*answer);
      continue;
    }
    if (waiting) {
      if (toUpdater(*waiting)) {
        waiting.reset();
        continue;
      }
    } else if (std::optional<IncomingFrame> f = incomingChan_->TryPop()) {
      if (!isCacheUpdate(f->member)) {
        Dispatch(f->bytes);
        releaseFrame(f->bytes);
      } else if (!toUpdater(f->bytes)) {
        waiting = std::move(f->bytes);
      }
      continue;
    }
    dispatchWaker_.Wait(seen, st);
  }
  if (waiting) {
    runtime::MutexLock lk(carriedMu_);
    carriedUpdate_ = std::move(waiting);
  }
  log_->Debugf(logPrefix_, "Stopping incoming response loop");
}

void Client::updaterLoop(std::stop_token st) {
  while (true) {
    std::optional<std::string> frame = updateChan_->Pop(st);
    if (!frame || st.stop_requested()) return;
    dispatchWaker_.Notify();  // a place is free again
    Dispatch(*frame);
    releaseFrame(*frame);
    updatesApplied_.fetch_add(1);
    updatesWaker_.Notify();
  }
}

bool Client::waitForUpdates(uint64_t afterUpdates, std::stop_token st) {
  while (updatesApplied_.load() < afterUpdates) {
    const uint64_t seen = updatesWaker_.Seq();
    if (updatesApplied_.load() >= afterUpdates) break;
    if (!updatesWaker_.Wait(seen, st) && st.stop_requested()) return false;
  }
  return !st.stop_requested();
}

void DispatchFrame(std::string_view frame, TagCacheUpdater& cache, MessageSink& sink) {
  auto decoded = DecodeFrame(frame, size_t(std::max(cache.MaxUpdateTags(), 0)));
  if (!decoded.ok()) {
    sink.Undecodable(decoded.error());
    return;
  }
  if (decoded->cacheUpdate) {
    cache.UpdateFromServerTagsView(*decoded->cacheUpdate);
    return;
  }
  ClientServerMessage& m = decoded->message;
  switch (m.Message_case()) {
    case ClientServerMessage::kClientStatusRequest:
      sink.StatusRequest(m.clientstatusrequest().requestid());
      break;
    case ClientServerMessage::kClientASNCacheUpdate:
      cache.UpdateFromASNCache(m.clientasncacheupdate());
      break;
    case ClientServerMessage::kClientInterfacesCacheUpdate:
      cache.UpdateFromInterfacesCache(m.clientinterfacescacheupdate());
      break;
    case ClientServerMessage::kTagResponseBatch: {
      auto r = std::make_shared<TagResponseBatch>();
      r->Swap(m.mutable_tagresponsebatch());
      sink.Answer(std::move(r));
      break;
    }
    case ClientServerMessage::kClientCacheUpdate:
      cache.UpdateFromServerTags(m.clientcacheupdate());
      break;
    case ClientServerMessage::kFlexibleColumnMappingsRequest:
      break;
    default:
      sink.Unknown();
  }
}

namespace {
// The service decides how many frames it sends: the lines of unknown and undecodable frames are
// limited in rate (line_limit.h), each frame counted.
class ClientSink : public MessageSink {
 public:
  ClientSink(Client& c, std::function<void(uint64_t)> status, std::atomic<uint64_t>& undecodable,
             runtime::LimitedLog& unknownLines, runtime::LimitedLog& undecodableLines)
      : c_(c),
        status_(std::move(status)),
        undecodable_(undecodable),
        unknownLines_(unknownLines),
        undecodableLines_(undecodableLines) {}
  void StatusRequest(uint64_t id) override { status_(id); }
  void Answer(std::shared_ptr<TagResponseBatch> r) override { c_.ReturnResponse(std::move(r), {}); }
  void Unknown() override {
    unknownLines_.Logf(c_.LogPrefix(), "Unknown/unhandled Message.Request type");
  }
  void Undecodable(const runtime::Error& err) override {
    undecodable_.fetch_add(1);
    undecodableLines_.Logf(c_.LogPrefix(), "Error unmarshalling Message: %s", err.message());
  }

 private:
  Client& c_;
  std::function<void(uint64_t)> status_;
  std::atomic<uint64_t>& undecodable_;
  runtime::LimitedLog& unknownLines_;
  runtime::LimitedLog& undecodableLines_;
};
}  // namespace

void Client::statusRequestDropped(uint64_t requestID) {
  droppedStatus_.fetch_add(1);
  if (statusRequestDropRun_.fetch_add(1) == 0) {
    log_->Warnf(logPrefix_, "Dropping status request %d: %d status requests wait already",
                requestID, STATUS_QUEUE_CAPACITY);
  }
}

void Client::statusRequestDropped(std::string_view frame) {
  droppedStatus_.fetch_add(1);
  if (statusRequestDropRun_.fetch_add(1) != 0) return;
  // Decoded only for the line.
  auto m = UnmarshalClientServerMessage(frame);
  log_->Warnf(logPrefix_, "Dropping status request %d: %d status requests wait already",
              m.ok() ? m->clientstatusrequest().requestid() : 0, STATUS_QUEUE_CAPACITY);
}

void Client::statusRequestQueued(size_t waiting) {
  // A flood keeps the queue full, a place freed now and then by the replier: the flood is one
  // run, logged once, until the queue has drained to half.
  if (waiting > STATUS_QUEUE_CAPACITY / 2) return;
  if (const uint64_t run = statusRequestDropRun_.exchange(0); run > 1) {
    log_->Warnf(logPrefix_, "Dropped %d status requests in all while %d waited already", run,
                STATUS_QUEUE_CAPACITY);
  }
}

void Client::Dispatch(std::string_view frame) {
  ClientSink sink(
      *this,
      [this](uint64_t id) {
        // One replier answers them in turn, each once the updates queued before it are applied;
        // a flood beyond its queue is dropped and counted (the first of a run logged, the run's
        // count once it ends).
        if (statusRequests_->TryPush({id, updatesQueued_.load()})) {
          statusRequestQueued(statusRequests_->Size());
        } else {
          statusRequestDropped(id);
        }
      },
      undecodable_, unknownLines_, undecodableLines_);
  DispatchFrame(frame, *localTagCache_, sink);
}

void Client::ReturnResponse(std::shared_ptr<TagResponseBatch> response, runtime::Error err) {
  const uint64_t id = response ? response->batchid() : 0;
  if (response) {
    std::chrono::nanoseconds took = std::chrono::milliseconds(100);
    if (response->requesttimeunixnano() > 0) {
      took = std::chrono::nanoseconds(unixNanos() - response->requesttimeunixnano());
    }
    tsdbMetrics_->RecordServerRequest(took, IPAddressCount(*response));
  }
  std::shared_ptr<ResponseHandler> h;
  {
    runtime::MutexLock lk(lock_);
    auto it = inFlightRequests_.find(id);
    if (it != inFlightRequests_.end()) {
      h = std::move(it->second);
      inFlightRequests_.erase(it);
    }
  }
  if (!h) {
    log_->Debugf(logPrefix_, "Could not find response channel for request ID: %d", id);
    return;
  }
  // The entry is gone, so this is the handler's only answer: there is always room.
  (void)h->responseChan.TryPush(IncomingResponse{std::move(response), std::move(err)});
}

std::string Client::ClientStatusJSON() const {
  // (Not under lock_: the status reads nothing it guards, and batches must not wait for it.)
  nlohmann::json status = nlohmann::json::object();
  status["device_id"] = deviceID_;
  status["tag_cache"] = localTagCache_->Status();
  status["sampler_listen_on"] = sampleServer_->GetListenOn();
  auto text = StatusJSON(status);
  if (!text.ok())
    return runtime::Sprintf("Error JSON-marshalling client status: %s", text.error().message());
  return text.value();
}

void Client::sendClientStatus(uint64_t requestID) {
  // A reply waits in a queue of its own, which the writer takes only while no batch request
  // waits, and never waits for a place there.
  const auto drop = [&] {
    droppedStatus_.fetch_add(1);
    if (statusReplyDropRun_++ == 0) {
      log_->Warnf(logPrefix_,
                  "Dropping the reply to status request %d: no room in outgoingChan beside the "
                  "batches' places",
                  requestID);
    }
  };
  if (statusReplyChan_->Size() >= STATUS_REPLY_SLOTS) {
    drop();
    return;
  }
  ClientServerMessage m;
  m.mutable_clientstatusresponse()->set_requestid(requestID);
  m.mutable_clientstatusresponse()->set_status(ClientStatusJSON());
  std::string bytes = Marshal(m);
  const size_t size = bytes.size();
  if (!statusReplyChan_->TryPush(std::move(bytes))) {
    drop();
    return;
  }
  statusReplyBudget_ -= double(size);
  if (statusReplyDropRun_ > 1) {
    log_->Warnf(logPrefix_, "Dropped %d status replies in all for want of room in outgoingChan",
                statusReplyDropRun_);
  }
  statusReplyDropRun_ = 0;
}

void Client::statusLoop(std::stop_token st) {
  // Replies are bounded in rate (one begun per interval) and in bytes (a budget that refills at
  // statusReplyBytesPerSecond up to one second's worth; a reply waits while it is in debt). The
  // requests that come meanwhile wait in their queue, and past it are dropped and counted.
  const double rate = double(std::max<uint64_t>(timings_.statusReplyBytesPerSecond, 1));
  statusReplyBudget_ = rate;
  auto refilled = std::chrono::steady_clock::now();
  auto nextReply = refilled;
  const auto refill = [&] {
    const auto now = std::chrono::steady_clock::now();
    statusReplyBudget_ = std::min(
        rate, statusReplyBudget_ + rate * std::chrono::duration<double>(now - refilled).count());
    refilled = now;
  };
  while (true) {
    std::optional<StatusRequest> req = statusRequests_->Pop(st);
    if (!req || st.stop_requested()) return;
    if (!sleepFor(nextReply - std::chrono::steady_clock::now(), st)) return;
    refill();
    if (statusReplyBudget_ < 0) {
      const auto debt = std::chrono::duration<double>(-statusReplyBudget_ / rate);
      if (!sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(debt), st)) return;
      refill();
    }
    // The reply shows the cache with every update read before the request.
    if (!waitForUpdates(req->afterUpdates, st)) return;
    sendClientStatus(req->id);
    nextReply = std::chrono::steady_clock::now() + timings_.statusReplyInterval;
  }
}

void Client::cacheSizeLoop(std::stop_token st) {
  while (true) {
    if (!sleepFor(timings_.cacheReport, st)) break;
    tsdbMetrics_->RecordLocalTagCacheCount(int64_t(localTagCache_->TagCount()));
  }
  log_->Debugf(logPrefix_, "Stopping cache size reporting loop");
}

void Client::flexFetchLoop(std::stop_token st) {
  // A round that fails on both servers pauses, doubling each time up to the last pause (as the
  // agent's other retry loops do), so that a silent service costs a line a minute, not a second.
  std::chrono::milliseconds pause = timings_.flexFetchPause;
  while (!st.stop_requested()) {
    if (fetchFlexColumns(serverBaseURL_)) return;
    if (st.stop_requested()) return;
    if (fetchFlexColumns(backupServerBaseURL_)) return;
    log_->Infof(
        logPrefix_, "Fetching flexible column mappings again in %s",
        runtime::GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count()));
    if (!timings_.retryClock->SleepFor(pause, st)) return;
    pause = std::min(pause * 2, std::max(timings_.flexFetchPauseMax, timings_.flexFetchPause));
  }
}

bool Client::fetchFlexColumns(const std::string& server) {
  if (FlexColumnMappingsAreInitialized()) return true;
  const std::string url = FlexColumnsURL(server);
  log_->Infof(logPrefix_, "Attempting to fetch flexible column mappings from %s",
              runtime::MaskURL(url));
  auto start = std::chrono::steady_clock::now();
  api::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.connect_timeout = timings_.flexFetchTimeout;
  req.timeout = timings_.flexFetchTimeout;
  auto reply = api::DoRequest(req);
  if (!reply.ok()) {
    log_->Errorf(logPrefix_, "Error fetching flexible column mappings from %s: %s",
                 runtime::MaskURL(url), runtime::MaskURL(reply.error().message()));
    return false;
  }
  if (reply->status != 200) {
    log_->Errorf(logPrefix_,
                 "Received status code %d when fetching flexible column mappings from %s",
                 reply->status, runtime::MaskURL(url));
    return false;
  }
  auto mappings = UnmarshalFlexibleColumnMappingsResponse(reply->body);
  if (!mappings.ok()) {
    log_->Errorf(logPrefix_,
                 "Error unmarshalling response when fetching flexible column mappings from %s: %s",
                 runtime::MaskURL(url), mappings.error().message());
    return false;
  }
  if (runtime::Error err = InitializeFlexColumnMappings(mappings->flexiblecolumnmappings())) {
    log_->Errorf(logPrefix_, "Error registering flexible column mappings from %s: %s",
                 runtime::MaskURL(url), err.message());
    return false;
  }
  log_->Infof(logPrefix_, "Fetched and initialized %d flexible column mappings from %s in %s",
              mappings->flexiblecolumnmappings().size(), url,
              runtime::GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  return true;
}

void Client::functestStart(std::stop_token st) {
  std::jthread consume(
      [this] { funcTestRequestConsumer_->Consumer().Consume(kafka::OFFSET_NEWEST); });
  auto queue = funcTestRequestConsumer_->Messages();
  if (!queue.ok()) {
    log_->Errorf(logPrefix_, "Error fetching message channel from func test request consumer: %s",
                 queue.error().message());
    return;  // the consume thread ends when Stop closes the consumer
  }
  FunctestLoopEnv env;
  env.log = log_.get();
  env.logPrefix = logPrefix_;
  env.companyID = companyID_;
  env.deviceID = deviceID_;
  env.shardNumber = shardNumber_;
  env.hostName = hostName_;
  env.receivingMsgsSinceUnixTime = [this] { return ReceivingMsgsSinceUnixTime(); };
  env.fetchTags = fetchTags_;
  env.producer = funcTestResponseProducer_.get();
  env.tickMin = timings_.functestTickMin;
  env.tickMax = timings_.functestTickMax;
  env.gate = timings_.functestGate;
  env.pauseMin = timings_.functestPauseMin;
  env.pauseMax = timings_.functestPauseMax;
  env.clock = timings_.clock;
  env.dropped = &droppedFunctest_;
  if (const uint64_t dropped = RunFunctestLoop(env, *queue.value(), st); dropped > 0) {
    log_->Infof(logPrefix_, "Functional test loop ended with %d requests dropped on a full buffer",
                dropped);
  }
}

std::string Client::sampleFlowBatch() {
  log_->Infof(logPrefix_, "SampleFlowBatch(): asking for a flow batch sample...");
  std::string bytes = flowSampleChan_->Wait(timings_.sampleWait);
  log_->Infof(logPrefix_, "Sample length %d", bytes.size());
  return bytes;
}

bool Client::FlowSampleIsRequested() const { return flowSampleChan_->Waiting(); }

void Client::TeeSampleBatch(std::span<const record::FLX> flows) {
  log_->Infof(logPrefix_, "Sampled %d flows", flows.size());
  (void)flowSampleChan_->Offer(PackSampleBatch(flows));
}

void Client::Stop() {
  if (stopCalled_.exchange(true)) return;
  if (mapRecycler_) mapRecycler_->Stop();
  isStopped_.store(true);
  {
    runtime::MutexLock lk(connMu_);
    if (wsConn_) wsConn_->Close();
  }
  if (sampleServer_) sampleServer_->Stop();
  if (flowSampleChan_) flowSampleChan_->Close();
  if (funcTestRequestConsumer_) funcTestRequestConsumer_->Close();
  if (funcTestResponseProducer_) funcTestResponseProducer_->Close();
  stop_.request_stop();
  std::vector<std::jthread> tasks;
  {
    runtime::MutexLock lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joined
}

void Client::Cleanup() { tsdbMetrics_->Stop(); }

std::string Client::GetSampleServerListenOn() const { return sampleServer_->GetListenOn(); }

std::shared_ptr<ResponseHandler> Client::AddInFlightRequest(uint64_t id) {
  auto h = std::make_shared<ResponseHandler>();
  runtime::MutexLock lk(lock_);
  inFlightRequests_[id] = h;
  return h;
}

void Client::RemoveInFlightRequest(uint64_t id) {
  runtime::MutexLock lk(lock_);
  inFlightRequests_.erase(id);
}

size_t Client::InFlightRequestCount() const {
  runtime::MutexLock lk(lock_);
  return inFlightRequests_.size();
}

bool Client::EnqueueRequest(const TagRequestBatch& req) {
  return EnqueueMessage(MarshalTagRequest(req));
}

bool Client::EnqueueMessage(std::string bytes) { return outgoingChan_->TryPush(std::move(bytes)); }

Client::WaitResult Client::WaitForResponse(ResponseHandler& h, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seq = h.waker.Seq();
    if (std::optional<IncomingResponse> r = h.responseChan.TryPop()) {
      return {WaitOutcome::Answered, std::move(*r)};
    }
    if (h.shouldRetryChan.TryPop()) return {WaitOutcome::Retry, {}};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {WaitOutcome::TimedOut, {}};
    h.waker.WaitFor(seq, deadline - now);
  }
}

}  // namespace flx::tagging
