#include "record/message.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace flx::record {

namespace {
uint64_t pageBytes() {
  static const uint64_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return page;
}
uint64_t roundUpToPage(uint64_t bytes) {
  const uint64_t page = pageBytes();
  return (bytes + page - 1) / page * page;
}
}  // namespace

Segment::~Segment() { freeWords(); }

uint64_t* Segment::allocWords(uint64_t words) {
  const uint64_t bytes = words * 8;
  if (bytes < MAPPED_BYTES) {
    mapBytes_ = 0;
    return static_cast<uint64_t*>(std::malloc(bytes));
  }
  const uint64_t len = roundUpToPage(bytes);
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  mapBytes_ = len;
  hugePages_ = false;
  return static_cast<uint64_t*>(p);
}

void Segment::freeWords() {
  if (!owned_ || words_ == nullptr) return;
  if (mapBytes_ != 0) {
    ::munmap(words_, mapBytes_);
  } else {
    std::free(words_);
  }
  words_ = nullptr;
  mapBytes_ = 0;
}

void Segment::UseBuffer(uint64_t* buf, uint32_t words) {
  freeWords();
  words_ = buf;
  cap_ = words;
  size_ = 0;
  owned_ = false;
  mapBytes_ = 0;
}

bool Segment::Reserve(uint64_t words) {
  if (words <= cap_) return true;
  if (words > MAX_WORDS) return false;
  if (owned_ && mapBytes_ == 0 && words * 8 < MAPPED_BYTES) {  // stays in the heap
    void* p = std::realloc(words_, words * 8);
    if (p == nullptr) return false;
    words_ = static_cast<uint64_t*>(p);
  } else if (owned_ && mapBytes_ != 0) {  // a mapping grows, moved by the system if it must
    const uint64_t len = roundUpToPage(words * 8);
    void* p = ::mremap(words_, mapBytes_, len, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    words_ = static_cast<uint64_t*>(p);
    mapBytes_ = len;
  } else {  // into memory of our own (from a caller's buffer, or from the heap to a mapping)
    const uint64_t oldMap = mapBytes_;
    uint64_t* p = allocWords(words);
    if (p == nullptr) {
      mapBytes_ = oldMap;
      return false;
    }
    if (size_ > 0) std::memcpy(p, words_, uint64_t{size_} * 8);
    if (owned_) std::free(words_);  // only a heap block reaches here
    words_ = p;
    owned_ = true;
  }
  cap_ = static_cast<uint32_t>(words);
  return true;
}

bool Segment::ClearAndReserve(uint64_t words) {
  size_ = 0;
  if (words <= cap_) return true;
  if (words > MAX_WORDS) return false;
  freeWords();
  words_ = allocWords(words);
  owned_ = true;
  cap_ = words_ ? static_cast<uint32_t>(words) : 0;
  return words_ != nullptr;
}

void Segment::UseHugePages() {
  if (!owned_ || mapBytes_ == 0 || hugePages_) return;
  hugePages_ = true;
  (void)::madvise(words_, mapBytes_, MADV_HUGEPAGE);
}

bool Segment::ReleaseFrom(uint32_t words) {
  if (!owned_ || mapBytes_ == 0 || size_ > words) return false;
  const uint64_t from = roundUpToPage(uint64_t{words} * 8);
  if (from >= mapBytes_) return false;
  return ::madvise(reinterpret_cast<uint8_t*>(words_) + from, mapBytes_ - from, MADV_DONTNEED) == 0;
}

uint32_t Segment::allocateSlow(uint64_t words) {
  uint64_t need = uint64_t{size_} + words;
  if (need > MAX_WORDS) return NO_SPACE;
  // Doubling, but never by less than GROWTH_BYTES once the segment is that large: a small
  // segment (one record) stays small, a batch does not grow by many small steps.
  uint64_t step = std::min<uint64_t>(std::max<uint64_t>(cap_, MIN_WORDS), GROWTH_BYTES / 8);
  uint64_t grown = std::max<uint64_t>({need, uint64_t{cap_} * 2, uint64_t{cap_} + step});
  grown = std::min<uint64_t>(grown, MAX_WORDS);
  if (!Reserve(grown)) return NO_SPACE;
  return Allocate(words);
}

bool Segment::Assign(const void* src, uint32_t n) {
  size_ = 0;
  if (n > cap_) {
    // The old contents go: fresh heap memory of the size, without copying them.
    if (n > MAX_WORDS) return false;
    freeWords();
    words_ = static_cast<uint64_t*>(std::malloc(uint64_t{n} * 8));
    owned_ = true;
    cap_ = words_ ? n : 0;
    if (!words_) return false;
  }
  if (n > 0) std::memcpy(words_, src, uint64_t{n} * 8);
  size_ = n;
  return true;
}

Message::Message(uint32_t initialWords) : Message() { First()->Reserve(initialWords); }

Segment* Message::First() {
  if (count_ == 0) count_ = 1;
  return &first_;
}

Segment* Message::AddSegment() {
  if (count_ == 0) return First();
  more_.push_back(std::make_unique<Segment>(this, count_));
  return more_[count_++ - 1].get();
}

void Message::Reset() {
  more_.clear();
  if (count_ > 0) count_ = 1;
  first_.Clear();
  copyBudget = INT64_MAX;
}

uint64_t Message::TotalWords() const {
  uint64_t n = 0;
  for (uint32_t i = 0; i < count_; i++) n += SegmentAt(i)->sizeWords();
  return n;
}

namespace wire {
namespace {

constexpr int MAX_DEPTH = 64;
constexpr uint8_t ELEM_BITS[8] = {0, 1, 8, 16, 32, 64, 64, 0};

int64_t pointerOffset(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)) >> 2; }

// Decodes a struct or list pointer (or landing-pad tag) `tag` whose content starts at word
// `base` of `seg`.
Object decode(Segment* seg, int64_t base, uint64_t tag) {
  Object o;
  if (base < 0) return o;
  uint64_t size = seg->sizeWords();
  if ((tag & 3) == 0) {
    uint64_t dw = (tag >> 32) & 0xFFFF, pc = tag >> 48;
    if (uint64_t(base) + dw + pc > size) return o;
    o.kind = Object::STRUCT;
    o.seg = seg;
    o.off = static_cast<uint32_t>(base * 8);
    o.dataBytes = static_cast<uint32_t>(dw * 8);
    o.ptrCount = static_cast<uint16_t>(pc);
    return o;
  }
  if ((tag & 3) != 1) return o;
  uint8_t es = (tag >> 32) & 7;
  uint64_t count = tag >> 35;
  if (es == COMPOSITE) {
    uint64_t words = count;
    if (uint64_t(base) + 1 + words > size) return o;
    uint64_t t = Load64(seg, static_cast<uint32_t>(base * 8));
    if ((t & 3) != 0) return o;
    uint64_t n = (t >> 2) & 0x3FFFFFFF, dw = (t >> 32) & 0xFFFF, pc = t >> 48;
    uint64_t per = dw + pc;
    if (n * per > words) return o;
    if (per == 0) n = 0;  // a list of empty structs carries nothing readable
    o.kind = Object::LIST;
    o.seg = seg;
    o.off = static_cast<uint32_t>((base + 1) * 8);
    o.dataBytes = static_cast<uint32_t>(dw * 8);
    o.ptrCount = static_cast<uint16_t>(pc);
    o.elemSize = COMPOSITE;
    o.count = static_cast<uint32_t>(n);
    o.strideBytes = static_cast<uint32_t>(per * 8);
    return o;
  }
  if (es == VOID) count = 0;  // nothing of ours is a list of Void; never trust its length
  uint64_t bits = count * ELEM_BITS[es];
  uint64_t words = (bits + 63) / 64;
  if (uint64_t(base) + words > size) return o;
  o.kind = Object::LIST;
  o.seg = seg;
  o.off = static_cast<uint32_t>(base * 8);
  o.elemSize = es;
  o.count = static_cast<uint32_t>(count);
  if (es == POINTER) {
    o.ptrCount = 1;
    o.strideBytes = 8;
  } else if (es != BIT) {
    o.dataBytes = ELEM_BITS[es] / 8;
    o.strideBytes = o.dataBytes;
  }
  return o;
}

void copyObject(const Object& o, Segment* dst, uint32_t dstLoc, int depth);

}  // namespace

