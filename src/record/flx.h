// The flow record (FLX), its custom columns (Custom, CustomValue) and the batch root
// (PackedFLX), as handles over a Message. The layout is the one flx.capnp declares; the offsets
// below are checked against the generated schema by the tests.
//
// Handles are small values (segment, offset, section sizes) and never own memory. Reads never
// fail: a field outside the stored struct reads as zero, false or empty. Writes outside the
// stored struct are skipped; Text and Data setters allocate their bytes in the record's segment.
// Views returned by the *Bytes and Data getters point into the segment and stay valid until the
// next allocation in that segment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/message.h"

namespace flx::record {

// Scalar fields: SCALAR(type, Getter, schema name, byte offset);
// Bool fields: BOOL(Getter, schema name, bit number); pointer fields: TEXT/DATA/LIST(Getter,
// schema name, pointer slot). In schema order.
#define FLX_RECORD_FIELDS(SCALAR, BOOL, TEXT, DATA, LIST)    \
  SCALAR(int64_t, TimestampNano, timestampNano, 0)           \
  SCALAR(uint32_t, DstAs, dstAs, 8)                          \
  SCALAR(uint32_t, DstGeo, dstGeo, 12)                       \
  SCALAR(uint32_t, DstMac, dstMac, 16)                       \
  SCALAR(uint32_t, HeaderLen, headerLen, 20)                 \
  SCALAR(uint64_t, InBytes, inBytes, 24)                     \
  SCALAR(uint64_t, InPkts, inPkts, 32)                       \
  SCALAR(uint32_t, InputPort, inputPort, 40)                 \
  SCALAR(uint32_t, IpSize, ipSize, 44)                       \
  SCALAR(uint32_t, Ipv4DstAddr, ipv4DstAddr, 48)             \
  SCALAR(uint32_t, Ipv4SrcAddr, ipv4SrcAddr, 52)             \
  SCALAR(uint32_t, L4DstPort, l4DstPort, 56)                 \
  SCALAR(uint32_t, L4SrcPort, l4SrcPort, 60)                 \
  SCALAR(uint32_t, OutputPort, outputPort, 64)               \
  SCALAR(uint32_t, Protocol, protocol, 68)                   \
  SCALAR(uint32_t, SampledPacketSize, sampledPacketSize, 72) \
  SCALAR(uint32_t, SrcAs, srcAs, 76)                         \
  SCALAR(uint32_t, SrcGeo, srcGeo, 80)                       \
  SCALAR(uint32_t, SrcMac, srcMac, 84)                       \
  SCALAR(uint32_t, TcpFlags, tcpFlags, 88)                   \
  SCALAR(uint32_t, Tos, tos, 92)                             \
  SCALAR(uint32_t, VlanIn, vlanIn, 96)                       \
  SCALAR(uint32_t, VlanOut, vlanOut, 100)                    \
  SCALAR(uint32_t, Ipv4NextHop, ipv4NextHop, 104)            \
  SCALAR(uint32_t, MplsType, mplsType, 108)                  \
  SCALAR(uint64_t, OutBytes, outBytes, 112)                  \
  SCALAR(uint64_t, OutPkts, outPkts, 120)                    \
  SCALAR(uint32_t, TcpRetransmit, tcpRetransmit, 128)        \
  TEXT(SrcFlowTags, srcFlowTags, 0)                          \
  TEXT(DstFlowTags, dstFlowTags, 1)                          \
  SCALAR(uint32_t, SampleRate, sampleRate, 132)              \
  SCALAR(uint32_t, DeviceId, deviceId, 136)                  \
  TEXT(FlowTags, flowTags, 2)                                \
  SCALAR(int64_t, Timestamp, timestamp, 144)                 \
  TEXT(DstBgpAsPath, dstBgpAsPath, 3)                        \
  TEXT(DstBgpCommunity, dstBgpCommunity, 4)                  \
  TEXT(SrcBgpAsPath, srcBgpAsPath, 5)                        \
  TEXT(SrcBgpCommunity, srcBgpCommunity, 6)                  \
  SCALAR(uint32_t, SrcNextHopAs, srcNextHopAs, 140)          \
  SCALAR(uint32_t, DstNextHopAs, dstNextHopAs, 152)          \
  SCALAR(uint32_t, SrcGeoRegion, srcGeoRegion, 156)          \
  SCALAR(uint32_t, DstGeoRegion, dstGeoRegion, 160)          \
  SCALAR(uint32_t, SrcGeoCity, srcGeoCity, 164)              \
  SCALAR(uint32_t, DstGeoCity, dstGeoCity, 168)              \
  BOOL(Big, big, 1376)                                       \
  BOOL(SampleAdj, sampleAdj, 1377)                           \
  SCALAR(uint32_t, Ipv4DstNextHop, ipv4DstNextHop, 176)      \
  SCALAR(uint32_t, Ipv4SrcNextHop, ipv4SrcNextHop, 180)      \
  SCALAR(uint32_t, SrcRoutePrefix, srcRoutePrefix, 184)      \
  SCALAR(uint32_t, DstRoutePrefix, dstRoutePrefix, 188)      \
  SCALAR(uint8_t, SrcRouteLength, srcRouteLength, 173)       \
  SCALAR(uint8_t, DstRouteLength, dstRouteLength, 174)       \
  SCALAR(uint32_t, SrcSecondAsn, srcSecondAsn, 192)          \
  SCALAR(uint32_t, DstSecondAsn, dstSecondAsn, 196)          \
  SCALAR(uint32_t, SrcThirdAsn, srcThirdAsn, 200)            \
  SCALAR(uint32_t, DstThirdAsn, dstThirdAsn, 204)            \
  DATA(Ipv6DstAddr, ipv6DstAddr, 7)                          \
  DATA(Ipv6SrcAddr, ipv6SrcAddr, 8)                          \
  SCALAR(uint64_t, SrcEthMac, srcEthMac, 208)                \
  SCALAR(uint64_t, DstEthMac, dstEthMac, 216)                \
  LIST(Custom, custom, 9)                                    \
  DATA(Ipv6SrcNextHop, ipv6SrcNextHop, 10)                   \
  DATA(Ipv6DstNextHop, ipv6DstNextHop, 11)                   \
  DATA(Ipv6SrcRoutePrefix, ipv6SrcRoutePrefix, 12)           \
  DATA(Ipv6DstRoutePrefix, ipv6DstRoutePrefix, 13)           \
  BOOL(IsMetric, isMetric, 1378)

// Sizes of the structs as this schema declares them.
inline constexpr uint16_t FLX_DATA_WORDS = 28;
inline constexpr uint16_t FLX_POINTERS = 14;
inline constexpr uint16_t CUSTOM_DATA_WORDS = 3;
inline constexpr uint16_t CUSTOM_POINTERS = 1;

using Bytes = std::span<const uint8_t>;

// What every struct handle holds: where the struct is and how large it is as stored.
class StructHandle {
 public:
  StructHandle() = default;
  StructHandle(Segment* seg, uint32_t dataOff, uint32_t dataBytes, uint16_t ptrCount)
      : seg_(seg), data_(dataOff), dataBytes_(seg ? dataBytes : 0), ptrCount_(seg ? ptrCount : 0) {}

