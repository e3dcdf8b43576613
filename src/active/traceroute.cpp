#include "active/traceroute.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "active/active.h"
#include "runtime/format.h"
#include "runtime/random.h"

namespace flx::active {

namespace {

constexpr uint8_t kEchoV4 = 8, kEchoReplyV4 = 0, kUnreachV4 = 3, kTimeExceededV4 = 11;
constexpr uint8_t kEchoV6 = 128, kEchoReplyV6 = 129, kUnreachV6 = 1, kTimeExceededV6 = 3;
constexpr char kPayload[4] = {'T', 'A', 'B', 'S'};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool sameAddr(const Addr& a, const Addr& b) {
  return a.v4 == b.v4 && memcmp(a.bytes, b.bytes, a.v4 ? 4 : 16) == 0;
}

// The echo request quoted inside an error message: it went to dest and carries id and seq.
bool quotesProbe(bool v6, const uint8_t* p, size_t len, const Addr& dest, uint16_t id,
                 uint16_t seq) {
  if (!v6) {
    if (len < 20) return false;
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    if ((p[0] >> 4) != 4 || ihl < 20 || len < ihl + 8) return false;
    if (p[9] != IPPROTO_ICMP || memcmp(p + 16, dest.bytes, 4) != 0) return false;
    const uint8_t* icmp = p + ihl;
    return icmp[0] == kEchoV4 && be16(icmp + 4) == id && be16(icmp + 6) == seq;
  }
  // The quoted IPv6 header, then the echo request (the probes carry no extension headers).
  if (len < 40 + 8 || (p[0] >> 4) != 6 || p[6] != IPPROTO_ICMPV6) return false;
  if (memcmp(p + 24, dest.bytes, 16) != 0) return false;
  const uint8_t* icmp = p + 40;
  return icmp[0] == kEchoV6 && be16(icmp + 4) == id && be16(icmp + 6) == seq;
}

Addr fromSockaddr(const sockaddr_storage& ss) {
  Addr a;
  if (ss.ss_family == AF_INET) {
    a.v4 = true;
    memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
  } else {
    memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
  }
  return a;
}

std::string addrString(const Addr& a) {
  char t[INET6_ADDRSTRLEN] = "";
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes, t, sizeof t);
  return t;
}

// The failed call's error; a refusal for want of privilege is of kind PermissionDenied.
runtime::Error sysError(const char* what) {
  const int e = errno;
  return runtime::Errorf(
      e == EPERM || e == EACCES ? runtime::ErrorKind::PermissionDenied : runtime::ErrorKind::Other,
      "%s: %s", what, strerror(e));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<uint8_t> createICMPEcho(uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> m(8 + sizeof kPayload, 0);
  m[0] = type;
  m[1] = 0;
  m[4] = uint8_t(id >> 8), m[5] = uint8_t(id);
  m[6] = uint8_t(seq >> 8), m[7] = uint8_t(seq);
  memcpy(m.data() + 8, kPayload, sizeof kPayload);
  if (type == kEchoV4) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < m.size(); i += 2) sum += be16(&m[i]);
    if (m.size() % 2) sum += uint32_t(m.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = uint16_t(~sum);
    m[2] = uint8_t(c >> 8), m[3] = uint8_t(c);
  }
  return m;
}

ICMPMatch MatchICMP(bool v6, const uint8_t* msg, size_t len, const Addr& from, const Addr& dest,
                    uint16_t id, uint16_t seq) {
  const uint8_t* icmp = msg;
  size_t n = len;
  if (!v6) {
    // A raw IPv4 socket hands over the IP header too.
    if (len < 20 || (msg[0] >> 4) != 4) return ICMPMatch::NotOurs;
    const size_t ihl = size_t(msg[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl) return ICMPMatch::NotOurs;
    icmp = msg + ihl;
    n = len - ihl;
  }
  if (n < 8) return ICMPMatch::NotOurs;
  const uint8_t type = icmp[0];
  const uint8_t reply = v6 ? kEchoReplyV6 : kEchoReplyV4;
  if (type == reply) {
    if (icmp[1] == 0 && sameAddr(from, dest) && be16(icmp + 4) == id && be16(icmp + 6) == seq)
      return ICMPMatch::EchoReply;
    return ICMPMatch::NotOurs;
  }
  const bool err = v6 ? (type == kTimeExceededV6 || type == kUnreachV6)
                      : (type == kTimeExceededV4 || type == kUnreachV4);
  if (err && quotesProbe(v6, icmp + 8, n - 8, dest, id, seq)) return ICMPMatch::Intermediate;
  return ICMPMatch::NotOurs;
}

TraceData initTracer(const Addr& dest, std::chrono::milliseconds timeout, int tries, int maxTTL,
                     int port) {
  TraceData t;
  t.DestAddr = dest;
  t.Timeout = timeout;
  t.Tries = tries;
  t.MaxTTL = maxTTL;
  t.Port = port;
  t.IPv.assign(1, dest.v4 ? '4' : '6');
  t.Hops.assign(size_t(std::max(tries, 0)), {});
  if (dest.v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&t.Dest);
    s->sin_family = AF_INET;
    memcpy(&s->sin_addr, dest.bytes, 4);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&t.Dest);
    s->sin6_family = AF_INET6;
    memcpy(&s->sin6_addr, dest.bytes, 16);
  }
  return t;
}

