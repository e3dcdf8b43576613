// The failed-source table: sources for which no sender could be made (the API did not know the
// device, or its sender ended with a failure), kept for a while so that their packets are
// dropped without asking the API again. Also the two client-id forms of a device.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "proxy/device.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/shared_mutex.h"

namespace flx::proxy {

inline constexpr runtime::Duration CHECK_FAIL_DURATION = std::chrono::seconds(60);
inline constexpr runtime::Duration PRUNE_FAIL_DURATION = std::chrono::minutes(10);
inline constexpr runtime::Duration PRUNE_FAIL_DURATION_AGENT = std::chrono::minutes(30);
// The table keeps at most this many sources (a full table lets its oldest entry go for a new
// one, and counts it); the status shows the SHOWN_FAILS most recent.
inline constexpr size_t MAX_FAILS = 10000;
inline constexpr size_t SHOWN_FAILS = 100;

struct Fail {
  std::string Source;        // for people: address and port, request key or sender log name
  runtime::TimePoint Added;  // made or last renewed
};

class Failer {
 public:
  // Starts the pruning task (every CHECK_FAIL_DURATION on the clock).
  Failer(runtime::Logger& log, bool isAgent, runtime::Clock& clock = runtime::SystemClock(),
         size_t maxFails = MAX_FAILS);
  ~Failer();
  Failer(const Failer&) = delete;
  Failer& operator=(const Failer&) = delete;

  // Enters the source (or renews its time and text); in a full table the entry made or renewed
  // longest ago leaves for it.
  void NewFail(const std::string& key, const std::string& source);
  bool IsFailed(std::string_view key) const;
  // "* Fail: %s. Added %v", one per entry, the most recently made or renewed first, at most
  // `max` of them.
  std::vector<std::string> GetCurrentFails(size_t max = SHOWN_FAILS) const;
  size_t Size() const;
  // Entries that left a full table for newer ones, since start.
  uint64_t Evicted() const;
  runtime::Duration Retention() const { return retention_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void prune(std::stop_token st);
  struct Entry {
    Fail fail;
    std::list<std::string>::iterator order;
  };

  runtime::Logger& log_;
  runtime::Clock& clock_;
  const runtime::Duration retention_;
  const runtime::TimePoint started_;
  mutable runtime::SharedMutex lock_;
  const size_t maxFails_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> failed_ FLX_GUARDED_BY(lock_);
  // Keys, made or renewed longest ago first.
  std::list<std::string> order_ FLX_GUARDED_BY(lock_);
  uint64_t evicted_ FLX_GUARDED_BY(lock_) = 0;
  std::jthread pruner_;
};

// "%d:%s:%d", or "%d:%s#%d:%d" for a shard other than 0.
std::string GetClientIDExternal(const IDable& d, int shard);
// "%d:%d:%d" (company id, device id, shard).
std::string GetClientIDInternal(const IDable& d, int shard);

// A time as Go prints one, with the monotonic part relative to `start`:
// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001".
std::string GoTimeText(runtime::TimePoint t, runtime::TimePoint start);

}  // namespace flx::proxy
