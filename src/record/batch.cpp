#include "record/batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "runtime/format.h"

namespace flx::record {
namespace {

runtime::Error errEOF() { return runtime::Error("unexpected EOF"); }

runtime::Error errTooMuch(uint64_t segments, uint64_t bytes) {
  return runtime::Errorf(runtime::ErrorKind::LimitExceeded,
                         "too much data in stream: %d segments, %d bytes", segments, bytes);
}

// The segment table: a count minus one, one size per segment, padded to a whole word.
std::vector<uint32_t> segmentTable(const Message& msg) {
  uint32_t n = std::max<uint32_t>(msg.SegmentCount(), 1);
  std::vector<uint32_t> t((n + 2) & ~1u, 0);
  t[0] = n - 1;
  for (uint32_t i = 0; i < msg.SegmentCount(); i++) t[i + 1] = msg.SegmentAt(i)->sizeWords();
  return t;
}

}  // namespace

void WriteFramed(const Message& msg, std::string* out) {
  std::vector<uint32_t> table = segmentTable(msg);
  out->append(reinterpret_cast<const char*>(table.data()), table.size() * 4);
  for (uint32_t i = 0; i < msg.SegmentCount(); i++) {
    const Segment* s = msg.SegmentAt(i);
    out->append(reinterpret_cast<const char*>(s->bytes()), s->sizeBytes());
  }
}

namespace {

// One bit per byte of w that is not zero, bit 7 of each byte.
inline uint64_t nonZeroBytes(uint64_t w) {
  return (((w & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | w) & 0x8080808080808080ULL;
}

// The tag of a word: bit b set when byte b is not zero.
inline uint8_t tagOf(uint64_t nz) {
  return static_cast<uint8_t>(((nz >> 7) * 0x0102040810204080ULL) >> 56);
}

inline uint64_t loadWord(const uint8_t* in, size_t i) {
  uint64_t w;
  std::memcpy(&w, in + 8 * i, 8);
  return w;
}

// Packs words of `in` (of `n`) from word `*at` into `o` until at least word `stop` is packed,
// and returns the end of what it wrote; `*at` is where it stopped. A run of zero or full words
// that starts before `stop` is packed whole (up to 256 words), so packing a message piece by
// piece writes the same bytes as packing it at once; a piece of k words needs room for
// 10 * (k + 256) bytes (10 * (k + 64 + 256) for the vector loop). `squeeze` writes the non-zero
// bytes of a word (its tag given) at o and returns how many it wrote; it may write up to 8 bytes
// whatever the count. Always inlined, so that a squeeze built for a CPU feature is inlined into its
// caller of the same target.
template <typename Squeeze>
[[gnu::always_inline]] inline uint8_t* packWordsWith(const uint8_t* in, size_t n, size_t* at,
                                                     size_t stop, uint8_t* o, Squeeze squeeze) {
  size_t i = *at;
  stop = std::min(stop, n);
  while (i < stop) {
    uint64_t w = loadWord(in, i++);
    if (w == 0) {
      size_t j = i;
      while (j < n && j - i < 255 && loadWord(in, j) == 0) j++;
      *o++ = 0;
      *o++ = static_cast<uint8_t>(j - i);
      i = j;
      continue;
    }
    const uint64_t nz = nonZeroBytes(w);
    const uint8_t t = tagOf(nz);
    *o++ = t;
    o += squeeze(w, nz, t, o);
    if (t == 0xFF) {
      // Words that follow with at most one zero byte are copied as they are.
      size_t j = i;
      while (j < n && j - i < 255 && std::popcount(nonZeroBytes(loadWord(in, j))) >= 7) j++;
      *o++ = static_cast<uint8_t>(j - i);
      std::memcpy(o, in + 8 * i, 8 * (j - i));
      o += 8 * (j - i);
      i = j;
    }
  }
  *at = i;
  return o;
}

uint8_t* packWordsPortable(const uint8_t* in, size_t n, size_t* at, size_t stop, uint8_t* o) {
  return packWordsWith(in, n, at, stop, o,
                       [](uint64_t w, uint64_t, uint8_t t, uint8_t* out) -> size_t {
                         size_t k = 0;
                         for (uint8_t m = t; m != 0; m &= m - 1)
                           out[k++] = static_cast<uint8_t>(w >> (8 * std::countr_zero(m)));
                         return k;
                       });
}

#if defined(__x86_64__) && defined(__GNUC__)
// With BMI2 a word's non-zero bytes are gathered by one parallel bit extract. The squeeze carries
// the target itself (a lambda would not take its enclosing function's, and where it is not
// inlined, as in a debug build, its body is compiled on its own).
struct Bmi2Squeeze {
  __attribute__((target("bmi2,popcnt"))) size_t operator()(uint64_t w, uint64_t nz, uint8_t t,
                                                           uint8_t* out) const {
    const uint64_t bytes = (nz >> 7) * 0xFF;
    const uint64_t packed = __builtin_ia32_pext_di(w, bytes);
    std::memcpy(out, &packed, 8);
    return static_cast<size_t>(__builtin_popcount(t));
  }
};

__attribute__((target("bmi2,popcnt"))) uint8_t* packWordsBmi2(const uint8_t* in, size_t n,
                                                              size_t* at, size_t stop, uint8_t* o) {
  return packWordsWith(in, n, at, stop, o, Bmi2Squeeze{});
}

// The packed bytes of a word that is not zero, tag included, when no raw run follows it: its tag,
// its non-zero bytes and, for a full word, the count 0 of the raw words after it.
constexpr std::array<uint8_t, 256> TOKEN_BYTES = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned tag = 0; tag < 256; tag++) {
    t[tag] = static_cast<uint8_t>(1 + std::popcount(tag) + (tag == 0xFF));
  }
  return t;
}();

// Writes the run of `words` zero words (at least one) as tokens of up to 256 words each: a 0x00
// tag and the count of the zero words after the first.
inline uint8_t* putZeroRun(uint8_t* o, size_t words) {
  for (; words > 256; words -= 256, o += 2) {
    const uint16_t full = 0xFF00;
    std::memcpy(o, &full, 2);
  }
  const uint16_t token = static_cast<uint16_t>((words - 1) << 8);
  std::memcpy(o, &token, 2);
  return o + 2;
}

// Words a block of the vector loop classifies: one bit each in the block's masks.
constexpr size_t BLOCK_WORDS = 64;

// The vector loop's view of a block: per word the bytes that are not zero (0xFF each) and its
// tag, and the words that are zero, full (no zero byte) and dense (at most one).
struct Block {
  alignas(32) uint64_t nonZeroBytes[BLOCK_WORDS];
  alignas(32) uint8_t tags[BLOCK_WORDS];
  uint64_t zeroWords, fullWords, denseWords;
};

__attribute__((target("avx2"))) inline uint64_t maskOf(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// Classifies the 64 words at `b`: 32 bytes compared with zero give four words' byte masks and,
// by their movemask, their tags inverted (a bit per zero byte); the tags of the block, compared
// bytewise, give the three word masks.
__attribute__((target("avx2"))) inline void classify(const uint8_t* b, Block* k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi8(-1);
  uint32_t zeroBits[BLOCK_WORDS / 4];
#pragma GCC unroll 16
  for (size_t g = 0; g < BLOCK_WORDS / 4; g++) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * g));
    const __m256i z = _mm256_cmpeq_epi8(v, zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(k->nonZeroBytes + 4 * g),
                       _mm256_xor_si256(z, ones));
    zeroBits[g] = static_cast<uint32_t>(_mm256_movemask_epi8(z));
  }
  const uint32_t* zb = zeroBits;
  const __m256i lo = _mm256_setr_epi32(zb[0], zb[1], zb[2], zb[3], zb[4], zb[5], zb[6], zb[7]);
  const __m256i hi =
      _mm256_setr_epi32(zb[8], zb[9], zb[10], zb[11], zb[12], zb[13], zb[14], zb[15]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(k->tags), _mm256_xor_si256(lo, ones));
  _mm256_store_si256(reinterpret_cast<__m256i*>(k->tags + 32), _mm256_xor_si256(hi, ones));
  k->zeroWords = maskOf(_mm256_cmpeq_epi8(lo, ones), _mm256_cmpeq_epi8(hi, ones));
  k->fullWords = maskOf(_mm256_cmpeq_epi8(lo, zero), _mm256_cmpeq_epi8(hi, zero));
  // At most one zero byte: clearing the lowest bit of the inverted tag leaves nothing.
  k->denseWords = maskOf(_mm256_cmpeq_epi8(_mm256_and_si256(lo, _mm256_add_epi8(lo, ones)), zero),
                         _mm256_cmpeq_epi8(_mm256_and_si256(hi, _mm256_add_epi8(hi, ones)), zero));
}

