// Control messages inside a device's flow stream. The proxy writes them as datagrams of their
// own between the flow datagrams; a client parses every received datagram with ParseControlMsg
// before decoding it. Wire form, big-endian, nothing after the last field:
//   "MVRX", message id (32 bits), then
//   id 1 (DiscardedFlowMessage, 28 bytes): discarded (64), total (64), shard number (32)
//   id 2 (ShardIncludeMessage, 12 bytes): shard number (32)
// Shard number 0 means every shard.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace flx::control {

inline constexpr std::array<uint8_t, 4> PREFIX = {'M', 'V', 'R', 'X'};
inline constexpr uint32_t DISCARDED_FLOW_MSG_ID = 1;
inline constexpr uint32_t SHARD_ONLY_FLOW_MSG_ID = 2;
inline constexpr size_t DISCARDED_FLOW_MSG_LEN = 28;
inline constexpr size_t SHARD_INCLUDE_MSG_LEN = 12;

class ControlMessage {
 public:
  virtual ~ControlMessage() = default;
  // True when the message's shard is 0, the receiver's shard is 0, or the two are equal.
  virtual bool ForThisShard(uint32_t shard) const = 0;

 protected:
  ControlMessage() = default;  // only the two kinds below are control messages
};

struct DiscardedFlowMessage final : ControlMessage {
  uint64_t Discarded = 0;
  uint64_t Total = 0;
  uint32_t ShardNumber = 0;

  DiscardedFlowMessage() = default;
  DiscardedFlowMessage(uint64_t d, uint64_t t, uint32_t s)
      : Discarded(d), Total(t), ShardNumber(s) {}
  bool ForThisShard(uint32_t shard) const override;
};

struct ShardIncludeMessage final : ControlMessage {
  uint32_t ShardNumber = 0;

  ShardIncludeMessage() = default;
  explicit ShardIncludeMessage(uint32_t s) : ShardNumber(s) {}
  bool ForThisShard(uint32_t shard) const override;
};

// New 28-byte buffer.
std::vector<uint8_t> DiscardedFlowMsg(uint64_t discarded, uint64_t total, uint32_t shard);
// New 12-byte buffer.
std::vector<uint8_t> ShardIncludeMsg(uint32_t shard);

// The control message the datagram is, or nullptr when it is flow data. A discarded-flow
// message whose discarded count exceeds its total is refused (flow data to the caller).
std::unique_ptr<ControlMessage> ParseControlMsg(std::span<const uint8_t> datagram);

// False for every datagram that cannot be a control message, from its length alone (the bytes
// are not read); ParseControlMsgInto tests it first.
inline bool MayBeControlMsg(std::span<const uint8_t> datagram) {
  return datagram.size() == DISCARDED_FLOW_MSG_LEN || datagram.size() == SHARD_INCLUDE_MSG_LEN;
}

// Allocation-free form for the per-datagram path: fills one of the two outputs and returns
// which (0 none, DISCARDED_FLOW_MSG_ID or SHARD_ONLY_FLOW_MSG_ID).
uint32_t ParseControlMsgInto(std::span<const uint8_t> datagram, DiscardedFlowMessage* discarded,
                             ShardIncludeMessage* include);

}  // namespace flx::control
