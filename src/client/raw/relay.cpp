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

FrameReader::Outcome FrameReader::Feed(std::span<const uint8_t> datagram, const Peer& from,
                                       runtime::TimePoint now) {
  if (assembling_ && from == sender_) {
    // A continuation carries no header: every byte belongs to the frame, even bytes that look
    // like the magic. expected_ is bounded by the frame limit, so buf_ stays below it plus one
    // datagram.
    buf_.insert(buf_.end(), datagram.begin(), datagram.end());
    last_ = now;
    if (buf_.size() >= expected_) return complete();
    return Outcome{Kind::Pending, {}, {}};
  }
  if (!HasMagic(datagram)) return Outcome{};
  if (assembling_) {
    // Another sender's frame while one is being assembled: a frame whole in one datagram passes,
    // a longer one cannot be held and is dropped; the pending frame is kept.
    if (datagram.size() >= HeaderLen) {
      uint32_t len = (uint32_t(datagram[5]) << 24) | (uint32_t(datagram[6]) << 16) |
                     (uint32_t(datagram[7]) << 8) | uint32_t(datagram[8]);
      if (len != 0 && len <= opts_.maxFrameLen && datagram.size() >= HeaderLen + len) {
        Outcome o{Kind::Frame, {}, {}};
        o.payload.assign(datagram.begin() + HeaderLen + 1, datagram.end());
        return o;
      }
    }
    return Outcome{Kind::Dropped, "another sender's frame is being assembled", {}};
  }
  return begin(datagram, from, now);
}

FrameReader::Outcome FrameReader::begin(std::span<const uint8_t> datagram, const Peer& from,
                                        runtime::TimePoint now) {
  if (datagram.size() < HeaderLen)
    return Outcome{Kind::Dropped, "frame shorter than its header", {}};
  uint32_t len = (uint32_t(datagram[5]) << 24) | (uint32_t(datagram[6]) << 16) |
                 (uint32_t(datagram[7]) << 8) | uint32_t(datagram[8]);
  if (len == 0) return Outcome{Kind::Dropped, "frame without a type byte", {}};
  if (len > opts_.maxFrameLen) return Outcome{Kind::Dropped, "frame exceeds the size limit", {}};
  expected_ = HeaderLen + static_cast<size_t>(len);
  if (datagram.size() >= expected_) {
    Outcome o{Kind::Frame, {}, {}};
    o.payload.assign(datagram.begin() + HeaderLen + 1, datagram.end());
    return o;
  }
  assembling_ = true;
  sender_ = from;
  last_ = now;
  buf_.assign(datagram.begin(), datagram.end());
  return Outcome{Kind::Pending, {}, {}};
}

FrameReader::Outcome FrameReader::complete() {
  Outcome o{Kind::Frame, {}, {}};
  o.payload.assign(buf_.begin() + HeaderLen + 1, buf_.end());
  assembling_ = false;
  expected_ = 0;
  buf_.clear();
  if (buf_.capacity() > (1u << 20)) buf_.shrink_to_fit();
  return o;
}

bool FrameReader::Expire(runtime::TimePoint now) {
  if (!assembling_ || now - last_ <= opts_.stallTimeout) return false;
  assembling_ = false;
  expected_ = 0;
  buf_.clear();
  buf_.shrink_to_fit();
  return true;
}

}  // namespace flx::client::raw
