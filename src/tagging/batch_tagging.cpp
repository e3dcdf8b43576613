#include "tagging/batch_tagging.h"

#include <climits>
#include <optional>

#include "metrics/logger.h"
#include "runtime/format.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_scan.h"
#include "tagging/wire.h"

namespace flx::tagging {

namespace {

std::string since(runtime::Clock& clock, runtime::TimePoint start) {
  return runtime::GoDuration((clock.Now() - start).count());
}

// Gives the throttle place back on every way out.
struct ThrottlePlace {
  ThrottleCounter& t;
  ~ThrottlePlace() { t.Decrement(); }
};

// Send and wait: the request offered at most twice, each try waiting up to 800 ms. Nothing when
// no answer came (the reason is logged here).
std::optional<IncomingAnswer> sendAndWait(TagService& s, uint64_t id, const std::string& bytes) {
  metrics::Logger& log = s.Log();
  const std::string& prefix = s.LogPrefix();
  runtime::Clock& clock = s.Clock();
  std::unique_ptr<PendingRequest> pending = s.AddInFlightRequest(id);
  const runtime::TimePoint start = clock.Now();
  struct Remove {
    TagService& s;
    uint64_t id;
    ~Remove() { s.RemoveInFlightRequest(id); }
  } remove{s, id};

  for (int attempt = 0;; attempt++) {
    if (attempt >= TAG_REQUEST_TRIES) {
      log.Errorf(prefix, "Giving up on server request after 2 tries and %s", since(clock, start));
      return std::nullopt;
    }
    if (!s.EnqueueMessage(bytes)) {
      log.Errorf(prefix, "Attempted to send request to server, but outgoingChan was full");
      return std::nullopt;
    }
    IncomingAnswer answer;
    switch (pending->Wait(TAG_RESPONSE_TIMEOUT, answer)) {
      case PendingRequest::Outcome::Answered:
        if (attempt == 1)
          log.Infof(prefix,
                    "Received successful response after retrying request - total response "
                    "time: %s",
                    since(clock, start));
        return answer;
      case PendingRequest::Outcome::Retry:
        log.Infof(prefix, "Request in flight marked for retry after %s - trying again in 100ms",
                  since(clock, start));
        clock.SleepFor(TAG_RETRY_PAUSE, std::stop_token());
        continue;
      case PendingRequest::Outcome::TimedOut:
        log.Errorf(prefix,
                   "Timed out waiting for TagResponseBatch after %s; these flows won't have tags",
                   since(clock, start));
        return std::nullopt;
    }
  }
}

// The columns every record of the device gets from the service's answer.
ServerTagColumns columnsOf(TagService& s, bool withClassifier) {
  return LookupServerTagColumns([&](std::string_view n) { return s.LookupColumn(n); },
                                [&](std::string_view n) { return s.LookupExtensibleColumn(n); },
                                withClassifier);
}

// The batch's classifier (empty without one).
ClassifyFunc classifierOf(TagService& s) {
  const ClasserFunc& f = s.Classifier();
  return f ? f() : ClassifyFunc();
}

// A batch that goes untagged still gets the classifier's columns: the classifier is local.
FetchTagsResult untagged(TagService& s, std::span<record::FLX> flows, BatchWorkers& workers,
                         FetchTagsResult why) {
  const ClassifyFunc classify = classifierOf(s);
  if (!classify) return why;
  std::optional<FlowScan> scan;
  if (FlexColumnMappingsAreInitialized())
    scan.emplace(ScanFlows(std::span<const record::FLX>(flows)));
  WriteClassifierColumns(flows, scan ? &*scan : nullptr, columnsOf(s, true), classify, workers);
  return why;
}

}  // namespace

runtime::Result<std::unique_ptr<BatchRequest>> CreateTagRequestFromFlows(
    uint64_t requestID, std::span<const record::FLX> flows) {
  auto r = std::make_unique<BatchRequest>();
  r->builder.Reserve(flows.size());
  for (const record::FLX& f : flows) {
    // Both MACs always, 0 too: every record's MACs have a position in the answer.
    r->builder.AddRecord(NewFlowIP(f.Ipv4SrcAddr(), f.Ipv6SrcAddr()),
                         NewFlowIP(f.Ipv4DstAddr(), f.Ipv6DstAddr()), f.SrcEthMac(), f.DstEthMac());
  }
  r->request = r->builder.Batch(requestID);
  ClientServerMessage m;
  *m.mutable_tagrequestbatch() = r->request;
  if (m.ByteSizeLong() > size_t(INT_MAX))
    return runtime::Errorf("Error marshalling Message: %s",
                           runtime::Sprintf("message of %d bytes is too large", m.ByteSizeLong()));
  r->marshalled = Marshal(m);
  return r;
}

FetchTagsResult FetchTags(TagService& s, std::span<record::FLX> flows, BatchWorkers& workers) {
  if (flows.empty()) return FetchTagsResult::Empty;
  metrics::Logger& log = s.Log();
  const std::string& prefix = s.LogPrefix();
  TSDBClientMetrics* metrics = s.Metrics();
  const auto drop = [&] {
    if (metrics) metrics->RecordBatchDrop();
  };

  const auto [pending, accepted] = s.FetchTagsThrottle().Increment();
  if (!accepted) {
    drop();
    log.Errorf(prefix,
               "Received request for tags, but %d batch requests are pending - not accepting "
               "requests right now. These flows won't have tags",
               pending);
    return untagged(s, flows, workers, FetchTagsResult::Throttled);
  }
  ThrottlePlace place{s.FetchTagsThrottle()};

  if (!s.Connected()) {
    drop();
    if (s.ClientIsEstablished())
      log.Errorf(prefix,
                 "Received request for tags, but we're not connected to the tagging server - "
                 "these flows won't have tags");
    return untagged(s, flows, workers, FetchTagsResult::NotConnected);
  }
  if (!FlexColumnMappingsAreInitialized()) {
    drop();
    if (s.ClientIsEstablished())
      log.Errorf(prefix,
                 "Received request for tags, but flexible column mappings haven't yet been "
                 "initialized by the tagging server");
    return untagged(s, flows, workers, FetchTagsResult::NoFlexMapping);
  }

  runtime::Clock& clock = s.Clock();
  const runtime::TimePoint fetchTagsStart = clock.Now();
  bool metricsSuccessfulRequest = false;
  struct Timing {
    TagService& s;
    const runtime::TimePoint& start;
    const bool& success;
    size_t records;
    ~Timing() {
      if (!success) return;
      const runtime::Duration d = s.Clock().Now() - start;
      if (d > FETCH_TAGS_WARNING)
        s.Log().Warnf(s.LogPrefix(),
                      "FetchTags took over 1 second to process 1 second of flow with %d flow "
                      "records - actual time: %s",
                      records, runtime::GoDuration(d.count()));
      if (TSDBClientMetrics* m = s.Metrics()) m->RecordFetchTagsDuration(d);
    }
  } timing{s, fetchTagsStart, metricsSuccessfulRequest, flows.size()};

  const uint64_t requestID = s.NextRequestID();
  auto req = CreateTagRequestFromFlows(requestID, flows);
  if (!req.ok()) {
    drop();
    log.Errorf(prefix,
               "Error creating and serializing the batch request for the server - these flows "
               "won't have tags: %s",
               req.error().message());
    return untagged(s, flows, workers, FetchTagsResult::RequestNotBuilt);
  }
  const BatchRequest& r = **req;

  std::optional<IncomingAnswer> resp = sendAndWait(s, requestID, r.marshalled);
  if (!resp) {
    drop();
    return untagged(s, flows, workers, FetchTagsResult::NotAnswered);
  }
  if (resp->err || !resp->response) {
    drop();
    log.Errorf(prefix, "Error received from TagService - these flows won't have tags: %s",
               resp->err ? resp->err.message() : std::string("no answer"));
    return untagged(s, flows, workers, FetchTagsResult::ErrorAnswer);
  }
  const TagResponseBatch& answer = *resp->response;
  if (answer.batchid() != requestID) {
    drop();
    log.Errorf(prefix,
               "Response's requestID (%d) didn't match the request's (%d); these flows won't "
               "have tags",
               answer.batchid(), requestID);
    return untagged(s, flows, workers, FetchTagsResult::OtherRequest);
  }
  // Every list, position and entry is checked before any record is touched.
  auto decoded = CheckAnswer(r.request, answer);
  if (!decoded.ok()) {
    drop();
    log.Errorf(prefix, "Response doesn't fit its request (%s); these flows won't have tags",
               decoded.error().message());
    return untagged(s, flows, workers, FetchTagsResult::AnswerMisfit);
  }

  const FlowScan flowScan = ScanFlows(std::span<const record::FLX>(flows));
  const TagCache* cache = s.LocalTagCache();
  if (cache)
    for (ClientFlowTag& tag : decoded->flowTags) {
      if (tag.Tag().haslasthopasnames())
        if (SharedUint32Set ids = cache->LastHopASNIDsForTagID(tag.ID()))
          tag.SetLastHopASNIDsFromNameRegexes(std::move(ids));
      if (tag.Tag().hasnexthopasnames())
        if (SharedUint32Set ids = cache->NextHopASNIDsForTagID(tag.ID()))
          tag.NextHopASNIDsFromNameRegexes = std::move(ids);
    }

  BatchAnswer in{r.builder, answer, *decoded};
  FillASNs(flows, in, workers);

  // The local cache matches on the AS numbers just filled.
  LocalTagResults local;
  {
    const runtime::TimePoint t = clock.Now();
    if (cache) {
      local = cache->FetchTags(std::span<const record::FLX>(flows), workers, flowScan);
    } else {
      local.Reset(flows.size());
    }
    if (metrics) metrics->RecordLocalCacheRequest(clock.Now() - t, int64_t(flows.size()));
  }

  ServerTagSettings settings;
  settings.classify = classifierOf(s);
  settings.columns = columnsOf(s, bool(settings.classify));
  if (cache) settings.interfaceTest = cache->TagMatchesSNMPIDFunc();
  settings.recycler = s.Recycler();
  settings.log = &log;
  settings.logPrefix = prefix;
  CheckServerTags(flows, local, in, flowScan, settings, workers);
  metricsSuccessfulRequest = true;

  if (s.FlowSampleIsRequested()) {
    log.Infof(prefix, "Flow sample requested - sending %d flows", flows.size());
    s.TeeSampleBatch(std::span<const record::FLX>(flows));
  }
  return FetchTagsResult::Tagged;
}

}  // namespace flx::tagging
