#include "proxy/forwarder.h"

#include <algorithm>
#include <unordered_set>

#include "runtime/format.h"

namespace flx::proxy {

using runtime::LOG_PREFIX;

namespace {

constexpr size_t DISPATCH_BATCH = 512;
// A run is handed over once it holds this many packets, and every run at the latest after
// this many batches or as soon as the queue is empty.
constexpr size_t RUN_MAX = 64;
constexpr int FLUSH_EVERY_BATCHES = 8;
// Runs of at most this many senders are kept between flushes.
constexpr size_t RUNS_KEPT = 4096;

// The device id of an HTTP key: the third of at most three ":"-separated fields when there are
// three, else the first.
std::string httpDeviceId(const std::string& key) {
  size_t a = key.find(':');
  if (a == std::string::npos) return key;
  size_t b = key.find(':', a + 1);
  if (b == std::string::npos) return key.substr(0, a);
  return key.substr(b + 1);
}

}  // namespace

void Pending::add(const std::shared_ptr<Sender>& s, Packet p) {
  auto [it, fresh] = index_.try_emplace(s.get(), runs_.size());
  if (fresh) runs_.emplace_back(s, std::vector<Packet>());
  auto& run = runs_[it->second].second;
  run.push_back(std::move(p));
  packets_++;
  if (run.size() >= RUN_MAX) runs_[it->second].first->Send(run);
}

void Pending::flush() {
  bool gone = false;
  for (auto& [s, run] : runs_) {
    if (!run.empty()) s->Send(run);
    gone = gone || s.use_count() == 1;
  }
  packets_ = 0;
  // The runs stay, with their room, for the next round: a flush allocates nothing. Only the
  // runs of senders the forwarder no longer holds are let go (and all of them should there be
  // very many).
  if (!gone && runs_.size() <= RUNS_KEPT) return;
  if (runs_.size() > RUNS_KEPT) {
    runs_.clear();
  } else {
    std::erase_if(runs_, [](const auto& r) { return r.first.use_count() == 1; });
  }
  index_.clear();
  for (size_t i = 0; i < runs_.size(); i++) index_.emplace(runs_[i].first.get(), i);
}

void Pending::release() {
  flush();
  runs_.clear();
  index_.clear();
}

Forwarder::Forwarder(runtime::Logger& log, std::shared_ptr<metrics::ProxyMetrics> m,
                     ForwarderOptions o)
    : log_(log),
      opts_(std::move(o)),
      metrics_(std::move(m)),
      failer_(log, opts_.isAgent, *opts_.clock),
      unknowns_(opts_.unknownQueue),
      stopCalls_(opts_.exitQueue),
      udpReqQ_(opts_.udpQueue),
      httpReqQ_(opts_.httpQueue) {
  // Named for the proxy, as its other meters are ("proxy_UnknownDrops.<proxy id>").
  auto once = [&](const char* name) {
    return metrics::NewLogOnce("proxy_", name, MetricsId(),
                               metrics::LogFuncOf(log_, runtime::Level::Warn),
                               opts_.metricsRegistry);
  };
  unknownDrops_ = once("UnknownDrops");
  fwdDrops_ = once("FwdDrops");
  relayUdpRefused_ = runtime::NewLimitedLog(log_, runtime::Level::Error);
  relayHttpRefused_ = runtime::NewLimitedLog(log_, runtime::Level::Error);
  relayNoCreds_ = runtime::NewLimitedLog(log_, runtime::Level::Info);
  httpDrops_ = once("HttpDrops");
  unknowns_.SetByteBound(opts_.queueBytes,
                         [](const FailPair& fp) { return uint64_t(fp.Data.size()); });
  httpReqQ_.SetByteBound(opts_.queueBytes,
                         [](const HttpReq& r) { return uint64_t(r.data.size()); });
  gate_ = opened_.get_future().share();
  starter_ = std::jthread([this] {
    opts_.registry->Wait("NewForwarder");
    opened_.set_value();
  });
  udpTask_ = std::jthread([this] {
    gate_.wait();
    fwdUdp();
  });
  httpTask_ = std::jthread([this] {
    gate_.wait();
    fwdHttp();
  });
  const std::string mid = metrics_ ? metrics_->mid : std::string();
  lookMeter_ = opts_.metricsRegistry->GetOrRegisterMeter("proxy_Lookups." + mid);
  lookFailMeter_ = opts_.metricsRegistry->GetOrRegisterMeter("proxy_LookupFails." + mid);
  opts_.lookupWorkers = std::max(1, opts_.lookupWorkers);
  for (int i = 0; i < opts_.lookupWorkers; i++)
    lookWorkers_.emplace_back([this] { lookupWorker(); });
  unknownTask_ = std::jthread([this] { handleUnknown(); });
  stopTask_ = std::jthread([this] { runStopFunc(); });
  log_.Debugf(LOG_PREFIX, "Forwarder online");
}

Forwarder::~Forwarder() { CloseSenders(); }

void Forwarder::Forward(const SourceAddr& from, Packet data, bool isRelay) {
  std::vector<UdpReq> one;
  one.push_back({from, std::move(data)});
  ForwardMany(one, isRelay);
}

void Forwarder::ForwardMany(std::vector<UdpReq>& reqs, bool isRelay, UdpDispatch* ctx) {
  if (opts_.isRelay && !isRelay) {
    relayUdpRefused_->Logf(LOG_PREFIX,
                           "Received a packet with relayed header at a relay; dropping");
    reqs.clear();
    return;
  }
  if (ctx && inlineOpen_.load(std::memory_order_acquire) && !closed_.load()) {
    ctx->Take(reqs);
    return;
  }
  size_t n = udpReqQ_.TryPushMany(reqs);
  if (n < reqs.size()) {
    size_t dropped = reqs.size() - n;
    fwdDrops_->LogOncef(LOG_PREFIX,
                        "fwdr dropping UDP flow from %v (probably while waiting for handoff to "
                        "finish)",
                        reqs[n].addr.String());
    if (dropped > 1) fwdDrops_->Meter().Mark(int64_t(dropped - 1));
    metrics_->DroppedUdp->Mark(int64_t(dropped));
    droppedUdp_.fetch_add(int64_t(dropped), std::memory_order_relaxed);
  }
  reqs.clear();
}

bool Forwarder::ForwardHTTP(const std::string& key, Packet body, bool isRelay,
                            const std::string& apiEmail, const std::string& apiToken,
                            const std::string&) {
  if (opts_.isRelay && !isRelay) {
    relayHttpRefused_->Logf(LOG_PREFIX, "Received relayed mvflow at a relay; dropping");
    return true;
  }
  if (!opts_.isRelay || (!apiEmail.empty() && !apiToken.empty())) {
    if (!httpReqQ_.TryPush(HttpReq{key, apiEmail, apiToken, std::move(body)})) {
      httpDrops_->LogOncef(LOG_PREFIX,
                           "fwdr dropping HTTP flow from %s (probably while waiting for handoff "
                           "to finish)",
                           key);
      metrics_->DroppedHttp->Mark(1);
      return false;
    }
    return true;
  }
  relayNoCreds_->Logf(LOG_PREFIX, "Relay received mvflow without API credentials from %s: dropping",
                      key);
  return true;
}

std::shared_ptr<Sender> Forwarder::findSender(std::string_view key) {
  runtime::ReaderLock g(senderLock_);
  auto it = senders_.find(key);
  return it == senders_.end() ? nullptr : it->second;
}

void Forwarder::queueUnknown(FailPair fp, const std::string& shownSource) {
  if (!unknowns_.TryPush(std::move(fp))) {
    unknownDrops_->LogOncef(LOG_PREFIX, "fwdr dropping flow because of full unknown channel:  %v",
                            shownSource);
    metrics_->DroppedUnk->Mark(1);
  }
}

void UdpDispatch::Take(std::vector<UdpReq>& reqs) {
  int64_t good = 0;
  {
    runtime::ReaderLock g(f_.senderLock_);
    std::array<char, 17> kb;
    for (auto& r : reqs) {
      auto it = f_.senders_.find(r.addr.UdpKeyView(kb));
      if (it == f_.senders_.end()) {
        misses_.push_back(std::move(r));
        continue;
      }
      pending_.add(it->second, std::move(r.data));
      good++;
    }
  }
  reqs.clear();
  if (good) {
    f_.metrics_->Goods->Mark(good);
    f_.metrics_->Total->Mark(good);
  }
  for (auto& r : misses_) {
    std::string key = r.addr.UdpKey();
    if (f_.failer_.IsFailed(key)) {
      f_.metrics_->MarkFail();
      continue;
    }
    FailPair fp;
    fp.Addr = r.addr;
    fp.Data = std::move(r.data);
    fp.SourceKey = std::move(key);
    fp.MapKey = r.addr.IPText();
    std::string shown = r.addr.String();
    f_.queueUnknown(std::move(fp), shown);
  }
  misses_.clear();
}

void Forwarder::fwdUdp() {
  log_.Infof(LOG_PREFIX, "Forwarder.fwdUdp: %d packets in the queue, dropped %d total packets",
             udpReqQ_.Size(), DroppedUdp());
  std::vector<UdpReq> batch;
  batch.reserve(DISPATCH_BATCH);
  UdpDispatch d(*this);
  int sinceFlush = 0;
  for (;;) {
    if (udpReqQ_.Size() == 0) {
      // The backlog of the held start is worked off: the listeners dispatch themselves now.
      d.Release();
      inlineOpen_.store(true, std::memory_order_release);
    }
    if (udpReqQ_.PopMany(batch, DISPATCH_BATCH) == 0) break;
    d.Take(batch);
    if (++sinceFlush >= FLUSH_EVERY_BATCHES || udpReqQ_.Size() == 0) {
      d.Flush();
      sinceFlush = 0;
    }
  }
  d.Flush();
}

void Forwarder::fwdHttp() {
  log_.Infof(LOG_PREFIX, "Forwarder.fwdHttp: %d packets in the queue", httpReqQ_.Size());
  std::vector<HttpReq> batch;
  Pending pending;
  while (httpReqQ_.PopMany(batch, 64) > 0) {
    for (auto& r : batch) {
      std::string key = HttpKey(r.key, r.apiEmail, r.apiPass);
      if (auto s = findSender(key)) {
        pending.add(s, std::move(r.data));
        metrics_->MarkGood();
        continue;
      }
      if (failer_.IsFailed(key)) {
        metrics_->MarkFail();
        continue;
      }
      FailPair fp;
      fp.Data = std::move(r.data);
      fp.SourceKey = std::move(key);
      fp.MapKey = HttpMapKey(r.key, r.apiEmail, r.apiPass);
      fp.Key = r.key;
      fp.ApiEmail = r.apiEmail;
      fp.ApiPass = r.apiPass;
      queueUnknown(std::move(fp), r.key);
    }
    batch.clear();
    pending.release();
  }
}

void Forwarder::sendOne(const std::shared_ptr<Sender>& s, Packet p) {
  std::vector<Packet> run;
  run.push_back(std::move(p));
  s->Send(run);
}

void Forwarder::handleUnknown() {
  log_.Infof(LOG_PREFIX, "Unknown Handler online");
  while (auto fp = unknowns_.Pop()) startLookup(std::move(*fp));
  // Every lookup handed out is answered before the senders are closed.
  {
    runtime::UniqueLock g(lookMu_);
    lookClosed_ = true;
    lookCv_.notify_all();
  }
  for (auto& w : lookWorkers_)
    if (w.joinable()) w.join();
  log_.Infof(LOG_PREFIX, "Unknown Handler finished");
}

void Forwarder::startLookup(FailPair fp) {
  runtime::UniqueLock g(lookMu_);
  // A source's sender is entered before its lookup leaves inFlight_, and a failed source is
  // recorded before, so under this lock a packet finds one of the three.
  if (auto it = inFlight_.find(fp.SourceKey); it != inFlight_.end()) {
    // Held packets are bounded as the lookup queue is, in count and in bytes (an empty hold
    // still takes one).
    if (held_ >= opts_.unknownQueue ||
        (held_ > 0 && heldBytes_ + fp.Data.size() > opts_.queueBytes)) {
      g.unlock();
      unknownDrops_->LogOncef(LOG_PREFIX, "fwdr dropping flow because of full unknown channel:  %v",
                              fp.Addr ? fp.Addr->String() : fp.Key);
      metrics_->DroppedUnk->Mark(1);
      return;
    }
    heldBytes_ += fp.Data.size();
    it->second.push_back(std::move(fp.Data));
    held_++;
    return;
  }
  if (auto s = findSender(fp.SourceKey)) {
    g.unlock();
    sendOne(s, std::move(fp.Data));
    metrics_->MarkGood();
    return;
  }
  if (failer_.IsFailed(fp.SourceKey)) {
    g.unlock();
    metrics_->MarkFail();
    return;
  }
  metrics_->MarkUnknown(int64_t(unknowns_.Size()));
  inFlight_.try_emplace(fp.SourceKey);
  // A free worker and the next start the rate allows; packets of other sources wait in the
  // lookup queue meanwhile, and those of sources already looked up are handed on after.
  lookCv_.wait(g.Native(), [&]() FLX_REQUIRES(lookMu_) { return lookBusy_ < opts_.lookupWorkers; });
  if (opts_.lookupRate > 0) {
    auto now = std::chrono::steady_clock::now();
    if (const auto until = nextLookup_; until > now) {
      g.unlock();
      std::this_thread::sleep_until(until);
      g.lock();
      now = std::chrono::steady_clock::now();
    }
    nextLookup_ = std::max(now, nextLookup_) +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(1.0 / opts_.lookupRate));
  }
  lookBusy_++;
  lookJobs_.push_back(std::move(fp));
  lookCv_.notify_all();
}

