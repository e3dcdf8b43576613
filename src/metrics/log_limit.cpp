#include "metrics/log_limit.h"

#include <condition_variable>
#include <set>
#include <thread>

#include "runtime/thread_name.h"

namespace flx::metrics {

// The summary thread: writes the summaries of ended windows that hold a count, about a second
// after they end. It is started by the first window that holds one back and waits without
// waking while no window does.
class LimitedLogWatch {
 public:
  static LimitedLogWatch& Get() {
    static LimitedLogWatch* w = new LimitedLogWatch();  // lives until the process ends
    return *w;
  }
  void Add(LimitedLog* l) FLX_EXCLUDES(mu_) {
    runtime::MutexLock lk(mu_);
    logs_.insert(l);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }
  void Remove(LimitedLog* l) FLX_EXCLUDES(mu_) {
    runtime::MutexLock lk(mu_);
    logs_.erase(l);
  }

 private:
  void run() FLX_EXCLUDES(mu_) {
    runtime::SetThreadName("flx-loglimit");
    runtime::UniqueLock lk(mu_);
    for (;;) {
      if (logs_.empty()) {
        cv_.wait(lk.Native());
        continue;
      }
      cv_.wait_for(lk.Native(), std::chrono::seconds(1));
      // Under mu_: a log being destroyed waits in Remove until its turn here is over.
      for (auto it = logs_.begin(); it != logs_.end();) {
        if ((*it)->watchFlush()) {
          ++it;
        } else {
          it = logs_.erase(it);
        }
      }
    }
  }

  runtime::Mutex mu_;
  std::condition_variable_any cv_;
  std::set<LimitedLog*> logs_ FLX_GUARDED_BY(mu_);
  bool started_ FLX_GUARDED_BY(mu_) = false;
};

LimitedLog::LimitedLog(LogFunc fn, std::string meterName, Registry* r, int burst,
                       runtime::Clock* clock)
    : fn_(std::move(fn)),
      meter_(meterName.empty() ? nullptr
                               : std::make_unique<DeferredMeter>(std::move(meterName), r)),
      burst_(burst < 1 ? 1 : burst),
      clock_(clock) {}

// Always: the summary thread may be deciding about it right now, whatever watched_ says.
LimitedLog::~LimitedLog() { LimitedLogWatch::Get().Remove(this); }

bool LimitedLog::admit() {
  std::string summary, prefix;
  bool log = false, watch = false;
  {
    runtime::MutexLock lk(mu_);
    const runtime::TimePoint now = clock_->Now();
    total_++;
    summary = takeSummary(now);
    if (!summary.empty()) prefix = prefix_;
    if (open_ && now - start_ >= WINDOW) open_ = false;
    if (!open_) {
      open_ = true;
      start_ = now;
      lines_ = 0;
      held_ = 0;
      first_.clear();
    }
    if (lines_ < burst_) {
      lines_++;
      log = true;
    } else {
      held_++;
      if (!watched_) watched_ = watch = true;
    }
  }
  if (!summary.empty()) write(prefix, summary);
  if (watch) LimitedLogWatch::Get().Add(this);
  return log;
}

void LimitedLog::emit(std::string_view prefix, std::string text) {
  {
    runtime::MutexLock lk(mu_);
    if (first_.empty()) {
      first_ = text;
      prefix_ = prefix;
    }
  }
  write(prefix, text);
}

std::string LimitedLog::takeSummary(runtime::TimePoint now) {
  if (!open_ || now - start_ < WINDOW) return "";
  open_ = false;
  if (held_ == 0) return "";
  std::string s = runtime::Sprintf("%s ... and %d more in the last minute", first_, held_);
  held_ = 0;
  return s;
}

void LimitedLog::Flush() {
  std::string summary, prefix;
  {
    runtime::MutexLock lk(mu_);
    summary = takeSummary(clock_->Now());
    prefix = prefix_;
  }
  if (!summary.empty()) write(prefix, summary);
}

bool LimitedLog::watchFlush() {
  Flush();
  runtime::MutexLock lk(mu_);
  if (held_ > 0) return true;
  watched_ = false;
  return false;
}

int64_t LimitedLog::Held() const {
  runtime::MutexLock lk(mu_);
  return held_;
}

int64_t LimitedLog::Total() const {
  runtime::MutexLock lk(mu_);
  return total_;
}

void LimitedLog::write(std::string_view prefix, std::string_view text) const {
  if (fn_) fn_(prefix, text);
}

LimitedLog& LimitedLogSet::Get(runtime::Level level, std::string_view format) {
  runtime::MutexLock lk(mu_);
  auto it = logs_.find(format);
  if (it == logs_.end()) {
    it = logs_
             .emplace(std::string(format),
                      std::make_unique<LimitedLog>(LogFuncOf(log_, level), "", nullptr, 1, clock_))
             .first;
  }
  return *it->second;
}

std::unique_ptr<LimitedLog> NewLimitedLog(runtime::Logger& log, runtime::Level level,
                                          std::string_view prefix, std::string_view name,
                                          std::string_view clientId, Registry* r) {
  return std::make_unique<LimitedLog>(
      LogFuncOf(log, level), name.empty() ? "" : LogOnceMeterName(prefix, name, clientId), r);
}

}  // namespace flx::metrics
