// Builders of small sFlow datagrams and sampled packet headers for the sFlow tests, the
// benchmark and the fuzz seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace flx::flow::sflowtest {

using Bytes = std::vector<uint8_t>;

// XDR writer with length-prefixed sections patched on close.
class Xdr {
 public:
  Xdr& w32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    return *this;
  }
  Xdr& w64(uint64_t v) { return w32(uint32_t(v >> 32)).w32(uint32_t(v)); }
  Xdr& raw(const Bytes& v, bool pad = true) {
    b.insert(b.end(), v.begin(), v.end());
    while (pad && b.size() % 4) b.push_back(0);
    return *this;
  }
  Xdr& str(const Bytes& v) { return w32(uint32_t(v.size())).raw(v); }
  // Starts a section: a length word patched by close() (plus extra).
  Xdr& open() {
    marks.push_back(b.size());
    return w32(0);
  }
  Xdr& close(int32_t extra = 0) {
    size_t at = marks.back();
    marks.pop_back();
    uint32_t n = uint32_t(int64_t(b.size() - at - 4) + extra);
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(n >> (24 - 8 * i));
    return *this;
  }
  Bytes b;
  std::vector<size_t> marks;
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes eth(uint16_t type, Bytes dst = {0, 0x11, 0x22, 0x33, 0x44, 0x55},
                 Bytes src = {0, 0x66, 0x77, 0x88, 0x99, 0xAA}) {
  Bytes h = cat({dst, src});
  h.push_back(uint8_t(type >> 8));
  h.push_back(uint8_t(type));
  return h;
}

inline Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, uint8_t tos = 0, uint16_t frag = 0,
                  uint8_t ihl = 5) {
  Bytes h(size_t(ihl) * 4, 0);
  h[0] = uint8_t(0x40 | ihl);
  h[1] = tos;
  h[6] = uint8_t(frag >> 8);
  h[7] = uint8_t(frag);
  h[8] = 64;
  h[9] = proto;
  for (int i = 0; i < 4; i++) {
    h[12 + i] = uint8_t(src >> (24 - 8 * i));
    h[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  return h;
}

inline Bytes ipv6(uint8_t next, uint8_t tc = 0) {
  Bytes h(40, 0);
  h[0] = uint8_t(0x60 | (tc >> 4));
  h[1] = uint8_t(tc << 4);
  h[6] = next;
  h[7] = 64;
  h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = 1;
  h[24] = 0x20, h[25] = 0x01, h[26] = 0x0d, h[27] = 0xb8, h[39] = 2;
  return h;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  Bytes h(20, 0);
  h[0] = uint8_t(sport >> 8), h[1] = uint8_t(sport);
  h[2] = uint8_t(dport >> 8), h[3] = uint8_t(dport);
  h[12] = 0x50;
  h[13] = flags;
  return h;
}

inline Bytes udp(uint16_t sport, uint16_t dport) {
  Bytes h(8, 0);
  h[0] = uint8_t(sport >> 8), h[1] = uint8_t(sport);
  h[2] = uint8_t(dport >> 8), h[3] = uint8_t(dport);
  return h;
}

inline Bytes mplsEntry(uint32_t label, uint8_t tc, bool bottom, uint8_t ttl) {
  uint32_t e = (label << 12) | (uint32_t(tc) << 9) | (bottom ? 0x100u : 0u) | ttl;
  return {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
}

// A version 5 datagram header announcing n samples, IPv4 agent 10.0.0.1.
inline Xdr v5Header(uint32_t n) {
  Xdr x;
  x.w32(5).w32(1).w32(0x0A000001).w32(0).w32(1).w32(1000).w32(n);
  return x;
}

// A sampled-header flow record (tag 1) into x.
inline void headerRecord(Xdr& x, const Bytes& hdr, uint32_t proto = 1, uint32_t frameLen = 0) {
  x.w32(1).open().w32(proto).w32(frameLen ? frameLen : uint32_t(hdr.size()) + 4).w32(4);
  x.w32(uint32_t(hdr.size())).raw(hdr).close();
}

// Opens a compact version 5 flow sample with the given rate and interfaces, announcing n
// records; the caller writes the records and calls x.close().
inline void openFlowSample(Xdr& x, uint32_t n, uint32_t rate = 512, uint32_t in = 3,
                           uint32_t out = 4) {
  x.w32(1).open().w32(7).w32(0x00000003).w32(rate).w32(1000).w32(0).w32(in).w32(out).w32(n);
}

// The Ethernet/IPv4/TCP frame most tests use.
inline Bytes tcpFrame() {
  return cat({eth(0x0800), ipv4(6, 0xC0A80101, 0xC0A80202, 32), tcp(1234, 80, 0x12)});
}

}  // namespace flx::flow::sflowtest
