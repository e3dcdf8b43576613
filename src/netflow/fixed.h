// NetFlow v1, v5, v6 and v7: a header and Count records of one fixed layout, no templates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace flx::netflow {

using IPv4 = std::array<uint8_t, 4>;

// Common header part; the per-version fields follow in the derived headers.
struct FixedHeaderBase {
  uint16_t Version = 0;
  uint16_t Count = 0;
  int64_t SysUptimeNanos = 0;  // the wire's milliseconds as a duration
  int64_t UnixSec = 0;         // export time; nanoseconds of a second or more carried
  int64_t UnixNsec = 0;
};

// The record fields every version has, in wire order up to the ports.
struct FixedRecordBase {
  IPv4 SrcAddr{}, DstAddr{}, NextHop{};
  uint16_t Input = 0, Output = 0;
  uint32_t Packets = 0, Bytes = 0, First = 0, Last = 0;
  uint16_t SrcPort = 0, DstPort = 0;
  int SampleInterval() const { return 1; }
};

// What v5, v6 and v7 records add after the ports.
struct RoutedRecordBase : FixedRecordBase {
  uint8_t Pad1 = 0, TCPFlags = 0, Protocol = 0, ToS = 0;
  uint16_t SrcAS = 0, DstAS = 0;
  uint8_t SrcMask = 0, DstMask = 0;
};

// A packet of one version: its header and Count records, read in wire order. Instantiated (in
// fixed.cpp) for the four versions below.
template <typename H, typename R>
struct FixedPacket {
  H Header;
  std::vector<R> Records;
  runtime::Error Unmarshal(std::span<const uint8_t> datagram);
};

namespace netflow1 {
struct PacketHeader : FixedHeaderBase {
  static constexpr size_t Len = 16;
};
struct FlowRecord : FixedRecordBase {
  static constexpr size_t Len = 48;
  uint16_t Pad1 = 0;
  uint8_t Protocol = 0, ToS = 0, Flags = 0, Pad2 = 0;
  uint16_t Pad3 = 0;
  uint32_t Reserved = 0;
};
using Packet = FixedPacket<PacketHeader, FlowRecord>;
std::string String(const PacketHeader& h);
std::string String(const FlowRecord& r);
}  // namespace netflow1

namespace netflow5 {
struct PacketHeader : FixedHeaderBase {
  static constexpr size_t Len = 24;
  uint32_t FlowSequence = 0;
  uint8_t EngineType = 0, EngineID = 0;
  uint16_t SamplingInterval = 0;
};
struct FlowRecord : RoutedRecordBase {
  static constexpr size_t Len = 48;
  uint16_t Pad2 = 0;
};
using Packet = FixedPacket<PacketHeader, FlowRecord>;
std::string String(const PacketHeader& h);
std::string String(const FlowRecord& r);
}  // namespace netflow5

namespace netflow6 {
using PacketHeader = netflow5::PacketHeader;
struct FlowRecord : netflow5::FlowRecord {
  static constexpr size_t Len = 52;
  uint32_t Pad3 = 0;
};
using Packet = FixedPacket<PacketHeader, FlowRecord>;
std::string String(const PacketHeader& h);
std::string String(const FlowRecord& r);
}  // namespace netflow6

namespace netflow7 {
struct PacketHeader : FixedHeaderBase {
  static constexpr size_t Len = 24;
  uint32_t FlowSequence = 0;
  uint32_t Reserved = 0;
};
struct FlowRecord : RoutedRecordBase {
  static constexpr size_t Len = 52;
  uint16_t Flags = 0;
  IPv4 RouterSC{};
};
using Packet = FixedPacket<PacketHeader, FlowRecord>;
std::string String(const PacketHeader& h);
std::string String(const FlowRecord& r);
}  // namespace netflow7

extern template struct FixedPacket<netflow1::PacketHeader, netflow1::FlowRecord>;
extern template struct FixedPacket<netflow5::PacketHeader, netflow5::FlowRecord>;
extern template struct FixedPacket<netflow6::PacketHeader, netflow6::FlowRecord>;
extern template struct FixedPacket<netflow7::PacketHeader, netflow7::FlowRecord>;

}  // namespace flx::netflow
