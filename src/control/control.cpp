#include "control/control.h"

#include <cstring>

namespace flx::control {
namespace {

bool forShard(uint32_t mine, uint32_t theirs) { return mine == 0 || theirs == 0 || mine == theirs; }

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t get64(const uint8_t* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

}  // namespace

bool DiscardedFlowMessage::ForThisShard(uint32_t shard) const {
  return forShard(ShardNumber, shard);
}
bool ShardIncludeMessage::ForThisShard(uint32_t shard) const {
  return forShard(ShardNumber, shard);
}

std::vector<uint8_t> DiscardedFlowMsg(uint64_t discarded, uint64_t total, uint32_t shard) {
  std::vector<uint8_t> b(DISCARDED_FLOW_MSG_LEN);
  std::memcpy(b.data(), PREFIX.data(), PREFIX.size());
  put32(b.data() + 4, DISCARDED_FLOW_MSG_ID);
  put64(b.data() + 8, discarded);
  put64(b.data() + 16, total);
  put32(b.data() + 24, shard);
  return b;
}

std::vector<uint8_t> ShardIncludeMsg(uint32_t shard) {
  std::vector<uint8_t> b(SHARD_INCLUDE_MSG_LEN);
  std::memcpy(b.data(), PREFIX.data(), PREFIX.size());
  put32(b.data() + 4, SHARD_ONLY_FLOW_MSG_ID);
  put32(b.data() + 8, shard);
  return b;
}

uint32_t ParseControlMsgInto(std::span<const uint8_t> d, DiscardedFlowMessage* discarded,
                             ShardIncludeMessage* include) {
  if (!MayBeControlMsg(d)) return 0;  // nearly every datagram: told by its length alone
  if (std::memcmp(d.data(), PREFIX.data(), PREFIX.size()) != 0) return 0;
  const uint32_t id = get32(d.data() + 4);
  if (id == DISCARDED_FLOW_MSG_ID) {
    if (d.size() != DISCARDED_FLOW_MSG_LEN) return 0;
    const uint64_t dropped = get64(d.data() + 8);
    const uint64_t total = get64(d.data() + 16);
    // More discarded than seen cannot come from a sound sender, and would make the receiver's
    // scale factor total / (total - discarded) meaningless.
    if (dropped > total) return 0;
    if (discarded) *discarded = DiscardedFlowMessage(dropped, total, get32(d.data() + 24));
    return id;
  }
  if (id == SHARD_ONLY_FLOW_MSG_ID) {
    if (d.size() != SHARD_INCLUDE_MSG_LEN) return 0;
    if (include) *include = ShardIncludeMessage(get32(d.data() + 8));
    return id;
  }
  return 0;
}

std::unique_ptr<ControlMessage> ParseControlMsg(std::span<const uint8_t> d) {
  DiscardedFlowMessage dm;
  ShardIncludeMessage sm;
  switch (ParseControlMsgInto(d, &dm, &sm)) {
    case DISCARDED_FLOW_MSG_ID:
      return std::make_unique<DiscardedFlowMessage>(dm);
    case SHARD_ONLY_FLOW_MSG_ID:
      return std::make_unique<ShardIncludeMessage>(sm);
    default:
      return nullptr;
  }
}

}  // namespace flx::control
