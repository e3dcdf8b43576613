#include "control/control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace flx::control {
namespace {

std::vector<uint8_t> withId(uint32_t id, size_t len) {
  std::vector<uint8_t> b(len, 0);
  const char* magic = "MVRX";
  for (size_t i = 0; i < 4 && i < len; i++) b[i] = uint8_t(magic[i]);
  for (int i = 0; i < 4 && 4 + i < int(len); i++) b[4 + i] = uint8_t(id >> (24 - 8 * i));
  return b;
}

TEST(ParseControlMsg, DiscardedFlowFieldsAreBigEndian) {
  std::vector<uint8_t> b = {'M', 'V', 'R', 'X', 0, 0, 0,    1,     // id 1
                            0,   0,   0,   0,   0, 0, 0x01, 0x02,  // discarded 258
                            0,   0,   0,   0,   0, 0, 0x10, 0x00,  // total 4096
                            0,   0,   0,   7};                     // shard 7
  auto m = ParseControlMsg(b);
  auto* d = dynamic_cast<DiscardedFlowMessage*>(m.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Discarded, 258u);
  EXPECT_EQ(d->Total, 4096u);
  EXPECT_EQ(d->ShardNumber, 7u);
}

TEST(ParseControlMsg, FlowDataIsNotAControlMessage) {
  auto valid28 = DiscardedFlowMsg(1, 2, 0);
  auto wrongMagic = valid28;
  wrongMagic[3] = 'Y';
  auto shard12 = ShardIncludeMsg(3);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"seven bytes of magic and id", std::vector<uint8_t>(valid28.begin(), valid28.begin() + 7)},
      {"id 1 at 27 bytes", withId(1, 27)},
      {"id 1 at 29 bytes", withId(1, 29)},
      {"id 1 at 12 bytes", withId(1, 12)},
      {"id 2 at 28 bytes", withId(2, 28)},
      {"id 2 at 13 bytes", withId(2, 13)},
      {"id 3 at 12 bytes", withId(3, 12)},
      {"id 3 at 28 bytes", withId(3, 28)},
      {"id 0 at 8 bytes", withId(0, 8)},
      {"wrong magic", wrongMagic},
      {"more discarded than total", DiscardedFlowMsg(11, 10, 0)},
      {"netflow v5 header", {0, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseControlMsg(c.bytes), nullptr) << c.name;
    EXPECT_EQ(ParseControlMsgInto(c.bytes, nullptr, nullptr), 0u) << c.name;
  }
  ASSERT_NE(ParseControlMsg(shard12), nullptr);
}

TEST(ControlMsgBuilders, RoundTripIncludingLargestValues) {
  constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t MAX32 = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint64_t discarded, total;
    uint32_t shard;
  } cases[] = {{0, 0, 0}, {5, 5, 1}, {0, MAX64, MAX32}, {MAX64, MAX64, MAX32}, {1, 1000, 2}};
  for (const auto& c : cases) {
    auto b = DiscardedFlowMsg(c.discarded, c.total, c.shard);
    ASSERT_EQ(b.size(), DISCARDED_FLOW_MSG_LEN);
    DiscardedFlowMessage d;
    ASSERT_EQ(ParseControlMsgInto(b, &d, nullptr), DISCARDED_FLOW_MSG_ID);
    EXPECT_EQ(d.Discarded, c.discarded);
    EXPECT_EQ(d.Total, c.total);
    EXPECT_EQ(d.ShardNumber, c.shard);

    auto s = ShardIncludeMsg(c.shard);
    ASSERT_EQ(s.size(), SHARD_INCLUDE_MSG_LEN);
    auto m = ParseControlMsg(s);
    auto* si = dynamic_cast<ShardIncludeMessage*>(m.get());
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->ShardNumber, c.shard);
  }
  EXPECT_EQ(ShardIncludeMsg(0x01020304),
            (std::vector<uint8_t>{'M', 'V', 'R', 'X', 0, 0, 0, 2, 1, 2, 3, 4}));
}

TEST(ControlMessage, ForThisShard) {
  struct Case {
    uint32_t message, receiver;
    bool want;
  } cases[] = {{0, 5, true}, {5, 0, true}, {5, 5, true}, {5, 6, false}, {0, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(DiscardedFlowMessage(0, 0, c.message).ForThisShard(c.receiver), c.want)
        << c.message << " " << c.receiver;
    EXPECT_EQ(ShardIncludeMessage(c.message).ForThisShard(c.receiver), c.want)
        << c.message << " " << c.receiver;
  }
}

}  // namespace
}  // namespace flx::control
