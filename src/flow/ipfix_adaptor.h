// The adaptor of the flow types "v9" and "ipfix": one template session for the client's life,
// the template tracker that logs new and changed templates, the application table filled from
// options data, and the field mapping of data records onto FLX records.
//
// Hot path: data records come from the decoding library's visitor. Each registered template
// gets a plan once (which FLX field, custom column or extensible columns each of its fields
// feeds), so a record is converted by walking the plan: no lookup and no allocation per field.
// A fixed-size template whose fields all map onto FLX fields (or onto nothing) is compiled
// further: its data sets are taken raw from the datagram and each record is read from its bytes
// straight into the record (no decoded fields at all). Records are staged until the datagram is
// read whole: options data go into the application table before any data record of the same
// datagram, and a datagram that fails yields nothing.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flow/adaptor.h"
#include "flow/adaptor_log.h"
#include "flow/columns.h"
#include "flow/options.h"
#include "metrics/registry.h"
#include "netflow/decoder.h"
#include "netflow/record.h"
#include "netflow/session.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::flow {

struct IPFixOptions {
  metrics::Registry* registry = &metrics::DefaultRegistry();
  LineSink sink;  // empty: the logger
  // Fixed-size templates are compiled to steps that read each record's bytes straight into its
  // FLX fields; false: every record goes through its decoded fields (the same records result).
  bool compiledPlans = true;
};

// Most templates the tracker and the plan cache hold (the session's own cap).
inline constexpr size_t MAX_TRACKED_TEMPLATES = 65536;
// Template lines (new or changed) written in the adaptor's life; later ones are only counted.
inline constexpr size_t MAX_TEMPLATE_LINES = 4096;
// Refused templates whose record layout is kept, so that the records sent for them can be
// counted; a new refusal beyond these evicts the oldest kept one (whose records are counted again
// once it is announced again, and refused again).
inline constexpr size_t MAX_REFUSED_LAYOUTS = 4096;
// Observation domains named by their own refusal and dropped-records lines; refusals and drops in
// further domains are counted without a line.
inline constexpr size_t MAX_NAMED_DOMAINS = 256;
// Templates (observation domain and template id) named by their own line on data sent before
// the template; data of further templates is counted without a line.
inline constexpr size_t MAX_NAMED_TEMPLATES = 1024;

struct PlanStep;

class IPFix final : public FlowAdaptor, private netflow::RecordVisitor {
 public:
  enum Counter : uint8_t {
    PARSE_FAILED,
    BAD_MESSAGE_TYPE,
    BAD_FIELD_TYPE,
    UNMAPPED_FIELD,
    BAD_MASK,
    MISSING_BYTES,
    TEMPLATE_LINES_DROPPED,
    TEMPLATE_REFUSED,      // templates the full template store refused
    NO_TEMPLATE_RECORDS,   // data records dropped because their template was refused
    NO_TEMPLATE_SETS,      // data sets of a template not (yet) known, kept raw by the decoder
    MISSING_ADDRESSES,     // records without an IPv4 or IPv6 source and destination address
    CUT_RECORDS,           // sets ending in part of a record (not zero padding)
    FIELD_BUDGET_SETS,     // sets whose remaining records the datagram's field budget cut off
    UNREAD_TAILS,          // datagrams with bytes past their last set that nothing read
    PARSE_FAILED_RECORDS,  // records decoded from a datagram that then failed to decode
    COUNTERS
  };