  // False for the empty handle (reads zero, writes nothing).
  bool IsValid() const { return seg_ != nullptr; }
  Segment* Seg() const { return seg_; }
  uint32_t DataOffset() const { return data_; }
  uint32_t DataBytes() const { return dataBytes_; }
  uint16_t PointerCount() const { return ptrCount_; }

 protected:
  template <typename T>
  T get(uint32_t off) const {
    if (off + sizeof(T) > dataBytes_) return T{};
    T v;
    std::memcpy(&v, seg_->bytes() + data_ + off, sizeof(T));
    return v;
  }
  template <typename T>
  void set(uint32_t off, T v) {
    if (off + sizeof(T) > dataBytes_) return;
    std::memcpy(seg_->bytes() + data_ + off, &v, sizeof(T));
  }
  bool getBit(uint32_t bit) const {
    if (bit >= dataBytes_ * 8) return false;
    return (seg_->bytes()[data_ + bit / 8] >> (bit % 8)) & 1;
  }
  void setBit(uint32_t bit, bool v) {
    if (bit >= dataBytes_ * 8) return;
    uint8_t& b = seg_->bytes()[data_ + bit / 8];
    b = v ? uint8_t(b | (1u << (bit % 8))) : uint8_t(b & ~(1u << (bit % 8)));
  }
  uint32_t ptrLoc(uint16_t slot) const { return data_ + dataBytes_ + 8u * slot; }
  wire::Object ptr(uint16_t slot) const {
    if (slot >= ptrCount_) return {};
    return wire::Resolve(seg_, ptrLoc(slot));
  }
  std::string_view text(uint16_t slot) const;
  Bytes data(uint16_t slot) const;
  void setText(uint16_t slot, std::string_view v);
  void setData(uint16_t slot, Bytes v);
  // Points `slot` at a list: by reference when it is a struct list in this segment, else a copy.
  void setList(uint16_t slot, const wire::Object& list);

