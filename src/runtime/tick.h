// Tickers for periodic jobs.
//
//   JitterTicker   first tick after a random part of the period (a window of percentages the
//                  user gives), then every period; spreads the jobs of many processes.
//   AlignedTicker  first tick at a time the user computes (a wall-clock boundary), then every
//                  interval.
//
// Ticks arrive on `C`, each as its scheduled time. A reader that falls behind finds at most three
// ticks waiting (the one in the queue, the one the ticker holds, the one its interval source
// kept); the rest are dropped and the schedule stays on whole periods from the first tick. Stop
// ends the task at once, wherever it waits, and joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/thread_annotations.h"

namespace flx::runtime {

// The read side of a ticker: holds at most three ticks (the one a reader finds first, the one
// behind it and the one the interval source kept); ticks falling due beyond that are dropped.
// Every read first accounts for the ticks that have fallen due on the ticker's clock, so what a
// reader finds depends only on the clock's time at the read.
class TickQueue {
 public:
  std::optional<TimePoint> TryPop();
  // Waits for a tick or until the stop token fires.
  std::optional<TimePoint> Pop(std::stop_token st);
  // Waits for a tick at most `timeout` of real time.
  std::optional<TimePoint> PopFor(Duration timeout);
  size_t Size();
  // Notified whenever a tick arrives, so one thread can wait on several sources.
  void SetWaker(Waker* w);
  // The time the next tick falls due on the ticker's clock (in the past when one is waiting).
  TimePoint NextDue();

 private:
  friend class Ticker;
  static constexpr size_t DEPTH = 3;

  // Adds the ticks due by the clock's time; notifies when one arrived.
  void catchUpLocked() FLX_REQUIRES(mu_);
  std::optional<TimePoint> takeLocked() FLX_REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  Clock* clock_ FLX_GUARDED_BY(mu_) = nullptr;
  Waker* waker_ FLX_GUARDED_BY(mu_) = nullptr;
  TimePoint next_ FLX_GUARDED_BY(mu_);  // the next tick of the schedule
  Duration period_ FLX_GUARDED_BY(mu_){1};
  TimePoint ticks_[DEPTH] FLX_GUARDED_BY(mu_);
  size_t count_ FLX_GUARDED_BY(mu_) = 0;
  bool stopped_ FLX_GUARDED_BY(mu_) = false;
};

// The common part: the tick queue and the task that wakes readers when a tick falls due.
class Ticker {
 public:
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  virtual ~Ticker();

  // Ends the ticker: no tick arrives after it returns (those already waiting stay readable).
  // Safe to call from any thread and more than once.
  void Stop() FLX_EXCLUDES(stop_mu_);

  TickQueue C;

 protected:
  Ticker() = default;
  // Starts the schedule: first tick at `first`, then every `period`; with `task` false no task
  // wakes the readers (they read by NextDue).
  void start(Clock& clock, TimePoint first, Duration period, bool task = true);

 private:
  void run(std::stop_token st);

  Mutex stop_mu_;
  std::jthread task_ FLX_GUARDED_BY(stop_mu_);
};

class JitterTicker : public Ticker {
 public:
  // The delay of the first tick (for inspection).
  Duration Jitter() const { return jitter_; }

 private:
  friend std::unique_ptr<JitterTicker> NewJitterTicker(Duration, uint32_t, uint32_t, Clock&,
                                                       Random&);
  friend std::unique_ptr<JitterTicker> NewPolledJitterTicker(Duration, uint32_t, uint32_t, Random&);
  JitterTicker() = default;
  Duration jitter_{0};
};

class AlignedTicker : public Ticker {
 private:
  friend std::unique_ptr<AlignedTicker> NewFixedTimer(TimePoint, Duration, Clock&);
  AlignedTicker() = default;
};

// As NewJitterTicker, but on the system clock and without a task of its own: nothing wakes a
// reader when a tick falls due, so its one reader must read (TryPop) no later than NextDue of its
// queue, for instance by waiting with that deadline. Pop and PopFor must not be used. An idle
// process then wakes once a tick, in its reader, instead of twice (the ticker's task and the
// reader it notifies).
std::unique_ptr<JitterTicker> NewPolledJitterTicker(Duration d, uint32_t windowStart,
                                                    uint32_t windowEnd,
                                                    Random& rng = ProcessRandom());
// A running jittered ticker with period d whose first tick comes in
// [d * windowStart %, d * windowEnd %) after the call (exactly d * windowStart % when the bounds
// are equal). A period not above zero or windowStart above windowEnd is a programming error: the
// process stops with a message.
std::unique_ptr<JitterTicker> NewJitterTicker(Duration d, uint32_t windowStart, uint32_t windowEnd,
                                              Clock& clock = SystemClock(),
                                              Random& rng = ProcessRandom());

// A running timer whose first tick comes at `start` (at once when it is not in the future) and
// then every `interval`, counted from the first tick. A non-positive interval is a programming
// error.
std::unique_ptr<AlignedTicker> NewFixedTimer(TimePoint start, Duration interval,
                                             Clock& clock = SystemClock());

}  // namespace flx::runtime
