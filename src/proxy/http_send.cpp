#include "proxy/http_send.h"

#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/url.h"

namespace flx::proxy {

using client::transmit::FLXHttpPost;
using client::transmit::PostQueue;
using runtime::LOG_PREFIX;

namespace {

constexpr size_t POST_QUEUE = client::transmit::POST_QUEUE_LEN;  // 100
const std::string METRIC_PREFIX = "proxy_";

// A JSON document (an object or an array) goes as such; everything else is a packed batch.
const char* contentTypeOf(const Packet& p) {
  if (p.empty()) return "application/flx";
  if ((p.front() == '{' && p.back() == '}') || (p.front() == '[' && p.back() == ']'))
    return "application/json";
  return "application/flx";
}

std::shared_ptr<const client::transmit::Transport> defaultTransport(runtime::Logger& log) {
  auto tr = client::transmit::MakeTransport("", log);
  if (tr.ok()) return *tr;
  log.Errorf(LOG_PREFIX, "httpSend: %v; posting without the TLS files", tr.error());
  return std::make_shared<const client::transmit::Transport>();
}

}  // namespace

HttpSend::HttpSend(runtime::Logger& log, std::string deviceKey, int64_t maxHttpOutstanding,
                   bool isRelay, HttpSendOptions o)
    : log_(log),
      rcvDeviceKey_(std::move(deviceKey)),
      maxHttpOutstanding_(maxHttpOutstanding),
      isRelay_(isRelay),
      o_(std::move(o)) {
  tr_ = o_.transport ? o_.transport : defaultTransport(log_);
  if (!o_.worker) {
    o_.worker = [this](std::stop_token errCtx, int64_t id, PostQueue& q,
                       std::function<void()> errCancel) {
      client::transmit::SendHttpRequest(errCtx, METRIC_PREFIX, id, q, tr_, log_, rcvDeviceKey_,
                                        std::move(errCancel));
    };
  }
  qDepthExceeded_ =
      metrics::NewLogOnce(METRIC_PREFIX, "HttpMessagesDropped", rcvDeviceKey_,
                          metrics::LogFuncOf(log_, runtime::Level::Error), o_.registry);
  teeDrops_ = runtime::NewLimitedLog(log_, runtime::Level::Warn);
}

HttpSend::~HttpSend() {
  closeSink();
  errLink_.reset();
}

void HttpSend::closeShard(int n) {
  runtime::WriterLock g(mux_);
  int64_t i = max_ > 1 ? int64_t(n) - 1 : int64_t(n);
  if (i >= 0 && i < int64_t(clientSockHttp_.size())) clientSockHttp_[size_t(i)].clear();
}

void HttpSend::closeSink() {
  runtime::MutexLock closing(closeMu_);
  std::unique_ptr<PostQueue> child;
  std::vector<MvflowDest> tees;
  std::jthread worker;
  std::vector<std::jthread> teeWorkers;
  {
    runtime::WriterLock g(mux_);
    if (httpReqs_) {
      closing_->store(true);
      httpReqs_->Close();
      child = std::move(httpReqs_);
      qDepthExceeded_->Unregister();
    }
    for (auto& t : teeDests_) t.httpReqs->Close();
    tees = std::move(teeDests_);
    teeDests_.clear();
    worker = std::move(worker_);
    teeWorkers = std::move(teeWorkers_);
    teeWorkers_.clear();
  }
  // The workers post what their queues still hold; status readers are not held up meanwhile.
  if (worker.joinable()) worker.join();
  if (!teeWorkers.empty()) {
    runtime::UniqueLock lk(teeMu_);
    if (!teeDone_.wait_for(lk.Native(), o_.teeGrace,
                           [&]() FLX_REQUIRES(teeMu_) { return teesRunning_ == 0; })) {
      log_.Warnf(LOG_PREFIX, "HTTP tees of %s still posting after %v; giving their posts up",
                 rcvDeviceKey_, o_.teeGrace);
      teeStop_.request_stop();
    }
  }
  for (auto& w : teeWorkers)
    if (w.joinable()) w.join();
}

runtime::Error HttpSend::healthCheck(const std::vector<std::string>& urls) const {
  for (size_t i = 0; i < urls.size(); i++) {
    if (urls[i].empty())
      return runtime::Errorf("httpSend.tryHC: %s: shard %d closed", logID(), i + 1);
    if (auto err = client::transmit::GetAndDiscard(*tr_, urls[i] + "/hc", o_.healthTimeout))
      return err;
  }
  return {};
}

runtime::Error HttpSend::connect(std::stop_token st, const DeviceInfo& d, Destination& dest) {
  std::vector<std::string> urls;
  if (auto* sharded = dynamic_cast<const ShardableDestination*>(&dest))
    urls = sharded->ShardedHTTPConns();
  else
    urls = {dest.HTTPConn()};
  runtime::WriterLock g(mux_);
  clientSockHttp_ = urls;
  sinkAddrs_ = dest.HTTPConn();
  max_ = int64_t(clientSockHttp_.size());
  if (httpReqs_) return {};
  if (isRelay_) {
    g.unlock();  // the check may take a while; logID reads the URLs meanwhile
    auto err = healthCheck(urls);
    g.lock();
    if (err) return err;
    if (httpReqs_) return {};
  }
  if (auto err = o_.handoff->SetDestHost(d, dest.UdpEndpoint().first))
    log_.Errorf(LOG_PREFIX, "httpSend.Connect: error: %v", err);
  httpReqs_ = std::make_unique<PostQueue>(POST_QUEUE);
  errSrc_.request_stop();  // the previous worker's context
  errLink_.reset();
  errSrc_ = std::stop_source();
  errLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      st, std::function<void()>([src = errSrc_]() mutable { src.request_stop(); }));
  // A posting task also calls the cancel function when it ends with its queue: once closeSink
  // has begun, that must not stop the other shards' tasks before they have posted theirs.
  closing_ = std::make_shared<std::atomic<bool>>(false);
  worker_ = std::jthread([this, errCtx = errSrc_.get_token(), q = httpReqs_.get(),
                          cancel = [src = errSrc_, closing = closing_]() mutable {
                            if (!closing->load()) src.request_stop();
                          }] { o_.worker(errCtx, 0, *q, cancel); });
  return {};
}

