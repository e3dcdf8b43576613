#include "encode.h"

#include <algorithm>
#include <utility>

namespace flx::flowgen {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void put8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// NetFlow v9 field types (IPFIX shares the numbers below 128).
enum : uint16_t {
  IN_BYTES = 1,
  IN_PKTS = 2,
  PROTOCOL = 4,
  SRC_TOS = 5,
  TCP_FLAGS = 6,
  L4_SRC_PORT = 7,
  IPV4_SRC_ADDR = 8,
  SRC_MASK = 9,
  INPUT_SNMP = 10,
  L4_DST_PORT = 11,
  IPV4_DST_ADDR = 12,
  DST_MASK = 13,
  OUTPUT_SNMP = 14,
  IPV4_NEXT_HOP = 15,
  SRC_AS = 16,
  DST_AS = 17,
  LAST_SWITCHED = 21,
  FIRST_SWITCHED = 22,
};

const std::vector<TemplateField> FIELDS = {
    {IN_BYTES, 8},      {IN_PKTS, 8},        {PROTOCOL, 1},      {SRC_TOS, 1},
    {TCP_FLAGS, 1},     {L4_SRC_PORT, 2},    {IPV4_SRC_ADDR, 4}, {SRC_MASK, 1},
    {INPUT_SNMP, 4},    {L4_DST_PORT, 2},    {IPV4_DST_ADDR, 4}, {DST_MASK, 1},
    {OUTPUT_SNMP, 4},   {IPV4_NEXT_HOP, 4},  {SRC_AS, 4},        {DST_AS, 4},
    {LAST_SWITCHED, 4}, {FIRST_SWITCHED, 4},
};

size_t recordSize() {
  size_t n = 0;
  for (const auto& f : FIELDS) n += f.length;
  return n;
}

void putField(std::vector<uint8_t>& b, const Flow& f, uint16_t id) {
  switch (id) {
    case IN_BYTES:
      put64(b, f.bytes);
      break;
    case IN_PKTS:
      put64(b, f.packets);
      break;
    case PROTOCOL:
      put8(b, f.protocol);
      break;
    case SRC_TOS:
      put8(b, f.tos);
      break;
    case TCP_FLAGS:
      put8(b, f.tcpFlags);
      break;
    case L4_SRC_PORT:
      put16(b, f.srcPort);
      break;
    case IPV4_SRC_ADDR:
      put32(b, f.srcAddr);
      break;
    case SRC_MASK:
      put8(b, f.srcMask);
      break;
    case INPUT_SNMP:
      put32(b, f.input);
      break;
    case L4_DST_PORT:
      put16(b, f.dstPort);
      break;
    case IPV4_DST_ADDR:
      put32(b, f.dstAddr);
      break;
    case DST_MASK:
      put8(b, f.dstMask);
      break;
    case OUTPUT_SNMP:
      put32(b, f.output);
      break;
    case IPV4_NEXT_HOP:
      put32(b, f.nextHop);
      break;
    case SRC_AS:
      put32(b, f.srcAS);
      break;
    case DST_AS:
      put32(b, f.dstAS);
      break;
    case LAST_SWITCHED:
      put32(b, f.lastMs);
      break;
    case FIRST_SWITCHED:
      put32(b, f.firstMs);
      break;
  }
}

}  // namespace

bool ParseProtocol(std::string_view text, Protocol* out) {
  if (text == "v5" || text == "5") {
    *out = Protocol::V5;
  } else if (text == "v9" || text == "9") {
    *out = Protocol::V9;
  } else if (text == "ipfix" || text == "10") {
    *out = Protocol::Ipfix;
  } else if (text == "sflow") {
    *out = Protocol::SFlow;
  } else {
    return false;
  }
  return true;
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::V5:
      return "v5";
    case Protocol::V9:
      return "v9";
    case Protocol::Ipfix:
      return "ipfix";
    case Protocol::SFlow:
      return "sflow";
  }
  return "?";
}

