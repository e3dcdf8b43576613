#include "flow/sflow_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace flx::flow {

namespace {

constexpr size_t DUMP_CAP = 6000;
constexpr size_t DUMP_STOP = DUMP_CAP - 9;

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Thrown after an error callback has run; caught in sflow_decode, never leaves this file.
struct abortDatagram {};

// The bytes of a sampled header; every read is checked against its length.
struct headerView {
  const uint8_t* p;
  size_t n;
  bool has(size_t off, size_t k) const { return off <= n && k <= n - off; }
};

enum : uint32_t {
  SFLFLOW_SAMPLE = 1,
  SFLCOUNTERS_SAMPLE = 2,
  SFLFLOW_SAMPLE_EXPANDED = 3,
  SFLCOUNTERS_SAMPLE_EXPANDED = 4,
};

class decoder {
 public:
  decoder(std::span<const uint8_t> msg, SFlowCallbacks& cb, SFSample& s)
      : base_(msg.data()), len_(msg.size()), cb_(cb), s_(s) {}

  void readDatagram();

 private:
  uint32_t offset() const { return clamp32(pos_); }

  uint32_t getData32() {
    if (pos_ > len_ || len_ - pos_ < 4) {
      uint64_t at = uint64_t(pos_) + 4;
      std::string_view d = dump(std::min<uint64_t>(at, len_), 0);
      cb_.callback_sflow_bad_packet_IDump("Unexpected end of stream at byte %d", clamp32(at), d);
      throw abortDatagram{};
    }
    uint32_t v = be32(base_ + pos_);
    pos_ += 4;
    return v;
  }
  uint64_t getData64() {
    uint64_t hi = getData32();
    return (hi << 32) | getData32();
  }
  // Checks that n bytes (padded to 4) lie in the datagram, returns where they start and moves
  // the cursor past them.
  const uint8_t* skipBytes(uint64_t n) {
    uint64_t padded = (n + 3) & ~uint64_t{3};
    size_t left = len_ - pos_;
    if (n > len_ || n > left) {
      cb_.callback_sflow_bad_packet_IIIDump(
          "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message",
          clamp32(n), offset(), clamp32(len_), dump(len_, 0));
      throw abortDatagram{};
    }
    if (padded > left) {
      cb_.callback_sflow_mispad_IIIDump(
          "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message; "
          "probably a padding error",
          clamp32(n), offset(), clamp32(len_), dump(len_, 0));
      throw abortDatagram{};
    }
    const uint8_t* p = base_ + pos_;
    pos_ += size_t(padded);
    return p;
  }
  void getString() { skipBytes(getData32()); }
  void getAddress(SFLAddress& a) {
    a = SFLAddress{};
    a.type = getData32();
    if (a.type == SFLADDRESSTYPE_UNDEFINED) return;
    size_t n = a.type == SFLADDRESSTYPE_IP_V4 ? 4 : 16;
    std::memcpy(a.address, skipBytes(n), n);
  }
  void getMAC(uint8_t* out) { std::memcpy(out, skipBytes(6), 6); }
  // Reads an array of words: checks that all of it is there, keeps the first three.
  void getStack(uint32_t* out3) {
    uint32_t n = getData32();
    const uint8_t* p = skipBytes(uint64_t{n} * 4);
    for (uint32_t i = 0; i < n && i < 3; i++) out3[i] = be32(p + 4 * i);
  }
  void skipArray() { skipBytes(uint64_t{getData32()} * 4); }

  void lengthCheck(const char* desc, size_t start, uint32_t len) {
    uint64_t want = (uint64_t{len} + 3) & ~uint64_t{3};
    uint64_t got = pos_ - start;
    if (got != want) {
      cb_.callback_sflow_bad_packet_SII("%s length error (expected %d, found %d)", desc, len,
                                        clamp32(got));
      throw abortDatagram{};
    }
  }
  [[noreturn]] void receiveError(const char* reason) {
    std::span<const uint8_t> all(base_, len_);
    cb_.callback_sflow_bad_packet_SS("Error: %s %s", reason,
                                     dumpOf(all.first(std::min<size_t>(32, len_)), pos_));
    throw abortDatagram{};
  }
  void tagText(uint32_t tag) { std::snprintf(tag_, sizeof tag_, "%u:%u", tag >> 12, tag & 0xFFF); }
  void skipTLVRecord(uint32_t tag, uint32_t len, const char* desc) {
    tagText(tag);
    cb_.callback_sflow_unknown_warning("skipping unknown %s: %s len=%d", desc, tag_, len);
    skipBytes(len);
  }
  std::string_view dump(uint64_t upto, size_t marker) {
    return dumpOf(std::span<const uint8_t>(base_, size_t(upto)), marker);
  }
  std::string_view dumpOf(std::span<const uint8_t> b, size_t marker) {
    size_t n = sflow_hex_dump(b, marker, dump_, DUMP_CAP);
    return std::string_view(dump_, n);
  }