  Segment* seg_ = nullptr;
  uint32_t data_ = 0;
  uint32_t dataBytes_ = 0;
  uint16_t ptrCount_ = 0;
};

// Which member of a custom value's union is set.
enum class CustomValue_Which : uint16_t {
  UINT32_VAL = 0,
  FLOAT32_VAL = 1,
  STR_VAL = 2,
  UINT64_VAL = 3,
  ADDR_VAL = 4,
  UINT16_VAL = 5,
  UINT8_VAL = 6,
};

// The union view of a Custom (the same struct, no copy).
class CustomValue : public StructHandle {
 public:
  using StructHandle::StructHandle;
  explicit CustomValue(const StructHandle& h) : StructHandle(h) {}

  CustomValue_Which Which() const { return static_cast<CustomValue_Which>(get<uint16_t>(8)); }
  uint32_t Uint32Val() const { return get<uint32_t>(4); }
  float Float32Val() const { return get<float>(4); }
  std::string StrVal() const { return std::string(text(0)); }
  std::string_view StrValBytes() const { return text(0); }
  uint64_t Uint64Val() const { return get<uint64_t>(16); }
  Bytes AddrVal() const { return data(0); }
  uint16_t Uint16Val() const { return get<uint16_t>(4); }
  uint8_t Uint8Val() const { return get<uint8_t>(4); }

  void SetUint32Val(uint32_t v) { which(CustomValue_Which::UINT32_VAL), set<uint32_t>(4, v); }
  void SetFloat32Val(float v) { which(CustomValue_Which::FLOAT32_VAL), set<float>(4, v); }
  void SetStrVal(std::string_view v) { which(CustomValue_Which::STR_VAL), setText(0, v); }
  void SetUint64Val(uint64_t v) { which(CustomValue_Which::UINT64_VAL), set<uint64_t>(16, v); }
  void SetAddrVal(Bytes v) { which(CustomValue_Which::ADDR_VAL), setData(0, v); }
  void SetUint16Val(uint16_t v) { which(CustomValue_Which::UINT16_VAL), set<uint16_t>(4, v); }
  void SetUint8Val(uint8_t v) { which(CustomValue_Which::UINT8_VAL), set<uint8_t>(4, v); }

 private:
  void which(CustomValue_Which w) { set<uint16_t>(8, static_cast<uint16_t>(w)); }
};

// One custom column of a record: a column id, a value and the dimension flag.
class Custom : public StructHandle {
 public:
  using StructHandle::StructHandle;
  explicit Custom(const StructHandle& h) : StructHandle(h) {}

  uint32_t Id() const { return get<uint32_t>(0); }
  void SetId(uint32_t v) { set<uint32_t>(0, v); }
  CustomValue Value() const { return CustomValue(static_cast<const StructHandle&>(*this)); }
  bool IsDimension() const { return getBit(80); }
  void SetIsDimension(bool v) { setBit(80, v); }
};

// A list of structs stored inline (Custom_List, FLX_List). Its length is fixed at creation.
template <typename T>
class StructList {
 public:
  StructList() = default;
  // A resolved list; anything that cannot be read as a list of structs reads as empty.
  explicit StructList(const wire::Object& o) {
    if (o.kind == wire::Object::LIST && o.elemSize != wire::BIT && o.strideBytes > 0) obj_ = o;
  }

  uint32_t Len() const { return obj_.count; }
  // The element at `i`, referring into the list; out of range gives an empty handle.
  T At(uint32_t i) const {
    if (i >= obj_.count) return T();
    return T(obj_.seg, obj_.off + i * obj_.strideBytes, obj_.dataBytes, obj_.ptrCount);
  }
  // Copies `item` into the element at `i` (truncated or zero-filled to the element's size, its
  // texts, bytes and lists deep-copied); an item that is not a struct clears the element.
  void Set(uint32_t i, const T& item) {
    if (i >= obj_.count) return;
    wire::CopyStructInto(obj_.seg, obj_.off + i * obj_.strideBytes, obj_.dataBytes, obj_.ptrCount,
                         item.Seg(), item.DataOffset(), item.DataBytes(), item.PointerCount());
  }
  std::vector<T> ToArray() const {
    std::vector<T> out;
    out.reserve(obj_.count);
    for (uint32_t i = 0; i < obj_.count; i++) out.push_back(At(i));
    return out;
  }
  const wire::Object& Object() const { return obj_; }

