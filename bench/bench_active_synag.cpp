// The synag mode per record: enrichFlow of a synthetic agent's ping record (the table lookup, the
// first-seen check, the addresses, the two positions from a warm geo cache, the weighted
// latencies, the interface lookup in tables of 10 000 interfaces, the nine appended columns),
// hop records excluded. items/s are records per CPU-second; the figure to keep is ns per item
// (the budget is 2 us).
#include <benchmark/benchmark.h>

#include "active/active.h"
#include "active/geo_client.h"
#include "active/geo_standin.h"
#include "snmp/interface_tables.h"

using namespace flx;
using namespace flx::active;

namespace {

runtime::Logger& Log() {
  static runtime::Logger l(runtime::Level::Warn);
  return l;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

flow::ColumnMap Columns() {
  flow::ColumnMap m{{"APP_PROTOCOL", 1},
                    {"ULT_EXIT_DEVICE_ID", 400},
                    {"ULT_EXIT_PORT", 401},
                    {"ULT_EXIT_NETWORK_BNDRY", 402},
                    {"ULT_EXIT_CONNECT_TYPE", 403}};
  char b[16];
  for (int i = 0; i <= 8; i++) snprintf(b, sizeof(b), "INT%02d", i), m[b] = 100 + i;
  for (int i = 0; i <= 9; i++) snprintf(b, sizeof(b), "INT64_%02d", i), m[b] = 200 + i;
  for (int i = 0; i <= 2; i++) snprintf(b, sizeof(b), "STR%02d", i), m[b] = 300 + i;
  return m;
}

record::Record agentRecord(uint64_t agent, uint64_t task, uint32_t dst) {
  record::Record r = record::NewFLX();
  r.SetIpv4DstAddr(dst);
  r.SetInBytes(1000);
  record::Custom_List l = record::NewCustomList(r.Seg(), 8);
  const uint32_t ids[] = {1, 200, 201, 100, 103, 104, 105, 106};
  const uint64_t vals[] = {10, agent, task, 1, 30, 60, 45, 9};
  for (uint32_t i = 0; i < 8; i++) {
    l.At(i).SetId(ids[i]);
    if (i == 0 || i == 3) {
      l.At(i).Value().SetUint32Val(uint32_t(vals[i]));
    } else {
      l.At(i).Value().SetUint64Val(vals[i]);
    }
  }
  r.SetCustom(l);
  return r;
}

void BM_EnrichFlow(benchmark::State& state) {
  constexpr int AGENTS = 50, TARGETS = 50, BATCH = 1000;
  test::GeoStandIn geo;
  std::vector<std::string> all;
  for (int i = 0; i < AGENTS; i++) all.push_back(dotted((10u << 24) | (1u << 16) | (i + 1)));
  for (int i = 0; i < TARGETS; i++) all.push_back(dotted((10u << 24) | (2u << 16) | (i + 1)));
  for (size_t i = 0; i < all.size(); i++) geo.Set(all[i], 40 + i * 0.1, -70 - i * 0.1);
  GeoSettings gs;
  gs.url = geo.Url();
  HttpClient client(gs);
  if (!client.getGeoForIP(all, nullptr).ok()) {
    state.SkipWithError("the geo stand-in did not answer");
    return;
  }
  runtime::Random rng(1);
  snmp::InterfaceTables tables(Log(), nullptr, 1, 42, nullptr, rng);
  std::vector<sqlrelay::Interface> rows;
  for (uint32_t d = 1; d <= 200; d++) {
    for (uint32_t s = 1; s <= 50; s++) {
      sqlrelay::Interface i;
      i.DeviceId = d;
      i.SNMPId = s;
      i.Addr_ = {dotted((10u << 24) | ((d & 63) << 16) | (s << 8) | 1), "255.255.255.0"};
      rows.push_back(std::move(i));
    }
  }
  tables.Publish(std::move(rows));

  auto cols = flow::NewCustomColumn(Columns());
  RecordQueue out(10);
  Active e(Log(), "[bench] ");
  e.customColumns = cols.get();
  e.customColumnsRef = cols;
  e.flxChan = &out;
  e.deviceId = 42;
  e.icLookup = [&tables](uint32_t v4, const uint8_t* v6) {
    snmp::ICInfo i = tables.LookupICForIP(v4, v6 ? record::Bytes(v6, 16) : record::Bytes());
    return ICResult{i.deviceId, i.interfaceId, i.netClass, i.connType};
  };
  auto agents = std::make_shared<sqlrelay::SynthInfoMap>();
  for (int a = 0; a < AGENTS; a++) {
    for (uint64_t t = 1; t <= 4; t++) {
      sqlrelay::SynthInfo s;
      s.AgentId = a + 1;
      s.TaskId = t;
      s.TaskType = "ping";
      s.IP = all[a];
      (*agents)[a + 1][t] = s;
    }
  }
  e.SetAgents(agents);
  metrics::Registry reg;
  e.initSynagLogs("1:dev:42", &reg);
  e.prepareSynag();

  std::vector<record::Record> batch;
  uint64_t n = 0, forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < BATCH; i++, n++)
      batch.push_back(agentRecord(1 + n % AGENTS, 1 + n % 4,
                                  (10u << 24) | (2u << 16) | uint32_t(1 + n % TARGETS)));
    state.ResumeTiming();
    for (record::Record& r : batch) forwarded += e.enrichFlow(r, client);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.counters["forwarded"] = double(forwarded);
  client.Close();
}
BENCHMARK(BM_EnrichFlow);

}  // namespace