Object Resolve(Segment* seg, uint32_t loc) {
  if (seg == nullptr || uint64_t{loc} + 8 > seg->sizeBytes()) return {};
  uint64_t w = Load64(seg, loc);
  if (w == 0) return {};
  switch (w & 3) {
    case 0:
    case 1:
      return decode(seg, int64_t{loc / 8} + 1 + pointerOffset(w), w);
    case 2: {
      Segment* pad = seg->message()->SegmentAt(static_cast<uint32_t>(w >> 32));
      if (pad == nullptr) return {};
      uint64_t at = (w >> 3) & 0x1FFFFFFF;
      if ((w & 4) == 0) {
        if (at + 1 > pad->sizeWords()) return {};
        uint64_t p = Load64(pad, static_cast<uint32_t>(at * 8));
        if ((p & 3) > 1) return {};
        return decode(pad, int64_t(at) + 1 + pointerOffset(p), p);
      }
      if (at + 2 > pad->sizeWords()) return {};
      uint64_t far = Load64(pad, static_cast<uint32_t>(at * 8));
      uint64_t tag = Load64(pad, static_cast<uint32_t>(at * 8 + 8));
      if ((far & 7) != 2 || (tag & 3) > 1) return {};
      Segment* content = seg->message()->SegmentAt(static_cast<uint32_t>(far >> 32));
      if (content == nullptr) return {};
      return decode(content, int64_t((far >> 3) & 0x1FFFFFFF), tag);
    }
    default:
      return {};  // capabilities and reserved kinds are not part of a record
  }
}

