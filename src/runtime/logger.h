// The asynchronous logger. A Logger is only a filter (a level and an access-sampling divisor);
// every Logger of the process feeds one pool of 10240 preallocated message slots and one writer
// thread. A call never blocks and never allocates in the steady state: it takes a free slot from
// a lock-free ring, formats into the slot's buffer (which grows at its first use and keeps its
// capacity up to LOG_SLOT_KEEP_BYTES, so a process that logs little holds little and one huge
// line costs its memory only while it is written) and hands the slot to the writer through a
// second lock-free ring. When no slot is free the message is dropped and
// counted.
//
// Output is standard output (one write per line: local time, log name, level tag, prefix, text)
// or the system log (facility user, the message passed as the argument of "%s").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/result.h"

namespace flx::runtime {

enum class Level : int64_t {
  Off = 0,
  Panic = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Access = -1
};

// "Info" for Level::Info; "" for a value outside the table.
std::string_view LevelString(Level l);
// The configuration word ("info", "access", ...) to its level; false when unknown. The word is
// matched as given: the entry lower-cases it first.
bool ParseLevel(std::string_view word, Level* out);

// The number of message slots of the process.
inline constexpr size_t LOG_SLOTS = 10240;
// The most buffer a slot keeps between messages: a slot whose message grew its buffer beyond
// this gives the buffer back once the line is written.
inline constexpr size_t LOG_SLOT_KEEP_BYTES = 4096;

namespace logdetail {
struct Slot;
// Takes a free slot stamped with the queueing time and the level's severity, or nullptr when
// the pool is exhausted (the drop is counted).
Slot* Acquire(Level level);
std::string& Buffer(Slot* s);
// Hands a filled slot to the writer.
void Commit(Slot* s);
// Returns an unused slot to the pool.
void Release(Slot* s);
// The level's tag ("[Info] "), "" outside the table.
std::string_view Tag(Level l);
// The syslog priority of a message of this level: severity plus facility user.
int SyslogPriority(Level l);
// Appends one standard-output line: time stamp, name, message without its trailing line feeds
// (control bytes escaped, see AppendEscaped), one line feed.
void AppendStdoutLine(std::string& out, TimePoint t, std::string_view name, std::string_view msg);
// Appends msg with every control byte (below 0x20, and 0x7f) written as "\xNN", so that text
// from outside (a datagram, a command line, a post) can neither break a log record into lines
// nor reach a terminal as an escape sequence.
void AppendEscaped(std::string& out, std::string_view msg);
}  // namespace logdetail

class Logger {
 public:
  explicit Logger(Level level = Level::Info) : level_(level) {}
  Logger(const Logger& o)
      : level_(o.level_.load(std::memory_order_relaxed)),
        sample_(o.sample_.load(std::memory_order_relaxed)) {}
  Logger& operator=(const Logger& o) {
    level_.store(o.level_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    sample_.store(o.sample_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Applies the filter and queues one message: the level's tag, the prefix, then the text
  // formatted with Go's verbs. Never waits; a formatting failure loses only this message.
  template <typename... Args>
  void Printf(Level level, std::string_view prefix, std::string_view format, const Args&... args) {
    if (!enabled(level)) return;
    logdetail::Slot* s = logdetail::Acquire(level);
    if (!s) return;
    try {
      std::string& b = logdetail::Buffer(s);
      b.append(logdetail::Tag(level));
      b.append(prefix);
      Appendf(b, format, args...);
    } catch (...) {
      logdetail::Release(s);
      return;
    }
    logdetail::Commit(s);
  }

  // clang-format off
  template <typename... A> void Debugf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Debug, p, f, a...); }
  template <typename... A> void Infof(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Info, p, f, a...); }
  template <typename... A> void Warnf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Warn, p, f, a...); }
  template <typename... A> void Errorf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Error, p, f, a...); }
  // Logs at Panic level only; never stops the caller.
  template <typename... A> void Panicf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Panic, p, f, a...); }
  template <typename... A> void Accessf(std::string_view p, std::string_view f, const A&... a) { Printf(Level::Access, p, f, a...); }
  // clang-format on

  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // From now on one access line in n passes; 0 passes none. Access lines ignore the level.
  void SetAccessLogSample(uint64_t n) { sample_.store(n, std::memory_order_relaxed); }

  // Logs raw text with the format "%s" and no prefix: at Error when it contains "Error", else
  // at Warn when it contains "Warn", else at Info. Always reports the whole text as written.
  size_t Write(std::string_view text);

 private:
  bool enabled(Level level);

  std::atomic<Level> level_;
  std::atomic<uint64_t> sample_{1};
  std::atomic<uint64_t> sample_count_{0};
};

// Output selection, done once by the entry during start-up: standard output when on, else the
// system log (the choice before any call).
void LogToStdout(bool on);
// Sets the text in front of every standard-output line. With system-log output it also
// (re)opens the system log with the name as identity (pid in each record, connected at once,
// not waiting for children, facility user); the previous identity is released afterwards.
Error SetLogName(std::string_view name);
// Waits until the writer has finished every message queued before the call.
void Drain();
// Like Drain, but gives up after `timeout`; true when everything was written.
bool DrainFor(Duration timeout);
// Like Drain, but gives up when the stop token fires; the error is "context canceled" then.
Error DrainContext(std::stop_token st);
// Messages dropped because the pool was exhausted.
uint64_t DroppedMessages();
// The buffer capacity the free slots keep for their next messages, in bytes.
size_t LogSlotBytes();
// The clock that stamps queued messages; nullptr restores the wall clock. For tests.
void SetLogClock(const Clock* clock);

// The process's default logger (level Info until the entry sets it).
Logger& DefaultLogger();

// The system's own prefix.
inline constexpr std::string_view LOG_PREFIX = "[FLX] ";

}  // namespace flx::runtime
