// The relay frame: how the proxy passes dial-out telemetry through a client's UDP flow port.
//
//   offset 0  5 bytes  magic 0x88 0x89 0x90 0x91 0x92
//   offset 5  4 bytes  length, big-endian: payload length + 1 (the type byte)
//   offset 9  1 byte   type (the client ignores it)
//   offset 10          payload
//
// A frame longer than one datagram is cut by the proxy into datagrams of PIECE_LEN bytes (the
// last one shorter) from the same sender, which carry no header of their own. FrameReader
// reassembles frames from datagrams. It holds at most one frame, bounded in size, and never
// loses a datagram to a frame that does not come about: a datagram that does not continue the
// frame as the proxy cuts it (another size, or a sender that falls silent) gives the frame up,
// and the datagrams held for it are handed back to be taken as flow. So a datagram that merely
// begins with the magic cannot swallow the flow behind it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/byte_list.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace flx::client::raw {

inline constexpr std::array<uint8_t, 5> HEADER = {0x88, 0x89, 0x90, 0x91, 0x92};
inline constexpr size_t SizeLen = 4;
inline constexpr size_t HeaderLen = HEADER.size() + SizeLen;  // 9
// The largest frame payload (type byte included) a reader accepts.
inline constexpr size_t MAX_FRAME_LEN = 16u << 20;
// The datagram size the proxy cuts longer frames into.
inline constexpr size_t PIECE_LEN = 4096;

// A new frame of the given type (its low 8 bits) around a copy of the payload; an error when
// the payload cannot be described by the length field or exceeds MAX_FRAME_LEN.
runtime::Result<std::vector<uint8_t>> MakeRawPacket(int packetType,
                                                    std::span<const uint8_t> payload);

// The sender of a datagram: address family, address bytes and port.
struct Peer {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint16_t port = 0;
  std::array<uint8_t, 16> addr{};

  bool operator==(const Peer&) const = default;
  std::string String() const;  // "1.2.3.4:5" or "[::1]:5"
};

class FrameReader {
 public:
  struct Options {
    size_t maxFrameLen = MAX_FRAME_LEN;
    // A frame whose next datagram has not come within this time is given up.
    runtime::Duration stallTimeout = std::chrono::seconds(2);
    // The size of every datagram of a frame but its last.
    size_t pieceLen = PIECE_LEN;
  };

  enum class Kind {
    Datagram,  // not part of a frame: hand the datagram on unchanged
    Pending,   // taken into the frame being assembled
    Frame,     // a frame is complete; its payload is in Outcome::payload
  };

  struct Outcome {
    Kind kind = Kind::Datagram;
    runtime::ByteList payload;  // for Frame
    // The datagrams of a frame given up on this datagram's arrival, in the order they came: to
    // be handed on as flow before this datagram. `reason` says why the frame was given up.
    std::vector<runtime::ByteList> released;
    std::string_view reason;
    size_t pieces = 0;  // for Frame: the datagrams the frame was made of
  };

  FrameReader() : FrameReader(Options{}) {}
  explicit FrameReader(Options o) : opts_(o) {}

  // Takes one datagram received from `from` at `now`. A datagram that begins with the magic
  // opens a frame only when mayStart (someone consumes frames and the sender may relay);
  // otherwise it is a plain datagram.
  Outcome Feed(std::span<const uint8_t> datagram, const Peer& from, runtime::TimePoint now,
               bool mayStart);

  // Gives up a frame whose sender has been silent longer than the stall time-out: its
  // datagrams, to be handed on as flow (empty when nothing was given up).
  std::vector<runtime::ByteList> Expire(runtime::TimePoint now);

  bool Assembling() const { return assembling_; }
  const Peer& Sender() const { return sender_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  // The frame's expected size when the datagram can open one: a whole frame in one datagram, or
  // the first piece of a longer one; 0 otherwise.
  size_t startSize(std::span<const uint8_t> datagram) const;
  bool continues(size_t size) const;
  std::vector<runtime::ByteList> giveUp();
  Outcome complete();

  Options opts_;
  bool assembling_ = false;
  size_t expected_ = 0;
  Peer sender_;
  runtime::TimePoint last_{};
  std::vector<uint8_t> buf_;
  std::vector<size_t> pieces_;  // the sizes of the datagrams in buf_
};

inline bool HasMagic(std::span<const uint8_t> d) {
  return d.size() >= HEADER.size() && std::memcmp(d.data(), HEADER.data(), HEADER.size()) == 0;
}

// Whether p is one complete relay frame: the magic, and a length field that accounts for every
// byte after the header.
inline bool IsRawPacket(std::span<const uint8_t> p) {
  if (p.size() < HeaderLen || !HasMagic(p)) return false;
  const uint64_t len = uint64_t(p[5]) << 24 | uint64_t(p[6]) << 16 | uint64_t(p[7]) << 8 | p[8];
  return p.size() == HeaderLen + len;
}

}  // namespace flx::client::raw
