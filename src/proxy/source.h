// The address a flow datagram came from, and the keys by which the proxy tells its sources
// apart.
//
// A datagram source is keyed by its IP address (without the port); an IPv4-mapped IPv6 address
// is the IPv4 address. A posted batch is keyed by its sender key and, when the post carries both,
// its API e-mail and token. Keys are exact byte strings (never a hash of them), so two sources
// never share a device by accident.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flx::proxy {

class SourceAddr {
 public:
  SourceAddr() = default;
  // From a socket address of the kernel (AF_INET or AF_INET6); nullopt for anything else.
  static std::optional<SourceAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
  // From "ip:port", "[ip6]:port" or a bare address (port 0); nullopt when it does not parse.
  static std::optional<SourceAddr> Parse(std::string_view text);
  static SourceAddr V4(uint32_t host_order, uint16_t port);

  bool IsV4() const { return len_ == 4; }
  uint16_t Port() const { return port_; }
  const uint8_t* Bytes() const { return bytes_.data(); }
  size_t Size() const { return len_; }

  // Dotted quad, or the RFC 5952 form of an IPv6 address.
  std::string IPText() const;
  // "ip:port", or "[ip6]:port".
  std::string String() const;
  // The socket address to send to.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  // The datagram source key: exact, allocation-free (fits in the small-string buffer for IPv4;
  // UdpKeyView serves look-ups without building a string at all).
  std::string_view UdpKeyView(std::array<char, 17>& buf) const;
  std::string UdpKey() const;

  friend bool operator==(const SourceAddr& a, const SourceAddr& b) {
    return a.len_ == b.len_ && a.port_ == b.port_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;  // 4 or 16; 0 for none
  uint16_t port_ = 0;
};

// RFC 5952 text of 16 address bytes: lower case, the longest run of two or more zero groups
// (the first of equal runs) as "::", dotted quad only for IPv4-mapped addresses.
std::string IPv6Text(const uint8_t* b);

// The key of a posted batch: the sender key alone, or with the e-mail and token when both are
// given. Each part is length-prefixed so no choice of texts can collide with another.
std::string HttpKey(std::string_view key, std::string_view email, std::string_view token);

// The text that names an HTTP source as the system's id of it: the key, or the key, the e-mail,
// "<" and the token. Only the part before the first "<" may ever be logged.
std::string HttpMapKey(std::string_view key, std::string_view email, std::string_view token);

// The part of an id before the first "<" (so that a token never reaches a log line).
std::string_view LogName(std::string_view id);

}  // namespace flx::proxy
