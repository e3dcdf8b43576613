#include "tagging/ws_frames.h"

#include <algorithm>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>

namespace flx::tagging {

namespace {
namespace websocket = boost::beast::websocket;
using websocket::error;
}  // namespace

size_t WsFrameReader::headerNeed() const {
  if (have_ < 2) return 2;
  const unsigned len7 = head_[1] & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
}

runtime::Error WsFrameReader::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0 && !closed_) {
    int code = 0;
    if (!payload_) {
      const size_t take = std::min(n, headerNeed() - have_);
      std::memcpy(head_ + have_, p, take);
      have_ += take, p += take, n -= take;
      if (have_ < headerNeed()) continue;
      code = startFrame();
    } else {
      const size_t take = size_t(std::min<uint64_t>(remaining_, n));
      (control_ ? controlPayload_ : msg_).append(p, take);
      remaining_ -= take, p += take, n -= take;
      if (remaining_ == 0) code = endFrame();
    }
    if (code != 0) return runtime::Error(websocket::make_error_code(error(code)).message());
  }
  return {};
}

int WsFrameReader::startFrame() {
  have_ = 0;
  const bool fin = head_[0] & 0x80;
  const unsigned op = head_[0] & 0x0F;
  if (head_[0] & 0x70) return int(error::bad_reserved_bits);
  if (head_[1] & 0x80) return int(error::bad_masked_frame);  // a server's frames are unmasked
  uint64_t len = head_[1] & 0x7F;
  if (len == 126) {
    len = uint64_t(head_[2]) << 8 | head_[3];
    if (len < 126) return int(error::bad_size);
  } else if (len == 127) {
    len = 0;
    for (int k = 2; k < 10; k++) len = len << 8 | head_[k];
    if (len < 65536 || (len >> 63) != 0) return int(error::bad_size);
  }
  control_ = op >= 8;
  if (control_) {
    if (op != 8 && op != 9 && op != 10) return int(error::bad_opcode);
    if (!fin) return int(error::bad_control_fragment);
    if (len > 125) return int(error::bad_control_size);
    controlOp_ = op;
    controlPayload_.clear();
  } else {
    if (op != 0 && op != 1 && op != 2) return int(error::bad_opcode);
    if (op == 0 && !inMessage_) return int(error::bad_continuation);
    if (op != 0 && inMessage_) return int(error::bad_data_frame);
    if (len > readMax_ - std::min(readMax_, msg_.size())) return int(error::message_too_big);
    inMessage_ = true;
    fin_ = fin;
    // The message's string gets the room it needs from the frame's length at once, rather than
    // doubling as it grows (a message of 130 MiB grown by appends would hold 256 MiB). A message
    // of many frames grows by half again at least (within the bound), so that its frames are not
    // each copied anew: endFrame gives back what it did not need.
    const size_t need = msg_.size() + size_t(len);
    if (need > msg_.capacity()) {
      const size_t grown = std::min(readMax_, msg_.capacity() + msg_.capacity() / 2);
      msg_.reserve(op == 0 ? std::max(need, grown) : need);
    }
  }
  remaining_ = len;
  payload_ = true;
  return len == 0 ? endFrame() : 0;
}

int WsFrameReader::endFrame() {
  payload_ = false;
  if (control_) {
    control_ = false;
    if (controlOp_ == 9) {
      if (ev_.ping) ev_.ping(controlPayload_);
      return 0;
    }
    if (controlOp_ != 8) return 0;
    uint16_t code = 0;  // none given
    std::string_view reason;
    if (controlPayload_.size() == 1) return int(error::bad_close_size);
    if (controlPayload_.size() >= 2) {
      code = uint16_t(uint8_t(controlPayload_[0]) << 8 | uint8_t(controlPayload_[1]));
      if (!websocket::detail::is_valid_close_code(code)) return int(error::bad_close_code);
      reason = std::string_view(controlPayload_).substr(2);
    }
    closed_ = true;
    if (ev_.close) ev_.close(code, reason);
    return 0;
  }
  if (!fin_) return 0;
  inMessage_ = false;
  // A message of many frames may have grown past its length: it holds what it needs.
  if (msg_.capacity() - msg_.size() > SPARE_ROOM) msg_.shrink_to_fit();
  if (ev_.message) ev_.message(std::move(msg_));
  msg_ = std::string();
  return 0;
}

}  // namespace flx::tagging
