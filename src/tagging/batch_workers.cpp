#include "tagging/batch_workers.h"

#include <algorithm>
#include <atomic>

namespace flx::tagging {

struct BatchWorkers::Job {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t n = 0, chunk = 1, chunks = 0;
  std::atomic<size_t> next{0};  // the next chunk to hand out
  runtime::Mutex mu;
  std::condition_variable cv;
  size_t done FLX_GUARDED_BY(mu) = 0;  // chunks finished
};

BatchWorkers::BatchWorkers(int threads) {
  const int count = std::max(threads, 1);
  threads_.reserve(size_t(count));
  for (int i = 0; i < count; i++) threads_.emplace_back([this] { loop(); });
}

BatchWorkers::~BatchWorkers() {
  {
    runtime::MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int BatchWorkers::DefaultSize() {
  return std::max(1, int(std::thread::hardware_concurrency() / 2));
}

BatchWorkers& BatchWorkers::Shared() {
  // Never destroyed: batch writers may still run while the process exits.
  static BatchWorkers* pool = new BatchWorkers(DefaultSize());
  return *pool;
}

// Runs the job's next chunk; false when every chunk has been handed out.
bool BatchWorkers::runOne(Job& job) {
  const size_t c = job.next.fetch_add(1);
  if (c >= job.chunks) return false;
  const size_t begin = c * job.chunk;
  (*job.fn)(begin, std::min(job.n, begin + job.chunk));
  bool last;
  {
    runtime::MutexLock lk(job.mu);
    last = ++job.done == job.chunks;
  }
  if (last) job.cv.notify_all();
  return true;
}

void BatchWorkers::loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      runtime::UniqueLock lk(mu_);
      cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      job = jobs_.front();
      // A job whose chunks are all handed out leaves the queue; its callers wait for the rest.
      if (job->next.load() >= job->chunks) {
        jobs_.pop_front();
        continue;
      }
    }
    while (runOne(*job)) {
    }
  }
}

void BatchWorkers::ForEachChunk(size_t n, size_t chunk,
                                const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  chunk = std::max<size_t>(chunk, 1);
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  job->chunk = chunk;
  job->chunks = (n + chunk - 1) / chunk;
  if (job->chunks > 1) {
    {
      runtime::MutexLock lk(mu_);
      jobs_.push_back(job);
    }
    cv_.notify_all();
  }
  while (runOne(*job)) {
  }
  runtime::UniqueLock lk(job->mu);
  job->cv.wait(lk.Native(), [&]() FLX_REQUIRES(job->mu) { return job->done == job->chunks; });
  // The job may still sit in the queue (all handed out): the next worker to look drops it.
}

}  // namespace flx::tagging
