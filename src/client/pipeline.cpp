#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
// After a wake-up with little waiting, the reader lets datagrams gather this long before taking
// them: records wait for the dump tick in any case, and a reader woken for every datagram of a
// slow exporter spends more on waking than on the datagram.
constexpr auto GATHER = std::chrono::milliseconds(10);
// The reader runs the metrics loop's second at the dump tick's wake-up when it falls due within
// this time.
constexpr auto METRICS_SLACK = std::chrono::milliseconds(200);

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
  std::vector<std::string> list = servers;
  if (inhouse_) {
    // The in-house role posts where the database assigns the device (or its group leader).
    const uint32_t leader = GroupLeaderCheck();
    if (leader != deviceId_) {
      log_.Debugf(PREFIX, "Using leader_id %d in place of device_id %d in call to GetFlxServerInfo",
                  leader, deviceId_);
    }
    auto got = inhouse_->GetFlxServerInfo(companyId_, leader, "http", shardNumber_);
    if (!got.ok()) {
      return runtime::Errorf("Error trying to get flxserver info from the database: %s",
                             got.error().message());
    }
    if (got.value().empty()) {
      return runtime::Errorf("Device %s invalid or unable to assign storage servers", baseID_);
    }
    if (leader != deviceId_) {
      log_.Debugf(PREFIX, "Connect: Sending %d/%d to %v", leader, deviceId_, got.value());
    }
    list = std::move(got.value());
  }
  if (runtime::Error err = servers_.Connect(list)) return err;
  httpReqs_ = std::make_unique<transmit::PostQueue>(transmit::POST_QUEUE_LEN);
  sendStats_ = transmit::SendStatsFor("client_", id_, baseID_);
  httpView_.store(httpReqs_.get());
  if (env_.startPacker) {
    PackerSettings ps;
    ps.isAgent = isAgent_;
    ps.fType = fType_;
    ps.dumpInt = dumpInt_;
    ps.maxFPS = maxFPS_;
    ps.maxBigFPS = maxBigFPS_;
    ps.maxHttpOutstanding = maxHttpOutstanding_;
    ps.numHttpSenders = numHttpSenders_;
    ps.localProxy = localProxy_;
    ps.alertFwd = alertFwd_;
    ps.baseID = baseID_;
    ps.id = id_;
    ps.companyId = static_cast<uint32_t>(companyId_);
    ps.customColumns = customColumns_;
    ps.extensibleColumns = extensibleColumns_;
    ps.retryPauseFirst = retryPauseFirst_;
    ps.retryPauseMax = retryPauseMax_;
    ps.tagger = tagger_.get();
    ps.masker = masker_.get();
    ps.dnsTag = dnsTag_.get();
    ps.tagging = tagging_.get();
    ps.inspector = inspector_.get();
    if (inhouse_) {
      ps.senderId = [this] { return SenderId(); };
      ps.unify = inhouse_->FlowUnifier(id_);
    }
    packerStage_ = std::make_unique<Packer>(std::move(ps), packer_, *httpReqs_, servers_, *metrics_,
                                            log_, *env_.clock);
    // The reader feeds the packer from its own thread and finishes it when it ends.
    packerStage_->Start();
  }
  watchdogT_ = std::jthread([this](std::stop_token st) { CheckQDepth(st); });
  if (inhouse_) {
    destT_ = std::jthread([this](std::stop_token st) {
      runtime::SetThreadName("flx-dest");
      destinationChecks(st);
    });
  }
  return {};
}

void Client::StartPipeline() {
  runtime::MutexLock lk(startMu_);
  if (pipelineStarted_ || closed_) return;
  raw_ = std::make_unique<RawQueue>(RAW_QUEUE_LEN);
  rawView_.store(raw_.get());

  if (listener_) listener_->Start(raw_.get());
  if (expo_) expo_->Start();
  // Decoding, the counter check, the enrichment rules and the copy into the open batch all run
  // on the reader, one record after the other: handing records between threads cost more than
  // the work itself.
  log_.Infof(PREFIX, "spawning %d decoders\n", 1);
  // On the system clock the reader wakes for the packer's dump tick itself and runs the metrics
  // loop at the same wake-up; on another clock (tests) Run's thread runs it on that clock.
  metricsOnReader_ = packerStage_ && env_.clock == &runtime::SystemClock();
  readerT_ = std::jthread([this] {
    runtime::SetThreadName("flx-reader");
    reader();
  });
  pipelineStarted_ = true;
}

