#include "proxy/limiter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/format.h"
#include "runtime/tick.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr uint8_t RELAY_MAGIC[5] = {0x88, 0x89, 0x90, 0x91, 0x92};
constexpr size_t RESERVOIR_QUEUE = 10;
constexpr size_t SAMPLER_RUN = 256;
constexpr runtime::Duration REPLAY_STEP = std::chrono::milliseconds(1);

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

// --- reservoir limiter ------------------------------------------------------------------------

namespace {

class ReservoirLimiter final : public Limiter {
 public:
  ReservoirLimiter(std::shared_ptr<LimiterIn> in, std::shared_ptr<LimiterOut> out, uint64_t rate,
                   runtime::Duration interval, std::unique_ptr<FlowCounter> counter,
                   bool autodetect, runtime::Logger& log, std::string clientId,
                   std::shared_ptr<const DeviceInfo> device, std::string suffix, LimiterOptions o)
      : in_(std::move(in)),
        out_(std::move(out)),
        rate_(rate),
        interval_(interval),
        targetFlows_(TargetFlows(rate, interval)),
        rateInForce_(rate),
        counter_(std::move(counter)),
        autodetect_(autodetect),
        log_(log),
        clientId_(std::move(clientId)),
        device_(std::move(device)),
        suffix_(std::move(suffix)),
        o_(o),
        resQ_(RESERVOIR_QUEUE) {
    auto& r = *o_.registry;
    meters_.inFlows = r.GetOrRegisterMeter("proxy_FlowsIn." + suffix_);
    meters_.outFlows = r.GetOrRegisterMeter("proxy_FlowsOut." + suffix_);
    meters_.discardPackets =
        std::make_shared<metrics::DeferredMeter>("proxy_MessagesDiscard." + suffix_, &r);
    meters_.discardFlows =
        std::make_shared<metrics::DeferredMeter>("proxy_FlowsDiscard." + suffix_, &r);
    log_.Infof(LOG_PREFIX, "Limiting flow via reservoir sampling for %s to %d fps", clientId_,
               rate_);
    sampler_ = std::jthread([this](std::stop_token st) { sample(st); });
    smoother_ = std::jthread([this](std::stop_token st) { smooth(st); });
  }
  ~ReservoirLimiter() override { Join(); }
  size_t Reservoirs() const override { return taken_.load(); }
  uint64_t Budget() const override { return targetFlows_.load(); }
  void Join() override {
    if (sampler_.joinable()) sampler_.join();
    if (stats_.joinable()) stats_.join();  // started and stopped by the sampler
    if (smoother_.joinable()) smoother_.join();
  }

 private:
  void sample(std::stop_token st);
  void reportStats(std::stop_token st);
  void reportOnce();
  void smooth(std::stop_token st);
  void handOver(std::unique_ptr<Reservoir> r) {
    resQ_.Push(std::move(r));
    std::lock_guard g(wakeMu_);
    wake_.request_stop();
  }
  bool send(Reservoir& r, std::stop_token st) {
    auto m = r.Next();
    if (!m) return false;
    out_->Push(std::move(*m), st);
    return true;
  }