// With AVX2 the words are classified 64 at a time (classify), and only the words that are not
// zero are visited, a set bit of the block's mask at a time: the zero words before one are a zero
// run (written before it; a run may start in an earlier block), and the word itself is its tag and
// its non-zero bytes gathered by one bit extract, written as one 8-byte store (a tag with 7 or
// fewer bytes set fits a word). A full word that no dense word follows is its tag, its 8 bytes and
// a raw count of 0, written without a branch; a block that has a full word followed by a dense
// one (or a full last word) takes the loop that looks at every word's tag and copies raw runs.
// Whole blocks are packed while the first is before `stop`, and the zero run that reaches the
// last one's end is packed whole; the scalar loop packs what is left before `stop` (less than a
// block). So a call packs up to 63 + 256 words past `stop`.
__attribute__((target("avx2,bmi,bmi2,popcnt"))) uint8_t* packWordsAvx2(const uint8_t* in, size_t n,
                                                                       size_t* at, size_t stop,
                                                                       uint8_t* o) {
  size_t pos = *at;
  stop = std::min(stop, n);
  Block k;
  size_t done = pos;  // words before it are packed; from it to pos they are a zero run
  while (pos < stop && n - pos >= BLOCK_WORDS) {
    const uint8_t* b = in + 8 * pos;
    classify(b, &k);
    uint64_t words = ~k.zeroWords;
    // Full words that a raw run may follow: the next word is dense, or in the next block.
    const uint64_t raws = k.fullWords & ((k.denseWords >> 1) | (uint64_t{1} << 63));
    if (raws == 0) [[likely]] {
      int64_t from = static_cast<int64_t>(done) - static_cast<int64_t>(pos);
      while (words) {
        const int64_t j = std::countr_zero(words);
        words &= words - 1;
        if (j != from) o = putZeroRun(o, static_cast<size_t>(j - from));
        const uint64_t w = loadWord(b, static_cast<size_t>(j));
        const uint64_t t = k.tags[j];
        const uint64_t token = (__builtin_ia32_pext_di(w, k.nonZeroBytes[j]) << 8) | t;
        std::memcpy(o, &token, 8);
        // A full word's last byte and its raw count (past the token of any other word).
        const uint16_t last = static_cast<uint16_t>(w >> 56);
        std::memcpy(o + 8, &last, 2);
        o += TOKEN_BYTES[t];
        from = j + 1;
      }
      done = pos + static_cast<size_t>(from);
      pos += BLOCK_WORDS;
      continue;
    }
    bool left = false;  // a raw run went past the block: pos is where it ended
    while (words) {
      const size_t j = static_cast<size_t>(std::countr_zero(words));
      words &= words - 1;
      if (pos + j != done) o = putZeroRun(o, pos + j - done);
      const uint64_t w = loadWord(b, j);
      const uint64_t t = k.tags[j];
      const uint64_t token = (__builtin_ia32_pext_di(w, k.nonZeroBytes[j]) << 8) | t;
      std::memcpy(o, &token, 8);
      o += 1 + static_cast<size_t>(__builtin_popcountll(t));
      done = pos + j + 1;
      if (t == 0xFF) {
        // The full word's 8 bytes, then the words after it with at most one zero byte, as
        // they are (up to 255).
        std::memcpy(o - 8, &w, 8);
        size_t end = done;
        while (end < n && end - done < 255 &&
               __builtin_popcountll(nonZeroBytes(loadWord(in, end))) >= 7)
          end++;
        *o++ = static_cast<uint8_t>(end - done);
        for (; done < end; done++, o += 8) std::memcpy(o, in + 8 * done, 8);
        if (end - pos >= BLOCK_WORDS) {
          pos = end;
          left = true;
          break;
        }
        words &= ~uint64_t{0} << (end - pos);
      }
    }
    if (!left) pos += BLOCK_WORDS;
  }
  if (done < pos) {
    // The zero run from `done` reaches pos: its whole tokens, then the last one as far as it goes.
    for (; pos - done >= 256; done += 256) o = putZeroRun(o, 256);
    if (done < pos) {
      while (pos < n && pos - done < 256 && loadWord(in, pos) == 0) pos++;
      o = putZeroRun(o, pos - done);
    }
  }
  *at = pos;
  return packWordsWith(in, n, at, stop, o, Bmi2Squeeze{});
}