  void readFlowSample(bool expanded);
  void readCountersSample(bool expanded);
  void readFlowSampleV2V4();
  void readCountersSampleV2V4();
  void readHeader();
  void readIPv4Record();
  void readIPv6Record();
  void readGateway(bool withNextHop);
  void readUser(bool v5);
  void readURL(bool v5);
  void handOver(bool v5) {
    bool ip = s_.gotIPV4 || s_.gotIPV4Struct || (v5 && (s_.gotIPV6 || s_.gotIPV6Struct));
    if (ip) {
      cb_.callback_sflow_sample(s_);
      return;
    }
    // Not handed over: why, for the adaptor's counts. A header with IP here is IPv6 in
    // version 2 or 4, and an IPv6 record there is not taken either.
    uint32_t why = s_.headerOutcome;
    if (why == SFL_HEADER_IP || (!v5 && s_.gotIPV6Struct)) why = SFL_DROP_UNSUPPORTED;
    cb_.callback_sflow_sample_dropped(SFLSampleDrop(why), s_);
  }

  const uint8_t* base_;
  size_t len_;
  size_t pos_ = 0;
  SFlowCallbacks& cb_;
  SFSample& s_;
  char tag_[32] = {};
  char dump_[DUMP_CAP];
};

void decoder::readDatagram() {
  uint32_t version = getData32();
  if (version != 2 && version != 4 && version != 5)
    receiveError("unexpected datagram version number");
  s_.datagramVersion = version;
  SFLAddress agent;
  getAddress(agent);
  if (version == 5) getData32();  // sub-agent id
  getData32();                    // sequence number
  getData32();                    // uptime
  uint32_t samples = getData32();
  for (uint32_t i = 0; i < samples; i++) {
    if (pos_ >= len_) {
      cb_.callback_sflow_bad_packet_II("unexpected end of datagram after sample %d of %d", i,
                                       samples);
      throw abortDatagram{};
    }
    s_.sampleType = getData32();
    s_.ClearPerSample();
    if (version == 5) {
      switch (s_.sampleType) {
        case SFLFLOW_SAMPLE:
          readFlowSample(false);
          break;
        case SFLFLOW_SAMPLE_EXPANDED:
          readFlowSample(true);
          break;
        case SFLCOUNTERS_SAMPLE:
          readCountersSample(false);
          break;
        case SFLCOUNTERS_SAMPLE_EXPANDED:
          readCountersSample(true);
          break;
        default:
          tagText(s_.sampleType);
          cb_.callback_sflow_mispad_SIIDump(
              "Encountered unknown sample-type %s on byte %d, %d'th sample; probably a previous "
              "mispadded element",
              tag_, offset(), i, dump(len_, 0));
          throw abortDatagram{};
      }
    } else {
      switch (s_.sampleType) {
        case 1:
          readFlowSampleV2V4();
          break;
        case 2:
          readCountersSampleV2V4();
          break;
        default:
          receiveError("unexpected sample type");
      }
    }
  }
}

void decoder::readHeader() {
  s_.headerProtocol = getData32();
  s_.sampledPacketSize = getData32();
  if (s_.datagramVersion == 5) getData32();  // stripped bytes
  uint32_t hlen = getData32();
  s_.headerLen = int32_t(hlen);
  const uint8_t* h = skipBytes(hlen);
  s_.header = h;
  sflow_decode_header(s_, cb_, std::span<const uint8_t>(base_, pos_));
}

void decoder::readIPv4Record() {
  s_.header = base_ + pos_;
  s_.headerLen = 32;
  s_.sampledPacketSize = getData32();
  s_.dcd_ipProtocol = getData32();
  s_.ipsrc = SFLAddress{};
  s_.ipsrc.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(s_.ipsrc.address, skipBytes(4), 4);
  s_.ipdst = SFLAddress{};
  s_.ipdst.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(s_.ipdst.address, skipBytes(4), 4);
  s_.dcd_sport = getData32();
  s_.dcd_dport = getData32();
  uint32_t flags = getData32();
  if (s_.dcd_ipProtocol == 6) s_.dcd_tcpFlags = flags;
  s_.dcd_ipTos = getData32();
}

void decoder::readIPv6Record() {
  s_.header = base_ + pos_;
  s_.headerLen = 56;
  s_.sampledPacketSize = getData32();
  s_.dcd_ipProtocol = getData32();
  s_.ipsrc = SFLAddress{};
  s_.ipsrc.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(s_.ipsrc.address, skipBytes(16), 16);
  s_.ipdst = SFLAddress{};
  s_.ipdst.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(s_.ipdst.address, skipBytes(16), 16);
  s_.dcd_sport = getData32();
  s_.dcd_dport = getData32();
  uint32_t flags = getData32();
  if (s_.dcd_ipProtocol == 6) s_.dcd_tcpFlags = flags;
  getData32();  // priority
}

void decoder::readGateway(bool withNextHop) {
  if (withNextHop) {
    SFLAddress nh;
    getAddress(nh);
  }
  getData32();  // own AS
  getData32();  // source AS
  getData32();  // source peer AS
  uint32_t segments = getData32();
  // Every segment takes at least 8 bytes, so the loop ends within the datagram.
  for (uint32_t i = 0; i < segments; i++) {
    getData32();  // segment type
    skipArray();
  }
  skipArray();  // communities
  getData32();  // local preference
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
}

void decoder::readUser(bool v5) {
  if (v5) getData32();
  getString();
  if (v5) getData32();
  getString();
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_USER;
}

void decoder::readURL(bool v5) {
  getData32();
  getString();
  if (v5) getString();
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_URL;
}

void decoder::readFlowSample(bool expanded) {
  uint32_t sampleLen = getData32();
  size_t start = pos_;
  getData32();  // sequence number
  if (expanded) {
    getData32();
    getData32();
  } else {
    getData32();
  }
  s_.meanSkipCount = getData32();
  getData32();  // sample pool
  getData32();  // drops
  if (expanded) {
    getData32();
    s_.inputPort = getData32();
    getData32();
    s_.outputPort = getData32();
  } else {
    s_.inputPort = getData32() & 0x3FFFFFFF;
    s_.outputPort = getData32() & 0x3FFFFFFF;
  }
  uint32_t records = getData32();
  // Every record takes at least its 8-byte tag and length, so the loop ends within the datagram.
  for (uint32_t r = 0; r < records; r++) {
    uint32_t tag = getData32();
    uint32_t len = getData32();
    size_t rstart = pos_;
    switch (tag) {
      case 1:
        readHeader();
        break;
      case 2:
        getData32();
        getMAC(s_.eth_src);
        getMAC(s_.eth_dst);
        getData32();
        break;
      case 3:
        readIPv4Record();
        break;
      case 4:
        readIPv6Record();
        break;
      case 1001:
        s_.in_vlan = getData32();
        getData32();
        s_.out_vlan = getData32();
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_SWITCH;
        break;
      case 1002: {
        SFLAddress nh;
        getAddress(nh);
        s_.srcMask = getData32();
        s_.dstMask = getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_ROUTER;
        break;
      }
      case 1003:
        readGateway(true);
        break;
      case 1004:
        readUser(true);
        break;
      case 1005:
        readURL(true);
        break;
      case 1006: {
        SFLAddress nh;
        getAddress(nh);
        s_.mpls_ext_exists = 1;
        getStack(s_.in_stack);
        getStack(s_.out_stack);
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS;
        break;
      }
      case 1007: {
        SFLAddress a;
        getAddress(a);
        getAddress(a);
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_NAT;
        break;
      }
      case 1008:
        getString();
        getData32();
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL;
        cb_.callback_sflow_mpls_tunnel();
        break;
      case 1009:
        getString();
        getData32();
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_VC;
        cb_.callback_sflow_mpls_vc();
        break;
      case 1010:
        getString();
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_FTN;
        cb_.callback_sflow_mpls_ftn();
        break;
      case 1011:
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC;
        cb_.callback_sflow_mpls_ldp_fec();
        break;
      case 1012:
        skipArray();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL;
        break;
      case 1013:
        getData32();  // cipher suite
        readHeader();
        break;
      case 1014: {
        uint8_t mac[8];
        getString();
        getMAC(mac);
        getData32();
        getData32();
        getData64();
        getData32();
        getData32();
        getData32();
        break;
      }
      case 1015: {
        uint8_t mac[8];
        getString();
        getMAC(mac);
        for (int i = 0; i < 5; i++) getData32();
        getData64();
        getData32();
        break;
      }
      case 2100:
      case 2101: {
        size_t n = tag == 2100 ? 4 : 16;
        uint32_t type = tag == 2100 ? SFLADDRESSTYPE_IP_V4 : SFLADDRESSTYPE_IP_V6;
        getData32();
        s_.ipsrc = SFLAddress{};
        s_.ipsrc.type = type;
        std::memcpy(s_.ipsrc.address, skipBytes(n), n);
        s_.ipdst = SFLAddress{};
        s_.ipdst.type = type;
        std::memcpy(s_.ipdst.address, skipBytes(n), n);
        getData32();
        getData32();
        break;
      }
      case 2200:
        getData32();
        getData32();
        getString();
        for (int i = 0; i < 4; i++) getData32();
        break;
      case 2201:
      case 2206:
        getData32();
        getData32();
        for (int i = 0; i < (tag == 2206 ? 7 : 6); i++) getString();
        if (tag == 2206) getData64();
        getData64();
        getData32();
        getData32();
        break;
      case 2202:
        for (int i = 0; i < 4; i++) getString();
        getData64();
        getData64();
        getData32();
        getData32();
        break;
      case 2203:
        for (int i = 0; i < 3; i++) getString();
        break;
      case 2204:
      case 2205:
        getString();
        break;
      case 2209: {
        uint32_t w[12];
        for (auto& x : w) x = getData32();
        s_.retrans = w[5];
        s_.rtt = w[7];
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_TCP_INFO;
        break;
      }
      default:
        skipTLVRecord(tag, len, "flow_sample_element");
        break;
    }
    lengthCheck("flow_sample_element", rstart, len);
  }
  lengthCheck("flow_sample", start, sampleLen);
  handOver(true);
}

void decoder::readCountersSample(bool expanded) {
  uint32_t sampleLen = getData32();
  size_t start = pos_;
  getData32();  // sequence number
  getData32();  // source id
  if (expanded) getData32();
  uint32_t records = getData32();
  for (uint32_t r = 0; r < records; r++) {
    uint32_t tag = getData32();
    uint32_t len = getData32();
    size_t rstart = pos_;
    switch (tag) {
      case 1:
        skipBytes(88);
        break;
      case 2:
        skipBytes(52);
        break;
      case 3:
        skipBytes(72);
        break;
      case 4:
        skipBytes(80);
        break;
      case 5:
        skipBytes(28);
        break;
      case 6:
        skipBytes(80);
        break;
      case 1001:
        skipBytes(28);
        break;
      case 1002:
        skipBytes(12);
        break;
      case 2000:
        getString();
        skipBytes(16);
        getData32();
        getData32();
        getString();
        break;
      case 2001: {
        uint32_t n = getData32();
        for (uint32_t i = 0; i < n; i++) {
          getData32();
          skipBytes(uint64_t{getData32()} * 8);
        }
        break;
      }
      case 2002:
        skipBytes(8);
        break;
      case 2003:
        skipBytes(len > 68 ? 80 : 68);
        break;
      case 2004:
        skipBytes(72);
        break;
      case 2005:
        skipBytes(52);
        break;
      case 2006:
        skipBytes(40);
        break;
      case 2100:
        skipBytes(28);
        break;
      case 2101:
        skipBytes(12);
        break;
      case 2102:
        skipBytes(16);
        break;
      case 2103:
        skipBytes(52);
        break;
      case 2104:
        skipBytes(40);
        break;
      case 2105:
        for (int i = 0; i < 3; i++) getString();
        break;
      case 2106:
        skipBytes(len > 100 ? 108 : 100);
        break;
      case 2200:
        skipBytes(144);
        break;
      case 2201:
        skipBytes(60);
        break;
      case 2202:
        getString();
        skipBytes(44);
        break;
      case 2203:
        getString();
        skipBytes(52);
        break;
      default:
        skipTLVRecord(tag, len, "counters_sample_element");
        break;
    }
    lengthCheck("counters_sample_element", rstart, len);
  }
  lengthCheck("counters_sample", start, sampleLen);
}

void decoder::readFlowSampleV2V4() {
  getData32();  // sequence number
  getData32();  // source id
  s_.meanSkipCount = getData32();
  getData32();  // sample pool
  getData32();  // drops
  s_.inputPort = getData32();
  s_.outputPort = getData32();
  switch (getData32()) {
    case 1:
      readHeader();
      break;
    case 2:
      s_.gotIPV4Struct = 1;
      readIPv4Record();
      break;
    case 3:
      s_.gotIPV6Struct = 1;
      readIPv6Record();
      break;
    default:
      receiveError("unexpected packet_data_tag");
  }
  uint32_t extended = getData32();
  for (uint32_t i = 0; i < extended; i++) {
    switch (getData32()) {
      case 1:
        s_.in_vlan = getData32();
        getData32();
        s_.out_vlan = getData32();
        getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_SWITCH;
        break;
      case 2: {
        SFLAddress nh;
        getAddress(nh);
        s_.srcMask = getData32();
        s_.dstMask = getData32();
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_ROUTER;
        break;
      }
      case 3:
        if (s_.datagramVersion == 4) {
          readGateway(false);
        } else {
          getData32();
          getData32();
          getData32();
          skipArray();
          s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
        }
        break;
      case 4:
        readUser(false);
        break;
      case 5:
        readURL(false);
        break;
      default:
        receiveError("unrecognized extended data tag");
    }
  }
  handOver(false);
}

void decoder::readCountersSampleV2V4() {
  getData32();  // sequence number
  getData32();  // source id
  getData32();  // sampling interval
  uint32_t blockVersion = getData32();
  if (blockVersion >= 1 && blockVersion <= 6) {
    skipBytes(88);
    if (blockVersion == 2) skipBytes(52);
    if (blockVersion == 3) skipBytes(72);
    if (blockVersion == 5) skipBytes(80);
  } else if (blockVersion == 7) {
    skipBytes(28);
  } else {
    receiveError("unknown stats version");
  }
}

// ---- sampled header ----

void nonIP(SFSample& s, SFlowCallbacks& cb, uint32_t type, std::span<const uint8_t> dumpBytes) {
  (void)s;
  char buf[DUMP_CAP];
  size_t n = sflow_hex_dump(dumpBytes, 0, buf, sizeof buf);
  cb.callback_sflow_non_ip_warning(type, std::string_view(buf, n));
}

void copyAddr(SFLAddress& a, uint32_t type, const uint8_t* p, size_t n) {
  a = SFLAddress{};
  a.type = type;
  std::memcpy(a.address, p, n);
}

void decodeLayer4(SFSample& s, const headerView& h, size_t at) {
  if (!h.has(at, 8)) return;
  const uint8_t* p = h.p + at;
  switch (s.dcd_ipProtocol) {
    case 6:
      s.dcd_sport = be16(p);
      s.dcd_dport = be16(p + 2);
      if (h.has(at, 14)) s.dcd_tcpFlags = p[13];
      break;
    case 17:
      s.dcd_sport = be16(p);
      s.dcd_dport = be16(p + 2);
      break;
    case 1:
      s.dcd_sport = p[0];
      s.dcd_dport = p[1];
      break;
    default:
      break;
  }
}

// The caller has checked that 20 bytes from at hold an IPv4 header of version 4, IHL >= 5.
void decodeIPV4(SFSample& s, const headerView& h, size_t at) {
  const uint8_t* p = h.p + at;
  s.dcd_ipTos = p[1];
  s.dcd_ipProtocol = p[9];
  copyAddr(s.ipsrc, SFLADDRESSTYPE_IP_V4, p + 12, 4);
  copyAddr(s.ipdst, SFLADDRESSTYPE_IP_V4, p + 16, 4);
  if ((be16(p + 6) & 0x1FFF) != 0) return;
  decodeLayer4(s, h, at + 4 * size_t(p[0] & 0x0F));
}

// The caller has checked that 40 bytes from at hold an IPv6 header of version 6.
void decodeIPV6(SFSample& s, const headerView& h, size_t at) {
  const uint8_t* p = h.p + at;
  s.dcd_ipTos = uint32_t(((p[0] & 0x0F) << 4) | (p[1] >> 4));
  uint32_t next = p[6];
  copyAddr(s.ipsrc, SFLADDRESSTYPE_IP_V6, p + 8, 16);
  copyAddr(s.ipdst, SFLADDRESSTYPE_IP_V6, p + 24, 16);
  size_t pos = at + 40;
  bool laterFragment = false;
  // Each extension header moves at least 8 bytes on, so the walk ends within the header.
  while (next == 0 || next == 43 || next == 44 || next == 51 || next == 60) {
    if (!h.has(pos, 2)) return;
    // A fragment header with a non-zero offset (the upper 13 bits of bytes 2 and 3): what
    // follows is the middle of the payload, not a layer-4 header (as for IPv4).
    if (next == 44 && h.has(pos, 4) && (be16(h.p + pos + 2) >> 3) != 0) laterFragment = true;
    next = h.p[pos];
    pos += 8 * (size_t(h.p[pos + 1]) + 1);
    if (pos > h.n) return;
  }
  s.dcd_ipProtocol = next;
  if (laterFragment) return;
  decodeLayer4(s, h, pos);
}

bool ipv4At(const headerView& h, size_t at) {
  return h.has(at, 20) && (h.p[at] >> 4) == 4 && (h.p[at] & 0x0F) >= 5;
}
bool ipv6At(const headerView& h, size_t at) { return h.has(at, 40) && (h.p[at] >> 4) == 6; }

// Why an IP header the link layer announces at `at` is not there: the header ends first, or
// what is there is not IP of that version.
uint32_t missingIP(const headerView& h, size_t at, size_t need) {
  return h.has(at, need) ? SFL_DROP_BAD_IP : SFL_DROP_SHORT_HEADER;
}

// The header's outcome (SFL_HEADER_IP, or why it holds no IP).
uint32_t decodeLinkLayer(SFSample& s, SFlowCallbacks& cb, const headerView& h,
                         std::span<const uint8_t> dumpBytes) {
  s.gotIPV4 = 0;
  s.gotIPV6 = 0;
  if (h.n < 14) return SFL_DROP_SHORT_HEADER;
  std::memcpy(s.eth_dst, h.p, 6);
  std::memcpy(s.eth_src, h.p + 6, 6);
  uint32_t type = be16(h.p + 12);
  size_t pos = 14;
  if (type == 0x8100) {
    if (!h.has(pos, 4)) return SFL_DROP_SHORT_HEADER;
    s.in_vlan = be16(h.p + pos) & 0x0FFF;
    type = be16(h.p + pos + 2);
    pos += 4;
  }
  if (h.n < 34) return SFL_DROP_SHORT_HEADER;
  if ((type == 0x0200 || type == 0x0201 || type == 0x0600) && h.has(pos, 4) && h.p[pos] == 0xFF &&
      h.p[pos + 1] == 0xFF) {
    uint16_t ipxLen = be16(h.p + pos + 2);
    if (ipxLen >= 30 && ipxLen <= 576) return SFL_DROP_UNSUPPORTED;
  }
  if (type <= 1500) {
    if (!h.has(pos, 3)) return SFL_DROP_SHORT_HEADER;
    const uint8_t* p = h.p + pos;
    if (p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03) {
      if (!h.has(pos, 8)) return SFL_DROP_SHORT_HEADER;
      if (p[3] != 0 || p[4] != 0 || p[5] != 0) return SFL_DROP_UNSUPPORTED;
      type = be16(p + 6);
      pos += 8;
    } else if (p[0] == 0x06 && p[1] == 0x06 && (p[2] & 0x01)) {
      pos += 3;
      type = 0x0800;
    } else {
      return SFL_DROP_UNSUPPORTED;
    }
  }
  if (type == 0x0800) {
    if (!ipv4At(h, pos)) return missingIP(h, pos, 20);
    s.gotIPV4 = 1;
    s.offsetToIPV4 = int32_t(pos);
  } else if (type == 0x86DD) {
    if (!ipv6At(h, pos)) return missingIP(h, pos, 40);
    s.gotIPV6 = 1;
    s.offsetToIPV6 = int32_t(pos);
  } else if (type == 0x8847) {
    bool bottom = false;
    for (int i = 0; h.has(pos, 4); i++) {
      uint32_t e = be32(h.p + pos);
      if (i < 3) s.mpls_labels[i] = e;
      pos += 4;
      if (e & 0x100) {
        bottom = true;
        break;
      }
    }
    if (bottom && h.has(pos, 1) && h.p[pos] == 0x45 && ipv4At(h, pos)) {
      s.gotIPV4 = 1;
      s.offsetToIPV4 = int32_t(pos);
    } else if (bottom && h.has(pos, 1) && h.p[pos] == 0x60 && ipv6At(h, pos)) {
      s.gotIPV6 = 1;
      s.offsetToIPV6 = int32_t(pos);
    } else {
      nonIP(s, cb, type, dumpBytes);
      return SFL_DROP_NOT_IP;
    }
  } else {
    nonIP(s, cb, type, dumpBytes);
    return SFL_DROP_NOT_IP;
  }
  if (s.gotIPV4) decodeIPV4(s, h, size_t(s.offsetToIPV4));
  if (s.gotIPV6) decodeIPV6(s, h, size_t(s.offsetToIPV6));
  return SFL_HEADER_IP;
}

void decode80211MAC(SFSample& s, const headerView& h) {
  s.gotIPV4 = 0;
  s.gotIPV6 = 0;
  if (h.n < 24) return;
  uint32_t fc = h.p[0] + 256u * h.p[1];
  if (((fc >> 2) & 3) != 2) return;
  bool toDS = (fc >> 8) & 1;
  bool fromDS = (fc >> 9) & 1;
  const uint8_t* a1 = h.p + 4;
  const uint8_t* a2 = h.p + 10;
  const uint8_t* a3 = h.p + 16;
  const uint8_t *dst, *src;
  if (!toDS && !fromDS) {
    dst = a1, src = a2;
  } else if (!toDS && fromDS) {
    dst = a1, src = a3;
  } else if (toDS && !fromDS) {
    dst = a3, src = a2;
  } else {
    if (h.n < 30) return;
    dst = a3, src = h.p + 24;
  }
  std::memcpy(s.eth_dst, dst, 6);
  std::memcpy(s.eth_src, src, 6);
}

}  // namespace