void Forwarder::lookupWorker() {
  for (;;) {
    FailPair fp;
    {
      runtime::UniqueLock g(lookMu_);
      lookCv_.wait(g.Native(),
                   [&]() FLX_REQUIRES(lookMu_) { return !lookJobs_.empty() || lookClosed_; });
      if (lookJobs_.empty()) return;
      fp = std::move(lookJobs_.back());
      lookJobs_.pop_back();
    }
    std::shared_ptr<Sender> s = getSender(fp);
    if (!s) failer_.NewFail(fp.SourceKey, fp.Addr ? fp.Addr->String() : fp.Key);
    lookedUp(fp, s);
  }
}

void Forwarder::lookedUp(FailPair& fp, const std::shared_ptr<Sender>& s) {
  std::vector<Packet> held;
  {
    runtime::UniqueLock g(lookMu_);
    if (auto it = inFlight_.find(fp.SourceKey); it != inFlight_.end()) {
      held = std::move(it->second);
      inFlight_.erase(it);
    }
    held_ -= held.size();
    for (const auto& p : held) heldBytes_ -= p.size();
    lookBusy_--;
    const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (sec != lookSec_) {
      for (int64_t t = lookSec_ + 1; t <= sec && t <= lookSec_ + LOOKUP_RATE_WINDOW + 1; t++)
        lookPerSec_[size_t(t % (LOOKUP_RATE_WINDOW + 1))] = 0;
      lookSec_ = sec;
    }
    lookPerSec_[size_t(sec % (LOOKUP_RATE_WINDOW + 1))]++;
    lookMade_.fetch_add(1, std::memory_order_relaxed);
    if (!s) lookFailed_.fetch_add(1, std::memory_order_relaxed);
    lookCv_.notify_all();
  }
  lookMeter_->Mark(1);
  if (!s) lookFailMeter_->Mark(1);
  if (s) {
    // The first packet and those held before the sender was entered went with it already.
    if (!held.empty()) {
      metrics_->Goods->Mark(int64_t(held.size()));
      metrics_->Total->Mark(int64_t(held.size()));
      s->Send(held);
    }
  } else if (!held.empty()) {
    metrics_->Fails->Mark(int64_t(held.size()));
    metrics_->Total->Mark(int64_t(held.size()));
  }
}

