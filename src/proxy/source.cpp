#include "proxy/source.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "runtime/format.h"
#include "runtime/ip_text.h"
#include "runtime/url.h"

namespace flx::proxy {

namespace {

constexpr uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void appendLen(std::string& out, size_t n) {
  uint32_t v = static_cast<uint32_t>(n);
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

}  // namespace

std::optional<SourceAddr> SourceAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  SourceAddr a;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes_.data(), &s->sin_addr, 4);
    a.len_ = 4;
    a.port_ = ntohs(s->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* b = s->sin6_addr.s6_addr;
    if (std::memcmp(b, V4_MAPPED_PREFIX, 12) == 0) {
      std::memcpy(a.bytes_.data(), b + 12, 4);
      a.len_ = 4;
    } else {
      std::memcpy(a.bytes_.data(), b, 16);
      a.len_ = 16;
    }
    a.port_ = ntohs(s->sin6_port);
    return a;
  }
  return std::nullopt;
}

std::optional<SourceAddr> SourceAddr::Parse(std::string_view text) {
  // "host:port", "[host]:port", or an address alone ("10.0.0.1", "::1", "[::1]").
  // inet_pton reads a C string, which a NUL would end early: "10.1.2.3\0<junk>" is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string host(text), port;
  if (auto hp = runtime::SplitHostPort(text); hp.ok()) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    host = text.substr(1, text.size() - 2);
  }
  unsigned p = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return std::nullopt;
  }
  const std::string& h = host;
  SourceAddr a;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    std::memcpy(a.bytes_.data(), &v4, 4);
    a.len_ = 4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (std::memcmp(v6.s6_addr, V4_MAPPED_PREFIX, 12) == 0) {
      std::memcpy(a.bytes_.data(), v6.s6_addr + 12, 4);
      a.len_ = 4;
    } else {
      std::memcpy(a.bytes_.data(), v6.s6_addr, 16);
      a.len_ = 16;
    }
  } else {
    return std::nullopt;
  }
  a.port_ = static_cast<uint16_t>(p);
  return a;
}

SourceAddr SourceAddr::V4(uint32_t host_order, uint16_t port) {
  SourceAddr a;
  uint32_t n = htonl(host_order);
  std::memcpy(a.bytes_.data(), &n, 4);
  a.len_ = 4;
  a.port_ = port;
  return a;
}

std::string IPv6Text(const uint8_t* b) { return runtime::IPv6Text(b); }

std::string SourceAddr::IPText() const {
  if (len_ == 4) return runtime::Sprintf("%d.%d.%d.%d", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (len_ == 16) return IPv6Text(bytes_.data());
  return "";
}

std::string SourceAddr::String() const {
  if (len_ == 16) return runtime::Sprintf("[%s]:%d", IPText(), port_);
  return runtime::Sprintf("%s:%d", IPText(), port_);
}

socklen_t SourceAddr::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (len_ == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port_);
    std::memcpy(&s->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port_);
  std::memcpy(s->sin6_addr.s6_addr, bytes_.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string_view SourceAddr::UdpKeyView(std::array<char, 17>& buf) const {
  buf[0] = 'U';
  std::memcpy(buf.data() + 1, bytes_.data(), len_);
  return std::string_view(buf.data(), 1 + len_);
}

std::string SourceAddr::UdpKey() const {
  std::array<char, 17> buf;
  return std::string(UdpKeyView(buf));
}

std::string HttpKey(std::string_view key, std::string_view email, std::string_view token) {
  std::string out = "H";
  appendLen(out, key.size());
  out += key;
  if (!email.empty() && !token.empty()) {
    appendLen(out, email.size());
    out += email;
    appendLen(out, token.size());
    out += token;
  }
  return out;
}

std::string HttpMapKey(std::string_view key, std::string_view email, std::string_view token) {
  std::string out(key);
  if (!email.empty() && !token.empty()) {
    out += email;
    out += '<';
    out += token;
  }
  return out;
}

std::string_view LogName(std::string_view id) { return id.substr(0, id.find('<')); }

}  // namespace flx::proxy
