#include "proxy/failer.h"

#include "netflow/text.h"
#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

Failer::Failer(runtime::Logger& log, bool isAgent, runtime::Clock& clock)
    : log_(log),
      clock_(clock),
      retention_(isAgent ? PRUNE_FAIL_DURATION_AGENT : PRUNE_FAIL_DURATION),
      started_(clock.Now()) {
  log_.Infof(LOG_PREFIX, "Failer online, duration of %v", retention_);
  pruner_ = std::jthread([this](std::stop_token st) { prune(st); });
}

Failer::~Failer() {
  pruner_.request_stop();
  if (pruner_.joinable()) pruner_.join();
}

void Failer::prune(std::stop_token st) {
  runtime::TimePoint next = clock_.Now() + CHECK_FAIL_DURATION;
  while (clock_.SleepUntil(next, st)) {
    runtime::TimePoint cutoff = clock_.Now() - retention_;
    {
      std::unique_lock g(lock_);
      std::erase_if(failed_, [&](const auto& kv) { return kv.second.Added < cutoff; });
    }
    next += CHECK_FAIL_DURATION;
  }
}

void Failer::NewFail(const std::string& key, const std::string& source) {
  {
    std::unique_lock g(lock_);
    failed_[key] = Fail{source, clock_.Now()};
  }
  log_.Debugf(LOG_PREFIX, "New fail: %v", source);
}

bool Failer::IsFailed(std::string_view key) const {
  std::shared_lock g(lock_);
  return failed_.find(key) != failed_.end();
}

size_t Failer::Size() const {
  std::shared_lock g(lock_);
  return failed_.size();
}

std::vector<std::string> Failer::GetCurrentFails() const {
  std::shared_lock g(lock_);
  std::vector<std::string> out;
  out.reserve(failed_.size());
  for (const auto& [k, f] : failed_)
    out.push_back(
        runtime::Sprintf("* Fail: %s. Added %v", f.Source, GoTimeText(f.Added, started_)));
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
