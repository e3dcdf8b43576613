// Batches: building, framing, packing, reading back, and refusing malformed input.
#include "record/batch.h"

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize-text.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "flx.capnp.h"
#include "record/dump.h"

namespace flx::record {
namespace {

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const uint8_t V6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A typical record with one custom column of every kind, in a message of its own.
Record typical(uint32_t i) {
  Record r = NewFLX();
  r.SetIpv4SrcAddr(0x0A000001 + i);
  r.SetIpv4DstAddr(0xC0000201);
  r.SetL4SrcPort(1024 + i);
  r.SetL4DstPort(443);
  r.SetProtocol(6);
  r.SetInBytes(1500ULL * (i + 1));
  r.SetInPkts(i + 1);
  r.SetTimestamp(1700000000 + i);
  r.SetSrcFlowTags("tag-" + std::to_string(i));
  r.SetIpv6SrcAddr(V6);
  r.SetBig(i % 2 == 1);
  Custom_List l = NewCustomList(r.Seg(), 7);
  l.At(0).Value().SetUint32Val(i);
  l.At(1).Value().SetFloat32Val(0.25f);
  l.At(2).Value().SetStrVal("s" + std::to_string(i));
  l.At(3).Value().SetUint64Val(1ULL << 50);
  l.At(4).Value().SetAddrVal(V6);
  l.At(5).Value().SetUint16Val(8080);
  l.At(6).Value().SetUint8Val(46);
  for (uint32_t k = 0; k < 7; k++) l.At(k).SetId(10 + k);
  l.At(2).SetIsDimension(true);
  r.SetCustom(l);
  return r;
}

void expectTypical(const FLX& r, uint32_t i) {
  EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A000001 + i);
  EXPECT_EQ(r.L4SrcPort(), 1024 + i);
  EXPECT_EQ(r.InBytes(), 1500ULL * (i + 1));
  EXPECT_EQ(r.Timestamp(), 1700000000 + i);
  EXPECT_EQ(r.SrcFlowTags(), "tag-" + std::to_string(i));
  ASSERT_EQ(r.Ipv6SrcAddr().size(), 16u);
  EXPECT_EQ(std::memcmp(r.Ipv6SrcAddr().data(), V6, 16), 0);
  EXPECT_EQ(r.Big(), i % 2 == 1);
  Custom_List l = r.Custom();
  ASSERT_EQ(l.Len(), 7u);
  for (uint32_t k = 0; k < 7; k++) {
    EXPECT_EQ(l.At(k).Id(), 10 + k);
    EXPECT_EQ(static_cast<uint32_t>(l.At(k).Value().Which()), k);
  }
  EXPECT_EQ(l.At(0).Value().Uint32Val(), i);
  EXPECT_EQ(l.At(1).Value().Float32Val(), 0.25f);
  EXPECT_EQ(l.At(2).Value().StrVal(), "s" + std::to_string(i));
  EXPECT_TRUE(l.At(2).IsDimension());
  EXPECT_EQ(l.At(3).Value().Uint64Val(), 1ULL << 50);
  ASSERT_EQ(l.At(4).Value().AddrVal().size(), 16u);
  EXPECT_EQ(l.At(5).Value().Uint16Val(), 8080u);
  EXPECT_EQ(l.At(6).Value().Uint8Val(), 46u);
}

TEST(Batch, RoundTripsFramedAndPacked) {
  std::vector<Record> recs;
  for (uint32_t i = 0; i < 3; i++) recs.push_back(typical(i));
  std::vector<FLX> views(recs.begin(), recs.end());
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "framed");
    BatchWriter w(4096);
    std::string out;
    w.Pack(views, &out, packed);
    EXPECT_EQ(w.message().SegmentCount(), 1u);
    if (!packed) {
      uint32_t head[2];
      std::memcpy(head, out.data(), 8);
      EXPECT_EQ(head[0], 0u);
      EXPECT_EQ(uint64_t{head[1]} * 8 + 8, out.size());
    }
    auto b = ReadBatch(span(out), packed);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_EQ(b->Records().Len(), 3u);
    for (uint32_t i = 0; i < 3; i++) expectTypical(b->Records().At(i), i);
    // Reading again what we read: copy the read batch into a new one.
    std::vector<FLX> again = b->Records().ToArray();
    std::string out2;
    BatchWriter().Pack(again, &out2, packed);
    EXPECT_EQ(out2, out);
  }
}

TEST(Batch, ReusedWriterForgetsEarlierBatches) {
  BatchWriter w(4096);
  std::string first, second;
  Record a = typical(1);
  FLX one[] = {a};
  w.Pack(one, &first);
  w.Pack({}, &second);
  auto b = ReadBatch(span(second), true);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Records().Len(), 0u);
  EXPECT_LT(second.size(), first.size());
}

TEST(Batch, EmptyBatch) {
  for (bool packed : {false, true}) {
    std::string out;
    BatchWriter w;
    w.Pack({}, &out, packed);
    auto b = ReadBatch(span(out), packed);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_TRUE(b->Root().IsValid());
    EXPECT_EQ(b->Records().Len(), 0u);
  }
}

