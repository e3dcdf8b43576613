// Building NetFlow v5, v9 and IPFIX export datagrams from synthetic flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace flx::flowgen {

enum class Protocol : uint8_t { V5, V9, Ipfix };

// Parses "v5", "v9" or "ipfix"; false for anything else.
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

// The most flows one datagram may carry (v5's header limit; v9 and IPFIX stay under 1500 bytes).
size_t MaxFlowsPerDatagram(Protocol p);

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

  // Appends one datagram to out (cleared first) carrying the flows [first, first+count) and,
  // with withTemplate, the template set before them (v9 and IPFIX only). uptimeMs is the
  // exporter's uptime at sending. count is capped at MaxFlowsPerDatagram.
  void Build(std::vector<uint8_t>& out, uint64_t first, size_t count, bool withTemplate,
             uint32_t uptimeMs);

  Protocol protocol() const { return proto_; }

 private:
  void buildV5(std::vector<uint8_t>& out, uint64_t first, size_t count, uint32_t uptimeMs);
  void buildTemplated(std::vector<uint8_t>& out, uint64_t first, size_t count, bool withTemplate,
                      uint32_t uptimeMs);

  Protocol proto_;
  uint32_t sourceID_;
  uint64_t seed_;
  uint32_t exportSecs_;
  uint32_t sequence_ = 0;  // v5 and IPFIX: flows sent before; v9: datagrams sent before
};

}  // namespace flx::flowgen
