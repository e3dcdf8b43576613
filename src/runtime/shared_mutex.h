// A std::shared_mutex that the thread-safety analysis knows as a lock readers may share.
//
// Data it guards is marked FLX_GUARDED_BY(mu_) as for a Mutex: reading it needs the lock held
// shared at least (ReaderLock), writing it needs it held alone (WriterLock). A helper that only
// reads under the caller's lock is marked FLX_REQUIRES_SHARED(mu_). For data read on every
// record by several threads and changed seldom (tables reloaded now and then).
#pragma once

#include <shared_mutex>

#include "runtime/thread_annotations.h"

namespace flx::runtime {

class FLX_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() FLX_ACQUIRE() { mu_.lock(); }
  void unlock() FLX_RELEASE() { mu_.unlock(); }
  void lock_shared() FLX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() FLX_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone for its scope unless unlocked (as std::unique_lock).
class FLX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) FLX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() FLX_RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Lets the lock go for a while (a long wait that needs none), and takes it again.
  void unlock() FLX_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() FLX_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared with other readers for its scope (as std::shared_lock).
class FLX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FLX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() FLX_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace flx::runtime
