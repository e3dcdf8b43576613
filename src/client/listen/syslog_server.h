// The syslog receiver's sockets: UDP (one message per datagram) and TCP (RFC 6587 framing),
// served by one thread; every parsed message goes to the handler, every message that does not
// parse is counted and given to the error handler.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/listen/syslog.h"
#include "runtime/reuse.h"

namespace flx::client::listen {

class SyslogServer {
 public:
  using Handler = std::function<void(SyslogParts)>;
  using ErrorHandler = std::function<void(const std::string& client, const runtime::Error&)>;

  static constexpr size_t MAX_CONNECTIONS = 64;

  SyslogServer() = default;
  ~SyslogServer() { Kill(); }
  SyslogServer(const SyslogServer&) = delete;
  SyslogServer& operator=(const SyslogServer&) = delete;

  void SetHandler(Handler h) { handler_ = std::move(h); }
  void SetErrorHandler(ErrorHandler h) { onError_ = std::move(h); }

  runtime::Error ListenUDP(const std::string& addr);
  runtime::Error ListenTCP(const std::string& addr);
  // Starts serving the sockets opened so far.
  runtime::Error Boot();
  // Stops serving and closes every socket; waits for the serving thread.
  void Kill();

  int UDPPort() const { return udp_.valid() ? runtime::LocalPort(udp_.get()) : -1; }
  int TCPPort() const { return tcp_.valid() ? runtime::LocalPort(tcp_.get()) : -1; }
  uint64_t ParseErrors() const { return parseErrors_.load(); }

 private:
  struct conn {
    runtime::OwnedFd fd;
    std::string client;
    SyslogFramer framer;
  };
  void serve(std::stop_token st);
  void deliver(std::string_view msg, const std::string& client);

  Handler handler_;
  ErrorHandler onError_;
  runtime::OwnedFd udp_, tcp_, wake_;
  std::vector<conn> conns_;
  std::atomic<uint64_t> parseErrors_{0};
  std::jthread thread_;
};

}  // namespace flx::client::listen