  IPFix(runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
        std::shared_ptr<const ExtensibleColumnSet> extensibleCols, IPFixOptions opts = {});
  ~IPFix() override;
  void Cleanup() override {}
  // Forgets everything learned from datagrams (templates, plans, tracked template texts,
  // applications, refusals), so that what follows decodes as in a new adaptor; the buffers are
  // kept, and a condition already logged is not logged again. The fuzz target starts every
  // input from here.
  void Reset();
  DecodeResult Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) override;
  // Builds each record where the sink puts it (no record of its own, no copy).
  bool DecodeInto(std::span<const uint8_t> datagram, ClientFlowControl* ctl,
                  RecordSink& sink) override;

  // A lane's adaptor: the same settings, the templates, template texts, applications and
  // refusals learnt so far, and the once-only lines already written (not written again).
  std::unique_ptr<FlowAdaptor> Fork() const override;
  // Reads the datagram for its templates and options data only: nothing is yielded, logged or
  // counted.
  void Learn(std::span<const uint8_t> datagram) override;
  std::unique_ptr<LearnScan> NewLearnScan() const override;

  const std::string& MeterName(Counter c) const { return counters_[c].MeterName(); }
  // The bytes of the data sets counted in NO_TEMPLATE_SETS.
  const std::string& NoTemplateBytesMeter() const { return noTemplateBytes_->Name(); }
  const OptionsTracker& Applications() const { return optionsTracker_; }
  // Whether the records of the template (as last seen) are read by compiled steps.
  bool Compiled(uint32_t domain, uint16_t templateId) const;

  struct Plan;
  struct Custom;

 private:
  // A decoded record (its fields staged), or a run of records of a compiled plan taken raw from
  // the datagram (raw set: fieldCount records of size bytes each).
  struct Staged {
    const Plan* plan;  // data records only
    uint32_t first, scopeCount, fieldCount;
    bool options;
    const uint8_t* raw;
    uint32_t size;
  };
  struct RecordState;

  void OnRecord(const netflow::RecordView& v) override;
  bool OnRecords(const netflow::RecordView& v, std::span<const uint8_t> bytes, size_t count,
                 size_t size) override;
  const Plan* planFor(const netflow::RecordView& v);
  // The plan of a template, from its compiled layout when there is one, else from its fields.
  std::unique_ptr<Plan> buildPlan(const netflow::Layout* layout,
                                  std::span<const netflow::Field> fields) const;
  void compile(const netflow::Layout& layout, Plan& plan) const;
  void trackTemplates(const netflow::Message& m);
  // Counts the templates of the datagram that the store refused, the data records sent for a
  // refused template (kept raw by the decoder, as any data without its template), and every
  // other set that did not yield all its records: data before its template, a cut record, the
  // field budget; and the bytes of the datagram that were never read.
  void countLosses(const netflow::Message& m);
  void refused(uint32_t domain, uint16_t id, std::string_view kind, std::vector<uint16_t> lengths);
  // False when the set is not one of a refused template.
  bool countRawSet(uint32_t domain, uint16_t id, std::span<const uint8_t> body);
  // A set that ended short of its last byte (SetEnd other than Whole and NoTemplate).
  void countCutSet(uint32_t domain, uint16_t id, bool options, netflow::SetEnd end, uint16_t rest);
  // The fewest bytes a record of the template held under the key takes (0: none held).
  uint64_t recordBytes(uint32_t domain, uint16_t id) const;
  // Counts n under c; the line is logged for the first hit in the adaptor's life and for the
  // first hit of c for each key of `named` (up to `most` keys).
  template <typename F>
  void hitNamed(Counter c, std::unordered_map<uint64_t, uint32_t>& named, size_t most, uint64_t key,
                int64_t n, F&& msg);
  // hitNamed for each observation domain (up to MAX_NAMED_DOMAINS of them).
  template <typename F>
  void hitInDomain(Counter c, uint32_t domain, int64_t n, F&& msg);
  // True when the template tracked under (domain, id) was made from this very record: then its
  // text is the same too and need not be formatted.
  bool templateUnchanged(uint32_t domain, uint16_t id,
                         const std::shared_ptr<const void>& record) const;
  void addTemplate(uint32_t domain, uint16_t id, std::string_view kind,
                   const std::shared_ptr<const void>& record, std::string text);
  void saveIpfixOptionsData(std::span<const netflow::Field> scope,
                            std::span<const netflow::Field> fields);
  void saveV9OptionsData(std::span<const netflow::Field> scope,
                         std::span<const netflow::Field> fields);
  bool convertAppId(const netflow::Field& f, uint32_t* id);
  void getStringValue(const netflow::Field& f, std::string_view name, std::string* out);
  // Reads the datagram and learns its templates and options; false (logged and counted) when it
  // cannot be read or is not v9 or IPFIX.
  bool read(std::span<const uint8_t> datagram);
  void finishDatagram();
  // Fills the zeroed record `r`; false when the data record makes no flow record.
  bool decodeRecord(const Plan& plan, std::span<const netflow::Field> fields, record::FLX& r);
  // The same from the record's bytes, for a compiled plan.
  bool decodeCompiled(const Plan& plan, const uint8_t* rec, record::FLX& r);
  // What follows the fields: the address, bytes and mask rules and the fixup.
  bool finishRecord(record::FLX& r, RecordState& st);
  // A record without an address pair (a record of converting_): counted, out of the way of the
  // records that have one; false.
  [[gnu::noinline, gnu::cold]] bool missingAddresses();
  bool setField(const netflow::Field& f, const PlanStep& s, record::FLX& r, RecordState& st);
  void updateExtensibleColumns(const netflow::Field& f, const PlanStep& s, RecordState& st);
  bool valToCustom(const netflow::Field& f, std::string_view name, Custom* out);
  void updateSrSidPath(const netflow::Field& f, uint32_t column);
  Custom* customSlot(uint32_t column);
  void putCustom(uint32_t column, Custom& value);
  void setDscp(uint32_t tos);
  bool maskInRange(bool src, uint64_t len);
  void fixup(record::FLX& r, RecordState& st);
  template <typename F>
  void hit(Counter c, F&& msg) {
    if (quiet_) return;
    counters_[c].Hit(std::forward<F>(msg));
  }
  template <typename F>
  void hitN(Counter c, int64_t n, F&& msg) {
    if (quiet_) return;
    counters_[c].HitN(n, std::forward<F>(msg));
  }
  std::string datagramText() const;

  runtime::Logger& log_;
  metrics::Registry* registry_;
  bool quiet_ = false;  // Learn: nothing logged or counted
  std::string clientId_;
  std::shared_ptr<const CustomColumn> customCols_;
  std::shared_ptr<const ExtensibleColumnSet> extensibleCols_;
  LineSink sink_;
  bool compiledPlans_;
  std::array<OnceCounter, COUNTERS> counters_;
  std::unique_ptr<metrics::DeferredMeter> noTemplateBytes_;
  int64_t noTemplateBytesPending_ = 0;

  std::unique_ptr<netflow::BasicSession> templates_;
  netflow::Decoder decoder_;
  netflow::Message msg_;

  // Template tracker: observation domain -> template id -> the record last seen and its text.
  struct TrackedTemplate {
    std::weak_ptr<const void> record;
    std::string text;
  };
  std::unordered_map<uint32_t, std::unordered_map<uint16_t, TrackedTemplate>> templateTracker_;
  size_t trackedTemplates_ = 0;
  size_t templateLines_ = 0;
  OptionsTracker optionsTracker_;

  // Record layouts of refused templates by (source id, template id): the field lengths in
  // record order, 65535 for a variable-length field; and the order they were refused in (key and
  // the entry's number, an older number standing for an entry since erased), for eviction.
  struct RefusedLayout {
    std::vector<uint16_t> lengths;
    uint64_t seq;
  };
  std::unordered_map<uint64_t, RefusedLayout> refusedLayouts_;
  std::deque<std::pair<uint64_t, uint64_t>> refusedOrder_;
  uint64_t refusedSeq_ = 0;
  // Observation domain -> the counters whose line named it (bit per Counter); the same for
  // templates (source id and template id) on the lines of data before its template.
  std::unordered_map<uint64_t, uint32_t> namedDomains_;
  std::unordered_map<uint64_t, uint32_t> namedTemplates_;

  // Plans by (source id, template id), each with the template it was built for.
  std::unordered_map<uint64_t, std::unique_ptr<Plan>> plans_;
  std::vector<std::unique_ptr<Plan>> retired_;  // replaced during the datagram being read
  const Plan* lastPlan_ = nullptr;

  // Per datagram.
  std::span<const uint8_t> datagram_;
  const Plan* converting_ = nullptr;  // the plan of the staged records being converted
  std::vector<netflow::Field> stagedFields_;
  std::vector<Staged> staged_;

  // Per record: the custom values collected so far (reused; only the first nCustoms_ count).
  std::vector<Custom> customs_;
  size_t nCustoms_ = 0;

  // Fixed lookups of the column sets, made once.
  uint32_t dscpColumn_ = 0, sidColumn_ = 0;
  bool dscpFound_ = false, sidFound_ = false;
  std::vector<uint32_t> initiatorOctetColumns_;  // extensible columns of (0, 231)
  std::array<uint32_t, 6> appColumns_{};         // first column of each application row, 0: none
};

