// What a flow listener hands on: every received packet as one byte list, into the client's raw
// queue (the writer waits while it is full), and telemetry payloads into the dial-out queue
// (offered without waiting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "runtime/byte_list.h"
#include "runtime/queue.h"
#include "runtime/thread_annotations.h"

namespace flx::client {

// A packet's bytes; growing one leaves the new bytes unwritten (the UDP listener receives into
// the list's own memory).
using Packet = runtime::ByteList;
using DialoutQueue = runtime::DroppingQueue<Packet>;

// A copy of bytes made elsewhere (a control message, a frame) as a packet.
inline Packet ToPacket(std::span<const uint8_t> b) { return Packet(b.begin(), b.end()); }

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
  void GiveBack(std::vector<Packet>& used) FLX_EXCLUDES(spareMu_) {
    {
      runtime::MutexLock lk(spareMu_);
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
  void TakeSpares(std::vector<Packet>& into, size_t n) FLX_EXCLUDES(spareMu_) {
    runtime::MutexLock lk(spareMu_);
    for (; n > 0 && !spares_.empty(); n--) {
      into.push_back(std::move(spares_.back()));
      spares_.pop_back();
    }
  }

  // A reader that wakes by itself for its periodic work (the dump tick) says so; a listener may
  // then leave datagrams that come slowly in its socket until the reader pulls them, instead of
  // waking for each burst: one wake-up a tick for both.
  void SetPulling(bool on) { pulling_.store(on, std::memory_order_release); }
  bool Pulling() const { return pulling_.load(std::memory_order_acquire); }
  // The listener's way of handing over what waits in its socket, on the caller's thread (none:
  // the listener reads everything itself). Set before its reading starts and cleared before
  // its socket closes; clearing waits for a pull under way.
  void SetPuller(std::function<void()> pull) FLX_EXCLUDES(pullMu_) {
    runtime::MutexLock lk(pullMu_);
    puller_ = std::move(pull);
  }
  // What the listener left in its socket, into this queue now (the reader, before it looks).
  void Pull() FLX_EXCLUDES(pullMu_) {
    runtime::MutexLock lk(pullMu_);  // one reader pulls; SetPuller waits for its pull
    if (puller_) puller_();
  }

 private:
  std::atomic<bool> pulling_{false};
  runtime::Mutex pullMu_;
  std::function<void()> puller_ FLX_GUARDED_BY(pullMu_);
  runtime::Mutex spareMu_;
  std::vector<Packet> spares_ FLX_GUARDED_BY(spareMu_);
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
