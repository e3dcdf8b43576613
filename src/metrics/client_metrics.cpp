#include "metrics/client_metrics.h"

namespace flx::metrics {

std::string ClientMetricName(std::string_view name, std::string_view id) {
  std::string s = "client_";
  s.append(name).append(".").append(ConvertId(id));
  return s;
}

BGPMetrics newBGPMetrics() {
  BGPMetrics b;
  b.BGPTotal = std::make_shared<Gauge>();
  b.BGPVrfTotal = std::make_shared<Gauge>();
  b.BGPSrTotal = std::make_shared<Gauge>();
  b.BGPLookups = NewMeter();
  b.BGPErrors = NewMeter();
  b.BGPBacklog = NewMeter();
  b.BGPNoRoute = NewMeter();
  b.BGPUpdates = NewMeter();
  b.BGPWithdrawals = NewMeter();
  return b;
}

void ClientMetrics::UpdateSample(int64_t orig_rate, int64_t new_rate, int64_t count) {
  OrigSampleRate->Update(orig_rate);
  NewSampleRate->Update(new_rate);
  TotalFlowsOut->Mark(count);
}

std::shared_ptr<ClientMetrics> NewClientMetrics(std::string_view id, Registry* r) {
  auto c = std::make_shared<ClientMetrics>();
  c->Pkts = NewMeter();
  c->Total = NewMeter();
  c->TotalFlowsOut = NewMeter();
  c->RejectedPkts = std::make_shared<DeferredMeter>(ClientMetricName("RejectedPackets", id), r);
  for (auto* g : {&c->RawBacklog, &c->ParsedBacklog, &c->DecodedBacklog, &c->PackerBacklog,
                  &c->HTTPBacklog, &c->SnmpSeen, &c->SnmpIntTotal, &c->SnmpIntChanged, &c->IfcsSeen,
                  &c->STSeen, &c->STIntTotal, &c->STIntChanged})
    *g = std::make_shared<Gauge>();
  c->OrigSampleRate = std::make_shared<Histogram>();
  c->NewSampleRate = std::make_shared<Histogram>();
  c->BGP4 = newBGPMetrics();
  c->BGP6 = newBGPMetrics();
  for (auto* m :
       {&c->TooManyTags, &c->SnmpErrors, &c->SnmpBulkErrors, &c->STErrors, &c->SDMLeaderFlowsOut})
    *m = NewMeter();
  c->SnmpCounterTime = std::make_shared<Timer>();

  // A taken name keeps its first metric; the refusal is of no concern here.
  auto reg = [&](std::string_view name, std::shared_ptr<Metric> m) {
    r->Register(ClientMetricName(name, id), std::move(m));
  };
  reg("Pkts", c->Pkts);
  reg("Total", c->Total);
  reg("DownsampleFPS", c->TotalFlowsOut);
  reg("RawBacklog", c->RawBacklog);
  reg("ParsedBacklog", c->ParsedBacklog);
  reg("DecodedBacklog", c->DecodedBacklog);
  reg("PackerBacklog", c->PackerBacklog);
  reg("HTTPBacklog", c->HTTPBacklog);
  reg("OrigSampleRate", c->OrigSampleRate);
  reg("NewSampleRate", c->NewSampleRate);
  // One address family's BGP metrics under its prefix; the VRF and SR totals only for IPv4.
  auto regBGP = [&](std::string_view prefix, const BGPMetrics& b, bool vrfAndSr) {
    auto name = [&](std::string_view what) { return std::string(prefix).append(what); };
    reg(name("Total"), b.BGPTotal);
    if (vrfAndSr) {
      reg(name("VrfTotal"), b.BGPVrfTotal);
      reg(name("SrTotal"), b.BGPSrTotal);
    }
    reg(name("Lookups"), b.BGPLookups);
    reg(name("Errors"), b.BGPErrors);
    reg(name("Backlog"), b.BGPBacklog);
    reg(name("NoRoute"), b.BGPNoRoute);
    reg(name("Updates"), b.BGPUpdates);
    reg(name("Withdrawals"), b.BGPWithdrawals);
  };
  regBGP("BGP", c->BGP4, true);
  regBGP("BGP6", c->BGP6, false);
  reg("TooManyTags", c->TooManyTags);
  reg("SNMPErrors", c->SnmpErrors);
  reg("SNMPBulkErrors", c->SnmpBulkErrors);
  reg("SNMPSeen", c->SnmpSeen);
  reg("SNMPInterfaceTotal", c->SnmpIntTotal);
  reg("SNMPInterfaceChanged", c->SnmpIntChanged);
  reg("SNMPCounterTime", c->SnmpCounterTime);
  reg("InterfacesSeen", c->IfcsSeen);
  reg("STErrors", c->STErrors);
  reg("STSeen", c->STSeen);
  reg("STInterfaceTotal", c->STIntTotal);
  reg("STInterfaceChanged", c->STIntChanged);
  reg("SDMLeaderFlowsOut", c->SDMLeaderFlowsOut);
  return c;
}

std::shared_ptr<ProxyMetrics> NewProxyMetrics(std::string_view id, Registry* r) {
  auto p = std::make_shared<ProxyMetrics>();
  p->mid = ConvertId(id);
  for (auto* m :
       {&p->Total, &p->Fails, &p->Goods, &p->Unknown, &p->MalformedMACs, &p->MalformedCountries,
        &p->MalformedCIDRs, &p->UdpBuffers, &p->DroppedUdp, &p->DroppedHttp, &p->DroppedUnk})
    *m = NewMeter();
  p->FailQueue = std::make_shared<Gauge>();
  p->UnknownQueue = std::make_shared<Gauge>();
  p->Clients = std::make_shared<Counter>();
  p->SDMNullLeaderEndDate = std::make_shared<Counter>();
  p->SDMBadLeaderStartDate = std::make_shared<Counter>();

  auto reg = [&](std::string_view name, std::shared_ptr<Metric> m) {
    std::string full(name);
    full.append(".").append(p->mid);
    r->Register(full, std::move(m));
  };
  reg("Total", p->Total);
  reg("TotalFail", p->Fails);
  reg("FailQueue", p->FailQueue);
  reg("TotalGood", p->Goods);
  reg("TotalUnknown", p->Unknown);
  reg("UnknownQueue", p->UnknownQueue);
  reg("Clients", p->Clients);
  reg("MalformedMACs", p->MalformedMACs);
  reg("MalformedCountries", p->MalformedCountries);
  reg("MalformedCIDRs", p->MalformedCIDRs);
  reg("UdpBuffers", p->UdpBuffers);
  reg("DroppedUdp", p->DroppedUdp);
  reg("DroppedHttp", p->DroppedHttp);
  reg("DroppedUnk", p->DroppedUnk);
  reg("SDMNullLeaderEndDate", p->SDMNullLeaderEndDate);
  reg("SDMBadLeaderStartDate", p->SDMBadLeaderStartDate);
  return p;
}

}  // namespace flx::metrics
