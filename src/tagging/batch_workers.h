// The fixed pool of worker threads that the batch path of every tagging-service client shares:
// the AS fill and the server-tag application of every batch run their record positions on it,
// so no batch starts threads of its own. Half the processors, at least 1 (BatchWorkers::Shared);
// tests and benchmarks may build pools of their own size.
//
// ForEachChunk hands out [0, n) in chunks of consecutive positions; every chunk runs exactly
// once, on one of the pool's threads or on the calling thread (which works on its own job
// rather than only waiting, so a job always progresses even when the pool is busy with other
// batches). Any number of callers may run jobs at once; chunks of concurrent jobs interleave.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread_annotations.h"

namespace flx::tagging {

class BatchWorkers {
 public:
  // Positions handed out at a time.
  static constexpr size_t DEFAULT_CHUNK = 64;

  // threads below 1 count as 1.
  explicit BatchWorkers(int threads);
  ~BatchWorkers();  // lets running chunks finish, then joins
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // The process's pool: half the processors, at least 1, started at the first call.
  static BatchWorkers& Shared();
  // Half the processors, at least 1.
  static int DefaultSize();

  int Size() const { return int(threads_.size()); }

  // Calls fn(begin, end) for every chunk of at most `chunk` positions of [0, n) and returns when
  // all have returned. fn must not throw; chunks run concurrently with each other.
  void ForEachChunk(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);
  void ForEachChunk(size_t n, const std::function<void(size_t, size_t)>& fn) {
    ForEachChunk(n, DEFAULT_CHUNK, fn);
  }

 private:
  struct Job;
  static bool runOne(Job& job);
  void loop();

  runtime::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_ FLX_GUARDED_BY(mu_);
  bool stopping_ FLX_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace flx::tagging