runtime::Error TraceData::All() {
  const bool v6 = IPv == "6";
  // One socket for the whole run, sending and listening: unconnected, so that the routers'
  // messages reach it; only the ICMP types that can answer a probe pass its filter.
  Fd s;
  s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                  v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  if (s.fd < 0) return sysError("socket");
  if (v6) {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(kEchoReplyV6, &f);
    ICMP6_FILTER_SETPASS(kTimeExceededV6, &f);
    ICMP6_FILTER_SETPASS(kUnreachV6, &f);
    (void)setsockopt(s.fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
  } else {
    // The kernel's ICMP_FILTER (1): a mask of the types to drop.
    const uint32_t drop = ~((1u << kEchoReplyV4) | (1u << kUnreachV4) | (1u << kTimeExceededV4));
    (void)setsockopt(s.fd, SOL_RAW, 1, &drop, sizeof drop);
  }
  const socklen_t destLen = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  runtime::Random& rnd = runtime::ProcessRandom();
  uint8_t buf[1500];
  for (int tr = 0; tr < Tries; tr++) {
    for (int ttl = 1; ttl <= MaxTTL; ttl++) {
      Hop h;
      h.TryNumber = tr;
      h.TTL = ttl;
      const int rc = v6 ? setsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                        : setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      if (rc != 0) return sysError("setsockopt");
      const uint16_t id = uint16_t(rnd.Uint64() & 0x7fff);
      const uint16_t seq = 1;
      const std::vector<uint8_t> msg = createICMPEcho(v6 ? kEchoV6 : kEchoV4, id, seq);
      const auto start = Clock::now();
      if (::sendto(s.fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&Dest),
                   destLen) < 0)
        return sysError("sendto");
      const auto deadline = start + Timeout;
      bool answered = false, reached = false;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p[2] = {{s.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int pr = ::poll(p, stopFd >= 0 ? 2 : 1, int(left.count()) + 1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return sysError("poll");
        if (stopFd >= 0 && (p[1].revents & POLLIN)) return runtime::Error("stopped");
        if (pr == 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return sysError("recvfrom");
        }
        const Addr sender = fromSockaddr(from);
        const ICMPMatch m = MatchICMP(v6, buf, size_t(n), sender, DestAddr, id, seq);
        if (m == ICMPMatch::NotOurs) {
          if (counters) counters->notAnswers.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        answered = true;
        reached = m == ICMPMatch::EchoReply || sameAddr(sender, DestAddr);
        h.AddrIP = sender;
        h.AddrText = addrString(sender);
        break;
      }
      h.Latency = Clock::now() - start;
      if (!answered) {
        h.Err = runtime::Errorf(runtime::ErrorKind::TimedOut, "read ip: i/o timeout (ttl %d)", ttl);
      }
      if (answered && reverseLookup) {
        sockaddr_storage sa{};
        socklen_t sl = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
          auto* x = reinterpret_cast<sockaddr_in6*>(&sa);
          x->sin6_family = AF_INET6;
          memcpy(&x->sin6_addr, h.AddrIP.bytes, 16);
        } else {
          auto* x = reinterpret_cast<sockaddr_in*>(&sa);
          x->sin_family = AF_INET;
          memcpy(&x->sin_addr, h.AddrIP.bytes, 4);
        }
        char name[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sl, name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0)
          h.AddrDNS.push_back(name);
      }
      Hops[size_t(tr)].push_back(std::move(h));
      if (reached) break;
    }
  }
  return {};
}

}  // namespace flx::active

namespace flx::active {

namespace {

// The host part of a "host:port" server entry, without the brackets of an IPv6 host.
std::string hostOf(const std::string& entry) {
  std::string_view h = entry;
  size_t c = h.rfind(':');
  if (c != std::string_view::npos) h = h.substr(0, c);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

}  // namespace

void Active::traceroute() {
  traceAgg_ = NewAggregate(flxChan, customColumns, false, CONN_TRACE, IPPROTO_ICMP, log, logPrefix);
  traceAgg_->stop = stopToken();
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    log.Errorf(logPrefix, "Traceroute -- Could not get local interfaces: %v", strerror(errno));
    return;
  }
  std::optional<Addr> src;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    sockaddr_storage ss{};
    memcpy(&ss, i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    Addr a = fromSockaddr(ss);
    static const uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if ((a.v4 && a.bytes[0] == 127) || (!a.v4 && memcmp(a.bytes, lo6, 16) == 0)) continue;
    src = a;
    break;
  }
  freeifaddrs(ifs);
  for (const std::string& entry : app_.hosts) {
    const std::string host = hostOf(entry);
    addrinfo hints{};
    hints.ai_socktype = SOCK_RAW;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      log.Errorf(logPrefix, "Could not look up %s -- %v", host, gai_strerror(rc));
      continue;
    }
    sockaddr_storage ss{};
    memcpy(&ss, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof ss));
    freeaddrinfo(res);
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
      log.Errorf(logPrefix, "Could not convert %v to ip", host);
      continue;
    }
    Addr dst = fromSockaddr(ss);
    if (!dst.v4) {
      // An IPv4-mapped address is traced over IPv4.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (memcmp(dst.bytes, mapped, 12) == 0) {
        memmove(dst.bytes, dst.bytes + 12, 4);
        memset(dst.bytes + 4, 0, 12);
        dst.v4 = true;
      }
    }
    log.Infof(logPrefix, "Starting traceroute to %s", host);
    addClient(1);
    spawn([this, src, dst, host] {
      runTraceroute(src, dst, host);
      addClient(-1);
    });
  }
}

