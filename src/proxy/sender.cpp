#include "proxy/sender.h"

#include <algorithm>

#include "proxy/failer.h"
#include "proxy/http_send.h"
#include "proxy/tcp_send.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/thread_name.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr int DETECTION_PASSES = 10;
constexpr int RELAY_FRAMES_FOR_PASSTHROUGH = 10;
constexpr size_t RUN = 256;

}  // namespace

runtime::Result<std::shared_ptr<Sender>> ProxySenderFactory::NewSender(const SenderArgs& a,
                                                                       ExitQueue& exits) {
  if (!s_.launcher) return runtime::Error("Sender not configured with a Launcher");
  std::unique_ptr<TypedSend> ts;
  if (!a.addr) {
    // A posting source: posts to the child's "/flx" under the device's external client id.
    HttpSendOptions ho;
    ho.registry = s_.registry;
    ho.handoff = s_.handoff;
    ts = std::make_unique<HttpSend>(log_, GetClientIDExternal(*a.device, 0), a.maxHttpOutstanding,
                                    a.isRelay, ho);
  } else if (a.isRelay) {
    ts = std::make_unique<TcpSend>(log_, GetClientIDInternal(*a.device, 0), *a.addr, s_.registry,
                                   s_.handoff);
  } else {
    ts = std::make_unique<UdpSend>(log_, GetClientIDInternal(*a.device, 0), *a.addr, s_.registry);
  }
  return std::shared_ptr<Sender>(std::make_shared<ProxySender>(log_, a, exits, s_, std::move(ts)));
}

ProxySender::ProxySender(runtime::Logger& log, const SenderArgs& a, ExitQueue& exits,
                         const SenderSettings& s, std::unique_ptr<TypedSend> ts)
    : log_(log),
      args_(a),
      exits_(exits),
      s_(s),
      ts_(std::move(ts)),
      deviceId_(GetClientIDInternal(*a.device, 0)),
      deviceMetric_(runtime::Sprintf("%d.%s.%d", a.device->CompanyID(), ts_->transport(),
                                     a.device->DeviceID())),
      dropped_("proxy_MessagesDropped." + deviceMetric_, s.registry),
      flowsDropped_("proxy_FlowsDropped." + deviceMetric_, s.registry),
      startDropped_("proxy_MessagesStartDropped." + deviceMetric_, s.registry),
      startFlowsDropped_("proxy_FlowsStartDropped." + deviceMetric_, s.registry),
      forwardIn_(s.queue),
      newIP_(s.queue),
      limiterIn_(std::make_shared<LimiterIn>(s.queue)),
      limiterOut_(std::make_shared<LimiterOut>(s.queue)),
      shutdownCh_(std::make_shared<ShutdownQueue>(size_t(std::max(1, a.device->MaxShards())))),
      lastSeen_(s.clock->Now()),
      created_(s.clock->Now()) {
  inPackets_ = s_.registry->GetOrRegisterMeter("proxy_MessagesIn." + deviceMetric_);
  outPackets_ = s_.registry->GetOrRegisterMeter("proxy_MessagesOut." + deviceMetric_);
  registered_ = {"proxy_MessagesIn." + deviceMetric_, "proxy_MessagesOut." + deviceMetric_};
  // What a UDP delivery cannot hand its child (a child down, a failed write) is counted here
  // (a drop meter too: kept when the sender ends).
  UndeliveredMeters um{std::make_shared<metrics::DeferredMeter>(
                           "proxy_DatagramsUndelivered." + deviceMetric_, s.registry),
                       std::make_shared<metrics::DeferredMeter>(
                           "proxy_FlowsUndelivered." + deviceMetric_, s.registry)};
  if (ts_->countUndelivered(um)) undelivered_ = std::move(um);
  ipAddresses_.push_back(a.addr ? a.addr->IPText() : std::string("(agent/other)"));
  if (s_.teeOn && !a.device->DeviceTee().empty()) {
    const std::string setting = a.device->DeviceTee();
    log_.Infof(LOG_PREFIX, "Teeing flow for %s to %s", ts_->logID(), TeeSettingForLog(setting));
    ts_->tee(runtime::SplitAll(setting, ","));
  }
  // Posts are up to 16 MiB each: the queues that hold them are bounded in bytes too.
  forwardIn_.SetByteBound(s_.queueBytes, PacketSize);
  limiterIn_->SetByteBound(s_.queueBytes, PacketSize);
  limiterOut_->SetByteBound(s_.queueBytes,
                            [](const MsgAndDiscard& m) { return uint64_t(m.data.size()); });
  forwardIn_.SetWaker(&waker_);
  newIP_.SetWaker(&waker_);
  limiterOut_->SetWaker(&waker_);
  shutdownCh_->SetWaker(&waker_);
  task_ = std::jthread([this](std::stop_token st) { forward(st); });
}

