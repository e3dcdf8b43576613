// The sampling limiter between a device's sender and the delivery to its child. The reservoir
// limiter keeps, per sampling interval, at most the device's flow budget (rate x whole seconds
// of the interval) of sampled flows by weighted reservoir sampling, always keeps packets that
// must be sent (templates), and replays what it kept evenly over the next interval; the first
// packet replayed for an interval carries the interval's discarded and total flow counts. Relay
// frames (dial-out telemetry) are not sampled: each goes out with the run that takes it in. The
// passthrough limiter forwards every packet unchanged.
//
// Tasks: every reservoir limiter's sampler (fills the current reservoir) and smoother (replays
// the previous one) run on one shared task, `LimiterTimer`, which keeps a heap of the times each
// limiter is next due (its next replay step, the end of its interval, its type check, input to
// take) and wakes once for all limiters due together. Those times lie on a grid shared by every
// limiter of the same interval (multiples of the replay's base step on the clock, of DRAIN_DELAY
// for input), so that a thousand devices cost the task one wake-up a step, not one each. The
// sampler and the smoother are joined by a queue of 10 reservoirs; a full reservoir queue makes
// the sampler wait (its input fills) and a full output queue the smoother, so back-pressure slows
// intake instead of growing memory. A limiter given a `LimiterDelivery` hands each replayed run
// to it on the limiter task instead of its output queue (which then only closes at the end), so
// that no delivery task is woken per run. With a device-statistics client, a task of the
// limiter's own reports the device's incoming flow rate every minute and, for a device on a
// shared plan, takes the plan's new rate for the next intervals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devicestat/devicestat.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/detect.h"
#include "proxy/device.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/thread_annotations.h"

namespace flx::proxy {

// One packet released by a limiter.
struct MsgAndDiscard {
  Packet data;
  bool includeDiscard = false;
  uint64_t discard = 0;
  uint64_t total = 0;
  bool includeMust = false;
  uint64_t flows = 0;  // the flows the packet holds, as the limiter counted them (0: not counted)
};

using LimiterIn = runtime::DroppingQueue<Packet>;
using LimiterOut = runtime::BlockingQueue<MsgAndDiscard>;

// The packets of one interval.
class Reservoir {
 public:
  struct Meters {
    std::shared_ptr<metrics::Meter> inFlows, outFlows;
    std::shared_ptr<metrics::DeferredMeter> discardPackets, discardFlows;
  };
  Reservoir(uint64_t targetWeight, Meters m, runtime::Random& rng, size_t mustCap = 0,
            size_t winnerCap = 0);
  void Add(Packet p, uint64_t weight);
  void AddMust(Packet p, uint64_t weight);
  void AddFallback(Packet p);
  // The next packet to replay, or nullopt when all were replayed.
  std::optional<MsgAndDiscard> Next();
  size_t Size() const;
  size_t Replayed() const { return current_; }

  uint64_t TargetWeight() const { return targetWeight_; }
  uint64_t CurrentWeight() const { return currentWeight_; }
  uint64_t DiscardFlows() const { return discardFlows_; }
  uint64_t DiscardPackets() const { return discardPackets_; }
  size_t Musts() const { return musts_.size(); }
  size_t Winners() const { return winners_.size(); }
  size_t MustCapacity() const { return musts_.capacity(); }
  size_t WinnerCapacity() const { return winners_.capacity(); }

 private:
  struct Sample {
    uint64_t weight;
    Packet payload;
  };
  void evict(size_t m);
  void discard(uint64_t w);

  uint64_t targetWeight_;
  uint64_t currentWeight_ = 0;
  std::vector<Sample> musts_, winners_;
  std::optional<Packet> fallback_;
  uint64_t discardFlows_ = 0, discardPackets_ = 0;
  bool discardSent_ = false;
  size_t current_ = 0;
  Meters m_;
  runtime::Random& rng_;
};

// One task on which many limiters' sampling and replay run, each when it falls due. A job's
// RunDue does what is due at `now` and returns when the job is next due (TimePoint::max(): not
// until scheduled again). Due times are rounded up to the grain, so that jobs due within one
// grain run on one wake-up. A job never runs on two threads at once.
class LimiterTimer {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    virtual runtime::TimePoint RunDue(runtime::TimePoint now) = 0;
  };
  explicit LimiterTimer(runtime::Clock& clock,
                        runtime::Duration grain = std::chrono::milliseconds(1));
  ~LimiterTimer();
  LimiterTimer(const LimiterTimer&) = delete;
  LimiterTimer& operator=(const LimiterTimer&) = delete;

  // Adds a job or brings it forward: it runs at `when` at the latest (a job due earlier stays
  // due then).
  void Schedule(Job* j, runtime::TimePoint when) FLX_EXCLUDES(mu_);
  // Once this returns, j is not running and never runs again (not to be called from j's RunDue).
  void Remove(Job* j) FLX_EXCLUDES(mu_);
  // Jobs known (scheduled or not).
  size_t Jobs() const FLX_EXCLUDES(mu_);
  // Wake-ups of the task so far, and job runs (for tests and benchmarks).
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  uint64_t Runs() const { return runs_.load(std::memory_order_relaxed); }
  runtime::Clock& Clock() const { return clock_; }