  std::shared_ptr<LimiterIn> in_;
  std::shared_ptr<LimiterOut> out_;
  const uint64_t rate_;
  const runtime::Duration interval_;
  std::atomic<uint64_t> targetFlows_;
  uint64_t rateInForce_;  // the shared-plan task's: the rate targetFlows_ was last set from
  std::unique_ptr<FlowCounter> counter_;
  const bool autodetect_;
  runtime::Logger& log_;
  const std::string clientId_;
  const std::shared_ptr<const DeviceInfo> device_;
  const std::string suffix_;
  LimiterOptions o_;
  Reservoir::Meters meters_;
  runtime::BlockingQueue<std::unique_ptr<Reservoir>> resQ_;
  std::mutex wakeMu_;
  std::stop_source wake_;
  std::atomic<size_t> taken_{0};
  std::jthread stats_, sampler_, smoother_;
};

void ReservoirLimiter::sample(std::stop_token st) {
  auto& reg = *o_.registry;
  metrics::DeferredMeter invalid("proxy_MessagesInvalid." + suffix_, &reg);
  metrics::DeferredMeter ignored("proxy_MessagesIgnored." + suffix_, &reg);
  metrics::DeferredMeter flaps("proxy_FlowTypeFlaps." + suffix_, &reg);
  int64_t lastIn = meters_.inFlows->Count(), lastInvalid = invalid.Count();
  bool warned = false;
  auto interval = runtime::NewJitterTicker(interval_, 100, 100, *o_.clock, *o_.rng);
  std::unique_ptr<runtime::JitterTicker> check;
  if (autodetect_) check = runtime::NewJitterTicker(o_.checkPeriod, 100, 100, *o_.clock, *o_.rng);
  runtime::Waker w;
  in_->SetWaker(&w);
  interval->C.SetWaker(&w);
  if (check) check->C.SetWaker(&w);
  auto cur = std::make_unique<Reservoir>(targetFlows_.load(), meters_, *o_.rng);
  if (o_.stater && device_) stats_ = std::jthread([this](std::stop_token s) { reportStats(s); });
  std::vector<Packet> run;
  run.reserve(SAMPLER_RUN);
  bool gaveUp = false;
  while (!st.stop_requested()) {
    uint64_t seq = w.Seq();
    bool busy = false;
    if (in_->TryPopMany(run, SAMPLER_RUN) > 0) {
      busy = true;
      for (auto& p : run) {
        if (IsRelayFrame(p)) {
          cur->AddMust(std::move(p), 1);
          continue;
        }
        FlowCount c = counter_->CountFlows(PacketBytes(p));
        switch (c.when) {
          case INVALID:
            invalid.Mark(1);
            if (!warned) {
              warned = true;
              log_.Warnf(LOG_PREFIX, "Received an invalid message from %s: [%s]", clientId_,
                         hexOf(p));
            }
            break;
          case FALLBACK:
            cur->AddFallback(std::move(p));
            ignored.Mark(1);
            break;
          case SAMPLE:
            cur->Add(std::move(p), c.flows);
            break;
          case MUST_SEND:
            cur->AddMust(std::move(p), c.flows);
            break;
        }
      }
      run.clear();
    }
    if (interval->C.TryPop()) {
      busy = true;
      auto next = std::make_unique<Reservoir>(targetFlows_.load(), meters_, *o_.rng,
                                              cur->MustCapacity(), cur->WinnerCapacity());
      handOver(std::move(cur));
      cur = std::move(next);
    }
    if (check && check->C.TryPop()) {
      busy = true;
      int64_t in = meters_.inFlows->Count(), inv = invalid.Count();
      if (in == lastIn && inv > lastInvalid) {
        log_.Infof(LOG_PREFIX, "Sender %s receiving only invalid messages; retrying autodetect",
                   clientId_);
        flaps.Mark(1);
        gaveUp = true;
        break;
      }
      lastIn = in;
      lastInvalid = inv;
    }
    if (!busy) {
      if (in_->Done()) break;
      w.WaitFor(seq, std::chrono::seconds(1));
    }
  }
  (void)gaveUp;
  stats_.request_stop();
  in_->SetWaker(nullptr);
  interval->Stop();
  if (check) check->Stop();
  handOver(std::move(cur));
  resQ_.Close();
  {
    std::lock_guard g(wakeMu_);
    wake_.request_stop();
  }
  invalid.Unregister();
  ignored.Unregister();
  flaps.Unregister();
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

void ReservoirLimiter::smooth(std::stop_token st) {
  std::unique_ptr<Reservoir> cur;
  runtime::TimePoint start{};
  runtime::Duration period{0};
  for (;;) {
    if (auto r = resQ_.TryPop()) {
      if (cur)
        while (send(*cur, st)) {
        }
      cur = std::move(*r);
      size_t n = cur->Size();
      period = n ? interval_ / int64_t(n) : runtime::Duration(0);
      start = o_.clock->Now();
      taken_.fetch_add(1);
      continue;
    }
    if (resQ_.Done() || st.stop_requested()) {
      if (cur)
        while (send(*cur, st)) {
        }
      break;
    }
    std::stop_token tok;
    {
      std::lock_guard g(wakeMu_);
      wake_ = std::stop_source();
      tok = wake_.get_token();
    }
    if (resQ_.Size() > 0 || resQ_.Done()) continue;
    std::stop_callback onStop(st, [this] {
      std::lock_guard g(wakeMu_);
      wake_.request_stop();
    });
    if (cur && cur->Replayed() < cur->Size() && period.count() > 0) {
      const runtime::TimePoint now = o_.clock->Now();
      auto quota = size_t((now - start) / period);
      while (cur->Replayed() < quota && send(*cur, st)) {
      }
      // Waking for every sample of a short period costs more than the replay itself and lets
      // the replay fall behind (and what is late goes out at once at the next interval): at
      // most one wake-up a step, which sends every sample due by then.
      if (cur->Replayed() < cur->Size())
        o_.clock->SleepUntil(
            std::max(start + period * int64_t(cur->Replayed() + 1), now + REPLAY_STEP), tok);
      else
        o_.clock->SleepUntil(o_.clock->Now() + interval_, tok);
    } else {
      o_.clock->SleepUntil(o_.clock->Now() + interval_, tok);
    }
  }
  auto& reg = *o_.registry;
  reg.Unregister("proxy_FlowsIn." + suffix_);
  reg.Unregister("proxy_FlowsOut." + suffix_);
  meters_.discardPackets->Unregister();
  meters_.discardFlows->Unregister();
  out_->Close();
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
