#include "runtime/clock.h"

#include <thread>

namespace flx::runtime {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // A plain condition variable woken by a stop callback: unlike the stop-token wait of
  // condition_variable_any it allocates nothing, so a thread asleep here at exit holds no heap
  // memory that a leak check could report.
  bool SleepUntil(TimePoint when, std::stop_token st) override {
    struct {
      Mutex mu;
      bool stopped FLX_GUARDED_BY(mu) = false;
    } s;
    std::condition_variable cv;
    std::stop_callback wake(st, [&] {
      {
        MutexLock lk(s.mu);
        s.stopped = true;
      }
      cv.notify_all();
    });
    UniqueLock lk(s.mu);
    cv.wait_until(lk.Native(), when, [&]() FLX_REQUIRES(s.mu) { return s.stopped; });
    return !st.stop_requested();
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();  // never destroyed: threads may sleep on it at exit
  return *c;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint when, std::stop_token st) {
  UniqueLock lk(mu_);
  sleepers_++;
  cv_.notify_all();
  bool reached = cv_.wait(lk.Native(), st, [&]() FLX_REQUIRES(mu_) { return now_ >= when; });
  sleepers_--;
  cv_.notify_all();
  return reached && !st.stop_requested();
}

void ManualClock::Advance(Duration d) {
  {
    MutexLock lk(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  {
    MutexLock lk(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  MutexLock lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  UniqueLock lk(mu_);
  return cv_.wait_for(lk.Native(), timeout, [&]() FLX_REQUIRES(mu_) { return sleepers_ >= n; });
}

}  // namespace flx::runtime
