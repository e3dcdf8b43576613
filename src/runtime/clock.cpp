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
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_callback wake(st, [&] {
      {
        std::lock_guard lk(mu);
        stopped = true;
      }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_until(lk, when, [&] { return stopped; });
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
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint when, std::stop_token st) {
  std::unique_lock lk(mu_);
  sleepers_++;
  cv_.notify_all();
  bool reached = cv_.wait(lk, st, [&] { return now_ >= when; });
  sleepers_--;
  cv_.notify_all();
  return reached && !st.stop_requested();
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace flx::runtime