TEST(Batch, ShortRecordBecomesFullElement) {
  Message m;
  Segment* seg = m.First();
  uint32_t at = seg->Allocate(21 + 9);
  FLX old(seg, at, 21 * 8, 9);
  old.SetSrcGeoCity(5);
  old.SetIpv6DstAddr(V6);
  old.SetDstGeoCity(6);  // outside: skipped
  BatchWriter w;
  w.Begin(1);
  w.Add(old);
  std::string out;
  w.Finish(&out);
  auto b = ReadBatch(span(out), true);
  ASSERT_TRUE(b.ok());
  FLX r = b->Records().At(0);
  EXPECT_EQ(r.DataBytes(), 224u);
  EXPECT_EQ(r.PointerCount(), 14u);
  EXPECT_EQ(r.SrcGeoCity(), 5u);
  EXPECT_EQ(r.DstGeoCity(), 0u);
  EXPECT_EQ(r.Ipv6DstAddr().size(), 16u);
  EXPECT_EQ(r.Custom().Len(), 0u);
}

TEST(Batch, NullAndForeignRootsReadAsNoRecords) {
  struct Case {
    const char* name;
    uint64_t root;
  };
  for (const Case& c : {Case{"null", 0}, Case{"list root", 1 | (2ULL << 32) | (8ULL << 35)},
                        Case{"capability", 3}, Case{"out of bounds", (100ULL << 2)}}) {
    SCOPED_TRACE(c.name);
    std::string framed(8, '\0');
    framed[4] = 2;  // one segment of two words
    framed.append(reinterpret_cast<const char*>(&c.root), 8);
    framed.append(8, '\0');
    auto b = ReadBatch(span(framed), false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->Records().Len(), 0u);
  }
}

std::string segmentsFrame(uint32_t count, uint32_t wordsEach) {
  std::string s;
  uint32_t n = count - 1;
  s.append(reinterpret_cast<const char*>(&n), 4);
  for (uint32_t i = 0; i < count; i++) s.append(reinterpret_cast<const char*>(&wordsEach), 4);
  if (s.size() % 8) s.append(4, '\0');
  s.append(size_t{count} * wordsEach * 8, '\0');
  return s;
}

// Our packing is byte for byte the library's, for words of every shape: zero runs (also past
// 255 words), sparse words, words with one zero byte and runs of them after a full word.
TEST(Batch, PackedBytesAreTheLibrarys) {
  std::vector<uint64_t> words;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 4000; i++) {
    uint64_t w = next();
    switch (w % 7) {
      case 0:
        words.push_back(0);
        break;
      case 1:  // a few bytes set
        words.push_back(w & 0x00FF0000FF00FF00ull);
        break;
      case 2:  // one zero byte
        words.push_back((w | 0x0101010101010101ull) & ~(0xFFull << (8 * (w >> 61))));
        break;
      case 3:  // full
        words.push_back(w | 0x0101010101010101ull);
        break;
      case 5:  // two zero bytes
        words.push_back((w | 0x0101010101010101ull) & ~(0xFFFFull << (8 * ((w >> 60) % 7))));
        break;
      case 4:  // a long zero run
        words.insert(words.end(), (w >> 8) % 300, 0);
        break;
      default:  // a long run of full words
        words.insert(words.end(), (w >> 8) % 300, w | 0x8080808080808080ull);
        break;
    }
  }
  for (size_t n : {size_t(0), size_t(1), size_t(7), words.size()}) {
    for (bool portable : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (portable ? " words, portable loop" : " words"));
      UsePackingPath(portable ? PackingPath::Portable : PackingPath::Best);
      Message msg;
      ASSERT_TRUE(msg.AddSegment()->Assign(reinterpret_cast<const uint8_t*>(words.data()),
                                           static_cast<uint32_t>(n)));
      std::string ours;
      WritePacked(msg, &ours);
      kj::VectorOutputStream vo;
      const kj::ArrayPtr<const capnp::word> seg(reinterpret_cast<const capnp::word*>(words.data()),
                                                n);
      capnp::writePackedMessage(vo, kj::arrayPtr(&seg, 1));
      std::string theirs(reinterpret_cast<const char*>(vo.getArray().begin()),
                         vo.getArray().size());
      EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
    }
  }
  UsePackingPath(PackingPath::Best);
}

// Words of the shapes the packed encoding tells apart.
namespace words {
constexpr uint64_t FULL = 0x8877665544332211ull;  // no zero byte
constexpr uint64_t SPARSE = 0x0000AB0000CD0000ull;
constexpr uint64_t TOP = 0xEE00000000000000ull;  // only the last byte set
// Seven bytes set, the zero one at byte `b`: a dense word, copied raw after a full one.
constexpr uint64_t seven(int b) { return FULL & ~(0xFFull << (8 * b)); }
// Six bytes set: not dense, it ends a raw run.
constexpr uint64_t SIX = 0x0077665544330000ull;
}  // namespace words

