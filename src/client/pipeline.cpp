#include <chrono>
#include <thread>

#include "client/client.h"
#include "client/startstop.h"
#include "control/control.h"
#include "runtime/format.h"
#include "runtime/thread_name.h"

namespace flx::client {

namespace {
constexpr std::string_view PREFIX = "[FLX] ";
constexpr size_t BATCH = 256;

int64_t nanos(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

void Client::exitProcess(int code) {
  runtime::Drain();
  if (env_.exit) {
    env_.exit(code);
  } else {
    std::_Exit(code);
  }
}

runtime::Error Client::Connect(const std::vector<std::string>& servers) {
  if (runtime::Error err = servers_.Connect(servers)) return err;
  httpReqs_ = std::make_unique<transmit::PostQueue>(transmit::POST_QUEUE_LEN);
  httpView_.store(httpReqs_.get());
  if (env_.startPacker) {
    PackerSettings ps;
    ps.isAgent = isAgent_;
    ps.fType = fType_;
    ps.dumpInt = dumpInt_;
    ps.maxFPS = maxFPS_;
    ps.maxHttpOutstanding = maxHttpOutstanding_;
    ps.numHttpSenders = numHttpSenders_;
    ps.localProxy = localProxy_;
    ps.alertFwd = alertFwd_;
    ps.baseID = baseID_;
    ps.id = id_;
    ps.companyId = static_cast<uint32_t>(companyId_);
    ps.customColumns = customColumns_;
    ps.extensibleColumns = extensibleColumns_;
    packerStage_ = std::make_unique<Packer>(std::move(ps), packer_, *httpReqs_, servers_, *metrics_,
                                            log_, *env_.clock);
    packerT_ = std::jthread([this] {
      runtime::SetThreadName("flx-packer");
      packerStage_->PackAndSend();
    });
  }
  watchdogT_ = std::jthread([this](std::stop_token st) { CheckQDepth(st); });
  return {};
}

void Client::StartPipeline() {
  std::lock_guard lk(startMu_);
  if (pipelineStarted_ || closed_) return;
  raw_ = std::make_unique<RawQueue>(RAW_QUEUE_LEN);
  parsed_ = std::make_unique<ParsedQueue>(PIPELINE_QUEUE_LEN);
  decoded_ = std::make_unique<ParsedQueue>(PIPELINE_QUEUE_LEN);
  rawView_.store(raw_.get());
  parsedView_.store(parsed_.get());
  decodedView_.store(decoded_.get());

  if (listener_) listener_->Start(raw_.get());
  readerT_ = std::jthread([this] {
    runtime::SetThreadName("flx-reader");
    reader();
  });
  int n = env_.numDecoders > 0
              ? env_.numDecoders
              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  log_.Infof(PREFIX, "spawning %d decoders\n", n);
  decodersLeft_.store(n);
  for (int i = 0; i < n; i++) decoderTs_.emplace_back([this] {
      runtime::SetThreadName("flx-decoder");
      decoderLoop();
    });
  closerT_ = std::jthread([this] { closer(); });
  feederT_ = std::jthread([this] {
    runtime::SetThreadName("flx-feeder");
    feeder();
  });
  pipelineStarted_ = true;
  started_.notify_all();
}

runtime::Error Client::Run() {
  StartPipeline();
  runUpdateMetrics();
  return {};
}

bool Client::checkForCrazyValues(const record::FLX& rec, std::span<const uint8_t> pkt, size_t idx) {
  constexpr uint64_t LIMIT = uint64_t{1} << 40;
  struct {
    uint64_t v;
    std::string_view fmt;
  } const checks[] = {
      {rec.InBytes(), "dropping flow with an extreme InBytes value %d: flow %d in message %v"},
      {rec.OutBytes(), "dropping flow with an extreme OutBytes value %d: flow %d in message %v"},
      {rec.InPkts(), "dropping flow with an extreme InPkts value %d: flow %d in message %v"},
      {rec.OutPkts(), "dropping flow with an extreme OutPkts value %d: flow %d in message %v"},
  };
  for (const auto& c : checks) {
    if (c.v > LIMIT) {
      std::vector<uint8_t> bytes(pkt.begin(), pkt.end());
      crazyValues_->LogOncef(PREFIX, c.fmt, c.v, idx, bytes);
      return true;
    }
  }
  return false;
}

void Client::reader() {
  runtime::Waker waker;
  raw_->SetWaker(&waker);
  snmpFLX_.SetWaker(&waker);
  stFLX_.SetWaker(&waker);
  activeFLX_.SetWaker(&waker);
  flow::ClientFlowControl ctl;
  std::vector<Packet> pkts;
  std::vector<record::Record> recs;
  pkts.reserve(BATCH);
  recs.reserve(BATCH);
  std::vector<parsedMessage> out;  // handed to the decoders in one push per run
  out.reserve(BATCH);
  control::DiscardedFlowMessage dfm;
  control::ShardIncludeMessage sim;
  bool running = true;
  while (running) {
    uint64_t seen = waker.Seq();
    bool any = false;
    for (RecordQueue* q : {&snmpFLX_, &stFLX_, &activeFLX_}) {
      recs.clear();
      if (q->TryPopMany(recs, BATCH)) {
        any = true;
        for (auto& r : recs) out.emplace_back(std::move(r));
        parsed_->PushMany(out);
      }
    }
    pkts.clear();
    if (raw_->TryPopMany(pkts, BATCH)) {
      any = true;
      for (const Packet& p : pkts) {
        metrics_->Pkts->Mark(1);
        uint32_t kind = control::ParseControlMsgInto(p, &dfm, &sim);
        if (kind != 0) {
          std::shared_ptr<const control::ControlMessage> msg;
          if (kind == control::DISCARDED_FLOW_MSG_ID) {
            msg = std::make_shared<control::DiscardedFlowMessage>(dfm);
          } else {
            msg = std::make_shared<control::ShardIncludeMessage>(sim);
          }
          ctl.TemplateOnly = !msg->ForThisShard(shardNumber_);
          out.emplace_back(std::move(msg));
          continue;
        }
        if (!flowAdaptor_) continue;
        flow::DecodeResult res = flowAdaptor_->Decode(p, &ctl);
        if (!res.ok) continue;
        int64_t good = 0;
        for (size_t i = 0; i < res.records.size(); i++) {
          if (checkForCrazyValues(res.records[i], p, i)) continue;
          good++;
          out.emplace_back(std::move(res.records[i]));
        }
        if (good) metrics_->Total->Mark(good);
        if (out.size() >= BATCH) parsed_->PushMany(out);
      }
      parsed_->PushMany(out);
    }
    if (any) continue;
    if (raw_->Done()) {
      running = false;
      break;
    }
    waker.WaitFor(seen, std::chrono::milliseconds(200));
  }
  raw_->SetWaker(nullptr);
  snmpFLX_.SetWaker(nullptr);
  stFLX_.SetWaker(nullptr);
  activeFLX_.SetWaker(nullptr);
  parsed_->Close();
}

void Client::decoderLoop() {
  std::vector<parsedMessage> items, out;
  items.reserve(BATCH);
  out.reserve(BATCH);
  for (;;) {
    items.clear();
    if (parsed_->PopMany(items, BATCH) == 0) break;
    for (parsedMessage& m : items) {
      if (m.IsControl()) {
        out.push_back(std::move(m));
        continue;
      }
      if (!decoder_->Decode(m.flx).ok()) continue;
      out.push_back(std::move(m));
    }
    decoded_->PushMany(out);
  }
  if (decodersLeft_.fetch_sub(1) == 1) {
    std::lock_guard lk(decMu_);
    decCv_.notify_all();
  }
}

void Client::closer() {
  {
    std::unique_lock lk(decMu_);
    decCv_.wait(lk, [&] { return decodersLeft_.load() == 0; });
  }
  decoded_->Close();
}

void Client::feeder() {
  std::vector<parsedMessage> items;
  items.reserve(BATCH);
  for (;;) {
    items.clear();
    if (decoded_->PopMany(items, BATCH) == 0) break;
    packer_.PushMany(items);
  }
  packer_.Close();
}

void Client::runUpdateMetrics() {
  runtime::Clock& clock = *env_.clock;
  std::stop_token st = metricsStop_.get_token();
  const auto sec = std::chrono::seconds(1);
  const auto minute = std::chrono::seconds(60);
  const bool lowTraffic = exitLowTraffic_;
  if (lowTraffic) {
    log_.Infof(PREFIX, "Starting low traffic loop @ %v. Exit if no traffic in this time",
               LOW_TRAFFIC_LIMIT);
  }
  runtime::TimePoint start = clock.Now();
  lastPktsSeen_.store(nanos(start));
  int64_t lastCount = 0;
  runtime::TimePoint nextSec = start + sec, nextMin = start + minute;
  while (!st.stop_requested()) {
    runtime::TimePoint next = lowTraffic ? std::min(nextSec, nextMin) : nextSec;
    if (!clock.SleepUntil(next, st)) break;
    runtime::TimePoint now = clock.Now();
    if (now >= nextSec) {
      nextSec += sec;
      int64_t count = metrics_->Pkts->Count();
      if (count > lastCount) lastPktsSeen_.exchange(nanos(now));
      auto len = [](const auto* q) { return q ? static_cast<int64_t>(q->Size()) : 0; };
      metrics_->RawBacklog->Update(len(rawView_.load()));
      metrics_->ParsedBacklog->Update(len(parsedView_.load()));
      metrics_->DecodedBacklog->Update(len(decodedView_.load()));
      metrics_->PackerBacklog->Update(static_cast<int64_t>(packer_.Size()));
      metrics_->HTTPBacklog->Update(len(httpView_.load()));
      if (bgp_) bgp_->UpdateMeter();
      if (bgp6_) bgp6_->UpdateMeter();
      lastCount = count;
    }
    if (lowTraffic && now >= nextMin) {
      nextMin += minute;
      int64_t last = lastPktsSeen_.load();
      if (last + std::chrono::nanoseconds(LOW_TRAFFIC_LIMIT).count() < nanos(now)) {
        log_.Warnf(PREFIX, "Exiting due to low traffic: %f", metrics_->Total->Rate15());
        exitProcess(EXIT_LOW_TRAFFIC);
        return;
      }
    }
  }
}

void Client::CheckQDepth(std::stop_token st) {
  runtime::Clock& clock = *env_.clock;
  // Sleeps follow one schedule from the start, so a late wake-up never shifts later tests.
  runtime::TimePoint t = clock.Now();
  auto sleep = [&](runtime::Duration d) {
    t += d;
    return clock.SleepUntil(t, st);
  };
  auto depth = [&]() -> int64_t {
    auto* q = httpView_.load();
    return q ? static_cast<int64_t>(q->Size()) : -1;
  };
  while (!st.stop_requested()) {
    int64_t d = depth();
    if (d < 0 || d < maxHttpOutstanding_) {
      if (!sleep(std::chrono::seconds(20))) return;
      continue;
    }
    log_.Warnf(PREFIX, "max q depth found: %d", d);
    int count = 0;
    for (int i = 0; i < 5; i++) {
      if (!sleep(std::chrono::seconds(60))) return;
      d = depth();
      if (d >= maxHttpOutstanding_) {
        log_.Warnf(PREFIX, "max q depth found: %d -- %d", d, count);
        count++;
      }
    }
    if (count >= 5) {
      log_.Errorf(PREFIX, "Halting -- max q depth too big for too long: %d -- %d", depth(), count);
      exitProcess(EXIT_QUEUE_STUCK);
      return;
    }
    if (!sleep(std::chrono::seconds(20))) return;
  }
}

void Client::Close() {
  {
    std::unique_lock lk(startMu_);
    if (closed_) return;
    if (!pipelineStarted_) {
      // A stop before Run: start the pipeline so that Close drains what is queued.
      lk.unlock();
      StartPipeline();
      lk.lock();
    }
    closed_ = true;
  }
  ctx_.request_stop();
  metricsStop_.request_stop();
  if (flowAdaptor_) flowAdaptor_->Cleanup();
  if (listener_) {
    listener_->Stop();
  }
  // The listener closes raw when it was started; close it in any case (closing twice is safe).
  raw_->Close();
  LogStartStop(log_, "c.pipelineDone.Wait()", [&] {
    if (readerT_.joinable()) readerT_.join();
    for (auto& t : decoderTs_) {
      if (t.joinable()) t.join();
    }
    if (closerT_.joinable()) closerT_.join();
    if (feederT_.joinable()) feederT_.join();
    if (packerT_.joinable()) packerT_.join();
  });
  if (bgp_) bgp_->Shutdown();
  if (bgp6_) bgp6_->Shutdown();
  if (sink_) sink_->Stop();
}

}  // namespace flx::client
