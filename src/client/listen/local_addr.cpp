#include "client/listen/local_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/thread_annotations.h"

namespace flx::client::listen {

raw::Peer PeerOf(const sockaddr* sa, socklen_t len) {
  raw::Peer p;
  if (!sa) return p;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    p.family = AF_INET;
    p.port = ntohs(s4->sin_port);
    std::memcpy(p.addr.data(), &s4->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    p.port = ntohs(s6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.addr.data(), s6->sin6_addr.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      std::memcpy(p.addr.data(), s6->sin6_addr.s6_addr, 16);
    }
  }
  return p;
}

raw::Peer PeerOfText(std::string_view ip, uint16_t port) {
  std::string s(ip);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  raw::Peer p;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    p.family = AF_INET;
    std::memcpy(p.addr.data(), &a4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      p.family = AF_INET;
      std::memcpy(p.addr.data(), a6.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      std::memcpy(p.addr.data(), a6.s6_addr, 16);
    }
  }
  p.port = port;
  return p;
}

namespace {

struct hostAddrs {
  runtime::Mutex mu;
  std::vector<raw::Peer> addrs FLX_GUARDED_BY(mu);
  std::chrono::steady_clock::time_point readAt FLX_GUARDED_BY(mu){};
  bool read FLX_GUARDED_BY(mu) = false;

  void refresh() FLX_REQUIRES(mu) {
    addrs.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        socklen_t len =
            i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        raw::Peer p = PeerOf(i->ifa_addr, len);
        p.port = 0;
        if (p.family) addrs.push_back(p);
      }
      freeifaddrs(list);
    }
    readAt = std::chrono::steady_clock::now();
    read = true;
  }
  bool contains(const raw::Peer& p) const FLX_REQUIRES(mu) {
    for (const raw::Peer& a : addrs) {
      if (a.family == p.family && a.addr == p.addr) return true;
    }
    return false;
  }
};

}  // namespace

bool IsLocalAddress(const raw::Peer& p) {
  if (p.family == AF_INET && p.addr[0] == 127) return true;
  if (p.family == AF_INET6) {
    static const std::array<uint8_t, 16> loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (p.addr == loop) return true;
  }
  if (p.family == 0) return false;
  static hostAddrs host;
  runtime::MutexLock lk(host.mu);
  if (!host.read) host.refresh();
  if (host.contains(p)) return true;
  if (std::chrono::steady_clock::now() - host.readAt > std::chrono::seconds(30)) {
    host.refresh();
    return host.contains(p);
  }
  return false;
}

}  // namespace flx::client::listen
