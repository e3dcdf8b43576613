#include "flow/netflowv5.h"

#include <atomic>

#include "flow/dscp.h"
#include "runtime/format.h"

namespace flx::flow {

using runtime::Level;

namespace {

uint32_t hostOrder(const netflow::IPv4& a) {
  return (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
}

// The line on an unlikely sampling interval is written once in the life of the process.
std::atomic<bool> loggedHeaderError{false};

}  // namespace

V5::V5(runtime::Logger& log, std::string clientId, std::shared_ptr<const CustomColumn> customCols,
       V5Options opts)
    : clientId_(std::move(clientId)),
      customCols_(std::move(customCols)),
      sink_(opts.sink ? std::move(opts.sink) : LoggerSink(log)),
      unknownCustom_("Netflow5UnknownCustoms", clientId_, Level::Error, &sink_, opts.registry),
      zeroRates_("Netflow5ZeroSampleRates", clientId_, Level::Error, &sink_, opts.registry),
      shortPackets_("Netflow5ShortDatagrams", clientId_, Level::Error, &sink_, opts.registry),
      badPackets_("Netflow5BadDatagrams", clientId_, Level::Error, &sink_, opts.registry) {
  if (customCols_) {
    auto [id, found] = customCols_->LookupColumn("dscp");
    dscpColumn_ = id;
    dscpFound_ = found;
  }
}

runtime::Result<std::unique_ptr<V5>> NewV5(runtime::Logger& log, std::string clientId,
                                           std::shared_ptr<const CustomColumn> customCols,
                                           V5Options opts) {
  return std::make_unique<V5>(log, std::move(clientId), std::move(customCols), std::move(opts));
}

DecodeResult V5::Decode(std::span<const uint8_t> datagram, ClientFlowControl*) {
  flxs_.clear();
  DecodeResult res;
  res.ok = check(datagram);
  // A checked datagram holds its records whole: the decoder reads them all. Should it ever not,
  // the datagram is counted as bad, never lost silently.
  if (res.ok) {
    if (runtime::Error e = packet_.Unmarshal(datagram)) {
      badPackets_.Hit(
          [&] { return runtime::Sprintf("v5 datagram refused by the decoder: %v", e); });
      res.ok = false;
    }
  }
  if (res.ok) {
    flxs_.reserve(V5_MAX_FLOWS);
    for (const auto& rec : packet_.Records) sample(rec, packet_.Header.SamplingInterval);
    res.records = std::move(flxs_);
  }
  flxs_ = {};
  unknownCustom_.Flush();
  zeroRates_.Flush();
  shortPackets_.Flush();
  badPackets_.Flush();
  return res;
}

// A bad datagram is logged once and counted on every occurrence: any sender could otherwise
// fill the log.
bool V5::check(std::span<const uint8_t> d) {
  if (d.size() < 4) {
    shortPackets_.Hit([&] {
      return runtime::Sprintf("v5 datagram of %d bytes is too short for a header", d.size());
    });
    return false;
  }
  uint16_t version = uint16_t((d[0] << 8) | d[1]);
  if (version != 5) {
    badPackets_.Hit([&] { return runtime::Sprintf("invalid version field: %d", version); });
    return false;
  }
  uint16_t n = uint16_t((d[2] << 8) | d[3]);
  if (n == 0 || n > V5_MAX_FLOWS) {
    badPackets_.Hit([&] { return runtime::Sprintf("INVALID # flows: %d", n); });
    return false;
  }
  size_t want =
      netflow::netflow5::PacketHeader::Len + netflow::netflow5::FlowRecord::Len * size_t(n);
  if (d.size() != want) {
    badPackets_.Hit([&] {
      return runtime::Sprintf(
          "flow count does not match packet length:  %d flows should occupy %d bytes, but packet "
          "has %d",
          n, int32_t(want), int32_t(d.size() > INT32_MAX ? INT32_MAX : d.size()));
    });
    return false;
  }
  return true;
}

void V5::sample(const netflow::netflow5::FlowRecord& rec, uint16_t sampleRateBase) {
  record::Record r = record::NewFLX();
  uint32_t mode = sampleRateBase >> 14;
  uint32_t rate = sampleRateBase & 0x3FFF;
  if (rate == 0) {
    zeroRates_.Hit([&] {
      return runtime::Sprintf("zero-valued sample rate %d (mode %d, rate %d)", sampleRateBase, mode,
                              0);
    });
    rate = mode == 0 ? 1 : 0;
  }
  if (mode == 0 && rate > 1 && !loggedHeaderError.exchange(true)) {
    if (sink_) {
      sink_(Level::Info, runtime::LOG_PREFIX,
            runtime::Sprintf("Unlikely v5 sampling-rate value: 0x%4.4x, %d %d", sampleRateBase,
                             mode, rate));
    }
  }
  setV5ToFLX(r, rec, rate);
  flxs_.push_back(std::move(r));
}

void V5::setV5ToFLX(record::FLX& r, const netflow::netflow5::FlowRecord& rec, uint32_t rate) {
  const uint32_t src = hostOrder(rec.SrcAddr), dst = hostOrder(rec.DstAddr);
  r.SetProtocol(rec.Protocol);
  r.SetTos(rec.ToS);
  r.SetTcpFlags(rec.TCPFlags);
  r.SetIpv4SrcAddr(src);
  r.SetIpv4DstAddr(dst);
  r.SetL4SrcPort(rec.SrcPort);
  r.SetL4DstPort(rec.DstPort);
  r.SetInBytes(rec.Bytes);
  r.SetInPkts(rec.Packets);
  r.SetInputPort(rec.Input);
  r.SetOutputPort(rec.Output);
  r.SetIpv4NextHop(hostOrder(rec.NextHop));
  r.SetSrcAs(rec.SrcAS);
  r.SetDstAs(rec.DstAS);
  r.SetSampleRate(rate);
  if (rec.SrcMask <= 32) {
    r.SetSrcRoutePrefix(src & PrefixMask4(rec.SrcMask));
    r.SetSrcRouteLength(rec.SrcMask);
  }
  if (rec.DstMask <= 32) {
    r.SetDstRoutePrefix(dst & PrefixMask4(rec.DstMask));
    r.SetDstRouteLength(rec.DstMask);
  }
  uint32_t dscp = TosToDscp(rec.ToS).value_or(0);
  if (dscp == 0 && !customCols_) return;
  if (!dscpFound_) {
    // Without a "dscp" column there is nothing to send: a custom entry with column id 0 would
    // reach the servers as garbage, so the record gets no custom list.
    unknownCustom_.Hit([] { return std::string("missing custom column dscp"); });
    return;
  }
  record::Custom_List list = record::NewCustomList(r.Seg(), 1);
  record::Custom c = list.At(0);
  c.SetId(dscpColumn_);
  c.Value().SetUint32Val(dscp);
  r.SetCustom(list);
}

}  // namespace flx::flow
