#include "client/packer.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "client/startstop.h"
#include "client/transmit/http_send.h"
#include "metrics/log_once.h"
#include "record/batch.h"
#include "runtime/format.h"
#include "runtime/thread_name.h"
#include "runtime/tick.h"

namespace flx::client {
namespace {
constexpr std::string_view PREFIX = "[FLX] ";
constexpr size_t POP_CHUNK = 1024;  // items taken per look at the dump ticker
constexpr int64_t DEFAULT_DUMP_MS = 1000;

// Batch memory follows what arrives, never the configured rate: an idle client holds small
// arenas whatever -max says. A batch holds at most MAX_BATCH_ROOM records (a full one is posted
// at once), so the arenas in use (the open batch, the closed ones waiting for the writer, the
// spares) stay bounded at any rate: a writer that falls behind makes the packer wait.
constexpr size_t CLOSED_BATCHES = 2;  // closed batches waiting for the batch writer
constexpr size_t SPARE_BATCHES = 3;   // emptied batch arenas kept for reuse
constexpr uint32_t MIN_BATCH_ROOM = 1024;
constexpr uint32_t MAX_BATCH_ROOM = 1u << 16;

struct ClosedBatch {
  std::unique_ptr<record::BatchWriter> batch;
  double rate = 1.0;
};
}  // namespace

struct Packer::State {
  PackerSettings s;
  PackerQueue& in;
  transmit::PostQueue& httpReqs;
  FlowServers& servers;
  metrics::ClientMetrics& metrics;
  runtime::Logger& log;
  runtime::Clock& clock;
  uint32_t multFactor;
  uint64_t nextRoom_ = MIN_BATCH_ROOM;  // room of the next open batch
  std::shared_ptr<metrics::LogOnce> saturated;
  std::shared_ptr<metrics::LogOnce> arenaFull;
  runtime::BlockingQueue<ClosedBatch> closed{CLOSED_BATCHES};
  runtime::BlockingQueue<std::unique_ptr<record::BatchWriter>> spare{SPARE_BATCHES};

  State(PackerSettings settings, PackerQueue& packer, transmit::PostQueue& q, FlowServers& fs,
        metrics::ClientMetrics& m, runtime::Logger& l, runtime::Clock& c)
      : s(std::move(settings)), in(packer), httpReqs(q), servers(fs), metrics(m), log(l), clock(c) {
    if (s.dumpInt <= 0) {
      log.Errorf(PREFIX, "Invalid dump interval %d ms, using %d ms", s.dumpInt, DEFAULT_DUMP_MS);
      s.dumpInt = DEFAULT_DUMP_MS;
    }
    multFactor = s.fType == "mvflow" ? 1 : 100;
    saturated = metrics::NewLogOnce("client_", "SampleRateSaturated", s.id,
                                    metrics::LogFuncOf(log, runtime::Level::Warn));
    arenaFull = metrics::NewLogOnce("client_", "BatchArenaFull", s.id,
                                    metrics::LogFuncOf(log, runtime::Level::Error));
  }