// The best loop this CPU runs (never Best).
PackingPath bestPath() {
  static const PackingPath best = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt")) {
      return PackingPath::Portable;
    }
    return __builtin_cpu_supports("avx2") ? PackingPath::Avx2 : PackingPath::Bmi2;
  }();
  return best;
}

#else
PackingPath bestPath() { return PackingPath::Portable; }
#endif

// The path packWords takes: the best this CPU has unless a test or benchmark asked for another.
std::atomic<PackingPath> chosenPath{PackingPath::Best};

uint8_t* packWords(const uint8_t* in, size_t n, size_t* at, size_t stop, uint8_t* o) {
  // The paths are ordered Portable < Bmi2 < Avx2: one asked for runs where the CPU has it, else
  // the best below it.
  const PackingPath asked = chosenPath.load(std::memory_order_relaxed);
  const PackingPath path = asked == PackingPath::Best ? bestPath() : std::min(bestPath(), asked);
  switch (path) {
#if defined(__x86_64__) && defined(__GNUC__)
    case PackingPath::Avx2:
      return packWordsAvx2(in, n, at, stop, o);
    case PackingPath::Bmi2:
      return packWordsBmi2(in, n, at, stop, o);
#endif
    default:
      return packWordsPortable(in, n, at, stop, o);
  }
}

}  // namespace

