// The "synag" mode: records that synthetic-test agents post (APP_PROTOCOL 10, handed over by the
// mvflow receiver on the enrichment queue) enriched from the agent/task table and the geo
// service, and one hop record per answering node of a trace result.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include "active/active.h"
#include "active/geo_client.h"
#include "active/json.h"
#include "flow/mvflow.h"
#include "prefix/address.h"
#include "runtime/format.h"
#include "runtime/tick.h"

namespace flx::active {
namespace {

constexpr uint32_t RESULT_TRACE = 4;
constexpr uint32_t APP_PROTOCOL_HOP = 11;
constexpr double LATENCY_PER_KM = 0.01242742;

// The kinds of drop, each logged once and counted in a meter of its own.
enum Drop { UnknownTask, BadAgentAddr, NoDestination, GeoFailure, QueueFull, BadTrace, Cut };
constexpr const char* DROP_METERS[] = {"SynagDropsUnknownTask",   "SynagDropsBadAgentAddr",
                                       "SynagDropsNoDestination", "SynagGeoFailures",
                                       "SynagDropsQueueFull",     "SynagBadTraces",
                                       "SynagTraceCuts"};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

runtime::Result<uint32_t> readUint32(const nlohmann::ordered_json& v, const char* what) {
  if (v.is_null()) return uint32_t{0};
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    return runtime::Errorf(
        "json: cannot unmarshal %s into Go struct field HopData.%s of type uint32", v.type_name(),
        what);
  uint64_t n = v.get<uint64_t>();
  if (n > 0xffffffffu)
    return runtime::Errorf(
        "json: cannot unmarshal number %d into Go struct field HopData.%s of "
        "type uint32",
        n, what);
  return uint32_t(n);
}

// The text of an address as the records' lookups name it: IPv4 dotted (also for an
// IPv4-mapped address), IPv6 in its RFC 5952 form.
std::string addrText(const Addr& a) {
  return prefix::FormatIP(std::span<const uint8_t>(a.bytes, a.v4 ? 4 : 16));
}

uint32_t crc(std::string_view s) {
  return uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// Appends entries to a list made at its final length.
struct Appender {
  record::Custom_List list;
  uint32_t next = 0;
  void u64(uint32_t id, uint64_t v) {
    record::Custom c = list.At(next++);
    c.SetId(id);
    c.Value().SetUint64Val(v);
  }
  void u32(uint32_t id, uint32_t v) {
    record::Custom c = list.At(next++);
    c.SetId(id);
    c.Value().SetUint32Val(v);
  }
};

}  // namespace

runtime::Result<std::optional<std::vector<HopData>>> ParseTrace(std::string_view text,
                                                                size_t maxHops, size_t maxNodes,
                                                                uint64_t* cutHops,
                                                                uint64_t* cutNodes) {
  using J = nlohmann::ordered_json;
  J doc = J::parse(text, nullptr, false);
  if (doc.is_discarded()) return runtime::Error("invalid character in the trace's JSON text");
  if (doc.is_null()) return std::optional<std::vector<HopData>>();
  if (!doc.is_array())
    return runtime::Errorf("json: cannot unmarshal %s into Go value of type []HopData",
                           doc.type_name());
  std::vector<HopData> hops;
  for (const J& h : doc) {
    if (hops.size() >= maxHops) {
      ++*cutHops;
      continue;
    }
    HopData hop;
    if (!h.is_null()) {
      if (!h.is_object())
        return runtime::Errorf("json: cannot unmarshal %s into Go value of type HopData",
                               h.type_name());
      for (const auto& [key, v] : h.items()) {
        if (equalFold(key, "hop")) {
          auto n = readUint32(v, "Hop");
          if (!n.ok()) return n.error();
          hop.Hop = n.value();
        } else if (equalFold(key, "nodes")) {
          hop.Nodes.clear();
          if (v.is_null()) continue;
          if (!v.is_object())
            return runtime::Errorf("json: cannot unmarshal %s into Go struct field HopData.Nodes",
                                   v.type_name());
          for (const auto& [addr, times] : v.items()) {
            std::optional<std::vector<uint32_t>> t;
            if (!times.is_null()) {
              if (!times.is_array())
                return runtime::Errorf(
                    "json: cannot unmarshal %s into Go struct field HopData.Nodes",
                    times.type_name());
              t.emplace();
              for (const J& x : times) {
                auto n = readUint32(x, "Nodes");
                if (!n.ok()) return n.error();
                t->push_back(n.value());
              }
            }
            // A name given twice keeps its last value.
            auto same = std::find_if(hop.Nodes.begin(), hop.Nodes.end(),
                                     [&](const auto& n) { return n.first == addr; });
            if (same != hop.Nodes.end()) {
              same->second = std::move(t);
            } else {
              hop.Nodes.emplace_back(addr, std::move(t));
            }
          }
        }
      }
    }
    std::sort(hop.Nodes.begin(), hop.Nodes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (hop.Nodes.size() > maxNodes) {
      *cutNodes += hop.Nodes.size() - maxNodes;
      hop.Nodes.resize(maxNodes);
    }
    hops.push_back(std::move(hop));
  }
  return std::optional<std::vector<HopData>>(std::move(hops));
}

uint32_t Active::getNodeID(const std::string& agent, const HopData* hop) {
  if (!hop) return crc(agent);
  if (hop->Nodes.empty()) return crc(agent + "-" + std::to_string(hop->Hop));
  std::string joined;
  for (const auto& [addr, times] : hop->Nodes) {
    if (!joined.empty()) joined += ',';
    joined += addr;
  }
  return crc(joined);
}

void Active::initSynagLogs(const std::string& clientId, metrics::Registry* registry) {
  for (size_t k = 0; k < std::size(DROP_METERS); k++) {
    synDrop_[k] = metrics::NewLogOnce("client_", DROP_METERS[k], clientId,
                                      metrics::LogFuncOf(log, runtime::Level::Error), registry);
  }
}

std::shared_ptr<const sqlrelay::SynthInfoMap> Active::Agents() const {
  runtime::ReaderLock lk(mux_);
  return agents_;
}

void Active::SetAgents(std::shared_ptr<sqlrelay::SynthInfoMap> t) {
  runtime::WriterLock lk(mux_);
  agents_ = std::move(t);
}

void Active::getValues(const record::FLX& rec, std::vector<std::pair<uint32_t, uint64_t>>& v64,
                       std::vector<std::pair<uint32_t, uint32_t>>& v32) {
  record::Custom_List list = rec.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) {
    record::Custom c = list.At(i);
    const uint32_t id = c.Id();
    for (auto& [k, v] : v64)
      if (k == id) v = c.Value().Uint64Val();
    for (auto& [k, v] : v32)
      if (k == id) v = c.Value().Uint32Val();
  }
}

std::string Active::getStrVal(const record::FLX& rec, uint32_t id) {
  record::Custom_List list = rec.Custom();
  for (uint32_t i = 0; i < list.Len(); i++) {
    record::Custom c = list.At(i);
    if (c.Id() == id) return c.Value().StrVal();
  }
  return {};
}

void Active::updateFlowTimestamp(sqlrelay::SynthInfo& task) {
  if (!sqlClient) return;
  if (runtime::Error err = sqlClient->UpdateSynthTaskFlowTime(task)) {
    synagCounters.firstSeenFailures.fetch_add(1, std::memory_order_relaxed);
    peerLog.Logf(runtime::Level::Error, logPrefix, "Error updating flow first seen for task: %v",
                 err);
    return;
  }
  synagCounters.firstSeenStored.fetch_add(1, std::memory_order_relaxed);
}

bool Active::enrichFlow(record::Record& rec, HttpClient& geo) {
  const aggregate& a = *synAgg_;
  // Every id starts with the value 0: an id two names share holds the later entry's value.
  std::vector<std::pair<uint32_t, uint64_t>> v64 = {{a.tidSynAgentId, 0}, {a.tidSynTaskId, 0},
                                                    {a.tidSynMin, 0},     {a.tidSynMax, 0},
                                                    {a.tidSynAvg, 0},     {a.tidSynStd, 0}};
  std::vector<std::pair<uint32_t, uint32_t>> v32 = {{a.tidResultType, 0}};
  getValues(rec, v64, v32);
  auto val64 = [&](uint32_t id) {
    uint64_t out = 0;
    for (const auto& [k, v] : v64)
      if (k == id) out = v;
    return out;
  };
  const uint64_t agentId = val64(a.tidSynAgentId), taskId = val64(a.tidSynTaskId);

  std::shared_ptr<sqlrelay::SynthInfoMap> table;
  {
    runtime::ReaderLock lk(mux_);
    table = agents_;
  }
  sqlrelay::SynthInfo* task = nullptr;
  if (table) {
    if (auto ag = table->find(agentId); ag != table->end()) {
      if (auto t = ag->second.find(taskId); t != ag->second.end()) task = &t->second;
    }
  }
  if (!task) {
    synagCounters.unknownTask.fetch_add(1, std::memory_order_relaxed);
    synDrop_[UnknownTask]->LogOncef(
        logPrefix, "Dropping synthetic-agent record: agent %d has no task %d", agentId, taskId);
    return false;
  }
  if (!task->FlowFirstSeen) {
    task->FlowFirstSeen = gob::Time::FromTimePoint(runtime::SystemClock().Now());
    updateFlowTimestamp(*task);
  }

  const std::optional<Addr> agent = ParseIP(task->IP);
  std::optional<Addr> dst;
  if (const uint32_t v4 = rec.Ipv4DstAddr(); v4 != 0) {
    Addr d;
    d.v4 = true;
    d.bytes[0] = uint8_t(v4 >> 24), d.bytes[1] = uint8_t(v4 >> 16);
    d.bytes[2] = uint8_t(v4 >> 8), d.bytes[3] = uint8_t(v4);
    dst = d;
  } else if (record::Bytes v6 = rec.Ipv6DstAddr(); v6.size() == 16) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    Addr d;
    if (memcmp(v6.data(), mapped, 12) == 0) {
      d.v4 = true;
      memcpy(d.bytes, v6.data() + 12, 4);
    } else {
      memcpy(d.bytes, v6.data(), 16);
    }
    dst = d;
  }

