// A synthetic agent's posted record through the synag engine (enrichFlow): the agent and task
// looked up from the record's own columns, the destination address, the latencies weighted by
// the distance from a loopback geo stand-in, the ultimate-exit columns, and for a trace result of
// a traceroute task its hop records. A record the engine keeps gains its nine columns after its
// own, a dropped one is left as it was; hop records stay within the bounds (hops x nodes), each
// with its thirteen columns.
//
// Byte 0 is the mode: bit 0 the rest is a record batch as the mvflow receiver reads it (its first
// records each through the engine); else the rest is one record, field by field: the agent (of
// four: IPv4, IPv6, IPv4-mapped, a bad address), the task (1 a ping task, 2 a traceroute task, 3
// none), the result type, the destination's kind and bytes, four latencies, a count and that
// many extra columns (id, kind, value), and the trace text (the rest).
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "active/active.h"
#include "active/geo_client.h"
#include "flow/columns.h"
#include "lsan_thread_start.h"
#include "metrics/registry.h"
#include "process_setup.h"
#include "record/batch.h"
#include "runtime/logger.h"

using namespace flx;
using namespace flx::active;

namespace {

constexpr size_t MAX_RECORDS = 8;
// The engine's bounds, small so that a short input reaches them.
constexpr size_t MAX_HOPS = 6, MAX_NODES = 3, MAX_TRACE = 4096;

flow::ColumnMap columns() {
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
// Ids the extra columns are drawn from: the engine's own and one it does not know.
constexpr uint32_t IDS[] = {1, 100, 103, 104, 105, 106, 200, 201, 203, 204, 300, 400, 999};

// The geo service: every address it is asked about is somewhere, by its text's hash.
class Geo {
 public:
  Geo() {
    srv_.Post("/ip_addresses/search", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json q = nlohmann::json::parse(req.body, nullptr, false);
      nlohmann::json out = nlohmann::json::object();
      if (q.is_object() && q.contains("ip_addresses") && q["ip_addresses"].is_array())
        for (const auto& a : q["ip_addresses"]) {
          if (!a.is_string()) continue;
          const size_t h = std::hash<std::string>{}(a.get<std::string>());
          nlohmann::json info = {
              {"id", 1}, {"name", "x"}, {"latitude", 0}, {"longitude", 0}, {"code", "x"}};
          nlohmann::json city = info;
          city["latitude"] = double(h % 1600) / 10 - 80;
          city["longitude"] = double((h >> 16) % 3400) / 10 - 170;
          out[a.get<std::string>()] = {
              {"asn", info}, {"geo", {{"country", info}, {"city", city}, {"region", info}}}};
        }
      res.set_content(out.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) abort();
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !srv_.is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    srv_.stop();
    if (th_.joinable()) th_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/ip_addresses/search";
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

struct Setup {
  runtime::Logger log{runtime::Level::Off};
  metrics::Registry registry;
  std::shared_ptr<const flow::CustomColumn> cols = flow::NewCustomColumn(columns());
  RecordQueue hops{MAX_HOPS * MAX_NODES + 1};
  Geo geo;
  std::unique_ptr<HttpClient> client;
  std::unique_ptr<Active> engine;

  Setup() {
    GeoSettings gs;
    gs.url = geo.Url();
    gs.timeout = std::chrono::milliseconds(2000);
    gs.maxCache = 4096;
    client = std::make_unique<HttpClient>(gs);
    engine = std::make_unique<Active>(log, "[fuzz] ");
    engine->customColumns = cols.get();
    engine->customColumnsRef = cols;
    engine->flxChan = &hops;
    engine->deviceId = 42;
    engine->bounds.synagMaxHops = MAX_HOPS;
    engine->bounds.synagMaxNodes = MAX_NODES;
    engine->bounds.synagMaxTraceText = MAX_TRACE;
    engine->icLookup = [](uint32_t v4, const uint8_t* v6) {
      return ICResult{v4 & 0xFF, v6 ? v6[15] : 0u, 1, 2};
    };
    auto agents = std::make_shared<sqlrelay::SynthInfoMap>();
    const char* ips[] = {"10.1.0.1", "2001:db8::1", "::ffff:10.1.0.3", "not an address"};
    for (uint64_t a = 1; a <= 4; a++)
      for (uint64_t t = 1; t <= 2; t++) {
        sqlrelay::SynthInfo s;
        s.AgentId = a;
        s.TaskId = t;
        s.TaskType = t == 1 ? "ping" : "traceroute";
        s.IP = ips[a - 1];
        (*agents)[a][t] = s;
      }
    engine->SetAgents(agents);
    engine->initSynagLogs("1:dev:42", &registry);
    engine->prepareSynag();
  }
  void Stop() {
    engine->Close();
    client->Close();
    geo.Stop();
  }
};

// Reads the input field by field; what runs out reads as 0.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t get(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
      v = v << 8 | (n ? *p : 0);
      if (n) p++, n--;
    }
    return v;
  }
};

record::Record structured(Reader& in) {
  record::Record r = record::NewFLX();
  const uint64_t agent = in.get(1) % 4 + 1, task = in.get(1) % 3 + 1;
  const uint32_t resultType = uint32_t(in.get(1) % 6);
  switch (in.get(1) % 3) {
    case 1:
      r.SetIpv4DstAddr(uint32_t(in.get(4)));
      break;
    case 2: {
      uint8_t b[16];
      for (uint8_t& x : b) x = uint8_t(in.get(1));
      r.SetIpv6DstAddr(record::Bytes(b, 16));
      break;
    }
    default:
      break;
  }
  uint64_t lat[4];
  for (uint64_t& l : lat) l = in.get(4);
  const size_t extra = in.get(1) % 4;
  struct Extra {
    uint32_t id;
    uint8_t kind;
    uint64_t v;
  } extras[4];
  for (size_t i = 0; i < extra; i++) {
    extras[i].id = IDS[in.get(1) % (sizeof IDS / sizeof IDS[0])];
    extras[i].kind = uint8_t(in.get(1));
    extras[i].v = in.get(8);
  }
  const std::string trace(reinterpret_cast<const char*>(in.p), in.n);

  const uint32_t n = 8 + uint32_t(extra) + (trace.empty() ? 0 : 1);
  record::Custom_List l = record::NewCustomList(r.Seg(), n);
  uint32_t k = 0;
  const auto u32 = [&](uint32_t id, uint32_t v) {
    l.At(k).SetId(id), l.At(k++).Value().SetUint32Val(v);
  };
  const auto u64 = [&](uint32_t id, uint64_t v) {
    l.At(k).SetId(id), l.At(k++).Value().SetUint64Val(v);
  };
  u32(1, 10);
  u64(200, agent);
  u64(201, task);
  u32(100, resultType);
  for (int i = 0; i < 4; i++) u64(103 + i, lat[i]);
  for (size_t i = 0; i < extra; i++) {
    switch (extras[i].kind % 3) {
      case 0:
        u32(extras[i].id, uint32_t(extras[i].v));
        break;
      case 1:
        u64(extras[i].id, extras[i].v);
        break;
      default:
        l.At(k).SetId(extras[i].id), l.At(k++).Value().SetStrVal(std::to_string(extras[i].v));
    }
  }
  if (!trace.empty()) l.At(k).SetId(300), l.At(k++).Value().SetStrVal(trace);
  r.SetCustom(l);
  return r;
}

void run(Setup& s, record::Record rec) {
  const uint32_t before = rec.Custom().Len();
  const bool kept = s.engine->enrichFlow(rec, *s.client);
  if (rec.Custom().Len() != before + (kept ? 9 : 0)) abort();
  size_t hops = 0;
  while (std::optional<record::Record> h = s.hops.TryPop()) {
    if (!kept) abort();  // hop records only of a kept trace
    if (h->Custom().Len() != before + 9 + 13) abort();
    hops++;
  }
  if (hops > MAX_HOPS * MAX_NODES) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& s = *fuzz::ProcessSetup<Setup>();
  if (data[0] & 1) {
    auto b = record::ReadBatch({data + 1, size - 1}, data[0] & 2);
    if (!b.ok()) return 0;
    const record::FLX_List list = b->Records();
    for (uint32_t i = 0; i < list.Len() && i < MAX_RECORDS; i++) {
      record::Record r = record::NewFLX();
      record::CopyRecord(list.At(i), r);
      run(s, std::move(r));
    }
    return 0;
  }
  Reader in{data + 1, size - 1};
  run(s, structured(in));
  return 0;
}
