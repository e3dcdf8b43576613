#include "client/packer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "client/startstop.h"
#include "client/transmit/http_send.h"
#include "metrics/log_once.h"
#include "record/batch.h"
#include "runtime/format.h"
#include "runtime/log_limit.h"
#include "runtime/thread_annotations.h"
#include "runtime/thread_name.h"
#include "runtime/tick.h"
#include "runtime/url.h"

namespace flx::client {
namespace {
constexpr std::string_view PREFIX = "[FLX] ";
constexpr size_t POP_CHUNK = 1024;  // items taken per look at the dump ticker
constexpr int64_t DEFAULT_DUMP_MS = 1000;

// Batch memory follows what arrives, never the configured rate: an idle client touches little
// of its arenas whatever -max says. A batch holds at most MAX_BATCH_ROOM records (a full one is
// posted at once), so the arenas in use (the open batch, the closed ones waiting for the writer,
// those being written) stay bounded at any rate: a writer that falls behind makes the packer
// wait. Each arena is reserved for the largest batch when it is made (memory is only mapped
// where records are written) and kept for reuse: an arena freed and made again, or moved to grow,
// would be faulted in page by page while the reader fills it. What a burst wrote beyond the
// room the batches need now is given back to the system when the arena opens its next batch
// (record::BatchWriter::BeginOpen), and a spare post body much larger than the batch at hand is
// not reused, so an idle device holds the memory of its idle batches, not of its busiest.
constexpr size_t CLOSED_BATCHES = 2;  // closed batches waiting for the batch writers
// In the in-house role the enrichers make a batch writer wait (up to about 2.5 s a batch), and the
// feeding thread (the reader) must never wait for them: more batches may wait, and more writers
// are started while they do. Past that a closed batch is dropped and counted.
constexpr size_t INHOUSE_CLOSED_BATCHES = 64;
constexpr uint32_t MIN_BATCH_ROOM = 1024;
constexpr uint32_t MAX_BATCH_ROOM = 1u << 15;
constexpr uint64_t ARENA_BYTES = record::BatchWriter::OpenBytes(MAX_BATCH_ROOM);
static_assert(ARENA_BYTES < (uint64_t{1} << 32));
// A closed batch of at most this many records is packed and queued by the feeding thread itself
// when no batch writer is busy: that costs less than waking a writer (an idle client's empty
// batch every second, a device's few thousand records). Larger ones, and any while a writer is
// busy (so that posts keep their order), go to the writers, started at the first such batch.
constexpr uint32_t INLINE_PACK_MAX = 4096;
// Spare post bodies kept at most: enough for the lanes, which pack side by side, and for the
// posts on their way (a body freed and made again is faulted in page by page as it is packed).
constexpr size_t BODIES_KEPT = 2 + MAX_LANES;
constexpr size_t BODY_KEPT_BYTES = size_t{64} << 20;    // and none larger than this
constexpr size_t BODY_SLACK = 4;                        // a spare body above 4 times the need
constexpr size_t BODY_SLACK_BYTES = size_t{256} << 10;  // (and 256 KiB) is freed, not reused
// Unifiers closed and not yet done writing their window (one a minute; a window task that took
// this long to write would hold the packer up).
constexpr size_t RETIRING_UNIFIERS = 8;
// The most keys a unifier is asked to keep (-max_big x 60 beyond it is refused as this).
constexpr int64_t MAX_FLOWS_TO_KEEP = int64_t{1} << 30;

// What the feeding thread learnt of a batch while filling it: the sample rate of its last record
// before and after rescaling, and whether any rate saturated (and by which factor: a batch may
// hold records rescaled by two factors, those before and after a discarded-flows message).
struct BatchStats {
  int64_t origSR = 0, newSR = 0;
  bool saturated = false;
  double saturatedBy = 1.0;
  // In the in-house role, where the batch writer rescales: the factor of the records from each
  // index on (a discarded-flows message changes it within a batch).
  std::vector<std::pair<uint32_t, double>> factors;
};

struct ClosedBatch {
  std::unique_ptr<record::BatchWriter> batch;
  BatchStats stats;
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
  uint64_t intervalRecords_ = 0;        // records of the batches closed full since the last tick
  std::shared_ptr<metrics::LogOnce> saturated;
  std::shared_ptr<metrics::LogOnce> arenaFull;
  // A flow server slower than the batches fills its post queue for as long as it likes: the
  // first dropped post of a minute is logged, then the count.
  std::unique_ptr<runtime::LimitedLog> queueFull;
  // Post bodies kept for the next batches: a body comes back when the last post that carries it
  // is done with, and the next batch is packed into its memory, already mapped and large enough,
  // instead of into fresh memory that is faulted in page by page (and moved as it grows).
  using Bodies = runtime::BlockingQueue<std::unique_ptr<std::string>>;
  std::shared_ptr<Bodies> bodies = std::make_shared<Bodies>(BODIES_KEPT);
  // Bytes a record packed to in the last batch of some size (64 before the first).
  std::atomic<size_t> packedPerRecord{64};
  // In the in-house role the records of a batch are rescaled by the batch writer, after the
  // enrichers (which read the sample rates as they came); the feeding thread only copies them.
  const bool deferRescale = !s.isAgent;
  const size_t closedCap = deferRescale ? INHOUSE_CLOSED_BATCHES : CLOSED_BATCHES;
  const size_t maxWriters = size_t(
      std::max<int64_t>(deferRescale ? std::max(s.inhouseWriters, s.writers) : s.writers, 1));
  runtime::BlockingQueue<ClosedBatch> closed{closedCap};
  // Emptied arenas: room for every arena that can be in use at once (the open batch, the closed
  // ones, one per writer), so that none is ever dropped and made again.
  runtime::BlockingQueue<std::unique_ptr<record::BatchWriter>> spare{1 + closedCap + maxWriters +
                                                                     MAX_LANES};
  // The ids of the extensible columns whose metric type is "sum" (in-house role), sorted.
  std::vector<uint32_t> sumIds;
  std::shared_ptr<metrics::LogOnce> sumSaturated, closedDrops;
  std::atomic<uint64_t> closedDropCount{0};

