// The flow sample server: a loopback HTTP endpoint ("/sample" on 127.0.0.1, a port the system
// picks) that answers with the next batch the tagging-service client tags, as one Cap'n Proto
// message in stream framing (a PackedFLX of the batch's records in order; not packed). With it
// an operator on the machine can see what tagging produced.
//
// Each request waits up to the client's sample wait for the next tagged batch; at most
// MAX_WAITING requests wait at once, more are answered 503 at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "metrics/logger.h"
#include "record/flx.h"
#include "runtime/log_limit.h"
#include "runtime/result.h"
#include "runtime/thread_annotations.h"
#include "tagging/line_limit.h"

namespace httplib {
class Server;
}

namespace flx::tagging {

// The hand-over of one packed batch to one waiting sample request, never waiting on the giving
// side: a batch offered while nobody waits is dropped.
class SampleHandOver {
 public:
  // Waits up to `timeout` for a batch; empty after the time-out or Close.
  std::string Wait(std::chrono::nanoseconds timeout);
  // Gives the bytes to the longest-waiting request; false when none waits.
  bool Offer(std::string bytes);
  // Whether a request waits now.
  bool Waiting() const { return waiting_.load() > 0; }
  // Wakes every waiter empty-handed; later waits return at once.
  void Close();

 private:
  struct Waiter {
    std::optional<std::string> bytes;
  };
  runtime::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Waiter*> waiters_ FLX_GUARDED_BY(mu_);  // a waiter's bytes are set under mu_ too
  std::atomic<int> waiting_{0};
  bool closed_ FLX_GUARDED_BY(mu_) = false;
};

// The stream-framed message of a batch: a PackedFLX holding copies of the records in order.
std::string PackSampleBatch(std::span<const record::FLX> flows);

class FlowSampleServer {
 public:
  static constexpr int MAX_WAITING = 4;

  FlowSampleServer(metrics::Logger& log, std::string logPrefix,
                   std::function<std::string()> sampleFunc);
  ~FlowSampleServer();

  // Listens on 127.0.0.1:0 and serves until Stop; the error says why it could not listen or
  // serve ("Error starting FlowSampleServer on 127.0.0.1:0: %s").
  runtime::Error Start();
  // Closes the server (also before or while Start runs).
  void Stop();
  // "127.0.0.1:port" once listening; "" before.
  std::string GetListenOn() const;

 private:
  metrics::Logger& log_;
  std::string logPrefix_;
  std::function<std::string()> sampleFunc_;
  mutable runtime::Mutex mu_;
  std::string listenOn_ FLX_GUARDED_BY(mu_);
  bool stopped_ FLX_GUARDED_BY(mu_) = false;
  std::unique_ptr<httplib::Server> httpServer_ FLX_GUARDED_BY(mu_);
  std::atomic<int> waiting_{0};
  std::atomic<bool> serving_{false};
  // An HTTP client decides how many requests come.
  runtime::LimitedLog refusedLines_{metrics::LineFuncOf(log_, runtime::Level::Warn), LINE_BURST};
};

}  // namespace flx::tagging
