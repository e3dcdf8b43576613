// Building NetFlow v5, v9 and IPFIX export datagrams from synthetic flows, and sFlow v5
// datagrams of flow samples from synthetic sampled packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sflow_wire.h"

namespace flx::flowgen {

enum class Protocol : uint8_t { V5, V9, Ipfix, SFlow };

// Parses "v5", "v9", "ipfix" or "sflow"; false for anything else.
bool ParseProtocol(std::string_view text, Protocol* out);
std::string_view ProtocolName(Protocol p);

// One synthetic flow. Every field is derived from (seed, index), so a run can be checked.
struct Flow {
  uint32_t srcAddr = 0, dstAddr = 0, nextHop = 0;  // host order
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t protocol = 0, tos = 0, tcpFlags = 0, srcMask = 0, dstMask = 0;
  uint16_t input = 0, output = 0;
  uint32_t srcAS = 0, dstAS = 0;
  uint64_t bytes = 0, packets = 0;
  uint32_t firstMs = 0, lastMs = 0;  // uptime in milliseconds
};

Flow MakeFlow(uint64_t seed, uint64_t index, uint32_t uptimeMs);

// One synthetic sampled packet, also derived from (seed, index): the flow's addresses, ports,
// ToS, TCP flags and interfaces (ICMP flows become UDP to port 53), MACs, an 802.1Q tag on about
// half of them, an extended switch record on about a third, and a frame length.
struct Sample {
  Flow flow;
  uint8_t srcMac[6] = {}, dstMac[6] = {};
  uint16_t vlan = 0;  // the frame's 802.1Q VLAN id; 0: untagged
  uint8_t priority = 0;
  bool switchRecord = false;  // an extended switch record follows the header record
  uint16_t srcVlan = 0, dstVlan = 0;
  uint32_t frameLength = 0;  // the whole frame, with its 4-byte FCS
  // The VLANs a decoder reports: the switch record's when there is one, else the tag's.
  uint32_t inVlan() const { return switchRecord ? srcVlan : vlan; }
  uint32_t outVlan() const { return switchRecord ? dstVlan : 0; }
};

Sample MakeSample(uint64_t seed, uint64_t index);

// The sampled header of s (Ethernet, the optional 802.1Q tag, IPv4, TCP or UDP), appended to out.
void AppendSampledHeader(std::vector<uint8_t>& out, const Sample& s);

// The most flows one datagram may carry (v5's header limit; v9 and IPFIX stay under 1500 bytes;
// sFlow's worst case stays under the 4096 bytes a collector reads, and by default a datagram
// takes only as many samples as fit SFLOW_DATAGRAM_BYTES).
size_t MaxFlowsPerDatagram(Protocol p);

inline constexpr size_t SFLOW_DATAGRAM_BYTES = 1400;
inline constexpr uint32_t SFLOW_AGENT = 0x7F000001;  // the agent address every sFlow datagram names

// The fields of the v9 and IPFIX template: (element id, length).
struct TemplateField {
  uint16_t id, length;
};
const std::vector<TemplateField>& TemplateFields(Protocol p);

inline constexpr uint16_t TEMPLATE_ID = 256;

// Builds datagrams of one exporter: its sequence numbers, source id and start time.
class Encoder {
 public:
  Encoder(Protocol p, uint32_t sourceID, uint64_t seed, uint32_t exportSecs)
      : proto_(p), sourceID_(sourceID), seed_(seed), exportSecs_(exportSecs) {}

  // Writes one datagram into out (cleared first) carrying the flows [first, first+n) and,
  // with withTemplate, the template set before them (v9 and IPFIX only), and returns n. uptimeMs
  // is the exporter's uptime at sending. n is count capped at MaxFlowsPerDatagram; for sFlow
  // also at the samples that fit the datagram budget (at least one). For sFlow a flow is a
  // sample of MakeSample(seed, index), and sourceID is the agent's sub-agent id.
  size_t Build(std::vector<uint8_t>& out, uint64_t first, size_t count, bool withTemplate,
               uint32_t uptimeMs);

  // sFlow: the sampling rate every sample announces (at least 1), expanded flow samples
  // (format 3) instead of compact ones, and the byte budget of one datagram.
  void SetSflowRate(uint32_t rate) { sflowRate_ = rate == 0 ? 1 : rate; }
  void SetSflowExpanded(bool expanded) { sflowExpanded_ = expanded; }
  void SetDatagramBudget(size_t bytes) { budget_ = bytes; }

  Protocol protocol() const { return proto_; }

 private:
  void buildV5(std::vector<uint8_t>& out, uint64_t first, size_t count, uint32_t uptimeMs);
  void buildTemplated(std::vector<uint8_t>& out, uint64_t first, size_t count, bool withTemplate,
                      uint32_t uptimeMs);
  size_t buildSflow(std::vector<uint8_t>& out, uint64_t first, size_t count, uint32_t uptimeMs);

  Protocol proto_;
  uint32_t sourceID_;
  uint64_t seed_;
  uint32_t exportSecs_;
  uint32_t sequence_ = 0;  // v5 and IPFIX: flows sent before; v9 and sFlow: datagrams sent before
  uint32_t sflowRate_ = 1;
  bool sflowExpanded_ = false;
  size_t budget_ = SFLOW_DATAGRAM_BYTES;
  uint32_t sampleSequence_ = 0;  // sFlow: flow samples sent before
  wire::Xdr xdr_;                // reused for every sFlow datagram
  std::vector<uint8_t> frame_;   // the sampled header being written
};

}  // namespace flx::flowgen
