#include "client/raw/relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "runtime/format.h"

namespace flx::client::raw {

runtime::Result<std::vector<uint8_t>> MakeRawPacket(int packetType,
                                                    std::span<const uint8_t> payload) {
  if (payload.size() + 1 > MAX_FRAME_LEN) {
    return runtime::Errorf("relay payload of %d bytes exceeds the frame limit of %d bytes",
                           payload.size(), MAX_FRAME_LEN - 1);
  }
  const uint32_t len = static_cast<uint32_t>(payload.size() + 1);
  std::vector<uint8_t> out;
  out.reserve(HeaderLen + len);
  out.insert(out.end(), HEADER.begin(), HEADER.end());
  out.push_back(static_cast<uint8_t>(len >> 24));
  out.push_back(static_cast<uint8_t>(len >> 16));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.push_back(static_cast<uint8_t>(packetType & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string Peer::String() const {
  char text[INET6_ADDRSTRLEN] = {0};
  if (family == AF_INET) {
    inet_ntop(AF_INET, addr.data(), text, sizeof text);
    return runtime::Sprintf("%s:%d", text, port);
  }
  if (family == AF_INET6) {
    inet_ntop(AF_INET6, addr.data(), text, sizeof text);
    return runtime::Sprintf("[%s]:%d", text, port);
  }
  return "?";
}

namespace {

uint32_t lengthField(std::span<const uint8_t> d) {
  return (uint32_t(d[5]) << 24) | (uint32_t(d[6]) << 16) | (uint32_t(d[7]) << 8) | uint32_t(d[8]);
}

}  // namespace

size_t FrameReader::startSize(std::span<const uint8_t> datagram) const {
  if (!HasMagic(datagram) || datagram.size() < HeaderLen) return 0;
  uint32_t len = lengthField(datagram);
  if (len == 0 || len > opts_.maxFrameLen) return 0;
  size_t expected = HeaderLen + static_cast<size_t>(len);
  // A frame in one datagram may run past its length (the extra bytes stay in the payload); a
  // longer one starts with a whole piece.
  if (datagram.size() >= expected || datagram.size() == opts_.pieceLen) return expected;
  return 0;
}

bool FrameReader::continues(size_t size) const {
  size_t remaining = expected_ - buf_.size();
  return remaining > opts_.pieceLen ? size == opts_.pieceLen : size == remaining;
}

FrameReader::Outcome FrameReader::Feed(std::span<const uint8_t> datagram, const Peer& from,
                                       runtime::TimePoint now, bool mayStart) {
  Outcome o;
  if (assembling_ && from == sender_) {
    if (continues(datagram.size())) {
      // A continuation carries no header: every byte belongs to the frame, even bytes that look
      // like the magic.
      buf_.insert(buf_.end(), datagram.begin(), datagram.end());
      pieces_.push_back(datagram.size());
      last_ = now;
      if (buf_.size() >= expected_) return complete();
      o.kind = Kind::Pending;
      return o;
    }
    o.released = giveUp();
    o.reason = "a datagram that does not continue it";
  }
  if (!mayStart) return o;
  size_t expected = startSize(datagram);
  if (expected == 0) return o;
  if (datagram.size() >= expected) {
    o.kind = Kind::Frame;
    o.pieces = 1;
    o.payload.assign(datagram.begin() + HeaderLen + 1, datagram.end());
    return o;
  }
  // Only one frame is held: the first piece of another sender's frame stays a datagram.
  if (assembling_) return o;
  assembling_ = true;
  expected_ = expected;
  sender_ = from;
  last_ = now;
  buf_.assign(datagram.begin(), datagram.end());
  pieces_.assign(1, datagram.size());
  o.kind = Kind::Pending;
  return o;
}

std::vector<runtime::ByteList> FrameReader::giveUp() {
  std::vector<runtime::ByteList> out;
  out.reserve(pieces_.size());
  size_t at = 0;
  for (size_t n : pieces_) {
    out.emplace_back(buf_.begin() + static_cast<ptrdiff_t>(at),
                     buf_.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  assembling_ = false;
  expected_ = 0;
  buf_.clear();
  pieces_.clear();
  if (buf_.capacity() > (1u << 20)) buf_.shrink_to_fit();
  return out;
}

FrameReader::Outcome FrameReader::complete() {
  Outcome o;
  o.kind = Kind::Frame;
  o.pieces = pieces_.size();
  o.payload.assign(buf_.begin() + HeaderLen + 1, buf_.end());
  assembling_ = false;
  expected_ = 0;
  buf_.clear();
  pieces_.clear();
  if (buf_.capacity() > (1u << 20)) buf_.shrink_to_fit();
  return o;
}

std::vector<runtime::ByteList> FrameReader::Expire(runtime::TimePoint now) {
  if (!assembling_ || now - last_ <= opts_.stallTimeout) return {};
  return giveUp();
}

}  // namespace flx::client::raw