 private:
  struct Entry {
    runtime::TimePoint due;
    uint64_t gen;
    Job* job;
    bool operator>(const Entry& o) const { return due > o.due || (due == o.due && gen > o.gen); }
  };
  struct State {
    runtime::TimePoint due = runtime::TimePoint::max();
    uint64_t gen = 0;
  };
  runtime::TimePoint roundUp(runtime::TimePoint t) const;
  void pushLocked(Job* j, State& s, runtime::TimePoint when) FLX_REQUIRES(mu_);
  void run(std::stop_token st) FLX_EXCLUDES(mu_);

  runtime::Clock& clock_;
  const runtime::Duration grain_;
  mutable runtime::Mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<Job*, State> jobs_ FLX_GUARDED_BY(mu_);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_ FLX_GUARDED_BY(mu_);
  Job* running_ FLX_GUARDED_BY(mu_) = nullptr;
  uint64_t gen_ FLX_GUARDED_BY(mu_) = 0;
  std::stop_source wake_ FLX_GUARDED_BY(mu_);
  runtime::TimePoint sleepingUntil_ FLX_GUARDED_BY(mu_) = runtime::TimePoint::min();
  std::atomic<uint64_t> wakeups_{0}, runs_{0};
  std::jthread task_;
};

// The process's limiter task, on the system clock (never destroyed).
LimiterTimer& SharedLimiterTimer();

// Takes a limiter's replayed runs on the limiter task: it must not wait (a blocked delivery
// would hold every limiter on the task) and takes every message of the run (clearing it).
class LimiterDelivery {
 public:
  virtual ~LimiterDelivery() = default;
  virtual void Deliver(std::vector<MsgAndDiscard>& run) = 0;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Input was queued, or the input closed: the limiter takes it soon (a reservoir limiter
  // within its drain delay; it takes its input at every step anyway, but notices a closed input
  // only at a step or after this call).
  virtual void Fed() {}
  // Waits for the limiter's tasks (after its input closed).
  virtual void Join() = 0;
  // Reservoirs the replaying task has taken so far (for tests that drive a manual clock).
  virtual size_t Reservoirs() const { return 0; }
  // The flow budget the next interval opens with (0 for the passthrough limiter).
  virtual uint64_t Budget() const { return 0; }
  // The flows of packets that never reach the limiter (its sender dropped them), counted as
  // the limiter counts its input, with the templates it knows but learning none of theirs
  // (FlowCounter::FlowsOf); a relay frame is one. Any thread, also once the limiter has ended.
  virtual uint64_t FlowsOf(std::span<const Packet> packets);
};

struct LimiterOptions {
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  metrics::Registry* registry = &metrics::DefaultRegistry();
  runtime::Duration checkPeriod = std::chrono::seconds(60);
  // The device-statistics client (none: no reports) and its period and rate-query time-out.
  devicestat::DeviceStat* stater = nullptr;
  runtime::Duration statPeriod = std::chrono::seconds(60);
  std::chrono::milliseconds rateTimeout{5000};
  // The task the limiter runs on; none: the process's shared one on the system clock, a private
  // one (no grain) on any other clock.
  LimiterTimer* timer = nullptr;
  // How soon input is taken after Fed: at the next multiple of this on the clock (see
  // DRAIN_DELAY below; 0: at once).
  runtime::Duration drainDelay = std::chrono::milliseconds(50);
  // Where the replayed runs go (none: the output queue).
  LimiterDelivery* delivery = nullptr;
};

// How soon a reservoir limiter takes input after Fed by default: at the next multiple of this on
// the clock (input gathers meanwhile, so one wake-up of the task takes every device's runs).
constexpr runtime::Duration DRAIN_DELAY = std::chrono::milliseconds(50);
// The replay's base step: a twentieth of the interval, at most MAX_REPLAY_STEP; every due time
// of a replay lies on a multiple of it on the clock. A replay hands its delivery one run a step,
// every sample due by then, however often the limiter runs meanwhile for its input; its step is
// the base step times 1, 2, 5 or 10, the longest that is at most a quarter of the interval and
// holds at most REPLAY_STEP_RUN samples on average (so a device of a few thousand flows a second
// is handed a run, and its child woken, at most four times a second, the interval still replayed
// over the whole next interval; a busier one in shorter steps of modest runs).
constexpr runtime::Duration MAX_REPLAY_STEP = std::chrono::milliseconds(50);
constexpr size_t REPLAY_STEP_RUN = 64;

// Starts the sampler and the smoother (on the limiter task). `metricSuffix` ends the meter names
// ("proxy_FlowsIn.<suffix>", ...). The output queue is closed once the input closed (or the
// sampler gave up an auto-detected type that sends only invalid packets) and all kept packets
// were released. `device` is whom the statistics are about (needed only with `o.stater`).
std::unique_ptr<Limiter> NewReservoirLimiter(
    std::shared_ptr<LimiterIn> in, std::shared_ptr<LimiterOut> out, uint64_t rate,
    runtime::Duration interval, std::unique_ptr<FlowCounter> counter, bool autodetect,
    runtime::Logger& log, const std::string& clientId, std::shared_ptr<const DeviceInfo> device,
    const std::string& metricSuffix, LimiterOptions o = {});

// Forwards each packet unchanged; closes the output when the input closes.
std::unique_ptr<Limiter> NewPassthroughLimiter(std::shared_ptr<LimiterIn> in,
                                               std::shared_ptr<LimiterOut> out);

// The flow budget of one interval: rate x the whole seconds of the interval (at most the
// largest 64-bit value).
uint64_t TargetFlows(uint64_t rate, runtime::Duration interval);

// A complete relay frame: the five marker bytes and a length field that matches the packet.
bool IsRelayFrame(std::string_view p);

}  // namespace flx::proxy
