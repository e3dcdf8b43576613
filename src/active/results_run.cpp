// The "http" mode's task and the engine's part of each result: the positions and weighted
// latencies (enrich), the ping and trace records.
#include <cmath>
#include <set>

#include "active/active.h"
#include "active/geo_client.h"
#include "active/results.h"
#include "runtime/format.h"

namespace flx::active {

double Active::calculateDistanceKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double p = 0.017453292519943295;  // pi / 180
  const double a = 0.5 - std::cos((lat2 - lat1) * p) / 2 +
                   std::cos(lat1 * p) * std::cos(lat2 * p) * (1 - std::cos((lon2 - lon1) * p)) / 2;
  return 12742 * std::asin(std::sqrt(a));
}

runtime::Error Active::enrich(HttpWrapper& w, HttpClient& geo) {
  HttpPingSet& s = w.Results.Ping;
  const std::string& target = s.TargetRaw.empty() ? s.Target : s.TargetRaw;
  bool cached = false;
  auto got = geo.getGeoForIP({w.AgentIP, target}, &cached);
  GeoMap pos;
  if (got.ok()) {
    pos = std::move(got.value());
  } else {
    // An outage costs this result its positions (the defaults), never the result; nothing of
    // it is cached, so the next lookup asks again.
    resultCounters.geoFailures.fetch_add(1, std::memory_order_relaxed);
    const std::string why = got.error().message();
    if (geoLogged_.size() < 16 && geoLogged_.insert(why).second)
      log.Warnf(logPrefix, "Cannot talk to geo SERVICE: %v, defaulting in values.", got.error());
  }
  auto at = [&](const std::string& a) {
    auto it = pos.find(a);
    return it != pos.end() ? it->second : GeoPos{DEFAULT_LAT, DEFAULT_LON};
  };
  const GeoPos agent = at(w.AgentIP), dst = at(target);
  const double distance = calculateDistanceKm(agent.lat, agent.lon, dst.lat, dst.lon);
  double m = 0.01242742 * distance;
  if (m == 0) m = 1e-10;
  s.WeightedMin = std::max(s.Min / m - 1, 0.0) * 100;
  s.WeightedMax = std::max(s.Max / m - 1, 0.0) * 100;
  s.WeightedAvg = std::max(s.Avg / m - 1, 0.0) * 100;
  s.TargetLat = dst.lat;
  s.TargetLon = dst.lon;
  w.agentLat = agent.lat;
  w.agentLon = agent.lon;
  return {};
}

void Active::finalize(record::Record& rec, const CustomValues& v, const std::optional<Addr>& src,
                      const std::optional<Addr>& dst, uint32_t proto) {
  FinishRecord(rec, v, proto);
  if (src) SetAddr(rec, *src, true);
  if (dst) SetAddr(rec, *dst, false);
}

runtime::Error Active::emit(const CustomValues& v, const std::optional<Addr>& src,
                            const std::optional<Addr>& dst, aggregate& agg) {
  record::Record rec = NewRecord();
  finalize(rec, v, src, dst, agg.proto);
  if (!agg.flxChan) return {};
  if (!agg.flxChan->Push(std::move(rec), agg.stop)) return runtime::Error("the engine stopped");
  return {};
}

namespace {
// The columns both records of a result start with.
CustomValues resultColumns(const HttpWrapper& w, const aggregate& agg) {
  CustomValues v;
  v.u64[agg.tidStart] = w.Start;
  v.u64[agg.tidEnd] = w.End;
  v.u64[agg.tidTestId] = w.TestId;
  v.u64[agg.tidAgentId] = w.AgentId;
  return v;
}
}  // namespace

runtime::Error Active::pingToMvFlow(const HttpWrapper& w, aggregate& agg) {
  const HttpPingSet& s = w.Results.Ping;
  auto pings = PingsJSON(s.Pings);
  if (!pings.ok()) return pings.error();
  CustomValues v = resultColumns(w, agg);
  v.u64[agg.tidMin] = TruncU64(s.Min * 100);
  v.u64[agg.tidMax] = TruncU64(s.Max * 100);
  v.u64[agg.tidAvg] = TruncU64(s.Avg * 100);
  v.u64[agg.tidWeightedMin] = TruncU64(s.WeightedMin * 100);
  v.u64[agg.tidWeightedMax] = TruncU64(s.WeightedMax * 100);
  v.u64[agg.tidWeightedAvg] = TruncU64(s.WeightedAvg * 100);
  v.text[agg.tidConnName] = s.Target;
  v.text[agg.tidTargetRaw] = s.TargetRaw;
  v.u32[agg.tidConnType] = CONN_HTTP;
  v.u32[agg.tidType] = 1;
  v.u32[agg.tidAppProto] = APP_PROTOCOL_ACTIVE;
  v.u32[agg.tidNumHops] = uint32_t(s.Pings ? s.Pings->size() : 0);
  v.u32[agg.tidSent] = s.Sent;
  v.u32[agg.tidReceived] = s.Received;
  v.u32[agg.tidSrcGeo] = PackGeo(w.agentLat, w.agentLon);
  v.u32[agg.tidDstGeo] = PackGeo(s.TargetLat, s.TargetLon);
  v.text[agg.tidBase] = std::move(pings.value());
  return emit(v, w.src, ParseIP(s.TargetRaw), agg);
}

