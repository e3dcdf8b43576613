#include "flow/ipfix_plan.h"

namespace flx::flow {

using netflow::Field;
using netflow::translate::ValueKind;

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

}  // namespace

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

}  // namespace flx::flow