  std::optional<std::vector<HopData>> hops;
  if (v32[0].second == RESULT_TRACE && task->TaskType == "traceroute") {
    const std::string text = getStrVal(rec, a.tidTraceData);
    if (!text.empty()) {
      runtime::Error bad;
      if (text.size() > bounds.synagMaxTraceText) {
        bad = runtime::Errorf("the trace holds %d bytes, more than %d", text.size(),
                              bounds.synagMaxTraceText);
      } else {
        uint64_t cutH = 0, cutN = 0;
        auto parsed = ParseTrace(text, bounds.synagMaxHops, bounds.synagMaxNodes, &cutH, &cutN);
        if (cutH || cutN) {
          synagCounters.cutHops.fetch_add(cutH, std::memory_order_relaxed);
          synagCounters.cutNodes.fetch_add(cutN, std::memory_order_relaxed);
          synDrop_[Cut]->LogOncef(
              logPrefix,
              "Trace of task %d cut to %d hops of %d nodes: %d hops and %d nodes left out", taskId,
              bounds.synagMaxHops, bounds.synagMaxNodes, cutH, cutN);
        }
        if (parsed.ok()) {
          hops = std::move(parsed.value());
        } else {
          bad = parsed.error();
        }
      }
      if (bad) {
        synagCounters.badTraces.fetch_add(1, std::memory_order_relaxed);
        synDrop_[BadTrace]->LogOncef(logPrefix, "Cannot parse trace: %v", bad);
      }
    }
  }

