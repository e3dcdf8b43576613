// HTTP delivery to a child: the delivery kind of a sender whose device posts its flow to the
// proxy's "/flx" ingest. Every message the limiter releases becomes a post to the child's
// "/flx" (the child's base URL from its destination), queued for one post worker of the
// client's HTTP transmit path (SendHttpRequest); the interval's discarded-flow counts and the
// shard number travel as post fields that the worker turns into the "X-TW-Discarded-Flows" and
// "X-TW-Shard-Number" headers, and the child's HTTP listener turns back into control messages.
//
// send never waits: a post is queued only while fewer than maxHttpOutstanding posts wait; a
// post beyond that is dropped, the first drop logged and every drop counted in
// "proxy_HttpMessagesDropped." + the device key. When the worker gives up on a post (all its
// tries failed) the next send closes everything and reports an error, which ends the sender.
//
// HTTP tees ("mvflow"/"mvflows" entries of the tee setting, tee.h) get a copy of every body,
// each through a post worker and queue (100) of its own; a full tee queue drops the copy with
// a warning. A tee entry with API credentials is taken only over https.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/transmit/http_post.h"
#include "client/transmit/http_send.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/handoff.h"
#include "proxy/tee.h"
#include "proxy/typed_send.h"
#include "runtime/log_limit.h"
#include "runtime/shared_mutex.h"

namespace flx::proxy {

// A destination with one child per shard: one base URL per shard, shard 1 first. The launcher
// of this system gives plain destinations; HttpSend takes this capability when it is offered.
class ShardableDestination {
 public:
  virtual ~ShardableDestination() = default;
  virtual std::vector<std::string> ShardedHTTPConns() const = 0;
};

// Runs one post worker until its queue is closed and its posts are done: errCtx stops it,
// errCancel (may be empty) is called when it gives up. The id is 0 for the child's worker and
// the tee's position + 1 for a tee's.
using PostWorker =
    std::function<void(std::stop_token errCtx, int64_t id, client::transmit::PostQueue& q,
                       std::function<void()> errCancel)>;

struct HttpSendOptions {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  handoff::Registry* handoff = &handoff::Default();
  // The transport shared by the workers and the health check; none: MakeTransport without an
  // outbound proxy.
  std::shared_ptr<const client::transmit::Transport> transport;
  // None: SendHttpRequest with the metric prefix "proxy_" and the device key.
  PostWorker worker;
  runtime::Duration healthTimeout = std::chrono::seconds(60);
  // How long a closing sender waits for its tees' posts once the child's are done; then the
  // tee posts still queued or being tried are given up.
  runtime::Duration teeGrace = std::chrono::seconds(10);
};

class HttpSend final : public TypedSend {
 public:
  // `deviceKey` is the device's external client id for shard 0: the sender_id of every post.
  HttpSend(runtime::Logger& log, std::string deviceKey, int64_t maxHttpOutstanding, bool isRelay,
           HttpSendOptions o = {});
  ~HttpSend() override;
  HttpSend(const HttpSend&) = delete;
  HttpSend& operator=(const HttpSend&) = delete;

  void closeSender() override { closeSink(); }
  void closeShard(int n) override;
  // Closes the child's queue and every tee queue, then waits until their workers have posted
  // what they hold (or given up).
  void closeSink() override;
  // Takes the child's URLs; the first connect (a relay sender's after a health check of every
  // shard) starts the post worker.
  runtime::Error connect(std::stop_token st, const DeviceInfo& d, Destination& dest) override;
  bool isConnected() const override;
  std::string logID() const override;
  void newIP(const SourceAddr&) override {}  // a posting source has no address
  runtime::Error send(std::vector<MsgAndDiscard>& run) override;
  bool shouldRetrySameDest() const override { return false; }
  void tee(const std::vector<std::string>& destinations) override;
  std::string transport() const override { return "HTTP/mvflow"; }
  bool isHTTP() const override { return true; }

  // Posts waiting on the child's queue, and the HTTP tees open (for tests and the status).
  size_t Waiting() const;
  size_t Tees() const;

 private:
  struct MvflowDest {
    HttpTeeDest dest;
    std::shared_ptr<const std::string> apiEmail, apiPassword;
    std::unique_ptr<client::transmit::PostQueue> httpReqs;
  };

  runtime::Error healthCheck(const std::vector<std::string>& urls) const;
  std::string logIDLocked() const FLX_REQUIRES_SHARED(mux_);
  // The index of the next open shard after `next_`, in turn.
  std::optional<size_t> nextShard() FLX_REQUIRES_SHARED(mux_);
  void queueForChild(client::transmit::FLXHttpPost p) FLX_REQUIRES_SHARED(mux_);

  runtime::Logger& log_;
  const std::string rcvDeviceKey_;
  const int64_t maxHttpOutstanding_;
  const bool isRelay_;
  HttpSendOptions o_;
  std::shared_ptr<const client::transmit::Transport> tr_;

  mutable runtime::SharedMutex mux_;
  // One base URL per shard; "" once closed.
  std::vector<std::string> clientSockHttp_ FLX_GUARDED_BY(mux_);
  std::string sinkAddrs_ FLX_GUARDED_BY(mux_);
  std::unique_ptr<client::transmit::PostQueue> httpReqs_ FLX_GUARDED_BY(mux_);
  std::vector<MvflowDest> teeDests_ FLX_GUARDED_BY(mux_);
  int64_t max_ FLX_GUARDED_BY(mux_) = 0;
  int64_t next_ = 0;  // the delivering thread's only (send)
  // The child's worker's context: cancelled by the worker when it gives up, and by the
  // sender's task stopping (the delivering thread's, which connects and sends).
  std::stop_source errSrc_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> errLink_;
  // Set when closeSink closes the queue.
  std::shared_ptr<std::atomic<bool>> closing_ FLX_GUARDED_BY(mux_);
  std::jthread worker_ FLX_GUARDED_BY(mux_);
  std::vector<std::jthread> teeWorkers_ FLX_GUARDED_BY(mux_);
  // Tee workers still running, and their context: a tee's posts do not hold a closing sender
  // up for longer than teeGrace after the child's worker has ended.
  std::stop_source teeStop_;
  runtime::Mutex teeMu_;
  std::condition_variable teeDone_;
  int teesRunning_ FLX_GUARDED_BY(teeMu_) = 0;
  std::shared_ptr<metrics::LogOnce> qDepthExceeded_;
  // A tee's queue full (its server slower than the device's posts): once a minute, the count.
  std::unique_ptr<runtime::LimitedLog> teeDrops_;
  // Held while a closeSink waits for its workers, so that a second one waits too.
  runtime::Mutex closeMu_;
};

}  // namespace flx::proxy
