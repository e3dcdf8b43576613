#include "runtime/log_limit.h"

#include <condition_variable>
#include <set>
#include <thread>

#include "runtime/thread_name.h"

namespace flx::runtime {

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
    MutexLock lk(mu_);
    logs_.insert(l);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }
  void Remove(LimitedLog* l) FLX_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    logs_.erase(l);
  }

 private:
  void run() FLX_EXCLUDES(mu_) {
    SetThreadName("flx-loglimit");
    UniqueLock lk(mu_);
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

  Mutex mu_;
  std::condition_variable_any cv_;
  std::set<LimitedLog*> logs_ FLX_GUARDED_BY(mu_);
  bool started_ FLX_GUARDED_BY(mu_) = false;
};

LineFunc LineFuncOf(Logger& log, Level level) {
  return [&log, level](std::string_view prefix, std::string_view text) {
    log.Printf(level, prefix, "%s", text);
  };
}

LimitedLog::LimitedLog(LineFunc fn, int burst, const Clock* clock)
    : fn_(std::move(fn)), burst_(burst < 1 ? 1 : burst), clock_(clock) {}

// Always: the summary thread may be deciding about it right now, whatever watched_ says. What the
// open window holds back is told now, or the count of a component's last minute would be lost
// with it.
LimitedLog::~LimitedLog() {
  LimitedLogWatch::Get().Remove(this);
  MutexLock lk(mu_);
  if (open_ && held_ > 0)
    write(prefix_, Sprintf("%s ... and %d more in the last minute", first_, held_));
}

bool LimitedLog::admit(Summary* s, bool watch) {
  bool log = false, handOver = false;
  {
    MutexLock lk(mu_);
    const TimePoint now = clock_->Now();
    total_++;
    s->text = takeSummary(now);
    if (!s->text.empty()) s->prefix = prefix_;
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
      if (watch && !watched_) watched_ = handOver = true;
    }
  }
  if (handOver) LimitedLogWatch::Get().Add(this);
  return log;
}

void LimitedLog::remember(std::string_view prefix, const std::string& text) {
  MutexLock lk(mu_);
  if (first_.empty()) {
    first_ = text;
    prefix_ = prefix;
  }
}

std::string LimitedLog::takeSummary(TimePoint now) {
  if (!open_ || now - start_ < WINDOW) return "";
  open_ = false;
  if (held_ == 0) return "";
  std::string s = Sprintf("%s ... and %d more in the last minute", first_, held_);
  held_ = 0;
  return s;
}

// Written under the lock: a Flush that comes while the summary thread writes returns after it.
void LimitedLog::Flush() {
  MutexLock lk(mu_);
  const std::string summary = takeSummary(clock_->Now());
  if (!summary.empty()) write(prefix_, summary);
}

bool LimitedLog::watchFlush() {
  Flush();
  MutexLock lk(mu_);
  if (held_ > 0) return true;
  watched_ = false;
  return false;
}

int64_t LimitedLog::Held() const {
  MutexLock lk(mu_);
  return held_;
}

int64_t LimitedLog::Total() const {
  MutexLock lk(mu_);
  return total_;
}

void LimitedLog::write(std::string_view prefix, std::string_view text) const {
  if (fn_) fn_(prefix, text);
}

LimitedLog& LimitedLogSet::Get(Level level, std::string_view format) {
  MutexLock lk(mu_);
  auto it = logs_.find(format);
  if (it == logs_.end()) {
    it = logs_
             .emplace(std::string(format),
                      std::make_unique<LimitedLog>(LineFuncOf(log_, level), 1, clock_))
             .first;
  }
  return *it->second;
}

void LimitedLogSet::Flush() {
  MutexLock lk(mu_);
  for (auto& [format, l] : logs_) l->Flush();
}

LimitedLog& LimitedLines::get(const Logger& log, std::string_view format) {
  MutexLock lk(mu_);
  std::unique_ptr<LimitedLog>& l = logs_[{&log, std::string(format)}];
  if (!l) l = std::make_unique<LimitedLog>(LineFunc(), 1, clock_);
  return *l;
}

std::unique_ptr<LimitedLog> NewLimitedLog(Logger& log, Level level) {
  return std::make_unique<LimitedLog>(LineFuncOf(log, level));
}

}  // namespace flx::runtime