// A run of `n` copies of `w`.
std::vector<uint64_t> run(size_t n, uint64_t w) { return std::vector<uint64_t>(n, w); }
// The words of `parts` one after another.
std::vector<uint64_t> cat(std::initializer_list<std::vector<uint64_t>> parts) {
  std::vector<uint64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The library's packed encoding of a message of these segments (its segment table included).
std::string libraryPacked(const std::vector<std::vector<uint64_t>>& segments) {
  std::vector<kj::ArrayPtr<const capnp::word>> segs;
  for (const auto& seg : segments) {
    segs.emplace_back(reinterpret_cast<const capnp::word*>(seg.data()), seg.size());
  }
  kj::VectorOutputStream vo;
  capnp::writePackedMessage(vo, kj::arrayPtr(segs.data(), segs.size()));
  return std::string(reinterpret_cast<const char*>(vo.getArray().begin()), vo.getArray().size());
}

// Every packing loop this CPU runs, by name.
std::vector<std::pair<const char*, PackingPath>> packingPaths() {
  std::vector<std::pair<const char*, PackingPath>> paths = {{"portable", PackingPath::Portable}};
  if (PackingPathSupported(PackingPath::Bmi2)) paths.push_back({"bmi2", PackingPath::Bmi2});
  if (PackingPathSupported(PackingPath::Avx2)) paths.push_back({"avx2", PackingPath::Avx2});
  return paths;
}

// Every packing loop writes the library's bytes where runs meet their limits and the loops their
// edges: zero runs of 1, 255, 256 and 257 words and longer (a token counts at most 255 words
// after its first), raw runs after a full word across the same limit, words with seven bytes set
// (dense: they continue a raw run) and with only the last byte set, messages whose length is not
// a multiple of the vector loop's 4-word groups or 64-word blocks, runs that cross a block's end
// or start on its last word, runs across the 2048-word pieces WritePacked packs at a time, and
// messages of several segments (each packed on its own: a zero run never goes on into the next).
TEST(Batch, PackedBytesAreTheLibrarysOnEveryPath) {
  using namespace words;
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> segments;
  };
  std::vector<Case> cases = {
      {"empty segment", {{}}},
      {"one zero word", {{0}}},
      {"zero runs of 255, 256, 257 words",
       {cat({{FULL},
             run(255, 0),
             {SPARSE},
             run(256, 0),
             {SPARSE},
             run(257, 0),
             {SPARSE},
             run(100, TOP)})}},
      {"zero runs of 511, 512, 513 words",
       {cat({run(511, 0), {TOP}, run(512, 0), {TOP}, run(513, 0), {SIX}, run(100, SPARSE)})}},
      {"zero runs of 256, 257, 513 words to the end",
       {cat({run(64, SPARSE), run(256, 0)}), cat({run(64, SPARSE), run(257, 0)}),
        cat({run(100, SPARSE), run(513, 0)})}},
      {"a zero run across many blocks", {cat({{SPARSE}, run(1000, 0), {SPARSE}, run(70, 0)})}},
      {"raw runs of 254, 255, 256, 257 words",
       {cat({{FULL},
             run(254, seven(3)),
             {SIX},
             {FULL},
             run(255, seven(0)),
             {SIX},
             {FULL},
             run(256, seven(7)),
             {0},
             {FULL},
             run(257, FULL),
             {SPARSE}})}},
      {"a raw run to the end", {cat({run(3, 0), {FULL}, run(100, seven(5))})}},
      {"full words that no dense word follows",
       {cat({{FULL, SIX, FULL, 0, FULL, SPARSE, FULL, FULL, TOP}, run(60, SIX), {FULL}})}},
      {"seven bytes set at every place",
       {cat({{seven(0), seven(1), seven(2), seven(3), seven(4), seven(5), seven(6), seven(7)},
             {FULL, seven(0), seven(7), 0, seven(6)},
             run(70, seven(2))})}},
      {"the last byte alone", {cat({run(66, TOP), {0, TOP, 0, 0, TOP}})}},
      {"a full word on a block's last word",
       {cat({run(63, SPARSE),
             {FULL},
             run(5, seven(1)),
             {0},
             run(62, TOP),
             {FULL},
             {SIX},
             run(64, 0)})}},
      {"a zero run from a block's last word",
       {cat({run(63, TOP), run(66, 0), {TOP}, run(62, SPARSE), run(2, 0), run(64, SPARSE)})}},
      {"a block of zeros between full blocks",
       {cat({run(64, SPARSE), run(64, 0), run(64, SIX), run(64, 0)})}},
      {"runs across a piece's end",
       {cat({run(2040, SPARSE),
             run(300, 0),
             run(1745, TOP),
             {FULL},
             run(300, seven(4)),
             run(2047, 0),
             {SPARSE}})}},
      {"a piece of exactly 2048 words", {run(2048, SIX)}},
  };
  // Lengths around the 4-word groups and 64-word blocks, of a word mix like a record's.
  for (size_t n : {1, 2, 3, 5, 63, 65, 127, 129, 191}) {
    std::vector<uint64_t> seg;
    for (size_t i = 0; i < n; i++) {
      const uint64_t mix[] = {0, SPARSE, 0, 0, FULL, seven(i % 8), TOP, SIX, 0};
      seg.push_back(mix[i % 9]);
    }
    cases.push_back({"a mix of words, not a multiple of 4 or 64", {seg}});
  }
  // Several segments: each ends in a zero run or a raw run that must not go on into the next.
  cases.push_back({"segments",
                   {cat({{SPARSE}, run(70, 0)}),
                    run(3, 0),
                    cat({{FULL}, run(2, seven(1))}),
                    run(65, FULL),
                    {},
                    {TOP}}});
  // Random word mixes of random lengths (seeded: the same every run).
  uint64_t x = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int c = 0; c < 40; c++) {
    std::vector<uint64_t> seg;
    const size_t n = next() % 3000;
    while (seg.size() < n) {
      const uint64_t r = next();
      const size_t len = 1 + (r >> 40) % (r % 5 == 0 ? 300 : 6);
      const uint64_t shapes[] = {0, FULL ^ (r >> 8 << 8), seven(r % 8), SIX, SPARSE, TOP, r};
      seg.insert(seg.end(), std::min(len, n - seg.size()), shapes[(r >> 16) % 7]);
    }
    cases.push_back({"random mix", {seg}});
  }

  for (const Case& c : cases) {
    Message msg;
    size_t total = 0;
    for (const auto& seg : c.segments) {
      ASSERT_TRUE(msg.AddSegment()->Assign(seg.data(), static_cast<uint32_t>(seg.size())));
      total += seg.size();
    }
    const std::string theirs = libraryPacked(c.segments);
    for (const auto& [name, path] : packingPaths()) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(total) + " words, " + name);
      UsePackingPath(path);
      std::string ours = "header";  // the packed bytes are appended to what is there
      WritePacked(msg, &ours);
      ASSERT_EQ(ours.substr(0, 6), "header");
      const std::string packed = ours.substr(6);
      ASSERT_EQ(packed.size(), theirs.size());
      const auto diff = std::mismatch(packed.begin(), packed.end(), theirs.begin());
      EXPECT_TRUE(diff.first == packed.end())
          << "first difference at byte " << (diff.first - packed.begin());
    }
  }
  UsePackingPath(PackingPath::Best);
}