  // Owned by the feeding thread.
  std::unique_ptr<record::BatchWriter> fullData;
  double rate = 1.0;
  BatchStats stats;
  std::unique_ptr<runtime::JitterTicker> ticker;
  bool polledTicker = false;  // no task: the feeding thread reads it by its next due time
  // The current flow unifier and its ticker (in-house role, -max_big at least 1).
  std::unique_ptr<FlowUnifier> unifier;
  std::unique_ptr<runtime::JitterTicker> unifyTicker;
  // Closed unifiers on their way to the retiring task, which waits for each to finish.
  runtime::BlockingQueue<std::unique_ptr<FlowUnifier>> retiring{RETIRING_UNIFIERS};
  std::jthread retirer;

  // The HTTP senders start one at first and one more, up to -num_http_send, each time a batch
  // finds posts of an earlier one still waiting to be sent (in the post queue or a URL queue).
  runtime::Mutex sendersMu;
  std::vector<std::jthread> senders FLX_GUARDED_BY(sendersMu);
  std::vector<std::jthread> writers;
  std::atomic<int> writing{0};  // closed batches handed to the writers and not yet posted
  std::shared_ptr<const transmit::Transport> transport FLX_GUARDED_BY(sendersMu);
  void startSender() FLX_EXCLUDES(sendersMu);
  // What became of the posts (also the posts this packer drops), and the senders' stop: the
  // given-up counts when StopSending was called.
  std::shared_ptr<transmit::SendStats> sendStats =
      transmit::SendStatsFor("client_", s.id, s.baseID);
  std::stop_source sendStop;
  runtime::Mutex stopMu;  // StopSending
  std::atomic<int64_t> givenUpPostsAtStop{0}, givenUpRecordsAtStop{0};

