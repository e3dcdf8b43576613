// A log line that outside input (the tagging service's frames, an HTTP client, a Kafka producer)
// can cause at will, limited in rate: in each window the first `burst` lines are written, the
// rest held back and counted; the next line written says how many were held back since the one
// before it (HeldBackNote). Safe from any number of tasks; a few nanoseconds and one uncontended
// lock a call, so it may stand on a path that runs once per update entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/thread_annotations.h"

namespace flx::tagging {

class LineLimiter {
 public:
  static constexpr uint32_t DEFAULT_BURST = 10;
  static constexpr std::chrono::seconds DEFAULT_WINDOW{60};

  explicit LineLimiter(uint32_t burst = DEFAULT_BURST,
                       std::chrono::steady_clock::duration window = DEFAULT_WINDOW)
      : burst_(burst == 0 ? 1 : burst), window_(window) {}
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // Whether to write the line now; when true, *heldBack is the number of lines held back since
  // the last one written (0 when none was).
  bool Allow(uint64_t* heldBack) {
    const auto now = std::chrono::steady_clock::now();
    runtime::MutexLock lk(mu_);
    if (written_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      written_ = 0;
    }
    if (written_ >= burst_) {
      heldBack_++;
      return false;
    }
    written_++;
    *heldBack = heldBack_;
    heldBack_ = 0;
    return true;
  }
  // Lines held back and not yet reported by a line written.
  uint64_t HeldBack() const {
    runtime::MutexLock lk(mu_);
    return heldBack_;
  }

 private:
  const uint32_t burst_;
  const std::chrono::steady_clock::duration window_;
  mutable runtime::Mutex mu_;
  std::chrono::steady_clock::time_point windowStart_ FLX_GUARDED_BY(mu_);
  uint32_t written_ FLX_GUARDED_BY(mu_) = 0;
  uint64_t heldBack_ FLX_GUARDED_BY(mu_) = 0;
};

// What a line written after held-back ones adds at its end: "" when none was held back, else
// " (N more like it held back since the last)".
inline std::string HeldBackNote(uint64_t heldBack) {
  if (heldBack == 0) return {};
  return " (" + std::to_string(heldBack) + " more like it held back since the last)";
}

}  // namespace flx::tagging
