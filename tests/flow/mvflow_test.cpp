// The mvflow receiver: batches built with the record module's writer, decoded and copied.
#include "flow/mvflow.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "record/batch.h"

namespace flx::flow {
namespace {

using record::FLX;

constexpr uint32_t APP_COL = 77;

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A record with every field set, each to a value of its own.
record::Record fullRecord(uint32_t seed) {
  record::Record r = record::NewFLX();
  uint64_t v = seed * 1000;
#define SET_SCALAR_(T, Name, name, off) r.Set##Name(T(++v));
#define SET_BOOL_(Name, name, bit) r.Set##Name(true);
#define SET_TEXT_(Name, name, slot) r.Set##Name(#name + std::to_string(seed));
#define SET_DATA_(Name, name, slot)           \
  {                                           \
    std::vector<uint8_t> d(16, uint8_t(++v)); \
    r.Set##Name(d);                           \
  }
#define SET_LIST_(Name, name, slot)             \
  {                                             \
    auto l = record::NewCustomList(r.Seg(), 2); \
    l.At(0).SetId(5);                           \
    l.At(0).Value().SetStrVal("abc");           \
    l.At(0).SetIsDimension(true);               \
    l.At(1).SetId(6);                           \
    l.At(1).Value().SetUint64Val(1ull << 40);   \
    r.Set##Name(l);                             \
  }
  FLX_RECORD_FIELDS(SET_SCALAR_, SET_BOOL_, SET_TEXT_, SET_DATA_, SET_LIST_)
#undef SET_SCALAR_
#undef SET_BOOL_
#undef SET_TEXT_
#undef SET_DATA_
#undef SET_LIST_
  r.SetBig(false);
  return r;
}

void expectSame(const FLX& a, const FLX& b) {
#define EQ_SCALAR_(T, Name, name, off) EXPECT_EQ(a.Name(), b.Name()) << #name;
#define EQ_BOOL_(Name, name, bit) EXPECT_EQ(a.Name(), b.Name()) << #name;
#define EQ_TEXT_(Name, name, slot) EXPECT_EQ(a.Name(), b.Name()) << #name;
#define EQ_DATA_(Name, name, slot)                                  \
  EXPECT_EQ(std::vector<uint8_t>(a.Name().begin(), a.Name().end()), \
            std::vector<uint8_t>(b.Name().begin(), b.Name().end())) \
      << #name;
#define EQ_LIST_(Name, name, slot)                                           \
  {                                                                          \
    auto la = a.Name(), lb = b.Name();                                       \
    ASSERT_EQ(la.Len(), lb.Len());                                           \
    for (uint32_t i = 0; i < la.Len(); i++) {                                \
      EXPECT_EQ(la.At(i).Id(), lb.At(i).Id());                               \
      EXPECT_EQ(la.At(i).IsDimension(), lb.At(i).IsDimension());             \
      EXPECT_EQ(la.At(i).Value().Which(), lb.At(i).Value().Which());         \
      EXPECT_EQ(la.At(i).Value().StrVal(), lb.At(i).Value().StrVal());       \
      EXPECT_EQ(la.At(i).Value().Uint64Val(), lb.At(i).Value().Uint64Val()); \
    }                                                                        \
  }
  FLX_RECORD_FIELDS(EQ_SCALAR_, EQ_BOOL_, EQ_TEXT_, EQ_DATA_, EQ_LIST_)
#undef EQ_SCALAR_
#undef EQ_BOOL_
#undef EQ_TEXT_
#undef EQ_DATA_
#undef EQ_LIST_
}

// A record marked by its inBytes, with optional APP_PROTOCOL customs.
record::Record marked(uint64_t mark, std::vector<std::pair<uint32_t, uint32_t>> customs = {},
                      bool big = false) {
  record::Record r = record::NewFLX();
  r.SetInBytes(mark);
  r.SetBig(big);
  if (!customs.empty()) {
    auto l = record::NewCustomList(r.Seg(), uint32_t(customs.size()));
    for (uint32_t i = 0; i < customs.size(); i++) {
      l.At(i).SetId(customs[i].first);
      l.At(i).Value().SetUint32Val(customs[i].second);
    }
    r.SetCustom(l);
  }
  return r;
}

std::vector<uint8_t> pack(const std::vector<record::Record>& recs) {
  record::BatchWriter w(4096);
  std::vector<FLX> v(recs.begin(), recs.end());
  std::string out;
  w.Pack(v, &out, true);
  return bytesOf(out);
}

class MvFlowTest : public ::testing::Test {
 protected:
  MvFlow make(bool withAppColumn = true, size_t queueLen = 16) {
    queue_ = std::make_unique<EnrichQueue>(queueLen);
    ColumnMap m;
    if (withAppColumn) m["APP_PROTOCOL"] = APP_COL;
    m["OTHER"] = 3;
    MvFlowOptions o;
    o.clientId = "1:dev:42";
    o.registry = &registry_;
    return MvFlow(queue_.get(), NewCustomColumn(m), log_, o);
  }
  std::vector<uint64_t> marks(const DecodeResult& r) {
    std::vector<uint64_t> out;
    for (const auto& rec : r.records) out.push_back(rec.InBytes());
    return out;
  }