bool HttpSend::isConnected() const {
  runtime::ReaderLock g(mux_);
  return httpReqs_ != nullptr;
}

std::string HttpSend::logID() const {
  runtime::ReaderLock g(mux_);
  return logIDLocked();
}

std::string HttpSend::logIDLocked() const {
  return runtime::Sprintf("%v -> %v", rcvDeviceKey_, sinkAddrs_.empty() ? "<none>" : sinkAddrs_);
}

size_t HttpSend::Waiting() const {
  runtime::ReaderLock g(mux_);
  return httpReqs_ ? httpReqs_->Size() : 0;
}

size_t HttpSend::Tees() const {
  runtime::ReaderLock g(mux_);
  return teeDests_.size();
}

std::optional<size_t> HttpSend::nextShard() {
  for (int64_t step = 0; step < max_; step++) {
    if (++next_ >= max_) next_ = 0;
    if (!clientSockHttp_[size_t(next_)].empty()) return size_t(next_);
  }
  return std::nullopt;
}

// Queued below the limit, else dropped: the first drop is logged, every one counted.
void HttpSend::queueForChild(FLXHttpPost p) {
  const size_t waiting = httpReqs_->Size();
  if (int64_t(waiting) < maxHttpOutstanding_ && httpReqs_->TryPush(std::move(p))) return;
  qDepthExceeded_->LogOncef(LOG_PREFIX, "Dropping flow: Q at %d for %s", waiting, rcvDeviceKey_);
}

