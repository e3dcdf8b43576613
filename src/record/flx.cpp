#include "record/flx.h"

namespace flx::record {

std::string_view StructHandle::text(uint16_t slot) const {
  wire::Object o = ptr(slot);
  if (o.kind != wire::Object::LIST || o.elemSize != wire::BYTE || o.count == 0) return {};
  const char* p = reinterpret_cast<const char*>(o.seg->bytes() + o.off);
  if (p[o.count - 1] != 0) return {};
  if (o.count == 1) return {};
  return std::string_view(p, o.count - 1);
}

Bytes StructHandle::data(uint16_t slot) const {
  wire::Object o = ptr(slot);
  if (o.kind != wire::Object::LIST || o.elemSize != wire::BYTE || o.count == 0) return {};
  return Bytes(o.seg->bytes() + o.off, o.count);
}

void StructHandle::setText(uint16_t slot, std::string_view v) {
  wire::AllocBytes(seg_, slot < ptrCount_ ? ptrLoc(slot) : Segment::NO_SPACE, v.data(), v.size(),
                   true);
}

void StructHandle::setData(uint16_t slot, Bytes v) {
  wire::AllocBytes(seg_, slot < ptrCount_ ? ptrLoc(slot) : Segment::NO_SPACE, v.data(), v.size(),
                   false);
}

void StructHandle::setList(uint16_t slot, const wire::Object& list) {
  if (slot >= ptrCount_) return;
  uint32_t loc = ptrLoc(slot);
  if (list.kind != wire::Object::LIST) {
    wire::Store64(seg_, loc, 0);
  } else if (list.seg == seg_ && list.elemSize == wire::COMPOSITE) {
    wire::WriteListPointer(seg_, loc, list.off - 8, wire::COMPOSITE,
                           list.count * (list.strideBytes / 8));
  } else {
    wire::CopyList(list, seg_, loc);
  }
}

namespace {
// A zeroed struct of the given size at the end of the segment; empty when it does not fit.
template <typename T>
T newStruct(Segment* seg, uint16_t dataWords, uint16_t pointers) {
  if (seg == nullptr) return {};
  uint32_t at = seg->Allocate(dataWords + pointers);
  if (at == Segment::NO_SPACE) return {};
  return T(seg, at, dataWords * 8, pointers);
}
}  // namespace

FLX NewFLX(Segment* seg) { return newStruct<FLX>(seg, FLX_DATA_WORDS, FLX_POINTERS); }

namespace {
constexpr uint32_t RECORD_MESSAGE_WORDS = 64;

// A record's message with its first words inside it: the record itself and room for a few
// custom values or texts, in the one allocation that also holds the message (most records
// never grow; one that does moves to memory of its own).
struct RecordMessage : Message {
  RecordMessage() { First()->UseBuffer(words, RECORD_MESSAGE_WORDS); }
  uint64_t words[RECORD_MESSAGE_WORDS];
};
}  // namespace

Record NewFLX() {
  std::shared_ptr<Message> msg = std::make_shared<RecordMessage>();
  FLX r = NewFLX(msg->First());
  return Record(std::move(msg), r);
}

void CopyRecord(const FLX& src, FLX& dst) {
  if (!dst.IsValid()) return;
  wire::CopyStructInto(dst.Seg(), dst.DataOffset(), dst.DataBytes(), dst.PointerCount(), src.Seg(),
                       src.DataOffset(), src.DataBytes(), src.PointerCount());
}

Custom NewCustom(Segment* seg) {
  return newStruct<Custom>(seg, CUSTOM_DATA_WORDS, CUSTOM_POINTERS);
}

namespace {

wire::Object newStructList(Segment* seg, uint32_t count, uint16_t dw, uint16_t pc) {
  if (seg == nullptr) return {};
  uint64_t per = uint64_t{dw} + pc;
  uint64_t words = per * count;
  if (words >= (uint64_t{1} << 29)) return {};
  uint32_t at = seg->Allocate(words + 1);
  if (at == Segment::NO_SPACE) return {};
  wire::Store64(seg, at, (uint64_t{count} << 2) | (uint64_t{dw} << 32) | (uint64_t{pc} << 48));
  wire::Object o;
  o.kind = wire::Object::LIST;
  o.seg = seg;
  o.off = at + 8;
  o.dataBytes = dw * 8u;
  o.ptrCount = pc;
  o.elemSize = wire::COMPOSITE;
  o.count = count;
  o.strideBytes = static_cast<uint32_t>(per * 8);
  return o;
}

}  // namespace

Custom_List NewCustomList(Segment* seg, uint32_t count) {
  return Custom_List(newStructList(seg, count, CUSTOM_DATA_WORDS, CUSTOM_POINTERS));
}

FLX_List NewFLXList(Segment* seg, uint32_t count) {
  return FLX_List(newStructList(seg, count, FLX_DATA_WORDS, FLX_POINTERS));
}

PackedFLX NewRootPackedFLX(Segment* seg) {
  if (seg == nullptr || seg->sizeWords() != 0) return {};
  uint32_t root = seg->Allocate(2);
  if (root == Segment::NO_SPACE) return {};
  wire::WriteStructPointer(seg, root, root + 8, 0, 1);
  return PackedFLX(seg, root + 8, 0, 1);
}

PackedFLX ReadRootPackedFLX(Segment* seg) {
  wire::Object o = wire::Resolve(seg, 0);
  if (o.kind != wire::Object::STRUCT) return {};
  return PackedFLX(o.seg, o.off, o.dataBytes, o.ptrCount);
}

}  // namespace flx::record