  State(PackerSettings settings, PackerQueue& packer, transmit::PostQueue& q, FlowServers& fs,
        metrics::ClientMetrics& m, runtime::Logger& l, runtime::Clock& c)
      : s(std::move(settings)), in(packer), httpReqs(q), servers(fs), metrics(m), log(l), clock(c) {
    if (s.dumpInt <= 0) {
      log.Errorf(PREFIX, "Invalid dump interval %d ms, using %d ms", s.dumpInt, DEFAULT_DUMP_MS);
      s.dumpInt = DEFAULT_DUMP_MS;
    }
    if (s.writers < 1) s.writers = 1;
    multFactor = s.fType == "mvflow" ? 1 : 100;
    saturated = metrics::NewLogOnce("client_", "SampleRateSaturated", s.id,
                                    metrics::LogFuncOf(log, runtime::Level::Warn));
    arenaFull = metrics::NewLogOnce("client_", "BatchArenaFull", s.id,
                                    metrics::LogFuncOf(log, runtime::Level::Error));
    queueFull = runtime::NewLimitedLog(log, runtime::Level::Error);
    if (deferRescale) {
      sumSaturated = metrics::NewLogOnce("client_", "SumColumnSaturated", s.id,
                                         metrics::LogFuncOf(log, runtime::Level::Warn));
      closedDrops = metrics::NewLogOnce("client_", "ClosedBatchDrops", s.id,
                                        metrics::LogFuncOf(log, runtime::Level::Error));
      if (s.extensibleColumns) {
        for (const flow::ExtensibleColumn& c : s.extensibleColumns->AllColumns()) {
          if (c.MetricType == "sum" && c.ColumnId != 0) sumIds.push_back(c.ColumnId);
        }
        std::sort(sumIds.begin(), sumIds.end());
        sumIds.erase(std::unique(sumIds.begin(), sumIds.end()), sumIds.end());
      }
    }
  }

  // A packer dropped without Finish: its unifiers end before what they write through is gone.
  ~State() {
    if (unifier) {
      unifier->Close();
      unifier->Wait();
      unifier.reset();
    }
    retiring.Close();
    if (retirer.joinable()) retirer.join();
  }

  // An emptied arena from an earlier batch when there is one (its memory is already mapped).
  std::unique_ptr<record::BatchWriter> arena() {
    if (auto v = spare.TryPop()) return std::move(*v);
    return std::make_unique<record::BatchWriter>(static_cast<uint32_t>(ARENA_BYTES));
  }
  // The next open batch, with the room that the last closed one asked for.
  std::unique_ptr<record::BatchWriter> newBatch() {
    std::unique_ptr<record::BatchWriter> w = arena();
    w->BeginOpen(static_cast<uint32_t>(nextRoom_));
    return w;
  }
  // A batch that filled up asks for twice its room. At a tick the next room is half as much again
  // as the whole interval brought (the batches closed full in it included); while intervals fill
  // half the room or more it shrinks by at most an eighth a tick, so that intervals that vary by
  // a third still fit, and it follows a quieter interval at once (an idle device, or records gone
  // to decoding lanes, give the memory of their batches back at the next batch). Sized by the
  // tick's last batch alone, an interval that overflowed once left a small remainder, whose small
  // room overflowed again, and a device at a steady rate above the least room posted twice or
  // more every interval.
  void sizeNext(uint32_t count, bool full) {
    uint64_t want;
    if (full) {
      intervalRecords_ += count;
      want = uint64_t{count} * 2;
    } else {
      const uint64_t total = intervalRecords_ + count;
      intervalRecords_ = 0;
      want = total + total / 2;
      if (total * 2 >= nextRoom_) want = std::max(want, nextRoom_ - nextRoom_ / 8);
    }
    nextRoom_ = std::clamp<uint64_t>(want, MIN_BATCH_ROOM, MAX_BATCH_ROOM);
  }
  void giveBack(std::unique_ptr<record::BatchWriter> w) { (void)spare.TryPush(std::move(w)); }
  // A post body, emptied, with room for `reserve` bytes; given back to `bodies` when its last
  // post is done with (none larger than BODY_KEPT_BYTES is kept).
  std::shared_ptr<std::string> body(size_t reserve) {
    std::unique_ptr<std::string> b;
    if (auto v = bodies->TryPop()) b = std::move(*v);
    if (b && b->capacity() > BODY_SLACK_BYTES && b->capacity() / BODY_SLACK > reserve) b.reset();
    if (!b) b = std::make_unique<std::string>();
    b->clear();
    b->reserve(reserve);
    return std::shared_ptr<std::string>(b.release(), [pool = bodies](std::string* s) {
      std::unique_ptr<std::string> back(s);
      if (back->capacity() <= BODY_KEPT_BYTES) (void)pool->TryPush(std::move(back));
    });
  }

  // Rescales the copy of a record in a batch (the last one in `st`).
  void rescale(record::FLX e, double factor, BatchStats* st) {
    uint32_t orig = e.SampleRate();
    bool sat = false;
    uint32_t v = RescaleSampleRate(orig, multFactor, factor, &sat);
    e.SetSampleRate(v);
    e.SetSampleAdj(true);
    st->origSR = orig;
    st->newSR = v;
    if (sat) {
      st->saturated = true;
      st->saturatedBy = factor;
    }
    if (!sumIds.empty()) scaleSums(e, v);
  }