  // An emptied arena from an earlier batch when there is one (its memory is already mapped).
  std::unique_ptr<record::BatchWriter> arena() {
    if (auto v = spare.TryPop()) return std::move(*v);
    return std::make_unique<record::BatchWriter>();
  }
  // The next open batch, with the room that the last closed one asked for.
  std::unique_ptr<record::BatchWriter> newBatch() {
    std::unique_ptr<record::BatchWriter> w = arena();
    w->BeginOpen(nextRoom());
    return w;
  }
  uint32_t nextRoom() const { return static_cast<uint32_t>(nextRoom_); }
  // A batch that filled up asks for twice its room, one closed by a tick or a message for a
  // quarter more than it held.
  void sizeNext(uint32_t count, bool full) {
    uint64_t want = full ? uint64_t{count} * 2 : uint64_t{count} + count / 4;
    nextRoom_ = std::clamp<uint64_t>(want, MIN_BATCH_ROOM, MAX_BATCH_ROOM);
  }
  void giveBack(std::unique_ptr<record::BatchWriter> w) { (void)spare.TryPush(std::move(w)); }
};

Packer::Packer(PackerSettings settings, PackerQueue& packer, transmit::PostQueue& httpReqs,
               FlowServers& servers, metrics::ClientMetrics& metrics, runtime::Logger& log,
               runtime::Clock& clock)
    : st_(std::make_unique<State>(std::move(settings), packer, httpReqs, servers, metrics, log,
                                  clock)) {}

Packer::~Packer() = default;

double Packer::ResampleFactor(uint64_t discarded, uint64_t total) {
  if (discarded < total) {
    return static_cast<double>(total) / static_cast<double>(total - discarded);
  }
  return 1.0;
}

uint32_t Packer::RescaleSampleRate(uint32_t sampleRate, uint32_t multFactor, double factor,
                                   bool* saturated) {
  const uint32_t p = sampleRate * multFactor;  // wraps at 2^32, as the servers expect
  const double x = static_cast<double>(p) * factor;
  *saturated = false;
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967296.0) {  // would lose its high bits: send the largest rate instead
    *saturated = true;
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(static_cast<int64_t>(x));
}

void Packer::writeFlows(std::span<record::Record> col, double resampleRateAdj, bool isFull) {
  State& s = *st_;
  std::unique_ptr<record::BatchWriter> w = s.arena();
  w->Begin(static_cast<uint32_t>(col.size()));
  for (const record::Record& rec : col) w->Add(rec);
  writeBatch(*w, resampleRateAdj, isFull);
  s.giveBack(std::move(w));
}

void Packer::writeBatch(record::BatchWriter& batch, double resampleRateAdj, bool isFull) {
  State& s = *st_;
  batch.Seal();
  record::FLX_List recs = batch.Records();
  int64_t origSR = 0, newSR = 0, numFlows = 0;
  bool anySaturated = false;
  for (uint32_t i = 0; i < recs.Len(); i++) {
    record::FLX rec = recs.At(i);
    origSR = rec.SampleRate();
    bool sat = false;
    uint32_t v = RescaleSampleRate(rec.SampleRate(), s.multFactor, resampleRateAdj, &sat);
    anySaturated |= sat;
    newSR = v;
    rec.SetSampleRate(v);
    rec.SetSampleAdj(true);
    numFlows++;
  }
  if (anySaturated) {
    s.saturated->LogOncef(PREFIX, "Sample rate past 4294967295 after rescaling by %v; sent as %d",
                          resampleRateAdj, 0xFFFFFFFFu);
  }
  if (isFull) s.metrics.UpdateSample(origSR, newSR, numFlows);

  auto body = std::make_shared<std::string>();
  body->reserve(BATCH_HEADER_LEN + 64 + 64 * static_cast<size_t>(numFlows));
  body->assign(BATCH_HEADER_LEN, '\0');
  if (s.s.isAgent) (*body)[BATCH_HEADER_LEN - 1] = AGENT_HEADER_MARK;
  batch.Finish(body.get(), true);
  std::shared_ptr<const std::string> data = std::move(body);

  const std::string& senderId = s.s.baseID;
  const size_t limit = s.s.maxHttpOutstanding > 0 ? static_cast<size_t>(s.s.maxHttpOutstanding) : 0;
  FlowServers::List list = s.servers.Servers();
  for (size_t i = 0; i < list->size(); i++) {
    size_t depth = s.httpReqs.Size();
    if (depth >= limit) {
      s.log.Errorf(PREFIX, "Dropping packer flow: Q at %d", depth);
      continue;
    }
    APICreds creds = s.servers.APICredentials();
    transmit::FLXHttpPost p;
    p.Data = data;
    p.ContentType = "application/flx";
    p.Url = (*list)[i] + "/flx";
    p.ServerId = static_cast<int64_t>(i);
    p.SenderId = senderId;
    p.UserEmail = creds.Email;
    p.UserPassword = creds.Token;
    s.httpReqs.Push(std::move(p));
  }
  if (!s.s.alertFwd.empty() && s.httpReqs.Size() < limit) {
    for (const std::string& fwd : s.s.alertFwd) {
      if (fwd.empty()) continue;
      transmit::FLXHttpPost p;
      p.Data = data;
      p.DataOffset = BATCH_HEADER_LEN;
      p.ContentType = "application/flx";
      p.Url = "http://" + fwd + "/flx";
      p.ServerId = s.s.companyId;
      p.SenderId = s.s.baseID;
      p.Tee = fwd.find("127.0.0.1") == std::string::npos;
      s.httpReqs.Push(std::move(p));
    }
  }
}

void Packer::PackAndSend() {
  State& s = *st_;
  auto dumpEvery = std::chrono::milliseconds(s.s.dumpInt);
  auto ticker = runtime::NewJitterTicker(dumpEvery, 100, 100, s.clock);
  runtime::Waker waker;
  s.in.SetWaker(&waker);
  ticker->C.SetWaker(&waker);

  s.log.Infof(PREFIX, "Turning off unify system");
  s.log.Infof(PREFIX, "Starting HTTP write system. Max FPS %d. Dumping every %v.", s.s.maxFPS,
              dumpEvery);

  auto tr = transmit::MakeTransport(s.s.localProxy, s.log);
  if (!tr.ok()) {
    s.log.Panicf(PREFIX, "%s", tr.error().message());
    runtime::Drain();
    _exit(10);
  }
  std::vector<std::jthread> senders;
  for (int64_t i = 0; i < s.s.numHttpSenders; i++) {
    senders.emplace_back([&s, i, t = *tr] {
      runtime::SetThreadName("flx-http");
      transmit::SendHttpRequest(std::stop_token{}, "client_", i, s.httpReqs, t, s.log, s.s.id);
    });
  }
  s.log.Infof(PREFIX, "Sending over http to %v -- Max conn Q: %d", *s.servers.Servers(),
              s.s.maxHttpOutstanding);

  // The batch writer: writes closed batches in the order they were closed.
  std::jthread writerTask([this, &s] {
    runtime::SetThreadName("flx-writer");
    while (std::optional<ClosedBatch> b = s.closed.Pop()) {
      writeBatch(*b->batch, b->rate, true);
      s.giveBack(std::move(b->batch));
    }
  });

  // The open batch: each record is copied into it as it comes and released at once, so a busy
  // interval holds one arena of batch elements rather than a message per record. Its room
  // follows what the last batch brought; a batch that fills up is closed early and the next one
  // takes over, since growing a list of many records would move them all while the pipeline
  // waits.
  std::unique_ptr<record::BatchWriter> fullData = s.newBatch();
  double rate = 1.0;
  auto closeBatch = [&](bool full = false) {
    s.sizeNext(fullData->Count(), full);
    s.closed.Push(ClosedBatch{std::move(fullData), rate});
    fullData = s.newBatch();
  };
  auto append = [&](const record::Record& r) {
    if (fullData->Add(r)) return;
    closeBatch(true);
    if (!fullData->Add(r)) {
      s.arenaFull->LogOncef(PREFIX, "Dropping flow: no room for a batch of %d records",
                            s.nextRoom());
    }
  };

  std::vector<parsedMessage> items;
  items.reserve(POP_CHUNK);
  for (;;) {
    uint64_t seen = waker.Seq();
    items.clear();
    size_t n = s.in.TryPopMany(items, POP_CHUNK);
    for (parsedMessage& m : items) {
      if (!m.control) {
        if (m.flx.IsValid()) append(m.flx);
        continue;
      }
      auto* d = dynamic_cast<const control::DiscardedFlowMessage*>(m.control.get());
      if (!d) continue;  // other control messages mean nothing here
      closeBatch();
      rate = ResampleFactor(d->Discarded, d->Total);
    }
    bool ticked = false;
    while (ticker->C.TryPop()) ticked = true;
    if (ticked) closeBatch();
    if (n == 0 && !ticked) {
      if (s.in.Done()) break;
      waker.WaitFor(seen, std::chrono::milliseconds(200));
    }
  }
  ticker->Stop();
  s.in.SetWaker(nullptr);

  // The last batch, then everything below.
  s.closed.Push(ClosedBatch{std::move(fullData), rate});
  LogStartStop(s.log, "c.packerDone.Wait()", [&] {
    s.closed.Close();
    writerTask.join();
  });
  s.httpReqs.Close();
  LogStartStop(s.log, "httpSendersWG.Wait()", [&] {
    for (auto& t : senders) t.join();
  });
}

}  // namespace flx::client
