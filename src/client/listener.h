// What a flow listener hands on: every received packet as one byte list, into the client's raw
// queue (the writer waits while it is full), and telemetry payloads into the dial-out queue
// (offered without waiting).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/queue.h"

namespace flx::client {

using Packet = std::vector<uint8_t>;
using DialoutQueue = runtime::DroppingQueue<Packet>;

inline constexpr size_t RAW_QUEUE_LEN = 10000;
inline constexpr size_t DIALOUT_QUEUE_LEN = 10000;
// Spare byte lists kept for the listeners: at most this many, none holding more than
// SPARE_PACKET_BYTES (a datagram's size; longer bodies are freed as before).
inline constexpr size_t SPARE_PACKETS = 1024;
inline constexpr size_t SPARE_PACKET_BYTES = 4096;

// The raw queue, and the byte lists its reader is done with, kept for a listener to fill again:
// a datagram then costs no allocation in the listener and no free in the reader.
class RawQueue : public runtime::BlockingQueue<Packet> {
 public:
  using BlockingQueue::BlockingQueue;

  // Keeps the lists of `used` (emptied) while there is room among the spares; frees the others.
  // Clears `used`.
  void GiveBack(std::vector<Packet>& used) {
    {
      std::lock_guard lk(spareMu_);
      for (Packet& p : used) {
        if (spares_.size() >= SPARE_PACKETS) break;
        if (p.capacity() == 0 || p.capacity() > SPARE_PACKET_BYTES) continue;
        p.clear();
        spares_.push_back(std::move(p));
      }
    }
    used.clear();
  }
  // Moves up to n spare lists to the end of `into`.
  void TakeSpares(std::vector<Packet>& into, size_t n) {
    std::lock_guard lk(spareMu_);
    for (; n > 0 && !spares_.empty(); n--) {
      into.push_back(std::move(spares_.back()));
      spares_.pop_back();
    }
  }

 private:
  std::mutex spareMu_;
  std::vector<Packet> spares_;
};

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
