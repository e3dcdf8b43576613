// Builders of small sFlow datagrams and sampled packet headers for the sFlow tests, the
// benchmark and the fuzz seeds. The byte layouts live in the generator's wire header; these are
// the short forms the tests use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "../../tools/flowgen/sflow_wire.h"

namespace flx::sflowtest {

using flowgen::wire::Bytes;
using flowgen::wire::Xdr;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes eth(uint16_t type, Bytes dst = {0, 0x11, 0x22, 0x33, 0x44, 0x55},
                 Bytes src = {0, 0x66, 0x77, 0x88, 0x99, 0xAA}) {
  Bytes h;
  flowgen::wire::PutEthernet(h, dst.data(), src.data(), type);
  return h;
}

inline Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, uint8_t tos = 0, uint16_t frag = 0,
                  uint8_t ihl = 5) {
  Bytes h;
  flowgen::wire::PutIPv4(h, proto, src, dst, tos, 0, frag, ihl);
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
  Bytes h;
  flowgen::wire::PutTCP(h, sport, dport, flags);
  return h;
}

inline Bytes udp(uint16_t sport, uint16_t dport) {
  Bytes h;
  flowgen::wire::PutUDP(h, sport, dport);
  return h;
}

inline Bytes mplsEntry(uint32_t label, uint8_t tc, bool bottom, uint8_t ttl) {
  uint32_t e = (label << 12) | (uint32_t(tc) << 9) | (bottom ? 0x100u : 0u) | ttl;
  return {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
}

// A version 5 datagram header announcing n samples, IPv4 agent 10.0.0.1 (or the one given).
inline Xdr v5Header(uint32_t n, uint32_t agent = 0x0A000001) {
  Xdr x;
  flowgen::wire::PutDatagramHeader(x, agent, 0, 1, 1000, n);
  return x;
}

// A version 5 sample that the decoder does not read: a drop notification (sample type 5, as
// switches that monitor their drops send beside their flow samples: sequence, source id, drops,
// input, output, drop reason, no records), or any other type given with the same body.
inline void dropSample(Xdr& x, uint32_t type = 5) {
  x.w32(type).open().w32(1).w32(3).w32(1).w32(5).w32(6).w32(0x40000000 | 259).w32(0).close();
}

// A sampled-header flow record (tag 1) into x; 4 bytes (the FCS) stripped.
inline void headerRecord(Xdr& x, const Bytes& hdr, uint32_t proto = 1, uint32_t frameLen = 0) {
  flowgen::wire::PutHeaderRecord(x, proto, frameLen ? frameLen : uint32_t(hdr.size()) + 4, 4, hdr);
}

// Opens a compact version 5 flow sample with the given rate and interfaces, announcing n
// records; the caller writes the records and calls x.close().
inline void openFlowSample(Xdr& x, uint32_t n, uint32_t rate = 512, uint32_t in = 3,
                           uint32_t out = 4) {
  flowgen::wire::FlowSampleFields f;
  f.sequence = 7;
  f.sourceIndex = 3;
  f.rate = rate;
  f.pool = 1000;
  f.input = in;
  f.output = out;
  flowgen::wire::OpenFlowSample(x, false, f, n);
}

// Opens a version 5 flow sample whose interface words are written as given: compact, the input
// and output words (their format in the top 2 bits); expanded, each value after its format word.
inline void openFlowSampleWords(Xdr& x, bool expanded, uint32_t n, uint32_t in, uint32_t out,
                                uint32_t inFormat = 0, uint32_t outFormat = 0,
                                uint32_t rate = 512) {
  x.w32(expanded ? 3 : 1).open().w32(7);
  if (expanded) {
    x.w32(0).w32(3);
  } else {
    x.w32(3);
  }
  x.w32(rate).w32(1000).w32(0);
  if (expanded) {
    x.w32(inFormat).w32(in).w32(outFormat).w32(out);
  } else {
    x.w32(in).w32(out);
  }
  x.w32(n);
}

// The Ethernet/IPv4/TCP frame most tests use.
inline Bytes tcpFrame() {
  return cat({eth(0x0800), ipv4(6, 0xC0A80101, 0xC0A80202, 32), tcp(1234, 80, 0x12)});
}

}  // namespace flx::sflowtest