bool PackingPathSupported(PackingPath path) {
  switch (path) {
    case PackingPath::Best:
    case PackingPath::Portable:
      return true;
    case PackingPath::Bmi2:
    case PackingPath::Avx2:
      return bestPath() >= path;
  }
  return false;
}

void UsePackingPath(PackingPath path) { chosenPath.store(path, std::memory_order_relaxed); }

void WritePacked(const Message& msg, std::string* out) {
  std::vector<uint32_t> table = segmentTable(msg);
  // The words are packed a piece at a time into a small scratch area that stays in the cache and
  // appended from there: packing a batch of many MiB at once into a scratch area as large would
  // read it back from memory for the copy into `out`.
  constexpr size_t PIECE_WORDS = 2048;
  constexpr size_t SCRATCH_BYTES = 10 * (PIECE_WORDS + 64 + 256) + 16;
  thread_local std::vector<uint8_t> scratch(SCRATCH_BYTES);
  auto pack = [&](const uint8_t* in, size_t n) {
    for (size_t at = 0; at < n;) {
      uint8_t* end = packWords(in, n, &at, at + PIECE_WORDS, scratch.data());
      out->append(reinterpret_cast<const char*>(scratch.data()), end - scratch.data());
    }
  };
  pack(reinterpret_cast<const uint8_t*>(table.data()), table.size() / 2);
  for (uint32_t i = 0; i < msg.SegmentCount(); i++) {
    const Segment* s = msg.SegmentAt(i);
    pack(s->bytes(), s->sizeWords());
  }
}

