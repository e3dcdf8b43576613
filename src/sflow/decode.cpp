#include "sflow/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/format.h"

namespace flx::sflow {

namespace {

using runtime::Error;

constexpr size_t DUMP_CAP = 6000;
constexpr size_t DUMP_STOP = DUMP_CAP - 9;

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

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

  // Walks the datagram; false: a check failed, reported through its callback (error()).
  [[nodiscard]] bool readDatagram();
  const Error& error() const { return err_; }

 private:
  uint32_t offset() const { return clamp32(pos_); }

  // The readers, and every step of the walk: each checks that its bytes lie in the datagram; on a
  // failure it reports it through the error callback, keeps the error (fail) and returns false,
  // which ends the datagram. A plain flag on the way through keeps a good datagram as fast as
  // the checks alone; the small readers are inlined.
  [[nodiscard]] [[gnu::always_inline]] bool get32(uint32_t& v) {
    if (pos_ > len_ || len_ - pos_ < 4) [[unlikely]]
      return endOfStream();
    v = be32(base_ + pos_);
    pos_ += 4;
    return true;
  }
  // Skips n words.
  [[nodiscard]] [[gnu::always_inline]] bool skip32(int n = 1) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (!get32(v)) return false;
    }
    return true;
  }
  [[nodiscard]] bool skip64() { return skip32(2); }
  // Checks that n bytes (padded to 4) lie in the datagram, sets p to where they start and moves
  // the cursor past them.
  [[nodiscard]] [[gnu::always_inline]] bool take(uint64_t n, const uint8_t*& p) {
    uint64_t padded = (n + 3) & ~uint64_t{3};
    size_t left = len_ - pos_;
    if (n > len_ || padded > left) [[unlikely]]
      return cutShort(n);
    p = base_ + pos_;
    pos_ += size_t(padded);
    return true;
  }
  // The failures of the readers, kept out of their inlined fast paths.
  [[nodiscard]] [[gnu::noinline]] bool endOfStream() {
    uint64_t at = uint64_t(pos_) + 4;
    std::string_view d = dump(std::min<uint64_t>(at, len_), 0);
    cb_.callback_sflow_bad_packet_IDump("Unexpected end of stream at byte %d", clamp32(at), d);
    return fail(runtime::Errorf("sflow: unexpected end of stream at byte %d", clamp32(at)));
  }
  [[nodiscard]] [[gnu::noinline]] bool cutShort(uint64_t n) {
    if (n > len_ || n > len_ - pos_) {
      cb_.callback_sflow_bad_packet_IIIDump(
          "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message",
          clamp32(n), offset(), clamp32(len_), dump(len_, 0));
      return fail(runtime::Errorf("sflow: unexpected end of stream skipping %d bytes from byte %d",
                                  clamp32(n), offset()));
    }
    cb_.callback_sflow_mispad_IIIDump(
        "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message; "
        "probably a padding error",
        clamp32(n), offset(), clamp32(len_), dump(len_, 0));
    return fail(runtime::Errorf("sflow: padding error skipping %d bytes from byte %d", clamp32(n),
                                offset()));
  }
  [[nodiscard]] [[gnu::always_inline]] bool skipBytes(uint64_t n) {
    const uint8_t* p = nullptr;
    return take(n, p);
  }
  [[nodiscard]] [[gnu::always_inline]] bool copyBytes(uint8_t* out, size_t n) {
    const uint8_t* p = nullptr;
    if (!take(n, p)) return false;
    std::memcpy(out, p, n);
    return true;
  }
  [[nodiscard]] bool getString() {
    uint32_t n = 0;
    if (!get32(n)) return false;
    return skipBytes(n);
  }
  [[nodiscard]] bool getAddress(SFLAddress& a) {
    a = SFLAddress{};
    if (!get32(a.type)) return false;
    if (a.type == SFLADDRESSTYPE_UNDEFINED) return true;
    return copyBytes(a.address, a.type == SFLADDRESSTYPE_IP_V4 ? 4 : 16);
  }
  [[nodiscard]] bool getMAC(uint8_t* out) { return copyBytes(out, 6); }
  // Reads an array of words: checks that all of it is there, keeps the first three.
  [[nodiscard]] bool getStack(uint32_t* out3) {
    uint32_t n = 0;
    const uint8_t* p = nullptr;
    if (!get32(n)) return false;
    if (!take(uint64_t{n} * 4, p)) return false;
    for (uint32_t i = 0; i < n && i < 3; i++) out3[i] = be32(p + 4 * i);
    return true;
  }
  // Skips an array of n elements of size bytes, n read first.
  [[nodiscard]] bool skipArray(uint64_t size = 4) {
    uint32_t n = 0;
    if (!get32(n)) return false;
    return skipBytes(uint64_t{n} * size);
  }

  // The records of a sample: their count, then each as tag, length and body, the body read by
  // body(tag, len) and checked against its length (desc names it in the error). Every record takes
  // at least its 8-byte tag and length, so the loop ends within the datagram.
  template <typename Body>
  [[nodiscard]] bool readRecords(const char* desc, Body body) {
    uint32_t records = 0;
    if (!get32(records)) return false;
    for (uint32_t r = 0; r < records; r++) {
      uint32_t tag = 0, len = 0;
      if (!get32(tag) || !get32(len)) return false;
      size_t start = pos_;
      if (!body(tag, len) || !lengthCheck(desc, start, len)) return false;
    }
    return true;
  }
  [[nodiscard]] bool lengthCheck(const char* desc, size_t start, uint32_t len) {
    uint64_t want = (uint64_t{len} + 3) & ~uint64_t{3};
    uint64_t got = pos_ - start;
    if (got == want) return true;
    cb_.callback_sflow_bad_packet_SII("%s length error (expected %d, found %d)", desc, len,
                                      clamp32(got));
    return fail(
        runtime::Errorf("sflow: %s length error (expected %d, found %d)", desc, len, clamp32(got)));
  }
  // The end of a version 5 sample whose body of `declared` bytes (padded) began at start. Records
  // that end early keep the sample: it is reported and the cursor moves to its declared end.
  // Records past that end fail it as a length error, and so does an end past the datagram.
  [[nodiscard]] bool sampleEnd(const char* desc, size_t start, uint32_t declared) {
    uint64_t want = (uint64_t{declared} + 3) & ~uint64_t{3};
    uint64_t got = pos_ - start;
    if (got == want) [[likely]]
      return true;
    if (got > want) return lengthCheck(desc, start, declared);
    if (want > len_ - start) {
      cb_.callback_sflow_bad_packet_SII(
          "%s of %d bytes runs past the end of the datagram (its records end after %d)", desc,
          declared, clamp32(got));
      return fail(runtime::Errorf(
          "sflow: %s of %d bytes runs past the end of the datagram (its records end after %d)",
          desc, declared, clamp32(got)));
    }
    cb_.callback_sflow_sample_length_mismatch(s_, desc, declared, clamp32(got), agent_);
    pos_ = start + size_t(want);
    return true;
  }
  [[nodiscard]] bool receiveError(const char* reason) {
    std::span<const uint8_t> all(base_, len_);
    cb_.callback_sflow_bad_packet_SS("Error: %s %s", reason,
                                     dumpOf(all.first(std::min<size_t>(32, len_)), pos_));
    return fail(runtime::Errorf("sflow: %s", reason));
  }
  // Keeps the error of a failed check (the first: the walk ends at it); false, for the caller.
  [[nodiscard]] bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  void tagText(uint32_t tag) { std::snprintf(tag_, sizeof tag_, "%u:%u", tag >> 12, tag & 0xFFF); }
  [[nodiscard]] bool skipTLVRecord(uint32_t tag, uint32_t len, const char* desc) {
    tagText(tag);
    cb_.callback_sflow_unknown_warning("skipping unknown %s: %s len=%d", desc, tag_, len);
    return skipBytes(len);
  }
  std::string_view dump(uint64_t upto, size_t marker) {
    return dumpOf(std::span<const uint8_t>(base_, size_t(upto)), marker);
  }
  std::string_view dumpOf(std::span<const uint8_t> b, size_t marker) {
    size_t n = sflow_hex_dump(b, marker, dump_, DUMP_CAP);
    return std::string_view(dump_, n);
  }

  [[nodiscard]] bool readSample(uint32_t index, uint32_t announced);
  [[nodiscard]] bool skipSample(uint32_t index);
  [[nodiscard]] bool readFlowSample(bool expanded);
  [[nodiscard]] bool readCountersSample(bool expanded);
  [[nodiscard]] bool readFlowSampleV2V4();
  [[nodiscard]] bool readCountersSampleV2V4();
  [[nodiscard]] bool readHeader();
  [[nodiscard]] bool readAddressPair(uint32_t type);
  [[nodiscard]] bool readIPRecord(bool v6);
  [[nodiscard]] bool readSwitch();
  [[nodiscard]] bool readRouter();
  [[nodiscard]] bool readGateway(bool withNextHop);
  [[nodiscard]] bool readUser(bool v5);
  [[nodiscard]] bool readURL(bool v5);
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
  Error err_;
  SFLAddress agent_;
  char tag_[32] = {};
  char dump_[DUMP_CAP];
};

