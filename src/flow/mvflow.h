// The adaptor of the flow type "mvflow": each HTTP post (its 80-byte batch header already cut off
// by the listener) is one packed batch of ready-made records. Every record is copied into a fresh
// record of its own; records of an application protocol that needs enrichment go to the client's
// enrichment queue instead of the result.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "flow/adaptor.h"
#include "flow/columns.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "record/flx.h"
#include "runtime/logger.h"
#include "runtime/queue.h"
#include "runtime/result.h"

namespace flx::flow {

using EnrichQueue = runtime::BlockingQueue<record::Record>;

// The application-protocol value whose records go to the enrichment queue.
inline constexpr uint32_t APP_PROTO_NEEDS_ENRICHMENT = 10;
bool AppProtoNeedsEnrichment(uint32_t appProto);

// Copies every field of src into dst (texts, data and the custom list deep-copied into dst's
// message). A field that src does not hold is written as its default.
void CopyFLX(const record::FLX& src, record::FLX& dst);

struct MvFlowOptions {
  std::string clientId;  // names the counters; empty in tests is fine
  metrics::Registry* registry = &metrics::DefaultRegistry();
};

class MvFlow final : public FlowAdaptor {
 public:
  MvFlow(EnrichQueue* enrich, std::shared_ptr<const CustomColumn> customCols, runtime::Logger& log,
         MvFlowOptions opts = {});
  void Cleanup() override {}
  // ok is false when the body is not a readable batch (bad packing, a cut or oversized stream);
  // such a body is counted and yields nothing.
  DecodeResult Decode(std::span<const uint8_t> body, ClientFlowControl* ctl) override;

  uint32_t AppProtoID() const { return appProtoID_; }
  metrics::LogOnce& UnpackErrors() { return *unpackErrors_; }
  metrics::LogOnce& UnpackRefused() { return *unpackRefused_; }
  metrics::LogOnce& StreamErrors() { return *streamErrors_; }
  metrics::LogOnce& EnrichDrops() { return *enrichDrops_; }

 private:
  bool needEnrichment(const record::FLX& r) const;

  uint32_t appProtoID_ = 0;
  EnrichQueue* enrich_;
  std::shared_ptr<metrics::LogOnce> unpackErrors_, unpackRefused_, streamErrors_, enrichDrops_;
};

// The adaptor of "mvflow"; the error is never set.
runtime::Result<std::unique_ptr<MvFlow>> NewMvFlow(EnrichQueue* enrich,
                                                   std::shared_ptr<const CustomColumn> customCols,
                                                   runtime::Logger& log, MvFlowOptions opts = {});

}  // namespace flx::flow
