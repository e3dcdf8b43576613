#include "proxy/limiter.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/format.h"
#include "runtime/thread_name.h"
#include "runtime/tick.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr uint8_t RELAY_MAGIC[5] = {0x88, 0x89, 0x90, 0x91, 0x92};
constexpr size_t RESERVOIR_QUEUE = 10;
constexpr size_t SAMPLER_RUN = 256;

std::string hexOf(std::string_view p) {
  static const char* H = "0123456789abcdef";
  std::string s;
  size_t n = std::min<size_t>(p.size(), 128);
  for (size_t i = 0; i < n; i++) {
    s += H[uint8_t(p[i]) >> 4];
    s += H[uint8_t(p[i]) & 15];
  }
  if (p.size() > n) s += "...";
  return s;
}

// The first multiple of `grid` on the clock after t (strictly), or at or after t. A zero grid
// leaves t as it is.
runtime::TimePoint gridAfter(runtime::TimePoint t, runtime::Duration grid) {
  if (grid.count() <= 0 || t == runtime::TimePoint::max()) return t;
  const auto g = std::chrono::duration_cast<runtime::TimePoint::duration>(grid).count();
  const auto n = t.time_since_epoch().count();
  if (g <= 0 || n > std::numeric_limits<decltype(n)>::max() - g) return runtime::TimePoint::max();
  auto r = n % g;
  if (r < 0) r += g;
  return runtime::TimePoint(runtime::TimePoint::duration(n - r + g));
}
runtime::TimePoint gridAtOrAfter(runtime::TimePoint t, runtime::Duration grid) {
  if (grid.count() <= 0 || t == runtime::TimePoint::max()) return t;
  return gridAfter(t - runtime::TimePoint::duration(1), grid);
}

// A meter's rate as a whole number in [0, max of T] (the rate is never negative; NaN gives 0).
template <typename T>
T wholeRate(double r) {
  if (!(r > 0)) return 0;
  if (r >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(r);
}

}  // namespace

bool IsRelayFrame(std::string_view p) {
  if (p.size() < 9 || std::memcmp(p.data(), RELAY_MAGIC, 5) != 0) return false;
  uint32_t len = uint32_t(uint8_t(p[5])) << 24 | uint32_t(uint8_t(p[6])) << 16 |
                 uint32_t(uint8_t(p[7])) << 8 | uint8_t(p[8]);
  return uint64_t(len) + 9 == p.size();
}

uint64_t TargetFlows(uint64_t rate, runtime::Duration interval) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  if (secs <= 0) return 0;
  uint64_t t;
  return __builtin_mul_overflow(rate, uint64_t(secs), &t) ? std::numeric_limits<uint64_t>::max()
                                                          : t;
}

// --- reservoir --------------------------------------------------------------------------------

Reservoir::Reservoir(uint64_t targetWeight, Meters m, runtime::Random& rng, size_t mustCap,
                     size_t winnerCap)
    : targetWeight_(targetWeight), m_(std::move(m)), rng_(rng) {
  musts_.reserve(mustCap);
  winners_.reserve(winnerCap);
}

void Reservoir::discard(uint64_t w) {
  discardFlows_ += w;
  discardPackets_ += 1;
}

void Reservoir::evict(size_t m) {
  currentWeight_ -= winners_[m].weight;
  discard(winners_[m].weight);
  if (m != winners_.size() - 1) winners_[m] = std::move(winners_.back());
  winners_.pop_back();
}

void Reservoir::Add(Packet p, uint64_t w) {
  if (m_.inFlows) m_.inFlows->Mark(int64_t(w));
  if (currentWeight_ + w <= targetWeight_) {
    winners_.push_back({w, std::move(p)});
    currentWeight_ += w;
    return;
  }
  for (;;) {
    if (winners_.empty()) return discard(w);
    uint64_t m = rng_.Uint64n(uint64_t(winners_.size()) + discardPackets_ + 1);
    if (m >= winners_.size()) return discard(w);
    Sample& v = winners_[m];
    if (currentWeight_ - v.weight + w <= targetWeight_) {
      currentWeight_ = currentWeight_ - v.weight + w;
      discard(v.weight);
      v = Sample{w, std::move(p)};
      return;
    }
    evict(m);
  }
}