bool decoder::readDatagram() {
  uint32_t version = 0;
  if (!get32(version)) return false;
  if (version != 2 && version != 4 && version != 5)
    return receiveError("unexpected datagram version number");
  s_.datagramVersion = version;
  if (!getAddress(agent_)) return false;
  if (version == 5) {
    if (!skip32()) return false;  // sub-agent id
  }
  if (!skip32()) return false;  // sequence number
  if (!skip32()) return false;  // uptime
  uint32_t samples = 0;
  if (!get32(samples)) return false;
  for (uint32_t i = 0; i < samples; i++) {
    if (!readSample(i, samples)) [[unlikely]] {
      cb_.callback_sflow_samples_unread(samples - i, samples, agent_);
      return false;
    }
  }
  return true;
}

// Sample `index` of the `announced`.
bool decoder::readSample(uint32_t index, uint32_t announced) {
  if (pos_ >= len_) {
    cb_.callback_sflow_bad_packet_II("unexpected end of datagram after sample %d of %d", index,
                                     announced);
    return fail(runtime::Errorf("sflow: unexpected end of datagram after sample %d of %d", index,
                                announced));
  }
  if (!get32(s_.sampleType)) return false;
  s_.ClearPerSample();
  if (s_.datagramVersion == 5) {
    switch (s_.sampleType) {
      case SFLFLOW_SAMPLE:
        return readFlowSample(false);
      case SFLFLOW_SAMPLE_EXPANDED:
        return readFlowSample(true);
      case SFLCOUNTERS_SAMPLE:
        return readCountersSample(false);
      case SFLCOUNTERS_SAMPLE_EXPANDED:
        return readCountersSample(true);
      default:
        return skipSample(index);
    }
  }
  switch (s_.sampleType) {
    case 1:
      return readFlowSampleV2V4();
    case 2:
      return readCountersSampleV2V4();
    default:
      return receiveError("unexpected sample type");
  }
}

