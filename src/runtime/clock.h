// An injectable clock. Components that wait for periods (tickers, watchdogs, limiters) take a
// Clock so that tests drive time with ManualClock and never sleep for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "runtime/thread_annotations.h"

namespace flx::runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps until `when` or until the stop token fires; false when stopped early.
  virtual bool SleepUntil(TimePoint when, std::stop_token st) = 0;
  bool SleepFor(Duration d, std::stop_token st) { return SleepUntil(Now() + d, st); }
};

// The wall clock of the process.
Clock& SystemClock();

// A clock that moves only when the test calls Advance.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  bool SleepUntil(TimePoint when, std::stop_token st) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // How many threads are sleeping on this clock now.
  int Sleepers() const;
  // Waits (really, up to `timeout`) until at least n threads sleep on the clock; for tests that
  // must know a component has reached its wait before advancing time.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_ FLX_GUARDED_BY(mu_);
  int sleepers_ FLX_GUARDED_BY(mu_) = 0;
};

}  // namespace flx::runtime
