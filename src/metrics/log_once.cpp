#include "metrics/log_once.h"

#include <set>

#include "runtime/reuse.h"

namespace flx::metrics {

namespace {

struct MarkedNames {
  runtime::Mutex mu;
  std::set<std::string> names FLX_GUARDED_BY(mu);
};

MarkedNames& markedNames() {
  static MarkedNames* m = new MarkedNames();  // lives until the process ends
  return *m;
}

}  // namespace

std::vector<std::string> DeferredMeterNames() {
  MarkedNames& m = markedNames();
  runtime::MutexLock lk(m.mu);
  return {m.names.begin(), m.names.end()};
}

DeferredMeter::DeferredMeter(std::string name, Registry* r)
    : name_(std::move(name)), registry_(r) {}

void DeferredMeter::Mark(int64_t n) {
  Meter* m = meter_.load(std::memory_order_acquire);
  if (m != nullptr && removals_.load(std::memory_order_acquire) == registry_->Removals()) {
    m->Mark(n);
    return;
  }
  markSlow(n);
}

void DeferredMeter::markSlow(int64_t n) {
  runtime::MutexLock lk(mu_);
  uint64_t removals = registry_->Removals();
  std::shared_ptr<Meter> m = registry_->GetOrRegisterMeter(name_);
  if (kept_.empty()) {
    MarkedNames& names = markedNames();
    runtime::MutexLock nl(names.mu);
    names.names.insert(name_);
  }
  if (kept_.empty() || kept_.back() != m) kept_.push_back(m);
  removals_.store(removals, std::memory_order_release);
  meter_.store(m.get(), std::memory_order_release);
  m->Mark(n);
}

template <typename T>
T DeferredMeter::read(T (Meter::*get)() const) const {
  auto m = registry_->FindMeter(name_);
  return m ? (*m.*get)() : T{};
}
int64_t DeferredMeter::Count() const { return read(&Meter::Count); }
double DeferredMeter::Rate1() const { return read(&Meter::Rate1); }
double DeferredMeter::Rate5() const { return read(&Meter::Rate5); }
double DeferredMeter::Rate15() const { return read(&Meter::Rate15); }
double DeferredMeter::RateMean() const { return read(&Meter::RateMean); }
MeterSnapshot DeferredMeter::Snapshot() const { return read(&Meter::Snapshot); }

void DeferredMeter::Unregister() {
  if (registry_->FindMeter(name_)) registry_->Unregister(name_);
}

LogFunc LogFuncOf(runtime::Logger& log, runtime::Level level) {
  return [&log, level](std::string_view prefix, std::string_view text) {
    log.Printf(level, prefix, "%s", text);
  };
}

LogOnce::LogOnce(std::string meter_name, LogFunc fn, Registry* r)
    : meter_(std::move(meter_name), r), log_(std::move(fn)) {}

std::string LogOnceMeterName(std::string_view prefix, std::string_view name,
                             std::string_view clientId) {
  std::string s;
  s.reserve(prefix.size() + name.size() + clientId.size() + 1);
  s.append(prefix).append(name).append(".").append(ConvertId(clientId));
  return s;
}

uint32_t CountKernelDrops(int fd, uint32_t* seen, LogOnce& once, std::string_view where) {
  uint32_t total = 0;
  if (!runtime::SocketDrops(fd, &total)) return 0;
  // The kernel's count is 32 bits and only rises; it wraps in modular arithmetic.
  const uint32_t fresh = total - *seen;
  *seen = total;
  if (fresh == 0) return 0;
  once.LogOncef(runtime::LOG_PREFIX,
                "The kernel dropped %d datagrams at the UDP socket %s: its receive buffer was full",
                fresh, where);
  if (fresh > 1) once.Meter().Mark(static_cast<int64_t>(fresh) - 1);
  return fresh;
}

std::shared_ptr<LogOnce> NewLogOnce(std::string_view prefix, std::string_view name,
                                    std::string_view clientId, LogFunc fn, Registry* r) {
  return std::make_shared<LogOnce>(LogOnceMeterName(prefix, name, clientId), std::move(fn), r);
}

}  // namespace flx::metrics
