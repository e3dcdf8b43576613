// The frames of a tagging server's WebSocket byte stream, read as they come (RFC 6455 as a
// client reads it: unmasked frames, data messages in one frame or many, control frames between
// them) into whole messages. Text and binary messages alike, their bytes as they came (no UTF-8
// check: the service's messages are protobuf bytes whichever frame type carries them). The
// connection's read loop feeds it what it reads from the socket, many frames a read; every
// refusal is the websocket layer's own error (its text), which ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::tagging {

class WsFrameReader {
 public:
  struct Events {
    std::function<void(std::string&&)> message;  // a whole data message
    std::function<void(std::string_view)> ping;  // a ping's payload (at most 125 bytes)
    // A close frame: its code (0 when it gives none) and reason; nothing is read after it.
    std::function<void(uint16_t code, std::string_view reason)> close;
  };
  // A message of more than readMax bytes is refused.
  WsFrameReader(size_t readMax, Events events) : readMax_(readMax), ev_(std::move(events)) {}

  // Takes the next bytes of the stream, in any pieces; an error ends the stream, and so does a
  // close frame (Closed() then holds, and the rest is not looked at).
  runtime::Error Feed(std::string_view bytes);
  // Whether a frame or a message is partly read.
  bool Partial() const { return have_ > 0 || payload_ || inMessage_; }
  bool Closed() const { return closed_; }

  // A message's string is given the room each frame's header announces; a message of many
  // frames that ends with more spare room than this gives it back.
  static constexpr size_t SPARE_ROOM = size_t(64) << 10;

 private:
  size_t headerNeed() const;
  // Error codes of the websocket layer (0: none).
  int startFrame();
  int endFrame();

  const size_t readMax_;
  Events ev_;
  unsigned char head_[14] = {};
  size_t have_ = 0;         // header bytes read
  bool payload_ = false;    // in a frame's payload
  uint64_t remaining_ = 0;  // of the payload
  bool control_ = false, fin_ = false, inMessage_ = false, closed_ = false;
  unsigned controlOp_ = 0;
  std::string controlPayload_, msg_;
};

}  // namespace flx::tagging
