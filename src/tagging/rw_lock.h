// A read-write lock that prefers writers: once a writer waits, no new reader gets in, so a steady
// flow of readers cannot starve it. A task must not take the read lock while it already holds it
// (behind a waiting writer the second read lock would wait for ever).
#pragma once

#include <condition_variable>
#include <mutex>

namespace flx::tagging {

class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock l(m_);
    waitingWriters_++;
    cv_.wait(l, [this] { return !writing_ && readers_ == 0; });
    waitingWriters_--;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writing_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return !writing_ && waitingWriters_ == 0; });
    readers_++;
  }
  // The read lock when no writer holds or waits for the lock.
  bool try_lock_shared() {
    std::lock_guard l(m_);
    if (writing_ || waitingWriters_ > 0) return false;
    readers_++;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

  // Writers waiting for the lock (for tests).
  int WaitingWriters() {
    std::lock_guard l(m_);
    return waitingWriters_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writing_ = false;
};

}  // namespace flx::tagging
