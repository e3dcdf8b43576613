// Limits how many batches a tagging-service client tags at once (its maximum is 5): a caller
// takes a place with Increment and gives it back with Decrement.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/thread_annotations.h"

namespace flx::tagging {

class ThrottleCounter {
 public:
  explicit ThrottleCounter(uint32_t max) : max_(max) {}

  // (the new count, true) when a place was free; (the count, false) unchanged otherwise.
  std::pair<uint32_t, bool> Increment() {
    runtime::MutexLock lk(lock_);
    if (current_ < max_) return {++current_, true};
    return {current_, false};
  }
  // (the new count, true) when a place was held; (0, false) at 0.
  std::pair<uint32_t, bool> Decrement() {
    runtime::MutexLock lk(lock_);
    if (current_ > 0) return {--current_, true};
    return {0, false};
  }
  uint32_t Value() const {
    runtime::MutexLock lk(lock_);
    return current_;
  }
  uint32_t Max() const { return max_; }

 private:
  mutable runtime::Mutex lock_;
  const uint32_t max_;
  uint32_t current_ FLX_GUARDED_BY(lock_) = 0;
};

}  // namespace flx::tagging
