// The per-device sender: learns the device's flow type from its first packets, has the launcher
// start the device's child, connects the delivery kind to it, passes every later packet through
// the device's limiter and delivers what the limiter releases; it reports its end to the
// forwarder on the exit queue (failed when detection, launch or connect failed).
//
// One forward task per sender runs detection, launch, connect and the running phase; the
// limiter has its own tasks. Send never waits: a full input queue drops and counts. Once
// running, the forwarder's runs go straight onto the limiter's input, and a delivery that never
// waits (UDP) is handed the limiter's runs on the limiter's task: the forward task then wakes
// only for the events of the device's life (shutdown, the child's end, a new address, the end of
// the limiter's output), never per datagram or per run.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "proxy/device.h"
#include "proxy/handoff.h"
#include "proxy/launcher.h"
#include "proxy/limiter.h"
#include "proxy/typed_send.h"
#include "runtime/clock.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/random.h"
#include "runtime/shared_mutex.h"

namespace flx::proxy {

struct SenderSettings {
  ChildLauncher* launcher = nullptr;
  runtime::Duration samplingInterval = std::chrono::milliseconds(15000);
  bool teeOn = false;
  runtime::Clock* clock = &runtime::SystemClock();
  runtime::Random* rng = &runtime::ProcessRandom();
  metrics::Registry* registry = &metrics::DefaultRegistry();
  handoff::Registry* handoff = &handoff::Default();
  runtime::Duration detectStuck = std::chrono::hours(24);
  // A relay sender whose device has sent nothing for this long kills its destination.
  runtime::Duration relayIdle = std::chrono::hours(24);
  runtime::Duration limiterCheck = std::chrono::seconds(60);
  // How soon each limiter takes what the sender queued (LimiterOptions::drainDelay).
  runtime::Duration limiterDrain = DRAIN_DELAY;
  size_t queue = 10000;
  // ... and at most this many bytes in each of the input, limiter input and limiter output.
  uint64_t queueBytes = QUEUE_BYTES;
  // The proxy's device-statistics client (none without -device_stat), handed to each limiter,
  // and how often the limiters report to it.
  devicestat::DeviceStat* stater = nullptr;
  runtime::Duration statPeriod = std::chrono::seconds(60);
};

class ProxySender final : public Sender, private LimiterDelivery {
 public:
  ProxySender(runtime::Logger& log, const SenderArgs& a, ExitQueue& exits, const SenderSettings& s,
              std::unique_ptr<TypedSend> ts);
  ~ProxySender() override;

  void Send(std::vector<Packet>& run) override;
  void NewIP(const SourceAddr& addr) override;
  bool IsHTTP() const override { return ts_->isHTTP(); }
  std::string DeviceID() const override { return deviceId_; }
  void Close() override;
  std::string GetClientInfo() override;

 private:
  enum class Detected { RUNNING, FAILED };
  void forward(std::stop_token st);
  Detected detect(std::stop_token st);
  // The flow type known so far: what the start-up drops are counted as from now on.
  void countAs(const std::string& flowType);
  // Counts packets that detection and the start took (their flows too once the type is known).
  void takenAtStart(std::span<const Packet> packets, bool typeKnown);
  // Counts packets the sender's queues refused or still held when it closed, with their flows:
  // by the limiter's counter once there is one, before that by the start-up counter.
  void dropped(std::span<const Packet> packets);
  void dropped(const std::vector<MsgAndDiscard>& run);
  void countDropped(uint64_t packets, uint64_t flows);
  bool running(std::stop_token st);
  void startShutdown();
  void exitSteps(bool fail);
  void deliver(std::vector<MsgAndDiscard>& run);
  // The limiter task's hand-over of a replayed run to a delivery that never waits.
  void Deliver(std::vector<MsgAndDiscard>& run) override;

  runtime::Logger& log_;
  SenderArgs args_;
  ExitQueue& exits_;
  SenderSettings s_;
  std::unique_ptr<TypedSend> ts_;
  const std::string deviceId_;
  const std::string deviceMetric_;
  std::shared_ptr<metrics::Meter> inPackets_, outPackets_;
  // The device's drops, named for the device and left registered when the sender ends, so
  // that its next sender (after a settings change or an end of its child) counts on from them
  // and shows them on its status line; what reaches an ended sender still counts there.
  // What the sender's own queues refused or held when it ended, packets and flows:
  metrics::DeferredMeter dropped_, flowsDropped_;
  // What detection and the child's start took and never delivered: the packets, and the flows
  // of those taken once the flow type was known (of the others the flows are unknown).
  metrics::DeferredMeter startDropped_, startFlowsDropped_;
  UndeliveredMeters undelivered_;        // none for a delivery that does not count them
  std::vector<std::string> registered_;  // unregistered when the sender ends
  // The start-up drops' counter (of the type known so far), with its once-only meters out of
  // the process's registry (the limiter's counter has them); and the limiter, once made, whose
  // counter counts the later drops.
  runtime::Mutex startCountMu_;
  std::string startCountType_ FLX_GUARDED_BY(startCountMu_);
  metrics::Registry startRegistry_;
  std::unique_ptr<FlowCounter> startCounter_ FLX_GUARDED_BY(startCountMu_);
  std::atomic<Limiter*> counting_{nullptr};

  runtime::DroppingQueue<Packet> forwardIn_;
  runtime::BlockingQueue<SourceAddr> newIP_;
  std::shared_ptr<LimiterIn> limiterIn_;
  std::shared_ptr<LimiterOut> limiterOut_;
  std::shared_ptr<ShutdownQueue> shutdownCh_;
  std::shared_ptr<ChildExitQueue> childExit_;
  std::unique_ptr<Limiter> limiter_;
  // Set once running (limiter_ made): Send queues onto the limiter's input itself.
  std::atomic<bool> direct_{false};
  std::shared_ptr<Destination> dest_;
  runtime::Waker waker_;

  // The status line's view (GetClientInfo) of what the forward task changes.
  mutable runtime::SharedMutex mux_;
  runtime::TimePoint lastSeen_ FLX_GUARDED_BY(mux_);
  // When Send last queued packets straight onto the limiter's input (clock ticks; 0: never).
  std::atomic<runtime::TimePoint::rep> lastIn_{0};
  const runtime::TimePoint created_;
  std::vector<std::string> ipAddresses_ FLX_GUARDED_BY(mux_);

  // The forward task's only.
  bool shuttingDown_ = false;
  bool deliveryFailed_ = false;
  std::jthread closeAndKill_;
  std::jthread task_;
};

class ProxySenderFactory final : public SenderFactory {
 public:
  ProxySenderFactory(runtime::Logger& log, SenderSettings s) : log_(log), s_(s) {}
  runtime::Result<std::shared_ptr<Sender>> NewSender(const SenderArgs& a,
                                                     ExitQueue& exits) override;

 private:
  runtime::Logger& log_;
  SenderSettings s_;
};

}  // namespace flx::proxy