void Reservoir::AddMust(Packet p, uint64_t w) {
  if (m_.inFlows) m_.inFlows->Mark(int64_t(w));
  currentWeight_ += w;
  musts_.push_back({w, std::move(p)});
  while (!winners_.empty() && currentWeight_ > targetWeight_) evict(rng_.Uint64n(winners_.size()));
}

void Reservoir::AddFallback(Packet p) { fallback_ = std::move(p); }

size_t Reservoir::Size() const {
  size_t n = musts_.size() + winners_.size();
  return n == 0 && fallback_ ? 1 : n;
}

std::optional<MsgAndDiscard> Reservoir::Next() {
  if (current_ >= Size()) return std::nullopt;
  MsgAndDiscard out;
  if (musts_.empty() && winners_.empty()) {
    current_++;
    out.data = std::move(*fallback_);
    out.includeMust = true;
    return out;
  }
  Sample& s = current_ < musts_.size() ? musts_[current_] : winners_[current_ - musts_.size()];
  out.includeMust = current_ < musts_.size();
  out.data = std::move(s.payload);
  out.flows = s.weight;
  if (!discardSent_) {
    out.includeDiscard = true;
    out.discard = discardFlows_;
    out.total = discardFlows_ + currentWeight_;
    if (m_.discardPackets && discardPackets_) m_.discardPackets->Mark(int64_t(discardPackets_));
    if (m_.discardFlows && discardFlows_) m_.discardFlows->Mark(int64_t(discardFlows_));
    discardSent_ = true;
  }
  if (m_.outFlows) m_.outFlows->Mark(int64_t(s.weight));
  current_++;
  return out;
}

// --- the limiter task ---------------------------------------------------------------------