TEST(BatchReader, SegmentAndSizeLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    const char* error;
  };
  std::string hugeOne(8, '\0');
  std::memset(hugeOne.data() + 4, 0xFF, 4);
  std::string manyHuge = segmentsFrame(2, 0);
  uint32_t big = (1u << 27);  // two of these pass 1 GiB
  std::memcpy(manyHuge.data() + 4, &big, 4);
  std::memcpy(manyHuge.data() + 8, &big, 4);
  std::string countMax(8, '\xFF');
  std::string missing = segmentsFrame(1, 4).substr(0, 8 + 16);
  const Case cases[] = {
      {"1024 segments", segmentsFrame(1024, 1), true, ""},
      {"1025 segments", segmentsFrame(1025, 1), false, "too much data"},
      {"segment count 2^32", countMax, false, "too much data"},
      {"segment of 2^32-1 words", hugeOne, false, "too much data"},
      {"segments past 1 GiB", manyHuge, false, "too much data"},
      {"segment cut short", missing, false, "unexpected EOF"},
      {"nothing", "", false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool packed : {false, true}) {
      std::string in = c.bytes;
      if (packed) {
        // Pack by the library so both readers see the same stream.
        kj::VectorOutputStream vo;
        {
          capnp::_::PackedOutputStream po(vo);
          std::string padded = in + std::string((8 - in.size() % 8) % 8, '\0');
          if (!padded.empty()) po.write(padded.data(), padded.size());
        }
        in.assign(reinterpret_cast<const char*>(vo.getArray().begin()), vo.getArray().size());
      }
      auto b = ReadBatch(span(in), packed);
      EXPECT_EQ(b.ok(), c.ok) << (b.ok() ? "" : b.error().message());
      if (!c.ok && !b.ok()) {
        EXPECT_NE(b.error().message().find(c.error), std::string::npos) << b.error().message();
        // Too many or too large segments are a refused bound; a cut stream is not.
        EXPECT_EQ(IsUnpackTooLarge(b.error()), std::string_view(c.error) == "too much data");
      }
    }
  }
}

TEST(BatchReader, EveryCutOfASmallBatchIsRefused) {
  Record r = typical(0);
  FLX one[] = {r};
  for (bool packed : {false, true}) {
    std::string out;
    BatchWriter().Pack(one, &out, packed);
    for (size_t n = 0; n < out.size(); n++) {
      auto b = ReadBatch(span(out).first(n), packed);
      EXPECT_FALSE(b.ok()) << (packed ? "packed" : "framed") << " cut at " << n;
    }
  }
}

TEST(BatchReader, UnpackRefusesBombsAndBrokenRuns) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
  };
  const Case cases[] = {
      {"zero run without count", {0x00}, false},
      {"literal run cut", {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 2, 1}, false},
      {"tag missing bytes", {0x03, 1}, false},
      {"zero run", {0x00, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unpack(c.in).ok(), c.ok);
  }
  std::vector<uint8_t> bomb;
  for (int i = 0; i < 4096; i++) bomb.insert(bomb.end(), {0x00, 0xFF});
  auto r = Unpack(bomb, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("too much data"), std::string::npos);
  EXPECT_TRUE(IsUnpackTooLarge(r.error()));
  EXPECT_EQ(r.error().kind(), runtime::ErrorKind::LimitExceeded);
  EXPECT_FALSE(IsUnpackTooLarge(Unpack(std::vector<uint8_t>{0x00}).error()));
  // The refusal is told by its kind: another error in the same words is not one.
  EXPECT_FALSE(IsUnpackTooLarge(runtime::Error(r.error().message())));
}

