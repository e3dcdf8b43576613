// The NetFlow v5 adaptor and the ToS to DSCP table.
#include "flow/netflowv5.h"

#include <gtest/gtest.h>

#include "adaptor_test_util.h"
#include "flow/dscp.h"
#include "nf_wire.h"

namespace flx::flow {
namespace {

using namespace testwire;
using testutil::Captured;
using testutil::MeterCount;

TEST(TosToDscpTest, OnlyListedCodePointsGiveADscp) {
  struct Case {
    uint32_t tos;
    std::optional<uint32_t> dscp;
  } cases[] = {{184, 46}, {185, std::nullopt}, {224, 56}, {168, std::nullopt}, {20, std::nullopt},
               {0, 0},    {252, std::nullopt}, {4, 1},    {256, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(TosToDscp(c.tos), c.dscp) << c.tos;
  for (uint32_t t : TOS_TO_DSCP) EXPECT_EQ(TosToDscp(t), t >> 2);
}

class V5Test : public ::testing::Test {
 protected:
  std::unique_ptr<V5> make(std::shared_ptr<const CustomColumn> cols) {
    V5Options o;
    o.registry = &reg;
    o.sink = log.Sink();
    return std::make_unique<V5>(logger, "1:dev:7", std::move(cols), std::move(o));
  }
  runtime::Logger logger;
  metrics::Registry reg;
  Captured log;
};

TEST_F(V5Test, RecordFieldsPrefixesAndDscp) {
  auto a = make(NewCustomColumn({{"dscp", 77}}));
  V5Rec r{0x0A010203, 0xC0A80109, 0x0A000001, 3,   4,     10,    1500, 1234,
          80,         0x1B,       6,          184, 65001, 65002, 24,   33};
  auto d = v5(0x4064, {r});
  auto res = a->Decode(d, nullptr);
  ASSERT_TRUE(res.ok);
  ASSERT_EQ(res.records.size(), 1u);
  const auto& f = res.records[0];
  EXPECT_EQ(f.Ipv4SrcAddr(), 0x0A010203u);
  EXPECT_EQ(f.Ipv4DstAddr(), 0xC0A80109u);
  EXPECT_EQ(f.Ipv4NextHop(), 0x0A000001u);
  EXPECT_EQ(f.InputPort(), 3u);
  EXPECT_EQ(f.OutputPort(), 4u);
  EXPECT_EQ(f.InPkts(), 10u);
  EXPECT_EQ(f.InBytes(), 1500u);
  EXPECT_EQ(f.L4SrcPort(), 1234u);
  EXPECT_EQ(f.L4DstPort(), 80u);
  EXPECT_EQ(f.TcpFlags(), 0x1Bu);
  EXPECT_EQ(f.Protocol(), 6u);
  EXPECT_EQ(f.Tos(), 184u);
  EXPECT_EQ(f.SrcAs(), 65001u);
  EXPECT_EQ(f.DstAs(), 65002u);
  EXPECT_EQ(f.SampleRate(), 100u);
  EXPECT_EQ(f.SrcRoutePrefix(), 0x0A010200u);
  EXPECT_EQ(f.SrcRouteLength(), 24);
  EXPECT_EQ(f.DstRoutePrefix(), 0u);  // mask 33 sets neither
  EXPECT_EQ(f.DstRouteLength(), 0);
  ASSERT_EQ(f.Custom().Len(), 1u);
  EXPECT_EQ(f.Custom().At(0).Id(), 77u);
  EXPECT_EQ(f.Custom().At(0).Value().Uint32Val(), 46u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(V5Test, SampleRateRules) {
  struct Case {
    uint16_t samp;
    uint32_t rate;
    bool zero;
  } cases[] = {{0x0000, 1, true}, {0x4000, 0, true}, {0x4064, 100, false}, {0x0064, 100, false}};
  auto a = make(nullptr);
  int64_t zeros = 0;
  for (const auto& c : cases) {
    auto res = a->Decode(v5(c.samp, {V5Rec{1, 2}}), nullptr);
    ASSERT_TRUE(res.ok);
    ASSERT_EQ(res.records.size(), 1u);
    EXPECT_EQ(res.records[0].SampleRate(), c.rate) << c.samp;
    zeros += c.zero;
    EXPECT_EQ(MeterCount(reg, a->ZeroRatesMeter()), zeros) << c.samp;
  }
  EXPECT_TRUE(log.Has("zero-valued sample rate 0 (mode 0, rate 0)"));
}

TEST_F(V5Test, BadDatagramsYieldNothingAndAreLoggedOncePerKind) {
  struct Case {
    const char* name;
    Bytes d;
  };
  Bytes thirty = v5(1, std::vector<V5Rec>(30, V5Rec{1, 2}));
  Bytes longer = v5(0, {V5Rec{1, 2}});
  longer.push_back(0);
  Bytes v9 = v5(0, {V5Rec{1, 2}});
  v9[1] = 9;
  Case bad[] = {{"empty", {}},
                {"short", {0, 5, 0}},
                {"version 9", v9},
                {"31 flows", v5(0, std::vector<V5Rec>(31, V5Rec{}))},
                {"0 flows", v5(0, {}, 0)},
                {"73 bytes", longer}};
  auto a = make(nullptr);
  auto good = a->Decode(thirty, nullptr);
  ASSERT_TRUE(good.ok);
  EXPECT_EQ(good.records.size(), 30u);
  for (int round = 0; round < 2; round++) {
    for (const auto& c : bad) {
      auto res = a->Decode(c.d, nullptr);
      EXPECT_FALSE(res.ok) << c.name;
      EXPECT_TRUE(res.records.empty()) << c.name;
    }
  }
  EXPECT_EQ(MeterCount(reg, a->BadPacketsMeter()), 8);
  EXPECT_EQ(MeterCount(reg, a->ShortDatagramsMeter()), 4);
  // One line for the bad datagrams' kind, one for the short ones; nothing per datagram.
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.Has("invalid version field: 9"));
  // After bad ones, a good datagram is decoded afresh.
  EXPECT_EQ(a->Decode(thirty, nullptr).records.size(), 30u);
}

TEST_F(V5Test, DscpColumnRules) {
  struct Case {
    const char* name;
    std::shared_ptr<const CustomColumn> cols;
    uint8_t tos;
    int customs;  // -1: no list
    uint32_t value;
  };
  Case cases[] = {
      {"no set, listed ToS", nullptr, 184, -1, 0},
      {"no set, ECN ToS", nullptr, 185, -1, 0},
      {"set with dscp, ToS without dscp", NewCustomColumn({{"dscp", 5}}), 185, 1, 0},
      {"set without dscp", NewCustomColumn({{"other", 5}}), 184, -1, 0},
  };
  for (const auto& c : cases) {
    Captured lg;
    metrics::Registry r;
    V5 a(logger, "1:d:2", c.cols, V5Options{&r, lg.Sink()});
    auto res = a.Decode(v5(0x4001, {V5Rec{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.tos}}), nullptr);
    ASSERT_EQ(res.records.size(), 1u) << c.name;
    auto list = res.records[0].Custom();
    if (c.customs < 0) {
      EXPECT_EQ(list.Len(), 0u) << c.name;
    } else {
      ASSERT_EQ(list.Len(), uint32_t(c.customs)) << c.name;
      EXPECT_NE(list.At(0).Id(), 0u);
      EXPECT_EQ(list.At(0).Value().Uint32Val(), c.value) << c.name;
    }
  }
  // A set without "dscp": logged once, counted on every record, no entry with id 0.
  auto a = make(NewCustomColumn({{"other", 5}}));
  for (int i = 0; i < 3; i++) a->Decode(v5(1, {V5Rec{1, 2}, V5Rec{3, 4}}), nullptr);
  EXPECT_EQ(MeterCount(reg, a->UnknownCustomsMeter()), 6);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("missing custom column dscp"));
}

}  // namespace
}  // namespace flx::flow
