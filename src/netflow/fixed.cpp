#include "netflow/fixed.h"

#include <atomic>
#include <ctime>

#include "netflow/read.h"
#include "netflow/text.h"
#include "runtime/format.h"

namespace flx::netflow {

using runtime::Error;

namespace {

// Reads fields in wire order; the first failure sticks.
struct Fields {
  read::Stream s;
  Error err;
  template <typename T>
  void operator()(T& v) {
    if (err) return;
    uint64_t x = 0;
    err = s.BigEndian(sizeof(T), &x);
    v = static_cast<T>(x);
  }
  void operator()(IPv4& a) {
    uint32_t v = 0;
    (*this)(v);
    a = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
};

Error readBase(Fields& f, FixedHeaderBase& h) {
  f(h.Version);
  f(h.Count);
  if (f.err) return f.err;
  if (h.Count == 0 || h.Count > 32)
    return runtime::Errorf("protocol error: %d flows out of bounds", h.Count);
  uint32_t up = 0;
  uint64_t t = 0;
  f(up);
  f(t);
  h.SysUptimeNanos = int64_t(up) * 1000000;
  uint64_t sec = t >> 32, nsec = t & 0xffffffff;
  h.UnixSec = int64_t(sec + nsec / 1000000000);
  h.UnixNsec = int64_t(nsec % 1000000000);
  return f.err;
}

void readCommon(Fields& f, FixedRecordBase& r) {
  f(r.SrcAddr);
  f(r.DstAddr);
  f(r.NextHop);
  f(r.Input);
  f(r.Output);
  f(r.Packets);
  f(r.Bytes);
  f(r.First);
  f(r.Last);
  f(r.SrcPort);
  f(r.DstPort);
}

void readRouted(Fields& f, RoutedRecordBase& r) {
  readCommon(f, r);
  f(r.Pad1);
  f(r.TCPFlags);
  f(r.Protocol);
  f(r.ToS);
  f(r.SrcAS);
  f(r.DstAS);
  f(r.SrcMask);
  f(r.DstMask);
}

// The headers and records of each version, after what they share.
Error readHeader(Fields& f, netflow1::PacketHeader& h) {
  if (auto e = readBase(f, h)) return e;
  // The header line is written for the first v1 datagram of the process only: an exporter of
  // v1 must not write a line per datagram (the adaptors count such datagrams).
  static std::atomic<bool> headerWritten{false};
  if (!headerWritten.exchange(true, std::memory_order_relaxed)) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char ts[32];
    strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tm);
    text::RawStderr(std::string(ts) + netflow1::String(h) + "\n");
  }
  return {};
}
Error readHeader(Fields& f, netflow5::PacketHeader& h) {
  if (auto e = readBase(f, h)) return e;
  f(h.FlowSequence);
  f(h.EngineType);
  f(h.EngineID);
  f(h.SamplingInterval);
  return f.err;
}
Error readHeader(Fields& f, netflow7::PacketHeader& h) {
  if (auto e = readBase(f, h)) return e;
  f(h.FlowSequence);
  f(h.Reserved);
  return f.err;
}

void readRecord(Fields& f, netflow1::FlowRecord& r) {
  readCommon(f, r);
  f(r.Pad1);
  f(r.Protocol);
  f(r.ToS);
  f(r.Flags);
  f(r.Pad2);
  f(r.Pad3);
  f(r.Reserved);
}
void readRecord(Fields& f, netflow5::FlowRecord& r) {
  readRouted(f, r);
  f(r.Pad2);
}
void readRecord(Fields& f, netflow6::FlowRecord& r) {
  readRecord(f, static_cast<netflow5::FlowRecord&>(r));
  f(r.Pad3);
}
void readRecord(Fields& f, netflow7::FlowRecord& r) {
  readRouted(f, r);
  f(r.Flags);
  f(r.RouterSC);
}

std::string addr(const IPv4& a) { return runtime::Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

std::string baseText(const FixedHeaderBase& h) {
  return runtime::Sprintf("v=%d, count=%d, uptime=%s, time=%s", h.Version, h.Count,
                          runtime::GoDuration(h.SysUptimeNanos),
                          text::GoTime(h.UnixSec, h.UnixNsec));
}

template <typename R>
std::string recordText(const R& r) {
  return runtime::Sprintf("%s:%d -> %s:%d", addr(r.SrcAddr), r.SrcPort, addr(r.DstAddr), r.DstPort);
}

}  // namespace

template <typename H, typename R>
Error FixedPacket<H, R>::Unmarshal(std::span<const uint8_t> d) {
  Fields f{read::Stream(d), {}};
  if (auto e = readHeader(f, Header)) return e;
  Records.assign(Header.Count, {});
  for (auto& r : Records) {
    readRecord(f, r);
    if (f.err) return f.err;
  }
  return {};
}

template struct FixedPacket<netflow1::PacketHeader, netflow1::FlowRecord>;
template struct FixedPacket<netflow5::PacketHeader, netflow5::FlowRecord>;
template struct FixedPacket<netflow6::PacketHeader, netflow6::FlowRecord>;
template struct FixedPacket<netflow7::PacketHeader, netflow7::FlowRecord>;

namespace netflow1 {
std::string String(const PacketHeader& h) { return baseText(h); }
std::string String(const FlowRecord& r) { return recordText(r); }
}  // namespace netflow1

namespace netflow5 {
std::string String(const PacketHeader& h) {
  return baseText(h) + runtime::Sprintf(", seq=%d, type=%d, id=%d, interval=%d", h.FlowSequence,
                                        h.EngineType, h.EngineID, h.SamplingInterval);
}
std::string String(const FlowRecord& r) { return recordText(r); }
}  // namespace netflow5

namespace netflow6 {
std::string String(const PacketHeader& h) { return netflow5::String(h); }
std::string String(const FlowRecord& r) { return recordText(r); }
}  // namespace netflow6

namespace netflow7 {
std::string String(const PacketHeader& h) {
  return baseText(h) + runtime::Sprintf(", seq=%d", h.FlowSequence);
}
std::string String(const FlowRecord& r) { return recordText(r); }
}  // namespace netflow7

}  // namespace flx::netflow
