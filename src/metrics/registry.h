// The metrics registry: meters, counters, gauges, histograms and timers kept under names.
//
// Marking a meter is one relaxed atomic add on a per-thread stripe; the 1-, 5- and 15-minute
// rates are moved forward by Tick(), which the meter ticker calls every 5 s on its own thread.
// Histograms keep an exponentially decaying sample (1028 values, decay 0.015).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/shared_mutex.h"
#include "runtime/thread_annotations.h"

namespace flx::metrics {

enum class Kind { Counter, Gauge, GaugeFloat64, Histogram, Meter, Timer };

// What every registry entry is.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual Kind GetKind() const = 0;
};

class Counter : public Metric {
 public:
  Kind GetKind() const override { return Kind::Counter; }
  void Inc(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Count() const { return v_.load(std::memory_order_relaxed); }
  void Clear() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Gauge : public Metric {
 public:
  Kind GetKind() const override { return Kind::Gauge; }
  void Update(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class GaugeFloat64 : public Metric {
 public:
  Kind GetKind() const override { return Kind::GaugeFloat64; }
  void Update(double v) { v_.store(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// One exponentially weighted moving average of a per-second rate, moved every 5 s.
class EWMA {
 public:
  explicit EWMA(double minutes);
  // Folds `events` seen over the last tick interval into the rate.
  void Tick(int64_t events);
  double Rate() const { return rate_.load(std::memory_order_relaxed); }
  void Reset();

 private:
  double alpha_;
  std::atomic<double> rate_{0};
  bool init_ = false;  // touched by the ticking thread only
};

inline constexpr std::chrono::seconds METER_TICK_INTERVAL{5};

struct MeterSnapshot {
  int64_t count = 0;
  double rate1 = 0, rate5 = 0, rate15 = 0, rate_mean = 0;
};

class Meter : public Metric {
 public:
  explicit Meter(const runtime::Clock* clock = &runtime::SystemClock());
  Kind GetKind() const override { return Kind::Meter; }

  // Lock-free: one relaxed add on this thread's stripe.
  void Mark(int64_t n) { stripes_[stripeIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  int64_t Count() const;
  double Rate1() const { return m1_.Rate(); }
  double Rate5() const { return m5_.Rate(); }
  double Rate15() const { return m15_.Rate(); }
  // Events per second since the meter was made.
  double RateMean() const;
  MeterSnapshot Snapshot() const;

  // Moves the averages forward by one tick interval; called by the ticker thread only.
  void Tick();

 private:
  static constexpr size_t STRIPES = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> v{0};
  };
  static size_t stripeIndex();

  const runtime::Clock* clock_;
  runtime::TimePoint start_;
  Stripe stripes_[STRIPES];
  EWMA m1_{1}, m5_{5}, m15_{15};
  runtime::Mutex tick_mu_;
  int64_t ticked_ FLX_GUARDED_BY(tick_mu_) = 0;  // the count folded in at the last tick
};

// Ticks every meter it knows every 5 s on its own thread. Meters made by the registry's
// get-or-register calls and by NewMeter() join the default ticker; a meter the ticker holds only
// weakly drops out when its last owner lets go.
class MeterTicker {
 public:
  explicit MeterTicker(runtime::Clock& clock);
  ~MeterTicker();
  MeterTicker(const MeterTicker&) = delete;
  MeterTicker& operator=(const MeterTicker&) = delete;

  void Add(const std::shared_ptr<Meter>& m) FLX_EXCLUDES(mu_);
  // Ticks every live meter once now (the thread calls this every 5 s).
  void Tick() FLX_EXCLUDES(mu_);
  // Starts the 5 s thread if not running.
  void Start() FLX_EXCLUDES(mu_);
  void Stop() FLX_EXCLUDES(mu_);

 private:
  runtime::Clock& clock_;
  runtime::Mutex mu_;
  std::vector<std::weak_ptr<Meter>> meters_ FLX_GUARDED_BY(mu_);
  std::jthread thread_ FLX_GUARDED_BY(mu_);
};

// The process's ticker on the system clock, started on first use.
MeterTicker& DefaultMeterTicker();
// A new meter that the default ticker moves.
std::shared_ptr<Meter> NewMeter();

struct HistogramSnapshot {
  int64_t count = 0;            // every update since the last clear
  std::vector<int64_t> values;  // the sample, sorted
  int64_t Min() const;
  int64_t Max() const;
  double Mean() const;
  double StdDev() const;
  int64_t Sum() const;
  double Percentile(double p) const;
  std::vector<double> Percentiles(const std::vector<double>& ps) const;
};

// The forward-decaying priority sample: keeps `size` values, recent ones weighted up.
class ExpDecaySample {
 public:
  ExpDecaySample(size_t size, double alpha, const runtime::Clock* clock);
  void Update(int64_t v);
  void Clear();
  HistogramSnapshot Snapshot() const;
  // One snapshot and a clear under the same lock, so no update falls between them.
  HistogramSnapshot SnapshotAndClear();

 private:
  struct Item {
    double key;
    int64_t value;
  };
  void rescaleLocked(runtime::TimePoint now) FLX_REQUIRES(mu_);

  const size_t size_;
  const double alpha_;
  const runtime::Clock* clock_;
  mutable runtime::Mutex mu_;
  int64_t count_ FLX_GUARDED_BY(mu_) = 0;
  runtime::TimePoint t0_ FLX_GUARDED_BY(mu_), next_rescale_ FLX_GUARDED_BY(mu_);
  std::vector<Item> heap_ FLX_GUARDED_BY(mu_);  // min-heap on key
  std::mt19937_64 rng_ FLX_GUARDED_BY(mu_);
};

inline constexpr size_t SAMPLE_SIZE = 1028;
inline constexpr double SAMPLE_ALPHA = 0.015;

class Histogram : public Metric {
 public:
  explicit Histogram(const runtime::Clock* clock = &runtime::SystemClock());
  Kind GetKind() const override { return Kind::Histogram; }
  void Update(int64_t v) { sample_.Update(v); }
  void Clear() { sample_.Clear(); }
  HistogramSnapshot Snapshot() const { return sample_.Snapshot(); }
  HistogramSnapshot SnapshotAndClear() { return sample_.SnapshotAndClear(); }
  int64_t Count() const { return Snapshot().count; }

 private:
  ExpDecaySample sample_;
};

struct TimerSnapshot {
  HistogramSnapshot hist;  // durations in nanoseconds
  MeterSnapshot meter;
};

class Timer : public Metric {
 public:
  explicit Timer(const runtime::Clock* clock = &runtime::SystemClock());
  Kind GetKind() const override { return Kind::Timer; }
  void Update(std::chrono::nanoseconds d) {
    hist_.Update(d.count());
    meter_->Mark(1);
  }
  void UpdateSince(runtime::TimePoint start) { Update(clock_->Now() - start); }
  void Clear() { hist_.Clear(); }
  TimerSnapshot Snapshot() const { return {hist_.Snapshot(), meter_->Snapshot()}; }
  TimerSnapshot SnapshotAndClear() { return {hist_.SnapshotAndClear(), meter_->Snapshot()}; }
  int64_t Count() const { return hist_.Count(); }
  Meter& GetMeter() { return *meter_; }
  const std::shared_ptr<Meter>& MeterPtr() const { return meter_; }

 private:
  const runtime::Clock* clock_;
  Histogram hist_;
  std::shared_ptr<Meter> meter_;
};

// Names to metrics. A taken name keeps its first metric.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // False (and nothing changes) when the name is taken or the metric is empty.
  bool Register(const std::string& name, std::shared_ptr<Metric> m);
  std::shared_ptr<Metric> Get(const std::string& name) const;
  void Unregister(const std::string& name);
  void UnregisterAll();
  // Calls fn for every entry, in name order, outside the registry's lock.
  void Each(
      const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& fn) const;
  size_t Size() const;

  // Get-or-register: the registered metric under name, or a new one registered now. When the
  // name holds a metric of another kind, a fresh unregistered metric is returned so the caller
  // still has something to update.
  std::shared_ptr<Meter> GetOrRegisterMeter(const std::string& name);
  std::shared_ptr<Counter> GetOrRegisterCounter(const std::string& name);
  std::shared_ptr<Gauge> GetOrRegisterGauge(const std::string& name);
  std::shared_ptr<GaugeFloat64> GetOrRegisterGaugeFloat64(const std::string& name);
  std::shared_ptr<Histogram> GetOrRegisterHistogram(const std::string& name);
  std::shared_ptr<Timer> GetOrRegisterTimer(const std::string& name);

  // The meter under name, or null; never registers.
  std::shared_ptr<Meter> FindMeter(const std::string& name) const;

  // Rises with every unregistration: a metric found before is still the registered one while
  // this has not changed (callers on hot paths keep what they found and check this).
  uint64_t Removals() const { return removals_.load(std::memory_order_acquire); }

 private:
  template <typename T>
  std::shared_ptr<T> getOrRegister(const std::string& name, Kind kind,
                                   const std::function<std::shared_ptr<T>()>& make);

  mutable runtime::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Metric>, std::less<>> entries_ FLX_GUARDED_BY(mu_);
  std::atomic<uint64_t> removals_{0};
};

// The process-wide registry the client, the proxy and the sinks use.
Registry& DefaultRegistry();
// The tag-streaming library's own registry: the tagging client's metrics only, reported by the
// library's sink family.
Registry& TagLibraryRegistry();

// Replaces every ":" of a process id with "."
std::string ConvertId(std::string_view id);

}  // namespace flx::metrics
