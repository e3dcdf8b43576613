// A read-write lock that prefers writers: once a writer waits, no new reader gets in, so a steady
// flow of readers cannot starve it. A writer that takes the lock again and again (an update in
// steps) lets the waiting readers in between (LetWaitingReadersIn), so it cannot starve them.
// A task must not take the read lock while it already holds it (behind a waiting writer the
// second read lock would wait for ever).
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
    waitingReaders_++;
    cv_.wait(l, [this] { return !writing_ && waitingWriters_ == 0; });
    waitingReaders_--;
    readers_++;
    if (waitingReaders_ == 0) cv_.notify_all();  // a writer may wait for the readers to get in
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

  // For a writer between two holds of the lock (not holding it): waits until the readers that
  // were waiting have got in, at most `bound`, so that back-to-back holds do not keep them out.
  template <typename Duration>
  void LetWaitingReadersIn(Duration bound) {
    std::unique_lock l(m_);
    cv_.wait_for(l, bound, [this] { return waitingReaders_ == 0; });
  }

  // Writers and readers waiting for the lock (for tests).
  int WaitingWriters() {
    std::lock_guard l(m_);
    return waitingWriters_;
  }
  int WaitingReaders() {
    std::lock_guard l(m_);
    return waitingReaders_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingReaders_ = 0;
  int waitingWriters_ = 0;
  bool writing_ = false;
};

}  // namespace flx::tagging
