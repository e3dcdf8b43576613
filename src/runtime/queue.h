// The two queues every pipeline stage uses:
//   BlockingQueue<T>  bounded; Push waits while full (back-pressure).
//   DroppingQueue<T>  bounded; TryPush fails when full and counts the drop.
// Both can be closed (Push fails, Pop drains what is left and then reports the end) and can
// notify a Waker on every push, so one thread can wait on several queues at once.
// A queue of large items (bodies, batches) can be bounded in bytes too (SetByteBound): an item
// is taken while the queued bytes and its own stay within the bound, or when the queue is
// empty (so one item larger than the bound still passes, alone).
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "runtime/thread_annotations.h"

namespace flx::runtime {

// Lets one consumer sleep until any of several queues receives an item.
class Waker {
 public:
  void Notify() {
    {
      MutexLock lk(mu_);
      seq_++;
    }
    cv_.notify_all();
  }
  // The current sequence number; pass it to WaitFor to avoid missing a notify.
  uint64_t Seq() {
    MutexLock lk(mu_);
    return seq_;
  }
  // Waits until a Notify after `seen` or the time-out; true when notified.
  template <typename Rep, typename Period>
  bool WaitFor(uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    UniqueLock lk(mu_);
    return cv_.wait_for(lk.Native(), timeout, [&]() FLX_REQUIRES(mu_) { return seq_ != seen; });
  }
  // Waits until a Notify after `seen` or the stop token fires; true when notified.
  bool Wait(uint64_t seen, std::stop_token st) {
    UniqueLock lk(mu_);
    return cv_.wait(lk.Native(), st, [&]() FLX_REQUIRES(mu_) { return seq_ != seen; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ FLX_GUARDED_BY(mu_) = 0;
};

template <typename T>
class QueueBase {
 public:
  explicit QueueBase(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  QueueBase(const QueueBase&) = delete;
  QueueBase& operator=(const QueueBase&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const { return size_.load(std::memory_order_relaxed); }

  // How many bytes an item weighs for the byte bound.
  using Sizer = uint64_t (*)(const T&);
  // Bounds the queue in bytes as well as in items (0: no byte bound). Call before first use.
  void SetByteBound(uint64_t maxBytes, Sizer size) {
    MutexLock lk(mu_);
    maxBytes_ = size ? maxBytes : 0;
    sizer_ = size;
  }
  uint64_t MaxBytes() const {
    MutexLock lk(mu_);
    return maxBytes_;
  }
  // The bytes queued now (0 without a byte bound).
  uint64_t Bytes() const {
    MutexLock lk(mu_);
    return bytes_;
  }
  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }

  // Once this returns no push or close still notifies the waker set before: a consumer may
  // clear its waker and then let it go.
  void SetWaker(Waker* w) {
    UniqueLock lk(mu_);
    waker_ = w;
    // A notify that took the old waker before we did is still under way (it runs unlocked).
    while (notifying_.load(std::memory_order_acquire) > 0) {
      lk.unlock();
      sched_yield();
      lk.lock();
    }
  }
  // A push notifies the waker only once the queue holds at least n items (1, the default: every
  // push); a close always does. For a consumer that wakes on a timer anyway and need not be
  // woken for every small run.
  void SetWakerAt(size_t n) {
    MutexLock lk(mu_);
    wakeAt_ = n == 0 ? 1 : n;
  }

  // Closes the queue: pushes fail from now on; pops return what is left, then nullopt.
  void Close() {
    Waker* w;
    {
      MutexLock lk(mu_);
      closed_ = true;
      w = waker_;
      if (w) notifying_.fetch_add(1, std::memory_order_relaxed);
    }
    not_empty_.notify_all();
    not_empty_any_.notify_all();
    not_full_.notify_all();
    not_full_any_.notify_all();
    if (w) notified(w);
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    UniqueLock lk(mu_);
    not_empty_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return takeLocked(lk);
  }

  // Waits for an item or until the stop token is triggered.
  std::optional<T> Pop(std::stop_token st) {
    UniqueLock lk(mu_);
    std::condition_variable_any& cv = not_empty_any_;
    cv.wait(lk.Native(), st, [&]() FLX_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return takeLocked(lk);
  }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    UniqueLock lk(mu_);
    not_empty_.wait_for(lk.Native(), timeout,
                        [&]() FLX_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return takeLocked(lk);
  }

  std::optional<T> TryPop() {
    UniqueLock lk(mu_);
    return takeLocked(lk);
  }

  // Moves up to max items into out without waiting; returns how many.
  size_t TryPopMany(std::vector<T>& out, size_t max) {
    UniqueLock lk(mu_);
    return takeRun(lk, out, max);
  }

  // Waits for at least one item, then moves up to max into out; 0 once closed and empty. One
  // wake-up serves a whole run of items, which keeps a busy pipeline off the futex.
  size_t PopMany(std::vector<T>& out, size_t max) {
    UniqueLock lk(mu_);
    not_empty_.wait(lk.Native(), [&]() FLX_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return takeRun(lk, out, max);
  }

  // True when closed and drained.
  bool Done() const {
    MutexLock lk(mu_);
    return closed_ && items_.empty();
  }

 protected:
  // Queues v without waiting and wakes the readers; false (v left as it was) when the queue is
  // closed or full.
  bool tryPush(T& v) {
    UniqueLock lk(mu_);
    if (closed_ || !fitsLocked(v)) return false;
    addLocked(std::move(v));
    pushedLocked(lk);
    return true;
  }
  // Queues items[0..n) while there is room, without waiting, waking the readers once; returns n
  // (0 when closed). The first n items are moved from, the others left as they were.
  size_t tryPushMany(std::vector<T>& items) {
    UniqueLock lk(mu_);
    const size_t n = pushFittingLocked(items);
    if (n > 0) pushedLocked(lk);
    return n;
  }
  // Moves up to max items into out and unlocks. Then one waiting writer gets the room, and when
  // items are left another reader is woken to take them (it passes the wake-up on in turn).
  // Waking every reader for every run costs a futex storm when several consumers share a queue.
  size_t takeRun(UniqueLock& lk, std::vector<T>& out, size_t max) FLX_RELEASE(mu_) {
    size_t n = 0;
    while (n < max && !items_.empty()) {
      releaseLocked(items_.front());
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      n++;
    }
    size_.store(items_.size(), std::memory_order_relaxed);
    bool more = !items_.empty();
    unlock(lk);
    if (n == 0) return 0;
    passRoomOn();
    if (more) {
      not_empty_.notify_one();
      not_empty_any_.notify_one();
    }
    return n;
  }
  std::optional<T> takeLocked(UniqueLock& lk) FLX_RELEASE(mu_) {
    if (items_.empty()) {
      unlock(lk);
      return std::nullopt;
    }
    releaseLocked(items_.front());
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    unlock(lk);
    not_full_.notify_one();
    not_full_any_.notify_one();
    return v;
  }
  // Whether v may be queued now (count and bytes); the caller holds mu_.
  bool fitsLocked(const T& v) const FLX_REQUIRES(mu_) {
    if (items_.size() >= cap_) return false;
    return maxBytes_ == 0 || bytes_ == 0 || bytes_ + sizer_(v) <= maxBytes_;
  }
  // Queues v; the caller has checked fitsLocked and holds mu_.
  void addLocked(T&& v) FLX_REQUIRES(mu_) {
    if (maxBytes_ != 0) bytes_ += sizer_(v);
    items_.push_back(std::move(v));
  }
  void releaseLocked(const T& v) FLX_REQUIRES(mu_) {
    if (maxBytes_ != 0) bytes_ -= std::min(bytes_, sizer_(v));
  }
  // Queues items[0..n) while the queue is open and they fit, without waiting, and returns n; the
  // first n items are moved from. The caller wakes the readers (pushedLocked) when n > 0.
  size_t pushFittingLocked(std::vector<T>& items) FLX_REQUIRES(mu_) {
    size_t n = 0;
    if (!closed_) {
      while (n < items.size() && fitsLocked(items[n])) addLocked(std::move(items[n++]));
    }
    return n;
  }
  void pushedLocked(UniqueLock& lk) FLX_RELEASE(mu_) {
    size_.store(items_.size(), std::memory_order_relaxed);
    bool room = items_.size() < cap_ && (maxBytes_ == 0 || bytes_ < maxBytes_);
    Waker* w = items_.size() >= wakeAt_ ? waker_ : nullptr;
    if (w) notifying_.fetch_add(1, std::memory_order_relaxed);  // under the lock: SetWaker sees it
    unlock(lk);
    not_empty_.notify_one();
    not_empty_any_.notify_one();
    if (room) passRoomOn();
    if (w) notified(w);
  }
  void notified(Waker* w) {
    w->Notify();
    notifying_.fetch_sub(1, std::memory_order_release);
  }
  // Wakes one waiting writer. A writer that leaves room behind wakes the next in turn, so that
  // one wake-up per taken run still serves every writer.
  void passRoomOn() {
    not_full_.notify_one();
    not_full_any_.notify_one();
  }
  // Unlocks lk, which holds mu_: the analysis does not know what a lock handed in holds.
  void unlock(UniqueLock& lk) FLX_RELEASE(mu_) FLX_NO_THREAD_SAFETY_ANALYSIS { lk.unlock(); }

  const size_t cap_;
  mutable Mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable_any not_empty_any_;
  std::condition_variable not_full_;
  std::condition_variable_any not_full_any_;
  std::deque<T> items_ FLX_GUARDED_BY(mu_);
  std::atomic<size_t> size_{0};
  bool closed_ FLX_GUARDED_BY(mu_) = false;
  Waker* waker_ FLX_GUARDED_BY(mu_) = nullptr;
  std::atomic<int> notifying_{0};  // notifies of a waker taken under the lock, not yet done
  size_t wakeAt_ FLX_GUARDED_BY(mu_) = 1;
  uint64_t maxBytes_ FLX_GUARDED_BY(mu_) = 0, bytes_ FLX_GUARDED_BY(mu_) = 0;
  Sizer sizer_ FLX_GUARDED_BY(mu_) = nullptr;
};

// Bounded queue whose writer waits while it is full.
template <typename T>
class BlockingQueue : public QueueBase<T> {
 public:
  using QueueBase<T>::QueueBase;

  // Waits for room; false when the queue is (or becomes) closed.
  bool Push(T v) {
    UniqueLock lk(this->mu_);
    this->not_full_.wait(lk.Native(), [&]() FLX_REQUIRES(this->mu_) {
      return this->fitsLocked(v) || this->closed_;
    });
    if (this->closed_) return false;
    this->addLocked(std::move(v));
    this->pushedLocked(lk);
    return true;
  }

  // Waits for room until the stop token fires; false when stopped or closed.
  bool Push(T v, std::stop_token st) {
    UniqueLock lk(this->mu_);
    this->not_full_any_.wait(lk.Native(), st, [&]() FLX_REQUIRES(this->mu_) {
      return this->fitsLocked(v) || this->closed_;
    });
    if (this->closed_ || !this->fitsLocked(v)) return false;
    this->addLocked(std::move(v));
    this->pushedLocked(lk);
    return true;
  }

  // Pushes every item of `items` in order, waiting for room as often as needed, and wakes the
  // readers once per run instead of once per item. Clears `items`; false when the queue is (or
  // becomes) closed, in which case the items not yet queued are dropped.
  bool PushMany(std::vector<T>& items) {
    size_t i = 0;
    bool ok = true;
    while (i < items.size()) {
      UniqueLock lk(this->mu_);
      this->not_full_.wait(lk.Native(), [&]() FLX_REQUIRES(this->mu_) {
        return this->fitsLocked(items[i]) || this->closed_;
      });
      if (this->closed_) {
        ok = false;
        break;
      }
      while (i < items.size() && this->fitsLocked(items[i])) {
        this->addLocked(std::move(items[i++]));
      }
      // One reader is enough: a reader that leaves items behind wakes the next one.
      this->pushedLocked(lk);
    }
    items.clear();
    return ok;
  }

  bool TryPush(T v) { return this->tryPush(v); }

  // Queues items[0..n) in order and without waiting while there is room, waking the readers
  // once, and returns n (0 when closed). `items` keeps its size: the first n are moved from, the
  // items from n on are left as they were; the caller clears it. Same as DroppingQueue's.
  size_t TryPushMany(std::vector<T>& items) { return this->tryPushMany(items); }
};

// Bounded queue that refuses an item when full and counts it.
template <typename T>
class DroppingQueue : public QueueBase<T> {
 public:
  using QueueBase<T>::QueueBase;

  // False (and one more drop counted) when full or closed.
  bool TryPush(T v) {
    if (this->tryPush(v)) return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // As BlockingQueue's TryPushMany: queues items[0..n) while there is room and returns n;
  // `items` keeps its size, the items from n on left as they were, each counted as a drop.
  size_t TryPushMany(std::vector<T>& items) {
    const size_t n = this->tryPushMany(items);
    dropped_.fetch_add(items.size() - n, std::memory_order_relaxed);
    return n;
  }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace flx::runtime