uint64_t UnpackLimit(size_t packedBytes) {
  uint64_t byRatio = uint64_t{packedBytes} * MAX_PACK_RATIO;
  return std::min(MAX_UNPACKED_BYTES, std::max(MIN_UNPACK_LIMIT, byRatio));
}

bool IsUnpackTooLarge(const runtime::Error& err) {
  return err.kind() == runtime::ErrorKind::LimitExceeded;
}

runtime::Result<std::vector<uint64_t>> Unpack(std::span<const uint8_t> in, uint64_t maxBytes) {
  if (maxBytes == 0) maxBytes = UnpackLimit(in.size());
  // First pass: check the stream and measure it, so nothing is allocated for a broken one or
  // for one that would unpack to too much.
  const uint8_t* p = in.data();
  size_t n = in.size(), i = 0;
  uint64_t words = 0;
  while (i < n) {
    uint8_t tag = p[i++];
    if (tag == 0x00) {
      if (i >= n) return errEOF();
      words += 1 + uint64_t{p[i++]};
    } else if (tag == 0xFF) {
      if (n - i < 9) return errEOF();
      i += 8;
      uint64_t run = p[i++];
      if ((n - i) / 8 < run) return errEOF();
      i += run * 8;
      words += 1 + run;
    } else {
      size_t k = std::popcount(tag);
      if (n - i < k) return errEOF();
      i += k;
      words += 1;
    }
    if (words * 8 > maxBytes) {
      return runtime::Errorf(
          runtime::ErrorKind::LimitExceeded,
          "too much data in stream: %d packed bytes unpack to more than %d bytes", in.size(),
          maxBytes);
    }
  }
  std::vector<uint64_t> out(words);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  i = 0;
  while (i < n) {
    uint8_t tag = p[i++];
    if (tag == 0x00) {
      o += 8 * (1 + size_t{p[i++]});  // already zero
    } else if (tag == 0xFF) {
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
      size_t run = p[i++];
      std::memcpy(o, p + i, run * 8);
      o += run * 8;
      i += run * 8;
    } else {
      for (int b = 0; b < 8; b++) o[b] = (tag >> b) & 1 ? p[i++] : 0;
      o += 8;
    }
  }
  return out;
}

runtime::Result<std::unique_ptr<Message>> ReadFramed(std::span<const uint8_t> in) {
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, in.data() + at, 4);
    return v;
  };
  if (in.size() < 4) return errEOF();
  uint64_t count = uint64_t{u32(0)} + 1;
  if (count > MAX_SEGMENTS) return errTooMuch(count, 0);
  uint64_t header = (4 + 4 * count + 7) & ~uint64_t{7};
  if (in.size() < 4 + 4 * count) return errEOF();
  uint64_t total = 0;
  for (uint64_t s = 0; s < count; s++) total += u32(4 + 4 * s);
  if (total * 8 > MAX_MESSAGE_BYTES) return errTooMuch(count, total * 8);
  if (in.size() < header || in.size() - header < total * 8) return errEOF();
  auto msg = std::make_unique<Message>();
  size_t at = header;
  for (uint64_t s = 0; s < count; s++) {
    uint32_t words = u32(4 + 4 * s);
    if (!msg->AddSegment()->Assign(in.data() + at, words)) {
      return runtime::Error("out of memory reading message");
    }
    at += uint64_t{words} * 8;
  }
  // Deep copies out of this message may read each word a few times, not more.
  msg->copyBudget = static_cast<int64_t>(8 * total + (1 << 12));
  return msg;
}

runtime::Result<std::unique_ptr<Message>> ReadPacked(std::span<const uint8_t> packed) {
  auto words = Unpack(packed);
  if (!words.ok()) return words.error();
  const auto& w = words.value();
  return ReadFramed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 8));
}

