// The arena behind records and batches: a message of growable segments in the Cap'n Proto
// wire encoding, and the bounds-checked pointer layer every accessor goes through.
//
// Objects are addressed by byte offsets into their segment, never by raw addresses: a segment
// grows in place (it may move in memory), so handles stay valid while it grows. Nothing in this
// file throws or logs; malformed pointers resolve to "absent".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the record layer assumes little-endian");

namespace flx::record {

class Message;

// A segment: one contiguous, zero-initialised, growable run of 8-byte words.
class Segment {
 public:
  // A segment never reaches 4 GiB: every byte offset fits 32 bits and every near pointer's
  // 30-bit word offset reaches the whole segment.
  static constexpr uint32_t MAX_WORDS = (1u << 29) - 1;
  // Allocations that fail return this offset.
  static constexpr uint32_t NO_SPACE = 0xFFFFFFFFu;
  // A segment of this size or more grows in steps of at least this many bytes.
  static constexpr size_t GROWTH_BYTES = 4096;
  // The smallest capacity a segment grows to.
  static constexpr uint64_t MIN_WORDS = 16;
  // A segment this large or larger lives in pages mapped for it alone (not in the heap): its
  // memory is taken from the system only where it is written, and ReleaseFrom and the
  // destructor give it back at once. That suits an arena that is written and kept (the
  // packer's); a copy of a message read from outside (Assign) stays in the heap whatever its
  // size, since fresh pages faulted in and unmapped again for every message read cost more than
  // the reading (a flow server's or mvflow client's every post).
  static constexpr uint64_t MAPPED_BYTES = uint64_t{1} << 20;

  Segment(Message* message, uint32_t id) : message_(message), id_(id) {}
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  Message* message() const { return message_; }
  uint32_t id() const { return id_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_); }
  const uint64_t* words() const { return words_; }
  uint32_t sizeWords() const { return size_; }
  uint64_t sizeBytes() const { return uint64_t{size_} * 8; }
  uint32_t capacityWords() const { return cap_; }

  // Appends `words` zeroed words; returns the byte offset of the first one, or NO_SPACE when
  // the segment would pass MAX_WORDS or memory is exhausted.
  uint32_t Allocate(uint64_t words) {
    if (words <= uint64_t{cap_} - size_) {
      uint32_t at = size_;
      size_ += static_cast<uint32_t>(words);
      std::memset(words_ + at, 0, words * 8);
      return at * 8;
    }
    return allocateSlow(words);
  }
  // As Allocate, but the words are left as they are (old contents of a reused segment): for a
  // caller that writes every one of them before anything reads them.
  uint32_t AllocateUninit(uint64_t words) {
    if (words <= uint64_t{cap_} - size_) {
      uint32_t at = size_;
      size_ += static_cast<uint32_t>(words);
      return at * 8;
    }
    uint32_t at = allocateSlow(words);  // zeroes; rare
    return at;
  }
  // Makes room for at least `words` words in total without changing the contents.
  bool Reserve(uint64_t words);
  // Starts the (empty) segment on a caller's buffer of `words` words, which must outlive it;
  // growing past it moves the contents to memory of the segment's own.
  void UseBuffer(uint64_t* buf, uint32_t words);
  // Forgets every object; keeps the memory for reuse.
  void Clear() { size_ = 0; }
  // Forgets the words from `words` on (no-op when the segment is not that long).
  void Truncate(uint32_t words) {
    if (words < size_) size_ = words;
  }
  // Forgets every object and makes room for at least `words` words without copying the old
  // contents (a reused arena that must grow would otherwise copy what it is about to forget).
  bool ClearAndReserve(uint64_t words);
  // Replaces the contents with a copy of `n` words (in the heap unless the segment already has
  // the room).
  bool Assign(const void* src, uint32_t n);
  // Whether the words are in pages of the segment's own (not in the heap).
  bool InOwnPages() const { return mapBytes_ != 0; }
  // Gives the memory of the capacity above the first `words` words back to the system, keeping
  // the capacity (those words read zero when they are allocated again). Only for a segment in
  // pages of its own and no longer than `words`; otherwise nothing happens. True when pages
  // were given back.
  bool ReleaseFrom(uint32_t words);
  // Asks for the pages of the segment's own (not the heap's) to be faulted in 2 MiB at a time
  // where the system has transparent huge pages to give: for an arena written in order through
  // many MiB, where a fault per 4 KiB page costs more than what is written. Once per mapping;
  // ReleaseFrom still gives memory back.
  void UseHugePages();

 private:
  uint32_t allocateSlow(uint64_t words);
  // Memory for `words` words, in the heap or in pages of its own by size; sets mapBytes_.
  uint64_t* allocWords(uint64_t words);
  void freeWords();