runtime::Error Active::traceToMvFlow(const HttpWrapper& w, aggregate& agg) {
  const HttpTrace& t = w.Results.Trace;
  auto hops = HopsJSON(t.Hops);
  if (!hops.ok()) return hops.error();
  CustomValues v = resultColumns(w, agg);
  v.text[agg.tidConnName] = t.Target;
  v.text[agg.tidTargetRaw] = t.TargetRaw;
  v.u32[agg.tidType] = 2;
  v.u32[agg.tidConnType] = CONN_HTTP;
  v.u32[agg.tidAppProto] = APP_PROTOCOL_ACTIVE;
  v.u32[agg.tidNumHops] = uint32_t(t.Hops ? t.Hops->size() : 0);
  v.text[agg.tidBase] = std::move(hops.value());
  return emit(v, w.src, ParseIP(t.TargetRaw), agg);
}

void Active::ingest(std::string_view body, HttpClient& geo, aggregate& agg) {
  resultCounters.bodies.fetch_add(1, std::memory_order_relaxed);
  BodyFault fault = BodyFault::NotJSON;
  auto parsed = parse(body, &fault);
  if (!parsed.ok()) {
    (fault == BodyFault::TooManyResults ? resultCounters.refusedBodies : resultCounters.badBodies)
        .fetch_add(1, std::memory_order_relaxed);
    if (!bodyLogged_[size_t(fault)]) {
      bodyLogged_[size_t(fault)] = true;
      log.Errorf(logPrefix, "Cannot parse HTTP msgs: %v", parsed.error());
    }
    return;
  }
  ParsedBody& p = parsed.value();
  for (size_t k = 0; k < RESULT_FAULTS; k++) {
    if (p.skipped[k] == 0) continue;
    resultCounters.skippedResults.fetch_add(p.skipped[k], std::memory_order_relaxed);
    if (!resultLogged_[k]) {
      resultLogged_[k] = true;
      log.Errorf(logPrefix, "Cannot store HTTP msg: %v", runtime::Error(p.why[k]));
    }
  }
  for (HttpWrapper& w : p.results) {
    if (stopping()) return;
    if (auto e = enrich(w, geo); !e.ok()) {
      peerLog.Logf(runtime::Level::Error, logPrefix, "Cannot store HTTP msg: %v", e);
      continue;
    }
    // The trace record is built even when the ping record failed.
    for (int part = 0; part < 2; part++) {
      runtime::Error e = part == 0 ? pingToMvFlow(w, agg) : traceToMvFlow(w, agg);
      if (e.ok()) {
        resultCounters.records.fetch_add(1, std::memory_order_relaxed);
      } else if (!stopping()) {
        resultCounters.failedRecords.fetch_add(1, std::memory_order_relaxed);
        if (!convertLogged_) {
          convertLogged_ = true;
          log.Errorf(logPrefix, "Cannot convert HTTP msg to mvflow: %v", e);
        }
      }
    }
  }
}

void Active::runHttp() {
  GeoSettings gs;
  gs.url = bounds.geoUrl;
  gs.timeout = bounds.geoTimeout;
  HttpClient geo(gs, [this] { return stopping(); });
  auto agg = NewAggregate(flxChan, customColumns, false, CONN_HTTP, 1, log, logPrefix);
  agg->stop = stopToken();
  log.Infof(logPrefix, "Client Http Running");
  if (!raw) {
    log.Errorf(logPrefix, "Client Http has no queue of posted results: not started");
    return;
  }
  while (!stopping()) {
    std::optional<runtime::ByteList> body = raw->Pop(stopToken());
    if (!body || stopping()) break;
    ingest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), geo, *agg);
  }
  geo.Close();
  log.Infof(logPrefix, "Client Http finished");
}

}  // namespace flx::active