  // The "sum" extensible columns of a record, scaled by its new sample rate (saturating).
  void scaleSums(record::FLX e, uint32_t newSR) {
    record::Custom_List list = e.Custom();
    bool sat = false;
    for (uint32_t i = 0; i < list.Len(); i++) {
      record::Custom c = list.At(i);
      if (!std::binary_search(sumIds.begin(), sumIds.end(), c.Id())) continue;
      record::CustomValue v = c.Value();
      switch (v.Which()) {
        case record::CustomValue_Which::UINT32_VAL:
          v.SetUint32Val(ScaleSum32(v.Uint32Val(), newSR, &sat));
          break;
        case record::CustomValue_Which::UINT64_VAL:
          v.SetUint64Val(ScaleSum64(v.Uint64Val(), newSR, &sat));
          break;
        case record::CustomValue_Which::FLOAT32_VAL:
          v.SetFloat32Val(ScaleSumFloat(v.Float32Val(), newSR, &sat));
          break;
        default:
          break;
      }
    }
    if (sat) {
      sumSaturated->LogOncef(PREFIX,
                             "A sum column past its largest value after scaling by %d; "
                             "sent as the largest value",
                             newSR);
    }
  }

  // Packs and queues the open batch at once when it is small and no writer is busy, else hands
  // it to the batch writers (waiting while they are behind); then opens the next.
  void closeBatch(bool full) {
    sizeNext(fullData->Count(), full);
    if (!deferRescale && fullData->Count() <= INLINE_PACK_MAX && writing.load() == 0) {
      post(*fullData, stats, true);
      giveBack(std::move(fullData));
    } else if (!deferRescale) {
      startWriters();
      writing++;
      closed.Push(ClosedBatch{std::move(fullData), stats});
    } else {
      // Never waits: a writer more while batches wait for one, and a batch that finds the queue
      // full is dropped and counted.
      startWriters();
      if (writing.load() >= static_cast<int>(writers.size())) addWriter();
      const int64_t n = fullData->Count();
      writing++;
      if (!closed.TryPush(ClosedBatch{std::move(fullData), stats})) {
        writing--;
        closedDropCount++;
        closedDrops->LogOncef(PREFIX,
                              "Dropping a batch of %d records: every batch writer is busy and %d "
                              "batches wait",
                              n, closedCap);
        sendStats->Dropped(static_cast<uint64_t>(n));
      }
    }
    stats = {};
    fullData = newBatch();
  }
  void startWriters();
  void addWriter();

  std::unique_ptr<FlowUnifier> newUnifier() {
    const int64_t keep =
        s.maxBigFPS > MAX_FLOWS_TO_KEEP / 60 ? MAX_FLOWS_TO_KEEP : s.maxBigFPS * 60;
    return s.unify->NewUnify(keep, s.customColumns, s.extensibleColumns, log,
                             [this](std::span<record::Record> col, double rate, bool isFull) {
                               writeFlows(col, rate, isFull);
                             });
  }
  // Closes the current unifier and hands it to the retiring task; builds the next when `next`.
  void retireUnifier(bool next) {
    unifier->Close();
    if (!retirer.joinable()) {
      retirer = std::jthread([this] {
        runtime::SetThreadName("flx-unify-wait");
        while (std::optional<std::unique_ptr<FlowUnifier>> u = retiring.Pop()) {
          (*u)->Wait();
        }
      });
    }
    retiring.Push(std::move(unifier));
    if (next) unifier = newUnifier();
  }

