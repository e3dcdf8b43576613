#include "tagging/sample_server.h"

#include <httplib.h>

#include <cstring>
#include <thread>

#include "record/batch.h"

namespace flx::tagging {

std::string SampleHandOver::Wait(std::chrono::nanoseconds timeout) {
  Waiter w;
  runtime::UniqueLock lk(mu_);
  if (closed_) return {};
  waiters_.push_back(&w);
  waiting_.fetch_add(1);
  cv_.wait_for(lk.Native(), timeout,
               [&]() FLX_REQUIRES(mu_) { return w.bytes.has_value() || closed_; });
  if (!w.bytes) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == &w) {
        waiters_.erase(it);
        break;
      }
    }
  }
  waiting_.fetch_sub(1);
  return w.bytes ? std::move(*w.bytes) : std::string();
}

bool SampleHandOver::Offer(std::string bytes) {
  runtime::MutexLock lk(mu_);
  if (waiters_.empty()) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->bytes = std::move(bytes);
  cv_.notify_all();
  return true;
}

void SampleHandOver::Close() {
  runtime::MutexLock lk(mu_);
  closed_ = true;
  waiters_.clear();
  cv_.notify_all();
}

std::string PackSampleBatch(std::span<const record::FLX> flows) {
  record::BatchWriter w(4096);
  std::string out;
  w.Pack(flows, &out, false);
  return out;
}

FlowSampleServer::FlowSampleServer(metrics::Logger& log, std::string logPrefix,
                                   std::function<std::string()> sampleFunc)
    : log_(log), logPrefix_(std::move(logPrefix)), sampleFunc_(std::move(sampleFunc)) {}

FlowSampleServer::~FlowSampleServer() { Stop(); }

runtime::Error FlowSampleServer::Start() {
  auto server = std::make_unique<httplib::Server>();
  httplib::Server& s = *server;
  auto handle = [this](const httplib::Request&, httplib::Response& res) {
    // Each waiting request holds one of the server's threads: bound them.
    if (waiting_.fetch_add(1) >= MAX_WAITING) {
      waiting_.fetch_sub(1);
      refusedLines_.Logf(logPrefix_,
                         "Refusing sample request: %d sample requests are waiting already",
                         MAX_WAITING);
      res.status = 503;
      return;
    }
    std::string bytes = sampleFunc_();
    waiting_.fetch_sub(1);
    log_.Infof(logPrefix_, "Responding to sample request with %d bytes of binary", bytes.size());
    res.status = 200;
    res.set_content(std::move(bytes), "application/octet-stream");
  };
  s.Get("/sample", handle);
  s.Post("/sample", handle);
  s.Put("/sample", handle);
  s.Delete("/sample", handle);
  s.Patch("/sample", handle);
  s.Options("/sample", handle);
  {
    runtime::MutexLock lk(mu_);
    if (stopped_) return runtime::Error("FlowSampleServer stopped");
    int port = s.bind_to_any_port("127.0.0.1");
    if (port < 0) {
      return runtime::Errorf("Error starting FlowSampleServer on 127.0.0.1:0: %s",
                             std::string(strerror(errno)));
    }
    listenOn_ = "127.0.0.1:" + std::to_string(port);
    httpServer_ = std::move(server);
    serving_.store(true);
  }
  bool ok = s.listen_after_bind();
  serving_.store(false);
  if (!ok) return runtime::Error("http: Server closed");
  return {};
}

void FlowSampleServer::Stop() {
  httplib::Server* s;
  {
    runtime::MutexLock lk(mu_);
    stopped_ = true;
    s = httpServer_.get();
  }
  if (!s) return;
  // The library's stop does nothing until the server runs: a Start between binding and serving
  // is waited for (briefly).
  for (int i = 0; i < 2000 && serving_.load() && !s->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s->stop();
}

std::string FlowSampleServer::GetListenOn() const {
  runtime::MutexLock lk(mu_);
  return listenOn_;
}

}  // namespace flx::tagging
