#include "flow/mvflow.h"

#include <string>
#include <vector>

#include "record/batch.h"

namespace flx::flow {

using runtime::Level;

bool AppProtoNeedsEnrichment(uint32_t appProto) { return appProto == APP_PROTO_NEEDS_ENRICHMENT; }

void CopyFLX(const record::FLX& src, record::FLX& dst) {
  // Texts and data go through a copy: when src and dst share a segment, a view into src would
  // not survive dst's allocation. An empty value is left absent in a fresh dst.
#define COPY_SCALAR_(T, Name, name, off) dst.Set##Name(src.Name());
#define COPY_BOOL_(Name, name, bit) dst.Set##Name(src.Name());
#define COPY_TEXT_(Name, name, slot)                              \
  if (!src.Name##Bytes().empty() || !dst.Name##Bytes().empty()) { \
    std::string v(src.Name##Bytes());                             \
    dst.Set##Name(v);                                             \
  }
#define COPY_DATA_(Name, name, slot)                \
  if (!src.Name().empty() || !dst.Name().empty()) { \
    auto b = src.Name();                            \
    std::vector<uint8_t> v(b.begin(), b.end());     \
    dst.Set##Name(v);                               \
  }
#define COPY_LIST_(Name, name, slot) dst.Set##Name(src.Name());
  FLX_RECORD_FIELDS(COPY_SCALAR_, COPY_BOOL_, COPY_TEXT_, COPY_DATA_, COPY_LIST_)
#undef COPY_SCALAR_
#undef COPY_BOOL_
#undef COPY_TEXT_
#undef COPY_DATA_
#undef COPY_LIST_
}

MvFlow::MvFlow(EnrichQueue* enrich, std::shared_ptr<const CustomColumn> customCols,
               runtime::Logger& log, MvFlowOptions opts)
    : enrich_(enrich) {
  if (customCols) {
    auto [id, ok] = customCols->LookupColumn("APP_PROTOCOL");
    if (ok) appProtoID_ = id;
  }
  unpackErrors_ = metrics::NewLogOnce("client_", "MvflowUnpackErrors", opts.clientId,
                                      metrics::LogFuncOf(log, Level::Error), opts.registry);
  unpackRefused_ = metrics::NewLogOnce("client_", "MvflowUnpackRefused", opts.clientId,
                                       metrics::LogFuncOf(log, Level::Error), opts.registry);
  streamErrors_ = metrics::NewLogOnce("client_", "MvflowStreamErrors", opts.clientId,
                                      metrics::LogFuncOf(log, Level::Error), opts.registry);
  enrichDrops_ = metrics::NewLogOnce("client_", "MvflowEnrichDrops", opts.clientId,
                                     metrics::LogFuncOf(log, Level::Warn), opts.registry);
}

bool MvFlow::needEnrichment(const record::FLX& r) const {
  record::Custom_List cs = r.Custom();
  for (uint32_t i = 0; i < cs.Len(); i++) {
    record::Custom c = cs.At(i);
    if (c.Id() == appProtoID_) return AppProtoNeedsEnrichment(c.Value().Uint32Val());
  }
  return false;
}

DecodeResult MvFlow::Decode(std::span<const uint8_t> body, ClientFlowControl*) {
  DecodeResult res;
  auto words = record::Unpack(body);
  if (!words.ok() && record::IsUnpackTooLarge(words.error())) {
    // A decompression bomb: refused before anything was allocated for it.
    unpackRefused_->LogOncef(runtime::LOG_PREFIX, "Refusing a packed batch: %v", words.error());
    res.ok = false;
    return res;
  }
  if (!words.ok()) {
    unpackErrors_->LogOncef(runtime::LOG_PREFIX, "Error decoding flow: %v", words.error());
    res.ok = false;
    return res;
  }
  const auto& w = words.value();
  auto msg = record::ReadFramed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 8));
  if (!msg.ok()) {
    streamErrors_->LogOncef(runtime::LOG_PREFIX, "Error reading from stream: %v", msg.error());
    res.ok = false;
    return res;
  }
  record::Batch batch(std::move(msg.value()));
  record::FLX_List list = batch.Records();
  res.records.reserve(list.Len());
  for (uint32_t i = 0; i < list.Len(); i++) {
    record::FLX in = list.At(i);
    if (in.Big()) continue;
    record::Record out = record::NewFLX();
    CopyFLX(in, out);
    if (needEnrichment(out)) {
      if (!enrich_ || !enrich_->TryPush(std::move(out))) {
        enrichDrops_->LogOncef(runtime::LOG_PREFIX, "Enrich chan full");
      }
      continue;
    }
    res.records.push_back(std::move(out));
  }
  res.ok = true;
  return res;
}

runtime::Result<std::unique_ptr<MvFlow>> NewMvFlow(EnrichQueue* enrich,
                                                   std::shared_ptr<const CustomColumn> customCols,
                                                   runtime::Logger& log, MvFlowOptions opts) {
  return std::make_unique<MvFlow>(enrich, std::move(customCols), log, std::move(opts));
}

}  // namespace flx::flow