runtime::Error HttpSend::send(std::vector<MsgAndDiscard>& run) {
  if (errSrc_.stop_requested()) {
    closeSink();
    return runtime::Error("send error in httpSend.send, or parent context cancelled");
  }
  runtime::ReaderLock g(mux_);
  for (MsgAndDiscard& m : run) {
    FLXHttpPost p;
    p.ContentType = contentTypeOf(m.data);
    p.Data = std::make_shared<const std::string>(std::move(m.data));
    // The tees' copies share the body even when the child's post was handed on or dropped.
    const std::shared_ptr<const std::string> body = p.Data;
    p.SenderId = rcvDeviceKey_;
    if (m.includeDiscard) {
      p.Discarded = m.discard;
      p.Total = m.total;
    }
    bool reached = false;
    if (httpReqs_ && (max_ < 2 || m.includeMust)) {
      for (size_t i = 0; i < clientSockHttp_.size(); i++) {
        if (clientSockHttp_[i].empty()) continue;
        FLXHttpPost each = p;
        each.Url = clientSockHttp_[i] + "/flx";
        each.ServerId = int64_t(i);
        each.ShardNum = max_ > 1 ? 1 : 0;
        queueForChild(std::move(each));
        reached = true;
      }
    } else if (httpReqs_) {
      if (int64_t(httpReqs_->Size()) >= maxHttpOutstanding_) {
        queueForChild(std::move(p));  // dropped and counted
        reached = true;
      } else if (auto i = nextShard()) {
        p.Url = clientSockHttp_[*i] + "/flx";
        queueForChild(p);
        reached = true;
      }
    }
    if (!reached)
      log_.Errorf(LOG_PREFIX, "httpSend.send with all shards closed: %s", logIDLocked());
    for (auto& t : teeDests_) {
      FLXHttpPost c;
      c.Data = body;
      c.ContentType = "application/flx";
      c.Url = t.dest.Url();
      c.SenderId = t.dest.id;
      c.UserEmail = t.apiEmail;
      c.UserPassword = t.apiPassword;
      c.Tee = true;
      if (!t.httpReqs->TryPush(std::move(c)))
        teeDrops_->Logf(LOG_PREFIX, "Dropping tee flow: Q at %d %s", t.httpReqs->Size(),
                        rcvDeviceKey_);
    }
  }
  return {};
}

void HttpSend::tee(const std::vector<std::string>& destinations) {
  runtime::WriterLock g(mux_);
  for (size_t i = 0; i < destinations.size(); i++) {
    std::vector<HttpTeeDest> one = ParseHttpTees(log_, rcvDeviceKey_, {destinations[i]});
    if (one.empty()) continue;  // a raw entry, or one refused
    MvflowDest t;
    t.dest = std::move(one.front());
    if (t.dest.apiEmail && t.dest.apiPassword) {
      t.apiEmail = std::make_shared<const std::string>(*t.dest.apiEmail);
      t.apiPassword = std::make_shared<const std::string>(*t.dest.apiPassword);
    }
    t.httpReqs = std::make_unique<PostQueue>(POST_QUEUE);
    log_.Infof(LOG_PREFIX, "HTTP tee of %s to %s as %s", rcvDeviceKey_,
               runtime::MaskURL(t.dest.Url()), t.dest.id);
    {
      runtime::MutexLock lk(teeMu_);
      teesRunning_++;
    }
    // A tee's worker ends nothing else: it has no cancel function. Its id is the entry's
    // position in the setting, counted from 1.
    teeWorkers_.emplace_back(
        [this, id = int64_t(i) + 1, q = t.httpReqs.get(), st = teeStop_.get_token()] {
          o_.worker(st, id, *q, {});
          runtime::MutexLock lk(teeMu_);
          teesRunning_--;
          teeDone_.notify_all();
        });
    teeDests_.push_back(std::move(t));
  }
}

}  // namespace flx::proxy
