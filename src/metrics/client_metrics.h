// The fixed metric sets of the two long-lived process kinds: ClientMetrics for a client-mode
// process (one device) and ProxyMetrics for the proxy. Each constructor builds every metric and
// registers it at once under a name that carries the process id (":" turned into ".").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "metrics/log_once.h"
#include "metrics/registry.h"

namespace flx::metrics {

// "client_" + name + "." + id with ":" -> "."
std::string ClientMetricName(std::string_view name, std::string_view id);

struct BGPMetrics {
  std::shared_ptr<Gauge> BGPTotal, BGPVrfTotal, BGPSrTotal;
  std::shared_ptr<Meter> BGPLookups, BGPErrors, BGPBacklog, BGPNoRoute, BGPUpdates, BGPWithdrawals;
};

// Three gauges and six meters, not registered.
BGPMetrics newBGPMetrics();

struct ClientMetrics {
  std::shared_ptr<Meter> Pkts;
  std::shared_ptr<Meter> Total;
  std::shared_ptr<Meter> TotalFlowsOut;  // "DownsampleFPS"
  std::shared_ptr<DeferredMeter> RejectedPkts;
  std::shared_ptr<Gauge> RawBacklog, ParsedBacklog, DecodedBacklog, PackerBacklog, HTTPBacklog;
  std::shared_ptr<Histogram> OrigSampleRate, NewSampleRate;
  BGPMetrics BGP4, BGP6;
  std::shared_ptr<Meter> TooManyTags;
  std::shared_ptr<Meter> SnmpErrors, SnmpBulkErrors;
  std::shared_ptr<Gauge> SnmpSeen, SnmpIntTotal, SnmpIntChanged;
  std::shared_ptr<Timer> SnmpCounterTime;
  std::shared_ptr<Gauge> IfcsSeen;
  std::shared_ptr<Meter> STErrors;
  std::shared_ptr<Gauge> STSeen, STIntTotal, STIntChanged;
  std::shared_ptr<Meter> SDMLeaderFlowsOut;

  // One full batch: its received and sent sample rates and its record count.
  void UpdateSample(int64_t orig_rate, int64_t new_rate, int64_t count);
};

std::shared_ptr<ClientMetrics> NewClientMetrics(std::string_view id,
                                                Registry* r = &DefaultRegistry());

struct ProxyMetrics {
  std::string mid;  // the proxy id with ":" -> "."
  std::shared_ptr<Meter> Total, Fails;
  std::shared_ptr<Gauge> FailQueue;
  std::shared_ptr<Meter> Goods, Unknown;
  std::shared_ptr<Gauge> UnknownQueue;
  std::shared_ptr<Counter> Clients;
  std::shared_ptr<Meter> MalformedMACs, MalformedCountries, MalformedCIDRs, UdpBuffers;
  std::shared_ptr<Meter> DroppedUdp, DroppedHttp, DroppedUnk;
  std::shared_ptr<Counter> SDMNullLeaderEndDate, SDMBadLeaderStartDate;

  void AddClient() { Clients->Inc(1); }
  void MarkGood() {
    Goods->Mark(1);
    Total->Mark(1);
  }
  void MarkFail() {
    Fails->Mark(1);
    Total->Mark(1);
  }
  void MarkUnknown(int64_t backlog) {
    Unknown->Mark(1);
    Total->Mark(1);
    UnknownQueue->Update(backlog);
  }
};

std::shared_ptr<ProxyMetrics> NewProxyMetrics(std::string_view id,
                                              Registry* r = &DefaultRegistry());

}  // namespace flx::metrics