void WriteStructPointer(Segment* seg, uint32_t loc, uint32_t target, uint16_t dataWords,
                        uint16_t ptrCount) {
  int64_t off = int64_t{target / 8} - (int64_t{loc / 8} + 1);
  uint64_t w = (uint64_t{static_cast<uint32_t>(off) << 2}) | (uint64_t{dataWords} << 32) |
               (uint64_t{ptrCount} << 48);
  Store64(seg, loc, w);
}

void WriteListPointer(Segment* seg, uint32_t loc, uint32_t target, ElemSize size,
                      uint32_t countOrWords) {
  int64_t off = int64_t{target / 8} - (int64_t{loc / 8} + 1);
  uint64_t w = (uint64_t{static_cast<uint32_t>(off) << 2}) | 1 | (uint64_t{size} << 32) |
               (uint64_t{countOrWords} << 35);
  Store64(seg, loc, w);
}

uint32_t AllocBytes(Segment* seg, uint32_t loc, const void* src, size_t n, bool terminate) {
  if (seg == nullptr) return Segment::NO_SPACE;
  uint64_t total = uint64_t{n} + (terminate ? 1 : 0);
  if (total >= (uint64_t{1} << 29)) return Segment::NO_SPACE;
  // The source may live in this very segment, which may move while it grows.
  const auto* s = static_cast<const uint8_t*>(src);
  int64_t inside = -1;
  if (s != nullptr && s >= seg->bytes() && s < seg->bytes() + seg->sizeBytes()) {
    inside = s - seg->bytes();
  }
  uint32_t at = seg->Allocate((total + 7) / 8);
  if (at == Segment::NO_SPACE) return at;
  if (inside >= 0) s = seg->bytes() + inside;
  if (n > 0 && s != nullptr) std::memcpy(seg->bytes() + at, s, n);
  if (loc != Segment::NO_SPACE) {
    WriteListPointer(seg, loc, at, BYTE, static_cast<uint32_t>(total));
  }
  return at;
}