// The bound of what a packed stream may unpack to: a ratio to its size between a floor and a
// fixed ceiling; the largest honest batches stay within it.
TEST(BatchReader, UnpackBoundFollowsThePackedSize) {
  EXPECT_EQ(UnpackLimit(0), MIN_UNPACK_LIMIT);
  EXPECT_EQ(UnpackLimit(1 << 20), uint64_t{128} << 20);
  EXPECT_EQ(UnpackLimit(16 << 20), MAX_UNPACKED_BYTES);
  EXPECT_LT(MAX_UNPACKED_BYTES, uint64_t{1} << 30);
  // A stream of exactly its bound unpacks; one word more is refused.
  const size_t size = 16 << 10;  // 16 KiB of one-word zero runs
  std::vector<uint8_t> at;
  while (at.size() + 2 <= size) at.insert(at.end(), {0x00, 0x00});
  EXPECT_TRUE(Unpack(at, at.size() / 2 * 8).ok());
  EXPECT_FALSE(Unpack(at, at.size() / 2 * 8 - 1).ok());

  // The packer's largest batch, of typical records and of the least a record carries (its
  // device id, time and sample rate: the best-packing honest record).
  for (bool minimal : {false, true}) {
    std::vector<Record> recs;
    for (uint32_t i = 0; i < 65536; i++) {
      if (!minimal) {
        recs.push_back(typical(i));
        continue;
      }
      Record r = NewFLX();
      r.SetDeviceId(1234);
      r.SetTimestamp(1700000000 + i);
      r.SetSampleRate(100);
      recs.push_back(std::move(r));
    }
    std::vector<FLX> v(recs.begin(), recs.end());
    std::string out;
    BatchWriter().Pack(v, &out, true);
    auto b = ReadBatch(span(out), true);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->Records().Len(), 65536u);
  }
}

// Forged pointers inside a well-framed batch never reach outside the segments.
TEST(BatchReader, ForgedPointersReadAsEmpty) {
  Record r = typical(0);
  FLX one[] = {r};
  std::string framed;
  BatchWriter().Pack(one, &framed, false);
  // Overwrite each pointer-sized word in turn with hostile pointers and read everything.
  const uint64_t forged[] = {
      0xFFFFFFFCull | (28ull << 32) | (14ull << 48),  // struct at offset -1, huge
      1 | (7ull << 32) | (0x1FFFFFFFull << 35),       // composite list, huge
      2 | (5ull << 3) | (9ull << 32),                 // far pointer to a missing segment
      6 | (0ull << 3),                                // double far to itself
      (0x1FFFFFFFull << 2) | (1ull << 32),            // struct far past the end
  };
  for (size_t w = 8; w < framed.size(); w += 8) {
    for (uint64_t f : forged) {
      std::string bad = framed;
      std::memcpy(bad.data() + w, &f, 8);
      auto b = ReadBatch(span(bad), false);
      ASSERT_TRUE(b.ok());
      for (const FLX& rec : b->Records().ToArray()) {
        (void)ToJSON(rec);
        (void)ToText(rec);
      }
      std::string again;
      BatchWriter w2;
      w2.Pack(b->Records().ToArray(), &again);
      EXPECT_TRUE(ReadBatch(span(again), true).ok());
    }
  }
}

// A forged batch whose columns all share one large text must not blow up a copy.
TEST(BatchReader, SharedObjectsCannotAmplifyACopy) {
  Message m;
  Segment* seg = m.First();
  PackedFLX root = NewRootPackedFLX(seg);
  FLX_List list = NewFLXList(seg, 1);
  root.SetMsgs(list);
  Custom_List cols = NewCustomList(seg, 4000);
  std::string big(64000, 'x');
  uint32_t text = wire::AllocBytes(seg, Segment::NO_SPACE, big.data(), big.size(), true);
  for (uint32_t i = 0; i < cols.Len(); i++) {
    Custom c = cols.At(i);
    c.Value().SetUint8Val(0);
    wire::WriteListPointer(seg, c.DataOffset() + 24, text, wire::BYTE, big.size() + 1);
  }
  list.At(0).SetCustom(cols);
  std::string framed;
  WriteFramed(m, &framed);
  ASSERT_LT(framed.size(), 256u * 1024);
  auto b = ReadBatch(span(framed), false);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->Records().At(0).Custom().Len(), 4000u);
  std::string out;
  BatchWriter().Pack(b->Records().ToArray(), &out, false);
  // Without a bound this copy would be 256 MB.
  EXPECT_LT(out.size(), 32u << 20);
  auto again = ReadBatch(span(out), false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Records().At(0).Custom().At(0).Value().StrValBytes().size(), big.size());
}

// A message of many segments, written by the library: far pointers everywhere.
TEST(BatchReader, ReadsFarPointersOfMultiSegmentMessages) {
  capnp::MallocMessageBuilder mb(16, capnp::AllocationStrategy::FIXED_SIZE);
  auto msgs = mb.initRoot<schema::PackedFLX>().initMsgs(3);
  for (uint32_t i = 0; i < 3; i++) {
    msgs[i].setInBytes(100 + i);
    msgs[i].setSrcBgpAsPath("65000 6500" + std::to_string(i));
    auto c = msgs[i].initCustom(2);
    c[0].getValue().setStrVal("name" + std::to_string(i));
    c[1].getValue().setAddrVal(kj::arrayPtr(V6, 16));
  }
  ASSERT_GT(mb.getSegmentsForOutput().size(), 3u);
  kj::VectorOutputStream vo;
  capnp::writePackedMessage(vo, mb);
  std::span<const uint8_t> packed(vo.getArray().begin(), vo.getArray().size());
  auto b = ReadBatch(packed, true);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_EQ(b->Records().Len(), 3u);
  std::string out;
  BatchWriter().Pack(b->Records().ToArray(), &out);
  auto again = ReadBatch(span(out), true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->message()->SegmentCount(), 1u);
  for (uint32_t i = 0; i < 3; i++) {
    FLX r = again->Records().At(i);
    EXPECT_EQ(r.InBytes(), 100 + i);
    EXPECT_EQ(r.SrcBgpAsPath(), "65000 6500" + std::to_string(i));
    ASSERT_EQ(r.Custom().Len(), 2u);
    EXPECT_EQ(r.Custom().At(0).Value().StrVal(), "name" + std::to_string(i));
    EXPECT_EQ(r.Custom().At(1).Value().AddrVal().size(), 16u);
  }
}

