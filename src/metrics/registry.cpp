#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace flx::metrics {

// ---- EWMA ----

EWMA::EWMA(double minutes)
    : alpha_(1.0 - std::exp(-static_cast<double>(METER_TICK_INTERVAL.count()) / 60.0 / minutes)) {}

void EWMA::Tick(int64_t events) {
  double instant = static_cast<double>(events) / static_cast<double>(METER_TICK_INTERVAL.count());
  if (!init_) {
    rate_.store(instant, std::memory_order_relaxed);
    init_ = true;
    return;
  }
  double r = rate_.load(std::memory_order_relaxed);
  rate_.store(r + alpha_ * (instant - r), std::memory_order_relaxed);
}

void EWMA::Reset() {
  rate_.store(0, std::memory_order_relaxed);
  init_ = false;
}

// ---- Meter ----

Meter::Meter(const runtime::Clock* clock) : clock_(clock), start_(clock->Now()) {}

size_t Meter::stripeIndex() {
  static std::atomic<size_t> next{0};
  thread_local size_t idx = next.fetch_add(1, std::memory_order_relaxed) % STRIPES;
  return idx;
}

int64_t Meter::Count() const {
  int64_t sum = 0;
  for (const auto& s : stripes_) sum += s.v.load(std::memory_order_relaxed);
  return sum;
}

double Meter::RateMean() const {
  double secs = std::chrono::duration<double>(clock_->Now() - start_).count();
  if (secs <= 0) return 0;
  return static_cast<double>(Count()) / secs;
}

MeterSnapshot Meter::Snapshot() const { return {Count(), Rate1(), Rate5(), Rate15(), RateMean()}; }

void Meter::Tick() {
  runtime::MutexLock lk(tick_mu_);
  int64_t c = Count();
  int64_t delta = c - ticked_;
  ticked_ = c;
  m1_.Tick(delta);
  m5_.Tick(delta);
  m15_.Tick(delta);
}

// ---- MeterTicker ----

MeterTicker::MeterTicker(runtime::Clock& clock) : clock_(clock) {}
MeterTicker::~MeterTicker() { Stop(); }

void MeterTicker::Add(const std::shared_ptr<Meter>& m) {
  runtime::MutexLock lk(mu_);
  meters_.push_back(m);
}

void MeterTicker::Tick() {
  std::vector<std::shared_ptr<Meter>> live;
  {
    runtime::MutexLock lk(mu_);
    live.reserve(meters_.size());
    auto out = meters_.begin();
    for (auto& w : meters_) {
      if (auto m = w.lock()) {
        live.push_back(std::move(m));
        *out++ = w;
      }
    }
    meters_.erase(out, meters_.end());
  }
  for (auto& m : live) m->Tick();
}

void MeterTicker::Start() {
  runtime::MutexLock lk(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    auto next = clock_.Now() + METER_TICK_INTERVAL;
    while (clock_.SleepUntil(next, st)) {
      Tick();
      next += METER_TICK_INTERVAL;
      auto now = clock_.Now();
      if (next <= now) next = now + METER_TICK_INTERVAL;
    }
  });
}