// A version 5 sample of a type not read here (a drop notification, another enterprise's): every
// sample declares its length, so it is stepped over; only a length past the datagram fails it.
bool decoder::skipSample(uint32_t index) {
  const uint32_t at = offset();
  uint32_t len = 0;
  if (!get32(len)) return false;
  uint64_t want = (uint64_t{len} + 3) & ~uint64_t{3};
  if (want > len_ - pos_) {
    tagText(s_.sampleType);
    cb_.callback_sflow_mispad_SIIDump(
        "Encountered unknown sample-type %s on byte %d, %d'th sample, whose length runs past the "
        "end of the datagram; probably a previous mispadded element",
        tag_, at, index, dump(len_, 0));
    return fail(runtime::Errorf(
        "sflow: unknown sample-type %s on byte %d, whose length of %d bytes runs past the end of "
        "the datagram",
        tag_, at, len));
  }
  cb_.callback_sflow_sample_skipped(s_, len, agent_);
  pos_ += size_t(want);
  return true;
}

bool decoder::readHeader() {
  if (!get32(s_.headerProtocol)) return false;
  if (!get32(s_.sampledPacketSize)) return false;
  if (s_.datagramVersion == 5) {
    if (!skip32()) return false;  // stripped bytes
  }
  uint32_t hlen = 0;
  if (!get32(hlen)) return false;
  s_.headerLen = int32_t(hlen);
  const uint8_t* h = nullptr;
  if (!take(hlen, h)) return false;
  s_.header = h;
  sflow_decode_header(s_, cb_, std::span<const uint8_t>(base_, pos_));
  return true;
}

