// One WebSocket client connection (ws:// only), the transport of the tagging-service client:
// a dial with time-outs, a read loop on the caller's thread, binary writes from one other
// thread, and a close that cuts the socket at once from any thread. Beast lives behind this
// header only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::tagging {

class WsConnection {
 public:
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Resolves, connects and shakes hands, each step within `timeout`, with no extra headers;
  // messages larger than `readMax` fail the read loop.
  static runtime::Result<std::shared_ptr<WsConnection>> Dial(const std::string& url,
                                                             std::chrono::milliseconds timeout,
                                                             size_t readMax);

  struct ReadEnd {
    runtime::Error err;
    bool normalClosure = false;  // the server closed with code 1000
    bool stalled = false;        // closed by the read watch (ReadWatch)
  };
  // When the read loop closes a connection that makes no read progress: once bytes have been due
  // for `stallTimeout` with none read. Bytes are due while a message is partly read, and while
  // `awaitingAnswer` says so (checked a few times a second; the caller's requests wait for their
  // answers); a connection on which nothing is due may stay silent for ever. A zero time-out
  // watches nothing.
  struct ReadWatch {
    std::chrono::milliseconds stallTimeout{0};
    std::function<bool()> awaitingAnswer;
  };
  // Messages are read in chunks of this size into a string of their own, which holds the room
  // the message needs (sized from each frame's length as its header announces it).
  static constexpr size_t READ_CHUNK = size_t(64) << 10;
  // Reads data messages, text or binary alike (the bytes as they came: text frames are not
  // checked for UTF-8), handing each to onMessage, until the connection fails, closes, or stalls
  // (watch). Called once, on one thread.
  ReadEnd ReadLoop(const std::function<void(std::string&&)>& onMessage, const ReadWatch& watch);
  // Writes one binary message and waits for it to be written (or for st, or the end of the read
  // loop). Called from one thread at a time, while ReadLoop runs.
  runtime::Error Write(std::string_view bytes, std::stop_token st);
  // Closes the underlying socket without a closing handshake; ReadLoop and Write then fail.
  void Close();

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace flx::tagging