namespace {

bool charge(const Object& o, uint64_t words) {
  Message* m = o.seg->message();
  if (m->copyBudget != INT64_MAX) {
    m->copyBudget -= static_cast<int64_t>(words + 1);
    if (m->copyBudget < 0) return false;
  }
  return true;
}

void copyObject(const Object& o, Segment* dst, uint32_t dstLoc, int depth) {
  if (o.kind == Object::NONE || depth > MAX_DEPTH) {
    Store64(dst, dstLoc, 0);
    return;
  }
  if (o.kind == Object::STRUCT) {
    uint64_t words = o.dataBytes / 8 + uint64_t{o.ptrCount};
    uint32_t at;
    if (!charge(o, words) || (at = dst->Allocate(words)) == Segment::NO_SPACE) {
      Store64(dst, dstLoc, 0);
      return;
    }
    CopyStructInto(dst, at, o.dataBytes, o.ptrCount, o.seg, o.off, o.dataBytes, o.ptrCount, depth);
    WriteStructPointer(dst, dstLoc, at, static_cast<uint16_t>(o.dataBytes / 8), o.ptrCount);
    return;
  }
  if (o.elemSize == COMPOSITE) {
    uint64_t per = o.strideBytes / 8;
    uint64_t words = uint64_t{o.count} * per;
    uint32_t at;
    if (!charge(o, words) || (at = dst->Allocate(words + 1)) == Segment::NO_SPACE) {
      Store64(dst, dstLoc, 0);
      return;
    }
    uint16_t dw = static_cast<uint16_t>(o.dataBytes / 8);
    Store64(dst, at,
            (uint64_t{o.count} << 2) | (uint64_t{dw} << 32) | (uint64_t{o.ptrCount} << 48));
    for (uint32_t i = 0; i < o.count; i++) {
      uint32_t d = at + 8 + i * o.strideBytes;
      uint32_t s = o.off + i * o.strideBytes;
      CopyStructInto(dst, d, o.dataBytes, o.ptrCount, o.seg, s, o.dataBytes, o.ptrCount, depth);
    }
    WriteListPointer(dst, dstLoc, at, COMPOSITE, static_cast<uint32_t>(words));
    return;
  }
  uint64_t bits = uint64_t{o.count} * ELEM_BITS[o.elemSize];
  uint64_t words = (bits + 63) / 64;
  uint32_t at;
  if (!charge(o, words) || (at = dst->Allocate(words)) == Segment::NO_SPACE) {
    Store64(dst, dstLoc, 0);
    return;
  }
  if (o.elemSize == POINTER) {
    for (uint32_t i = 0; i < o.count; i++) {
      CopyPointer(o.seg, o.off + i * 8, dst, at + i * 8, depth + 1);
    }
  } else if (words > 0) {
    std::memmove(dst->bytes() + at, o.seg->bytes() + o.off, words * 8);
  }
  WriteListPointer(dst, dstLoc, at, static_cast<ElemSize>(o.elemSize), o.count);
}

}  // namespace

void CopyPointer(Segment* src, uint32_t srcLoc, Segment* dst, uint32_t dstLoc, int depth) {
  copyObject(Resolve(src, srcLoc), dst, dstLoc, depth);
}

void CopyList(const Object& list, Segment* dst, uint32_t dstLoc, int depth) {
  copyObject(list, dst, dstLoc, depth);
}

void CopyStructInto(Segment* dseg, uint32_t d, uint32_t dDataBytes, uint16_t dPtrCount,
                    Segment* sseg, uint32_t s, uint32_t sDataBytes, uint16_t sPtrCount, int depth) {
  if (dseg == nullptr) return;
  uint32_t n = sseg == nullptr ? 0 : std::min(dDataBytes, sDataBytes);
  if (n > 0) std::memmove(dseg->bytes() + d, sseg->bytes() + s, n);
  if (dDataBytes > n) std::memset(dseg->bytes() + d + n, 0, dDataBytes - n);
  for (uint32_t i = 0; i < dPtrCount; i++) {
    uint32_t dl = d + dDataBytes + 8 * i;
    if (sseg != nullptr && i < sPtrCount) {
      uint32_t sl = s + sDataBytes + 8 * i;
      if (Load64(sseg, sl) == 0) {
        Store64(dseg, dl, 0);  // most pointers of a record are null
      } else {
        CopyPointer(sseg, sl, dseg, dl, depth + 1);
      }
    } else {
      Store64(dseg, dl, 0);
    }
  }
}

}  // namespace wire
}  // namespace flx::record