// The scanner of the lanes of a v9 or IPFIX client: a datagram teaches when it holds a template
// or options template set (whose template ids it notes: a data set of a template first seen as
// an options template carries options data), a data set of a template it has not seen defined
// as a plain data template (options data, or data without a template yet), a reserved set id,
// or anything it cannot read; only a datagram of data sets of known data templates does not.
class TemplateScan final : public LearnScan {
 public:
  bool Teaches(std::span<const uint8_t> datagram) override;

 private:
  // Template keys: version (9 or 10), source id or observation domain, template id.
  static uint64_t key(uint16_t version, uint32_t domain, uint16_t id) {
    return (uint64_t(version) << 48) | (uint64_t(domain) << 16) | id;
  }
  // Notes the ids of a template set's records (options: an options template set); false when
  // a record cannot be read.
  bool noteTemplates(uint16_t version, uint32_t domain, bool options,
                     std::span<const uint8_t> body);
  std::unordered_set<uint64_t> plain_;
};

// The bits [low, high) of the first 8 bytes, bit 0 the top bit of the first byte; 0 for a range
// that is empty, wider than 32 bits or past bit 64.
uint32_t ExtractBytesToUint32(std::span<const uint8_t> b, uint8_t low, uint8_t high);

runtime::Result<std::unique_ptr<IPFix>> NewIPFix(
    runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
    std::shared_ptr<const ExtensibleColumnSet> extensibleCols, IPFixOptions opts = {});

}  // namespace flx::flow