Batch::Batch(std::unique_ptr<Message> msg) : msg_(std::move(msg)) {
  if (msg_ && msg_->SegmentCount() > 0) root_ = ReadRootPackedFLX(msg_->SegmentAt(0));
}

runtime::Result<Batch> ReadBatch(std::span<const uint8_t> bytes, bool packed) {
  auto msg = packed ? ReadPacked(bytes) : ReadFramed(bytes);
  if (!msg.ok()) return msg.error();
  return Batch(std::move(msg.value()));
}

BatchWriter::BatchWriter(uint32_t initialBytes) : msg_(initialBytes / 8) {}

void BatchWriter::Begin(uint32_t count) {
  slotOpen_ = false;
  msg_.Reset();
  Segment* seg = msg_.First();
  root_ = NewRootPackedFLX(seg);
  list_ = NewFLXList(seg, count);
  root_.SetMsgs(list_);
  next_ = 0;
  open_ = false;
}

bool BatchWriter::Add(const FLX& rec) {
  forgetSlot();
  if (next_ >= list_.Len()) return false;
  list_.Set(next_++, rec);
  return true;
}

void BatchWriter::BeginOpen(uint32_t capacity) {
  slotOpen_ = false;
  Segment* seg = msg_.First();
  highWords_ = std::max(highWords_, seg->sizeWords());
  // What each record of the last batch took, what it points to included (the in-house
  // enrichers add lists and texts to every record after the batch closed).
  if (next_ > 0) perRecordWords_ = seg->sizeWords() / next_;
  msg_.Reset();
  // Room for the root, the list and a quarter more for what the records point to; a reused
  // arena that must grow forgets its old contents instead of copying them.
  const uint64_t want = OpenBytes(capacity) / 8;
  (void)seg->ClearAndReserve(want);
  // A batch of many MiB is faulted in 2 MiB at a time (a fault every 12 records cost ten times
  // what building them did); a small one (an idle device's) keeps 4 KiB pages, so that its few
  // records hold a few pages and not 2 MiB.
  if (want * 8 >= HUGE_BATCH_BYTES) seg->UseHugePages();
  // What the last batches wrote beyond the room of `capacity` records like the last batch's is
  // given back once it is worth a system call: a burst's memory goes, the memory that batches of
  // the same records fill again stays mapped (given back and faulted in again at every batch,
  // it would cost a page fault per page written).
  const uint64_t keep = std::min<uint64_t>(
      std::max<uint64_t>(want, uint64_t{capacity} * perRecordWords_), Segment::MAX_WORDS);
  if (uint64_t{highWords_} * 8 >= keep * 8 + Segment::MAPPED_BYTES) {
    if (seg->ReleaseFrom(static_cast<uint32_t>(keep))) highWords_ = 0;
  } else if (highWords_ <= keep) {
    highWords_ = 0;
  }
  root_ = NewRootPackedFLX(seg);
  list_ = FLX_List();
  next_ = 0;
  open_ = true;
  (void)placeList(capacity);
}

namespace {

// The composite list of `count` elements starting at `first` (its tag one word before), pointed
// at from byte `loc`.
void pointAtList(Segment* seg, uint32_t loc, uint32_t first, uint32_t count, uint32_t perWords) {
  uint32_t tag = first - 8;
  uint64_t t = wire::Load64(seg, tag);
  wire::Store64(seg, tag, (t & 0xFFFFFFFF00000000ull) | (uint64_t{count} << 2));
  wire::WriteListPointer(seg, loc, tag, wire::COMPOSITE, count * perWords);
}

}  // namespace

// Places the list of an open batch, `capacity` elements long, at the end of the segment and
// points the root at it. Its elements are not zeroed: Add overwrites each one whole, and Seal
// cuts the room left over out of the segment (a reused arena holds old records there).
bool BatchWriter::placeList(uint32_t capacity) {
  Segment* seg = msg_.First();
  constexpr uint64_t per = FLX_DATA_WORDS + FLX_POINTERS;
  if (uint64_t{capacity} * per >= (uint64_t{1} << 29)) return false;
  uint32_t tag = seg->AllocateUninit(uint64_t{capacity} * per + 1);
  if (tag == Segment::NO_SPACE) return false;
  wire::Store64(seg, tag, (uint64_t{FLX_DATA_WORDS} << 32) | (uint64_t{FLX_POINTERS} << 48));
  uint32_t loc = root_.DataOffset() + root_.DataBytes();
  pointAtList(seg, loc, tag + 8, capacity, per);
  list_ = root_.Msgs();
  return list_.Len() == capacity;
}