TEST(BatchReader, LibraryReadsOurPackedBatch) {
  std::vector<Record> recs = {typical(0), typical(1)};
  std::string out;
  BatchWriter().Pack(std::vector<FLX>(recs.begin(), recs.end()), &out);
  kj::ArrayInputStream in(kj::arrayPtr(reinterpret_cast<const kj::byte*>(out.data()), out.size()));
  capnp::PackedMessageReader reader(in);
  auto msgs = reader.getRoot<schema::PackedFLX>().getMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].getL4SrcPort(), 1025u);
  EXPECT_EQ(std::string(msgs[1].getCustom()[2].getValue().getStrVal().cStr()), "s1");
}

// An open batch takes records as they come up to its room, refuses more once full, and when
// sealed lists exactly the records added: the unused room (old records, in a reused arena) must
// stay out of the batch, and the library must read the result.
TEST(Batch, OpenBatchSealsAndReadsBack) {
  struct Case {
    uint32_t capacity, count;
  } const cases[] = {{0, 0}, {4, 3}, {4, 4}, {1500, 1500}, {2100, 700}, {3000, 10}};
  BatchWriter w(4096);  // reused across the cases, as the packer does
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " / " << c.count);
    w.BeginOpen(c.capacity);
    for (uint32_t i = 0; i < c.count; i++) ASSERT_TRUE(w.Add(typical(i)));
    if (c.count == c.capacity) {
      EXPECT_FALSE(w.Add(typical(c.count)));
    }
    EXPECT_EQ(w.Count(), c.count);
    std::string out;
    w.Finish(&out, true);
    EXPECT_EQ(w.Records().Len(), c.count);
    auto b = ReadBatch(span(out), true);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_EQ(b->Records().Len(), c.count);
    for (uint32_t i = 0; i < c.count; i++) expectTypical(b->Records().At(i), i);

    kj::ArrayInputStream in(
        kj::arrayPtr(reinterpret_cast<const kj::byte*>(out.data()), out.size()));
    capnp::ReaderOptions big;
    big.traversalLimitInWords = uint64_t{1} << 30;
    capnp::PackedMessageReader reader(in, big);
    auto msgs = reader.getRoot<schema::PackedFLX>().getMsgs();
    ASSERT_EQ(msgs.size(), c.count);
    if (c.count > 0) {
      uint32_t last = c.count - 1;
      EXPECT_EQ(msgs[last].getL4SrcPort(), 1024 + last);
      EXPECT_EQ(std::string(msgs[last].getSrcFlowTags().cStr()), "tag-" + std::to_string(last));
      EXPECT_EQ(std::string(msgs[0].getCustom()[2].getValue().getStrVal().cStr()), "s0");
    }

    // The same records packed as a closed batch of exactly their number: the open batch cuts
    // its unused room (old records, in a reused arena) out of the message, so both are the same
    // bytes.
    std::vector<Record> recs;
    for (uint32_t i = 0; i < c.count; i++) recs.push_back(typical(i));
    std::string exact;
    BatchWriter().Pack(std::vector<FLX>(recs.begin(), recs.end()), &exact);
    EXPECT_EQ(out, exact);
  }
}

// Records built in place in an open batch: a slot comes zeroed (even over an old record of a
// reused arena), a slot not committed leaves nothing behind (neither its element nor what it
// pointed to), and a full batch hands out no slot. The result is the same bytes as a batch of
// copies.
TEST(Batch, SlotsBuildInPlace) {
  BatchWriter w(4096);
  w.BeginOpen(3);
  for (uint32_t i = 0; i < 3; i++) ASSERT_TRUE(w.Add(typical(i + 10)));
  std::string scratch;
  w.Finish(&scratch, true);  // the arena now holds old records

  w.BeginOpen(3);
  std::vector<Record> want;
  for (uint32_t i = 0; i < 5; i++) {
    FLX e = w.Slot();
    if (i >= 4) {
      EXPECT_FALSE(e.IsValid()) << "full";
      continue;
    }
    ASSERT_TRUE(e.IsValid());
    EXPECT_EQ(e.InBytes(), 0u);
    EXPECT_EQ(e.SrcFlowTagsBytes(), "");
    Record r = typical(i);
    CopyRecord(r, e);
    if (i == 1) continue;  // taken, written, never committed
    w.Commit();
    want.push_back(r);
  }
  EXPECT_EQ(w.Count(), 3u);
  std::string out;
  w.Finish(&out, true);
  std::string exact;
  BatchWriter().Pack(std::vector<FLX>(want.begin(), want.end()), &exact);
  EXPECT_EQ(out, exact);
}