LookupCounts Forwarder::Lookups() const {
  LookupCounts c;
  runtime::UniqueLock g(lookMu_);
  c.made = lookMade_.load(std::memory_order_relaxed);
  c.failed = lookFailed_.load(std::memory_order_relaxed);
  c.inFlight = int64_t(inFlight_.size());
  c.waiting = int64_t(held_);
  // The last LOOKUP_RATE_WINDOW whole seconds before this one.
  const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t n = 0;
  for (int64_t t = sec - LOOKUP_RATE_WINDOW; t < sec; t++)
    if (t <= lookSec_ && t > lookSec_ - LOOKUP_RATE_WINDOW - 1)
      n += lookPerSec_[size_t(t % (LOOKUP_RATE_WINDOW + 1))];
  c.perSecond = double(n) / LOOKUP_RATE_WINDOW;
  return c;
}

void Forwarder::handFirst(FailPair& fp, const std::shared_ptr<Sender>& s) {
  std::vector<Packet> run;
  run.push_back(std::move(fp.Data));
  {
    // The source stays in flight: what comes until the sender is entered is still held.
    runtime::UniqueLock g(lookMu_);
    if (auto it = inFlight_.find(fp.SourceKey); it != inFlight_.end()) {
      for (auto& p : it->second) {
        heldBytes_ -= p.size();
        run.push_back(std::move(p));
      }
      held_ -= it->second.size();
      it->second.clear();
    }
  }
  const auto n = int64_t(run.size() - 1);
  if (n > 0) {
    metrics_->Goods->Mark(n);
    metrics_->Total->Mark(n);
  }
  s->Send(run);
}