  runtime::Logger log_{runtime::Level::Off};
  metrics::Registry registry_;
  std::unique_ptr<EnrichQueue> queue_;
  ClientFlowControl ctl_;
};

TEST_F(MvFlowTest, BigRecordsAreSkippedAndOrderIsKept) {
  MvFlow a = make();
  auto res = a.Decode(pack({marked(1), marked(2, {}, true), marked(3)}), &ctl_);
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(marks(res), (std::vector<uint64_t>{1, 3}));
}

TEST_F(MvFlowTest, EnrichmentByTheFirstAppProtocolCustom) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> customs;
    bool queued;
  };
  const Case cases[] = {
      {"ten goes to the queue", {{APP_COL, 10}}, true},
      {"after another column", {{3, 1}, {APP_COL, 10}}, true},
      {"eleven is returned", {{APP_COL, 11}}, false},
      {"ten only in a later custom", {{APP_COL, 11}, {APP_COL, 10}}, false},
      {"no custom of that id", {{3, 10}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvFlow a = make();
    auto res = a.Decode(pack({marked(1), marked(2, c.customs)}), &ctl_);
    ASSERT_TRUE(res.ok);
    const std::vector<uint64_t> want =
        c.queued ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(marks(res), want);
    auto q = queue_->TryPop();
    ASSERT_EQ(q.has_value(), c.queued);
    if (q) {
      EXPECT_EQ(q->InBytes(), 2u);
    }
  }
}

TEST_F(MvFlowTest, WithoutAppColumnTheIdIsZero) {
  MvFlow a = make(false);
  EXPECT_EQ(a.AppProtoID(), 0u);
  auto res = a.Decode(pack({marked(1, {{0, 10}}), marked(2, {{APP_COL, 10}})}), &ctl_);
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(marks(res), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(queue_->TryPop().has_value());
}

TEST_F(MvFlowTest, FullQueueDropsOnlyThoseRecords) {
  MvFlow a = make(true, 1);
  auto res =
      a.Decode(pack({marked(1, {{APP_COL, 10}}), marked(2, {{APP_COL, 10}}), marked(3)}), &ctl_);
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(marks(res), (std::vector<uint64_t>{3}));
  EXPECT_EQ(queue_->Size(), 1u);
  EXPECT_EQ(a.EnrichDrops().Meter().Count(), 1);
  EXPECT_TRUE(a.EnrichDrops().Logged());
}

TEST_F(MvFlowTest, CopyCarriesEveryField) {
  MvFlow a = make();
  record::Record src = fullRecord(7);
  src.SetIsMetric(true);
  auto res = a.Decode(pack({src}), &ctl_);
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.records.size(), 1u);
  expectSame(src, res.records[0]);
  EXPECT_NE(res.records[0].message(), nullptr);
  // The copy lives in a message of its own.
  EXPECT_NE(res.records[0].Seg(), src.Seg());
}

TEST(CopyFLXTest, IntoTheSameSegmentAndOverAnOldValue) {
  record::Record src = fullRecord(3);
  record::FLX dst = record::NewFLX(src.Seg());
  CopyFLX(src, dst);
  expectSame(src, dst);
  // A field that is empty in src clears an old value in dst.
  record::Record empty = record::NewFLX();
  CopyFLX(empty, dst);
  EXPECT_EQ(dst.FlowTags(), "");
  EXPECT_TRUE(dst.Ipv6SrcAddr().empty());
  EXPECT_EQ(dst.Custom().Len(), 0u);
}

TEST_F(MvFlowTest, UnreadableBodiesAreRefusedAndCounted) {
  auto good = pack({marked(1)});
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool unpackError;
  };
  // One segment of five words announced, none present: unpacks, but the stream ends early.
  const std::vector<uint8_t> cut = {0x10, 0x05};
  // A segment table announcing 2000 segments, packed: tag 0b11 for its two non-zero bytes.
  const std::vector<uint8_t> tooManyPacked = {0x03, 0xCF, 0x07};
  const std::vector<Case> cases = {
      {"empty body", {}, false},
      {"segment missing", cut, false},
      {"run cut short", {0xFF, 1, 2, 3}, true},
      {"too many segments", tooManyPacked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvFlow a = make();
    auto res = a.Decode(c.body, &ctl_);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(res.records.empty());
    EXPECT_EQ(a.UnpackErrors().Meter().Count(), c.unpackError ? 1 : 0);
    EXPECT_EQ(a.StreamErrors().Meter().Count(), c.unpackError ? 0 : 1);
    registry_.UnregisterAll();
  }
  // A good batch after bad ones still decodes.
  MvFlow a = make();
  EXPECT_TRUE(a.Decode(good, &ctl_).ok);
}

// The peak resident size of this process, in bytes.
size_t peakRss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return size_t(u.ru_maxrss) * 1024;
}

// A packed-batch bomb: 1 MiB of zero-run tags (each 256 zero words) that would unpack to 1 GiB,
// as the largest body the HTTP listener takes could hold 16 of. It is refused before anything
// is allocated for it, counted and logged once; a good batch after it still decodes.
TEST_F(MvFlowTest, PackedBombIsRefusedBeforeAllocating) {
  std::vector<uint8_t> bomb;
  bomb.reserve(1 << 20);
  while (bomb.size() < (1u << 20)) bomb.insert(bomb.end(), {0x00, 0xFF});
  MvFlow a = make();
  const size_t before = peakRss();
  for (int i = 0; i < 3; i++) {
    auto res = a.Decode(bomb, &ctl_);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(res.records.empty());
  }
  EXPECT_LT(peakRss() - before, size_t(64) << 20) << "the bomb was unpacked";
  EXPECT_EQ(a.UnpackRefused().Meter().Count(), 3);
  EXPECT_EQ(a.UnpackErrors().Meter().Count(), 0);
  EXPECT_TRUE(a.UnpackRefused().Logged());
  EXPECT_TRUE(a.Decode(pack({marked(1)}), &ctl_).ok);
}

TEST_F(MvFlowTest, RootWithoutRecordsIsAnEmptySuccess) {
  record::Message msg;
  record::NewRootPackedFLX(msg.First());
  std::string out;
  record::WritePacked(msg, &out);
  MvFlow a = make();
  auto res = a.Decode(bytesOf(out), &ctl_);
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.records.empty());
}

}  // namespace
}  // namespace flx::flow