ProxySender::~ProxySender() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  if (closeAndKill_.joinable()) closeAndKill_.join();
  // The shutdown and child-exit queues are shared with the launcher's thread of the child, and
  // the limiter's output with the limiter: none may notify our waker once we are gone.
  limiterOut_->SetWaker(nullptr);
  shutdownCh_->SetWaker(nullptr);
  if (childExit_) childExit_->SetWaker(nullptr);
}

void ProxySender::Send(std::vector<Packet>& run) {
  if (direct_.load(std::memory_order_acquire)) {
    // Running: straight onto the limiter's input (closed once the sender shuts down, when what
    // comes is dropped), which takes it on its next step; the sender's task is not woken.
    inPackets_->Mark(int64_t(run.size()));
    lastIn_.store(s_.clock->Now().time_since_epoch().count(), std::memory_order_relaxed);
    size_t n = limiterIn_->TryPushMany(run);
    if (n < run.size()) dropped(std::span<const Packet>(run).subspan(n));
    run.clear();
    if (n) limiter_->Fed();
    return;
  }
  size_t n = forwardIn_.TryPushMany(run);
  if (n < run.size()) dropped(std::span<const Packet>(run).subspan(n));
  run.clear();
}

void ProxySender::NewIP(const SourceAddr& addr) { newIP_.Push(addr); }

void ProxySender::Close() {
  size_t a = forwardIn_.Size(), b = limiterIn_->Size(), c = limiterOut_->Size();
  if (a || b || c)
    log_.Infof(LOG_PREFIX, "Sender.Close on %s; queue lengths: %d, %d, %d", ts_->logID(), a, b, c);
  (void)shutdownCh_->TryPush(0);
}

std::string ProxySender::GetClientInfo() {
  runtime::ReaderLock g(mux_);
  std::string sources;
  for (const auto& ip : ipAddresses_) sources += (sources.empty() ? "" : ", ") + ip;
  // The running phase's packets are seen where Send queues them (the forward task does not tick).
  runtime::TimePoint seen = std::max(
      lastSeen_,
      runtime::TimePoint(runtime::TimePoint::duration(lastIn_.load(std::memory_order_relaxed))));
  std::string line = runtime::Sprintf(
      "* %s (In1: %f, Out1: %f, In15: %f, Out15: %f). Last seen %v. Sources: %s", ts_->logID(),
      inPackets_->Rate1(), outPackets_->Rate1(), inPackets_->Rate15(), outPackets_->Rate15(),
      GoTimeText(seen, created_), sources);
  if (undelivered_.datagrams)
    runtime::Appendf(line, ". Undelivered: %d datagrams, %d flows", undelivered_.datagrams->Count(),
                     undelivered_.flows->Count());
  // What the sender's own queues refused (full, or the sender shutting down) or held when it
  // ended, this device's earlier senders' included.
  runtime::Appendf(line, ". Dropped: %d packets, %d flows", dropped_.Count(),
                   flowsDropped_.Count());
  // What flow-type detection and the child's start took.
  runtime::Appendf(line, ". Start-up drops: %d packets, %d flows", startDropped_.Count(),
                   startFlowsDropped_.Count());
  return line;
}

void ProxySender::countAs(const std::string& flowType) {
  runtime::MutexLock g(startCountMu_);
  if (startCounter_ && startCountType_ == flowType) return;
  startCountType_ = flowType;
  startCounter_ = NewFlowCounter(flowType, log_, deviceId_, &startRegistry_);
}

void ProxySender::takenAtStart(std::span<const Packet> packets, bool typeKnown) {
  if (packets.empty()) return;
  uint64_t flows = 0;
  if (typeKnown) {
    // The start-up counter keeps the templates of what it counts: those of the packet the type
    // was found on count the data sets queued behind it.
    runtime::MutexLock g(startCountMu_);
    if (startCounter_)
      for (const Packet& p : packets) flows += startCounter_->CountFlows(PacketBytes(p)).flows;
  }
  startDropped_.Mark(int64_t(packets.size()));
  if (flows) startFlowsDropped_.Mark(int64_t(flows));
}

