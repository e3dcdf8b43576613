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
  };
  // Reads data messages of any type, handing each to onMessage, until the connection fails or
  // closes. Called once, on one thread.
  ReadEnd ReadLoop(const std::function<void(std::string&&)>& onMessage);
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
