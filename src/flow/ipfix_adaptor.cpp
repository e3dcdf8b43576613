#include "flow/ipfix_adaptor.h"

#include "flow/ipfix_plan.h"
#include "runtime/format.h"

namespace flx::flow {

using netflow::Field;
using runtime::Level;

IPFix::IPFix(runtime::Logger& log, std::string clientId,
             std::shared_ptr<const CustomColumn> customCols,
             std::shared_ptr<const ExtensibleColumnSet> extensibleCols, IPFixOptions opts)
    : log_(log),
      registry_(opts.registry),
      clientId_(std::move(clientId)),
      customCols_(std::move(customCols)),
      extensibleCols_(std::move(extensibleCols)),
      sink_(opts.sink ? std::move(opts.sink) : LoggerSink(log)),
      compiledPlans_(opts.compiledPlans),
      templates_(netflow::session::New()),
      decoder_(templates_.get()) {
  struct Def {
    const char* name;
    Level level;
  };
  static constexpr Def DEFS[COUNTERS] = {
      {"IpfixParseFailed", Level::Error},
      {"IpfixBadMessageType", Level::Warn},
      {"IpfixBadFieldType", Level::Error},
      {"IpfixUnmappedField", Level::Info},
      {"IpfixBadMask", Level::Error},
      {"IpfixMissingBytes", Level::Warn},
      {"IpfixTemplateLinesDropped", Level::Warn},
      {"IpfixTemplateRefused", Level::Error},
      {"IpfixNoTemplateRecords", Level::Error},
      {"IpfixNoTemplateSets", Level::Warn},
      {"IpfixMissingAddresses", Level::Warn},
      {"IpfixCutRecords", Level::Error},
      {"IpfixFieldBudgetSets", Level::Error},
      {"IpfixUnreadTails", Level::Error},
      {"IpfixParseFailedRecords", Level::Error},
  };
  for (size_t i = 0; i < COUNTERS; i++) {
    counters_[i] = OnceCounter(DEFS[i].name, clientId_, DEFS[i].level, &sink_, opts.registry);
  }
  noTemplateBytes_ = std::make_unique<metrics::DeferredMeter>(
      metrics::LogOnceMeterName("client_", "IpfixNoTemplateBytes", clientId_), opts.registry);
  if (customCols_) {
    std::tie(dscpColumn_, dscpFound_) = customCols_->LookupColumn("dscp");
    std::tie(sidColumn_, sidFound_) = customCols_->LookupColumn("DST_SR_SIDPATH");
  }
  if (extensibleCols_) {
    for (const auto& c : extensibleCols_->ColumnsByField(0, 231)) {
      initiatorOctetColumns_.push_back(c.ColumnId);
    }
    for (size_t i = 0; i < NBAR_APP_ROWS.size(); i++) {
      const auto& cols =
          extensibleCols_->ColumnsByField(NBAR_APP_ROWS[i].enterprise, NBAR_APP_ROWS[i].element);
      if (!cols.empty()) appColumns_[i] = cols.front().ColumnId;
    }
  }
  stagedFields_.reserve(4096);
  staged_.reserve(256);
  // The message is read only while the datagram is at hand (within Decode, DecodeInto, Learn).
  decoder_.BorrowDatagrams(true);
}

IPFix::~IPFix() = default;

void IPFix::Reset() {
  templates_->Clear();
  templateTracker_.clear();
  trackedTemplates_ = 0;
  templateLines_ = 0;
  optionsTracker_ = OptionsTracker();
  refusedLayouts_.clear();
  refusedOrder_.clear();
  namedDomains_.clear();
  namedTemplates_.clear();
  plans_.clear();
  retired_.clear();
  lastPlan_ = nullptr;
}

runtime::Result<std::unique_ptr<IPFix>> NewIPFix(
    runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
    std::shared_ptr<const ExtensibleColumnSet> extensibleCols, IPFixOptions opts) {
  return std::make_unique<IPFix>(log, std::move(clientId), std::move(customCols),
                                 std::move(extensibleCols), std::move(opts));
}

std::string IPFix::datagramText() const {
  return runtime::Sprintf("%v", std::vector<uint8_t>(datagram_.begin(), datagram_.end()));
}

std::unique_ptr<FlowAdaptor> IPFix::Fork() const {
  IPFixOptions o;
  o.registry = registry_;
  o.sink = sink_;
  o.compiledPlans = compiledPlans_;
  auto f = std::make_unique<IPFix>(log_, clientId_, customCols_, extensibleCols_, std::move(o));
  f->templates_ = templates_->Copy();
  f->decoder_ = netflow::Decoder(f->templates_.get());
  f->decoder_.BorrowDatagrams(true);
  f->templateTracker_ = templateTracker_;
  f->trackedTemplates_ = trackedTemplates_;
  f->templateLines_ = templateLines_;
  f->optionsTracker_ = optionsTracker_;
  f->refusedLayouts_ = refusedLayouts_;
  f->refusedOrder_ = refusedOrder_;
  f->refusedSeq_ = refusedSeq_;
  f->namedDomains_ = namedDomains_;
  f->namedTemplates_ = namedTemplates_;
  for (size_t i = 0; i < COUNTERS; i++) {
    if (counters_[i].Logged()) f->counters_[i].MarkLogged();
  }
  return f;
}

void IPFix::Learn(std::span<const uint8_t> datagram) {
  quiet_ = true;
  (void)read(datagram);
  finishDatagram();
  quiet_ = false;
}

std::unique_ptr<LearnScan> IPFix::NewLearnScan() const { return std::make_unique<TemplateScan>(); }

void IPFix::OnRecord(const netflow::RecordView& v) {
  Staged s{};
  s.options = v.options;
  s.first = uint32_t(stagedFields_.size());
  s.scopeCount = uint32_t(v.scopeFields.size());
  s.fieldCount = uint32_t(v.fields.size());
  s.plan = v.options ? nullptr : planFor(v);
  stagedFields_.insert(stagedFields_.end(), v.scopeFields.begin(), v.scopeFields.end());
  stagedFields_.insert(stagedFields_.end(), v.fields.begin(), v.fields.end());
  staged_.push_back(s);
}

bool IPFix::OnRecords(const netflow::RecordView& v, std::span<const uint8_t> bytes, size_t count,
                      size_t size) {
  const Plan* plan = planFor(v);
  if (!plan->compiled) return false;
  Staged s{};
  s.plan = plan;
  s.raw = bytes.data();
  s.fieldCount = uint32_t(count);
  s.size = uint32_t(size);
  staged_.push_back(s);
  return true;
}

bool IPFix::read(std::span<const uint8_t> datagram) {
  datagram_ = datagram;
  stagedFields_.clear();
  staged_.clear();
  lastPlan_ = nullptr;
  runtime::Error err = decoder_.Read(datagram, msg_, this);
  if (!err.ok()) {
    hit(PARSE_FAILED, [&] {
      return runtime::Sprintf("ipfix parser failed to decode a message: %v: %v", err,
                              datagramText());
    });
    // Records decoded before the error go with the datagram.
    int64_t records = 0;
    for (const Staged& s : staged_) records += s.options ? 0 : s.raw ? s.fieldCount : 1;
    if (records > 0) {
      const uint32_t domain = msg_.kind == netflow::MessageKind::V9
                                  ? msg_.v9.Header.SourceID
                                  : msg_.ipfix.Header.ObservationDomainID;
      hitN(PARSE_FAILED_RECORDS, records, [&] {
        return runtime::Sprintf(
            "dropping %d records of observation domain %d decoded from a datagram that then "
            "failed to decode (%v): a datagram that fails yields no records",
            records, domain, err);
      });
    }
    return false;
  }
  if (msg_.kind != netflow::MessageKind::V9 && msg_.kind != netflow::MessageKind::Ipfix) {
    hit(BAD_MESSAGE_TYPE, [&] {
      static constexpr const char* NAMES[] = {"<nil>",
                                              "*netflow1.Packet",
                                              "*netflow5.Packet",
                                              "*netflow6.Packet",
                                              "*netflow7.Packet",
                                              "*netflow9.Packet",
                                              "*ipfix.Message"};
      return runtime::Sprintf("ipfix parser found an unexpected message of type %s: %v",
                              NAMES[size_t(msg_.kind)], datagramText());
    });
    return false;
  }
  trackTemplates(msg_);
  countLosses(msg_);
  bool v9 = msg_.kind == netflow::MessageKind::V9;
  for (const Staged& s : staged_) {
    if (!s.options) continue;
    std::span<const Field> all(stagedFields_.data() + s.first, s.scopeCount + s.fieldCount);
    if (v9) {
      saveV9OptionsData(all.first(s.scopeCount), all.subspan(s.scopeCount));
    } else {
      saveIpfixOptionsData(all.first(s.scopeCount), all.subspan(s.scopeCount));
    }
  }
  return true;
}

void IPFix::finishDatagram() {
  retired_.clear();
  lastPlan_ = nullptr;
  converting_ = nullptr;
  datagram_ = {};
  for (auto& c : counters_) c.Flush();
  if (noTemplateBytesPending_ > 0) noTemplateBytes_->Mark(noTemplateBytesPending_);
  noTemplateBytesPending_ = 0;
}

DecodeResult IPFix::Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) {
  DecodeResult res;
  if (read(datagram)) {
    res.records.reserve(staged_.size());
    for (const Staged& s : staged_) {
      if (s.options) continue;
      converting_ = s.plan;
      if (s.raw) {
        for (uint32_t i = 0; i < s.fieldCount; i++) {
          record::Record r = record::NewFLX();
          if (decodeCompiled(*s.plan, s.raw + size_t(i) * s.size, r)) {
            res.records.push_back(std::move(r));
          }
        }
        continue;
      }
      record::Record r = record::NewFLX();
      if (decodeRecord(*s.plan, {stagedFields_.data() + s.first, s.fieldCount}, r)) {
        res.records.push_back(std::move(r));
      }
    }
    res.ok = true;
    // Templates only: the records were converted (and counted), but none leaves.
    if (ctl && ctl->TemplateOnly) {
      res.records.clear();
      res.ok = false;
    }
  }
  finishDatagram();
  return res;
}

bool IPFix::DecodeInto(std::span<const uint8_t> datagram, ClientFlowControl* ctl,
                       RecordSink& sink) {
  if (ctl && ctl->TemplateOnly) return Decode(datagram, ctl).ok;  // converts, keeps nothing
  bool ok = read(datagram);
  if (ok) {
    for (const Staged& s : staged_) {
      if (s.options) continue;
      converting_ = s.plan;
      if (s.raw) {
        for (uint32_t i = 0; i < s.fieldCount; i++) {
          record::FLX r = sink.Take();
          if (decodeCompiled(*s.plan, s.raw + size_t(i) * s.size, r)) sink.Keep();
        }
        continue;
      }
      record::FLX r = sink.Take();
      if (decodeRecord(*s.plan, {stagedFields_.data() + s.first, s.fieldCount}, r)) sink.Keep();
    }
  }
  finishDatagram();
  return ok;
}

}  // namespace flx::flow