std::shared_ptr<Sender> Forwarder::getSender(FailPair& fp) {
  Lookup::Answer a;
  if (!opts_.lookup) return nullptr;
  if (fp.Addr) {
    std::string addr = fp.Addr->IPText();
    log_.Debugf(LOG_PREFIX, "Checking out new flow source: %s", addr);
    a = opts_.lookup->GetDeviceByIP(addr, fp.SkipQuotaCheck);
  } else {
    std::string id = httpDeviceId(fp.Key);
    log_.Debugf(LOG_PREFIX, "Checking out new HTTP flow source: %s", id);
    a = opts_.lookup->GetDeviceByID(id, fp.ApiEmail, fp.ApiPass, fp.SkipQuotaCheck);
  }
  if (!a.found || !a.device) return nullptr;
  const bool http = !fp.Addr;
  runtime::MutexLock one(createMu_);
  // The device's sender for another of its addresses (or keys).
  const auto deviceSender = [&]() FLX_REQUIRES_SHARED(senderLock_) -> std::shared_ptr<Sender> {
    auto d = deviceToSender_.find(a.device->DeviceID());
    if (d == deviceToSender_.end()) return nullptr;
    auto s = senders_.find(d->second);
    return s != senders_.end() && s->second->IsHTTP() == http ? s->second : nullptr;
  };
  std::shared_ptr<Sender> existing;
  {
    runtime::ReaderLock g(senderLock_);
    existing = deviceSender();
  }
  if (existing) {
    if (fp.Addr) existing->NewIP(*fp.Addr);
    handFirst(fp, existing);
    runtime::WriterLock g(senderLock_);
    // Still the device's sender (it may have ended meanwhile: then the next packet looks again).
    if (deviceSender() == existing) senders_[fp.SourceKey] = existing;
    return existing;
  }
  opts_.registry->AddDevice(*a.device, fp);
  if (!opts_.senders) {
    log_.Errorf(LOG_PREFIX, "Error making sender: %v",
                runtime::Error("per-device senders are not part of this build"));
    return nullptr;
  }
  SenderArgs args;
  args.addr = fp.Addr;
  args.id = fp.MapKey;
  args.sourceKey = fp.SourceKey;
  args.device = a.device;
  args.maxHttpOutstanding = opts_.maxHttpOutstanding;
  args.isRelay = opts_.isRelay;
  auto made = opts_.senders->NewSender(args, stopCalls_);
  if (!made.ok()) {
    log_.Errorf(LOG_PREFIX, "Error making sender: %v", made.error());
    return nullptr;
  }
  std::shared_ptr<Sender> s = std::move(made.value());
  liveSenders_.fetch_add(1);
  handFirst(fp, s);
  {
    runtime::WriterLock g(senderLock_);
    senders_[fp.SourceKey] = s;
    deviceToSender_[a.device->DeviceID()] = fp.SourceKey;
  }
  metrics_->AddClient();
  return s;
}

