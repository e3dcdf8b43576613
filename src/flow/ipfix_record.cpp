#include "flow/ipfix_plan.h"

namespace flx::flow {

using ipfixdetail::be32;
using ipfixdetail::readMac;
using ipfixdetail::trimNul;
using ipfixdetail::valueText;
using netflow::Field;
using netflow::translate::ValueKind;
using netflow::translate::ValueKindName;

// The bits [low, high) of the first 8 bytes (bit 0 the top bit of the first byte).
uint32_t ExtractBytesToUint32(std::span<const uint8_t> b, uint8_t low, uint8_t high) {
  if (high <= low || high - low > 32 || high > 64) return 0;
  uint64_t w = 0;
  for (size_t i = 0; i < 8; i++) w = (w << 8) | (i < b.size() ? b[i] : 0);
  w <<= low;
  w >>= low;
  return uint32_t(w >> (64 - high));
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
    putCustom(col.ColumnId, tmp);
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
      if (dscpFound_) setDscp(uint32_t(v.u));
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
      if (!maskInRange(src, v.u)) return false;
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
      r.SetSrcEthMac(readMac(v.bytes.data()));
      return true;
    case Act::FlowDir:
      st.flowDir = int(v.u);
      return true;
    case Act::Mpls:
      if (sidFound_) updateSrSidPath(f, sidColumn_);
      updateExtensibleColumns(f, s, st);
      return true;
    case Act::DstMac:
      r.SetDstEthMac(readMac(v.bytes.data()));
      return true;
    case Act::Named: {
      Custom tmp;
      if (valToCustom(f, s.name, &tmp)) putCustom(s.column, tmp);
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
        setDscp(tos);
        break;
      }
      case Op::SrcMask:
      case Op::DstMask: {
        const bool src = s.op == Op::SrcMask;
        const uint64_t u = value();
        if (!maskInRange(src, u)) return false;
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

bool IPFix::missingAddresses() {
  hit(MISSING_ADDRESSES, [&] {
    const uint64_t key = converting_ ? converting_->key : 0;
    return runtime::Sprintf(
        "ipfix parser received a flow record without an IPv4 or IPv6 source and destination "
        "address (template %d of observation domain %d): such records are dropped",
        uint16_t(key), uint32_t(key >> 16));
  });
  return false;
}

bool IPFix::finishRecord(record::FLX& r, RecordState& st) {
  if (!st.srcAddrSet || !st.dstAddrSet) return missingAddresses();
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
    r.SetSrcRoutePrefix(r.Ipv4SrcAddr() & PrefixMask4(uint32_t(st.srcMask)));
  }
  if (st.dstMask >= 0) {
    r.SetDstRouteLength(uint8_t(st.dstMask));
    r.SetDstRoutePrefix(r.Ipv4DstAddr() & PrefixMask4(uint32_t(st.dstMask)));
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
