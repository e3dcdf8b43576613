// The conversion plans of the v9/IPFIX adaptor, shared by the files that build and run them:
// what each template field does to the record (a plan over decoded fields), the steps a
// fixed-size template is compiled to (read from the record's bytes), the state a record collects
// on the way, and the byte and text helpers both kinds of plan use.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flow/dscp.h"
#include "flow/ipfix_adaptor.h"
#include "runtime/format.h"

namespace flx::flow {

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
  // The kind a fixed field takes.
  netflow::translate::ValueKind want = netflow::translate::ValueKind::None;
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

namespace ipfixdetail {

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline std::string valueText(const netflow::translate::Value& v) {
  return EscapeText(netflow::translate::ValueString(v));
}

inline std::string_view trimNul(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

inline uint64_t readMac(const uint8_t* p) {
  uint64_t m = 0;
  for (size_t i = 0; i < 6; i++) m = (m << 8) | p[i];
  return m;
}

}  // namespace ipfixdetail

// The custom values of the record being built: the slot of a column (the first nCustoms_ are
// this record's; a new column takes the next one).
inline IPFix::Custom* IPFix::customSlot(uint32_t column) {
  for (size_t i = 0; i < nCustoms_; i++) {
    if (customs_[i].column == column) return &customs_[i];
  }
  if (nCustoms_ == customs_.size()) customs_.emplace_back();
  Custom* c = &customs_[nCustoms_++];
  c->column = column;
  return c;
}

// A converted value into its column (the value's text is moved, not copied).
inline void IPFix::putCustom(uint32_t column, Custom& value) {
  Custom* c = customSlot(column);
  c->cType = value.cType;
  c->u = value.u;
  c->str.swap(value.str);
  c->addr = value.addr;
}

// The dscp column of a ToS value that yields one.
inline void IPFix::setDscp(uint32_t tos) {
  if (auto d = TosToDscp(tos)) {
    Custom* c = customSlot(dscpColumn_);
    c->cType = 2;
    c->u = *d;
    c->str.clear();
  }
}

// False (counted) for a prefix length past 32.
inline bool IPFix::maskInRange(bool src, uint64_t len) {
  if (len <= 32) return true;
  hit(BAD_MASK, [&] {
    return runtime::Sprintf(
        "ipfix parser returned unexpected value for field %s: must be [0-32], but got %v: %v",
        src ? "IPV4_SRC_MASK" : "IPV4_DST_MASK", len, datagramText());
  });
  return false;
}

}  // namespace flx::flow