  void writeFlows(std::span<record::Record> col, double resampleRateAdj, bool isFull);
  void post(record::BatchWriter& batch, const BatchStats& st, bool isFull);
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
  st_->writeFlows(col, resampleRateAdj, isFull);
}

// In batches no larger than the packer's own, so that a unifier's window (up to -max_big x 60
// records) reuses the arenas of the full stream instead of growing one to its size.
void Packer::State::writeFlows(std::span<record::Record> col, double resampleRateAdj, bool isFull) {
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(col.size() - at, MAX_BATCH_ROOM);
    std::unique_ptr<record::BatchWriter> w = arena();
    w->Begin(static_cast<uint32_t>(n));
    BatchStats st;
    st.factors = {{0, resampleRateAdj}};
    for (const record::Record& rec : col.subspan(at, n)) {
      if (w->Add(rec) && !deferRescale) {
        rescale(w->Records().At(w->Count() - 1), resampleRateAdj, &st);
      }
    }
    post(*w, st, isFull);
    giveBack(std::move(w));
    at += n;
  } while (at < col.size());
}

void Packer::State::post(record::BatchWriter& batch, const BatchStats& st, bool isFull) {
  batch.Seal();
  const int64_t numFlows = batch.Count();
  BatchStats rescaled;
  if (deferRescale) {
    // The in-house enrichers read the records as they came, then the batch is rescaled.
    if (s.dnsTag) s.dnsTag->TagFlows(batch.Records());
    if (s.tagging) s.tagging->FetchTags(batch.Records());
    // The inspector takes the factor in force when the batch closed.
    const double last = st.factors.empty() ? 1.0 : st.factors.back().second;
    if (s.inspector && isFull) s.inspector->InspectFlows(batch.Records(), last);
    record::FLX_List recs = batch.Records();
    size_t seg = 0;
    for (uint32_t i = 0; i < recs.Len(); i++) {
      while (seg + 1 < st.factors.size() && st.factors[seg + 1].first <= i) seg++;
      rescale(recs.At(i), st.factors.empty() ? 1.0 : st.factors[seg].second, &rescaled);
    }
  }
  const BatchStats& bst = deferRescale ? rescaled : st;
  if (s.tagger) s.tagger->Set(batch.Records());
  if (s.masker) s.masker->Mask(batch.Records());
  if (bst.saturated) {
    saturated->LogOncef(PREFIX, "Sample rate past 4294967295 after rescaling by %v; sent as %d",
                        bst.saturatedBy, 0xFFFFFFFFu);
  }
  if (isFull) metrics.UpdateSample(bst.origSR, bst.newSR, numFlows);

  // Room for what the last batch packed to a record (a body that grows is copied each time).
  const size_t perRecord = packedPerRecord.load(std::memory_order_relaxed);
  std::shared_ptr<std::string> b =
      body(BATCH_HEADER_LEN + 64 + (perRecord + perRecord / 8) * static_cast<size_t>(numFlows));
  b->assign(BATCH_HEADER_LEN, '\0');
  if (s.isAgent) (*b)[BATCH_HEADER_LEN - 1] = AGENT_HEADER_MARK;
  batch.Finish(b.get(), true);
  if (numFlows >= 256) {
    packedPerRecord.store((b->size() - BATCH_HEADER_LEN) / static_cast<size_t>(numFlows) + 1,
                          std::memory_order_relaxed);
  }
  std::shared_ptr<const std::string> data = std::move(b);

  // Posts of earlier batches still waiting for a sender (in the post queue, or in a sender's URL
  // queue behind the post it is sending): one sender more, so that they go out side by side.
  if (httpReqs.Size() > 0 || sendStats->postsWaiting.load(std::memory_order_relaxed) > 0) {
    startSender();
  }
  const std::string senderId = s.senderId ? s.senderId() : s.baseID;
  if (isFull && senderId != s.baseID && metrics.SDMLeaderFlowsOut) {
    metrics.SDMLeaderFlowsOut->Mark(numFlows);
  }
  const size_t limit = s.maxHttpOutstanding > 0 ? static_cast<size_t>(s.maxHttpOutstanding) : 0;
  FlowServers::List list = servers.Servers();
  for (size_t i = 0; i < list->size(); i++) {
    size_t depth = httpReqs.Size();
    if (depth >= limit) {
      queueFull->Logf(PREFIX, "Dropping packer flow: Q at %d", depth);
      sendStats->Dropped(static_cast<uint64_t>(numFlows));
      continue;
    }
    APICreds creds = servers.APICredentials();
    transmit::FLXHttpPost p;
    p.Data = data;
    p.ContentType = "application/flx";
    p.Url = (*list)[i] + "/flx";
    p.ServerId = static_cast<int64_t>(i);
    p.SenderId = senderId;
    p.UserEmail = creds.Email;
    p.UserPassword = creds.Token;
    p.Records = static_cast<uint64_t>(numFlows);
    httpReqs.Push(std::move(p));
  }
  if (!s.alertFwd.empty() && httpReqs.Size() >= limit) {
    // No forwarder gets this batch: each forwarder's post is counted as dropped.
    for (const std::string& fwd : s.alertFwd) {
      if (!fwd.empty()) sendStats->Dropped(static_cast<uint64_t>(numFlows));
    }
  } else if (!s.alertFwd.empty()) {
    for (const std::string& fwd : s.alertFwd) {
      if (fwd.empty()) continue;
      transmit::FLXHttpPost p;
      p.Data = data;
      p.DataOffset = BATCH_HEADER_LEN;
      p.ContentType = "application/flx";
      p.Url = "http://" + fwd + "/flx";
      p.ServerId = s.companyId;
      p.SenderId = s.baseID;
      p.Tee = fwd.find("127.0.0.1") == std::string::npos;
      p.Records = static_cast<uint64_t>(numFlows);
      httpReqs.Push(std::move(p));
    }
  }
}

void Packer::State::startSender() {
  runtime::MutexLock lk(sendersMu);
  const auto i = static_cast<int64_t>(senders.size());
  if (!transport || i >= s.numHttpSenders) return;  // (no transport: not started)
  senders.emplace_back([this, i, t = transport, stop = sendStop.get_token()] {
    runtime::SetThreadName("flx-http");
    // Meters named by the client id alone: the id's subscription URL would become tags.
    transmit::SendHttpRequest(stop, "client_", i, httpReqs, t, log, s.id, {}, s.baseID);
  });
}

// The batch writers pack closed batches side by side; each batch is posted by one of them. Made
// by the feeding thread at the first batch it does not pack itself.
void Packer::State::startWriters() {
  if (!writers.empty()) return;
  for (int i = 0; i < s.writers; i++) addWriter();
}

void Packer::State::addWriter() {
  if (writers.size() >= maxWriters) return;
  writers.emplace_back([this] {
    runtime::SetThreadName("flx-writer");
    while (std::optional<ClosedBatch> b = closed.Pop()) {
      post(*b->batch, b->stats, true);
      giveBack(std::move(b->batch));
      writing--;
    }
  });
}

uint32_t Packer::ScaleSum32(uint32_t v, uint32_t newSR, bool* saturated) {
  const uint64_t x = uint64_t{v} * newSR;
  if (x > 0xFFFFFFFFu) {
    *saturated = true;
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(x);
}

uint64_t Packer::ScaleSum64(uint64_t v, uint32_t newSR, bool* saturated) {
  uint64_t x = 0;
  if (__builtin_mul_overflow(v, uint64_t{newSR}, &x)) {
    *saturated = true;
    return ~uint64_t{0};
  }
  return x;
}

float Packer::ScaleSumFloat(float v, uint32_t newSR, bool* saturated) {
  const float x = static_cast<float>(newSR) * v;
  if (std::isinf(x) && !std::isinf(v)) {
    *saturated = true;
    return x > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  return x;
}

uint64_t Packer::ClosedBatchDrops() const { return st_->closedDropCount.load(); }

double Packer::Rate() const { return st_->rate; }

struct Packer::Lane::Stats {
  BatchStats st;
};

Packer::Lane::Lane(Packer& p) : p_(p), stats_(std::make_unique<Stats>()) { open(); }

Packer::Lane::~Lane() {
  if (batch_) p_.st_->giveBack(std::move(batch_));
}

void Packer::Lane::open() {
  batch_ = p_.st_->arena();
  batch_->BeginOpen(LANE_BATCH_ROOM);
  stats_->st = {};
}

record::FLX Packer::Lane::Slot() {
  record::FLX e = batch_->Slot();
  if (e.IsValid()) return e;
  Close();
  e = batch_->Slot();
  if (!e.IsValid()) {
    p_.st_->arenaFull->LogOncef(PREFIX, "Dropping flow: no room for a batch of %d records",
                                LANE_BATCH_ROOM);
  }
  return e;
}

void Packer::Lane::Commit() {
  record::FLX e = batch_->Records().At(batch_->Count());
  if (!e.IsValid()) return;
  p_.st_->rescale(e, rate_, &stats_->st);
  batch_->Commit();
}

void Packer::Lane::Close() {
  if (batch_->Count() == 0) return;
  // Packed and queued here, in the lane's own arena, reused for its next batch: lanes side by
  // side pack side by side, and hold no closed batch besides the one they are packing.
  p_.st_->post(*batch_, stats_->st, true);
  batch_->BeginOpen(LANE_BATCH_ROOM);
  stats_->st = {};
}

void Packer::Start() {
  State& s = *st_;
  auto dumpEvery = std::chrono::milliseconds(s.s.dumpInt);
  // On the system clock the feeding thread waits for the next tick itself (one wake-up a tick
  // instead of two threads'); another clock (tests) keeps the ticker's own task.
  s.polledTicker = &s.clock == &runtime::SystemClock();
  s.ticker = s.polledTicker ? runtime::NewPolledJitterTicker(dumpEvery, 100, 100)
                            : runtime::NewJitterTicker(dumpEvery, 100, 100, s.clock);

  if (s.s.isAgent || s.s.maxBigFPS < 1 || s.s.unify == nullptr) {
    if (!s.s.isAgent && s.s.maxBigFPS >= 1) {
      s.log.Warnf(PREFIX, "No flow unifier in this build: -max_big=%d ignored", s.s.maxBigFPS);
    }
    s.log.Infof(PREFIX, "Turning off unify system");
  } else {
    s.unifier = s.newUnifier();
    s.unifyTicker = s.polledTicker
                        ? runtime::NewPolledJitterTicker(PACKER_FLUSH_DURATION_UNIFY, 100, 100)
                        : runtime::NewJitterTicker(PACKER_FLUSH_DURATION_UNIFY, 100, 100, s.clock);
    s.log.Infof(PREFIX, "Starting unify system. Max FPS %d. Dumping every %v", s.s.maxBigFPS,
                PACKER_FLUSH_DURATION_UNIFY);
  }
  s.log.Infof(PREFIX, "Starting HTTP write system. Max FPS %d. Dumping every %v.", s.s.maxFPS,
              dumpEvery);

  auto tr = transmit::MakeTransport(s.s.localProxy, s.log);
  if (!tr.ok()) {
    s.log.Panicf(PREFIX, "%s", tr.error().message());
    runtime::Drain();
    _exit(10);
  }
  auto paced = std::make_shared<transmit::Transport>(**tr);
  paced->retryPauseFirst = s.s.retryPauseFirst;
  paced->retryPauseMax = s.s.retryPauseMax;
  {
    runtime::MutexLock lk(s.sendersMu);
    s.transport = std::move(paced);
  }
  s.startSender();
  s.log.Infof(PREFIX, "Sending over http to %s -- Max conn Q: %d",
              runtime::MaskURL(runtime::Sprintf("%v", *s.servers.Servers())),
              s.s.maxHttpOutstanding);

  // The open batch: each record is copied into it as it comes, so a busy interval holds one
  // arena of batch elements rather than a message per record. Its room follows what the last
  // intervals brought (sizeNext); a batch that fills up is closed early and the next one takes
  // over, since growing a list of many records would move them all while the pipeline waits.
  s.fullData = s.newBatch();
}

record::FLX Packer::Slot() {
  State& s = *st_;
  record::FLX e = s.fullData->Slot();
  if (e.IsValid()) return e;
  s.closeBatch(true);
  e = s.fullData->Slot();
  if (!e.IsValid()) {
    s.arenaFull->LogOncef(PREFIX, "Dropping flow: no room for a batch of %d records", s.nextRoom_);
  }
  return e;
}

void Packer::Commit() {
  State& s = *st_;
  record::FLX e = s.fullData->Records().At(s.fullData->Count());
  if (!e.IsValid()) return;
  if (s.unifier) s.unifier->Add(e);  // as it came, before the rescaling
  if (!s.deferRescale) {
    s.rescale(e, s.rate, &s.stats);
  } else if (s.stats.factors.empty() || s.stats.factors.back().second != s.rate) {
    s.stats.factors.emplace_back(s.fullData->Count(), s.rate);  // the writer rescales it
  }
  s.fullData->Commit();
}

void Packer::Append(const record::FLX& rec) {
  record::FLX e = Slot();
  if (!e.IsValid()) return;
  record::CopyRecord(rec, e);
  Commit();
}

void Packer::Control(const control::ControlMessage& m) {
  State& s = *st_;
  auto* d = dynamic_cast<const control::DiscardedFlowMessage*>(&m);
  if (!d) return;  // other control messages mean nothing here
  // Each record is rescaled as it is committed, by the factor then in force: the records
  // before the message keep the old factor and those after it take the new one, in the same
  // batch. So the message does not close the batch (the proxy's limiter sends one every
  // interval, which would double a fed device's posts).
  if (s.unifier) s.unifier->Discard(d->Discarded, d->Total);
  s.rate = ResampleFactor(d->Discarded, d->Total);
}

bool Packer::PollTick() {
  State& s = *st_;
  bool ticked = false;
  while (s.ticker->C.TryPop()) ticked = true;
  if (ticked) s.closeBatch(false);
  if (s.unifyTicker) {
    bool retire = false;
    while (s.unifyTicker->C.TryPop()) retire = true;
    if (retire && s.unifier) s.retireUnifier(true);
    ticked |= retire;
  }
  return ticked;
}

void Packer::SetTickWaker(runtime::Waker* w) {
  st_->ticker->C.SetWaker(w);
  if (st_->unifyTicker) st_->unifyTicker->C.SetWaker(w);
}

std::optional<runtime::Duration> Packer::UntilTick() {
  State& s = *st_;
  if (!s.polledTicker) return std::nullopt;
  runtime::TimePoint due = s.ticker->C.NextDue();
  if (s.unifyTicker) due = std::min(due, s.unifyTicker->C.NextDue());
  const runtime::TimePoint now = s.clock.Now();
  if (due <= now) return runtime::Duration::zero();
  return std::chrono::duration_cast<runtime::Duration>(due - now);
}

void Packer::Finish() {
  State& s = *st_;
  s.ticker->Stop();
  // The last unifier first (its task writes its window while this one writes the open batch).
  if (s.unifyTicker) s.unifyTicker->Stop();
  if (s.unifier) s.retireUnifier(false);
  // The last batch (by this thread when no writer was ever needed), then everything below.
  if (s.writers.empty()) {
    s.post(*s.fullData, s.stats, true);
  } else {
    s.writing++;
    s.closed.Push(ClosedBatch{std::move(s.fullData), s.stats});
  }
  LogStartStop(s.log, "c.packerDone.Wait()", [&] {
    s.closed.Close();
    for (auto& t : s.writers) t.join();
    s.retiring.Close();
    if (s.retirer.joinable()) s.retirer.join();
  });
  s.httpReqs.Close();
  LogStartStop(s.log, "httpSendersWG.Wait()", [&] {
    runtime::MutexLock lk(s.sendersMu);
    for (auto& t : s.senders) t.join();
  });
  if (s.sendStop.stop_requested()) {
    // Posts in flight (the server had them whole and had not answered) are not given up: the
    // server may take them, so they are counted apart.
    const transmit::SendStats& st = *s.sendStats;
    s.log.Errorf(PREFIX,
                 "Gave up on %d posts (%d records) not delivered when sending was stopped; %d "
                 "posts (%d records) abandoned in flight, delivery unknown",
                 st.postsGivenUp.load() - s.givenUpPostsAtStop.load(),
                 st.recordsGivenUp.load() - s.givenUpRecordsAtStop.load(), st.postsAbandoned.load(),
                 st.recordsAbandoned.load());
  }
}

void Packer::StopSending() {
  State& s = *st_;
  runtime::MutexLock lk(s.stopMu);  // the snapshot is taken by the first call only
  if (s.sendStop.stop_requested()) return;
  s.givenUpPostsAtStop.store(s.sendStats->postsGivenUp.load());
  s.givenUpRecordsAtStop.store(s.sendStats->recordsGivenUp.load());
  s.sendStop.request_stop();
}

void Packer::PackAndSend() {
  State& s = *st_;
  Start();
  runtime::Waker waker;
  s.in.SetWaker(&waker);
  SetTickWaker(&waker);
  std::vector<parsedMessage> items;
  items.reserve(POP_CHUNK);
  for (;;) {
    uint64_t seen = waker.Seq();
    items.clear();
    size_t n = s.in.TryPopMany(items, POP_CHUNK);
    for (parsedMessage& m : items) {
      if (m.control) {
        Control(*m.control);
      } else if (m.flx.IsValid()) {
        Append(m.flx);
      }
    }
    bool ticked = PollTick();
    if (n == 0 && !ticked) {
      if (s.in.Done()) break;
      if (std::optional<runtime::Duration> tick = UntilTick()) {
        (void)waker.WaitFor(seen, *tick);  // a push or the close notify; the tick is due then
      } else {
        (void)waker.Wait(seen, std::stop_token());  // a push, the close and each tick notify
      }
    }
  }
  SetTickWaker(nullptr);
  s.in.SetWaker(nullptr);
  Finish();
}

}  // namespace flx::client