  if (agent) SetAddr(rec, *agent, true);
  if (!agent) {
    synagCounters.badAgentAddr.fetch_add(1, std::memory_order_relaxed);
    synDrop_[BadAgentAddr]->LogOncef(
        logPrefix, "Dropping synthetic-agent record: task %d names the agent address %q", taskId,
        task->IP);
    return false;
  }
  if (!dst) {
    synagCounters.noDestination.fetch_add(1, std::memory_order_relaxed);
    synDrop_[NoDestination]->LogOncef(
        logPrefix, "Dropping synthetic-agent record of task %d: no destination address", taskId);
    return false;
  }

  const std::string agentText = addrText(*agent), dstText = addrText(*dst);
  bool cached = false;
  auto got = geo.getGeoForIP({agentText, dstText}, &cached);
  if (!got.ok()) {
    synagCounters.geoFailures.fetch_add(1, std::memory_order_relaxed);
    synDrop_[GeoFailure]->LogOncef(logPrefix, "Cannot get geo: %v", got.error());
    return false;
  }
  auto at = [&](const std::string& s) {
    auto it = got.value().find(s);
    return it == got.value().end() ? GeoPos{DEFAULT_LAT, DEFAULT_LON} : it->second;
  };
  const GeoPos agentPos = at(agentText), dstPos = at(dstText);
  const double m =
      LATENCY_PER_KM * calculateDistanceKm(agentPos.lat, agentPos.lon, dstPos.lat, dstPos.lon);
  double wMin = 0, wMax = 0, wAvg = 0, wStd = 0;
  if (m > 0) {
    wMin = std::max(double(val64(a.tidSynMin)) / m - 1, 0.0);
    wMax = std::max(double(val64(a.tidSynMax)) / m - 1, 0.0);
    wAvg = std::max(double(val64(a.tidSynAvg)) / m - 1, 0.0);
    wStd = std::max(double(val64(a.tidSynStd)) / m - 1, 0.0);
  }
  uint64_t minColumn = TruncU64(wMin);
  if (hops) minColumn = hops->size();

