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
// once per occurrence, so it belongs in failure paths, never in a per-record path. Flush and the
// summary thread write the summary under that lock: the line function must not use its log.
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
  explicit LimitedLog(LineFunc fn, int burst = 1, const Clock* clock = &SystemClock());
  // Writes the count of the open window when it holds one back (its line function must still
  // work: the logger outlives the log).
  ~LimitedLog();
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  template <typename... A>
  void Logf(std::string_view prefix, std::string_view format, const A&... args) {
    Summary s;
    const bool log = admit(&s, true);
    if (!s.text.empty()) write(s.prefix, s.text);
    if (!log) return;
    std::string text = Sprintf(format, args...);
    remember(prefix, text);
    write(prefix, text);
  }
  // As Logf, the line and a summary written to `log` at `level` instead of the log's own
  // function, and no summary thread: the summary of a minute waits for the next occurrence. For
  // a function that logs through the logger it is given (see LimitedLines).
  template <typename... A>
  void LogTo(Logger& log, Level level, std::string_view prefix, std::string_view format,
             const A&... args) {
    Summary s;
    const bool take = admit(&s, false);
    if (!s.text.empty()) log.Printf(level, s.prefix, "%s", s.text);
    if (!take) return;
    std::string text = Sprintf(format, args...);
    remember(prefix, text);
    log.Printf(level, prefix, "%s", text);
  }
  // Writes the summary of a window that has ended (and closes it); nothing otherwise. When it
  // returns, that summary has been written (by it or by the summary thread).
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
  struct Summary {
    std::string prefix, text;
  };
  // Counts one occurrence; true when it is to be logged. The summary of an ended window, to be
  // written first, is put in *s; `watch`: a window that holds a count back is handed to the
  // summary thread.
  bool admit(Summary* s, bool watch) FLX_EXCLUDES(mu_);
  // Keeps the window's first text for its summary.
  void remember(std::string_view prefix, const std::string& text) FLX_EXCLUDES(mu_);
  // Takes the summary of the window when it has ended at `now` and closes it; empty otherwise.
  std::string takeSummary(TimePoint now) FLX_REQUIRES(mu_);
  void write(std::string_view prefix, std::string_view text) const;

  LineFunc fn_;
  const int burst_;
  const Clock* clock_;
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
  explicit LimitedLogSet(Logger& log, const Clock* clock = &SystemClock())
      : log_(log), clock_(clock) {}
  template <typename... A>
  void Logf(Level level, std::string_view prefix, std::string_view format, const A&... args) {
    Get(level, format).Logf(prefix, format, args...);
  }
  LimitedLog& Get(Level level, std::string_view format) FLX_EXCLUDES(mu_);
  // Flushes each of its logs.
  void Flush() FLX_EXCLUDES(mu_);

 private:
  Logger& log_;
  const Clock* clock_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<LimitedLog>, std::less<>> logs_ FLX_GUARDED_BY(mu_);
};

// LimitedLogs by logger and format text for functions that log through the logger they are given
// (no logger of their own to bind a LimitedLog to): each line goes to the logger of its call, the
// summary of a minute with the next occurrence after it. Meant as one static instance per file;
// nothing of a logger is kept but its address, as a key.
class LimitedLines {
 public:
  explicit LimitedLines(const Clock* clock = &SystemClock()) : clock_(clock) {}
  template <typename... A>
  void Logf(Logger& log, Level level, std::string_view prefix, std::string_view format,
            const A&... args) {
    get(log, format).LogTo(log, level, prefix, format, args...);
  }

 private:
  LimitedLog& get(const Logger& log, std::string_view format) FLX_EXCLUDES(mu_);
  const Clock* clock_;
  Mutex mu_;
  std::map<std::pair<const Logger*, std::string>, std::unique_ptr<LimitedLog>> logs_
      FLX_GUARDED_BY(mu_);
};

// A LimitedLog on one level of a logger (which must outlive it).
std::unique_ptr<LimitedLog> NewLimitedLog(Logger& log, Level level);

}  // namespace flx::runtime