void Forwarder::removeSenderLocked(const Sender* s) {
  std::erase_if(deviceToSender_, [&](const auto& kv) FLX_REQUIRES(senderLock_) {
    auto it = senders_.find(kv.second);
    return it != senders_.end() && it->second.get() == s;
  });
  std::erase_if(senders_, [&](const auto& kv) { return kv.second.get() == s; });
}

void Forwarder::runStopFunc() {
  log_.Infof(LOG_PREFIX, "Fwdr: runStopFunc starting");
  while (auto e = stopCalls_.Pop()) {
    std::string name(LogName(e->Id));
    std::shared_ptr<Sender> removed;
    {
      // A sender may end before its maker has recorded it (a child that exits at once): its
      // end waits for the making to be done, so that there is a record to remove and its live
      // count is taken back. Otherwise the ended sender stayed recorded and stopping waited for
      // it for good.
      runtime::MutexLock made(createMu_);
      runtime::WriterLock g(senderLock_);
      auto it = senders_.find(e->SourceKey);
      if (it != senders_.end()) {
        removed = it->second;
        removeSenderLocked(removed.get());
      }
    }
    if (removed) {
      log_.Infof(LOG_PREFIX, "Fwdr: stopped %s", name);
      opts_.registry->RemoveDevice(removed->DeviceID());
      {
        runtime::MutexLock g(liveMu_);
        liveSenders_.fetch_sub(1);
      }
      liveCv_.notify_all();
    } else {
      log_.Errorf(LOG_PREFIX, "Fwdr: no record of %s", name);
    }
    if (e->Fail) failer_.NewFail(e->SourceKey, name);
  }
  log_.Infof(LOG_PREFIX, "runStopFunc finished");
}

