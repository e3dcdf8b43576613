// A log line that an outside peer can repeat at will, rate-limited with a count.
//
// A LimitedLog logs the first `burst` occurrences of a minute (its window opens with the first
// occurrence) and only counts the rest. When a window in which lines were held back has ended, one
// summary line follows: the window's first text and "... and %d more in the last minute". The
// process's summary thread writes it about a second after the window ends (it runs only while
// some window holds a count), or the next occurrence does, whichever comes first; Flush writes it
// at once when the window has ended. The next occurrence after a window opens a new one.
//
// The formatting of a held-back occurrence is skipped. Safe for concurrent use; the lock is taken
// once per occurrence, so it belongs in failure paths, never in a per-record path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/thread_annotations.h"

namespace flx::runtime {

// Receives the prefix and the formatted text of one line.
using LineFunc = std::function<void(std::string_view prefix, std::string_view text)>;
// The LineFunc that writes on one level of a logger (which must outlive it).
LineFunc LineFuncOf(Logger& log, Level level);

class LimitedLog {
 public:
  // The clock must outlive the log (tests pass a ManualClock).
  explicit LimitedLog(LineFunc fn, int burst = 1, Clock* clock = &SystemClock());
  ~LimitedLog();
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  template <typename... A>
  void Logf(std::string_view prefix, std::string_view format, const A&... args) {
    if (!admit()) return;
    emit(prefix, Sprintf(format, args...));
  }
  // Writes the summary of a window that has ended (and closes it); nothing otherwise.
  void Flush() FLX_EXCLUDES(mu_);
  // Occurrences held back in the open window.
  int64_t Held() const FLX_EXCLUDES(mu_);
  // Every occurrence since construction.
  int64_t Total() const FLX_EXCLUDES(mu_);
  // The minute of a window.
  static constexpr Duration WINDOW = std::chrono::minutes(1);

 private:
  friend class LimitedLogWatch;
  // The summary thread's turn: Flush; false when nothing is held back any more (it is let go).
  bool watchFlush() FLX_EXCLUDES(mu_);
  // Counts one occurrence; true when it is to be logged. A summary of an ended window is written
  // first.
  bool admit() FLX_EXCLUDES(mu_);
  void emit(std::string_view prefix, std::string text) FLX_EXCLUDES(mu_);
  // Takes the summary of the window when it has ended at `now` and closes it; empty otherwise.
  std::string takeSummary(TimePoint now) FLX_REQUIRES(mu_);
  void write(std::string_view prefix, std::string_view text) const;

  LineFunc fn_;
  const int burst_;
  Clock* clock_;
  mutable Mutex mu_;
  bool open_ FLX_GUARDED_BY(mu_) = false;
  TimePoint start_ FLX_GUARDED_BY(mu_);
  int lines_ FLX_GUARDED_BY(mu_) = 0;
  int64_t held_ FLX_GUARDED_BY(mu_) = 0;
  int64_t total_ FLX_GUARDED_BY(mu_) = 0;
  bool watched_ FLX_GUARDED_BY(mu_) = false;  // in the summary thread's list
  std::string prefix_ FLX_GUARDED_BY(mu_);
  std::string first_ FLX_GUARDED_BY(mu_);  // the window's first text
};

// The LimitedLogs of one logger, one for each format text (made at its first use, on the level
// of that use): for a component with many lines per connection or per peer. A lookup takes a
// lock and allocates nothing after the format's first use.
class LimitedLogSet {
 public:
  explicit LimitedLogSet(Logger& log, Clock* clock = &SystemClock()) : log_(log), clock_(clock) {}
  template <typename... A>
  void Logf(Level level, std::string_view prefix, std::string_view format, const A&... args) {
    Get(level, format).Logf(prefix, format, args...);
  }
  LimitedLog& Get(Level level, std::string_view format) FLX_EXCLUDES(mu_);

 private:
  Logger& log_;
  Clock* clock_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<LimitedLog>, std::less<>> logs_ FLX_GUARDED_BY(mu_);
};

// A LimitedLog on one level of a logger (which must outlive it).
std::unique_ptr<LimitedLog> NewLimitedLog(Logger& log, Level level);

}  // namespace flx::runtime
