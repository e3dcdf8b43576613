// A task queue for the stand-in's HTTP server that gives every connection its own thread, so
// that a thousand clients holding keep-alive connections are all served (a fixed pool of a few
// threads serves only as many clients as it has threads and leaves the rest waiting).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>

#include "runtime/thread_annotations.h"

namespace flx::standin {

class ConnQueue : public httplib::TaskQueue {
 public:
  // At most `max` connections served at once; a further one waits for a free place.
  explicit ConnQueue(size_t max) : max_(max) {}
  ~ConnQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override FLX_EXCLUDES(mu_);
  // Waits until every connection's thread has ended.
  void shutdown() override FLX_EXCLUDES(mu_);

 private:
  const size_t max_;
  runtime::Mutex mu_;
  std::condition_variable cv_;
  size_t running_ FLX_GUARDED_BY(mu_) = 0;
};

}  // namespace flx::standin