  record::Bytes v6 = rec.Ipv6DstAddr();
  const ICResult ic = icLookup(rec.Ipv4DstAddr(), v6.size() == 16 ? v6.data() : nullptr);

  record::Custom_List old = rec.Custom();
  const uint32_t n = old.Len();
  Appender app{record::NewCustomList(rec.Seg(), n + 9), n};
  for (uint32_t i = 0; i < n; i++) app.list.Set(i, old.At(i));
  app.u64(a.tidSynMinWeighted, minColumn);
  app.u64(a.tidSynMaxWeighted, TruncU64(wMax));
  app.u64(a.tidSynAvgWeighted, TruncU64(wAvg));
  app.u64(a.tidSynStdWeighted, TruncU64(wStd));
  app.u32(a.tidSynDstGeo, PackGeo(dstPos.lat, dstPos.lon));
  app.u32(a.tidUltExitDev, ic.deviceId);
  app.u32(a.tidUltExitPort, ic.interfaceId);
  app.u32(a.tidUltExitNetClass, ic.netClass);
  app.u32(a.tidUltExitConn, ic.connType);
  rec.SetCustom(app.list);

  if (hops) handleTrace(rec, *hops, agentText, geo);
  return true;
}

void Active::handleTrace(const record::FLX& enriched, const std::vector<HopData>& hops,
                         const std::string& agent, HttpClient& geo) {
  const size_t numHops = hops.size();
  if (numHops == 0) return;
  std::vector<std::string> addrs = {agent};
  for (const HopData& h : hops)
    for (const auto& node : h.Nodes) addrs.push_back(node.first);
  bool cached = false;
  GeoMap pos;
  auto got = geo.getGeoForIP(addrs, &cached, &pos);
  if (got.ok()) {
    pos = std::move(got.value());
  } else {
    synagCounters.geoFailures.fetch_add(1, std::memory_order_relaxed);
    synDrop_[GeoFailure]->LogOncef(logPrefix, "Cannot get geo: %v", got.error());
  }
  auto at = [&](const std::string& s) {
    auto it = pos.find(s);
    return it == pos.end() ? GeoPos{0, 0} : it->second;
  };
  const GeoPos agentPos = at(agent);
  std::vector<uint32_t> probes(numHops, 0);
  uint32_t most = 0;
  for (size_t i = 0; i < numHops; i++) {
    for (const auto& node : hops[i].Nodes)
      if (node.second) probes[i] += uint32_t(node.second->size());
    most = std::max(most, probes[i]);
  }
  auto queue = [&](record::Record&& r) {
    if (flxChan && flxChan->TryPush(std::move(r))) {
      synagCounters.hopRecords.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    synagCounters.queueFull.fetch_add(1, std::memory_order_relaxed);
    synDrop_[QueueFull]->LogOncef(logPrefix, "cannot write to flxChan");
  };
  for (size_t i = 0; i < numHops; i++) {
    const uint32_t prev = getNodeID(agent, i == 0 ? nullptr : &hops[i - 1]);
    const uint32_t self = getNodeID(agent, &hops[i]);
    if (hops[i].Nodes.empty()) {
      queue(setTraceHop(i, numHops, "", std::nullopt, agentPos, GeoPos{0, 0}, enriched, prev, self,
                        most));
      continue;
    }
    for (const auto& [node, times] : hops[i].Nodes)
      queue(setTraceHop(i, numHops, node, times, agentPos, at(node), enriched, prev, self,
                        most - probes[i]));
  }
}

record::Record Active::setTraceHop(size_t hop, size_t numHops, const std::string& node,
                                   const std::optional<std::vector<uint32_t>>& times,
                                   GeoPos agentPos, GeoPos nodePos, const record::FLX& enriched,
                                   uint32_t prevNode, uint32_t thisNode, uint32_t lost) {
  const aggregate& a = *synAgg_;
  record::Record r = NewRecord();
  flow::CopyFLX(enriched, r);
  if (std::optional<Addr> d = ParseIP(node)) {
    SetAddr(r, *d, false);
  } else {
    r.SetIpv6DstAddr(record::Bytes());
  }
  record::Bytes v6 = r.Ipv6DstAddr();
  const ICResult ic = icLookup(r.Ipv4DstAddr(), v6.size() == 16 ? v6.data() : nullptr);

  uint32_t lo = 0, hi = 0;
  uint64_t sum = 0;
  size_t count = 0;
  if (times) {
    for (uint32_t t : *times) {
      if (lo == 0 || lo > t) lo = t;
      if (hi == 0 || hi < t) hi = t;
      sum += t;
    }
    count = times->size();
  }
  const uint32_t avg = count ? uint32_t(sum / count) : 0;
  double km = 0;
  if (std::fabs(nodePos.lat) > 0.01 && std::fabs(nodePos.lon) > 0.01)
    km = calculateDistanceKm(agentPos.lat, agentPos.lon, nodePos.lat, nodePos.lon);

  // The node's times as JSON: its address -> its times (null without).
  nlohmann::json t = nlohmann::json::object();
  t[node] = times ? nlohmann::json(*times) : nlohmann::json(nullptr);
  const std::string timesJSON = MarshalJSON(t);

  uint64_t number = hop <= 1 ? hop : hop + 1;
  if (number == numHops) number = 100;

  record::Custom_List old = r.Custom();
  const uint32_t n = old.Len();
  Appender app{record::NewCustomList(r.Seg(), n + 13), n};
  for (uint32_t i = 0; i < n; i++) {
    record::Custom from = old.At(i);
    app.list.Set(i, from);
    record::Custom to = app.list.At(i);
    if (from.Id() == a.tidTraceData) to.Value().SetStrVal(timesJSON);
    if (from.Id() == a.tidAppProto) to.Value().SetUint32Val(APP_PROTOCOL_HOP);
  }
  app.u64(a.tidSynMaxWeighted, TruncU64(km));
  app.u64(a.tidSynAvgWeighted, numHops);
  app.u64(a.tidSynStdWeighted, number);
  app.u32(a.tidSynMin, lo);
  app.u32(a.tidSynMax, hi);
  app.u32(a.tidSynAvg, avg);
  app.u32(a.tidUltExitDev, ic.deviceId);
  app.u32(a.tidUltExitPort, ic.interfaceId);
  app.u32(a.tidUltExitNetClass, ic.netClass);
  app.u32(a.tidUltExitConn, ic.connType);
  app.u32(a.tidSynSrcId, prevNode);
  app.u32(a.tidSynDstGeo, thisNode);
  app.u32(a.tidSynStd, lost);
  r.SetCustom(app.list);
  return r;
}

void Active::doUpdate() {
  if (!sqlClient) return;
  auto m = sqlClient->GetSynthAgentInfo(deviceId);
  if (!m.ok()) {
    synagCounters.reloadFailures.fetch_add(1, std::memory_order_relaxed);
    log.Errorf(logPrefix, "Error pulling latest agent-task mappings: %v", m.error());
    return;
  }
  log.Infof(logPrefix, "Added %d agent task mappings", m.value().size());
  SetAgents(std::make_shared<sqlrelay::SynthInfoMap>(std::move(m.value())));
  synagCounters.reloads.fetch_add(1, std::memory_order_relaxed);
}

void Active::update() {
  log.Infof(logPrefix, "AgentTask loader, running");
  auto ticker = runtime::NewJitterTicker(
      std::chrono::duration_cast<runtime::Duration>(bounds.synagReload), 25, 100);
  while (ticker->C.Pop(stopToken())) doUpdate();
  ticker->Stop();
}

void Active::prepareSynag() {
  if (!synAgg_)
    synAgg_ = NewAggregate(flxChan, customColumns, false, CONN_SYNAG, 1, log, logPrefix);
  if (!synDrop_[0]) initSynagLogs("", &metrics::DefaultRegistry());
}

void Active::runSynag() {
  prepareSynag();
  spawn([this] { update(); });
  GeoSettings gs;
  gs.url = bounds.geoUrl;
  gs.timeout = bounds.geoTimeout;
  HttpClient geo(gs, [this] { return stopping(); });
  {
    auto t = Agents();
    log.Infof(logPrefix, "Client Synag Running with %d agent mappings", t ? t->size() : 0);
  }
  if (!enrichFLX) {
    log.Errorf(logPrefix, "Client Synag has no queue of records to enrich: not started");
  } else {
    while (!stopping()) {
      std::optional<record::Record> rec = enrichFLX->Pop(stopToken());
      if (!rec || stopping()) break;
      synagCounters.taken.fetch_add(1, std::memory_order_relaxed);
      if (!enrichFlow(*rec, geo)) continue;
      if (flxChan && flxChan->TryPush(std::move(*rec))) {
        synagCounters.records.fetch_add(1, std::memory_order_relaxed);
      } else {
        synagCounters.queueFull.fetch_add(1, std::memory_order_relaxed);
        synDrop_[QueueFull]->LogOncef(logPrefix, "cannot write to flxChan");
      }
    }
  }
  geo.Close();
  log.Infof(logPrefix, "Client Synag finished");
}

}  // namespace flx::active