void ProxySender::dropped(std::span<const Packet> packets) {
  if (packets.empty()) return;
  uint64_t flows = 0;
  if (Limiter* l = counting_.load(std::memory_order_acquire)) {
    flows = l->FlowsOf(packets);
  } else {
    runtime::MutexLock g(startCountMu_);
    if (startCounter_)
      for (const Packet& p : packets) flows += startCounter_->FlowsOf(PacketBytes(p));
  }
  countDropped(packets.size(), flows);
}

void ProxySender::dropped(const std::vector<MsgAndDiscard>& run) {
  uint64_t flows = 0;
  for (const auto& m : run) flows += m.flows;
  countDropped(run.size(), flows);
}

void ProxySender::countDropped(uint64_t packets, uint64_t flows) {
  if (packets) dropped_.Mark(int64_t(packets));
  if (flows) flowsDropped_.Mark(int64_t(flows));
}

void ProxySender::forward(std::stop_token st) {
  runtime::SetThreadName("flx-sender");
  log_.Infof(LOG_PREFIX, "New Sender online: %s", ts_->logID());
  // Every wait of the detection phase and of a relay sender is at most a second, so the checks
  // made on a 1-s tick (the detection time limit, a relay's idle time) run at least that often.
  bool fail = detect(st) == Detected::FAILED;
  if (!fail) fail = running(st);
  exitSteps(fail);
}

ProxySender::Detected ProxySender::detect(std::stop_token st) {
  const DeviceInfo& dev = *args_.device;
  int relayFrames = 0;
  std::string flowType = dev.FlowType();
  bool autodetect = false;
  // What the queues refuse meanwhile counts as the configured type (an "auto" one counts no
  // flows); what detection and the start take counts as the type found.
  countAs(flowType);
  for (int pass = 0; pass < DETECTION_PASSES && !st.stop_requested();) {
    uint64_t seq = waker_.Seq();
    if (shutdownCh_->TryPop()) {
      log_.Warnf(LOG_PREFIX, "Sender shut down during autodetection loop for device %s", deviceId_);
      return Detected::FAILED;
    }
    auto pkt = forwardIn_.TryPop();
    if (!pkt) {
      // A tick uses no pass; after a day without a type the sender gives up.
      if (s_.clock->Now() - created_ > s_.detectStuck) {
        log_.Warnf(LOG_PREFIX, "Stuck in autodetection loop for device %s for %v; failing",
                   deviceId_, s_.detectStuck);
        return Detected::FAILED;
      }
      waker_.WaitFor(seq, std::chrono::seconds(1));
      continue;
    }
    pass++;
    const Packet& p = *pkt;
    if (IsRelayFrame(p)) {
      log_.Infof(LOG_PREFIX, "Got a raw tcp packet from %s", deviceId_);
      if (++relayFrames < RELAY_FRAMES_FOR_PASSTHROUGH) {
        takenAtStart({&p, 1}, false);
        continue;
      }
      log_.Infof(LOG_PREFIX, "Got %d raw tcp packets from %s; creating a passthrough limiter",
                 RELAY_FRAMES_FOR_PASSTHROUGH, deviceId_);
      limiter_ = NewPassthroughLimiter(limiterIn_, limiterOut_);
      flowType = "internal";
    } else {
      log_.Infof(LOG_PREFIX, "Got a regular packet from %s", deviceId_);
    }
    if (!limiter_ && args_.isRelay) {
      // A relay passes everything on; the proxy at the other end limits.
      limiter_ = NewPassthroughLimiter(limiterIn_, limiterOut_);
    } else if (!limiter_) {
      auto handed = s_.handoff->FlowType(dev);
      if (handed.found) {
        flowType = handed.flowType;
        autodetect = handed.autodetect;
        log_.Infof(LOG_PREFIX, "Got flowtype %s from handoff for %s", flowType, deviceId_);
      } else {
        FlowTypeResult r = GetFlowType(dev.FlowType(), PacketBytes(p), IsHTTP(), log_, deviceId_);
        if (r.err) {
          log_.Warnf(LOG_PREFIX, "Failed flow auto-detection for device %s: %v", deviceId_, r.err);
          takenAtStart({&p, 1}, false);
          continue;
        }
        flowType = r.type;
        autodetect = r.autodetect;
      }
      if (auto err = s_.handoff->SetFlowType(dev, flowType, autodetect)) {
        log_.Errorf(LOG_PREFIX, "Internal server error: %v", err);
        s_.handoff->DeviceAbort(dev);
      }
      LimiterOptions lo;
      lo.clock = s_.clock;
      lo.rng = s_.rng;
      lo.registry = s_.registry;
      lo.checkPeriod = s_.limiterCheck;
      lo.drainDelay = s_.limiterDrain;
      lo.stater = s_.stater;
      lo.statPeriod = s_.statPeriod;
      // A delivery that never waits takes the replayed runs on the limiter's task.
      if (ts_->sendsWithoutWaiting()) lo.delivery = this;
      limiter_ = NewReservoirLimiter(
          limiterIn_, limiterOut_, uint64_t(std::max<int64_t>(0, dev.MaxFps())),
          s_.samplingInterval, NewFlowCounter(flowType, log_, deviceId_, s_.registry), autodetect,
          log_, deviceId_, args_.device, deviceMetric_, lo);
    }
    // From now on the sender's drops are counted as the limiter counts.
    counting_.store(limiter_.get(), std::memory_order_release);
    // The packet the type was found on is not delivered; launch and connect, and either way
    // detection ends here.
    countAs(flowType);
    takenAtStart({&p, 1}, true);
    childExit_ = std::make_shared<ChildExitQueue>(size_t(std::max(1, dev.MaxShards())));
    childExit_->SetWaker(&waker_);
    auto dest = s_.launcher->StartClient(dev, flowType, shutdownCh_, childExit_);
    if (!dest.ok()) {
      log_.Errorf(LOG_PREFIX, "Failed to start a client for device %s: %v", deviceId_,
                  dest.error());
      s_.handoff->DeviceAbort(dev);
      return Detected::FAILED;
    }
    if (auto err = ts_->connect(st, dev, **dest)) {
      log_.Errorf(LOG_PREFIX, "Connect failed during autodetect: %s", err);
      s_.handoff->DeviceAbort(dev);
      (*dest)->Kill();
    } else {
      s_.handoff->DeviceFinished(dev);
      dest_ = *dest;
      log_.Infof(LOG_PREFIX, "New sender connected: %s", ts_->logID());
    }
    break;
  }
  if (!limiter_) {
    log_.Warnf(LOG_PREFIX, "Failed flow auto-detection for device %s %d times; failing", deviceId_,
               DETECTION_PASSES);
    return Detected::FAILED;
  }
  if (!ts_->isConnected()) {
    log_.Warnf(LOG_PREFIX,
               "Unable to launch and connect to a client for device %s in %d attempts; failing",
               deviceId_, DETECTION_PASSES);
    return Detected::FAILED;
  }
  // What queued meanwhile is not delivered (counted).
  if (size_t n = forwardIn_.Size(); n > 0) {
    log_.Infof(LOG_PREFIX, "After autodetect, draining input channel for %s of %d items", deviceId_,
               n);
    std::vector<Packet> drop;
    forwardIn_.TryPopMany(drop, n);
    takenAtStart(drop, true);
  }
  return Detected::RUNNING;
}