Flow MakeFlow(uint64_t seed, uint64_t index, uint32_t uptimeMs) {
  uint64_t a = mix(seed ^ (index * 0x2545f4914f6cdd1dULL));
  uint64_t b = mix(a);
  uint64_t c = mix(b);
  Flow f;
  // Sources in 10.0.0.0/8, destinations in 172.16.0.0/12, next hops in 192.168.0.0/16.
  f.srcAddr = 0x0a000000u | uint32_t(a & 0x00ffffffu);
  f.dstAddr = 0xac100000u | uint32_t((a >> 24) & 0x000fffffu);
  f.nextHop = 0xc0a80000u | uint32_t((a >> 44) & 0xffffu);
  static constexpr uint8_t PROTOS[] = {6, 6, 6, 17, 17, 1};
  f.protocol = PROTOS[(b >> 0) % 6];
  static constexpr uint16_t PORTS[] = {80, 443, 53, 22, 123, 8080, 3306, 25};
  f.srcPort = uint16_t(1024 + (b >> 8) % 64000);
  f.dstPort = PORTS[(b >> 24) % 8];
  if (f.protocol == 1) f.srcPort = f.dstPort = 0;
  f.tos = uint8_t(((b >> 32) % 8) << 5);
  f.tcpFlags = f.protocol == 6 ? uint8_t(0x10 | ((b >> 40) & 0x0f)) : 0;
  f.srcMask = uint8_t(8 + (b >> 44) % 25);
  f.dstMask = uint8_t(8 + (b >> 50) % 25);
  f.input = uint16_t(1 + c % 48);
  f.output = uint16_t(1 + (c >> 8) % 48);
  f.srcAS = uint32_t(64512 + (c >> 16) % 1000);
  f.dstAS = uint32_t(64512 + (c >> 26) % 1000);
  f.packets = 1 + (c >> 36) % 1000;
  f.bytes = f.packets * (40 + (c >> 46) % 1460);
  uint32_t dur = uint32_t((c >> 20) % 60000);
  f.lastMs = uptimeMs;
  f.firstMs = uptimeMs > dur ? uptimeMs - dur : 0;
  return f;
}

namespace {

constexpr size_t ETH_BYTES = 14, TAG_BYTES = 4, IP_BYTES = 20, TCP_BYTES = 20, UDP_BYTES = 8,
                 FCS_BYTES = 4;

// The largest sample: expanded, tagged TCP header, switch record.
constexpr size_t MAX_SAMPLE_BYTES =
    wire::FLOW_SAMPLE_EXPANDED_BYTES +
    wire::headerRecordBytes(ETH_BYTES + TAG_BYTES + IP_BYTES + TCP_BYTES) +
    wire::SWITCH_RECORD_BYTES;
constexpr size_t SFLOW_MAX_SAMPLES = (4096 - wire::DATAGRAM_HEADER_V4_BYTES) / MAX_SAMPLE_BYTES;

size_t headerBytes(const Sample& s) {
  return ETH_BYTES + (s.vlan ? TAG_BYTES : 0) + IP_BYTES +
         (s.flow.protocol == 6 ? TCP_BYTES : UDP_BYTES);
}

}  // namespace

Sample MakeSample(uint64_t seed, uint64_t index) {
  Sample s;
  s.flow = MakeFlow(seed, index, 0);
  Flow& f = s.flow;
  uint64_t h = mix(mix(seed + 0x5851f42d4c957f2dULL) ^ index);
  if (f.protocol == 1) {
    f.protocol = 17;
    f.srcPort = uint16_t(1024 + h % 64000);
    f.dstPort = 53;
  }
  if (f.protocol != 6) f.tcpFlags = 0;
  f.firstMs = f.lastMs = 0;
  // Locally administered MACs that carry the addresses, so every host has its own.
  s.srcMac[0] = 0x02, s.srcMac[1] = 0x00;
  s.dstMac[0] = 0x02, s.dstMac[1] = 0x01;
  for (int i = 0; i < 4; i++) {
    s.srcMac[2 + i] = uint8_t(f.srcAddr >> (24 - 8 * i));
    s.dstMac[2 + i] = uint8_t(f.dstAddr >> (24 - 8 * i));
  }
  if (h & 1) {
    s.vlan = uint16_t(1 + (h >> 1) % 4094);
    s.priority = uint8_t((h >> 13) & 7);
  }
  s.switchRecord = (h >> 16) % 3 == 0;
  if (s.switchRecord) {
    s.srcVlan = s.vlan ? s.vlan : uint16_t(1 + (h >> 20) % 4094);
    s.dstVlan = uint16_t(1 + (h >> 32) % 4094);
  }
  size_t headers = headerBytes(s);
  // Frames of 64 bytes (the Ethernet minimum, so no padding) up to about 1460.
  size_t payload = (headers + FCS_BYTES < 64 ? 64 - headers - FCS_BYTES : 0) + (h >> 44) % 1400;
  s.frameLength = uint32_t(headers + payload + FCS_BYTES);
  f.packets = 1;
  f.bytes = s.frameLength;
  return s;
}

