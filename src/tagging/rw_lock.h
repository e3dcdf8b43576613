// Read-write locks the thread-safety analysis knows, and the holders that take them for a scope.
//
// WriterPreferringLock prefers writers: once a writer waits, no new reader gets in, so a steady
// flow of readers cannot starve it. A writer that takes the lock again and again (an update in
// steps) lets the waiting readers in between (LetWaitingReadersIn), so it cannot starve them.
// A task must not take the read lock while it already holds it (behind a waiting writer the
// second read lock would wait for ever): the analysis refuses a second acquire in one function,
// and the callers of a function marked FLX_EXCLUDES(lock) that hold it.
// Held through runtime::ReaderLock and runtime::WriterLock (runtime/shared_mutex.h), as
// runtime::SharedMutex is, which serves where a writer need not be preferred.
#pragma once

#include <condition_variable>

#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"

namespace flx::tagging {

class FLX_CAPABILITY("mutex") WriterPreferringLock {
 public:
  void lock() FLX_ACQUIRE() {
    runtime::UniqueLock l(m_);
    waitingWriters_++;
    cv_.wait(l.Native(), [this]() FLX_REQUIRES(m_) { return !writing_ && readers_ == 0; });
    waitingWriters_--;
    writing_ = true;
  }
  void unlock() FLX_RELEASE() {
    {
      runtime::MutexLock l(m_);
      writing_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() FLX_ACQUIRE_SHARED() {
    runtime::UniqueLock l(m_);
    waitingReaders_++;
    cv_.wait(l.Native(), [this]() FLX_REQUIRES(m_) { return !writing_ && waitingWriters_ == 0; });
    waitingReaders_--;
    readers_++;
    if (waitingReaders_ == 0) cv_.notify_all();  // a writer may wait for the readers to get in
  }
  // The read lock when no writer holds or waits for the lock.
  bool try_lock_shared() FLX_TRY_ACQUIRE_SHARED(true) {
    runtime::MutexLock l(m_);
    if (writing_ || waitingWriters_ > 0) return false;
    readers_++;
    return true;
  }
  void unlock_shared() FLX_RELEASE_SHARED() {
    bool last;
    {
      runtime::MutexLock l(m_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

  // For a writer between two holds of the lock (not holding it): waits until the readers that
  // were waiting have got in, at most `bound`, so that back-to-back holds do not keep them out.
  template <typename Duration>
  void LetWaitingReadersIn(Duration bound) FLX_EXCLUDES(this) {
    runtime::UniqueLock l(m_);
    cv_.wait_for(l.Native(), bound, [this]() FLX_REQUIRES(m_) { return waitingReaders_ == 0; });
  }

  // Writers and readers waiting for the lock (for tests).
  int WaitingWriters() {
    runtime::MutexLock l(m_);
    return waitingWriters_;
  }
  int WaitingReaders() {
    runtime::MutexLock l(m_);
    return waitingReaders_;
  }

 private:
  runtime::Mutex m_;
  std::condition_variable cv_;
  int readers_ FLX_GUARDED_BY(m_) = 0;
  int waitingReaders_ FLX_GUARDED_BY(m_) = 0;
  int waitingWriters_ FLX_GUARDED_BY(m_) = 0;
  bool writing_ FLX_GUARDED_BY(m_) = false;
};

}  // namespace flx::tagging