bool decoder::readAddressPair(uint32_t type) {
  const size_t n = type == SFLADDRESSTYPE_IP_V4 ? 4 : 16;
  s_.ipsrc = SFLAddress{};
  s_.ipsrc.type = type;
  if (!copyBytes(s_.ipsrc.address, n)) return false;
  s_.ipdst = SFLAddress{};
  s_.ipdst.type = type;
  return copyBytes(s_.ipdst.address, n);
}

// The packet as an IPv4 record (32 bytes, ToS last) or an IPv6 record (56 bytes, priority last).
bool decoder::readIPRecord(bool v6) {
  s_.header = base_ + pos_;
  s_.headerLen = v6 ? 56 : 32;
  if (!get32(s_.sampledPacketSize)) return false;
  if (!get32(s_.dcd_ipProtocol)) return false;
  if (!readAddressPair(v6 ? SFLADDRESSTYPE_IP_V6 : SFLADDRESSTYPE_IP_V4)) return false;
  if (!get32(s_.dcd_sport)) return false;
  if (!get32(s_.dcd_dport)) return false;
  uint32_t flags = 0;
  if (!get32(flags)) return false;
  if (s_.dcd_ipProtocol == 6) s_.dcd_tcpFlags = flags;
  if (v6) return skip32();  // priority
  return get32(s_.dcd_ipTos);
}

// The switch record: VLANs and priorities in and out.
bool decoder::readSwitch() {
  if (!get32(s_.in_vlan)) return false;
  if (!skip32()) return false;
  if (!get32(s_.out_vlan)) return false;
  if (!skip32()) return false;
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_SWITCH;
  return true;
}

// The router record: next hop and the source and destination prefix lengths.
bool decoder::readRouter() {
  SFLAddress nh;
  if (!getAddress(nh)) return false;
  if (!get32(s_.srcMask)) return false;
  if (!get32(s_.dstMask)) return false;
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_ROUTER;
  return true;
}

bool decoder::readGateway(bool withNextHop) {
  if (withNextHop) {
    SFLAddress nh;
    if (!getAddress(nh)) return false;
  }
  if (!skip32()) return false;  // own AS
  if (!skip32()) return false;  // source AS
  if (!skip32()) return false;  // source peer AS
  uint32_t segments = 0;
  if (!get32(segments)) return false;
  // Every segment takes at least 8 bytes, so the loop ends within the datagram.
  for (uint32_t i = 0; i < segments; i++) {
    if (!skip32()) return false;  // segment type
    if (!skipArray()) return false;
  }
  if (!skipArray()) return false;  // communities
  if (!skip32()) return false;     // local preference
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
  return true;
}

bool decoder::readUser(bool v5) {
  if (v5) {
    if (!skip32()) return false;
  }
  if (!getString()) return false;
  if (v5) {
    if (!skip32()) return false;
  }
  if (!getString()) return false;
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_USER;
  return true;
}

bool decoder::readURL(bool v5) {
  if (!skip32()) return false;
  if (!getString()) return false;
  if (v5) {
    if (!getString()) return false;
  }
  s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_URL;
  return true;
}