void AppendSampledHeader(std::vector<uint8_t>& out, const Sample& s) {
  const Flow& f = s.flow;
  const size_t l2 = ETH_BYTES + (s.vlan ? TAG_BYTES : 0);
  const size_t l4 = f.protocol == 6 ? TCP_BYTES : UDP_BYTES;
  // The IP packet is the frame less its link header and FCS.
  const size_t ipLen = std::max(s.frameLength - FCS_BYTES - l2, IP_BYTES + l4);
  if (s.vlan) {
    wire::PutEthernet(out, s.dstMac, s.srcMac, 0x8100);
    wire::PutVlanTag(out, s.priority, s.vlan, 0x0800);
  } else {
    wire::PutEthernet(out, s.dstMac, s.srcMac, 0x0800);
  }
  const uint16_t dontFragment = 0x4000;
  wire::PutIPv4(out, f.protocol, f.srcAddr, f.dstAddr, f.tos, uint16_t(ipLen), dontFragment, 5,
                true);
  if (f.protocol == 6) {
    wire::PutTCP(out, f.srcPort, f.dstPort, f.tcpFlags, f.srcAddr ^ f.dstAddr, 64240);
  } else {
    wire::PutUDP(out, f.srcPort, f.dstPort, uint16_t(ipLen - IP_BYTES));
  }
}

size_t MaxFlowsPerDatagram(Protocol p) {
  if (p == Protocol::V5) return 30;
  if (p == Protocol::SFlow) return SFLOW_MAX_SAMPLES;
  // Header, template set and data set header leave 1400 bytes of records under a 1500 MTU.
  return 1400 / recordSize();
}

const std::vector<TemplateField>& TemplateFields(Protocol) { return FIELDS; }

size_t Encoder::Build(std::vector<uint8_t>& out, uint64_t first, size_t count, bool withTemplate,
                      uint32_t uptimeMs) {
  out.clear();
  count = std::min(count, MaxFlowsPerDatagram(proto_));
  switch (proto_) {
    case Protocol::V5:
      buildV5(out, first, count, uptimeMs);
      return count;
    case Protocol::SFlow:
      return buildSflow(out, first, count, uptimeMs);
    case Protocol::V9:
    case Protocol::Ipfix:
      break;
  }
  buildTemplated(out, first, count, withTemplate, uptimeMs);
  return count;
}

size_t Encoder::buildSflow(std::vector<uint8_t>& out, uint64_t first, size_t count,
                           uint32_t uptimeMs) {
  // Write in out's own storage, through the reusable writer.
  std::swap(xdr_.b, out);
  xdr_.clear();
  wire::PutDatagramHeader(xdr_, SFLOW_AGENT, sourceID_, sequence_ + 1, uptimeMs, 0);
  size_t n = 0;
  for (; n < count; n++) {
    Sample s = MakeSample(seed_, first + n);
    frame_.clear();
    AppendSampledHeader(frame_, s);
    size_t bytes = (sflowExpanded_ ? wire::FLOW_SAMPLE_EXPANDED_BYTES : wire::FLOW_SAMPLE_BYTES) +
                   wire::headerRecordBytes(frame_.size()) +
                   (s.switchRecord ? wire::SWITCH_RECORD_BYTES : 0);
    if (n > 0 && xdr_.b.size() + bytes > budget_) break;
    wire::FlowSampleFields f;
    f.sequence = ++sampleSequence_;
    f.sourceType = 0;  // one sampler, on interface 1
    f.sourceIndex = 1;
    f.rate = sflowRate_;
    f.pool = sampleSequence_ * sflowRate_;
    f.input = s.flow.input;
    f.output = s.flow.output;
    wire::OpenFlowSample(xdr_, sflowExpanded_, f, s.switchRecord ? 2 : 1);
    wire::PutHeaderRecord(xdr_, wire::HEADER_ETHERNET, s.frameLength, 4, frame_);
    if (s.switchRecord) wire::PutSwitchRecord(xdr_, s.srcVlan, s.priority, s.dstVlan, 0);
    xdr_.close();
  }
  // The sample count is the header's last word.
  const size_t at = wire::DATAGRAM_HEADER_V4_BYTES - 4;
  for (int i = 0; i < 4; i++) xdr_.b[at + size_t(i)] = uint8_t(uint32_t(n) >> (24 - 8 * i));
  sequence_++;
  std::swap(xdr_.b, out);
  return n;
}

