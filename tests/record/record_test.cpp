// Records and custom columns: the layout against the generated schema, the access rules for
// short structs and malformed pointers, and every custom value kind.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "flx.capnp.h"
#include "record/batch.h"
#include "record/flx.h"

namespace flx::record {
namespace {

// A distinct value for each field, from its position in the schema.
template <typename T>
T valueFor(uint32_t off) {
  if constexpr (std::is_same_v<T, int64_t>) return -1000000007LL * (off + 1);
  if constexpr (std::is_same_v<T, uint64_t>) return 0x0102030405060000ULL + off;
  if constexpr (std::is_same_v<T, uint32_t>) return 0xA0000000u + off;
  if constexpr (std::is_same_v<T, uint8_t>) return static_cast<uint8_t>(off);
}
std::string textFor(int slot) { return "text-" + std::to_string(slot); }
std::array<uint8_t, 4> dataFor(int slot) { return {uint8_t(slot), 0, 0xFF, uint8_t(slot + 1)}; }
kj::ArrayPtr<const kj::byte> kjBytes(const std::array<uint8_t, 4>& a) {
  return kj::arrayPtr(a.data(), a.size());
}

// Fills every field through our setters.
void fillOurs(FLX r) {
#define S(T, Name, name, off) r.Set##Name(valueFor<T>(off));
#define B(Name, name, bit) r.Set##Name(true);
#define TX(Name, name, slot) r.Set##Name(textFor(slot));
#define D(Name, name, slot) r.Set##Name(dataFor(slot));
#define L(Name, name, slot)                    \
  {                                            \
    Custom_List l = NewCustomList(r.Seg(), 1); \
    l.At(0).SetId(77);                         \
    l.At(0).Value().SetStrVal("col");          \
    r.Set##Name(l);                            \
  }
  FLX_RECORD_FIELDS(S, B, TX, D, L)
#undef S
#undef B
#undef TX
#undef D
#undef L
}

TEST(RecordLayout, OurWritesReadByTheGeneratedSchema) {
  BatchWriter w;
  w.Begin(1);
  fillOurs(w.Next());
  std::string framed;
  w.Finish(&framed, false);
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(framed.size() / 8);
  std::memcpy(words.begin(), framed.data(), framed.size());
  capnp::FlatArrayMessageReader reader(words);
  auto msgs = reader.getRoot<schema::PackedFLX>().getMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  auto g = msgs[0];
#define S(T, Name, name, off) EXPECT_EQ(g.get##Name(), valueFor<T>(off)) << #name;
#define B(Name, name, bit) EXPECT_TRUE(g.get##Name()) << #name;
#define TX(Name, name, slot) EXPECT_EQ(std::string(g.get##Name().cStr()), textFor(slot)) << #name;
#define D(Name, name, slot) EXPECT_TRUE(g.get##Name() == kjBytes(dataFor(slot))) << #name;
#define L(Name, name, slot)                 \
  ASSERT_EQ(g.get##Name().size(), 1u);      \
  EXPECT_EQ(g.get##Name()[0].getId(), 77u); \
  EXPECT_EQ(std::string(g.get##Name()[0].getValue().getStrVal().cStr()), "col");
  FLX_RECORD_FIELDS(S, B, TX, D, L)
#undef S
#undef B
#undef TX
#undef D
#undef L
}

TEST(RecordLayout, GeneratedWritesReadByOurs) {
  capnp::MallocMessageBuilder mb;
  auto root = mb.initRoot<schema::PackedFLX>();
  auto g = root.initMsgs(1)[0];
  std::array<std::array<uint8_t, 4>, 14> data;
  for (int i = 0; i < 14; i++) data[i] = dataFor(i);
#define S(T, Name, name, off) g.set##Name(valueFor<T>(off));
#define B(Name, name, bit) g.set##Name(true);
#define TX(Name, name, slot) g.set##Name(textFor(slot));
#define D(Name, name, slot) g.set##Name(kjBytes(data[slot]));
#define L(Name, name, slot)          \
  {                                  \
    auto l = g.init##Name(1);        \
    l[0].setId(77);                  \
    l[0].getValue().setUint64Val(9); \
    l[0].setIsDimension(true);       \
  }
  FLX_RECORD_FIELDS(S, B, TX, D, L)
#undef S
#undef B
#undef TX
#undef D
#undef L
  kj::Array<capnp::word> flat = capnp::messageToFlatArray(mb);
  auto batch = ReadBatch({reinterpret_cast<const uint8_t*>(flat.begin()), flat.size() * 8}, false);
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ(batch->Records().Len(), 1u);
  FLX r = batch->Records().At(0);
#define S(T, Name, name, off) EXPECT_EQ(r.Name(), valueFor<T>(off)) << #name;
#define B(Name, name, bit) EXPECT_TRUE(r.Name()) << #name;
#define TX(Name, name, slot) EXPECT_EQ(r.Name(), textFor(slot)) << #name;
#define D(Name, name, slot)                                                                       \
  EXPECT_TRUE(std::equal(r.Name().begin(), r.Name().end(), data[slot].begin(), data[slot].end())) \
      << #name;
#define L(Name, name, slot)                                                 \
  ASSERT_EQ(r.Name().Len(), 1u);                                            \
  EXPECT_EQ(r.Name().At(0).Id(), 77u);                                      \
  EXPECT_EQ(r.Name().At(0).Value().Which(), CustomValue_Which::UINT64_VAL); \
  EXPECT_EQ(r.Name().At(0).Value().Uint64Val(), 9u);                        \
  EXPECT_TRUE(r.Name().At(0).IsDimension());
  FLX_RECORD_FIELDS(S, B, TX, D, L)
#undef S
#undef B
#undef TX
#undef D
#undef L
}

TEST(RecordLayout, SizesMatchTheSchema) {
  EXPECT_EQ(capnp::_::structSize<schema::FLX>().data, FLX_DATA_WORDS);
  EXPECT_EQ(capnp::_::structSize<schema::FLX>().pointers, FLX_POINTERS);
  EXPECT_EQ(capnp::_::structSize<schema::Custom>().data, CUSTOM_DATA_WORDS);
  EXPECT_EQ(capnp::_::structSize<schema::Custom>().pointers, CUSTOM_POINTERS);
}

TEST(RecordAccess, NewRecordReadsEmpty) {
  Record r = NewFLX();
  ASSERT_TRUE(r.IsValid());
#define S(T, Name, name, off) EXPECT_EQ(r.Name(), T{}) << #name;
#define B(Name, name, bit) EXPECT_FALSE(r.Name()) << #name;
#define TX(Name, name, slot) EXPECT_EQ(r.Name(), "") << #name;
#define D(Name, name, slot) EXPECT_TRUE(r.Name().empty()) << #name;
#define L(Name, name, slot) EXPECT_EQ(r.Name().Len(), 0u) << #name;
  FLX_RECORD_FIELDS(S, B, TX, D, L)
#undef S
#undef B
#undef TX
#undef D
#undef L
}

TEST(RecordAccess, EmptyHandleReadsZeroAndIgnoresWrites) {
  FLX r;
  r.SetInBytes(5);
  r.SetSrcFlowTags("x");
  r.SetBig(true);
  EXPECT_EQ(r.InBytes(), 0u);
  EXPECT_EQ(r.SrcFlowTags(), "");
  EXPECT_FALSE(r.Big());
  EXPECT_EQ(r.Custom().Len(), 0u);
}

// Records stored by an older schema: shorter data or pointer sections.
TEST(RecordAccess, ShortStructs) {
  struct Case {
    const char* name;
    uint16_t dataWords, ptrs;
  };
  for (const Case& c :
       {Case{"26 words", 26, 14}, Case{"21 words", 21, 14}, Case{"9 ptrs", 28, 9}}) {
    SCOPED_TRACE(c.name);
    Message m;
    Segment* seg = m.First();
    uint32_t at = seg->Allocate(c.dataWords + c.ptrs);
    FLX r(seg, at, c.dataWords * 8u, c.ptrs);
    // Fill the stored bytes directly; nothing outside them may be read.
    std::memset(seg->bytes() + at, 0xFF, c.dataWords * 8u);
    uint8_t before[28 * 8 + 14 * 8];
    std::memcpy(before, seg->bytes() + at, (c.dataWords + c.ptrs) * 8u);
    if (c.dataWords == 26) {
      EXPECT_EQ(r.SrcEthMac(), 0u);
      EXPECT_EQ(r.DstEthMac(), 0u);
      EXPECT_EQ(r.DstThirdAsn(), 0xFFFFFFFFu);
      r.SetSrcEthMac(1);
      EXPECT_EQ(std::memcmp(before, seg->bytes() + at, (c.dataWords + c.ptrs) * 8u), 0);
    }
    if (c.dataWords == 21) {
      EXPECT_EQ(r.DstGeoCity(), 0u);
      EXPECT_EQ(r.SrcGeoCity(), 0xFFFFFFFFu);
      EXPECT_FALSE(r.Big());
      EXPECT_FALSE(r.SampleAdj());
      EXPECT_FALSE(r.IsMetric());
      EXPECT_EQ(r.SrcRouteLength(), 0u);
      EXPECT_EQ(r.DstRouteLength(), 0u);
      r.SetBig(true);
      r.SetDstGeoCity(3);
      EXPECT_FALSE(r.Big());
    }
    if (c.ptrs == 9) {
      EXPECT_EQ(r.Custom().Len(), 0u);
      EXPECT_TRUE(r.Ipv6SrcNextHop().empty());
      EXPECT_TRUE(r.Ipv6DstRoutePrefix().empty());
      uint32_t size = seg->sizeWords();
      uint8_t addr[16] = {0x20, 0x01};
      r.SetIpv6SrcNextHop(addr);
      EXPECT_EQ(seg->sizeWords(), size + 2);  // allocated, unreferenced
      EXPECT_TRUE(r.Ipv6SrcNextHop().empty());
      r.SetCustom(NewCustomList(seg, 1));
      EXPECT_EQ(r.Custom().Len(), 0u);
    }
  }
}

// Text pointers to hand-made byte lists.
TEST(RecordAccess, TextRules) {
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t elemSize;
    std::string want;
  };
  const Case cases[] = {
      {"no NUL", std::string("ab"), 2, ""},
      {"NUL", std::string("ab\0", 3), 2, "ab"},
      {"embedded NUL", std::string("a\0b\0", 4), 2, std::string("a\0b", 3)},
      {"empty list", std::string(), 2, ""},
      {"two-byte elements", std::string("ab\0\0", 4), 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    Segment* seg = m.First();
    FLX r = NewFLX(seg);
    uint32_t at = seg->Allocate((c.bytes.size() + 7) / 8 + 1);
    std::memcpy(seg->bytes() + at, c.bytes.data(), c.bytes.size());
    uint32_t count = c.elemSize == 2 ? c.bytes.size() : c.bytes.size() / 2;
    wire::WriteListPointer(seg, r.DataOffset() + 224 + 8 * 0, at, wire::ElemSize(c.elemSize),
                           count);
    EXPECT_EQ(r.SrcFlowTags(), c.want);
    EXPECT_EQ(r.SrcFlowTagsBytes(), c.want);
  }
  // A struct where a text belongs reads as empty.
  Message m;
  Segment* seg = m.First();
  FLX r = NewFLX(seg);
  wire::WriteStructPointer(seg, r.DataOffset() + 224, r.DataOffset(), 1, 0);
  EXPECT_EQ(r.SrcFlowTags(), "");
  EXPECT_TRUE(r.Ipv6SrcAddr().empty());
}

TEST(RecordAccess, RewritingTextGrowsMessageAndReadsLast) {
  Message m;
  Segment* seg = m.First();
  FLX r = NewFLX(seg);
  uint32_t size = seg->sizeWords();
  r.SetSrcFlowTags("first");
  r.SetSrcFlowTags("second");
  EXPECT_EQ(seg->sizeWords(), size + 2);
  EXPECT_EQ(r.SrcFlowTags(), "second");
  r.SetDstFlowTags("");
  EXPECT_EQ(seg->sizeWords(), size + 3);  // one byte, 0
  EXPECT_EQ(r.DstFlowTags(), "");
}

TEST(RecordAccess, EncodingsOfAddressesAndBools) {
  Message m;
  Segment* seg = m.First();
  FLX r = NewFLX(seg);
  r.SetIpv4SrcAddr(0x0A010203);
  const uint8_t* p = seg->bytes() + r.DataOffset() + 52;
  EXPECT_EQ(p[0], 0x03);
  EXPECT_EQ(p[1], 0x02);
  EXPECT_EQ(p[2], 0x01);
  EXPECT_EQ(p[3], 0x0A);
  r.SetSampleAdj(true);
  r.SetIsMetric(true);
  r.SetSampleAdj(false);
  EXPECT_EQ(seg->bytes()[r.DataOffset() + 172], 0x04);
  EXPECT_TRUE(r.IsMetric());
}

TEST(RecordAccess, TextFromOwnSegmentSurvivesGrowth) {
  Message m;
  Segment* seg = m.First();
  FLX r = NewFLX(seg);
  r.SetFlowTags(std::string(600, 'x'));
  // Copy from a view into the same segment while the segment must grow.
  for (int i = 0; i < 8; i++) r.SetFlowTags(r.FlowTagsBytes());
  EXPECT_EQ(r.FlowTags(), std::string(600, 'x'));
}

// A record of its own message starts in the words inside that message; growing past them (a
// long text copied from the record itself, then many custom values) must keep every field.
TEST(RecordAccess, OwnRecordGrowsOutOfItsFirstWords) {
  Record r = NewFLX();
  r.SetInBytes(1234);
  r.SetSrcFlowTags("short");
  uint32_t cap = r.Seg()->capacityWords();
  r.SetFlowTags(std::string(300, 'y'));
  r.SetFlowTags(r.FlowTagsBytes());  // the source lies in the buffer being left
  Custom_List l = NewCustomList(r.Seg(), 40);
  for (uint32_t i = 0; i < 40; i++) {
    l.At(i).SetId(i + 1);
    l.At(i).Value().SetStrVal("value-" + std::to_string(i));
  }
  r.SetCustom(l);
  EXPECT_GT(r.Seg()->capacityWords(), cap);
  EXPECT_EQ(r.InBytes(), 1234u);
  EXPECT_EQ(r.SrcFlowTags(), "short");
  EXPECT_EQ(r.FlowTags(), std::string(300, 'y'));
  ASSERT_EQ(r.Custom().Len(), 40u);
  for (uint32_t i = 0; i < 40; i++) {
    EXPECT_EQ(r.Custom().At(i).Id(), i + 1);
    EXPECT_EQ(r.Custom().At(i).Value().StrVal(), "value-" + std::to_string(i));
  }
  Record copy = r;  // handles share the message, which outlives the first one
  r = Record();
  EXPECT_EQ(copy.Custom().At(39).Value().StrVal(), "value-39");
}

TEST(CustomValue, FreshAndOverlappingMembers) {
  Message m;
  Custom c = NewCustom(m.First());
  EXPECT_EQ(c.Value().Which(), CustomValue_Which::UINT32_VAL);
  EXPECT_EQ(c.Value().Uint32Val(), 0u);
  EXPECT_EQ(c.Id(), 0u);
  EXPECT_FALSE(c.IsDimension());

  c.Value().SetUint64Val(5);
  EXPECT_EQ(c.Value().Which(), CustomValue_Which::UINT64_VAL);
  EXPECT_EQ(c.Value().Uint64Val(), 5u);
  EXPECT_EQ(c.Value().Uint32Val(), 0u);

  c.Value().SetUint32Val(0x12345678);
  c.Value().SetUint16Val(1);
  EXPECT_EQ(c.Value().Which(), CustomValue_Which::UINT16_VAL);
  EXPECT_EQ(c.Value().Uint16Val(), 1u);
  EXPECT_EQ(c.Value().Uint32Val(), 0x12340001u);

  c.Value().SetStrVal("");
  EXPECT_EQ(c.Value().Which(), CustomValue_Which::STR_VAL);
  EXPECT_EQ(c.Value().StrVal(), "");
  wire::Object o = wire::Resolve(c.Seg(), c.DataOffset() + 24);
  EXPECT_EQ(o.kind, wire::Object::LIST);
  EXPECT_EQ(o.count, 1u);
}

// Every kind, set on a list element, copied with Set into another message and read back.
TEST(CustomValue, EveryKindCopiesAcrossMessages) {
  const uint8_t addr[4] = {192, 0, 2, 1};
  struct Case {
    CustomValue_Which which;
    void (*set)(CustomValue, const uint8_t*);
    void (*check)(CustomValue, const uint8_t*);
  };
  const Case cases[] = {
      {CustomValue_Which::UINT32_VAL, [](CustomValue v, const uint8_t*) { v.SetUint32Val(70000); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.Uint32Val(), 70000u); }},
      {CustomValue_Which::FLOAT32_VAL, [](CustomValue v, const uint8_t*) { v.SetFloat32Val(1.5f); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.Float32Val(), 1.5f); }},
      {CustomValue_Which::STR_VAL, [](CustomValue v, const uint8_t*) { v.SetStrVal("eth0"); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.StrVal(), "eth0"); }},
      {CustomValue_Which::UINT64_VAL,
       [](CustomValue v, const uint8_t*) { v.SetUint64Val(1ULL << 40); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.Uint64Val(), 1ULL << 40); }},
      {CustomValue_Which::ADDR_VAL,
       [](CustomValue v, const uint8_t* a) { v.SetAddrVal(Bytes(a, 4)); },
       [](CustomValue v, const uint8_t* a) {
         ASSERT_EQ(v.AddrVal().size(), 4u);
         EXPECT_EQ(std::memcmp(v.AddrVal().data(), a, 4), 0);
       }},
      {CustomValue_Which::UINT16_VAL, [](CustomValue v, const uint8_t*) { v.SetUint16Val(443); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.Uint16Val(), 443u); }},
      {CustomValue_Which::UINT8_VAL, [](CustomValue v, const uint8_t*) { v.SetUint8Val(46); },
       [](CustomValue v, const uint8_t*) { EXPECT_EQ(v.Uint8Val(), 46u); }},
  };
  Message src, dst;
  Custom_List from = NewCustomList(src.First(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); i++) {
    from.At(i).SetId(100 + i);
    from.At(i).SetIsDimension(i % 2 == 0);
    cases[i].set(from.At(i).Value(), addr);
  }
  Custom_List to = NewCustomList(dst.First(), std::size(cases) + 1);
  for (uint32_t i = 0; i < std::size(cases); i++) to.Set(i, from.At(i));
  src.Reset();  // the copy must not refer to the source
  for (uint32_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    Custom c = to.At(i);
    EXPECT_EQ(c.Id(), 100 + i);
    EXPECT_EQ(c.IsDimension(), i % 2 == 0);
    EXPECT_EQ(c.Value().Which(), cases[i].which);
    cases[i].check(c.Value(), addr);
  }
  // The extra element was never written; At(Len) is empty.
  EXPECT_EQ(to.At(std::size(cases)).Id(), 0u);
  EXPECT_EQ(to.At(std::size(cases)).Value().Which(), CustomValue_Which::UINT32_VAL);
  EXPECT_FALSE(to.At(to.Len()).IsValid());
  EXPECT_EQ(to.At(to.Len()).Id(), 0u);
  to.Set(to.Len(), from.At(0));  // out of range: nothing
  EXPECT_EQ(to.ToArray().size(), to.Len());
  to.Set(2, Custom());  // not a struct: the element is cleared
  EXPECT_EQ(to.At(2).Id(), 0u);
  EXPECT_EQ(to.At(2).Value().StrVal(), "");
  EXPECT_EQ(to.At(2).Value().Which(), CustomValue_Which::UINT32_VAL);
}

// Adding a column: a new list one longer, old elements copied, the new one filled.
TEST(CustomValue, AddingAColumnToARecord) {
  Record r = NewFLX();
  Custom_List one = NewCustomList(r.Seg(), 1);
  one.At(0).SetId(1);
  one.At(0).Value().SetStrVal("a");
  r.SetCustom(one);
  Custom_List two = NewCustomList(r.Seg(), r.Custom().Len() + 1);
  for (uint32_t i = 0; i < r.Custom().Len(); i++) two.Set(i, r.Custom().At(i));
  Custom added = NewCustom(r.Seg());
  added.SetId(2);
  added.Value().SetUint8Val(7);
  two.Set(1, added);
  r.SetCustom(two);
  ASSERT_EQ(r.Custom().Len(), 2u);
  EXPECT_EQ(r.Custom().At(0).Value().StrVal(), "a");
  EXPECT_EQ(r.Custom().At(1).Value().Uint8Val(), 7u);
  // Writing through At changes the record's list.
  r.Custom().At(1).SetId(3);
  EXPECT_EQ(r.Custom().At(1).Id(), 3u);
  // A list from another message is copied in.
  Message other;
  Custom_List foreign = NewCustomList(other.First(), 1);
  foreign.At(0).Value().SetStrVal("far");
  r.SetCustom(foreign);
  other.Reset();
  EXPECT_EQ(r.Custom().At(0).Value().StrVal(), "far");
}

}  // namespace
}  // namespace flx::record