LimiterTimer::LimiterTimer(runtime::Clock& clock, runtime::Duration grain)
    : clock_(clock), grain_(grain) {
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

LimiterTimer::~LimiterTimer() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

runtime::TimePoint LimiterTimer::roundUp(runtime::TimePoint t) const {
  if (grain_.count() <= 0 || t == runtime::TimePoint::max()) return t;
  const auto g = std::chrono::duration_cast<runtime::TimePoint::duration>(grain_).count();
  auto n = t.time_since_epoch().count();
  auto r = n % g;
  if (r == 0) return t;
  if (n > std::numeric_limits<decltype(n)>::max() - g) return runtime::TimePoint::max();
  return runtime::TimePoint(runtime::TimePoint::duration(n - r + g));
}

void LimiterTimer::pushLocked(Job* j, State& s, runtime::TimePoint when) {
  if (when >= s.due) return;
  s.due = when;
  s.gen = ++gen_;
  heap_.push(Entry{when, s.gen, j});
  if (when < sleepingUntil_) {
    sleepingUntil_ = runtime::TimePoint::min();  // woken: no second request until it sleeps
    wake_.request_stop();
  }
}

void LimiterTimer::Schedule(Job* j, runtime::TimePoint when) {
  when = roundUp(when);
  runtime::MutexLock g(mu_);
  pushLocked(j, jobs_[j], when);
}

void LimiterTimer::Remove(Job* j) {
  runtime::UniqueLock g(mu_);
  jobs_.erase(j);  // its heap entries are skipped from now on
  idle_.wait(g.Native(), [&]() FLX_REQUIRES(mu_) { return running_ != j; });
}

size_t LimiterTimer::Jobs() const {
  runtime::MutexLock g(mu_);
  return jobs_.size();
}

void LimiterTimer::run(std::stop_token st) {
  runtime::SetThreadName("flx-limiter");
  (void)runtime::ShiftThreadNice(-DATAGRAM_THREAD_BOOST);  // where the system lets it
  runtime::UniqueLock lk(mu_);
  while (!st.stop_requested()) {
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    const runtime::TimePoint now = clock_.Now();
    while (!heap_.empty()) {
      Entry e = heap_.top();
      auto it = jobs_.find(e.job);
      if (it == jobs_.end() || it->second.gen != e.gen) {
        heap_.pop();  // removed, or scheduled again since
        continue;
      }
      if (e.due > now) break;
      heap_.pop();
      it->second = State{};
      running_ = e.job;
      lk.unlock();
      runtime::TimePoint next = e.job->RunDue(now);
      runs_.fetch_add(1, std::memory_order_relaxed);
      lk.lock();
      running_ = nullptr;
      idle_.notify_all();
      if (next == runtime::TimePoint::max()) continue;
      // Never due again at the time it ran (that would spin): at least a grain (or a tick of the
      // clock) later.
      next = std::max(roundUp(next), now + (grain_.count() > 0 ? grain_ : runtime::Duration(1)));
      if (auto again = jobs_.find(e.job); again != jobs_.end())
        pushLocked(e.job, again->second, next);
    }
    runtime::TimePoint until = heap_.empty() ? now + std::chrono::hours(1) : heap_.top().due;
    wake_ = std::stop_source();
    std::stop_token tok = wake_.get_token();
    sleepingUntil_ = until;
    lk.unlock();
    {
      std::stop_callback onStop(st, [this] {
        runtime::MutexLock g(mu_);
        wake_.request_stop();
      });
      clock_.SleepUntil(until, tok);
    }
    lk.lock();
    sleepingUntil_ = runtime::TimePoint::min();
  }
}

namespace {
runtime::Mutex sharedTimerMu;
LimiterTimer* sharedTimer FLX_GUARDED_BY(sharedTimerMu) = nullptr;
pid_t sharedTimerOwner FLX_GUARDED_BY(sharedTimerMu) = 0;
}  // namespace

LimiterTimer& SharedLimiterTimer() {
  // One per process: a child forked from a process that had one (a test that runs a proxy in a
  // namespace of its own) has the object but not its thread, and maybe its lock held; it makes
  // its own and leaves that one alone. Never destroyed: limiters may outlive exit.
  runtime::MutexLock g(sharedTimerMu);
  if (!sharedTimer || sharedTimerOwner != ::getpid()) {
    sharedTimer = new LimiterTimer(runtime::SystemClock());
    sharedTimerOwner = ::getpid();
  }
  return *sharedTimer;
}

// --- reservoir limiter ------------------------------------------------------------------------

namespace {

// Everything of one reservoir limiter runs in RunDue on the limiter task: taking input into the
// filling reservoir (the sampler), closing it at each interval's end onto the reservoir queue,
// the type check, and the replay of the previous reservoir (the smoother). Only the
// device-statistics report has a task of its own.
class ReservoirLimiter final : public Limiter, private LimiterTimer::Job {
 public:
  ReservoirLimiter(std::shared_ptr<LimiterIn> in, std::shared_ptr<LimiterOut> out, uint64_t rate,
                   runtime::Duration interval, std::unique_ptr<FlowCounter> counter,
                   bool autodetect, runtime::Logger& log, std::string clientId,
                   std::shared_ptr<const DeviceInfo> device, std::string suffix, LimiterOptions o)
      : in_(std::move(in)),
        out_(std::move(out)),
        rate_(rate),
        interval_(interval),
        base_(std::min(MAX_REPLAY_STEP, interval / 20)),
        step_(base_),
        targetFlows_(TargetFlows(rate, interval)),
        rateInForce_(rate),
        counter_(std::move(counter)),
        autodetect_(autodetect),
        log_(log),
        clientId_(std::move(clientId)),
        device_(std::move(device)),
        suffix_(std::move(suffix)),
        o_(o) {
    auto& r = *o_.registry;
    meters_.inFlows = r.GetOrRegisterMeter("proxy_FlowsIn." + suffix_);
    meters_.outFlows = r.GetOrRegisterMeter("proxy_FlowsOut." + suffix_);
    meters_.discardPackets =
        std::make_shared<metrics::DeferredMeter>("proxy_MessagesDiscard." + suffix_, &r);
    meters_.discardFlows =
        std::make_shared<metrics::DeferredMeter>("proxy_FlowsDiscard." + suffix_, &r);
    invalid_ = std::make_unique<metrics::DeferredMeter>("proxy_MessagesInvalid." + suffix_, &r);
    ignored_ = std::make_unique<metrics::DeferredMeter>("proxy_MessagesIgnored." + suffix_, &r);
    flaps_ = std::make_unique<metrics::DeferredMeter>("proxy_FlowTypeFlaps." + suffix_, &r);
    lastIn_ = meters_.inFlows->Count();
    lastInvalid_ = invalid_->Count();
    log_.Infof(LOG_PREFIX, "Limiting flow via reservoir sampling for %s to %d fps", clientId_,
               rate_);
    if (o_.timer) {
      timer_ = o_.timer;
    } else if (o_.clock == &runtime::SystemClock()) {
      timer_ = &SharedLimiterTimer();
    } else {
      ownTimer_ = std::make_unique<LimiterTimer>(*o_.clock, runtime::Duration(0));
      timer_ = ownTimer_.get();
    }
    cur_ = std::make_unique<Reservoir>(targetFlows_.load(), meters_, *o_.rng);
    run_.reserve(SAMPLER_RUN);
    const runtime::TimePoint now = o_.clock->Now();
    nextInterval_ = now + interval_;
    if (autodetect_) nextCheck_ = now + o_.checkPeriod;
    if (o_.stater && device_) stats_ = std::jthread([this](std::stop_token s) { reportStats(s); });
    timer_->Schedule(this, gridAtOrAfter(std::min(nextInterval_, nextCheck_), base_));
  }
  ~ReservoirLimiter() override {
    Join();
    timer_->Remove(this);
  }
  size_t Reservoirs() const override { return taken_.load(); }
  uint64_t Budget() const override { return targetFlows_.load(); }
  uint64_t FlowsOf(std::span<const Packet> packets) override {
    uint64_t n = 0;
    runtime::MutexLock g(counterMu_);
    for (const Packet& p : packets) n += IsRelayFrame(p) ? 1 : counter_->FlowsOf(PacketBytes(p));
    return n;
  }
  void Fed() override {
    if (in_->Closed())
      timer_->Schedule(this, o_.clock->Now());  // ends at once
    else if (!drainPending_.exchange(true, std::memory_order_acq_rel)) {
      // A limiter due by then anyway (a replay step) takes the input at that run: the task's
      // lock is not taken for every device fed in every step.
      const runtime::TimePoint when = gridAfter(o_.clock->Now(), o_.drainDelay);
      if (runtime::TimePoint(runtime::TimePoint::duration(dueAt_.load())) > when)
        timer_->Schedule(this, when);
    }
  }
  void Join() override {
    {
      runtime::UniqueLock g(doneMu_);
      doneCv_.wait(g.Native(), [&]() FLX_REQUIRES(doneMu_) { return done_; });
    }
    if (stats_.joinable()) stats_.join();  // stopped when the sampler ended
  }

 private:
  runtime::TimePoint RunDue(runtime::TimePoint now) override;
  runtime::TimePoint runDue(runtime::TimePoint now);
  // Sampler steps: takes the queued input into the filling reservoir.
  void drain();
  void samplerEnd();
  // Smoother steps: false while the output queue has no room for what is waiting.
  bool flushOut();
  // The step of a reservoir of n samples (see MAX_REPLAY_STEP).
  runtime::Duration stepFor(size_t n) const;
  void sendAll(Reservoir& r) {
    while (auto m = r.Next()) out_run_.push_back(std::move(*m));
  }
  runtime::TimePoint replay(runtime::TimePoint now);
  void finish();
  void reportStats(std::stop_token st);
  void reportOnce();

  std::shared_ptr<LimiterIn> in_;
  std::shared_ptr<LimiterOut> out_;
  const uint64_t rate_;
  const runtime::Duration interval_;
  const runtime::Duration base_;  // the grid of every due time but a retry
  runtime::Duration step_;        // the replay's step (the limiter task's only)
  std::atomic<uint64_t> targetFlows_;
  uint64_t rateInForce_;  // the shared-plan task's: the rate targetFlows_ was last set from
  // Held by the sampler for each run it counts, and by FlowsOf (the sender's drops).
  runtime::Mutex counterMu_;
  std::unique_ptr<FlowCounter> counter_ FLX_GUARDED_BY(counterMu_);
  const bool autodetect_;
  runtime::Logger& log_;
  const std::string clientId_;
  const std::shared_ptr<const DeviceInfo> device_;
  const std::string suffix_;
  LimiterOptions o_;
  Reservoir::Meters meters_;
  std::unique_ptr<metrics::DeferredMeter> invalid_, ignored_, flaps_;
  std::unique_ptr<LimiterTimer> ownTimer_;
  LimiterTimer* timer_ = nullptr;
  std::atomic<bool> drainPending_{false};
  // When the task runs this limiter next, as its last run asked (clock ticks; the largest value
  // while a run is under way, when the next is not known yet).
  std::atomic<runtime::TimePoint::rep> dueAt_{std::numeric_limits<runtime::TimePoint::rep>::max()};
  std::atomic<size_t> taken_{0};

  // The sampler's state (the limiter task's only).
  std::unique_ptr<Reservoir> cur_;
  std::vector<Packet> run_;
  runtime::TimePoint nextInterval_, nextCheck_ = runtime::TimePoint::max();
  int64_t lastIn_ = 0, lastInvalid_ = 0;
  bool warned_ = false, samplerEnded_ = false;
  // The reservoir queue (at most RESERVOIR_QUEUE while the sampler runs) and the smoother's.
  std::deque<std::unique_ptr<Reservoir>> resQ_;
  std::unique_ptr<Reservoir> replaying_;
  runtime::TimePoint start_{};
  runtime::Duration period_{0};
  // When the replay next releases what is due: the task runs this limiter for its input as
  // well (every drain delay while it is fed), and those runs release nothing, so that the
  // child is handed a run a step however often the limiter runs.
  runtime::TimePoint replayDue_ = runtime::TimePoint::min();
  std::vector<MsgAndDiscard> out_run_;  // released, not yet on the output queue

  // done_ is written by the limiter task only (finish), which reads it without the lock.
  bool doneOnTask() const FLX_NO_THREAD_SAFETY_ANALYSIS { return done_; }
  runtime::Mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ FLX_GUARDED_BY(doneMu_) = false;
  std::jthread stats_;
};

void ReservoirLimiter::drain() {
  while (in_->TryPopMany(run_, SAMPLER_RUN) > 0) {
    runtime::MutexLock counting(counterMu_);
    for (auto& p : run_) {
      if (IsRelayFrame(p)) {
        // Telemetry in a relay frame is no sampled flow: held for the next interval's replay it
        // would reach the child 1 to 2 intervals late. It goes out with this run, counted as one
        // flow in and out, and takes nothing of the interval's budget.
        meters_.inFlows->Mark(1);
        meters_.outFlows->Mark(1);
        MsgAndDiscard m;
        m.data = std::move(p);
        m.includeMust = true;
        m.flows = 1;
        out_run_.push_back(std::move(m));
        continue;
      }
      FlowCount c = counter_->CountFlows(PacketBytes(p));
      switch (c.when) {
        case INVALID:
          invalid_->Mark(1);
          if (!warned_) {
            warned_ = true;
            log_.Warnf(LOG_PREFIX, "Received an invalid message from %s: [%s]", clientId_,
                       hexOf(p));
          }
          break;
        case FALLBACK:
          cur_->AddFallback(std::move(p));
          ignored_->Mark(1);
          break;
        case SAMPLE:
          cur_->Add(std::move(p), c.flows);
          break;
        case MUST_SEND:
          cur_->AddMust(std::move(p), c.flows);
          break;
      }
    }
    run_.clear();
  }
}

void ReservoirLimiter::samplerEnd() {
  samplerEnded_ = true;
  stats_.request_stop();
  resQ_.push_back(std::move(cur_));  // the last one is replayed at once
  invalid_->Unregister();
  ignored_->Unregister();
  flaps_->Unregister();
}

bool ReservoirLimiter::flushOut() {
  if (out_run_.empty()) return true;
  if (o_.delivery) {
    o_.delivery->Deliver(out_run_);
    out_run_.clear();
    return true;
  }
  size_t n = out_->TryPushMany(out_run_);
  out_run_.erase(out_run_.begin(), out_run_.begin() + std::ptrdiff_t(n));
  return out_run_.empty();
}

runtime::Duration ReservoirLimiter::stepFor(size_t n) const {
  for (int64_t k : {10, 5, 2}) {
    const runtime::Duration s = base_ * k;
    if (s <= interval_ / 4 && s * int64_t(n) <= interval_ * int64_t(REPLAY_STEP_RUN)) return s;
  }
  return base_;
}

runtime::TimePoint ReservoirLimiter::replay(runtime::TimePoint now) {
  constexpr auto never = runtime::TimePoint::max();
  const runtime::TimePoint retry = now + std::chrono::milliseconds(1);
  // A full output queue makes the smoother wait: it tries again a millisecond later.
  if (!flushOut()) return retry;
  while (!resQ_.empty()) {
    // A new reservoir: what is left of the one being replayed goes first, at once.
    if (replaying_) {
      sendAll(*replaying_);
      replaying_.reset();
      if (!flushOut()) return retry;
    }
    replaying_ = std::move(resQ_.front());
    resQ_.pop_front();
    size_t n = replaying_->Size();
    period_ = n ? interval_ / int64_t(n) : runtime::Duration(0);
    step_ = stepFor(n);
    start_ = now;
    replayDue_ = runtime::TimePoint::min();
    taken_.fetch_add(1);
  }
  if (samplerEnded_) {
    if (replaying_) {
      sendAll(*replaying_);
      replaying_.reset();
    }
    if (!flushOut()) return retry;
    finish();
    return never;
  }
  if (!replaying_ || replaying_->Replayed() >= replaying_->Size() || period_.count() <= 0)
    return never;
  if (now < replayDue_) return replayDue_;  // a run for the input: the step is not over
  auto quota = size_t((now - start_) / period_);
  while (replaying_->Replayed() < quota) {
    auto m = replaying_->Next();
    if (!m) break;
    out_run_.push_back(std::move(*m));
  }
  if (!flushOut()) return retry;
  if (replaying_->Replayed() >= replaying_->Size()) return never;
  // At most one run a step, holding every sample due by then: waking the delivery for every
  // sample of a short period costs more than the replay itself. On the grid, so that the
  // devices due in the same step share one wake-up of the task.
  // The step counts from the grid point this run was due at (the task wakes a little after it).
  const runtime::TimePoint stepped =
      base_.count() > 0 ? gridAfter(now, base_) - base_ + step_ : now + step_;
  replayDue_ = gridAtOrAfter(
      std::max(start_ + period_ * int64_t(replaying_->Replayed() + 1), stepped), base_);
  return replayDue_;
}

void ReservoirLimiter::finish() {
  auto& reg = *o_.registry;
  reg.Unregister("proxy_FlowsIn." + suffix_);
  reg.Unregister("proxy_FlowsOut." + suffix_);
  meters_.discardPackets->Unregister();
  meters_.discardFlows->Unregister();
  out_->Close();
  runtime::MutexLock g(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

runtime::TimePoint ReservoirLimiter::RunDue(runtime::TimePoint now) {
  dueAt_.store(std::numeric_limits<runtime::TimePoint::rep>::max());
  const runtime::TimePoint next = runDue(now);
  // (The task runs a job a grain after `now` at the earliest.)
  dueAt_.store(next == runtime::TimePoint::max()
                   ? next.time_since_epoch().count()
                   : std::max(next, now + std::chrono::milliseconds(1)).time_since_epoch().count());
  return next;
}

runtime::TimePoint ReservoirLimiter::runDue(runtime::TimePoint now) {
  constexpr auto never = runtime::TimePoint::max();
  if (doneOnTask()) return never;
  runtime::TimePoint next = never;
  if (!samplerEnded_) {
    drainPending_.store(false, std::memory_order_release);
    // A sampler waiting to hand its reservoir over takes no more input meanwhile.
    const bool waiting = now >= nextInterval_ && resQ_.size() >= RESERVOIR_QUEUE;
    if (!waiting) drain();
    if (now >= nextInterval_ && resQ_.size() < RESERVOIR_QUEUE) {
      auto fresh = std::make_unique<Reservoir>(targetFlows_.load(), meters_, *o_.rng,
                                               cur_->MustCapacity(), cur_->WinnerCapacity());
      resQ_.push_back(std::move(cur_));
      cur_ = std::move(fresh);
      // The schedule stays on whole intervals from the start; intervals missed are not made up.
      nextInterval_ += interval_;
      if (nextInterval_ <= now)
        nextInterval_ += interval_ * ((now - nextInterval_) / interval_ + 1);
    }
    if (autodetect_ && now >= nextCheck_) {
      int64_t in = meters_.inFlows->Count(), inv = invalid_->Count();
      nextCheck_ += o_.checkPeriod;
      if (nextCheck_ <= now)
        nextCheck_ += o_.checkPeriod * ((now - nextCheck_) / o_.checkPeriod + 1);
      if (in == lastIn_ && inv > lastInvalid_) {
        log_.Infof(LOG_PREFIX, "Sender %s receiving only invalid messages; retrying autodetect",
                   clientId_);
        flaps_->Mark(1);
        samplerEnd();
      }
      lastIn_ = in;
      lastInvalid_ = inv;
    }
    if (!samplerEnded_ && in_->Done()) samplerEnd();
    if (!samplerEnded_) {
      next = gridAtOrAfter(std::min(nextInterval_, nextCheck_), base_);
      if (waiting) next = std::min(next, now + std::chrono::milliseconds(1));
      if (in_->Size() > 0) next = std::min(next, gridAfter(now, o_.drainDelay));
    }
  }
  return std::min(next, replay(now));
}

void ReservoirLimiter::reportStats(std::stop_token st) {
  log_.Infof(LOG_PREFIX, "Starting devicestat system for %s", clientId_);
  auto every = runtime::NewFixedTimer(o_.clock->Now() + o_.statPeriod, o_.statPeriod, *o_.clock);
  while (every->C.Pop(st)) reportOnce();
  every->Stop();
  log_.Infof(LOG_PREFIX, "Ending devicestat system for %s", clientId_);
}

void ReservoirLimiter::reportOnce() {
  const DeviceInfo& d = *device_;
  devicestat::DeviceMetric m{d.CompanyID(), d.DeviceID(),
                             wholeRate<int32_t>(meters_.inFlows->Rate15())};
  if (!o_.stater->DeviceMetricChan()->TryPush(m))
    log_.Warnf(LOG_PREFIX, "Device Stat chan full %s", clientId_);
  if (!d.IsSharedFPSPlan()) return;
  uint64_t got = o_.stater->GetNewRate(
      std::chrono::system_clock::now() + o_.rateTimeout, uint64_t(d.CompanyID()),
      uint64_t(d.DeviceID()), uint64_t(d.PlanID()), uint64_t(std::max<int64_t>(0, d.MaxFps())),
      rate_, wholeRate<uint64_t>(meters_.inFlows->Rate1()));
  // Compared with the rate in force, so that an answer going back to the configured rate
  // restores its budget.
  if (got == 0 || got == rateInForce_) return;
  log_.Infof(LOG_PREFIX, "Setting new rate for %s -> %d", clientId_, got);
  rateInForce_ = got;
  targetFlows_.store(TargetFlows(got, interval_));
}

class PassthroughLimiter final : public Limiter {
 public:
  PassthroughLimiter(std::shared_ptr<LimiterIn> in, std::shared_ptr<LimiterOut> out)
      : in_(std::move(in)), out_(std::move(out)) {
    task_ = std::jthread([this](std::stop_token st) {
      std::vector<Packet> run;
      while (in_->PopMany(run, SAMPLER_RUN) > 0) {
        for (auto& p : run) {
          MsgAndDiscard m;
          m.data = std::move(p);
          if (!out_->Push(std::move(m), st)) break;
        }
        run.clear();
      }
      out_->Close();
    });
  }
  ~PassthroughLimiter() override { Join(); }
  void Join() override {
    if (task_.joinable()) task_.join();
  }

 private:
  std::shared_ptr<LimiterIn> in_;
  std::shared_ptr<LimiterOut> out_;
  std::jthread task_;
};

}  // namespace

uint64_t Limiter::FlowsOf(std::span<const Packet> packets) {
  uint64_t n = 0;
  for (const Packet& p : packets) n += IsRelayFrame(p) ? 1 : 0;
  return n;
}

std::unique_ptr<Limiter> NewReservoirLimiter(std::shared_ptr<LimiterIn> in,
                                             std::shared_ptr<LimiterOut> out, uint64_t rate,
                                             runtime::Duration interval,
                                             std::unique_ptr<FlowCounter> counter, bool autodetect,
                                             runtime::Logger& log, const std::string& clientId,
                                             std::shared_ptr<const DeviceInfo> device,
                                             const std::string& metricSuffix, LimiterOptions o) {
  return std::make_unique<ReservoirLimiter>(std::move(in), std::move(out), rate, interval,
                                            std::move(counter), autodetect, log, clientId,
                                            std::move(device), metricSuffix, o);
}

std::unique_ptr<Limiter> NewPassthroughLimiter(std::shared_ptr<LimiterIn> in,
                                               std::shared_ptr<LimiterOut> out) {
  return std::make_unique<PassthroughLimiter>(std::move(in), std::move(out));
}

}  // namespace flx::proxy
