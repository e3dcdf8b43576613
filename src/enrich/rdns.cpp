#include "enrich/rdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace flx::enrich {

namespace {

constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t MAX_REPLY = 4096;

uint16_t rd16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

// Reads the name at *at (moving *at past it); false when it runs out of the packet, loops, or
// grows past 255 bytes.
bool readName(std::span<const uint8_t> p, size_t* at, std::string* out) {
  size_t pos = *at;
  bool jumped = false;
  size_t total = 0;
  out->clear();
  for (int hops = 0; hops < 128; hops++) {
    if (pos >= p.size()) return false;
    uint8_t len = p[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= p.size()) return false;
      size_t target = static_cast<size_t>(((len & 0x3F) << 8) | p[pos + 1]);
      if (target >= pos) return false;  // only backwards: no loops
      if (!jumped) *at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;
    if (len == 0) {
      if (!jumped) *at = pos + 1;
      return true;
    }
    if (pos + 1 + len > p.size()) return false;
    total += len + 1;
    if (total > 255) return false;
    if (!out->empty()) out->push_back('.');
    for (size_t i = 0; i < len; i++) {
      char c = static_cast<char>(p[pos + 1 + i]);
      // A label byte that is no host-name character makes the name invalid; keep a marker
      // that the validity check refuses.
      if (c == '.' || c == '\0') c = '\x01';
      out->push_back(c);
    }
    pos += 1 + len;
  }
  return false;
}

}  // namespace

std::string ReverseName(std::span<const uint8_t> addr) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  if (addr.size() == 4) {
    for (int i = 3; i >= 0; i--) out += std::to_string(addr[static_cast<size_t>(i)]) + ".";
    return out + "in-addr.arpa.";
  }
  for (size_t i = addr.size(); i-- > 0;) {
    out.push_back(hex[addr[i] & 0xF]);
    out.push_back('.');
    out.push_back(hex[addr[i] >> 4]);
    out.push_back('.');
  }
  return out + "ip6.arpa.";
}

std::string BuildPTRQuery(const std::string& name, uint16_t id) {
  std::string q;
  auto put16 = [&q](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xFF));
  };
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len > 0 && len < 64) {
      q.push_back(static_cast<char>(len));
      q.append(name, start, len);
    }
    start = dot + 1;
  }
  q.push_back('\0');
  put16(TYPE_PTR);
  put16(CLASS_IN);
  return q;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  char prev = '.';
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    if (!ok) return false;
    if (c == '.' && prev == '.') return false;  // empty label
    prev = c;
  }
  return true;
}

LookupResult ParsePTRReply(std::span<const uint8_t> p, uint16_t id, std::string* name) {
  if (p.size() < 12) return LookupResult::BadAnswer;
  if (rd16(p, 0) != id) return LookupResult::BadAnswer;
  uint16_t flags = rd16(p, 2);
  if ((flags & 0x8000) == 0) return LookupResult::BadAnswer;  // not a reply
  if (flags & 0x0200) return LookupResult::BadAnswer;         // truncated
  uint16_t rcode = flags & 0xF;
  if (rcode == 3) return LookupResult::NoName;
  if (rcode != 0) return LookupResult::Unanswered;
  uint16_t qd = rd16(p, 4), an = rd16(p, 6);
  size_t at = 12;
  std::string scratch;
  for (uint16_t i = 0; i < qd; i++) {
    if (!readName(p, &at, &scratch) || at + 4 > p.size()) return LookupResult::BadAnswer;
    at += 4;
  }
  for (uint16_t i = 0; i < an; i++) {
    if (!readName(p, &at, &scratch) || at + 10 > p.size()) return LookupResult::BadAnswer;
    uint16_t type = rd16(p, at), cls = rd16(p, at + 2), rdlen = rd16(p, at + 8);
    at += 10;
    if (at + rdlen > p.size()) return LookupResult::BadAnswer;
    if (type == TYPE_PTR && cls == CLASS_IN) {
      size_t nat = at;
      if (!readName(p.first(at + rdlen), &nat, name)) return LookupResult::BadAnswer;
      return ValidHostName(*name) ? LookupResult::Name : LookupResult::BadAnswer;
    }
    at += rdlen;
  }
  return LookupResult::NoName;
}

Resolver::Resolver(uint32_t serverAddr, uint16_t port, std::chrono::milliseconds timeout)
    : addr_(serverAddr), port_(port), timeout_(timeout) {}

LookupResult Resolver::LookupAddr(std::span<const uint8_t> addr, std::string* name,
                                  const std::atomic<bool>* cancel) const {
  if (addr.size() != 4 && addr.size() != 16) return LookupResult::NoName;
  thread_local std::mt19937 rng{std::random_device{}()};
  const uint16_t id = static_cast<uint16_t>(rng());
  const std::string q = BuildPTRQuery(ReverseName(addr), id);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LookupResult::Unanswered;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_;
  sa.sin_port = htons(port_);
  // Connected: the kernel passes only datagrams from the configured server.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return LookupResult::Unanswered;
  if (::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size()))
    return LookupResult::Unanswered;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  uint8_t buf[MAX_REPLY];
  constexpr std::chrono::milliseconds CANCEL_CHECK{100};
  for (int tries = 0; tries < 16;) {
    if (cancel && cancel->load()) return LookupResult::Unanswered;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return LookupResult::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(std::min(left, CANCEL_CHECK).count()));
    if (pr == 0) continue;  // the deadline or the cancel flag, looked at above
    if (pr < 0) return LookupResult::Unanswered;
    tries++;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return LookupResult::Unanswered;
    std::span<const uint8_t> pkt(buf, static_cast<size_t>(n));
    // A stray datagram with another id is skipped; the lookup waits on for its own.
    if (pkt.size() >= 2 && rd16(pkt, 0) != id) continue;
    LookupResult r = ParsePTRReply(pkt, id, name);
    if (r == LookupResult::Name) {
      for (char& c : *name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return r;
  }
  return LookupResult::Unanswered;
}

}  // namespace flx::enrich
