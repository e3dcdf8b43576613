#include "snmp/counter_poll.h"

#include <set>

#include "runtime/format.h"
#include "runtime/services.h"
#include "snmp/device_metrics.h"
#include "snmp/oids.h"

namespace flx::snmp {
namespace {

using runtime::LOG_PREFIX;

uint32_t portOf(const std::string& ifIndex) {
  if (ifIndex.empty() || ifIndex.size() > 19) return 0;
  size_t i = ifIndex[0] == '-' || ifIndex[0] == '+' ? 1 : 0;
  if (i == ifIndex.size()) return 0;
  int64_t v = 0;
  for (; i < ifIndex.size(); i++) {
    if (ifIndex[i] < '0' || ifIndex[i] > '9') return 0;
    v = v * 10 + (ifIndex[i] - '0');
  }
  if (ifIndex[0] == '-') v = -v;
  return uint32_t(v);
}

}  // namespace

uint64_t CounterDelta(std::optional<uint64_t> previous, uint64_t value, Asn1 type,
                      bool agentRestarted) {
  if (!previous || agentRestarted) return 0;
  if (value >= *previous) return value - *previous;
  if (type == Asn1::Counter32 && *previous <= 0xffffffffULL)
    return (uint64_t(1) << 32) - *previous + value;  // the 32-bit counter wrapped
  return 0;  // reset (a 64-bit counter does not wrap between two polls)
}

std::vector<record::Record> ConvertToFLX(const CounterDeltas& deltas,
                                         const flow::CustomColumn* columns,
                                         uint64_t sampleRateMetric) {
  std::vector<record::Record> out;
  if (!columns) return out;
  const uint32_t appId = columns->LookupColumn("APP_PROTOCOL").first;
  const auto& appCols = runtime::AppCols();
  struct Counter {
    const char* name;
    bool scaled, u32;
  };
  static const Counter ORDER[] = {{"ifHCInUcastPkts", true, false},
                                  {"ifHCOutUcastPkts", true, false},
                                  {"ifHCInOctets", true, false},
                                  {"ifHCOutOctets", true, false},
                                  {"ifInErrors", false, true},
                                  {"ifOutErrors", false, true},
                                  {"ifInDiscards", false, false},
                                  {"ifOutDiscards", false, false},
                                  {"ifHCOutMulticastPkts", false, false},
                                  {"ifHCOutBroadcastPkts", false, false},
                                  {"ifHCInMulticastPkts", false, false},
                                  {"ifHCInBroadcastPkts", false, false}};
  for (const auto& [ifIndex, d] : deltas) {
    std::map<uint32_t, uint64_t> values;
    std::set<uint32_t> u32;
    values[appId] = 5;
    u32.insert(appId);
    for (const Counter& c : ORDER) {
      auto col = appCols.find(c.name);
      if (col == appCols.end()) continue;
      auto [id, ok] = columns->LookupColumn(col->second);
      if (!ok) continue;
      auto it = d.find(c.name);
      uint64_t v = it == d.end() ? 0 : it->second;
      if (c.scaled) v *= sampleRateMetric;
      values[id] = v;
      if (c.u32)
        u32.insert(id);
      else
        u32.erase(id);
    }
    if (values.size() <= 1) continue;
    record::Record rec = record::NewFLX();
    record::Custom_List list = record::NewCustomList(rec.Seg(), uint32_t(values.size()));
    uint32_t i = 0;
    for (const auto& [id, v] : values) {
      record::Custom c = list.At(i++);
      c.SetId(id);
      if (u32.count(id))
        c.Value().SetUint32Val(uint32_t(v));
      else
        c.Value().SetUint64Val(v);
    }
    rec.SetCustom(list);
    rec.SetSampleRate(1);
    rec.SetSampleAdj(true);
    rec.SetProtocol(30);
    rec.SetInputPort(portOf(ifIndex));
    rec.SetOutputPort(portOf(ifIndex));
    out.push_back(std::move(rec));
  }
  return out;
}

runtime::Result<CounterPollResult> PollSNMPCounter(const CounterPollArgs& a,
                                                   InterfaceTracker& tracker, Session& server,
                                                   CounterBaseline& baseline, Env& env) {
  runtime::Logger& log = *a.log;
  Vendor vendor = VendorOf(getDeviceManufacturer(server, log));
  std::vector<DeviceMetrics> rows = ReadDeviceMetrics(vendor, log, server, env);

  tracker.BeginCounterPoll();
  const runtime::TimePoint start = env.clock->Now();

  // sysUpTime going back means the agent restarted: its counters started again from 0.
  bool restarted = false;
  auto up = server.Get({std::string(SYS_UPTIME_OID)});
  if (up.ok() && !up.value().empty() && up.value()[0].IsNumber()) {
    uint64_t now = up.value()[0].BigUint64();
    if (baseline.uptime && now < *baseline.uptime) {
      restarted = true;
      log.Warnf(LOG_PREFIX,
                "SNMP counter poll: the device restarted (sysUpTime %d after %d); the counter "
                "deltas of this poll are 0",
                now, *baseline.uptime);
    }
    baseline.uptime = now;
  }

  CounterDeltas deltas;
  for (const OidName& c : SNMP_Counter_OIDS) {
    auto r = walkOID(c.oid, server, log, "Counter", env);
    if (!r.ok()) return r.error();
    const std::string name(c.name);
    for (const VarBind& b : r.value()) {
      std::string idx;
      if (!InstanceIndex(b.name, c.oid, &idx)) continue;
      auto [it, _] = baseline.sets.try_emplace(idx, NewCounterSetWithId(idx));
      CounterSet& set = it->second;
      uint64_t value = b.BigUint64();
      if (name == "ifHCInOctets" || name == "ifHCOutOctets") tracker.ConsumeCounterData(idx, value);
      auto prev = set.Values.find(name);
      std::optional<uint64_t> before;
      if (prev != set.Values.end()) before = prev->second;
      deltas[idx][name] = CounterDelta(before, value, b.type, restarted);
      set.Values[name] = value;
    }
  }
  if (a.metrics) a.metrics->SnmpCounterTime->UpdateSince(start);
  tracker.EndCounterPoll();

  CounterPollResult out;
  out.records = ConvertToFLX(deltas, a.columns, a.sampleRateMetric);
  for (record::Record& r : ConvertDMToFLX(rows, a.columns)) out.records.push_back(std::move(r));

  std::map<std::string, CounterSet> chosen =
      tracker.FilterInterfaceCounterSet(baseline.sets, MAX_COUNTER_INTS);
  log.Infof(LOG_PREFIX,
            "SNMP counter poll - found %d interfaces; filtered out %d; resulting count: %d",
            deltas.size(), int64_t(deltas.size()) - int64_t(chosen.size()), chosen.size());
  out.request.Type = "counters";
  out.request.Method = "PUT";
  out.request.JSONData = CounterSetsJSON(chosen);
  out.request.ResponseHandler = [log](const std::string& url, int64_t status,
                                      const std::string& body) mutable {
    if (status != 204) {
      log.Errorf(LOG_PREFIX, "%s| SNMP: Expected HTTP status code to be %d, was: %d", url, 204,
                 status);
    } else if (!body.empty()) {
      log.Errorf(LOG_PREFIX, "%s| SNMP: Expected empty response body, was: %s", url, body);
    } else {
      log.Infof(LOG_PREFIX, "%s| SNMP: Successfully uploaded counter data", url);
    }
  };
  return out;
}

}  // namespace flx::snmp
