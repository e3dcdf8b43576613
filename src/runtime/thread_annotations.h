// Clang's thread-safety annotations (-Wthread-safety) and a mutex that carries them.
//
// Data a mutex guards is marked FLX_GUARDED_BY(mu_); a helper that must be called with the lock
// held FLX_REQUIRES(mu_), one that takes it itself FLX_EXCLUDES(mu_). The analysis then checks at
// compile time that every access holds the lock. The standard library's std::mutex carries no
// annotations here, so guarded data uses runtime::Mutex with MutexLock (a lock_guard) or
// UniqueLock (a unique_lock that can be unlocked and locked again and lends its std::unique_lock
// to condition variables). A condition variable's predicate runs with the lock held: write it as
// a lambda marked FLX_REQUIRES(mu_). Other compilers see empty macros.
#pragma once

#include <mutex>

#if defined(__clang__)
#define FLX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FLX_THREAD_ANNOTATION(x)
#endif

#define FLX_CAPABILITY(x) FLX_THREAD_ANNOTATION(capability(x))
#define FLX_SCOPED_CAPABILITY FLX_THREAD_ANNOTATION(scoped_lockable)
#define FLX_GUARDED_BY(x) FLX_THREAD_ANNOTATION(guarded_by(x))
#define FLX_PT_GUARDED_BY(x) FLX_THREAD_ANNOTATION(pt_guarded_by(x))
#define FLX_REQUIRES(...) FLX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FLX_EXCLUDES(...) FLX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FLX_ACQUIRE(...) FLX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FLX_RELEASE(...) FLX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FLX_TRY_ACQUIRE(...) FLX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FLX_REQUIRES_SHARED(...) FLX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define FLX_ACQUIRE_SHARED(...) FLX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FLX_RELEASE_SHARED(...) FLX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define FLX_TRY_ACQUIRE_SHARED(...) \
  FLX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define FLX_RETURN_CAPABILITY(x) FLX_THREAD_ANNOTATION(lock_returned(x))
#define FLX_NO_THREAD_SAFETY_ANALYSIS FLX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace flx::runtime {

// A std::mutex the analysis knows as a lock.
class FLX_CAPABILITY("mutex") Mutex {
 public:
  void lock() FLX_ACQUIRE() { mu_.lock(); }
  void unlock() FLX_RELEASE() { mu_.unlock(); }
  bool try_lock() FLX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope (as std::lock_guard).
class FLX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FLX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() FLX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope unless unlocked (as std::unique_lock); Native() is what a
// condition variable waits on.
class FLX_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) FLX_ACQUIRE(mu) : lk_(mu.mu_) {}
  ~UniqueLock() FLX_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() FLX_ACQUIRE() { lk_.lock(); }
  void unlock() FLX_RELEASE() { lk_.unlock(); }
  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace flx::runtime