// Slots are zeroed a run at a time: over a reused arena full of old records, every slot of a long
// batch comes zeroed, also one not committed at the edge of a run and the one after it, and the
// batch is the same bytes as a batch of copies.
TEST(Batch, EverySlotOfALongBatchComesZeroed) {
  BatchWriter w(4096);
  constexpr uint32_t N = 100;
  w.BeginOpen(N);
  for (uint32_t i = 0; i < N; i++) ASSERT_TRUE(w.Add(typical(i + 1000)));
  std::string scratch;
  w.Finish(&scratch, true);

  w.BeginOpen(N);
  std::vector<Record> want;
  // Positions where a slot is taken, written and not committed once before one is kept.
  std::set<uint32_t> drop = {0, 31, 32, 63, 64, 65};
  for (uint32_t i = 0; w.Count() < N - 1; i++) {
    FLX e = w.Slot();
    ASSERT_TRUE(e.IsValid());
    EXPECT_EQ(e.InBytes(), 0u) << i;
    EXPECT_EQ(e.Ipv4SrcAddr(), 0u) << i;
    EXPECT_EQ(e.SrcFlowTagsBytes(), "") << i;
    EXPECT_EQ(e.Ipv6SrcAddr().size(), 0u) << i;
    Record r = typical(i);
    CopyRecord(r, e);
    if (drop.erase(w.Count()) == 1) continue;
    w.Commit();
    want.push_back(r);
  }
  std::string out;
  w.Finish(&out, true);
  std::string exact;
  BatchWriter().Pack(std::vector<FLX>(want.begin(), want.end()), &exact);
  EXPECT_EQ(out, exact);
}

// Pages of [p, p + bytes) that are resident.
size_t residentPages(const uint8_t* p, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((bytes + page - 1) / page);
  if (::mincore(const_cast<uint8_t*>(p), bytes, v.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(
      std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; }));
}

// A large segment lives in pages of its own: giving back its memory above a mark keeps what is
// below it, keeps the capacity, and what is allocated there again reads zero. A heap segment, or
// one still holding words above the mark, gives nothing back.
TEST(Segment, LargeSegmentGivesBackItsTail) {
  Message m;
  Segment* seg = m.First();
  const uint32_t words = static_cast<uint32_t>(4 * Segment::MAPPED_BYTES / 8);
  ASSERT_TRUE(seg->ClearAndReserve(words));
  const uint32_t at = seg->Allocate(words);
  ASSERT_EQ(at, 0u);
  for (uint32_t i = 0; i < words; i++)
    wire::Store64(seg, i * 8, 0x0101010101010101ull * (i % 251 + 1));
  EXPECT_GT(residentPages(seg->bytes(), uint64_t{words} * 8), 900u);

  EXPECT_FALSE(seg->ReleaseFrom(1024)) << "still holds words above the mark";
  seg->Truncate(1024);
  ASSERT_TRUE(seg->ReleaseFrom(1024));
  EXPECT_EQ(seg->capacityWords(), words);
  EXPECT_LE(residentPages(seg->bytes(), uint64_t{words} * 8), 4u);
  for (uint32_t i = 0; i < 1024; i++)
    ASSERT_EQ(seg->words()[i], 0x0101010101010101ull * (i % 251 + 1));
  const uint32_t again = seg->AllocateUninit(words - 1024);
  ASSERT_NE(again, Segment::NO_SPACE);
  EXPECT_EQ(seg->words()[words - 1], 0u);

  Message small;
  Segment* heap = small.First();
  ASSERT_TRUE(heap->Reserve(4096));
  EXPECT_FALSE(heap->ReleaseFrom(16)) << "a heap segment keeps its memory";
}

// A large batch read from the wire (a flow server's or an mvflow client's every post) is copied
// into the heap, whose blocks are reused from post to post, not into fresh pages of its own that
// are faulted in and unmapped again for each one; the packer's arenas keep their own pages.
TEST(Segment, MessagesReadFromOutsideStayInTheHeap) {
  std::vector<Record> recs;
  for (uint32_t i = 0; i < 8192; i++) recs.push_back(typical(i));
  std::vector<FLX> views(recs.begin(), recs.end());
  BatchWriter w(4096);
  std::string out;
  w.Pack(views, &out, true);
  ASSERT_GT(w.message().SegmentAt(0)->sizeBytes(), 2 * Segment::MAPPED_BYTES);
  for (int round = 0; round < 2; round++) {
    auto b = ReadBatch(span(out), true);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_NE(b->message(), nullptr);
    EXPECT_FALSE(b->message()->SegmentAt(0)->InOwnPages());
    ASSERT_EQ(b->Records().Len(), 8192u);
    expectTypical(b->Records().At(8191), 8191);
  }
  BatchWriter arena(static_cast<uint32_t>(BatchWriter::OpenBytes(1u << 15)));
  EXPECT_TRUE(arena.message().SegmentAt(0)->InOwnPages());
}

