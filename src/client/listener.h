// What a flow listener hands on: every received packet as one byte list, into the client's raw
// queue (the writer waits while it is full), and telemetry payloads into the dial-out queue
// (offered without waiting).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/queue.h"

namespace flx::client {

using Packet = std::vector<uint8_t>;
using RawQueue = runtime::BlockingQueue<Packet>;
using DialoutQueue = runtime::DroppingQueue<Packet>;

inline constexpr size_t RAW_QUEUE_LEN = 10000;
inline constexpr size_t DIALOUT_QUEUE_LEN = 10000;

// Every flow listener. It is bound when built; Start begins delivery into `messages`, Stop ends
// it and closes `messages` (when Start recorded it). A listener stopped before Start never
// starts.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Start(RawQueue* messages) = 0;
  virtual void Stop() = 0;
  virtual void PktCount() {}
};

}  // namespace flx::client