std::vector<std::shared_ptr<Sender>> Forwarder::distinctSenders() {
  std::vector<std::shared_ptr<Sender>> out;
  std::unordered_set<const Sender*> seen;
  runtime::ReaderLock g(senderLock_);
  for (const auto& [k, s] : senders_)
    if (seen.insert(s.get()).second) out.push_back(s);
  return out;
}

std::vector<std::string> Forwarder::GetCurrentClients() {
  std::vector<std::shared_ptr<Sender>> distinct = distinctSenders();
  std::vector<std::string> out;
  out.reserve(distinct.size());
  for (auto& s : distinct) out.push_back(s->GetClientInfo());
  return out;
}

size_t Forwarder::Senders() {
  runtime::ReaderLock g(senderLock_);
  return senders_.size();
}

void Forwarder::CloseSenders() {
  if (closed_.exchange(true)) return;
  udpReqQ_.Close();
  httpReqQ_.Close();
  log_.Infof("[LogStartStop] ", "CALL %s", "f.fwdWg.Wait()");
  if (udpTask_.joinable()) udpTask_.join();
  if (httpTask_.joinable()) httpTask_.join();
  log_.Infof("[LogStartStop] ", "DONE %s", "f.fwdWg.Wait()");
  unknowns_.Close();
  if (unknownTask_.joinable()) unknownTask_.join();
  std::vector<std::shared_ptr<Sender>> distinct = distinctSenders();
  log_.Infof(LOG_PREFIX, "Forwarder.CloseSenders: Copied %d senders", distinct.size());
  for (auto& s : distinct) s->Close();
  log_.Infof(LOG_PREFIX, "Forwarder.CloseSenders: Closed %d senders", distinct.size());
  log_.Infof("[LogStartStop] ", "CALL %s", "Forwarder.CloseSenders f.sendWg.Wait()");
  {
    runtime::UniqueLock g(liveMu_);
    liveCv_.wait(g.Native(), [&] { return liveSenders_.load() <= 0; });
  }
  log_.Infof("[LogStartStop] ", "DONE %s", "Forwarder.CloseSenders f.sendWg.Wait()");
  stopCalls_.Close();
  log_.Infof("[LogStartStop] ", "CALL %s", "Forwarder.CloseSenders f.stopCallsWg.Wait()");
  if (stopTask_.joinable()) stopTask_.join();
  log_.Infof("[LogStartStop] ", "DONE %s", "Forwarder.CloseSenders f.stopCallsWg.Wait()");
  if (starter_.joinable()) starter_.join();
}

}  // namespace flx::proxy
