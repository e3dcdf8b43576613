// The sFlow (versions 2, 4 and 5) datagram decoder. It walks one datagram in place, fills one
// SFSample per sample and reports through SFlowCallbacks: every flow sample that carries IP, and
// every error or notable condition. It allocates nothing and keeps nothing between datagrams;
// every read is checked against the datagram, and after an error it reports once, abandons the
// rest of the datagram and returns the error. A version 5 sample is read within the length it
// declares: one of a type the decoder does not read is stepped over by it, and one whose records
// end early is read on from it; only a length past the end of the datagram fails the datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace flx::sflow {

enum : uint32_t {
  SFLADDRESSTYPE_UNDEFINED = 0,
  SFLADDRESSTYPE_IP_V4 = 1,
  SFLADDRESSTYPE_IP_V6 = 2,
};

// An IP address as sFlow carries it; the bytes stay in network order (ip_v4 is the first 4).
struct SFLAddress {
  uint32_t type = 0;
  uint8_t address[16] = {};
};

// Which extended records a flow sample carried.
enum : uint32_t {
  SASAMPLE_EXTENDED_DATA_SWITCH = 0x1,
  SASAMPLE_EXTENDED_DATA_ROUTER = 0x4,
  SASAMPLE_EXTENDED_DATA_GATEWAY = 0x8,
  SASAMPLE_EXTENDED_DATA_USER = 0x10,
  SASAMPLE_EXTENDED_DATA_URL = 0x20,
  SASAMPLE_EXTENDED_DATA_MPLS = 0x40,
  SASAMPLE_EXTENDED_DATA_NAT = 0x80,
  SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL = 0x100,
  SASAMPLE_EXTENDED_DATA_MPLS_VC = 0x200,
  SASAMPLE_EXTENDED_DATA_MPLS_FTN = 0x400,
  SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC = 0x800,
  SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL = 0x1000,
  SASAMPLE_EXTENDED_DATA_TCP_INFO = 0x2000,
};

// Protocols of a sampled packet header.
enum : uint32_t {
  SFLHEADER_ETHERNET_ISO8023 = 1,
  SFLHEADER_IPv4 = 11,
  SFLHEADER_IPv6 = 12,
  SFLHEADER_IEEE80211MAC = 15,
};

// Why a flow sample was not handed over (callback_sflow_sample_dropped): what its sampled header
// held, or that it had none the decoder reads.
enum SFLSampleDrop : uint32_t {
  SFL_DROP_NO_HEADER = 0,  // no sampled header: the packet only as an IPv4 or IPv6 record
                           // (version 5), or no packet record at all
  SFL_DROP_SHORT_HEADER,   // the header ends before its link-layer or IP header does
  SFL_DROP_UNSUPPORTED,    // a header protocol or link layer that is not decoded (802.11,
                           // IPX, LLC other than SNAP; IPv6 in version 2 or 4)
  SFL_DROP_NOT_IP,         // an Ethernet type other than IP (also warned as non-IP)
  SFL_DROP_BAD_IP,         // an IP type whose header is not IPv4 (IHL >= 5) or IPv6
  SFL_DROP_KINDS,
};
// SFSample::headerOutcome of a sampled header that held IP.
inline constexpr uint32_t SFL_HEADER_IP = 100;

// The formats of a flow sample's interface values (the top 2 bits of a compact sample's words,
// an expanded sample's format words; in versions 2 and 4 the top bit of the output marks a
// number of interfaces).
enum : uint32_t {
  SFL_PORT_IFINDEX = 0,
  SFL_PORT_DISCARD = 1,
  SFL_PORT_MULTIPLE = 2,
};

// The working record of one datagram. Fields from gotIPV4 on are cleared at every sample.
struct SFSample {
  const uint8_t* rawSample = nullptr;
  uint32_t rawSampleLen = 0;
  uint32_t datagramVersion = 0;
  uint32_t sampleType = 0;
  uint32_t sampledPacketSize = 0;
  uint32_t meanSkipCount = 0;
  uint32_t headerProtocol = 0;
  const uint8_t* header = nullptr;
  int32_t headerLen = 0;

