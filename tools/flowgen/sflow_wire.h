// The byte layouts of sFlow version 5 and of the packet headers it samples: an XDR writer with
// length-prefixed sections, the datagram header, flow samples (compact and expanded), the
// sampled-header and extended-switch records, and Ethernet, 802.1Q, IPv4, TCP and UDP headers.
// Header-only, so the generator, the sFlow tests and their benchmark all write datagrams one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace flx::flowgen::wire {

using Bytes = std::vector<uint8_t>;

// XDR writer: big-endian words, items padded to 4 bytes, sections whose length word is patched
// when they close. clear() keeps the buffer's capacity, so a writer reused for every datagram
// stops allocating once it has seen the largest.
class Xdr {
 public:
  Xdr& w32(uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
    return *this;
  }
  Xdr& w64(uint64_t v) { return w32(uint32_t(v >> 32)).w32(uint32_t(v)); }
  Xdr& raw(const uint8_t* p, size_t n, bool pad = true) {
    b.insert(b.end(), p, p + n);
    while (pad && b.size() % 4) b.push_back(0);
    return *this;
  }
  Xdr& raw(const Bytes& v, bool pad = true) { return raw(v.data(), v.size(), pad); }
  Xdr& str(const Bytes& v) { return w32(uint32_t(v.size())).raw(v); }
  // Starts a section: a length word patched by close() (plus extra, to write a wrong one).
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
  void clear() {
    b.clear();
    marks.clear();
  }
  Bytes b;
  std::vector<size_t> marks;
};

// ---- sFlow version 5 ----

inline constexpr uint32_t SFLOW_VERSION = 5;
inline constexpr uint32_t FLOW_SAMPLE = 1;           // enterprise 0, format 1
inline constexpr uint32_t FLOW_SAMPLE_EXPANDED = 3;  // enterprise 0, format 3
inline constexpr uint32_t RECORD_RAW_HEADER = 1;     // sampled packet header
inline constexpr uint32_t RECORD_SWITCH = 1001;      // extended switch (VLANs, priorities)
inline constexpr uint32_t HEADER_ETHERNET = 1;       // header protocol ISO 802.3

// Bytes of each piece, for sizing a datagram before writing it.
inline constexpr size_t DATAGRAM_HEADER_V4_BYTES = 28;
inline constexpr size_t FLOW_SAMPLE_BYTES = 8 + 32;           // tag, length and compact body
inline constexpr size_t FLOW_SAMPLE_EXPANDED_BYTES = 8 + 44;  // tag, length and expanded body
inline constexpr size_t SWITCH_RECORD_BYTES = 8 + 16;
inline constexpr size_t headerRecordBytes(size_t headerLen) {
  return 8 + 16 + ((headerLen + 3) & ~size_t{3});
}

// The datagram header with an IPv4 agent address (host order).
inline void PutDatagramHeader(Xdr& x, uint32_t agentIPv4, uint32_t subAgent, uint32_t sequence,
                              uint32_t uptimeMs, uint32_t samples) {
  x.w32(SFLOW_VERSION).w32(1).w32(agentIPv4).w32(subAgent).w32(sequence).w32(uptimeMs).w32(samples);
}

// The fields of a flow sample header. Interfaces are ifIndex values (format 0).
struct FlowSampleFields {
  uint32_t sequence = 0;
  uint32_t sourceType = 0, sourceIndex = 0;
  uint32_t rate = 1, pool = 0, drops = 0;
  uint32_t input = 0, output = 0;
};

// Opens a flow sample announcing `records` records; the caller writes them and calls x.close().
// The compact form packs source type and index in one word and limits interfaces to 30 bits.
inline void OpenFlowSample(Xdr& x, bool expanded, const FlowSampleFields& f, uint32_t records) {
  x.w32(expanded ? FLOW_SAMPLE_EXPANDED : FLOW_SAMPLE).open().w32(f.sequence);
  if (expanded) {
    x.w32(f.sourceType).w32(f.sourceIndex);
  } else {
    x.w32((f.sourceType << 24) | (f.sourceIndex & 0x00FFFFFF));
  }
  x.w32(f.rate).w32(f.pool).w32(f.drops);
  if (expanded) {
    x.w32(0).w32(f.input).w32(0).w32(f.output);
  } else {
    x.w32(f.input & 0x3FFFFFFF).w32(f.output & 0x3FFFFFFF);
  }
  x.w32(records);
}