runtime::Error Client::Run() {
  StartPipeline();
  runUpdateMetrics();
  return {};
}

bool Client::checkForCrazyValues(const record::FLX& rec, std::span<const uint8_t> pkt, size_t idx) {
  constexpr uint64_t LIMIT = uint64_t{1} << 40;
  if (std::max({rec.InBytes(), rec.OutBytes(), rec.InPkts(), rec.OutPkts()}) <= LIMIT) {
    return false;
  }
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

namespace {

// Where the reader's records are built and what happens to each: in the packer's open batch
// (built in place by the adaptors that can), or without a packer in records of their own for
// the packer queue. Keep runs the counter check (records from packets only) and the enrichment
// rules, then hands the record on.
class ReaderSink final : public flow::RecordSink {
 public:
  ReaderSink(Client& c, Packer* p, const FlowDecoder& d, std::vector<parsedMessage>& out,
             RecordTap* tap, Packer::Lane* lane = nullptr)
      : client_(c), packer_(p), lane_(lane), decoder_(d), out_(out), tap_(tap) {}

  // The records that follow come from this packet, or (an empty packet) from a producer.
  void From(std::span<const uint8_t> pkt, bool fromPacket) {
    pkt_ = pkt;
    check_ = fromPacket;
    index_ = 0;
    good_ = 0;
  }
  // Records of the packet that passed the counter check.
  int64_t Good() const { return good_; }
  // Keeps a copy of every record of each packet (the mvflow posts the health publisher reads).
  void CollectPosted(bool on) { collect_ = on; }
  // The records kept since the last call, handed to `tap`.
  void HandPosted(BatchTap& tap) {
    if (posted_.empty()) return;
    std::vector<record::FLX> views(posted_.begin(), posted_.end());
    tap.Batch(views);
    posted_.clear();
  }
  // Marks what the rules counted since the last call: once per packet or run of records.
  void Flush() { decoder_.Flush(tally_); }

  record::FLX Take() override {
    if (lane_) {
      cur_ = lane_->Slot();
    } else if (packer_) {
      cur_ = packer_->Slot();
    } else {
      rec_ = record::NewFLX();
      cur_ = rec_;
    }
    return cur_;
  }
  void Keep() override {
    size_t idx = index_++;
    if (!cur_.IsValid()) return;
    if (check_) {
      // No counter reaches 2^40 in nearly every record: only the rest goes out of line.
      if (((cur_.InBytes() | cur_.OutBytes() | cur_.InPkts() | cur_.OutPkts()) >> 40) != 0 &&
          client_.checkForCrazyValues(cur_, pkt_, idx)) {
        return;
      }
      good_++;
    }
    if (!decoder_.Decode(cur_, tally_).ok()) return;
    if (tap_) tap_->Observe(cur_);
    if (collect_) {
      record::Record copy = record::NewFLX();
      record::CopyRecord(cur_, copy);
      posted_.push_back(std::move(copy));
    }
    if (lane_) {
      lane_->Commit();
    } else if (packer_) {
      packer_->Commit();
    } else {
      out_.emplace_back(std::move(rec_));
    }
  }

 private:
  Client& client_;
  Packer* packer_;
  Packer::Lane* lane_;
  const FlowDecoder& decoder_;
  std::vector<parsedMessage>& out_;
  RecordTap* tap_;
  bool collect_ = false;
  std::vector<record::Record> posted_;
  std::span<const uint8_t> pkt_;
  bool check_ = false;
  size_t index_ = 0;
  int64_t good_ = 0;
  record::FLX cur_;
  record::Record rec_;
  DecodeTally tally_;
};

// One datagram for a lane: decoded there with the factor and shard state in force when the reader
// took it, or (learnOnly) only learnt from, a copy of a datagram another lane decodes.
struct LaneItem {
  Packet p;
  double rate = 1.0;
  bool templateOnly = false;
  bool learnOnly = false;
};
// A run of datagrams for a lane, in the reader's order; close: the dump tick fell due after
// them (the lane hands its open batch to the writers).
struct LaneRun {
  std::vector<LaneItem> items;
  bool close = false;
};
constexpr size_t LANE_RUNS = 4;  // runs waiting for a lane at most (the reader waits past it)

}  // namespace

// A decoding lane: its own adaptor (forked from the reader's when the lanes started, so that it
// knows every template learnt before), its own open batch in the packer, and a thread that
// decodes the runs the reader hands it, in their order. Every lane sees every datagram that
// teaches (templates, options data) at its place among its own datagrams, so each decodes with
// what a single reader would have learnt by then.
class Client::DecodeLane {
 public:
  DecodeLane(Client& c, Packer& p, std::unique_ptr<flow::FlowAdaptor> a)
      : client_(c), adaptor_(std::move(a)), lane_(p), runs_(LANE_RUNS) {
    thread_ = std::jthread([this] {
      runtime::SetThreadName("flx-lane");
      run();
    });
  }
  ~DecodeLane() { Stop(); }
  // Waits while the lane is LANE_RUNS runs behind.
  void Push(LaneRun r) { (void)runs_.Push(std::move(r)); }
  size_t Waiting() const { return runs_.Size(); }
  // Decodes what was handed, closes the lane's batch and ends the thread.
  void Stop() {
    runs_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<parsedMessage> none;
    ReaderSink sink(client_, nullptr, *client_.decoder_, none, nullptr, &lane_);
    flow::ClientFlowControl ctl;
    std::vector<Packet> used;
    while (std::optional<LaneRun> r = runs_.Pop()) {
      int64_t good = 0;
      for (LaneItem& it : r->items) {
        if (it.learnOnly) {
          adaptor_->Learn(it.p);
        } else {
          ctl.TemplateOnly = it.templateOnly;
          lane_.SetRate(it.rate);
          sink.From(it.p, true);
          const bool decoded = adaptor_->DecodeInto(it.p, &ctl, sink);
          sink.Flush();
          if (decoded) good += sink.Good();
        }
        used.push_back(std::move(it.p));
      }
      if (good) client_.metrics_->Total->Mark(good);
      client_.raw_->GiveBack(used);
      if (r->close) lane_.Close();
    }
    lane_.Close();
  }

  Client& client_;
  std::unique_ptr<flow::FlowAdaptor> adaptor_;
  Packer::Lane lane_;
  runtime::BlockingQueue<LaneRun> runs_;
  std::jthread thread_;
};

// The reader's loop and what it holds between passes. Each pass takes the records of the record
// queues, the raw queue's datagrams (decoded here, or handed to the decoding lanes), the dump
// tick and the metrics second, in that order; the reader gives up the thread only where it
// sleeps until there is work (sleepUntilWork) and where a lane is full (handToLanes).
class Client::ReadLoop {
 public:
  explicit ReadLoop(Client& c)
      : c_(c),
        packer_(c.packerStage_.get()),
        sink_(c, packer_, *c.decoder_, out_, c.tracker_),
        health_(c.fType_ == "mvflow" ? c.healthTap_ : nullptr) {
    pkts_.reserve(BATCH);
    recs_.reserve(BATCH);
    // Decoding lanes: for a v9 or IPFIX device in the agent role, once one reader does not
    // keep up.
    mayLane_ =
        packer_ && c.isAgent_ && !c.tracker_ && !health_ && c.flowAdaptor_ && c.decodeLanes_ > 1;
  }

  void Run() {
    attach();
    for (;;) {
      const uint64_t seen = waker_.Seq();
      bool any = takeRecords();
      any |= takeDatagrams();
      if (!lanes_.empty()) handToLanes();
      any |= pollTick();
      flush();
      metricsSecond();
      if (any) continue;
      if (c_.tracker_) c_.tracker_->Flush();  // what was observed goes on before the reader sleeps
      if (c_.raw_->Done()) break;
      sleepUntilWork(seen);
    }
    detach();
  }

 private:
  // Every source notifies the reader's waker; the raw queue and the listener learn how lazily.
  void attach() {
    RawQueue& raw = *c_.raw_;
    raw.SetWaker(&waker_);
    c_.snmpFLX_.SetWaker(&waker_);
    c_.stFLX_.SetWaker(&waker_);
    c_.activeFLX_.SetWaker(&waker_);
    if (packer_) packer_->SetTickWaker(&waker_);
    // Records wait for the dump tick in any case: when the reader wakes for the tick by itself
    // (the system clock), a few datagrams do not wake it; a run of them does, or the tick.
    lazy_ = packer_ && packer_->UntilTick().has_value();
    if (lazy_) raw.SetWakerAt(BATCH);
    // A listener may then leave slow input in its socket until the reader pulls it here, so
    // that the tick's wake-up serves both.
    raw.SetPulling(lazy_);
    if (c_.metricsOnReader_) ml_ = c_.beginMetrics();
    metricsStop_ = c_.metricsStop_.get_token();
  }

  // The lanes' last batches go to the writers before the packer finishes.
  void detach() {
    for (auto& l : lanes_) l->Stop();
    lanes_.clear();
    c_.raw_->SetWaker(nullptr);
    c_.raw_->SetWakerAt(1);
    c_.raw_->SetPulling(false);
    c_.snmpFLX_.SetWaker(nullptr);
    c_.stFLX_.SetWaker(nullptr);
    c_.activeFLX_.SetWaker(nullptr);
    if (packer_) {
      packer_->SetTickWaker(nullptr);
      packer_->Finish();
    }
    c_.packer_.Close();
  }

  // The records of the SNMP, streaming-telemetry and active-measurement queues, copied into the
  // open batch through the sink (no counter check).
  bool takeRecords() {
    bool any = false;
    for (RecordQueue* q : {&c_.snmpFLX_, &c_.stFLX_, &c_.activeFLX_}) {
      recs_.clear();
      if (!q->TryPopMany(recs_, BATCH)) continue;
      any = true;
      sink_.From({}, false);
      for (const record::Record& r : recs_) {
        record::FLX dst = sink_.Take();
        record::CopyRecord(r, dst);
        sink_.Keep();
      }
      sink_.Flush();
    }
    return any;
  }

  // A run of the raw queue's datagrams (the byte lists of the last run given back first).
  bool takeDatagrams() {
    RawQueue& raw = *c_.raw_;
    raw.GiveBack(pkts_);  // the byte lists of the last run, for the listener to fill again
    if (lazy_) raw.Pull();
    if (!raw.TryPopMany(pkts_, BATCH)) return false;
    if (mayLane_) {
      const size_t waiting = raw.Size();
      if ((pkts_.size() == BATCH && waiting >= c_.laneBacklog_) || c_.laneBacklog_ == 0 ||
          tickRecords_ >= c_.laneRecords_) {
        startLanes(waiting);
      }
    }
    c_.metrics_->Pkts->Mark(static_cast<int64_t>(pkts_.size()));
    for (Packet& p : pkts_) datagram(p);
    return true;
  }

  // One datagram: a control message, a datagram for a lane, or one decoded here.
  void datagram(Packet& p) {
    if (controlMessage(p)) return;
    if (!c_.flowAdaptor_) return;
    if (!lanes_.empty()) {
      // A datagram that teaches reaches every lane, in its place: the others learn from a copy.
      if (scan_->Teaches(p)) {
        for (size_t i = 0; i < lanes_.size(); i++) {
          if (i != owner_) laneRuns_[i].items.push_back(LaneItem{Packet(p), 1.0, false, true});
        }
      }
      laneRuns_[owner_].items.push_back(
          LaneItem{std::move(p), packer_->Rate(), ctl_.TemplateOnly, false});
      return;
    }
    decodeHere(p);
  }

  // A control message goes to the packer (without one, to the packer queue) and sets whether
  // the datagrams after it are for this shard; false for a datagram of flows.
  bool controlMessage(Packet& p) {
    const uint32_t kind = control::ParseControlMsgInto(p, &dfm_, &sim_);
    if (kind == 0) return false;
    const control::ControlMessage& m = kind == control::DISCARDED_FLOW_MSG_ID
                                           ? static_cast<const control::ControlMessage&>(dfm_)
                                           : static_cast<const control::ControlMessage&>(sim_);
    ctl_.TemplateOnly = !m.ForThisShard(c_.shardNumber_);
    if (packer_) {
      packer_->Control(m);
    } else if (kind == control::DISCARDED_FLOW_MSG_ID) {
      out_.emplace_back(std::make_shared<control::DiscardedFlowMessage>(dfm_));
    } else {
      out_.emplace_back(std::make_shared<control::ShardIncludeMessage>(sim_));
    }
    return true;
  }

  // Decodes a datagram into the open batch; an mvflow post goes to the health publisher too.
  void decodeHere(Packet& p) {
    sink_.From(p, true);
    sink_.CollectPosted(health_ != nullptr);
    const bool decoded = c_.flowAdaptor_->DecodeInto(p, &ctl_, sink_);
    sink_.Flush();
    sink_.CollectPosted(false);
    if (health_) sink_.HandPosted(*health_);
    if (!decoded) return;
    if (sink_.Good()) c_.metrics_->Total->Mark(sink_.Good());
    tickRecords_ += sink_.Good();
  }

  void startLanes(size_t waiting) {
    mayLane_ = false;
    scan_ = c_.flowAdaptor_->NewLearnScan();
    if (!scan_) return;
    const size_t n = std::min<size_t>(size_t(c_.decodeLanes_), MAX_LANES);
    std::vector<std::unique_ptr<flow::FlowAdaptor>> forks;
    for (size_t i = 0; i < n; i++) {
      std::unique_ptr<flow::FlowAdaptor> f = c_.flowAdaptor_->Fork();
      if (!f) {
        scan_.reset();
        return;
      }
      forks.push_back(std::move(f));
    }
    for (auto& f : forks)
      lanes_.push_back(std::make_unique<DecodeLane>(c_, *packer_, std::move(f)));
    laneRuns_.resize(n);
    laneFed_.assign(n, false);
    c_.lanesInUse_.store(static_cast<int>(n));
    c_.log_.Infof(PREFIX,
                  "Decoding on %d lanes: %d datagrams waiting, %d records since the last tick", n,
                  waiting, tickRecords_);
  }

  // Hands each lane its run (waiting while it is LANE_RUNS runs behind).
  void handToLanes() {
    for (size_t i = 0; i < lanes_.size(); i++) {
      if (laneRuns_[i].items.empty()) continue;
      laneFed_[i] = true;
      lanes_[i]->Push(std::move(laneRuns_[i]));
      laneRuns_[i] = {};
    }
    // The next run goes to the lane with the least waiting (the next one on a tie).
    size_t best = (owner_ + 1) % lanes_.size();
    for (size_t k = 0; k < lanes_.size(); k++) {
      const size_t i = (owner_ + 1 + k) % lanes_.size();
      if (lanes_[i]->Waiting() < lanes_[best]->Waiting()) best = i;
    }
    owner_ = best;
  }

  // The dump tick: the open batch closes (in the packer), and so do the lanes' open batches.
  bool pollTick() {
    if (!packer_ || !packer_->PollTick()) return false;
    tickRecords_ = 0;
    for (size_t i = 0; i < lanes_.size(); i++) {
      if (!laneFed_[i]) continue;
      laneFed_[i] = false;
      LaneRun r;
      r.close = true;
      lanes_[i]->Push(std::move(r));
    }
    return true;
  }

  // Without a packer: what the pass took, in one push.
  void flush() {
    if (!out_.empty()) c_.packer_.PushMany(out_);
    out_.clear();
  }

  void metricsSecond() {
    if (ml_ && !metricsStop_.stop_requested() &&
        !c_.metricsStep(*ml_, runtime::SystemClock().Now(), METRICS_SLACK)) {
      ml_.reset();
    }
  }

  // Every source notifies the waker (a push, a close, a tick of a ticker with a task of its
  // own), and the reader waits no longer than the dump ticker's next tick, so it sleeps until
  // there is work: an idle client's reader is not woken for nothing. Woken by a few packets, it
  // lets more gather first; woken by a tick or a record, it goes on at once.
  void sleepUntilWork(uint64_t seen) {
    std::optional<runtime::Duration> tick = packer_ ? packer_->UntilTick() : std::nullopt;
    if (tick && ml_ && !metricsStop_.stop_requested()) {
      const runtime::TimePoint now = runtime::SystemClock().Now();
      const runtime::TimePoint due =
          ml_->lowTraffic ? std::min(ml_->nextSec, ml_->nextMin) : ml_->nextSec;
      const runtime::Duration untilDue =
          std::max<runtime::Duration>(due - now, runtime::Duration::zero());
      // A tick soon after the metrics fall due serves both.
      if (untilDue + METRICS_SLACK < *tick) tick = untilDue;
    }
    const bool woken = tick ? waker_.WaitFor(seen, *tick) : waker_.Wait(seen, std::stop_token());
    const size_t waiting = woken ? c_.raw_->Size() : 0;
    if (waiting > 0 && waiting < BATCH && !c_.raw_->Done()) {
      std::this_thread::sleep_for(GATHER);
    }
  }

  Client& c_;
  // Without a packer (a client that was never connected) records and control messages go to
  // the packer queue for whoever reads it.
  Packer* packer_;
  runtime::Waker waker_;
  bool lazy_ = false;
  std::optional<MetricsLoop> ml_;
  std::stop_token metricsStop_;
  flow::ClientFlowControl ctl_;
  std::vector<Packet> pkts_;
  std::vector<record::Record> recs_;
  std::vector<parsedMessage> out_;  // without a packer: handed on in one push per pass
  ReaderSink sink_;
  // In the in-house role each batch posted by mvflow goes to the device-health publisher too.
  BatchTap* health_;
  control::DiscardedFlowMessage dfm_;
  control::ShardIncludeMessage sim_;
  bool mayLane_ = false;
  std::vector<std::unique_ptr<DecodeLane>> lanes_;
  std::unique_ptr<flow::LearnScan> scan_;
  std::vector<LaneRun> laneRuns_;
  std::vector<bool> laneFed_;  // a lane was handed datagrams since the last tick
  size_t owner_ = 0;           // the lane of the run being handed out
  int64_t tickRecords_ = 0;    // records the reader decoded since the last dump tick
};

void Client::reader() {
  ReadLoop loop(*this);
  loop.Run();
}

Client::MetricsLoop Client::beginMetrics() {
  MetricsLoop m;
  m.lowTraffic = exitLowTraffic_;
  if (m.lowTraffic) {
    log_.Infof(PREFIX, "Starting low traffic loop @ %v. Exit if no traffic in this time",
               LOW_TRAFFIC_LIMIT);
  }
  runtime::TimePoint start = env_.clock->Now();
  lastPktsSeen_.store(nanos(start));
  m.nextSec = start + std::chrono::seconds(1);
  m.nextMin = start + std::chrono::seconds(60);
  return m;
}

bool Client::metricsStep(MetricsLoop& m, runtime::TimePoint now, runtime::Duration slack) {
  const auto sec = std::chrono::seconds(1);
  const auto minute = std::chrono::seconds(60);
  if (now + slack >= m.nextSec) {
    // The next second counts from this pass when it came late or early (a wake-up shared with
    // the dump tick), from the schedule otherwise.
    m.nextSec = slack.count() > 0 ? now + sec : m.nextSec + sec;
    int64_t count = metrics_->Pkts->Count();
    if (count > m.lastCount) lastPktsSeen_.exchange(nanos(now));
    auto len = [](const auto* q) { return q ? static_cast<int64_t>(q->Size()) : 0; };
    metrics_->RawBacklog->Update(len(rawView_.load()));
    // Records pass from the reader to the packer without a queue between them.
    metrics_->ParsedBacklog->Update(0);
    metrics_->DecodedBacklog->Update(0);
    metrics_->PackerBacklog->Update(static_cast<int64_t>(packer_.Size()));
    metrics_->HTTPBacklog->Update(len(httpView_.load()));
    if (bgp_) bgp_->UpdateMeter();
    if (bgp6_) bgp6_->UpdateMeter();
    m.lastCount = count;
  }
  if (m.lowTraffic && now + slack >= m.nextMin) {
    m.nextMin += minute;
    int64_t last = lastPktsSeen_.load();
    if (last + std::chrono::nanoseconds(LOW_TRAFFIC_LIMIT).count() < nanos(now)) {
      log_.Warnf(PREFIX, "Exiting due to low traffic: %f", metrics_->Total->Rate15());
      exitProcess(EXIT_LOW_TRAFFIC);
      return false;
    }
  }
  return true;
}

void Client::runUpdateMetrics() {
  std::stop_token st = metricsStop_.get_token();
  if (metricsOnReader_) {
    // The reader runs the loop; this thread only waits for Close.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, st, [] { return false; });
    return;
  }
  runtime::Clock& clock = *env_.clock;
  MetricsLoop m = beginMetrics();
  while (!st.stop_requested()) {
    runtime::TimePoint next = m.lowTraffic ? std::min(m.nextSec, m.nextMin) : m.nextSec;
    if (!clock.SleepUntil(next, st)) break;
    if (!metricsStep(m, clock.Now(), runtime::Duration::zero())) return;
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
    runtime::UniqueLock lk(startMu_);
    if (closed_) return;
    if (!pipelineStarted_) {
      // A stop before Run: start the pipeline so that Close drains what is queued.
      lk.unlock();
      StartPipeline();
      lk.lock();
    }
    closed_ = true;
  }
  // The stop bound: a flow server that does not answer (or answers slowly) must not hold the
  // stop for the minutes its queued posts' tries would take. What is not delivered by then is
  // given up and counted by the senders.
  std::jthread bound;
  if (packerStage_) {
    bound = std::jthread([this](std::stop_token st) {
      if (!env_.clock->SleepFor(stopDrainLimit_, st)) return;
      log_.Warnf(PREFIX, "Stop bound of %v reached: giving up on the posts not yet delivered",
                 stopDrainLimit_);
      packerStage_->StopSending();
    });
  }
  ctx_.request_stop();
  metricsStop_.request_stop();
  if (flowAdaptor_) flowAdaptor_->Cleanup();
  if (expo_) expo_->Stop();
  if (dialout_) dialout_->Close();
  if (listener_) {
    listener_->Stop();
  }
  // The listener closes raw when it was started; close it in any case (closing twice is safe).
  raw_->Close();
  LogStartStop(log_, "c.pipelineDone.Wait()", [&] {
    if (readerT_.joinable()) readerT_.join();
  });
  if (bgp_) bgp_->Shutdown();
  if (bgp6_) bgp6_->Shutdown();
  if (destT_.joinable()) {
    destT_.request_stop();
    destT_.join();
  }
  // The in-house closing: the batch enrichers (the packer is done with them) and the Kafka
  // submitter.
  if (inspector_) inspector_->Close();
  if (dnsTag_) dnsTag_->Close();
  if (tagging_) tagging_->Close();
  if (kafkaSubmitter_) {
    log_.Infof(PREFIX, "Client appears to be shutting down - closing the SNMP Kafka Submitter");
    inhouse_->CloseKafka();
  }
  if (act_) act_->Close();
  if (sink_) sink_->Stop();
}

}  // namespace flx::client
