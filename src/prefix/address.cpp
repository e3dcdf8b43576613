#include "prefix/address.h"

#include <bit>
#include <cstdio>

#include "runtime/format.h"
#include "runtime/ip_text.h"

namespace flx::prefix {

namespace {

bool isMapped(std::span<const uint8_t> b) { return b.size() == 16 && HasIPv4Form(b); }

// The length of a mask that is a run of ones followed only by zeros; -1 for any other mask.
int simpleMaskLength(std::span<const uint8_t> mask) {
  int ones = 0;
  bool zero = false;
  for (uint8_t b : mask) {
    if (zero) {
      if (b != 0) return -1;
      continue;
    }
    if (b == 0xFF) {
      ones += 8;
      continue;
    }
    int lead = std::countl_one(b);
    if (static_cast<uint8_t>(b << lead) != 0) return -1;
    ones += lead;
    zero = true;
  }
  return ones;
}

uint64_t wordAt(std::span<const uint8_t> b, std::size_t off) {
  uint64_t w = 0;
  for (std::size_t i = 0; i < 8; i++) w = (w << 8) | b[off + i];
  return w;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields of 0-255 separated by dots, no leading zeros.
bool parseIPv4(std::string_view s, uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (field < 4) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (i - start == 3) return false;
      v = v * 10 + (s[i] - '0');
      i++;
    }
    std::size_t digits = i - start;
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

// RFC 4291 text: hex groups of up to four digits, one "::" standing for at least one zero group,
// an optional dotted IPv4 part in the last 32 bits.
bool parseIPv6(std::string_view s, uint8_t* out) {
  int ellipsis = -1;
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      for (int k = 0; k < 16; k++) out[k] = 0;
      return true;
    }
  }
  while (i < 16) {
    std::size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size() && hexValue(s[off]) >= 0) {
      if (off == 4) return false;
      acc = (acc << 4) | static_cast<uint32_t>(hexValue(s[off]));
      off++;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4(s, out + i)) return false;
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<uint8_t>(acc >> 8);
    out[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) out[j] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

// Go's strconv.ParseUint(s, 10, 8), with its error texts.
runtime::Result<unsigned> parseUint8(std::string_view s) {
  if (s.empty()) return runtime::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  unsigned n = 0;
  for (char c : s) {
    if (!isDigit(c)) return runtime::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 255) return runtime::Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  }
  return n;
}

// The IP of a network as its standard form takes it: 4 bytes for IPv4 (also when mapped), 16 for
// IPv6; empty for any other size.
std::span<const uint8_t> networkNumber(const IPNet& n) {
  std::span<const uint8_t> ip(n.IP);
  if (isMapped(ip)) return ip.subspan(12);
  if (ip.size() == 4 || ip.size() == 16) return ip;
  return {};
}

}  // namespace

std::string IPv4Address::String() const {
  return FormatIPv4(Address) + "/" + std::to_string(Length);
}

std::string IPv6Address::String() const {
  return FormatIPv6(Left, Right) + "/" + std::to_string(Length);
}

IPv4Address NewIPv4AddressFromBytes(std::span<const uint8_t> bytes, std::size_t length) {
  std::span<const uint8_t> b;
  if (bytes.size() == 4) {
    b = bytes;
  } else if (isMapped(bytes)) {
    b = bytes.subspan(12);
  } else {
    return IPv4Address{};
  }
  uint32_t a = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return IPv4Address{a, length};
}

IPv6Address NewIPv6Address(std::span<const uint8_t> bytes, std::size_t length) {
  if (bytes.size() < 16) return IPv6Address{};
  return IPv6Address{wordAt(bytes, 0), wordAt(bytes, 8), length};
}

std::optional<IPAddr> ParseAddr(std::string_view text) {
  IPAddr a;
  if (text.find(':') != std::string_view::npos) {
    if (!parseIPv6(text, a.bytes.data())) return std::nullopt;
    a.size = 16;
    return a;
  }
  if (!parseIPv4(text, a.bytes.data())) return std::nullopt;
  a.size = 4;
  return a;
}

runtime::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return runtime::Errorf("invalid CIDR address: %s", text); };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::optional<IPAddr> addr = ParseAddr(text.substr(0, slash));
  if (!addr) return bad();
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return bad();
  unsigned n = 0;
  for (char c : len) {
    if (!isDigit(c)) return bad();
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned bits = addr->size * 8u;
  if (n > bits) return bad();
  IPNet net;
  net.IP.assign(addr->bytes.begin(), addr->bytes.begin() + addr->size);
  net.Mask.assign(addr->size, 0);
  for (unsigned i = 0; i < addr->size; i++) {
    unsigned ones = n > i * 8 ? n - i * 8 : 0;
    uint8_t m = ones >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00u >> ones);
    net.Mask[i] = m;
    net.IP[i] &= m;
  }
  return net;
}