  Message* message_;
  uint32_t id_;
  uint64_t* words_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  bool owned_ = true;       // words_ is ours to free and reallocate
  uint64_t mapBytes_ = 0;   // words_ is a mapping of this many bytes (0: in the heap)
  bool hugePages_ = false;  // the mapping asked for huge pages
};

// A message: an ordered set of segments. Messages built here have one segment; messages read
// from outside may have up to the reader's limit. A message has one writer at a time.
class Message {
 public:
  Message() : first_(this, 0) {}
  // A message whose first segment has room for `initialWords` words before it grows.
  explicit Message(uint32_t initialWords);
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // The first segment, created on first use.
  Segment* First();
  Segment* SegmentAt(uint32_t id) const {
    if (id == 0) return count_ > 0 ? const_cast<Segment*>(&first_) : nullptr;
    return id < count_ ? more_[id - 1].get() : nullptr;
  }
  uint32_t SegmentCount() const { return count_; }
  Segment* AddSegment();
  // Forgets every object and every segment but the first, whose memory is kept.
  void Reset();
  // Total size of all segments in words.
  uint64_t TotalWords() const;

  // Words that deep copies out of this message may still read. Messages read from outside get
  // a budget proportional to their size, so a forged message whose pointers share one large
  // object cannot make a copy explode; messages built here are not limited.
  int64_t copyBudget = INT64_MAX;

 private:
  // The first segment lives in the message itself: a record in a message of its own costs one
  // allocation for its words and none for the bookkeeping.
  Segment first_;
  std::vector<std::unique_ptr<Segment>> more_;
  uint32_t count_ = 0;
};

namespace wire {

// Element sizes of list pointers.
enum ElemSize : uint8_t {
  VOID = 0,
  BIT = 1,
  BYTE = 2,
  TWO = 3,
  FOUR = 4,
  EIGHT = 5,
  POINTER = 6,
  COMPOSITE = 7
};

// A resolved struct or list. Offsets are byte offsets into `seg`.
struct Object {
  enum Kind : uint8_t { NONE, STRUCT, LIST };
  Kind kind = NONE;
  Segment* seg = nullptr;
  uint32_t off = 0;  // struct: data section; list: first element (after the tag if composite)
  // Struct, or each element of a list read as structs.
  uint32_t dataBytes = 0;
  uint16_t ptrCount = 0;
  // Lists.
  uint8_t elemSize = VOID;
  uint32_t count = 0;
  uint32_t strideBytes = 0;  // 0 for bit lists
};

// Follows the pointer stored at byte offset `loc` of `seg` (far pointers included). Every
// object it returns lies wholly inside its segment; anything else resolves to NONE.
Object Resolve(Segment* seg, uint32_t loc);

// Writes a near pointer at `loc` to an object at byte offset `target` in the same segment.
void WriteStructPointer(Segment* seg, uint32_t loc, uint32_t target, uint16_t dataWords,
                        uint16_t ptrCount);
void WriteListPointer(Segment* seg, uint32_t loc, uint32_t target, ElemSize size,
                      uint32_t countOrWords);

// Allocates a list of one-byte elements holding `n` bytes of `src` (plus a 0 byte when
// `terminate`); returns its offset or NO_SPACE. When `loc` is not NO_SPACE, points it there.
uint32_t AllocBytes(Segment* seg, uint32_t loc, const void* src, size_t n, bool terminate);

// Deep-copies what the pointer at `srcLoc` of `src` leads to into `dst`, and writes the pointer
// to the copy at `dstLoc` of `dst` (null when the source is absent, a capability or too deep, or
// when the copy budget or the segment is exhausted).
void CopyPointer(Segment* src, uint32_t srcLoc, Segment* dst, uint32_t dstLoc, int depth = 0);

// Copies struct `s` into the struct at `d` of `dseg` whose sections are `dDataBytes` and
// `dPtrCount` long: data up to the shorter section (the rest of `d` zeroed), pointers deep-copied,
// missing pointers null.
void CopyStructInto(Segment* dseg, uint32_t d, uint32_t dDataBytes, uint16_t dPtrCount,
                    Segment* sseg, uint32_t s, uint32_t sDataBytes, uint16_t sPtrCount,
                    int depth = 0);

// Copies a whole list into `dst` and points `dstLoc` at it.
void CopyList(const Object& list, Segment* dst, uint32_t dstLoc, int depth = 0);

inline uint64_t Load64(const Segment* seg, uint32_t off) {
  uint64_t v;
  std::memcpy(&v, seg->bytes() + off, 8);
  return v;
}
inline void Store64(Segment* seg, uint32_t off, uint64_t v) {
  std::memcpy(seg->bytes() + off, &v, 8);
}

}  // namespace wire
}  // namespace flx::record
