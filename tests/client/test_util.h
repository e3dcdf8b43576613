// Loopback helpers shared by the client tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/listener.h"

namespace flx::client::testutil {

// A UDP socket bound to `ip` (any port) that sends to 127.0.0.1:port.
class UdpSender {
 public:
  explicit UdpSender(int port, const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~UdpSender() { close(fd_); }
  bool Send(std::span<const uint8_t> d) {
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                  sizeof to_) == static_cast<ssize_t>(d.size());
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// The next packet, waiting at most `wait`.
template <typename Q>
std::optional<Packet> Next(Q& q, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  return q.PopFor(wait);
}

inline Packet Bytes(size_t n, uint8_t fill) { return Packet(n, fill); }

// A marker datagram whose arrival shows that everything sent before it has been handled.
inline Packet Marker() { return {'E', 'N', 'D'}; }

}  // namespace flx::client::testutil