void Encoder::buildV5(std::vector<uint8_t>& out, uint64_t first, size_t count, uint32_t uptimeMs) {
  put16(out, 5);
  put16(out, uint16_t(count));
  put32(out, uptimeMs);
  put32(out, exportSecs_ + uptimeMs / 1000);
  put32(out, (uptimeMs % 1000) * 1000000u);
  put32(out, sequence_);
  put8(out, 0);                          // engine type
  put8(out, uint8_t(sourceID_ & 0xff));  // engine id
  put16(out, 0);                         // sampling
  for (size_t i = 0; i < count; i++) {
    Flow f = MakeFlow(seed_, first + i, uptimeMs);
    put32(out, f.srcAddr);
    put32(out, f.dstAddr);
    put32(out, f.nextHop);
    put16(out, f.input);
    put16(out, f.output);
    put32(out, uint32_t(f.packets));
    put32(out, uint32_t(f.bytes));
    put32(out, f.firstMs);
    put32(out, f.lastMs);
    put16(out, f.srcPort);
    put16(out, f.dstPort);
    put8(out, 0);
    put8(out, f.tcpFlags);
    put8(out, f.protocol);
    put8(out, f.tos);
    put16(out, uint16_t(f.srcAS));
    put16(out, uint16_t(f.dstAS));
    put8(out, f.srcMask);
    put8(out, f.dstMask);
    put16(out, 0);
  }
  sequence_ += uint32_t(count);
}

void Encoder::buildTemplated(std::vector<uint8_t>& out, uint64_t first, size_t count,
                             bool withTemplate, uint32_t uptimeMs) {
  const bool v9 = proto_ == Protocol::V9;
  const uint32_t secs = exportSecs_ + uptimeMs / 1000;
  if (v9) {
    put16(out, 9);
    put16(out, uint16_t(count + (withTemplate ? 1 : 0)));  // records of every flowset
    put32(out, uptimeMs);
    put32(out, secs);
    put32(out, sequence_);
    put32(out, sourceID_);
  } else {
    put16(out, 10);
    put16(out, 0);  // length, set below
    put32(out, secs);
    put32(out, sequence_);
    put32(out, sourceID_);
  }
  if (withTemplate) {
    size_t at = out.size();
    put16(out, v9 ? 0 : 2);
    put16(out, 0);
    put16(out, TEMPLATE_ID);
    put16(out, uint16_t(FIELDS.size()));
    for (const auto& f : FIELDS) {
      put16(out, f.id);
      put16(out, f.length);
    }
    set16(out, at + 2, uint16_t(out.size() - at));
  }
  if (count > 0) {
    size_t at = out.size();
    put16(out, TEMPLATE_ID);
    put16(out, 0);
    for (size_t i = 0; i < count; i++) {
      Flow f = MakeFlow(seed_, first + i, uptimeMs);
      for (const auto& tf : FIELDS) putField(out, f, tf.id);
    }
    while ((out.size() - at) % 4 != 0) out.push_back(0);
    set16(out, at + 2, uint16_t(out.size() - at));
  }
  if (v9) {
    sequence_++;
  } else {
    set16(out, 2, uint16_t(out.size()));
    sequence_ += uint32_t(count);
  }
}

}  // namespace flx::flowgen