void ProxySender::startShutdown() {
  if (shuttingDown_) return;
  log_.Infof(LOG_PREFIX, "Sender %s starting shutdown; queue lengths: %d, %d, %d", ts_->logID(),
             forwardIn_.Size(), limiterIn_->Size(), limiterOut_ ? limiterOut_->Size() : 0);
  limiterIn_->Close();
  if (limiter_) limiter_->Fed();  // it ends once it took what is queued
  shuttingDown_ = true;
}

void ProxySender::Deliver(std::vector<MsgAndDiscard>& run) {
  const size_t n = run.size();
  // Such a delivery reports no error (what it cannot write it counts as undelivered).
  if (auto err = ts_->send(run))
    log_.Errorf(LOG_PREFIX, "ts.send error in Sender.forward for %s.  Error: %v", ts_->logID(),
                err);
  else
    outPackets_->Mark(int64_t(n));
  run.clear();
}

void ProxySender::deliver(std::vector<MsgAndDiscard>& run) {
  if (deliveryFailed_) {
    dropped(run);
    run.clear();
    return;
  }
  size_t n = run.size();
  if (auto err = ts_->send(run)) {
    log_.Errorf(LOG_PREFIX, "ts.send error in Sender.forward for %s.  Error: %v", ts_->logID(),
                err);
    startShutdown();
    deliveryFailed_ = true;
  } else {
    outPackets_->Mark(int64_t(n));
  }
  run.clear();
}