 private:
  wire::Object obj_;
};

using Custom_List = StructList<Custom>;

class FLX;
using FLX_List = StructList<FLX>;

// The flow record.
class FLX : public StructHandle {
 public:
  using StructHandle::StructHandle;

#define FLX_SCALAR_(T, Name, name, off)  \
  T Name() const { return get<T>(off); } \
  void Set##Name(T v) { set<T>(off, v); }
#define FLX_BOOL_(Name, name, bit)          \
  bool Name() const { return getBit(bit); } \
  void Set##Name(bool v) { setBit(bit, v); }
#define FLX_TEXT_(Name, name, slot)                            \
  std::string Name() const { return std::string(text(slot)); } \
  std::string_view Name##Bytes() const { return text(slot); }  \
  void Set##Name(std::string_view v) { setText(slot, v); }
#define FLX_DATA_(Name, name, slot)         \
  Bytes Name() const { return data(slot); } \
  void Set##Name(Bytes v) { setData(slot, v); }
#define FLX_LIST_(Name, name, slot)                           \
  Custom_List Name() const { return Custom_List(ptr(slot)); } \
  void Set##Name(const Custom_List& v) { setList(slot, v.Object()); }
  FLX_RECORD_FIELDS(FLX_SCALAR_, FLX_BOOL_, FLX_TEXT_, FLX_DATA_, FLX_LIST_)
#undef FLX_SCALAR_
#undef FLX_BOOL_
#undef FLX_TEXT_
#undef FLX_DATA_
#undef FLX_LIST_

  // Byte offsets of the scalar fields in the data section (InBytesOffset, ...), for a producer
  // that writes a full-size record directly.
#define FLX_OFFSET_(T, Name, name, off) static constexpr uint32_t Name##Offset = off;
#define FLX_NONE_(...)
  FLX_RECORD_FIELDS(FLX_OFFSET_, FLX_NONE_, FLX_NONE_, FLX_NONE_, FLX_NONE_)
#undef FLX_OFFSET_
#undef FLX_NONE_
  // True when the record holds the whole data section this schema declares.
  bool FullData() const { return seg_ != nullptr && dataBytes_ >= FLX_DATA_WORDS * 8u; }
  // The data section, for direct writes at the offsets above (FullData records only).
  uint8_t* DataPtr() const { return seg_->bytes() + data_; }
};

// A record together with the message it lives in (NewFLX without a segment).
class Record : public FLX {
 public:
  Record() = default;
  Record(std::shared_ptr<Message> msg, const FLX& flx) : FLX(flx), msg_(std::move(msg)) {}
  const std::shared_ptr<Message>& message() const { return msg_; }

 private:
  std::shared_ptr<Message> msg_;
};

// The batch root: the list of records.
class PackedFLX : public StructHandle {
 public:
  using StructHandle::StructHandle;
  FLX_List Msgs() const { return FLX_List(ptr(0)); }
  void SetMsgs(const FLX_List& v) { setList(0, v.Object()); }
};

// A new zeroed record of full size in `seg` (an empty handle when it cannot be allocated).
FLX NewFLX(Segment* seg);
// A new zeroed record in a fresh message of its own.
Record NewFLX();
// Copies `src` (its data, and deep copies of what its pointers lead to) over the record `dst`.
void CopyRecord(const FLX& src, FLX& dst);
// A new zeroed Custom in `seg`.
Custom NewCustom(Segment* seg);
// A new list of `count` zeroed Custom elements in `seg`.
Custom_List NewCustomList(Segment* seg, uint32_t count);
// A new list of `count` zeroed full-size records in `seg`.
FLX_List NewFLXList(Segment* seg, uint32_t count);
// The root of a message: the root pointer in the first word of `seg` (which must be empty) and
// the PackedFLX it points to.
PackedFLX NewRootPackedFLX(Segment* seg);
// The root of a read message's first segment; anything but a struct gives an empty PackedFLX.
PackedFLX ReadRootPackedFLX(Segment* seg);

}  // namespace flx::record