bool decoder::readFlowSample(bool expanded) {
  uint32_t sampleLen = 0;
  if (!get32(sampleLen)) return false;
  size_t start = pos_;
  if (!skip32()) return false;  // sequence number
  if (expanded) {
    if (!skip32(2)) return false;
  } else {
    if (!skip32()) return false;
  }
  if (!get32(s_.meanSkipCount)) return false;
  if (!skip32()) return false;  // sample pool
  if (!skip32()) return false;  // drops
  if (expanded) {
    if (!get32(s_.inputPortFormat)) return false;
    if (!get32(s_.inputPort)) return false;
    if (!get32(s_.outputPortFormat)) return false;
    if (!get32(s_.outputPort)) return false;
  } else {
    // The format in the top 2 bits, the value in the lower 30.
    if (!get32(s_.inputPort)) return false;
    if (!get32(s_.outputPort)) return false;
    s_.inputPortFormat = s_.inputPort >> 30;
    s_.outputPortFormat = s_.outputPort >> 30;
    s_.inputPort &= 0x3FFFFFFF;
    s_.outputPort &= 0x3FFFFFFF;
  }
  bool read = readRecords("flow_sample_element", [&](uint32_t tag, uint32_t len) {
    switch (tag) {
      case 1:
        if (!readHeader()) return false;
        break;
      case 2:
        if (!skip32()) return false;
        if (!getMAC(s_.eth_src)) return false;
        if (!getMAC(s_.eth_dst)) return false;
        if (!skip32()) return false;
        break;
      case 3:
        if (!readIPRecord(false)) return false;
        break;
      case 4:
        if (!readIPRecord(true)) return false;
        break;
      case 1001:
        if (!readSwitch()) return false;
        break;
      case 1002:
        if (!readRouter()) return false;
        break;
      case 1003:
        if (!readGateway(true)) return false;
        break;
      case 1004:
        if (!readUser(true)) return false;
        break;
      case 1005:
        if (!readURL(true)) return false;
        break;
      case 1006: {
        SFLAddress nh;
        if (!getAddress(nh)) return false;
        s_.mpls_ext_exists = 1;
        if (!getStack(s_.in_stack)) return false;
        if (!getStack(s_.out_stack)) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS;
        break;
      }
      case 1007: {
        SFLAddress a;
        if (!getAddress(a)) return false;
        if (!getAddress(a)) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_NAT;
        break;
      }
      case 1008:
        if (!getString()) return false;
        if (!skip32(2)) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL;
        cb_.callback_sflow_mpls_tunnel();
        break;
      case 1009:
        if (!getString()) return false;
        if (!skip32(2)) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_VC;
        cb_.callback_sflow_mpls_vc();
        break;
      case 1010:
        if (!getString()) return false;
        if (!skip32()) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_FTN;
        cb_.callback_sflow_mpls_ftn();
        break;
      case 1011:
        if (!skip32()) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC;
        cb_.callback_sflow_mpls_ldp_fec();
        break;
      case 1012:
        if (!skipArray()) return false;
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL;
        break;
      case 1013:
        if (!skip32()) return false;  // cipher suite
        if (!readHeader()) return false;
        break;
      case 1014: {
        uint8_t mac[8];
        if (!getString()) return false;
        if (!getMAC(mac)) return false;
        if (!skip32(2)) return false;
        if (!skip64()) return false;
        if (!skip32(3)) return false;
        break;
      }
      case 1015: {
        uint8_t mac[8];
        if (!getString()) return false;
        if (!getMAC(mac)) return false;
        if (!skip32(5)) return false;
        if (!skip64()) return false;
        if (!skip32()) return false;
        break;
      }
      case 2100:
      case 2101: {
        if (!skip32()) return false;
        if (!readAddressPair(tag == 2100 ? SFLADDRESSTYPE_IP_V4 : SFLADDRESSTYPE_IP_V6))
          return false;
        if (!skip32(2)) return false;
        break;
      }
      case 2200:
        if (!skip32(2)) return false;
        if (!getString()) return false;
        if (!skip32(4)) return false;
        break;
      case 2201:
      case 2206:
        if (!skip32(2)) return false;
        for (int i = 0; i < (tag == 2206 ? 7 : 6); i++)
          if (!getString()) return false;
        if (tag == 2206) {
          if (!skip64()) return false;
        }
        if (!skip64()) return false;
        if (!skip32(2)) return false;
        break;
      case 2202:
        for (int i = 0; i < 4; i++)
          if (!getString()) return false;
        if (!skip64()) return false;
        if (!skip64()) return false;
        if (!skip32(2)) return false;
        break;
      case 2203:
        for (int i = 0; i < 3; i++)
          if (!getString()) return false;
        break;
      case 2204:
      case 2205:
        if (!getString()) return false;
        break;
      case 2209: {
        uint32_t w[12];
        for (auto& x : w) {
          if (!get32(x)) return false;
        }
        s_.retrans = w[5];
        s_.rtt = w[7];
        s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_TCP_INFO;
        break;
      }
      default:
        if (!skipTLVRecord(tag, len, "flow_sample_element")) return false;
        break;
    }
    return true;
  });
  if (!read) return false;
  if (!sampleEnd("flow_sample", start, sampleLen)) return false;
  handOver(true);
  return true;
}

