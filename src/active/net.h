// The sockets of the throughput test: one connection (TCP, TLS over TCP, or a connected UDP
// socket), shared by the tasks that read, write and report on it, and the helpers that dial,
// listen and print addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace flx::active {

// An IPv4 or IPv6 address of a record (none: std::nullopt). v4 addresses are kept as such;
// an IPv4-mapped IPv6 address is one too.
struct Addr {
  bool v4 = false;
  uint8_t bytes[16] = {};  // v4: the first 4 bytes
};

// "host:port" of a socket address; IPv6 hosts in brackets.
std::string AddrText(const sockaddr_storage& sa);
// The host of a "host:port" text, parsed as an address: the host is what precedes the last
// ":", without enclosing brackets; a text without ":" is taken whole.
std::optional<Addr> HostAddr(std::string_view hostPort);
// Resolves "host:port" (numeric or by name) for a socket type; the error reads as a dial's.
runtime::Result<sockaddr_storage> Resolve(std::string_view hostPort, int socktype, socklen_t* len);

class Conn {
 public:
  Conn(int fd, bool udp);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  bool Udp() const { return udp_; }
  bool Tls() const { return ssl_ != nullptr; }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // One read or write call; an error text as Go's net package gives it ("EOF" at the end, of kind
  // EndOfStream; "read: i/o timeout" past the read time-out, of kind TimedOut).
  runtime::Result<size_t> Read(uint8_t* p, size_t n);
  runtime::Result<size_t> Write(const uint8_t* p, size_t n);
  // Writes all of data (the messages of the exchange).
  runtime::Error WriteAll(std::string_view data);
  // Time limit of each later read (zero: none), for the exchange's messages.
  void SetReadTimeout(std::chrono::milliseconds t);
  // Ends every pending and later read and write; the descriptor stays open until the last
  // holder lets go, so a report reading the kernel's statistics never meets a reused number.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(std::memory_order_relaxed); }

  // Makes this connection TLS: the client side with the server's certificate verified (system
  // roots, or caFile) against the name or address; the server side with cert and key.
  runtime::Error StartTLSClient(const std::string& serverName, const std::string& caFile,
                                std::chrono::milliseconds timeout);
  runtime::Error StartTLSServer(ssl_ctx_st* ctx, std::chrono::milliseconds timeout);

 private:
  void names();
  int fd_;
  bool udp_;
  std::atomic<bool> shut_{false};
  ssl_st* ssl_ = nullptr;
  std::string local_, remote_;
};

// Dials "host:port" over "tcp" or "udp" (a connected UDP socket) within the time limit.
runtime::Result<std::shared_ptr<Conn>> DialConn(std::string_view network, std::string_view hostPort,
                                                std::chrono::milliseconds timeout);

// A TLS server context from PEM files; the error says which failed.
runtime::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSContext(const std::string& certFile,
                                                              const std::string& keyFile);

}  // namespace flx::active
