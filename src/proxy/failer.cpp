#include "proxy/failer.h"

#include "netflow/text.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

Failer::Failer(runtime::Logger& log, bool isAgent, runtime::Clock& clock, size_t maxFails)
    : log_(log),
      clock_(clock),
      retention_(isAgent ? PRUNE_FAIL_DURATION_AGENT : PRUNE_FAIL_DURATION),
      started_(clock.Now()),
      maxFails_(maxFails == 0 ? 1 : maxFails) {
  log_.Infof(LOG_PREFIX, "Failer online, duration of %v", retention_);
  pruner_ = std::jthread([this](std::stop_token st) { prune(st); });
}

Failer::~Failer() {
  pruner_.request_stop();
  if (pruner_.joinable()) pruner_.join();
}

void Failer::prune(std::stop_token st) {
  // The passes are due every CHECK_FAIL_DURATION from the table's making, not from when this
  // task first runs: a task that started late, after the clock had moved, would otherwise wait a
  // full period more for its first pass.
  runtime::TimePoint next = started_ + CHECK_FAIL_DURATION;
  while (clock_.SleepUntil(next, st)) {
    runtime::TimePoint cutoff = clock_.Now() - retention_;
    {
      runtime::WriterLock g(lock_);
      for (auto it = order_.begin(); it != order_.end();) {
        auto f = failed_.find(*it);
        if (f->second.fail.Added < cutoff) {
          failed_.erase(f);
          it = order_.erase(it);
        } else {
          ++it;
        }
      }
    }
    next += CHECK_FAIL_DURATION;
  }
}

void Failer::NewFail(const std::string& key, const std::string& source) {
  bool firstEviction = false;
  size_t full = 0;
  {
    runtime::WriterLock g(lock_);
    const runtime::TimePoint now = clock_.Now();
    if (auto it = failed_.find(key); it != failed_.end()) {
      it->second.fail = Fail{source, now};
      order_.splice(order_.end(), order_, it->second.order);
    } else {
      if (failed_.size() >= maxFails_) {
        failed_.erase(order_.front());
        order_.pop_front();
        firstEviction = evicted_++ == 0;
        full = maxFails_;
      }
      order_.push_back(key);
      failed_.emplace(key, Entry{Fail{source, now}, std::prev(order_.end())});
    }
  }
  log_.Debugf(LOG_PREFIX, "New fail: %v", source);
  if (firstEviction)
    log_.Warnf(LOG_PREFIX,
               "Failed-source table full (%d sources): the oldest entries make room for new ones "
               "(counted in the status)",
               full);
}

bool Failer::IsFailed(std::string_view key) const {
  runtime::ReaderLock g(lock_);
  return failed_.find(key) != failed_.end();
}

size_t Failer::Size() const {
  runtime::ReaderLock g(lock_);
  return failed_.size();
}

uint64_t Failer::Evicted() const {
  runtime::ReaderLock g(lock_);
  return evicted_;
}

std::vector<std::string> Failer::GetCurrentFails(size_t max) const {
  runtime::ReaderLock g(lock_);
  std::vector<std::string> out;
  out.reserve(std::min(max, failed_.size()));
  for (auto it = order_.rbegin(); it != order_.rend() && out.size() < max; ++it) {
    const Fail& f = failed_.find(*it)->second.fail;
    out.push_back(
        runtime::Sprintf("* Fail: %s. Added %v", f.Source, GoTimeText(f.Added, started_)));
  }
  return out;
}

std::string GetClientIDExternal(const IDable& d, int shard) {
  if (shard == 0) return runtime::Sprintf("%d:%s:%d", d.CompanyID(), d.DeviceName(), d.DeviceID());
  return runtime::Sprintf("%d:%s#%d:%d", d.CompanyID(), d.DeviceName(), shard, d.DeviceID());
}

std::string GetClientIDInternal(const IDable& d, int shard) {
  return runtime::Sprintf("%d:%d:%d", d.CompanyID(), d.DeviceID(), shard);
}

std::string GoTimeText(runtime::TimePoint t, runtime::TimePoint start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec--;
  }
  std::string s = netflow::text::GoTime(sec, frac);
  double m = std::chrono::duration<double>(t - start).count();
  runtime::Appendf(s, " m=%+.9f", m);
  return s;
}

}  // namespace flx::proxy