bool decoder::readCountersSample(bool expanded) {
  uint32_t sampleLen = 0;
  if (!get32(sampleLen)) return false;
  size_t start = pos_;
  if (!skip32()) return false;  // sequence number
  if (!skip32()) return false;  // source id
  if (expanded) {
    if (!skip32()) return false;
  }
  bool read = readRecords("counters_sample_element", [&](uint32_t tag, uint32_t len) {
    switch (tag) {
      case 1:
        if (!skipBytes(88)) return false;
        break;
      case 2:
        if (!skipBytes(52)) return false;
        break;
      case 3:
        if (!skipBytes(72)) return false;
        break;
      case 4:
        if (!skipBytes(80)) return false;
        break;
      case 5:
        if (!skipBytes(28)) return false;
        break;
      case 6:
        if (!skipBytes(80)) return false;
        break;
      case 1001:
        if (!skipBytes(28)) return false;
        break;
      case 1002:
        if (!skipBytes(12)) return false;
        break;
      case 2000:
        if (!getString()) return false;
        if (!skipBytes(16)) return false;
        if (!skip32(2)) return false;
        if (!getString()) return false;
        break;
      case 2001: {
        uint32_t n = 0;
        if (!get32(n)) return false;
        for (uint32_t i = 0; i < n; i++) {
          if (!skip32()) return false;
          if (!skipArray(8)) return false;
        }
        break;
      }
      case 2002:
        if (!skipBytes(8)) return false;
        break;
      case 2003:
        if (!skipBytes(len > 68 ? 80 : 68)) return false;
        break;
      case 2004:
        if (!skipBytes(72)) return false;
        break;
      case 2005:
        if (!skipBytes(52)) return false;
        break;
      case 2006:
        if (!skipBytes(40)) return false;
        break;
      case 2100:
        if (!skipBytes(28)) return false;
        break;
      case 2101:
        if (!skipBytes(12)) return false;
        break;
      case 2102:
        if (!skipBytes(16)) return false;
        break;
      case 2103:
        if (!skipBytes(52)) return false;
        break;
      case 2104:
        if (!skipBytes(40)) return false;
        break;
      case 2105:
        for (int i = 0; i < 3; i++)
          if (!getString()) return false;
        break;
      case 2106:
        if (!skipBytes(len > 100 ? 108 : 100)) return false;
        break;
      case 2200:
        if (!skipBytes(144)) return false;
        break;
      case 2201:
        if (!skipBytes(60)) return false;
        break;
      case 2202:
        if (!getString()) return false;
        if (!skipBytes(44)) return false;
        break;
      case 2203:
        if (!getString()) return false;
        if (!skipBytes(52)) return false;
        break;
      default:
        if (!skipTLVRecord(tag, len, "counters_sample_element")) return false;
        break;
    }
    return true;
  });
  if (!read) return false;
  return sampleEnd("counters_sample", start, sampleLen);
}

