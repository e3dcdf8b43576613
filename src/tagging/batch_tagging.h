// Tagging one batch of flow records in place through a tagging-service client: one request for
// the batch's distinct addresses and MACs, a bounded wait for the answer (800 ms per attempt, one
// resend when the connection the request went out on was lost), then the AS fill, the local tag
// cache and the service's tags, mappings and classifier columns (server_tags.h).
//
// All or nothing: a batch that cannot be tagged (throttle full, not connected, no flexible-column
// mapping yet, the request cannot be built or sent, no answer in time, an error answer, an answer
// for another request, an answer that does not fit the request) is counted as a batch drop, logged
// as the service client logs it, and gets no tag, AS number or mapping. The classifier is local:
// with one, such a batch still gets the classifier's columns (WriteClassifierColumns), the
// values a tagged batch gets but for the AS numbers the answer would have filled.
//
// What the batch path needs of its service client is the interface TagService; the service
// client implements it (service_factory.h) and the tests give scripted ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "record/flx.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "tagging/batch_workers.h"
#include "tagging/client_metrics.h"
#include "tagging/map_recycler.h"
#include "tagging/request_builder.h"
#include "tagging/server_tags.h"
#include "tagging/tag_cache.h"
#include "tagging/tagging.pb.h"
#include "tagging/throttle.h"

namespace flx::metrics {
class Logger;
}

namespace flx::tagging {

// The wait for one answer, and its tries.
inline constexpr std::chrono::milliseconds TAG_RESPONSE_TIMEOUT{800};
inline constexpr std::chrono::milliseconds TAG_RETRY_PAUSE{100};
inline constexpr int TAG_REQUEST_TRIES = 2;
// A tagged batch that took longer is reported.
inline constexpr std::chrono::seconds FETCH_TAGS_WARNING{1};

// What came back for a request: an answer or an error.
struct IncomingAnswer {
  std::shared_ptr<const TagResponseBatch> response;
  runtime::Error err;
};

// One registered request: its answer, or a mark that the connection it went out on is gone.
class PendingRequest {
 public:
  enum class Outcome { Answered, Retry, TimedOut };
  virtual ~PendingRequest() = default;
  // Waits up to `timeout` for the answer or a retry mark (an answer already there wins).
  virtual Outcome Wait(runtime::Duration timeout, IncomingAnswer& answer) = 0;
};

// What batch tagging needs of its tagging-service client.
class TagService {
 public:
  virtual ~TagService() = default;

  // The client's logger (warnings and errors are also counted in its meters) and prefix.
  virtual metrics::Logger& Log() = 0;
  virtual const std::string& LogPrefix() const = 0;
  virtual TSDBClientMetrics* Metrics() = 0;  // may be null
  virtual runtime::Clock& Clock() = 0;

  virtual ThrottleCounter& FetchTagsThrottle() = 0;
  virtual bool Connected() const = 0;
  virtual bool ClientIsEstablished() const = 0;

  // The next request id (the first is 1).
  virtual uint64_t NextRequestID() = 0;
  // Registers a request before it is sent, so no answer can arrive unclaimed.
  virtual std::unique_ptr<PendingRequest> AddInFlightRequest(uint64_t id) = 0;
  // Stops waiting for it (a later answer is dropped by the client).
  virtual void RemoveInFlightRequest(uint64_t id) = 0;
  // Offers a serialized ClientServerMessage to the writer without waiting; false when full.
  virtual bool EnqueueMessage(std::string bytes) = 0;

  // The local tag cache (null: none, the batch gets no local tags) and the recycler.
  virtual const TagCache* LocalTagCache() const = 0;
  virtual MapRecycler* Recycler() = 0;
  // The device's columns by name; the extensible columns by name; the classifier (may be empty).
  virtual uint32_t LookupColumn(std::string_view name) const = 0;
  virtual uint32_t LookupExtensibleColumn(std::string_view name) const = 0;
  virtual const ClasserFunc& Classifier() const = 0;

  // The flow sample hand-over.
  virtual bool FlowSampleIsRequested() const = 0;
  virtual void TeeSampleBatch(std::span<const record::FLX> flows) = 0;
};

// What became of one batch (for tests and the functional-test loop).
enum class FetchTagsResult {
  Empty,
  Throttled,
  NotConnected,
  NoFlexMapping,
  RequestNotBuilt,
  NotAnswered,   // queue full, timed out or given up after two tries
  ErrorAnswer,   // the answer held an error
  OtherRequest,  // the answer's BatchID is not the request's
  AnswerMisfit,  // the answer does not fit its request
  Tagged,
};

// Tags the batch in place (see the file comment). Safe from several threads at once; the
// records belong to the call until it returns.
FetchTagsResult FetchTags(TagService& service, std::span<record::FLX> flows,
                          BatchWorkers& workers = BatchWorkers::Shared());

// The request of a batch: every record's source and destination address and both its MACs
// (also 0), each distinct address once.
struct BatchRequest {
  TagRequestBatchBuilder builder;  // its Positions say where each record's addresses are
  TagRequestBatch request;
  std::string marshalled;  // the request as a ClientServerMessage
};
runtime::Result<std::unique_ptr<BatchRequest>> CreateTagRequestFromFlows(
    uint64_t requestID, std::span<const record::FLX> flows);

}  // namespace flx::tagging