bool ProxySender::running(std::stop_token st) {
  std::vector<Packet> in;
  std::vector<MsgAndDiscard> out;
  int64_t seenCount = inPackets_->Count();
  bool outOpen = true;
  bool idleKilled = false;
  // From now on the forwarder's runs go straight to the limiter (what it queued before is
  // taken below).
  direct_.store(true, std::memory_order_release);
  while (!st.stop_requested()) {
    uint64_t seq = waker_.Seq();
    bool busy = false;
    if (shutdownCh_->TryPop()) {
      busy = true;
      startShutdown();
    }
    if (forwardIn_.TryPopMany(in, RUN) > 0) {
      busy = true;
      inPackets_->Mark(int64_t(in.size()));
      if (shuttingDown_) {
        dropped(in);
      } else {
        size_t n = limiterIn_->TryPushMany(in);
        if (n < in.size()) dropped(std::span<const Packet>(in).subspan(n));
        if (n) limiter_->Fed();
      }
      in.clear();
    }
    if (outOpen) {
      if (limiterOut_->TryPopMany(out, RUN) > 0) {
        busy = true;
        deliver(out);
      } else if (limiterOut_->Done()) {
        busy = true;
        outOpen = false;
        log_.Infof(LOG_PREFIX, "Sender %s drained", ts_->logID());
        // The child gets what was delivered, then SIGTERM, and drains its own batch and
        // posts before it ends (killed only when it overruns the launcher's stop wait).
        closeAndKill_ = std::jthread([this] {
          ts_->closeSender();
          if (dest_) dest_->Stop();
        });
      }
    }
    while (auto a = newIP_.TryPop()) {
      busy = true;
      ts_->newIP(*a);
      runtime::WriterLock g(mux_);
      std::string ip = a->IPText();
      if (std::find(ipAddresses_.begin(), ipAddresses_.end(), ip) == ipAddresses_.end()) {
        ipAddresses_.push_back(ip);
        std::sort(ipAddresses_.begin(), ipAddresses_.end());
      }
    }
    if (childExit_->TryPop()) break;  // a plain destination: its child ended for good
    if (int64_t c = inPackets_->Count(); c > seenCount) {
      runtime::WriterLock g(mux_);
      lastSeen_ = s_.clock->Now();
      seenCount = c;
    } else if (args_.isRelay && !idleKilled && dest_) {
      runtime::TimePoint seen;
      {
        runtime::ReaderLock g(mux_);
        seen = lastSeen_;
      }
      runtime::Duration idle = s_.clock->Now() - seen;
      if (idle > s_.relayIdle) {
        log_.Infof(LOG_PREFIX, "Sender %s inactive for %s.", ts_->logID(), idle);
        dest_->Kill();  // its exit report ends the running phase
        idleKilled = true;
      }
    }
    if (busy) continue;
    // Only a relay sender has something to check on a tick (its device's idle time); every
    // other wait ends with an event of the device's life or the proxy's stop.
    if (args_.isRelay)
      waker_.WaitFor(seq, std::chrono::seconds(1));
    else
      waker_.Wait(seq, st);
  }
  log_.Infof(LOG_PREFIX, "Sender %s exiting", ts_->logID());
  // The proxy itself is stopping: a child still draining is not waited for.
  if (st.stop_requested() && dest_) dest_->Kill();
  if (closeAndKill_.joinable()) closeAndKill_.join();
  return false;
}

void ProxySender::exitSteps(bool fail) {
  ts_->closeSender();
  // Nothing is taken from here on: what the sender still holds, and what reaches it before the
  // forwarder forgets it, is dropped and counted.
  forwardIn_.Close();
  std::vector<Packet> left;
  forwardIn_.TryPopMany(left, forwardIn_.Size() + 1);
  dropped(left);
  if (limiter_) {
    limiterIn_->Close();
    limiter_->Fed();
    uint64_t held = 0, flows = 0;
    while (auto m = limiterOut_->Pop()) {
      held++;
      flows += m->flows;
    }
    countDropped(held, flows);
    limiter_->Join();
  }
  if (dest_) dest_->Kill();  // ended already, except when the proxy itself stops
  // The drop meters stay: the device's next sender counts on from them.
  for (const auto& n : registered_) s_.registry->Unregister(n);
  log_.Infof(LOG_PREFIX, "Sender %s exited", ts_->logID());
  exits_.Push(Exit{args_.id, args_.sourceKey, fail});
}

}  // namespace flx::proxy