bool decoder::readFlowSampleV2V4() {
  if (!skip32()) return false;  // sequence number
  if (!skip32()) return false;  // source id
  if (!get32(s_.meanSkipCount)) return false;
  if (!skip32()) return false;  // sample pool
  if (!skip32()) return false;  // drops
  if (!get32(s_.inputPort)) return false;
  if (!get32(s_.outputPort)) return false;
  // The top bit of the output marks a packet sent to several interfaces, their number below it.
  if (s_.outputPort & 0x80000000u) {
    s_.outputPortFormat = SFL_PORT_MULTIPLE;
    s_.outputPort &= 0x7FFFFFFF;
  }
  uint32_t packetTag = 0;
  if (!get32(packetTag)) return false;
  switch (packetTag) {
    case 1:
      if (!readHeader()) return false;
      break;
    case 2:
      s_.gotIPV4Struct = 1;
      if (!readIPRecord(false)) return false;
      break;
    case 3:
      s_.gotIPV6Struct = 1;
      if (!readIPRecord(true)) return false;
      break;
    default:
      return receiveError("unexpected packet_data_tag");
  }
  uint32_t extended = 0;
  if (!get32(extended)) return false;
  for (uint32_t i = 0; i < extended; i++) {
    uint32_t tag = 0;
    if (!get32(tag)) return false;
    switch (tag) {
      case 1:
        if (!readSwitch()) return false;
        break;
      case 2:
        if (!readRouter()) return false;
        break;
      case 3:
        if (s_.datagramVersion == 4) {
          if (!readGateway(false)) return false;
        } else {
          if (!skip32(3)) return false;
          if (!skipArray()) return false;
          s_.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
        }
        break;
      case 4:
        if (!readUser(false)) return false;
        break;
      case 5:
        if (!readURL(false)) return false;
        break;
      default:
        return receiveError("unrecognized extended data tag");
    }
  }
  handOver(false);
  return true;
}

bool decoder::readCountersSampleV2V4() {
  if (!skip32()) return false;  // sequence number
  if (!skip32()) return false;  // source id
  if (!skip32()) return false;  // sampling interval
  uint32_t blockVersion = 0;
  if (!get32(blockVersion)) return false;
  if (blockVersion >= 1 && blockVersion <= 6) {
    if (!skipBytes(88)) return false;
    if (blockVersion == 2 && !skipBytes(52)) return false;
    if (blockVersion == 3 && !skipBytes(72)) return false;
    if (blockVersion == 5 && !skipBytes(80)) return false;
  } else if (blockVersion == 7) {
    if (!skipBytes(28)) return false;
  } else {
    return receiveError("unknown stats version");
  }
  return true;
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

bool ipAt(const headerView& h, size_t at, bool v6) { return v6 ? ipv6At(h, at) : ipv4At(h, at); }

// Notes the IP header found at `at` (v6: IPv6), which decodeLinkLayer then decodes.
void foundIP(SFSample& s, size_t at, bool v6) {
  if (v6) {
    s.gotIPV6 = 1;
    s.offsetToIPV6 = int32_t(at);
  } else {
    s.gotIPV4 = 1;
    s.offsetToIPV4 = int32_t(at);
  }
}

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
  if (type == 0x0800 || type == 0x86DD) {
    bool v6 = type == 0x86DD;
    if (!ipAt(h, pos, v6)) return missingIP(h, pos, v6 ? 40 : 20);
    foundIP(s, pos, v6);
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
      foundIP(s, pos, false);
    } else if (bottom && h.has(pos, 1) && h.p[pos] == 0x60 && ipv6At(h, pos)) {
      foundIP(s, pos, true);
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

// A sampled header that is the IP header itself (v6: IPv6); the header's outcome.
uint32_t decodeBareIP(SFSample& s, const headerView& h, bool v6) {
  if (!ipAt(h, 0, v6)) return missingIP(h, 0, v6 ? 40 : 20);
  foundIP(s, 0, v6);
  if (v6) {
    decodeIPV6(s, h, 0);
  } else {
    decodeIPV4(s, h, 0);
  }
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

std::string sflow_tag_text(uint32_t tag) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%u:%u", tag >> 12, tag & 0xFFF);
  return std::string(buf, size_t(n));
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
    case SFLHEADER_IPv6:
      s.headerOutcome = decodeBareIP(s, h, s.headerProtocol == SFLHEADER_IPv6);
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

runtime::Error sflow_decode(std::span<const uint8_t> msg, SFlowCallbacks& cb) {
  SFSample s;
  s.rawSample = msg.data();
  s.rawSampleLen = clamp32(msg.size());
  decoder d(msg, cb, s);
  if (d.readDatagram()) return {};
  return d.error();
}

}  // namespace flx::sflow
