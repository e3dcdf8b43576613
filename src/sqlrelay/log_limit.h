// A log line that a peer can cause at will (a client of the relay with every connection, the
// database with every request or row): written at most once a minute, with a count.
//
// The first occurrence is logged whole at once. The others within the minute are counted; once
// the minute has passed (at the next occurrence, or at Flush, which the relay's accept thread
// calls all along) one line gives the latest of them and how many came besides it:
// "<latest> ... and N more in the last minute". While they keep coming that is the line of every
// minute; a minute without one ends the run, and the next is logged whole at once again.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/thread_annotations.h"

namespace flx::sqlrelay {

class LimitedLog {
 public:
  static constexpr runtime::Duration INTERVAL = std::chrono::minutes(1);

  // The logger must outlive the line, the clock every call but FlushNow (and the destructor).
  // The prefix is that of every line.
  LimitedLog(runtime::Logger& log, runtime::Level level, const runtime::Clock& clock,
             std::string_view prefix = runtime::LOG_PREFIX);
  // What is counted and not yet told is told (as Flush would, whatever its age).
  ~LimitedLog();
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  template <typename... A>
  void Logf(std::string_view format, const A&... args) {
    note(runtime::Sprintf(format, args...));
  }
  // Tells the count once the minute of the line written last has passed.
  void Flush() FLX_EXCLUDES(mu_);
  // Tells the count now, whatever its age; reads no clock.
  void FlushNow() FLX_EXCLUDES(mu_);

 private:
  void note(std::string text) FLX_EXCLUDES(mu_);
  // Writes the count (and starts the next minute) or, when nothing was counted, ends the run.
  void roll(runtime::TimePoint now) FLX_REQUIRES(mu_);

  runtime::Logger& log_;
  const runtime::Level level_;
  const runtime::Clock& clock_;
  const std::string prefix_;
  runtime::Mutex mu_;
  std::atomic<bool> running_{false};  // a run has begun (read without the lock by Flush)
  runtime::TimePoint since_ FLX_GUARDED_BY(mu_);  // when its last line was written
  int64_t counted_ FLX_GUARDED_BY(mu_) = 0;       // occurrences since, not written
  std::string latest_ FLX_GUARDED_BY(mu_);        // the last of them
};

}  // namespace flx::sqlrelay
