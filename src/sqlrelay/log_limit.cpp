#include "sqlrelay/log_limit.h"

namespace flx::sqlrelay {

LimitedLog::LimitedLog(runtime::Logger& log, runtime::Level level, const runtime::Clock& clock,
                       std::string_view prefix)
    : log_(log), level_(level), clock_(clock), prefix_(prefix) {}

LimitedLog::~LimitedLog() { FlushNow(); }

void LimitedLog::note(std::string text) {
  const runtime::TimePoint now = clock_.Now();
  runtime::MutexLock lk(mu_);
  if (running_.load(std::memory_order_relaxed) && now - since_ >= INTERVAL) roll(now);
  if (!running_.load(std::memory_order_relaxed)) {
    running_.store(true, std::memory_order_relaxed);
    since_ = now;
    log_.Printf(level_, prefix_, "%s", text);
    return;
  }
  counted_++;
  latest_ = std::move(text);
}

void LimitedLog::roll(runtime::TimePoint now) {
  if (counted_ == 0) {
    running_.store(false, std::memory_order_relaxed);
    return;
  }
  if (counted_ == 1) {
    log_.Printf(level_, prefix_, "%s", latest_);
  } else {
    log_.Printf(level_, prefix_, "%s ... and %d more in the last minute", latest_, counted_ - 1);
  }
  since_ = now;
  counted_ = 0;
  latest_.clear();
  latest_.shrink_to_fit();
}

void LimitedLog::Flush() {
  if (!running_.load(std::memory_order_relaxed)) return;
  const runtime::TimePoint now = clock_.Now();
  runtime::MutexLock lk(mu_);
  if (running_.load(std::memory_order_relaxed) && now - since_ >= INTERVAL) roll(now);
}

void LimitedLog::FlushNow() {
  runtime::MutexLock lk(mu_);
  if (counted_ > 0) roll(since_);  // the clock may be gone already when the owner goes
}

}  // namespace flx::sqlrelay