runtime::Result<ParsedIP> ParseIPFromString(std::string_view text) {
  // The explicit length, when the text has exactly one "/".
  std::optional<unsigned> explicitLength;
  std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) == std::string_view::npos) {
    runtime::Result<unsigned> n = parseUint8(text.substr(slash + 1));
    if (!n.ok()) return runtime::Errorf("couldn't parse CIDR to int: %s", n.error().message());
    if (*n > 128) return runtime::Errorf("Invalid CIDR: %d", *n);
    explicitLength = *n;
  }

  std::string cidr(text);
  if (!explicitLength) cidr += "/32";
  if (runtime::Result<IPNet> net = ParseCIDR(cidr); net.ok()) {
    std::span<const uint8_t> ip(net->IP);
    if (ip.size() == 4 || isMapped(ip)) {
      std::size_t length = 32;
      if (explicitLength) {
        // A mapped network written in IPv6 form counts 128 bits: its IPv4 length is the rest.
        length = ip.size() == 16 ? *explicitLength - 96 : *explicitLength;
      }
      return ParsedIP{NewIPv4AddressFromBytes(ip, length), std::nullopt};
    }
  }

  if (!explicitLength) cidr = std::string(text) + "/128";
  if (runtime::Result<IPNet> net = ParseCIDR(cidr); net.ok()) {
    std::array<uint8_t, 16> b{};
    if (net->IP.size() == 4) {
      b[10] = b[11] = 0xFF;
      for (int i = 0; i < 4; i++) b[12 + i] = net->IP[i];
    } else {
      for (int i = 0; i < 16; i++) b[i] = net->IP[i];
    }
    return ParsedIP{std::nullopt, NewIPv6Address(b, explicitLength.value_or(128))};
  }
  return runtime::Error("couldn't parse either v4 or v6 address");
}

runtime::Result<ParsedIP> ParseFromIPAddr(const IPNet* net) {
  if (net == nullptr) return runtime::Error("Nil address: <nil>");
  std::span<const uint8_t> ip(net->IP);
  int ones = simpleMaskLength(net->Mask);
  std::size_t length = ones < 0 ? 0 : static_cast<std::size_t>(ones);
  if (ip.size() == 4 || isMapped(ip)) {
    if (net->Mask.size() == 16 && ones >= 0) {
      // A 128-bit mask: the IPv4 length is what lies beyond the mapped prefix; a shorter mask
      // names an IPv6 network around the mapped range.
      if (ones >= 96) return ParsedIP{NewIPv4AddressFromBytes(ip, length - 96), std::nullopt};
      std::array<uint8_t, 16> b{};
      b[10] = b[11] = 0xFF;
      for (int i = 0; i < 4; i++) b[12 + i] = ip[ip.size() - 4 + i];
      return ParsedIP{std::nullopt, NewIPv6Address(b, length)};
    }
    return ParsedIP{NewIPv4AddressFromBytes(ip, length), std::nullopt};
  }
  if (ip.size() == 16) return ParsedIP{std::nullopt, NewIPv6Address(ip, length)};
  return runtime::Errorf("couldn't parse either v4 or v6 address: %s", net->String());
}

std::string IPNet::String() const {
  std::span<const uint8_t> ip = networkNumber(*this);
  std::span<const uint8_t> mask(Mask);
  if (ip.empty()) return "<nil>";
  if (mask.size() == 16 && ip.size() == 4) {
    mask = mask.subspan(12);
  } else if (mask.size() != ip.size()) {
    return "<nil>";
  }
  std::string out = FormatIP(ip) + "/";
  int l = simpleMaskLength(mask);
  if (l >= 0) return out + std::to_string(l);
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : mask) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string FormatIPv4(uint32_t a) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                        a & 255);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatIPv6(uint64_t left, uint64_t right) {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; i++) {
    b[i] = static_cast<uint8_t>(left >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(right >> (56 - 8 * i));
  }
  return FormatIPv6(b);
}

std::string FormatIPv6(std::span<const uint8_t, 16> b) { return runtime::IPv6Text(b.data()); }

std::string FormatIP(std::span<const uint8_t> b) {
  if (b.empty()) return "<nil>";
  if (b.size() == 4) {
    return FormatIPv4((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                      b[3]);
  }
  if (b.size() == 16) return FormatIPv6(std::span<const uint8_t, 16>(b.data(), 16));
  static const char kHex[] = "0123456789abcdef";
  std::string out = "?";
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

}  // namespace flx::prefix