void MeterTicker::Stop() {
  std::jthread t;
  {
    runtime::MutexLock lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

MeterTicker& DefaultMeterTicker() {
  static MeterTicker* t = [] {
    auto* p = new MeterTicker(runtime::SystemClock());  // lives for the process
    p->Start();
    return p;
  }();
  return *t;
}

std::shared_ptr<Meter> NewMeter() {
  auto m = std::make_shared<Meter>();
  DefaultMeterTicker().Add(m);
  return m;
}

// ---- HistogramSnapshot ----

int64_t HistogramSnapshot::Min() const { return values.empty() ? 0 : values.front(); }
int64_t HistogramSnapshot::Max() const { return values.empty() ? 0 : values.back(); }
int64_t HistogramSnapshot::Sum() const {
  return std::accumulate(values.begin(), values.end(), int64_t{0});
}
double HistogramSnapshot::Mean() const {
  if (values.empty()) return 0;
  double s = 0;
  for (int64_t v : values) s += static_cast<double>(v);
  return s / static_cast<double>(values.size());
}
double HistogramSnapshot::StdDev() const {
  if (values.empty()) return 0;
  double m = Mean(), sum = 0;
  for (int64_t v : values) {
    double d = static_cast<double>(v) - m;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(values.size()));
}
double HistogramSnapshot::Percentile(double p) const { return Percentiles({p})[0]; }
std::vector<double> HistogramSnapshot::Percentiles(const std::vector<double>& ps) const {
  std::vector<double> out(ps.size(), 0.0);
  size_t n = values.size();
  if (n == 0) return out;
  for (size_t i = 0; i < ps.size(); i++) {
    double pos = ps[i] * static_cast<double>(n + 1);
    if (pos < 1.0) {
      out[i] = static_cast<double>(values[0]);
    } else if (pos >= static_cast<double>(n)) {
      out[i] = static_cast<double>(values[n - 1]);
    } else {
      double lower = static_cast<double>(values[static_cast<size_t>(pos) - 1]);
      double upper = static_cast<double>(values[static_cast<size_t>(pos)]);
      out[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return out;
}

// ---- ExpDecaySample ----

namespace {
constexpr auto RESCALE_THRESHOLD = std::chrono::hours(1);
bool keyGreater(double a, double b) { return a > b; }
}  // namespace

ExpDecaySample::ExpDecaySample(size_t size, double alpha, const runtime::Clock* clock)
    : size_(size),
      alpha_(alpha),
      clock_(clock),
      t0_(clock->Now()),
      next_rescale_(t0_ + RESCALE_THRESHOLD),
      rng_(std::random_device{}()) {
  heap_.reserve(size);
}

void ExpDecaySample::Update(int64_t v) {
  auto now = clock_->Now();
  runtime::MutexLock lk(mu_);
  count_++;
  if (now >= next_rescale_) rescaleLocked(now);
  double secs = std::chrono::duration<double>(now - t0_).count();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double r = u(rng_);
  if (r <= 0) r = 1e-12;
  double key = std::exp(alpha_ * secs) / r;
  auto cmp = [](const Item& a, const Item& b) { return keyGreater(a.key, b.key); };
  if (heap_.size() < size_) {
    heap_.push_back({key, v});
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  } else if (key > heap_.front().key) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    heap_.back() = {key, v};
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  }
}

void ExpDecaySample::rescaleLocked(runtime::TimePoint now) {
  next_rescale_ = now + RESCALE_THRESHOLD;
  double factor = std::exp(-alpha_ * std::chrono::duration<double>(now - t0_).count());
  t0_ = now;
  for (auto& it : heap_) it.key *= factor;
  auto cmp = [](const Item& a, const Item& b) { return keyGreater(a.key, b.key); };
  std::make_heap(heap_.begin(), heap_.end(), cmp);
}

void ExpDecaySample::Clear() {
  runtime::MutexLock lk(mu_);
  count_ = 0;
  heap_.clear();
  t0_ = clock_->Now();
  next_rescale_ = t0_ + RESCALE_THRESHOLD;
}

HistogramSnapshot ExpDecaySample::SnapshotAndClear() {
  HistogramSnapshot s;
  {
    runtime::MutexLock lk(mu_);
    s.count = count_;
    s.values.reserve(heap_.size());
    for (const auto& it : heap_) s.values.push_back(it.value);
    count_ = 0;
    heap_.clear();
    t0_ = clock_->Now();
    next_rescale_ = t0_ + RESCALE_THRESHOLD;
  }
  std::sort(s.values.begin(), s.values.end());
  return s;
}

HistogramSnapshot ExpDecaySample::Snapshot() const {
  HistogramSnapshot s;
  {
    runtime::MutexLock lk(mu_);
    s.count = count_;
    s.values.reserve(heap_.size());
    for (const auto& it : heap_) s.values.push_back(it.value);
  }
  std::sort(s.values.begin(), s.values.end());
  return s;
}

Histogram::Histogram(const runtime::Clock* clock) : sample_(SAMPLE_SIZE, SAMPLE_ALPHA, clock) {}

Timer::Timer(const runtime::Clock* clock)
    : clock_(clock), hist_(clock), meter_(std::make_shared<Meter>(clock)) {
  DefaultMeterTicker().Add(meter_);
}

// ---- Registry ----

bool Registry::Register(const std::string& name, std::shared_ptr<Metric> m) {
  if (!m) return false;
  runtime::WriterLock lk(mu_);
  return entries_.emplace(name, std::move(m)).second;
}

std::shared_ptr<Metric> Registry::Get(const std::string& name) const {
  runtime::ReaderLock lk(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

void Registry::Unregister(const std::string& name) {
  runtime::WriterLock lk(mu_);
  entries_.erase(name);
  removals_.fetch_add(1, std::memory_order_acq_rel);
}

void Registry::UnregisterAll() {
  runtime::WriterLock lk(mu_);
  entries_.clear();
  removals_.fetch_add(1, std::memory_order_acq_rel);
}

size_t Registry::Size() const {
  runtime::ReaderLock lk(mu_);
  return entries_.size();
}

void Registry::Each(
    const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& fn) const {
  std::vector<std::pair<std::string, std::shared_ptr<Metric>>> copy;
  {
    runtime::ReaderLock lk(mu_);
    copy.assign(entries_.begin(), entries_.end());
  }
  for (const auto& [n, m] : copy) fn(n, m);
}

template <typename T>
std::shared_ptr<T> Registry::getOrRegister(const std::string& name, Kind kind,
                                           const std::function<std::shared_ptr<T>()>& make) {
  bool taken = false;
  {
    runtime::ReaderLock lk(mu_);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      if (it->second->GetKind() == kind) return std::static_pointer_cast<T>(it->second);
      taken = true;
    }
  }
  if (taken) return make();  // made outside the lock, as a fresh one below
  auto fresh = make();
  runtime::WriterLock lk(mu_);
  auto [it, inserted] = entries_.emplace(name, fresh);
  if (inserted) return fresh;
  if (it->second->GetKind() == kind) return std::static_pointer_cast<T>(it->second);
  return fresh;
}

std::shared_ptr<Meter> Registry::GetOrRegisterMeter(const std::string& name) {
  return getOrRegister<Meter>(name, Kind::Meter, [] { return NewMeter(); });
}
std::shared_ptr<Counter> Registry::GetOrRegisterCounter(const std::string& name) {
  return getOrRegister<Counter>(name, Kind::Counter, [] { return std::make_shared<Counter>(); });
}
std::shared_ptr<Gauge> Registry::GetOrRegisterGauge(const std::string& name) {
  return getOrRegister<Gauge>(name, Kind::Gauge, [] { return std::make_shared<Gauge>(); });
}
std::shared_ptr<GaugeFloat64> Registry::GetOrRegisterGaugeFloat64(const std::string& name) {
  return getOrRegister<GaugeFloat64>(name, Kind::GaugeFloat64,
                                     [] { return std::make_shared<GaugeFloat64>(); });
}
std::shared_ptr<Histogram> Registry::GetOrRegisterHistogram(const std::string& name) {
  return getOrRegister<Histogram>(name, Kind::Histogram,
                                  [] { return std::make_shared<Histogram>(); });
}
std::shared_ptr<Timer> Registry::GetOrRegisterTimer(const std::string& name) {
  return getOrRegister<Timer>(name, Kind::Timer, [] { return std::make_shared<Timer>(); });
}

std::shared_ptr<Meter> Registry::FindMeter(const std::string& name) const {
  auto m = Get(name);
  if (!m || m->GetKind() != Kind::Meter) return nullptr;
  return std::static_pointer_cast<Meter>(m);
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

Registry& TagLibraryRegistry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

std::string ConvertId(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), ':', '.');
  return s;
}

}  // namespace flx::metrics