  // --- cleared per sample from here on ---
  uint32_t gotIPV4 = 0;
  uint32_t gotIPV4Struct = 0;
  int32_t offsetToIPV4 = 0;
  uint32_t gotIPV6 = 0;
  uint32_t gotIPV6Struct = 0;
  int32_t offsetToIPV6 = 0;
  SFLAddress ipsrc;
  SFLAddress ipdst;
  uint32_t dcd_ipProtocol = 0;
  uint32_t dcd_ipTos = 0;
  uint32_t dcd_sport = 0;
  uint32_t dcd_dport = 0;
  uint32_t dcd_tcpFlags = 0;
  // The interfaces as sent, without their format (compact samples: the lower 30 bits).
  uint32_t inputPort = 0;
  uint32_t outputPort = 0;
  // What each value is: SFL_PORT_IFINDEX (an interface), SFL_PORT_DISCARD (a drop reason) or
  // SFL_PORT_MULTIPLE (a number of interfaces); an expanded sample's format word as sent.
  uint32_t inputPortFormat = 0;
  uint32_t outputPortFormat = 0;
  uint8_t eth_src[8] = {};
  uint8_t eth_dst[8] = {};
  uint32_t in_vlan = 0;
  uint32_t out_vlan = 0;
  uint32_t extended_data_tag = 0;
  uint32_t srcMask = 0;
  uint32_t dstMask = 0;
  uint32_t retrans = 0;
  uint32_t rtt = 0;
  uint32_t mpls_labels[3] = {};
  uint32_t mpls_ext_exists = 0;
  uint32_t in_stack[3] = {};
  uint32_t out_stack[3] = {};
  // What the sample's last sampled header held: SFL_HEADER_IP, the SFLSampleDrop kind that
  // made it hold none, or SFL_DROP_NO_HEADER while no header was decoded.
  uint32_t headerOutcome = SFL_DROP_NO_HEADER;

  void ClearPerSample();
};

// What the decoder reports to. Every call happens inside sflow_decode; texts (formats, dumps,
// tag texts) are valid only during the call. The error calls end the datagram.
class SFlowCallbacks {
 public:
  virtual ~SFlowCallbacks() = default;
  virtual int callback_sflow_sample(const SFSample& s) = 0;
  virtual void callback_sflow_bad_packet_IDump(std::string_view fmt, uint32_t at,
                                               std::string_view dump) = 0;
  virtual void callback_sflow_bad_packet_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at,
                                                 uint32_t len, std::string_view dump) = 0;
  virtual void callback_sflow_mispad_IIIDump(std::string_view fmt, uint32_t skip, uint32_t at,
                                             uint32_t len, std::string_view dump) = 0;
  virtual void callback_sflow_bad_packet_SII(std::string_view fmt, std::string_view desc,
                                             uint32_t expected, uint32_t found) = 0;
  virtual void callback_sflow_bad_packet_SS(std::string_view fmt, std::string_view reason,
                                            std::string_view dump) = 0;
  virtual void callback_sflow_bad_packet_II(std::string_view fmt, uint32_t done,
                                            uint32_t announced) = 0;
  virtual void callback_sflow_mispad_SIIDump(std::string_view fmt, std::string_view tag,
                                             uint32_t at, uint32_t index,
                                             std::string_view dump) = 0;
  virtual void callback_sflow_unknown_warning(std::string_view fmt, std::string_view desc,
                                              std::string_view tag, uint32_t len) = 0;
  virtual void callback_sflow_non_ip_warning(uint32_t ethType, std::string_view dump) = 0;
  virtual void callback_sflow_mpls_tunnel() = 0;
  virtual void callback_sflow_mpls_vc() = 0;
  virtual void callback_sflow_mpls_ftn() = 0;
  virtual void callback_sflow_mpls_ldp_fec() = 0;
  // A complete flow sample that is not handed over: it carries no IP the decoder reads (kind:
  // an SFLSampleDrop). Decoding goes on.
  virtual void callback_sflow_sample_dropped(SFLSampleDrop /*kind*/, const SFSample& /*s*/) {}
  // A version 5 sample of a type the decoder does not read (s.sampleType; its text is
  // sflow_tag_text's), stepped over by its declared length len. agent: the datagram's agent
  // address. Decoding goes on.
  virtual void callback_sflow_sample_skipped(const SFSample& /*s*/, uint32_t /*len*/,
                                             const SFLAddress& /*agent*/) {}
  // A version 5 flow or counter sample (s.sampleType; desc "flow_sample" or "counters_sample")
  // whose records end before its declared length (found: the bytes they took): its records are
  // kept and the next sample is read at the declared length. Called before the sample is handed
  // over.
  virtual void callback_sflow_sample_length_mismatch(const SFSample& /*s*/,
                                                     std::string_view /*desc*/,
                                                     uint32_t /*declared*/, uint32_t /*found*/,
                                                     const SFLAddress& /*agent*/) {}
  // After the error of a datagram whose sample count was read: how many of the announced
  // samples were not read whole (the one it failed in and those after it).
  virtual void callback_sflow_samples_unread(uint32_t /*unread*/, uint32_t /*announced*/,
                                             const SFLAddress& /*agent*/) {}
};