void Active::runTraceroute(std::optional<Addr> src, Addr dst, std::string host) {
  log.Infof(logPrefix, "Kicking off traceroute from %v to %v",
            src ? addrString(*src) : std::string("<nil>"), addrString(dst));
  const auto interval = bounds.traceInterval;
  auto next = Clock::now();
  while (!stopping()) {
    next += interval;
    runtime::Error err = execTraceroute(src, dst, host);
    if (err && !stopping()) {
      traceCounters.failedRuns.fetch_add(1, std::memory_order_relaxed);
      if (err.kind() == runtime::ErrorKind::PermissionDenied) {
        // One line per kind of run; the later runs are only counted.
        std::atomic<bool>& logged = tracePrivLogged_[dst.v4 ? 0 : 1];
        if (!logged.exchange(true))
          log.Errorf(logPrefix,
                     "Traceroute over IPv%s needs the privilege for raw ICMP sockets (%v); "
                     "failed runs are counted, the client runs on",
                     dst.v4 ? "4" : "6", err);
      } else {
        log.Errorf(logPrefix, "Could not do traceroute to %v: %v", addrString(dst), err);
      }
    }
    // A run that outlasts the interval takes the place of the ticks it covered: one server has
    // at most one run at a time.
    const auto now = Clock::now();
    while (next <= now) {
      next += interval;
      traceCounters.skippedRuns.fetch_add(1, std::memory_order_relaxed);
    }
    if (waitStop([&] { return Clock::now() >= next; }, std::chrono::milliseconds(200))) break;
  }
}

runtime::Error Active::execTraceroute(const std::optional<Addr>& src, const Addr& dst,
                                      const std::string& host) {
  TraceData t = initTracer(dst, bounds.traceTimeout, bounds.traceTries, bounds.traceMaxTTL, 0);
  t.stopFd = stopFd();
  t.counters = &traceCounters;
  t.reverseLookup = bounds.traceReverseLookup;
  if (runtime::Error e = t.All()) return e;
  aggregate& agg = *traceAgg_;
  if (!agg.flxChan) return {};
  for (size_t tr = 0; tr < t.Hops.size(); tr++) {
    const std::vector<Hop>& hops = t.Hops[tr];
    uint32_t answered = 0;
    for (const Hop& h : hops) answered += h.Err.ok();
    log.Debugf(logPrefix, "Traceroute to %s got %v hops", host, answered);
    uint32_t ordinal = 0;
    for (const Hop& h : hops) {
      if (h.Err) {
        if (h.Err.kind() == runtime::ErrorKind::TimedOut)
          log.Debugf(logPrefix, "timeout Hop: %v", h.Err);
        else
          log.Warnf(logPrefix, "Bad Hop: %v", h.Err);
        continue;
      }
      ordinal++;
      record::Record rec = NewRecord();
      CustomValues v;
      v.u32[agg.tidConnType] = agg.ctype;
      v.u32[agg.tidAppProto] = APP_PROTOCOL_ACTIVE;
      v.u32[agg.tidNumHops] = answered;
      v.u32[agg.tidThisHop] = ordinal;
      v.u64[agg.tidThisHopLat] = uint64_t(double(h.Latency.count()) / 1000.0);
      v.u64[agg.tidThisTry] = uint64_t(tr);
      v.text[agg.tidConnName] = host;
      if (!h.AddrDNS.empty()) v.text[agg.tidHopName] = h.AddrDNS.front();
      rec.SetInBytes(1);
      rec.SetInPkts(1);
      FinishRecord(rec, v, agg.proto);
      if (src) SetAddr(rec, *src, true);
      SetAddr(rec, h.AddrIP, false);
      agg.flxChan->Push(std::move(rec), agg.stop);
      if (stopping()) return {};
    }
  }
  return {};
}

}  // namespace flx::active