// The packer's arena after a burst: a large batch, small ones that give the burst's memory
// back (beyond the room of 1 024 records like the burst's), then a large one again. Every batch
// packs exactly its own records, whole.
TEST(Batch, ArenaAfterABurstPacksWholeBatches) {
  BatchWriter w(static_cast<uint32_t>(BatchWriter::OpenBytes(1u << 15)));
  const uint32_t counts[] = {12000, 5, 0, 300, 12000, 7};
  uint64_t lastPerRecord = 0;
  for (uint32_t n : counts) {
    SCOPED_TRACE(n);
    const uint64_t perRecord = lastPerRecord;
    w.BeginOpen(n < 1024 ? 1024 : n);
    std::vector<Record> recs;
    for (uint32_t i = 0; i < n; i++) {
      recs.push_back(typical(i));
      ASSERT_TRUE(w.Add(recs.back()));
    }
    std::string out, exact;
    w.Finish(&out, true);
    BatchWriter().Pack(std::vector<FLX>(recs.begin(), recs.end()), &exact);
    EXPECT_EQ(out, exact);
    if (n > 0) lastPerRecord = w.message().SegmentAt(0)->sizeWords() / n;
    if (n == 5) {  // the burst's memory above the small batch's room was given back
      const Segment* seg = w.message().SegmentAt(0);
      const uint64_t room = std::max(BatchWriter::OpenBytes(1024), 1024 * perRecord * 8);
      EXPECT_LT(room, uint64_t{seg->capacityWords()} * 8 / 4) << "most of it";
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const uint64_t from = (room + page - 1) / page * page;
      EXPECT_LE(residentPages(seg->bytes() + from, uint64_t{seg->capacityWords()} * 8 - from), 2u);
    }
  }
}

// Batches whose records are enriched after the batch closed (a longer custom list for each, as
// the in-house enrichers write it) take far more of the arena than the room BeginOpen reserves:
// the next batch of as many such records keeps that memory mapped instead of giving it back and
// faulting it in again.
TEST(Batch, ArenaKeepsWhatEnrichedRecordsTake) {
  uint32_t highWords = 0;
  BatchWriter w(static_cast<uint32_t>(BatchWriter::OpenBytes(1u << 15)));
  const uint32_t n = 4096;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    w.BeginOpen(n);
    const Segment* seg = w.message().SegmentAt(0);
    if (round == 2) {
      // What the last batch wrote is still there: its pages were not given back.
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const uint64_t from = (BatchWriter::OpenBytes(n) + page - 1) / page * page;
      const uint64_t to = uint64_t{highWords} * 8 / page * page;
      ASSERT_GT(to, from + 64 * page);
      EXPECT_EQ(residentPages(seg->bytes() + from, to - from), (to - from) / page);
    }
    for (uint32_t i = 0; i < n; i++) ASSERT_TRUE(w.Add(typical(i)));
    w.Seal();
    FLX_List recs = w.Records();
    for (uint32_t i = 0; i < n; i++) {
      FLX r = recs.At(i);
      Custom_List more = NewCustomList(r.Seg(), r.Custom().Len() + 20);
      for (uint32_t k = 0; k < r.Custom().Len(); k++) more.Set(k, r.Custom().At(k));
      r.SetCustom(more);
    }
    highWords = seg->sizeWords();
    ASSERT_GT(uint64_t{highWords} * 8, 2 * BatchWriter::OpenBytes(n) + Segment::MAPPED_BYTES);
    std::string out;
    w.Finish(&out, true);
    auto b = ReadBatch(span(out), true);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->Records().Len(), n);
    EXPECT_EQ(b->Records().At(n - 1).Custom().Len(), typical(0).Custom().Len() + 20);
  }
}

TEST(Dump, JSONInSchemaOrder) {
  Record r = typical(2);
  auto j = nlohmann::ordered_json::parse(ToJSON(r));
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.begin().key(), "timestampNano");
  EXPECT_EQ((--j.end()).key(), "isMetric");
  EXPECT_EQ(j.size(), 66u);
  EXPECT_EQ(j["l4SrcPort"], 1026);
  EXPECT_EQ(j["srcFlowTags"], "tag-2");
  EXPECT_EQ(j["ipv6SrcAddr"], "IAENuAAAAAAAAAAAAAAAAQ==");
  EXPECT_EQ(j["custom"][2]["value"]["strVal"], "s2");
  EXPECT_EQ(j["custom"][2]["isDimension"], true);
  EXPECT_EQ(j["custom"][1]["value"]["float32Val"], 0.25);
}

// The text dump is a literal the library's own text parser accepts, with the same values.
TEST(Dump, TextLiteralParsesBack) {
  Record r = typical(3);
  r.SetDstBgpCommunity("a\"b\\c\n\t\a");
  std::string text = ToText(r);
  SCOPED_TRACE(text);
  capnp::MallocMessageBuilder mb;
  capnp::TextCodec codec;
  auto parsed = codec.decode<schema::FLX>(text, mb.getOrphanage());
  auto g = parsed.getReader();
  EXPECT_EQ(g.getL4SrcPort(), 1027u);
  EXPECT_EQ(std::string(g.getDstBgpCommunity().cStr()), "a\"b\\c\n\t\a");
  EXPECT_EQ(g.getIpv6SrcAddr().size(), 16u);
  ASSERT_EQ(g.getCustom().size(), 7u);
  EXPECT_EQ(g.getCustom()[1].getValue().getFloat32Val(), 0.25f);
  EXPECT_EQ(g.getCustom()[4].getValue().getAddrVal()[0], 0x20);
  EXPECT_TRUE(g.getBig());
}

}  // namespace
}  // namespace flx::record