// Callbacks that ignore everything: a user overrides the sample call and what else it needs. The
// error calls, which end the datagram, all pass through `problem` with their format.
class QuietSFlowCallbacks : public SFlowCallbacks {
 public:
  virtual void problem(std::string_view /*fmt*/) {}

  int callback_sflow_sample(const SFSample&) override { return 0; }
  void callback_sflow_bad_packet_IDump(std::string_view fmt, uint32_t, std::string_view) override {
    problem(fmt);
  }
  void callback_sflow_bad_packet_IIIDump(std::string_view fmt, uint32_t, uint32_t, uint32_t,
                                         std::string_view) override {
    problem(fmt);
  }
  void callback_sflow_mispad_IIIDump(std::string_view fmt, uint32_t, uint32_t, uint32_t,
                                     std::string_view) override {
    problem(fmt);
  }
  void callback_sflow_bad_packet_SII(std::string_view fmt, std::string_view, uint32_t,
                                     uint32_t) override {
    problem(fmt);
  }
  void callback_sflow_bad_packet_SS(std::string_view fmt, std::string_view,
                                    std::string_view) override {
    problem(fmt);
  }
  void callback_sflow_bad_packet_II(std::string_view fmt, uint32_t, uint32_t) override {
    problem(fmt);
  }
  void callback_sflow_mispad_SIIDump(std::string_view fmt, std::string_view, uint32_t, uint32_t,
                                     std::string_view) override {
    problem(fmt);
  }
  void callback_sflow_unknown_warning(std::string_view, std::string_view, std::string_view,
                                      uint32_t) override {}
  void callback_sflow_non_ip_warning(uint32_t, std::string_view) override {}
  void callback_sflow_mpls_tunnel() override {}
  void callback_sflow_mpls_vc() override {}
  void callback_sflow_mpls_ftn() override {}
  void callback_sflow_mpls_ldp_fec() override {}
};

// Decodes one datagram. The bytes must stay unchanged during the call. A bad datagram is
// reported through its error callback, and the error (a fixed text with the offsets) is returned:
// the rest of the datagram is not read.
runtime::Error sflow_decode(std::span<const uint8_t> msg, SFlowCallbacks& cb);

// Decodes the sampled packet header s.header / s.headerLen (protocol s.headerProtocol) into the
// packet fields of s. Every access is checked against the header length. Exposed for tests and
// the fuzz target; a non-IP warning shows a dump of dumpBytes.
void sflow_decode_header(SFSample& s, SFlowCallbacks& cb, std::span<const uint8_t> dumpBytes);

// The tag text of a tag or sample type: its enterprise (upper 20 bits) and format (lower 12) in
// decimal, joined by ":" (1016 is "0:1016").
std::string sflow_tag_text(uint32_t tag);

// The dump text of bytes: two upper-case hex digits per byte joined by "-", "<*>-" before the
// byte at marker (when marker > 0), cut once the text reaches 5991 characters.
size_t sflow_hex_dump(std::span<const uint8_t> bytes, size_t marker, char* out, size_t cap);

}  // namespace flx::sflow
