// A reader-writer lock that clang's thread-safety analysis knows, for the proxy's state that many
// threads read and few change (the forwarder's senders, a delivery's destination): data it
// guards is FLX_GUARDED_BY it, read under a ReaderLock and changed under a WriterLock, and a
// helper that reads it with the lock held is FLX_REQUIRES_SHARED. std::shared_mutex carries no
// annotations, as std::mutex does not (runtime::Mutex is the exclusive kind).
#pragma once

#include <shared_mutex>

#include "runtime/thread_annotations.h"

#define FLX_ACQUIRE_SHARED(...) FLX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FLX_RELEASE_SHARED(...) FLX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define FLX_RELEASE_GENERIC(...) FLX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define FLX_REQUIRES_SHARED(...) FLX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

namespace flx::proxy {

// A std::shared_mutex the analysis knows as a lock, held shared or exclusive.
class FLX_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() FLX_ACQUIRE() { mu_.lock(); }
  void unlock() FLX_RELEASE() { mu_.unlock(); }
  void lock_shared() FLX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() FLX_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope (as std::shared_lock).
class FLX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FLX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() FLX_RELEASE_GENERIC() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope unless unlocked (as std::unique_lock over it).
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

}  // namespace flx::proxy
