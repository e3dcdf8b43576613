#include "standin/conn_queue.h"

#include <thread>

namespace flx::standin {

void ConnQueue::enqueue(std::function<void()> fn) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < max_; });
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void ConnQueue::shutdown() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace flx::standin