void SFSample::ClearPerSample() {
  std::memset(static_cast<void*>(&gotIPV4), 0,
              reinterpret_cast<const char*>(this + 1) - reinterpret_cast<const char*>(&gotIPV4));
}

size_t sflow_hex_dump(std::span<const uint8_t> bytes, size_t marker, char* out, size_t cap) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  size_t n = 0;
  if (cap < 8) return 0;
  size_t stop = std::min(DUMP_STOP, cap - 8);
  for (size_t i = 0; i < bytes.size() && n < stop; i++) {
    if (marker > 0 && i == marker) {
      std::memcpy(out + n, "<*>-", 4);
      n += 4;
    }
    out[n++] = HEX[bytes[i] >> 4];
    out[n++] = HEX[bytes[i] & 0xF];
    if (i + 1 < bytes.size()) out[n++] = '-';
  }
  return n;
}

void sflow_decode_header(SFSample& s, SFlowCallbacks& cb, std::span<const uint8_t> dumpBytes) {
  headerView h{s.header, s.headerLen > 0 ? size_t(uint32_t(s.headerLen)) : 0};
  if (!h.p) h.n = 0;
  switch (s.headerProtocol) {
    case SFLHEADER_ETHERNET_ISO8023:
      s.headerOutcome = decodeLinkLayer(s, cb, h, dumpBytes);
      break;
    case SFLHEADER_IPv4:
      if (ipv4At(h, 0)) {
        s.gotIPV4 = 1;
        s.offsetToIPV4 = 0;
        decodeIPV4(s, h, 0);
        s.headerOutcome = SFL_HEADER_IP;
      } else {
        s.headerOutcome = missingIP(h, 0, 20);
      }
      break;
    case SFLHEADER_IPv6:
      if (ipv6At(h, 0)) {
        s.gotIPV6 = 1;
        s.offsetToIPV6 = 0;
        decodeIPV6(s, h, 0);
        s.headerOutcome = SFL_HEADER_IP;
      } else {
        s.headerOutcome = missingIP(h, 0, 40);
      }
      break;
    case SFLHEADER_IEEE80211MAC:
      decode80211MAC(s, h);
      s.headerOutcome = SFL_DROP_UNSUPPORTED;  // its MAC addresses only, never IP
      break;
    default:
      s.headerOutcome = SFL_DROP_UNSUPPORTED;  // not decoded: no IP from this header
      break;
  }
}

void sflow_decode(std::span<const uint8_t> msg, SFlowCallbacks& cb) {
  SFSample s;
  s.rawSample = msg.data();
  s.rawSampleLen = clamp32(msg.size());
  decoder d(msg, cb, s);
  try {
    d.readDatagram();
  } catch (const abortDatagram&) {
  }
}

}  // namespace flx::flow
