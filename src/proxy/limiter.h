// The sampling limiter between a device's sender and the delivery to its child. The reservoir
// limiter keeps, per sampling interval, at most the device's flow budget (rate x whole seconds
// of the interval) of sampled flows by weighted reservoir sampling, always keeps packets that
// must be sent (templates), and replays what it kept evenly over the next interval; the first
// packet replayed for an interval carries the interval's discarded and total flow counts. The
// passthrough limiter forwards every packet unchanged.
//
// Tasks: a sampler (fills the current reservoir) and a smoother (replays the previous one),
// joined by a queue of 10 reservoirs; a full reservoir queue makes the sampler wait and a full
// output queue the smoother, so back-pressure slows intake instead of growing memory. With a
// device-statistics client, a third task reports the device's incoming flow rate every minute
// and, for a device on a shared plan, takes the plan's new rate for the next intervals.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/detect.h"
#include "proxy/device.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "snmp/devicestat.h"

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

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Waits for the limiter's tasks (after its input closed).
  virtual void Join() = 0;
  // Reservoirs the replaying task has taken so far (for tests that drive a manual clock).
  virtual size_t Reservoirs() const { return 0; }
  // The flow budget the next interval opens with (0 for the passthrough limiter).
  virtual uint64_t Budget() const { return 0; }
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
};

// Starts the sampler and the smoother. `metricSuffix` ends the meter names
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
