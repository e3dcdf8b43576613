#include "runtime/tick.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "runtime/logger.h"

namespace flx::runtime {

namespace {

[[noreturn]] void programmingError(std::string_view msg) {
  fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  fflush(stderr);
  DefaultLogger().Panicf(LOG_PREFIX, "%s", msg);
  DrainFor(std::chrono::seconds(1));
  std::abort();
}

// period * percent / 100 in nanoseconds, truncating, saturated to the 64-bit range.
int64_t percentOf(Duration period, uint32_t percent) {
  __int128 v = static_cast<__int128>(period.count()) * percent / 100;
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v > hi ? hi : v);
}

}  // namespace

void TickQueue::catchUpLocked() {
  if (stopped_ || clock_ == nullptr) return;
  const TimePoint now = clock_->Now();
  if (now < next_) return;
  const int64_t due = (now - next_) / period_ + 1;
  const size_t before = count_;
  for (int64_t i = 0; i < due && count_ < DEPTH; i++) ticks_[count_++] = next_ + i * period_;
  next_ += due * period_;
  if (count_ > before) {
    cv_.notify_all();
    if (waker_) waker_->Notify();
  }
}

std::optional<TimePoint> TickQueue::takeLocked() {
  if (count_ == 0) return std::nullopt;
  TimePoint t = ticks_[0];
  for (size_t i = 1; i < count_; i++) ticks_[i - 1] = ticks_[i];
  count_--;
  return t;
}

std::optional<TimePoint> TickQueue::TryPop() {
  MutexLock lk(mu_);
  catchUpLocked();
  return takeLocked();
}

std::optional<TimePoint> TickQueue::Pop(std::stop_token st) {
  UniqueLock lk(mu_);
  catchUpLocked();
  cv_.wait(lk.Native(), st, [&]() FLX_REQUIRES(mu_) { return count_ > 0; });
  return takeLocked();
}

std::optional<TimePoint> TickQueue::PopFor(Duration timeout) {
  UniqueLock lk(mu_);
  catchUpLocked();
  cv_.wait_for(lk.Native(), timeout, [&]() FLX_REQUIRES(mu_) { return count_ > 0; });
  return takeLocked();
}

size_t TickQueue::Size() {
  MutexLock lk(mu_);
  catchUpLocked();
  return count_;
}

TimePoint TickQueue::NextDue() {
  MutexLock lk(mu_);
  catchUpLocked();
  // A tick already waiting is due now.
  return count_ > 0 || clock_ == nullptr ? TimePoint::min() : next_;
}

void TickQueue::SetWaker(Waker* w) {
  MutexLock lk(mu_);
  waker_ = w;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  MutexLock lk(stop_mu_);
  {
    MutexLock qlk(C.mu_);
    C.stopped_ = true;
  }
  if (!task_.joinable()) return;
  task_.request_stop();
  if (task_.get_id() == std::this_thread::get_id()) {
    task_.detach();
    return;
  }
  task_.join();
}

void Ticker::start(Clock& clock, TimePoint first, Duration period, bool task) {
  {
    MutexLock lk(C.mu_);
    C.clock_ = &clock;
    C.next_ = first;
    C.period_ = period;
  }
  if (!task) return;
  MutexLock lk(stop_mu_);
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

// Sleeps until the next tick falls due and lets the queue take it in, which wakes the readers.
void Ticker::run(std::stop_token st) {
  for (;;) {
    TimePoint next;
    Clock* clock;
    {
      MutexLock lk(C.mu_);
      C.catchUpLocked();
      if (C.stopped_) return;
      next = C.next_;
      clock = C.clock_;
    }
    if (!clock->SleepUntil(next, st)) return;
  }
}

namespace {
Duration jitterOf(Duration d, uint32_t windowStart, uint32_t windowEnd, Random& rng) {
  if (d <= Duration::zero()) programmingError("non-positive interval for NewJitterTicker");
  if (windowStart > windowEnd) {
    programmingError("windowStart is bigger than windowEnd for NewJitterTicker");
  }
  const int64_t start = percentOf(d, windowStart);
  const int64_t end = percentOf(d, windowEnd);
  int64_t delay = start;
  if (end > start) delay += static_cast<int64_t>(rng.Uint64n(static_cast<uint64_t>(end - start)));
  return Duration(delay);
}
}  // namespace

std::unique_ptr<JitterTicker> NewJitterTicker(Duration d, uint32_t windowStart, uint32_t windowEnd,
                                              Clock& clock, Random& rng) {
  std::unique_ptr<JitterTicker> t(new JitterTicker());
  t->jitter_ = jitterOf(d, windowStart, windowEnd, rng);
  t->start(clock, clock.Now() + t->jitter_, d);
  return t;
}

std::unique_ptr<JitterTicker> NewPolledJitterTicker(Duration d, uint32_t windowStart,
                                                    uint32_t windowEnd, Random& rng) {
  std::unique_ptr<JitterTicker> t(new JitterTicker());
  t->jitter_ = jitterOf(d, windowStart, windowEnd, rng);
  Clock& clock = SystemClock();
  t->start(clock, clock.Now() + t->jitter_, d, false);
  return t;
}

std::unique_ptr<AlignedTicker> NewFixedTimer(TimePoint start, Duration interval, Clock& clock) {
  if (interval <= Duration::zero()) programmingError("non-positive interval for NewFixedTimer");
  const TimePoint now = clock.Now();
  std::unique_ptr<AlignedTicker> t(new AlignedTicker());
  t->start(clock, start > now ? start : now, interval);
  return t;
}

}  // namespace flx::runtime
