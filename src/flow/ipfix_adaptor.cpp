#include "flow/ipfix_adaptor.h"

#include <algorithm>
#include <cstring>

#include "flow/dscp.h"
#include "runtime/format.h"

namespace flx::flow {

using netflow::Field;
using netflow::translate::ValueKind;
using netflow::translate::ValueKindName;
using runtime::Level;

// What one template field does to the record.
enum class Act : uint8_t {
  Skip,
  InBytes,
  InPkts,
  Protocol,
  Tos,
  TcpFlags,
  L4SrcPort,
  Ipv4Src,
  Ipv4SrcMask,
  InputPort,
  L4DstPort,
  Ipv4Dst,
  Ipv4DstMask,
  OutputPort,
  NextHop,
  SrcAs,
  DstAs,
  Ipv6Src,
  Ipv6Dst,
  IcmpType,
  SrcMac,
  FlowDir,
  Mpls,
  DstMac,
  Named,
  Extensible,
  Unmapped,  // compiled plans only: an element with no column, counted per record
};

struct PlanStep {
  Act act = Act::Skip;
  ValueKind want = ValueKind::None;  // the kind a fixed field takes
  uint16_t id = 0;
  uint32_t enterprise = 0;
  uint32_t column = 0;  // Named: its column
  const char* name = "";
  const std::vector<ExtensibleColumn>* ext = nullptr;  // Extensible, Mpls: the pair's columns
};

// A step of a compiled plan: the field at a fixed offset of a fixed-size record, read straight
// from the datagram into its FLX field (no decoded value in between). Most steps store a number
// at an offset of the record's data section; the others do what setField does for their act.
enum class Op : uint8_t {
  U32Byte,  // a 32-bit field from the field's first byte
  U32Be2,   // ... from 2, 4 or len big-endian bytes (the low 32 bits of the number)
  U32Be4,
  U32BeN,
  U64Byte,
  U64Be4,
  U64Be8,
  U64BeN,
  Tos,  // with the dscp column
  SrcMask,
  DstMask,
  IcmpType,
  FlowDir,
  Ipv6Src,
  Ipv6Dst,
  SrcMac,
  DstMac,
  Unmapped,  // an element with no column: counted
};

struct FastStep {
  Op op = Op::U32BeN;
  bool firstByte = false;  // an unsigned8 element: its first byte alone, whatever its length
  uint8_t len = 0;
  uint16_t off = 0;  // in the record
  uint16_t dst = 0;  // in the FLX data section
  uint16_t id = 0;   // Unmapped: the element
  uint32_t enterprise = 0;
};

// A number stored at an offset of the FLX data section from a field at an offset of the record.
struct PlainStore {
  uint16_t off = 0;
  uint16_t dst = 0;
};

// The plain stores of a compiled plan by how they read their field: each kind is one tight loop.
enum PlainKind : uint8_t { P32Byte, P32Be2, P32Be4, P64Be4, P64Be8, PLAIN_KINDS };

struct IPFix::Plan {
  std::vector<PlanStep> steps;
  // Set when every field of a fixed-size template converts without a decoded value: the steps
  // that do something, in field order (fields that do nothing are left out).
  std::vector<FastStep> fast;
  // The same steps split, when no two of the plain stores write the same FLX field (so their
  // order does not matter): the plain stores by kind, then the other steps in field order.
  bool grouped = false;
  std::array<std::vector<PlainStore>, PLAIN_KINDS> plain;
  std::vector<FastStep> rest;
  bool compiled = false;
  bool setsSrc = false, setsDst = false, setsBytes = false;  // what every record of it sets
  std::shared_ptr<const netflow::Template> tmpl;
  const netflow::Template* raw = nullptr;
  uint64_t key = 0;
};

struct IPFix::Custom {
  uint32_t column = 0;
  uint8_t cType = 0;  // 0 text, 1 u64, 2 u32, 3 u16, 4 u8, 5 address
  std::string str;
  uint64_t u = 0;
  std::array<uint8_t, 17> addr{};
};

struct IPFix::RecordState {
  int flowDir = 0;
  bool srcAddrSet = false, dstAddrSet = false, inBytesSet = false, customFieldSet = false;
  uint32_t icmpType = 0;
  int srcMask = -1, dstMask = -1;
};

namespace {

struct FixedRow {
  uint16_t id;
  Act act;
  ValueKind want;
  const char* name;
};

constexpr FixedRow FIXED[] = {
    {1, Act::InBytes, ValueKind::Uint64, "IN_BYTES"},
    {2, Act::InPkts, ValueKind::Uint64, "IN_PKTS"},
    {4, Act::Protocol, ValueKind::Uint8, "PROTOCOL"},
    {5, Act::Tos, ValueKind::Uint8, "TOS"},
    {6, Act::TcpFlags, ValueKind::Uint16, "TCP_FLAGS"},
    {7, Act::L4SrcPort, ValueKind::Uint16, "L4_SRC_PORT"},
    {8, Act::Ipv4Src, ValueKind::IP, "IPV4_SRC_ADDR"},
    {9, Act::Ipv4SrcMask, ValueKind::Uint8, "IPV4_SRC_MASK"},
    {10, Act::InputPort, ValueKind::Uint32, "INPUT_PORT"},
    {11, Act::L4DstPort, ValueKind::Uint16, "L4_DST_PORT"},
    {12, Act::Ipv4Dst, ValueKind::IP, "IPV4_DST_ADDR"},
    {13, Act::Ipv4DstMask, ValueKind::Uint8, "IPV4_DST_MASK"},
    {14, Act::OutputPort, ValueKind::Uint32, "OUTPUT_PORT"},
    {15, Act::NextHop, ValueKind::IP, "IPV4_NEXT_HOP"},
    {16, Act::SrcAs, ValueKind::Uint32, "SRC_AS"},
    {17, Act::DstAs, ValueKind::Uint32, "DST_AS"},
    {27, Act::Ipv6Src, ValueKind::IP, "IPV6_SRC_ADDR"},
    {28, Act::Ipv6Dst, ValueKind::IP, "IPV6_DST_ADDR"},
    {32, Act::IcmpType, ValueKind::Uint16, "ICMP_TYPE"},
    {56, Act::SrcMac, ValueKind::HardwareAddr, "SRC_ETH_MAC"},
    {61, Act::FlowDir, ValueKind::Uint8, "FLOW_DIR"},
    {80, Act::DstMac, ValueKind::HardwareAddr, "DST_ETH_MAC"},
};

struct NamedRow {
  uint16_t id;
  const char* column;
};
constexpr NamedRow NAMED[] = {
    {98, "dscp"},
    {195, "dscp"},
    {57552, "FRAGMENTS"},
    {57581, "RETRANSMITTED_IN_PKTS"},
    {57582, "RETRANSMITTED_OUT_PKTS"},
    {57583, "OOORDER_IN_PKTS"},
    {57584, "OOORDER_OUT_PKTS"},
    {57595, "CLIENT_NW_LATENCY_MS"},
    {57596, "SERVER_NW_LATENCY_MS"},
    {57597, "APPL_LATENCY_MS"},
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t prefixMask(int len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

std::string valueText(const netflow::translate::Value& v) {
  return EscapeText(netflow::translate::ValueString(v));
}

std::string_view trimNul(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

// The bits [low, high) of the first 8 bytes (bit 0 the top bit of the first byte).
uint32_t ExtractBytesToUint32(std::span<const uint8_t> b, uint8_t low, uint8_t high) {
  if (high <= low || high - low > 32 || high > 64) return 0;
  uint64_t w = 0;
  for (size_t i = 0; i < 8; i++) w = (w << 8) | (i < b.size() ? b[i] : 0);
  w <<= low;
  w >>= low;
  return uint32_t(w >> (64 - high));
}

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
  };
  for (size_t i = 0; i < COUNTERS; i++) {
    counters_[i] = OnceCounter(DEFS[i].name, clientId_, DEFS[i].level, &sink_, opts.registry);
  }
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

// ---- plans ----

std::unique_ptr<IPFix::Plan> IPFix::buildPlan(const netflow::Layout* layout,
                                              std::span<const Field> fields) const {
  auto plan = std::make_unique<Plan>();
  const size_t n = layout ? layout->plans.size() : fields.size();
  plan->steps.reserve(n);
  for (size_t i = 0; i < n; i++) {
    struct {
      uint32_t enterprise;
      uint16_t id;
    } f = layout ? decltype(f){layout->plans[i].enterprise, layout->plans[i].id}
                 : decltype(f){fields[i].enterprise, fields[i].id};
    PlanStep s;
    s.id = f.id;
    s.enterprise = f.enterprise;
    auto extensible = [&] {
      if (!extensibleCols_) return;  // nothing to map to: the field is ignored
      s.act = Act::Extensible;
      s.ext = &extensibleCols_->ColumnsByField(f.enterprise, f.id);
    };
    if (f.enterprise != 0) {
      extensible();
    } else if (f.id >= 70 && f.id <= 79) {
      s.act = Act::Mpls;
      if (extensibleCols_) s.ext = &extensibleCols_->ColumnsByField(0, f.id);
    } else {
      bool done = false;
      for (const auto& row : FIXED) {
        if (row.id == f.id) {
          s.act = row.act;
          s.want = row.want;
          s.name = row.name;
          done = true;
          break;
        }
      }
      for (size_t i = 0; !done && i < std::size(NAMED); i++) {
        if (NAMED[i].id != f.id) continue;
        done = true;
        if (!customCols_) break;
        auto [col, found] = customCols_->LookupColumn(NAMED[i].column);
        if (found) {
          s.act = Act::Named;
          s.column = col;
          s.name = NAMED[i].column;
        }
      }
      if (!done) extensible();
    }
    plan->steps.push_back(s);
  }
  if (compiledPlans_ && layout && !layout->variable) compile(*layout, *plan);
  return plan;
}

// Compiles the plan of a fixed-size template when each of its fields either feeds an FLX field
// from bytes of a known conversion, or does nothing, or only counts itself as unmapped. Anything
// else (a kind that would be refused, custom and extensible columns, application ids) keeps the
// plan on decoded fields, whose errors name the value.
void IPFix::compile(const netflow::Layout& layout, Plan& plan) const {
  using netflow::translate::Conv;
  using record::FLX;
  std::vector<FastStep> fast;
  bool setsSrc = false, setsDst = false, setsBytes = false;
  uint64_t off = 0;
  for (size_t i = 0; i < plan.steps.size(); i++) {
    const PlanStep& s = plan.steps[i];
    const netflow::FieldPlan& fp = layout.plans[i];
    const uint64_t at = off;
    off += fp.length;
    if (at > 0xFFFF) return;
    // The kind DecodeRecord gives the field: none for an unknown element.
    const ValueKind kind = fp.entry ? fp.conv.kind : ValueKind::None;
    FastStep f;
    f.len = uint8_t(std::min<uint32_t>(fp.length, 255));
    f.off = uint16_t(at);
    switch (s.act) {
      case Act::Skip:
        continue;
      case Act::Mpls:
        if (sidFound_ || s.ext) return;
        continue;  // nothing to write, nothing to count
      case Act::Extensible:
        if (!s.ext || !s.ext->empty() || (s.enterprise == 0 && s.id == APPLICATION_ID)) return;
        f.op = Op::Unmapped;
        f.id = s.id;
        f.enterprise = s.enterprise;
        fast.push_back(f);
        continue;
      case Act::Named:
      case Act::Unmapped:
        return;
      default:
        break;
    }
    if (kind != s.want || fp.length > 255) return;
    if (s.want == ValueKind::IP) {
      if (fp.conv.conv != Conv::IP || fp.length < 4) return;
    } else if (s.want == ValueKind::HardwareAddr) {
      if (fp.conv.conv != Conv::Mac || fp.length < 6) return;
    } else if (fp.conv.conv == Conv::U8) {
      if (fp.length < 1) return;
      f.firstByte = true;
    } else if (fp.conv.conv != Conv::UBe || fp.length < 1 || fp.length > 8) {
      return;
    }
    // A number stored at `dst`, read as the converter reads it.
    auto number = [&](uint32_t dst, bool wide) {
      f.dst = uint16_t(dst);
      const bool one = f.firstByte || f.len == 1;
      if (wide) {
        f.op = one ? Op::U64Byte : f.len == 4 ? Op::U64Be4 : f.len == 8 ? Op::U64Be8 : Op::U64BeN;
      } else {
        f.op = one ? Op::U32Byte : f.len == 2 ? Op::U32Be2 : f.len == 4 ? Op::U32Be4 : Op::U32BeN;
      }
    };
    auto address = [&](uint32_t dst) {
      f.dst = uint16_t(dst);
      f.op = Op::U32Be4;  // the first four bytes
    };
    switch (s.act) {
      case Act::InBytes:
        number(FLX::InBytesOffset, true);
        setsBytes = true;
        break;
      case Act::InPkts:
        number(FLX::InPktsOffset, true);
        break;
      case Act::Protocol:
        number(FLX::ProtocolOffset, false);
        break;
      case Act::Tos:
        number(FLX::TosOffset, false);
        if (dscpFound_) f.op = Op::Tos;
        break;
      case Act::TcpFlags:
        number(FLX::TcpFlagsOffset, false);
        break;
      case Act::L4SrcPort:
        number(FLX::L4SrcPortOffset, false);
        break;
      case Act::Ipv4Src:
        address(FLX::Ipv4SrcAddrOffset);
        setsSrc = true;
        break;
      case Act::Ipv4SrcMask:
        f.op = Op::SrcMask;
        break;
      case Act::InputPort:
        number(FLX::InputPortOffset, false);
        break;
      case Act::L4DstPort:
        number(FLX::L4DstPortOffset, false);
        break;
      case Act::Ipv4Dst:
        address(FLX::Ipv4DstAddrOffset);
        setsDst = true;
        break;
      case Act::Ipv4DstMask:
        f.op = Op::DstMask;
        break;
      case Act::OutputPort:
        number(FLX::OutputPortOffset, false);
        break;
      case Act::NextHop:
        address(FLX::Ipv4NextHopOffset);
        break;
      case Act::SrcAs:
        number(FLX::SrcAsOffset, false);
        break;
      case Act::DstAs:
        number(FLX::DstAsOffset, false);
        break;
      case Act::Ipv6Src:
        f.op = Op::Ipv6Src;
        setsSrc = true;
        break;
      case Act::Ipv6Dst:
        f.op = Op::Ipv6Dst;
        setsDst = true;
        break;
      case Act::IcmpType:
        f.op = Op::IcmpType;
        break;
      case Act::SrcMac:
        f.op = Op::SrcMac;
        break;
      case Act::FlowDir:
        f.op = Op::FlowDir;
        break;
      case Act::DstMac:
        f.op = Op::DstMac;
        break;
      default:
        return;
    }
    fast.push_back(f);
  }
  // Plain stores that write distinct fields go in groups.
  std::vector<uint16_t> dsts;
  std::array<std::vector<PlainStore>, PLAIN_KINDS> plain;
  std::vector<FastStep> rest;
  for (const FastStep& f : fast) {
    constexpr std::pair<Op, PlainKind> KINDS[] = {{Op::U32Byte, P32Byte},
                                                  {Op::U32Be2, P32Be2},
                                                  {Op::U32Be4, P32Be4},
                                                  {Op::U64Be4, P64Be4},
                                                  {Op::U64Be8, P64Be8}};
    int kind = -1;
    for (const auto& [op, k] : KINDS) {
      if (op == f.op) kind = k;
    }
    // Every number store counts, also those left in field order (a duplicate field of another
    // length), and the Tos step too.
    if (f.op <= Op::U64BeN) dsts.push_back(f.dst);
    if (f.op == Op::Tos) dsts.push_back(uint16_t(FLX::TosOffset));
    if (kind < 0) {
      rest.push_back(f);
      continue;
    }
    plain[size_t(kind)].push_back({f.off, f.dst});
  }
  std::sort(dsts.begin(), dsts.end());
  if (std::adjacent_find(dsts.begin(), dsts.end()) == dsts.end()) {
    plan.plain = std::move(plain);
    plan.rest = std::move(rest);
    plan.grouped = true;
  }
  plan.fast = std::move(fast);
  plan.setsSrc = setsSrc;
  plan.setsDst = setsDst;
  plan.setsBytes = setsBytes;
  plan.compiled = true;
}

bool IPFix::Compiled(uint32_t domain, uint16_t templateId) const {
  auto it = plans_.find((uint64_t(domain) << 16) | templateId);
  return it != plans_.end() && it->second->compiled;
}

const IPFix::Plan* IPFix::planFor(const netflow::RecordView& v) {
  uint64_t key = (uint64_t(v.sourceID) << 16) | v.templateID;
  if (lastPlan_ && lastPlan_->raw == v.tmpl && lastPlan_->key == key && v.tmpl) return lastPlan_;
  auto it = plans_.find(key);
  if (it != plans_.end() && it->second->raw == v.tmpl && v.tmpl) {
    lastPlan_ = it->second.get();
    return lastPlan_;
  }
  auto plan = buildPlan(v.layout, v.fields);
  plan->key = key;
  auto held = templates_->GetTemplate(v.sourceID, v.templateID);
  const Plan* out = plan.get();
  if (held && held.get() == v.tmpl) {
    plan->tmpl = std::move(held);
    plan->raw = v.tmpl;
    if (it != plans_.end()) {
      // Records of the replaced template may be staged: keep its plan until the datagram ends.
      retired_.push_back(std::move(it->second));
      it->second = std::move(plan);
    } else if (plans_.size() < MAX_TRACKED_TEMPLATES) {
      plans_.emplace(key, std::move(plan));
    } else {
      retired_.push_back(std::move(plan));
    }
    lastPlan_ = out;
  } else {
    retired_.push_back(std::move(plan));
  }
  return out;
}

// ---- datagrams ----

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
  countRefusals(msg_);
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
  datagram_ = {};
  for (auto& c : counters_) c.Flush();
}

DecodeResult IPFix::Decode(std::span<const uint8_t> datagram, ClientFlowControl* ctl) {
  DecodeResult res;
  if (read(datagram)) {
    res.records.reserve(staged_.size());
    for (const Staged& s : staged_) {
      if (s.options) continue;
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

// ---- template refusals ----

namespace {

uint64_t templateKey(uint32_t domain, uint16_t id) { return (uint64_t(domain) << 16) | id; }

// The whole records a data set body holds for a record of these field lengths (65535: a
// variable-length field, RFC 7011 7: one length byte, or 255 and two length bytes). Each step
// moves past at least one byte or one fixed run, so the walk is linear in the body.
size_t countRecords(std::span<const uint16_t> lengths, std::span<const uint8_t> body) {
  size_t fixed = 0;
  bool variable = false;
  for (uint16_t l : lengths) {
    if (l == 65535) {
      variable = true;
    } else {
      fixed += l;
    }
  }
  if (!variable) return fixed == 0 ? 0 : body.size() / fixed;
  size_t n = 0, at = 0;
  for (;;) {
    size_t p = at;
    for (uint16_t l : lengths) {
      if (l != 65535) {
        p += l;
      } else {
        if (p >= body.size()) return n;
        size_t len = body[p++];
        if (len == 255) {
          if (p + 2 > body.size()) return n;
          len = (size_t(body[p]) << 8) | body[p + 1];
          p += 2;
        }
        p += len;
      }
      if (p > body.size()) return n;
    }
    n++;
    at = p;
  }
}

}  // namespace

template <typename F>
void IPFix::hitInDomain(Counter c, uint32_t domain, int64_t n, F&& msg) {
  if (quiet_) return;
  bool name = false;
  auto it = namedDomains_.find(domain);
  if (it == namedDomains_.end() && namedDomains_.size() < MAX_NAMED_DOMAINS)
    it = namedDomains_.emplace(domain, 0).first;
  if (it != namedDomains_.end() && !(it->second & (1u << c))) {
    it->second |= 1u << c;
    name = counters_[c].Logged();  // else the counter's own first line names it
  }
  counters_[c].HitN(n, msg);
  if (name && sink_) sink_(Level::Error, runtime::LOG_PREFIX, msg());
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

namespace {
uint16_t be16At(std::span<const uint8_t> b, size_t at) {
  return uint16_t((uint16_t(b[at]) << 8) | b[at + 1]);
}
uint32_t be32At(std::span<const uint8_t> b, size_t at) {
  return (uint32_t(be16At(b, at)) << 16) | be16At(b, at + 2);
}
}  // namespace

bool TemplateScan::noteTemplates(uint16_t version, uint32_t domain, bool options,
                                 std::span<const uint8_t> body) {
  size_t at = 0;
  // Records until what is left is too short for one (padding).
  while (body.size() - at >= 4) {
    const uint16_t id = be16At(body, at);
    size_t len = 0;
    if (version == 9 && options) {
      if (body.size() - at < 6) return false;
      len = 6 + size_t(be16At(body, at + 2)) + be16At(body, at + 4);
    } else {
      const size_t count = be16At(body, at + 2);
      size_t p = at + (version == 10 && options ? 6 : 4);
      if (p > body.size()) return false;
      for (size_t i = 0; i < count; i++) {
        if (body.size() - p < 4) return false;
        const bool enterprise = version == 10 && (body[p] & 0x80) != 0;
        p += enterprise ? 8 : 4;
        if (p > body.size()) return false;
      }
      len = p - at;
      if (count == 0) {
        plain_.erase(key(version, domain, id));  // withdrawn
        at += len;
        continue;
      }
    }
    if (len > body.size() - at) return false;
    if (id < 256) return false;
    if (options) {
      plain_.erase(key(version, domain, id));
    } else {
      plain_.insert(key(version, domain, id));
    }
    at += len;
  }
  return true;
}

bool TemplateScan::Teaches(std::span<const uint8_t> d) {
  if (d.size() < 4) return true;
  const uint16_t version = be16At(d, 0);
  size_t at = 0;
  uint32_t domain = 0;
  size_t end = d.size();
  if (version == 9) {
    if (d.size() < 20) return true;
    domain = be32At(d, 16);
    at = 20;
  } else if (version == 10) {
    if (d.size() < 16) return true;
    const size_t len = be16At(d, 2);
    if (len < 16 || len > d.size()) return true;
    end = len;
    domain = be32At(d, 12);
    at = 16;
  } else {
    return true;
  }
  const uint16_t tmplSet = version == 9 ? 0 : 2, optSet = version == 9 ? 1 : 3;
  bool teaches = false;
  while (end - at >= 4) {
    const uint16_t id = be16At(d, at);
    const size_t len = be16At(d, at + 2);
    if (len < 4 || len > end - at) return true;
    std::span<const uint8_t> body = d.subspan(at + 4, len - 4);
    if (id == tmplSet || id == optSet) {
      teaches = true;
      if (!noteTemplates(version, domain, id == optSet, body)) {
        plain_.clear();  // what it defined is not known: every data set teaches until seen again
        return true;
      }
    } else if (id < 256 || !plain_.contains(key(version, domain, id))) {
      teaches = true;
    }
    at += len;
  }
  // A v9 datagram may end in padding; anything else left over is not a set.
  if (at != end && version == 10) return true;
  return teaches;
}

void IPFix::refused(uint32_t domain, uint16_t id, std::string_view kind,
                    std::vector<uint16_t> lengths) {
  uint64_t key = templateKey(domain, id);
  if (auto it = refusedLayouts_.find(key); it != refusedLayouts_.end()) {
    it->second.lengths = std::move(lengths);  // announced again: counted once
    return;
  }
  // Full: the oldest refusal still kept makes room (entries erased since are skipped).
  while (refusedLayouts_.size() >= MAX_REFUSED_LAYOUTS && !refusedOrder_.empty()) {
    auto [oldKey, oldSeq] = refusedOrder_.front();
    refusedOrder_.pop_front();
    auto old = refusedLayouts_.find(oldKey);
    if (old != refusedLayouts_.end() && old->second.seq == oldSeq) refusedLayouts_.erase(old);
  }
  // Entries erased since they were refused leave their place in the order behind: dropped when
  // they outnumber the live ones, so the order stays within twice the table.
  if (refusedOrder_.size() >= 2 * MAX_REFUSED_LAYOUTS) {
    std::erase_if(refusedOrder_, [&](const auto& e) {
      auto live = refusedLayouts_.find(e.first);
      return live == refusedLayouts_.end() || live->second.seq != e.second;
    });
  }
  uint64_t seq = ++refusedSeq_;
  refusedLayouts_.emplace(key, RefusedLayout{std::move(lengths), seq});
  refusedOrder_.emplace_back(key, seq);
  netflow::SessionLimits limits;
  hitInDomain(TEMPLATE_REFUSED, domain, 1, [&] {
    return runtime::Sprintf(
        "%s template %d of observation domain %d refused: the template store is full (at most "
        "%d templates, %d per observation domain); the records sent for it are dropped and "
        "counted",
        kind, id, domain, limits.maxTemplates, limits.maxPerSource);
  });
}

void IPFix::countRawSet(uint32_t domain, uint16_t id, std::span<const uint8_t> body) {
  auto it = refusedLayouts_.find(templateKey(domain, id));
  if (it == refusedLayouts_.end()) return;  // not yet announced: nothing is known to be lost
  size_t n = countRecords(it->second.lengths, body);
  if (n == 0) return;
  hitInDomain(NO_TEMPLATE_RECORDS, domain, static_cast<int64_t>(n), [&] {
    return runtime::Sprintf(
        "dropping %d records of template %d of observation domain %d: its template was refused "
        "(the template store is full)",
        n, id, domain);
  });
}

void IPFix::countRefusals(const netflow::Message& m) {
  auto stored = [&](uint32_t domain, uint16_t id) {
    if (templates_->GetTemplate(domain, id)) {
      refusedLayouts_.erase(templateKey(domain, id));
      return true;
    }
    return false;
  };
  auto lengthsOf = [](const auto& scope, const auto& fields) {
    std::vector<uint16_t> out;
    out.reserve(scope.size() + fields.size());
    for (const auto& f : scope) out.push_back(f.Length);
    for (const auto& f : fields) out.push_back(f.Length);
    return out;
  };
  auto scan = [&](uint32_t domain, const auto& templateSets, const auto& optionsSets,
                  const auto& dataSets, std::string_view kind, const auto& noScope) {
    for (const auto& set : templateSets) {
      for (const auto& t : set.Records) {
        if (!stored(domain, t->TemplateID))
          refused(domain, t->TemplateID, kind, lengthsOf(noScope, t->Fields));
      }
    }
    for (const auto& set : optionsSets) {
      for (const auto& t : set.Records) {
        if (!stored(domain, t->TemplateID)) {
          refused(domain, t->TemplateID, std::string(kind) + " options",
                  lengthsOf(t->ScopeFields, t->Fields));
        }
      }
    }
    if (refusedLayouts_.empty()) return;
    for (const auto& set : dataSets) {
      if (set.Records.empty()) countRawSet(domain, set.Header.ID, set.Bytes);
    }
  };
  if (m.kind == netflow::MessageKind::V9) {
    scan(m.v9.Header.SourceID, m.v9.TemplateFlowSets, m.v9.OptionsTemplateFlowSets,
         m.v9.DataFlowSets, "v9", std::vector<netflow::netflow9::FieldSpecifier>{});
  } else {
    scan(m.ipfix.Header.ObservationDomainID, m.ipfix.TemplateSets, m.ipfix.OptionsTemplateSets,
         m.ipfix.DataSets, "ipfix", std::vector<netflow::ipfix::FieldSpecifier>{});
  }
}

// ---- template tracker ----

// Templates come again and again unchanged, and the decoder then hands over the very record it
// holds (the same shared object): only a record not seen last time under its key has its text
// formatted and compared.
void IPFix::trackTemplates(const netflow::Message& m) {
  if (m.kind == netflow::MessageKind::V9) {
    uint32_t domain = m.v9.Header.SourceID;
    for (const auto& set : m.v9.TemplateFlowSets) {
      for (const auto& t : set.Records) {
        if (templateUnchanged(domain, t->TemplateID, t)) continue;
        std::string text;
        for (const auto& f : t->Fields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        addTemplate(domain, t->TemplateID, "v9", t, std::move(text));
      }
    }
    for (const auto& set : m.v9.OptionsTemplateFlowSets) {
      for (const auto& t : set.Records) {
        if (templateUnchanged(domain, t->TemplateID, t)) continue;
        std::string text = "options scope: ";
        for (const auto& f : t->ScopeFields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        text += "data: ";
        for (const auto& f : t->Fields) runtime::Appendf(text, "%d (%d), ", f.Type, f.Length);
        addTemplate(domain, t->TemplateID, "v9 options", t, std::move(text));
      }
    }
    return;
  }
  uint32_t domain = m.ipfix.Header.ObservationDomainID;
  auto spec = [](std::string& text, const netflow::ipfix::FieldSpecifier& f) {
    runtime::Appendf(text, "%d:%d (%d), ", f.EnterpriseBitSet ? f.EnterpriseNumber : 0u,
                     f.InformationElementID, f.Length);
  };
  for (const auto& set : m.ipfix.TemplateSets) {
    for (const auto& t : set.Records) {
      if (templateUnchanged(domain, t->TemplateID, t)) continue;
      std::string text;
      for (const auto& f : t->Fields) spec(text, f);
      addTemplate(domain, t->TemplateID, "ipfix", t, std::move(text));
    }
  }
  for (const auto& set : m.ipfix.OptionsTemplateSets) {
    for (const auto& t : set.Records) {
      if (templateUnchanged(domain, t->TemplateID, t)) continue;
      std::string text = "options scope: ";
      for (const auto& f : t->ScopeFields) spec(text, f);
      text += "data: ";
      for (const auto& f : t->Fields) spec(text, f);
      addTemplate(domain, t->TemplateID, "ipfix options", t, std::move(text));
    }
  }
}

bool IPFix::templateUnchanged(uint32_t domain, uint16_t id,
                              const std::shared_ptr<const void>& record) const {
  auto dit = templateTracker_.find(domain);
  if (dit == templateTracker_.end()) return false;
  auto it = dit->second.find(id);
  if (it == dit->second.end()) return false;
  // The same object: the tracker's weak reference keeps its control block, so no other record
  // can share it.
  const std::weak_ptr<const void>& seen = it->second.record;
  return !seen.owner_before(record) && !record.owner_before(seen);
}

void IPFix::addTemplate(uint32_t domain, uint16_t id, std::string_view kind,
                        const std::shared_ptr<const void>& record, std::string text) {
  auto dit = templateTracker_.find(domain);
  if (dit == templateTracker_.end()) {
    if (trackedTemplates_ >= MAX_TRACKED_TEMPLATES) return;
    dit = templateTracker_.emplace(domain, std::unordered_map<uint16_t, TrackedTemplate>{}).first;
  }
  auto& inner = dit->second;
  auto it = inner.find(id);
  std::string_view prev =
      it == inner.end() ? std::string_view() : std::string_view(it->second.text);
  if (prev == text) {
    if (it != inner.end()) it->second.record = record;
    return;
  }
  if (it == inner.end() && trackedTemplates_ >= MAX_TRACKED_TEMPLATES) return;
  // An exporter that keeps changing its templates would otherwise write a line per datagram.
  if (templateLines_ < MAX_TEMPLATE_LINES) {
    templateLines_++;
    if (sink_ && !quiet_) {
      if (!prev.empty()) {
        sink_(Level::Warn, runtime::LOG_PREFIX,
              runtime::Sprintf(
                  "received modified %s template for observation domain id %d, template id %d:  %s",
                  kind, domain, id, text));
      } else {
        sink_(Level::Info, runtime::LOG_PREFIX,
              runtime::Sprintf(
                  "received new %s template for observation domain id %d, template id %d:  %s",
                  kind, domain, id, text));
      }
    }
  } else {
    hit(TEMPLATE_LINES_DROPPED, [] {
      return runtime::Sprintf("more than %d template lines written; further ones are counted only",
                              MAX_TEMPLATE_LINES);
    });
  }
  if (it == inner.end()) {
    inner.emplace(id, TrackedTemplate{record, std::move(text)});
    trackedTemplates_++;
  } else {
    it->second = TrackedTemplate{record, std::move(text)};
  }
}

// ---- application table ----

bool IPFix::convertAppId(const Field& f, uint32_t* id) {
  if (f.value.kind == ValueKind::Bytes) {
    auto b = f.value.bytes;
    if (b.size() > 4) {
      hit(BAD_FIELD_TYPE, [&] {
        return runtime::Sprintf(
            "ipfix parser returned unexpected octetArray length for field APPLICATION_ID: "
            "expected 4 or fewer bytes, but got %d: %v",
            b.size(), std::vector<uint8_t>(b.begin(), b.end()));
      });
      return false;
    }
    uint32_t v = 0;
    for (uint8_t c : b) v = (v << 8) | c;
    *id = v;
    return true;
  }
  hit(BAD_FIELD_TYPE, [&] {
    return runtime::Sprintf(
        "ipfix parser returned unexpected type for field APPLICATION_ID: expected octetArray, "
        "but got %s (%s): %v",
        ValueKindName(f.value.kind), valueText(f.value),
        std::vector<uint8_t>(f.value.bytes.begin(), f.value.bytes.end()));
  });
  return false;
}

void IPFix::getStringValue(const Field& f, std::string_view name, std::string* out) {
  if (f.value.kind != ValueKind::Text) {
    hit(BAD_FIELD_TYPE, [&] {
      return runtime::Sprintf(
          "ipfix parser returned unexpected type for field %s: expected string, but got %s (%s): "
          "%v",
          name, ValueKindName(f.value.kind), valueText(f.value),
          std::vector<uint8_t>(f.value.bytes.begin(), f.value.bytes.end()));
    });
    out->clear();
    return;
  }
  std::string_view s = trimNul(f.value.text());
  if (s.size() > MAX_APP_TEXT) {
    size_t n = MAX_APP_TEXT;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;  // whole characters
    s = s.substr(0, n);
  }
  out->assign(s);
}

void IPFix::saveIpfixOptionsData(std::span<const Field> scope, std::span<const Field> fields) {
  if (scope.size() != 1 || !scope[0].translated || scope[0].enterprise != 0 ||
      scope[0].id != APPLICATION_ID) {
    return;
  }
  uint32_t id = 0;
  if (!convertAppId(scope[0], &id)) return;
  NbarApp app;
  if (const NbarApp* old = optionsTracker_.Find(id)) app = *old;
  for (const Field& f : fields) {
    if (!f.translated) continue;
    for (const auto& row : NBAR_APP_ROWS) {
      if (row.enterprise == f.enterprise && row.element == f.id) {
        getStringValue(f, row.name, &(app.*row.member));
        break;
      }
    }
  }
  if (NbarApp* e = optionsTracker_.Entry(id)) *e = std::move(app);
}

void IPFix::saveV9OptionsData(std::span<const Field> scope, std::span<const Field> fields) {
  uint32_t id = 0;
  bool ok = false;
  for (const Field& f : scope) {
    if (f.translated && f.id == APPLICATION_ID) {
      ok = convertAppId(f, &id);
      break;
    }
  }
  if (!ok) {
    for (const Field& f : fields) {
      if (f.translated && f.id == APPLICATION_ID) {
        ok = convertAppId(f, &id);
        break;
      }
    }
  }
  if (!ok) return;
  NbarApp app;
  if (const NbarApp* old = optionsTracker_.Find(id)) app = *old;
  for (const Field& f : fields) {
    if (f.translated && f.id == APPLICATION_NAME) {
      getStringValue(f, "APPLICATION_NAME", &app.appName);
    }
  }
  if (NbarApp* e = optionsTracker_.Entry(id)) *e = std::move(app);
}

// ---- data records ----

IPFix::Custom* IPFix::customSlot(uint32_t column) {
  for (size_t i = 0; i < nCustoms_; i++) {
    if (customs_[i].column == column) return &customs_[i];
  }
  if (nCustoms_ == customs_.size()) customs_.emplace_back();
  Custom* c = &customs_[nCustoms_++];
  c->column = column;
  return c;
}

bool IPFix::valToCustom(const Field& f, std::string_view name, Custom* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto& v = f.value;
  out->u = 0;
  out->str.clear();
  out->addr.fill(0);
  switch (v.kind) {
    case ValueKind::Bytes:
      out->cType = 0;
      out->str = "0x";
      for (uint8_t b : v.bytes) {
        out->str.push_back(HEX[b >> 4]);
        out->str.push_back(HEX[b & 15]);
      }
      return true;
    case ValueKind::Uint8:
      out->cType = 4;
      out->u = v.u & 0xFF;
      return true;
    case ValueKind::Uint16:
      out->cType = 3;
      out->u = v.u & 0xFFFF;
      return true;
    case ValueKind::Uint32:
      out->cType = 2;
      out->u = v.u & 0xFFFFFFFFu;
      return true;
    case ValueKind::Uint64:
      out->cType = 1;
      out->u = v.u;
      return true;
    case ValueKind::IP: {
      out->cType = 5;
      auto b = v.bytes;
      static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (b.size() == 4) {
        out->addr[0] = 4;
        std::memcpy(&out->addr[1], b.data(), 4);
      } else if (b.size() == 16 && std::memcmp(b.data(), MAPPED, 12) == 0) {
        out->addr[0] = 4;
        std::memcpy(&out->addr[1], b.data() + 12, 4);
      } else {
        out->addr[0] = 6;
        std::memcpy(&out->addr[1], b.data(), b.size() < 16 ? b.size() : 16);
      }
      return true;
    }
    case ValueKind::Text: {
      out->cType = 0;
      for (char c : trimNul(v.text())) {
        if (static_cast<unsigned char>(c) < 0x80) out->str.push_back(c);
      }
      return true;
    }
    default:
      hit(BAD_FIELD_TYPE, [&] {
        std::string n =
            name.empty() ? runtime::Sprintf("%d:%d", f.enterprise, f.id) : std::string(name);
        return runtime::Sprintf("ipfix parser returned unexpected type for field %s: %s (%s): %v",
                                n, ValueKindName(v.kind), valueText(v), datagramText());
      });
      return false;
  }
}

void IPFix::updateSrSidPath(const Field& f, uint32_t column) {
  if (f.value.kind != ValueKind::Bytes || f.value.bytes.size() != 3) return;
  auto b = f.value.bytes;
  uint32_t label = ((uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2]) >> 4;
  if (label == 0) return;
  Custom* c = customSlot(column);
  if (c->cType != 0) c->str.clear();
  c->cType = 0;
  c->u = 0;
  if (!c->str.empty()) c->str.push_back(' ');
  runtime::Appendf(c->str, "%d", label);
}

void IPFix::updateExtensibleColumns(const Field& f, const PlanStep& s, RecordState& st) {
  if (!s.ext) return;
  if (s.ext->empty()) {
    // No column for the element: an application id may still name columns of its own.
    if (s.enterprise == 0 && s.id == APPLICATION_ID) {
      uint32_t id = 0;
      if (convertAppId(f, &id)) {
        if (const NbarApp* app = optionsTracker_.Find(id)) {
          for (size_t i = 0; i < NBAR_APP_ROWS.size(); i++) {
            if (appColumns_[i] == 0) continue;
            Custom* c = customSlot(appColumns_[i]);
            c->cType = 0;
            c->u = 0;
            c->str = (*app).*NBAR_APP_ROWS[i].member;
          }
          st.customFieldSet = true;
          return;
        }
      }
    }
    hit(UNMAPPED_FIELD, [&] {
      return runtime::Sprintf("ipfix parser has no value for %d:%d", s.enterprise, s.id);
    });
    return;
  }
  Custom tmp;
  for (const auto& col : *s.ext) {
    Field g = f;
    if (col.Bitfield && f.value.kind == ValueKind::Bytes) {
      g.value.kind = ValueKind::Uint32;
      g.value.u = ExtractBytesToUint32(f.value.bytes, col.Low, col.High);
    }
    if (!valToCustom(g, "", &tmp)) continue;
    if (tmp.cType == 3 || tmp.cType == 4) tmp.cType = 2;
    Custom* c = customSlot(col.ColumnId);
    c->cType = tmp.cType;
    c->u = tmp.u;
    c->str.swap(tmp.str);
    c->addr = tmp.addr;
    st.customFieldSet = true;
  }
}

bool IPFix::setField(const Field& f, const PlanStep& s, record::FLX& r, RecordState& st) {
  const auto& v = f.value;
  if (s.want != ValueKind::None) {
    bool ok = v.kind == s.want;
    if (ok && s.want == ValueKind::IP) ok = v.bytes.size() >= 4;
    if (ok && s.want == ValueKind::HardwareAddr) ok = v.bytes.size() >= 6;
    if (!ok) {
      hit(BAD_FIELD_TYPE, [&] {
        std::string_view want = s.want == ValueKind::IP             ? "net.IP"
                                : s.want == ValueKind::HardwareAddr ? "net.HardwareAddr"
                                                                    : ValueKindName(s.want);
        return runtime::Sprintf(
            "ipfix parser returned unexpected type for field %s: expected %s, but got %s (%s): %v",
            s.name, want, ValueKindName(v.kind), valueText(v), datagramText());
      });
      return false;
    }
  }
  auto mac = [&] {
    uint64_t m = 0;
    for (size_t i = 0; i < 6; i++) m = (m << 8) | v.bytes[i];
    return m;
  };
  switch (s.act) {
    case Act::Skip:
    case Act::Unmapped:  // compiled plans only
      return true;
    case Act::InBytes:
      r.SetInBytes(v.u);
      st.inBytesSet = true;
      return true;
    case Act::InPkts:
      r.SetInPkts(v.u);
      return true;
    case Act::Protocol:
      r.SetProtocol(uint32_t(v.u));
      return true;
    case Act::Tos:
      r.SetTos(uint32_t(v.u));
      if (dscpFound_) {
        if (auto d = TosToDscp(uint32_t(v.u))) {
          Custom* c = customSlot(dscpColumn_);
          c->cType = 2;
          c->u = *d;
          c->str.clear();
        }
      }
      return true;
    case Act::TcpFlags:
      r.SetTcpFlags(uint32_t(v.u));
      return true;
    case Act::L4SrcPort:
      r.SetL4SrcPort(uint32_t(v.u));
      return true;
    case Act::Ipv4Src:
      r.SetIpv4SrcAddr(be32(v.bytes.data()));
      st.srcAddrSet = true;
      return true;
    case Act::Ipv4SrcMask:
    case Act::Ipv4DstMask: {
      bool src = s.act == Act::Ipv4SrcMask;
      if (v.u > 32) {
        hit(BAD_MASK, [&] {
          return runtime::Sprintf(
              "ipfix parser returned unexpected value for field %s: must be [0-32], but got %v: "
              "%v",
              src ? "IPV4_SRC_MASK" : "IPV4_DST_MASK", v.u, datagramText());
        });
        return false;
      }
      // The prefix is cut once the whole record is read, wherever the address stands.
      (src ? st.srcMask : st.dstMask) = int(v.u);
      return true;
    }
    case Act::InputPort:
      r.SetInputPort(uint32_t(v.u));
      return true;
    case Act::L4DstPort:
      r.SetL4DstPort(uint32_t(v.u));
      return true;
    case Act::Ipv4Dst:
      r.SetIpv4DstAddr(be32(v.bytes.data()));
      st.dstAddrSet = true;
      return true;
    case Act::OutputPort:
      r.SetOutputPort(uint32_t(v.u));
      return true;
    case Act::NextHop:
      r.SetIpv4NextHop(be32(v.bytes.data()));
      return true;
    case Act::SrcAs:
      r.SetSrcAs(uint32_t(v.u));
      return true;
    case Act::DstAs:
      r.SetDstAs(uint32_t(v.u));
      return true;
    case Act::Ipv6Src:
      r.SetIpv6SrcAddr(v.bytes);
      st.srcAddrSet = true;
      return true;
    case Act::Ipv6Dst:
      r.SetIpv6DstAddr(v.bytes);
      st.dstAddrSet = true;
      return true;
    case Act::IcmpType:
      st.icmpType = uint32_t(v.u);
      return true;
    case Act::SrcMac:
      r.SetSrcEthMac(mac());
      return true;
    case Act::FlowDir:
      st.flowDir = int(v.u);
      return true;
    case Act::Mpls:
      if (sidFound_) updateSrSidPath(f, sidColumn_);
      updateExtensibleColumns(f, s, st);
      return true;
    case Act::DstMac:
      r.SetDstEthMac(mac());
      return true;
    case Act::Named: {
      Custom tmp;
      if (valToCustom(f, s.name, &tmp)) {
        Custom* c = customSlot(s.column);
        c->cType = tmp.cType;
        c->u = tmp.u;
        c->str.swap(tmp.str);
        c->addr = tmp.addr;
      }
      return true;
    }
    case Act::Extensible:
      updateExtensibleColumns(f, s, st);
      return true;
  }
  return true;
}

bool IPFix::decodeRecord(const Plan& plan, std::span<const Field> fields, record::FLX& r) {
  if (plan.steps.size() != fields.size()) return false;
  if (!r.IsValid()) return false;
  RecordState st;
  nCustoms_ = 0;
  for (size_t i = 0; i < fields.size(); i++) {
    const Field& f = fields[i];
    if (!f.translated) continue;
    if (!setField(f, plan.steps[i], r, st)) return false;
  }
  return finishRecord(r, st);
}

namespace {

inline uint64_t readBe(const uint8_t* p, size_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (uint64_t(p[0]) << 8) | p[1];
    case 4:
      return be32(p);
    case 8:
      return (uint64_t(be32(p)) << 32) | be32(p + 4);
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
      return v;
    }
  }
}

uint64_t readMac(const uint8_t* p) {
  uint64_t m = 0;
  for (size_t i = 0; i < 6; i++) m = (m << 8) | p[i];
  return m;
}

}  // namespace

// What setField does for each step, from the record's bytes.
bool IPFix::decodeCompiled(const Plan& plan, const uint8_t* rec, record::FLX& r) {
  if (!r.FullData()) return false;
  uint8_t* d = r.DataPtr();
  auto store32 = [d](uint16_t at, uint32_t v) { std::memcpy(d + at, &v, 4); };
  auto store64 = [d](uint16_t at, uint64_t v) { std::memcpy(d + at, &v, 8); };
  RecordState st;
  st.srcAddrSet = plan.setsSrc;
  st.dstAddrSet = plan.setsDst;
  st.inBytesSet = plan.setsBytes;
  nCustoms_ = 0;
  if (plan.grouped) {
    for (const PlainStore& s : plan.plain[P32Byte]) store32(s.dst, rec[s.off]);
    for (const PlainStore& s : plan.plain[P32Be2]) {
      store32(s.dst, (uint32_t(rec[s.off]) << 8) | rec[s.off + 1]);
    }
    for (const PlainStore& s : plan.plain[P32Be4]) store32(s.dst, be32(rec + s.off));
    for (const PlainStore& s : plan.plain[P64Be4]) store64(s.dst, be32(rec + s.off));
    for (const PlainStore& s : plan.plain[P64Be8]) {
      store64(s.dst, (uint64_t(be32(rec + s.off)) << 32) | be32(rec + s.off + 4));
    }
  }
  for (const FastStep& s : plan.grouped ? plan.rest : plan.fast) {
    const uint8_t* p = rec + s.off;
    auto value = [&] { return s.firstByte ? uint64_t{p[0]} : readBe(p, s.len); };
    switch (s.op) {
      case Op::U32Byte:
        store32(s.dst, p[0]);
        break;
      case Op::U32Be2:
        store32(s.dst, (uint32_t(p[0]) << 8) | p[1]);
        break;
      case Op::U32Be4:
        store32(s.dst, be32(p));
        break;
      case Op::U32BeN:
        store32(s.dst, uint32_t(readBe(p, s.len)));
        break;
      case Op::U64Byte:
        store64(s.dst, p[0]);
        break;
      case Op::U64Be4:
        store64(s.dst, be32(p));
        break;
      case Op::U64Be8:
        store64(s.dst, (uint64_t(be32(p)) << 32) | be32(p + 4));
        break;
      case Op::U64BeN:
        store64(s.dst, readBe(p, s.len));
        break;
      case Op::Tos: {
        const uint32_t tos = uint32_t(value());
        r.SetTos(tos);
        if (auto dscp = TosToDscp(tos)) {
          Custom* c = customSlot(dscpColumn_);
          c->cType = 2;
          c->u = *dscp;
          c->str.clear();
        }
        break;
      }
      case Op::SrcMask:
      case Op::DstMask: {
        const bool src = s.op == Op::SrcMask;
        const uint64_t u = value();
        if (u > 32) {
          hit(BAD_MASK, [&] {
            return runtime::Sprintf(
                "ipfix parser returned unexpected value for field %s: must be [0-32], but got %v: "
                "%v",
                src ? "IPV4_SRC_MASK" : "IPV4_DST_MASK", u, datagramText());
          });
          return false;
        }
        (src ? st.srcMask : st.dstMask) = int(u);
        break;
      }
      case Op::IcmpType:
        st.icmpType = uint32_t(value());
        break;
      case Op::FlowDir:
        st.flowDir = int(value());
        break;
      case Op::Ipv6Src:
        r.SetIpv6SrcAddr({p, s.len});
        break;
      case Op::Ipv6Dst:
        r.SetIpv6DstAddr({p, s.len});
        break;
      case Op::SrcMac:
        r.SetSrcEthMac(readMac(p));
        break;
      case Op::DstMac:
        r.SetDstEthMac(readMac(p));
        break;
      case Op::Unmapped:
        hit(UNMAPPED_FIELD, [&] {
          return runtime::Sprintf("ipfix parser has no value for %d:%d", s.enterprise, s.id);
        });
        break;
    }
  }
  return finishRecord(r, st);
}

bool IPFix::finishRecord(record::FLX& r, RecordState& st) {
  if (!st.srcAddrSet || !st.dstAddrSet) return false;
  if (!st.inBytesSet && !st.customFieldSet) {
    hit(MISSING_BYTES, [&] {
      return runtime::Sprintf(
          "ipfix parser received a flow record without IN_BYTES set, and without a custom field "
          "set: %v",
          datagramText());
    });
    return false;
  }
  if (st.srcMask >= 0) {
    r.SetSrcRouteLength(uint8_t(st.srcMask));
    r.SetSrcRoutePrefix(r.Ipv4SrcAddr() & prefixMask(st.srcMask));
  }
  if (st.dstMask >= 0) {
    r.SetDstRouteLength(uint8_t(st.dstMask));
    r.SetDstRoutePrefix(r.Ipv4DstAddr() & prefixMask(st.dstMask));
  }
  fixup(r, st);
  return true;
}

void IPFix::fixup(record::FLX& r, RecordState& st) {
  if (r.Protocol() == 1 && st.icmpType != 0) r.SetL4SrcPort(st.icmpType);
  if (!st.inBytesSet) {
    for (uint32_t col : initiatorOctetColumns_) {
      for (size_t i = 0; i < nCustoms_; i++) {
        if (customs_[i].column == col) r.SetInBytes(customs_[i].cType == 1 ? customs_[i].u : 0);
      }
    }
  }
  if (st.flowDir == 1) {
    r.SetOutPkts(r.InPkts());
    r.SetInPkts(0);
    r.SetOutBytes(r.InBytes());
    r.SetInBytes(0);
  }
  // Only entries with a real column are sent: a column id of 0 names nothing.
  uint32_t n = 0;
  for (size_t i = 0; i < nCustoms_; i++) n += customs_[i].column != 0;
  if (n > 0) {
    record::Custom_List list = record::NewCustomList(r.Seg(), n);
    uint32_t k = 0;
    for (size_t i = 0; i < nCustoms_; i++) {
      const Custom& c = customs_[i];
      if (c.column == 0) continue;
      record::Custom e = list.At(k++);
      e.SetId(c.column);
      auto val = e.Value();
      switch (c.cType) {
        case 0:
          val.SetStrVal(c.str);
          break;
        case 1:
          val.SetUint64Val(c.u);
          break;
        case 2:
          val.SetUint32Val(uint32_t(c.u));
          break;
        case 3:
          val.SetUint16Val(uint16_t(c.u));
          break;
        case 4:
          val.SetUint8Val(uint8_t(c.u));
          break;
        default:
          val.SetAddrVal(c.addr);
          break;
      }
    }
    r.SetCustom(list);
  }
  r.SetSampleRate(0);
}

}  // namespace flx::flow
