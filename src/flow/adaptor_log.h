// What the format adaptors share for reporting bad input: a line sink (the client's logger by
// default, replaceable in tests), once-only counters that batch their meter marks per datagram,
// and the escaping of outside text before it reaches a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "runtime/logger.h"

namespace flx::flow {

// Receives one formatted line: its level, prefix and text.
using LineSink =
    std::function<void(runtime::Level level, std::string_view prefix, std::string_view text)>;

// The sink that writes to a logger (which must outlive it).
LineSink LoggerSink(runtime::Logger& log);

// Text that came from outside, safe for one log line: control characters, DEL and bytes that
// are not part of valid UTF-8 become \xNN; longer texts are cut at max bytes with "...".
std::string EscapeText(std::string_view s, size_t max = 512);

// A once-only counter: the first hit in the adaptor's life logs through the sink; every hit is
// counted, and the counts of one datagram reach the meter in one mark at Flush.
class OnceCounter {
 public:
  OnceCounter() = default;
  OnceCounter(std::string_view name, std::string_view clientId, runtime::Level level,
              const LineSink* sink, metrics::Registry* registry);

  // msg is called (and its text logged) on the first hit only.
  template <typename F>
  void Hit(F&& msg) {
    HitN(1, std::forward<F>(msg));
  }
  // As Hit, counting n occurrences at once.
  template <typename F>
  void HitN(int64_t n, F&& msg) {
    if (!logged_) {
      logged_ = true;
      if (*sink_) (*sink_)(level_, runtime::LOG_PREFIX, msg());
    }
    pending_ += n;
  }
  void Flush() {
    if (pending_ > 0) meter_->Mark(pending_);
    pending_ = 0;
  }
  bool Logged() const { return logged_; }
  runtime::Level LineLevel() const { return level_; }
  // The line counts as written (a lane's counter whose line its parent wrote).
  void MarkLogged() { logged_ = true; }
  const std::string& MeterName() const { return meter_->Name(); }

 private:
  std::unique_ptr<metrics::DeferredMeter> meter_;
  const LineSink* sink_ = nullptr;
  runtime::Level level_ = runtime::Level::Error;
  bool logged_ = false;
  int64_t pending_ = 0;
};

}  // namespace flx::flow
