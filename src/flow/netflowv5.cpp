#include "flow/netflowv5.h"

#include <atomic>

#include "flow/dscp.h"
#include "runtime/format.h"

namespace flx::flow {

using runtime::Level;

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t prefixMask(uint32_t len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

// The line on an unlikely sampling interval is written once in the life of the process.
std::atomic<bool> loggedHeaderError{false};

}  // namespace

void V5Decode(std::span<const uint8_t> d, V5Callbacks& cb) {
  if (d.size() < 4) {
    cb.BadPacket1("datagram too short for a header: %d bytes\n", int32_t(d.size()));
    return;
  }
  const uint8_t* p = d.data();
  uint16_t version = be16(p);
  if (version != 5) {
    cb.BadPacket1("invalid version field: %d\n", version);
    return;
  }
  uint16_t n = be16(p + 2);
  if (n == 0 || n > V5_MAX_FLOWS) {
    cb.BadPacket1("INVALID # flows: %d\n", n);
    return;
  }
  size_t want = V5_HEADER_LEN + V5_RECORD_LEN * n;
  if (d.size() != want) {
    cb.BadPacket3(
        "flow count does not match packet length:  %d flows should occupy %d bytes, but packet "
        "has %d",
        n, int32_t(want), int32_t(d.size() > INT32_MAX ? INT32_MAX : d.size()));
    return;
  }
  uint16_t samp = be16(p + 22);
  for (uint16_t i = 0; i < n; i++) {
    const uint8_t* r = p + V5_HEADER_LEN + V5_RECORD_LEN * i;
    FtrecV5 f;
    f.srcaddr = be32(r);
    f.dstaddr = be32(r + 4);
    f.nexthop = be32(r + 8);
    f.input = be16(r + 12);
    f.output = be16(r + 14);
    f.pkts = be32(r + 16);
    f.octets = be32(r + 20);
    f.first = be32(r + 24);
    f.last = be32(r + 28);
    f.srcport = be16(r + 32);
    f.dstport = be16(r + 34);
    f.tcp_flags = r[37];
    f.prot = r[38];
    f.tos = r[39];
    f.srcas = be16(r + 40);
    f.dstas = be16(r + 42);
    f.src_mask = r[44];
    f.dst_mask = r[45];
    cb.Sample(f, samp);
  }
}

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
  decodeOK_ = true;
  if (datagram.size() < 4) {
    decodeOK_ = false;
    shortPackets_.Hit([&] {
      return runtime::Sprintf("v5 datagram of %d bytes is too short for a header", datagram.size());
    });
  } else {
    flxs_.reserve(V5_MAX_FLOWS);
    V5Decode(datagram, *this);
  }
  DecodeResult res;
  res.ok = decodeOK_;
  if (decodeOK_) res.records = std::move(flxs_);
  flxs_ = {};
  unknownCustom_.Flush();
  zeroRates_.Flush();
  shortPackets_.Flush();
  badPackets_.Flush();
  return res;
}

// A bad datagram is logged once and counted on every occurrence: any sender could otherwise
// fill the log.
void V5::BadPacket1(std::string_view format, int32_t a) {
  decodeOK_ = false;
  badPackets_.Hit([&] {
    std::string s = runtime::Sprintf(format, a);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  });
}

void V5::BadPacket3(std::string_view format, int32_t a, int32_t b, int32_t c) {
  decodeOK_ = false;
  badPackets_.Hit([&] { return runtime::Sprintf(format, a, b, c); });
}

int V5::Sample(const FtrecV5& rec, uint16_t sampleRateBase) {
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
  return 0;
}

void V5::setV5ToFLX(record::FLX& r, const FtrecV5& rec, uint32_t rate) {
  r.SetProtocol(rec.prot);
  r.SetTos(rec.tos);
  r.SetTcpFlags(rec.tcp_flags);
  r.SetIpv4SrcAddr(rec.srcaddr);
  r.SetIpv4DstAddr(rec.dstaddr);
  r.SetL4SrcPort(rec.srcport);
  r.SetL4DstPort(rec.dstport);
  r.SetInBytes(rec.octets);
  r.SetInPkts(rec.pkts);
  r.SetInputPort(rec.input);
  r.SetOutputPort(rec.output);
  r.SetIpv4NextHop(rec.nexthop);
  r.SetSrcAs(rec.srcas);
  r.SetDstAs(rec.dstas);
  r.SetSampleRate(rate);
  if (rec.src_mask <= 32) {
    r.SetSrcRoutePrefix(rec.srcaddr & prefixMask(rec.src_mask));
    r.SetSrcRouteLength(rec.src_mask);
  }
  if (rec.dst_mask <= 32) {
    r.SetDstRoutePrefix(rec.dstaddr & prefixMask(rec.dst_mask));
    r.SetDstRouteLength(rec.dst_mask);
  }
  uint32_t dscp = TosToDscp(rec.tos).value_or(0);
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
