#include <algorithm>

#include "flow/ipfix_plan.h"

namespace flx::flow {

using netflow::translate::ValueKind;

namespace {

// What every record of a compiled plan sets.
struct Sets {
  bool src = false, dst = false, bytes = false;
};

// The step of a field that feeds an FLX field: false when its kind, conversion or length is not
// one a step reads.
bool numberOrAddressStep(const PlanStep& s, const netflow::FieldPlan& fp, bool dscpFound,
                         FastStep& f, Sets& sets) {
  using netflow::translate::Conv;
  using record::FLX;
  // The kind DecodeRecord gives the field: none for an unknown element.
  const ValueKind kind = fp.entry ? fp.conv.kind : ValueKind::None;
  if (kind != s.want || fp.length > 255) return false;
  if (s.want == ValueKind::IP) {
    if (fp.conv.conv != Conv::IP || fp.length < 4) return false;
  } else if (s.want == ValueKind::HardwareAddr) {
    if (fp.conv.conv != Conv::Mac || fp.length < 6) return false;
  } else if (fp.conv.conv == Conv::U8) {
    if (fp.length < 1) return false;
    f.firstByte = true;
  } else if (fp.conv.conv != Conv::UBe || fp.length < 1 || fp.length > 8) {
    return false;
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
      sets.bytes = true;
      break;
    case Act::InPkts:
      number(FLX::InPktsOffset, true);
      break;
    case Act::Protocol:
      number(FLX::ProtocolOffset, false);
      break;
    case Act::Tos:
      number(FLX::TosOffset, false);
      if (dscpFound) f.op = Op::Tos;
      break;
    case Act::TcpFlags:
      number(FLX::TcpFlagsOffset, false);
      break;
    case Act::L4SrcPort:
      number(FLX::L4SrcPortOffset, false);
      break;
    case Act::Ipv4Src:
      address(FLX::Ipv4SrcAddrOffset);
      sets.src = true;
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
      sets.dst = true;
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
      sets.src = true;
      break;
    case Act::Ipv6Dst:
      f.op = Op::Ipv6Dst;
      sets.dst = true;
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
      return false;
  }
  return true;
}

// The plain stores by kind and the other steps in field order, when no two stores write the same
// FLX field (so that their order does not matter).
void groupSteps(const std::vector<FastStep>& fast, IPFix::Plan& plan) {
  using record::FLX;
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
}

}  // namespace

// Compiles the plan of a fixed-size template when each of its fields either feeds an FLX field
// from bytes of a known conversion, or does nothing, or only counts itself as unmapped. Anything
// else (a kind that would be refused, custom and extensible columns, application ids) keeps the
// plan on decoded fields, whose errors name the value.
void IPFix::compile(const netflow::Layout& layout, Plan& plan) const {
  std::vector<FastStep> fast;
  Sets sets;
  uint64_t off = 0;
  for (size_t i = 0; i < plan.steps.size(); i++) {
    const PlanStep& s = plan.steps[i];
    const netflow::FieldPlan& fp = layout.plans[i];
    const uint64_t at = off;
    off += fp.length;
    if (at > 0xFFFF) return;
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
        if (!numberOrAddressStep(s, fp, dscpFound_, f, sets)) return;
        fast.push_back(f);
    }
  }
  groupSteps(fast, plan);
  plan.fast = std::move(fast);
  plan.setsSrc = sets.src;
  plan.setsDst = sets.dst;
  plan.setsBytes = sets.bytes;
  plan.compiled = true;
}

}  // namespace flx::flow