void BatchWriter::forgetSlot() {
  if (!slotOpen_) return;
  slotOpen_ = false;
  msg_.First()->Truncate(slotMark_);
}

FLX BatchWriter::Slot() {
  forgetSlot();
  if (next_ >= list_.Len()) return {};
  Segment* seg = msg_.First();
  FLX e = list_.At(next_);
  std::memset(seg->bytes() + e.DataOffset(), 0, list_.Object().strideBytes);
  slotMark_ = seg->sizeWords();
  slotOpen_ = true;
  return e;
}

void BatchWriter::Commit() {
  if (!slotOpen_) return;
  slotOpen_ = false;
  next_++;
}

void BatchWriter::Seal() {
  forgetSlot();
  if (!open_) return;
  open_ = false;
  const wire::Object& o = list_.Object();
  if (o.kind != wire::Object::LIST) return;
  Segment* seg = msg_.First();
  // Cut the unused room out of the segment: what the records point to (allocated after the
  // room) moves down to the end of the last record, and every pointer of the records into it
  // moves by the same distance. The batch then holds exactly its records, so an empty or short
  // batch is small unpacked too.
  const uint64_t usedEnd = o.off + uint64_t{next_} * o.strideBytes;
  const uint64_t roomEnd = o.off + uint64_t{o.count} * o.strideBytes;
  const uint64_t delta = roomEnd - usedEnd;
  if (delta > 0) {
    const uint64_t tail = seg->sizeBytes() - roomEnd;
    std::memmove(seg->bytes() + usedEnd, seg->bytes() + roomEnd, tail);
    seg->Truncate(static_cast<uint32_t>((usedEnd + tail) / 8));
    const int64_t shift = static_cast<int64_t>(delta / 8);
    for (uint32_t i = 0; i < next_; i++) {
      uint64_t at = o.off + uint64_t{i} * o.strideBytes + o.dataBytes;
      for (uint16_t p = 0; p < o.ptrCount; p++, at += 8) {
        uint64_t w = wire::Load64(seg, static_cast<uint32_t>(at));
        if (w == 0 || (w & 3) > 1) continue;  // null, far or capability: nothing to move
        int64_t off = static_cast<int32_t>(static_cast<uint32_t>(w)) >> 2;
        int64_t target = static_cast<int64_t>(at / 8) + 1 + off;
        if (target < static_cast<int64_t>(roomEnd / 8)) continue;
        uint32_t lo = static_cast<uint32_t>(static_cast<int32_t>(off - shift) << 2) | (w & 3);
        wire::Store64(seg, static_cast<uint32_t>(at), (w & 0xFFFFFFFF00000000ull) | lo);
      }
    }
  }
  uint32_t loc = root_.DataOffset() + root_.DataBytes();
  pointAtList(seg, loc, o.off, next_, o.strideBytes / 8);
  list_ = root_.Msgs();
}

FLX BatchWriter::Next() {
  if (next_ >= list_.Len()) return {};
  return list_.At(next_++);
}

void BatchWriter::Finish(std::string* out, bool packed) {
  if (msg_.SegmentCount() == 0) Begin(0);
  Seal();
  if (packed) {
    WritePacked(msg_, out);
  } else {
    WriteFramed(msg_, out);
  }
}

void BatchWriter::Pack(std::span<const FLX> records, std::string* out, bool packed) {
  Begin(static_cast<uint32_t>(records.size()));
  for (const FLX& r : records) Add(r);
  Finish(out, packed);
}

}  // namespace flx::record
