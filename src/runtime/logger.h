// The asynchronous logger. A Logger is only a filter (a level and an access-sampling divisor);
// every Logger of the process feeds one pool of 10240 preallocated message slots and one writer
// thread. A call never blocks and never allocates in the steady state: when no slot is free the
// message is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/format.h"
#include "runtime/result.h"

namespace flx::runtime {

enum class Level : int64_t { Off = 0, Panic = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Access = -1 };

// "Info" for Level::Info; "" for a value outside the table.
std::string_view LevelString(Level l);
// The configuration word ("info", "access", ...) to its level; false when unknown.
bool ParseLevel(std::string_view word, Level* out);

namespace logdetail {
// Takes a free slot, or nullptr when the pool is exhausted.
struct Slot;
Slot* Acquire(Level level);
std::string& Buffer(Slot* s);
void Commit(Slot* s);
void Release(Slot* s);
}  // namespace logdetail

class Logger {
 public:
  explicit Logger(Level level = Level::Info) : level_(level) {}
  Logger(const Logger& o) : level_(o.level_.load()), sample_(o.sample_.load()) {}

  template <typename... Args>
  void Printf(Level level, std::string_view prefix, std::string_view format, const Args&... args) {
    if (!enabled(level)) return;
    logdetail::Slot* s = logdetail::Acquire(level);
    if (!s) return;
    std::string& b = logdetail::Buffer(s);
    b.append(levelTag(level));
    b.append(prefix);
    Appendf(b, format, args...);
    logdetail::Commit(s);
  }

  template <typename... A> void Debugf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Debug, p, f, a...); }
  template <typename... A> void Infof(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Info, p, f, a...); }
  template <typename... A> void Warnf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Warn, p, f, a...); }
  template <typename... A> void Errorf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Error, p, f, a...); }
  template <typename... A> void Panicf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Panic, p, f, a...); }
  template <typename... A> void Accessf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Access, p, f, a...); }

  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // From now on one access line in n passes; 0 passes none.
  void SetAccessLogSample(uint64_t n) { sample_.store(n, std::memory_order_relaxed); }

  // Logs raw text: at Error when it contains "Error", else Warn when "Warn", else Info.
  size_t Write(std::string_view text);

 private:
  bool enabled(Level level);
  static std::string_view levelTag(Level l);

  std::atomic<Level> level_;
  std::atomic<uint64_t> sample_{1};
  std::atomic<uint64_t> sample_count_{0};
};

// Output selection, done once by the entry during start-up.
void LogToStdout(bool on);  // standard output when on, else syslog
// Sets the text in front of every standard-output line; with syslog output (re)opens syslog.
Error SetLogName(std::string_view name);
// Waits until the writer has taken every queued message.
void Drain();
// Messages dropped because the pool was exhausted.
uint64_t DroppedMessages();

// The process's default logger (level Info until the entry sets it).
Logger& DefaultLogger();

// The system's own prefix.
inline constexpr std::string_view LOG_PREFIX = "[FLX] ";

}  // namespace flx::runtime