// A sampled packet header record: the first bytes of a frame of frameLen bytes, `stripped`
// bytes (such as the FCS) having been removed before sampling.
inline void PutHeaderRecord(Xdr& x, uint32_t protocol, uint32_t frameLen, uint32_t stripped,
                            std::span<const uint8_t> header) {
  x.w32(RECORD_RAW_HEADER).open().w32(protocol).w32(frameLen).w32(stripped);
  x.w32(uint32_t(header.size())).raw(header.data(), header.size()).close();
}

inline void PutSwitchRecord(Xdr& x, uint32_t srcVlan, uint32_t srcPriority, uint32_t dstVlan,
                            uint32_t dstPriority) {
  x.w32(RECORD_SWITCH).open().w32(srcVlan).w32(srcPriority).w32(dstVlan).w32(dstPriority).close();
}

// ---- packet headers, appended to b ----

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline void PutEthernet(Bytes& b, const uint8_t* dst6, const uint8_t* src6, uint16_t type) {
  b.insert(b.end(), dst6, dst6 + 6);
  b.insert(b.end(), src6, src6 + 6);
  put16(b, type);
}

// An 802.1Q tag (after an Ethernet header of type 0x8100): priority, VLAN id, inner type.
inline void PutVlanTag(Bytes& b, uint8_t priority, uint16_t vlan, uint16_t type) {
  put16(b, uint16_t((uint16_t(priority & 7) << 13) | (vlan & 0x0FFF)));
  put16(b, type);
}

// An IPv4 header of ihl words (options zero). totalLen 0 leaves the length field zero; with
// checksum the header checksum is filled in.
inline void PutIPv4(Bytes& b, uint8_t proto, uint32_t src, uint32_t dst, uint8_t tos = 0,
                    uint16_t totalLen = 0, uint16_t frag = 0, uint8_t ihl = 5,
                    bool checksum = false) {
  size_t at = b.size();
  b.resize(at + size_t(ihl) * 4, 0);
  uint8_t* h = b.data() + at;
  h[0] = uint8_t(0x40 | (ihl & 0x0F));
  h[1] = tos;
  h[2] = uint8_t(totalLen >> 8);
  h[3] = uint8_t(totalLen);
  h[6] = uint8_t(frag >> 8);
  h[7] = uint8_t(frag);
  h[8] = 64;
  h[9] = proto;
  for (int i = 0; i < 4; i++) {
    h[12 + i] = uint8_t(src >> (24 - 8 * i));
    h[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  if (checksum) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size_t(ihl) * 4; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t c = uint16_t(~sum);
    h[10] = uint8_t(c >> 8);
    h[11] = uint8_t(c);
  }
}

// A 20-byte TCP header (no options).
inline void PutTCP(Bytes& b, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 0,
                   uint16_t window = 0) {
  size_t at = b.size();
  b.resize(at + 20, 0);
  uint8_t* h = b.data() + at;
  h[0] = uint8_t(sport >> 8), h[1] = uint8_t(sport);
  h[2] = uint8_t(dport >> 8), h[3] = uint8_t(dport);
  for (int i = 0; i < 4; i++) h[4 + i] = uint8_t(seq >> (24 - 8 * i));
  h[12] = 0x50;
  h[13] = flags;
  h[14] = uint8_t(window >> 8), h[15] = uint8_t(window);
}

// An 8-byte UDP header; len 0 leaves the length field zero.
inline void PutUDP(Bytes& b, uint16_t sport, uint16_t dport, uint16_t len = 0) {
  put16(b, sport);
  put16(b, dport);
  put16(b, len);
  put16(b, 0);
}

}  // namespace flx::flowgen::wire
