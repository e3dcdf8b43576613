#include "standin/conn_queue.h"

#include <thread>

namespace flx::standin {

void ConnQueue::enqueue(std::function<void()> fn) {
  {
    runtime::UniqueLock lk(mu_);
    cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return running_ < max_; });
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    runtime::MutexLock lk(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void ConnQueue::shutdown() {
  runtime::UniqueLock lk(mu_);
  cv_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace flx::standin
