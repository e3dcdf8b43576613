// Once-only logging of a condition and the deferred meter that counts it.
//
// A DeferredMeter exists in its registry only from its first Mark, so conditions that never
// occur add nothing to the report. A LogOnce logs the first occurrence of its condition through a
// log function of the owner's choice and counts every occurrence in its deferred meter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"
#include "runtime/format.h"
#include "runtime/logger.h"
#include "runtime/thread_annotations.h"

namespace flx::metrics {

class DeferredMeter {
 public:
  explicit DeferredMeter(std::string name, Registry* r = &DefaultRegistry());

  // Get-or-registers the meter under Name() and marks it. The meter found is kept while nothing
  // was unregistered from the registry since, so a condition met on every record costs one
  // atomic add, not a registry lookup.
  void Mark(int64_t n);
  // The readings look the meter up and never register it; 0 while none is registered.
  int64_t Count() const;
  double Rate1() const;
  double Rate5() const;
  double Rate15() const;
  double RateMean() const;
  MeterSnapshot Snapshot() const;
  void Stop() {}
  // Removes the meter from the registry when one is registered; a later Mark starts from zero.
  void Unregister();

  const std::string& Name() const { return name_; }

 private:
  void markSlow(int64_t n) FLX_EXCLUDES(mu_);
  // A reading of the registered meter; zero while none is registered.
  template <typename T>
  T read(T (Meter::*get)() const) const;

  std::string name_;
  Registry* registry_;
  std::atomic<Meter*> meter_{nullptr};  // the meter found last; kept alive by kept_
  std::atomic<uint64_t> removals_{0};   // the registry's removal count when it was found
  runtime::Mutex mu_;
  std::vector<std::shared_ptr<Meter>> kept_ FLX_GUARDED_BY(mu_);
};

// The names of the deferred meters marked so far in this process (in any registry), in name
// order: what a status text lists as the conditions counted.
std::vector<std::string> DeferredMeterNames();

// A bound log function: receives the prefix and the already formatted text.
using LogFunc = std::function<void(std::string_view prefix, std::string_view text)>;

// A log function on one level of a logger (the logger must outlive the function).
LogFunc LogFuncOf(runtime::Logger& log, runtime::Level level);

class LogOnce {
 public:
  LogOnce(std::string meter_name, LogFunc fn, Registry* r = &DefaultRegistry());

  // The first call since construction or Reset logs; every call marks the meter by 1.
  template <typename... A>
  void LogOncef(std::string_view prefix, std::string_view format, const A&... args) {
    if (!logged_.exchange(true, std::memory_order_acq_rel) && log_) {
      log_(prefix, runtime::Sprintf(format, args...));
    }
    meter_.Mark(1);
  }
  void Reset() { logged_.store(false, std::memory_order_release); }
  void Unregister() { meter_.Unregister(); }
  bool Logged() const { return logged_.load(std::memory_order_acquire); }
  DeferredMeter& Meter() { return meter_; }

 private:
  std::atomic<bool> logged_{false};
  DeferredMeter meter_;
  LogFunc log_;
};

// The meter is named prefix + name + "." + id with every ":" turned into ".".
std::string LogOnceMeterName(std::string_view prefix, std::string_view name,
                             std::string_view clientId);

// Reads the kernel's drop count of a datagram socket (SO_MEMINFO) and counts the datagrams
// dropped since the last reading (`*seen`, 0 for a new socket) in `once`, whose first count logs
// one line naming `where`. The datagrams newly dropped (0 when the count cannot be read).
uint32_t CountKernelDrops(int fd, uint32_t* seen, LogOnce& once, std::string_view where);

std::shared_ptr<LogOnce> NewLogOnce(std::string_view prefix, std::string_view name,
                                    std::string_view clientId, LogFunc fn,
                                    Registry* r = &DefaultRegistry());

}  // namespace flx::metrics
