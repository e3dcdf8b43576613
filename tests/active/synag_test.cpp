// The "synag" mode end to end: mvflow batches whose records carry APP_PROTOCOL 10 posted to a
// real mvflow client's "/flx" (its receiver hands them to the enrichment queue), the agents and
// tasks from PostgreSQL through the real SQL relay, the geo stand-in of the result tests, the
// interface tables for the ultimate-exit columns; enriched and hop records compared field by
// field, node ids against Python's zlib.crc32, the drops counted, first-seen times stored, the
// reload, and a stop that ends every task.
#include <arpa/inet.h>
#include <httplib.h>

#include <cmath>
#include <pqxx/pqxx>
#include <set>

#include "active/active.h"
#include "client/client.h"
#include "geo_standin.h"
#include "record/batch.h"
#include "snmp/interface_tables.h"
#include "support.h"
#include "support/relay_db.h"

namespace flx::active {
namespace {

using namespace std::chrono_literals;

constexpr int64_t COMPANY = 5;
constexpr uint32_t DEVICE = 42;

// The device's dictionary: the generic columns, APP_PROTOCOL and the ultimate-exit columns.
flow::ColumnMap Columns() {
  flow::ColumnMap m = test::Dictionary();
  m["ULT_EXIT_DEVICE_ID"] = 400;
  m["ULT_EXIT_PORT"] = 401;
  m["ULT_EXIT_NETWORK_BNDRY"] = 402;
  m["ULT_EXIT_CONNECT_TYPE"] = 403;
  return m;
}

std::string CustomColsFlag() {
  std::string s;
  for (const auto& [k, v] : Columns()) s += (s.empty() ? "" : ",") + k + "=" + std::to_string(v);
  return s;
}

// One custom entry as a record carries it, in its order.
struct Entry {
  std::string name;
  std::string kind;  // "u32", "u64", "str"
  uint64_t num = 0;
  std::string text;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Entry& e) {
  return o << e.name << ":" << e.kind << "=" << (e.kind == "str" ? e.text : std::to_string(e.num));
}

std::vector<Entry> Entries(const record::FLX& r) {
  std::map<uint32_t, std::string> names;
  for (const auto& [k, v] : Columns()) names[v] = k;
  std::vector<Entry> out;
  for (const record::Custom& c : r.Custom().ToArray()) {
    Entry e;
    e.name = names.count(c.Id()) ? names[c.Id()] : std::to_string(c.Id());
    switch (c.Value().Which()) {
      case record::CustomValue_Which::UINT32_VAL:
        e.kind = "u32", e.num = c.Value().Uint32Val();
        break;
      case record::CustomValue_Which::UINT64_VAL:
        e.kind = "u64", e.num = c.Value().Uint64Val();
        break;
      case record::CustomValue_Which::STR_VAL:
        e.kind = "str", e.text = c.Value().StrVal();
        break;
      default:
        e.kind = "other";
    }
    out.push_back(e);
  }
  return out;
}

Entry U32(const char* n, uint64_t v) { return {n, "u32", v, ""}; }
Entry U64(const char* n, uint64_t v) { return {n, "u64", v, ""}; }

uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// A record as a synthetic agent posts it.
record::Record AgentRecord(uint64_t agent, uint64_t task, const char* dst,
                           std::vector<uint64_t> latencies, uint32_t resultType = 1,
                           std::string trace = "") {
  const flow::ColumnMap c = Columns();
  record::Record r = record::NewFLX();
  r.SetIpv4SrcAddr(V4("192.0.2.200"));  // replaced by the agent's address
  if (dst) r.SetIpv4DstAddr(V4(dst));
  r.SetInBytes(1234);
  const uint32_t n = 4 + uint32_t(latencies.size()) + (trace.empty() ? 0 : 1);
  record::Custom_List l = record::NewCustomList(r.Seg(), n);
  uint32_t i = 0;
  auto u32 = [&](const char* name, uint32_t v) {
    l.At(i).SetId(c.at(name));
    l.At(i++).Value().SetUint32Val(v);
  };
  auto u64 = [&](const char* name, uint64_t v) {
    l.At(i).SetId(c.at(name));
    l.At(i++).Value().SetUint64Val(v);
  };
  u32("APP_PROTOCOL", 10);
  u64("INT64_00", agent);
  u64("INT64_01", task);
  u32("INT00", resultType);
  const char* lat[] = {"INT03", "INT04", "INT05", "INT06"};
  for (size_t k = 0; k < latencies.size(); k++) u64(lat[k], latencies[k]);
  if (!trace.empty()) {
    l.At(i).SetId(c.at("STR00"));
    l.At(i++).Value().SetStrVal(trace);
  }
  r.SetCustom(l);
  return r;
}

std::string Crc32(const std::string& text) {
  auto out = testsupport::RunForOutput(
      {"/usr/bin/python3", "-c", "import sys, zlib; print(zlib.crc32(sys.argv[1].encode()))", text},
      "");
  if (!out) return "<python failed>";
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return *out;
}

uint64_t Weighted(uint64_t v, double m) { return TruncU64(std::max(double(v) / m - 1, 0.0)); }

class Synag : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = testsupport::RelayDb::Shared(&why);
    if (!db_) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
    t_ = db_->NewTest(log_, COMPANY, DEVICE);
    ASSERT_NE(t_, nullptr);
    t_->Exec(
        "INSERT INTO mn_device (id, company_id, device_name) VALUES (42, 5, 'edge');"
        "INSERT INTO mn_synth_agent VALUES (100, 'agent-a', '10.1.1.1'), "
        "(101, 'agent-b', 'not-an-ip');"
        "INSERT INTO mn_synth_task VALUES (1, 42, 'ping', 'A', '{}', 7, NULL), "
        "(2, 42, 'traceroute', 'A', '{}', 8, '2023-11-14 22:13:20+00'), "
        "(3, 42, 'ping', 'A', '{}', 9, NULL);"
        "INSERT INTO mn_synth_agent_task_map VALUES (100, 1), (100, 2), (101, 3)");
    geo_.Set("10.1.1.1", 48.8566, 2.3522);   // the agent, Paris
    geo_.Set("10.2.2.2", 51.5074, -0.1278);  // the destination, London
    geo_.Set("10.9.0.1", 50.8503, 4.3517);   // a node, Brussels
    geo_.Set("10.9.0.3", 0, 0);              // a node answered without a position

    // The interface tables: the destination's network is interface 4 of device 8.
    sqlrelay::Interface ifc;
    ifc.DeviceId = 8;
    ifc.SNMPId = 4;
    ifc.Addr_ = {"10.2.2.1", "255.255.255.0"};
    ifc.NetworkBoundary = 20;
    ifc.ConnectivityType = 75;
    tables_.Publish({ifc});

    // The mvflow client whose "/flx" takes the posts.
    port_ = testsupport::FreeLoopbackPort(SOCK_STREAM);
    ASSERT_GT(port_, 0);
    client::ClientSettings s;
    s.cType = "mvflow";
    s.host = "127.0.0.1";
    s.port = port_;
    s.clientID = "5:edge:42";
    s.listenAddr = "tcp://127.0.0.1:9997";
    s.sampleRate = 1;
    s.customCols = CustomColsFlag();
    client::ClientEnv env;
    env.registry = &reg_;
    env.startPacker = false;
    auto c = client::NewClient(s, log_, env);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(c.value());
    client_->StartPipeline();
  }
  void TearDown() override {
    if (engine_) engine_->Close();
    if (client_) client_->Close();
  }
  // The engine as the in-house client builds it: the agents read through the relay first.
  void start(std::chrono::milliseconds reload = 90min) {
    auto agents = t_->client->GetSynthAgentInfo(DEVICE);
    ASSERT_TRUE(agents.ok()) << agents.error().message();
    ActiveClientArgs a;
    a.deviceId = DEVICE;
    a.protocol = "synag";
    a.servers = "localhost";
    a.records = &records_;
    a.enrich = &client_->EnrichFLX();
    a.columns = flow::NewCustomColumn(Columns());
    a.sqlClient = t_->client;
    a.agents = agents.value();
    a.icLookup = [this](uint32_t v4, const uint8_t* v6) {
      snmp::ICInfo i = tables_.LookupICForIP(v4, v6 ? record::Bytes(v6, 16) : record::Bytes());
      return ICResult{i.deviceId, i.interfaceId, i.netClass, i.connType};
    };
    a.bounds.geoUrl = geo_.Url();
    a.bounds.geoTimeout = 2000ms;
    a.bounds.synagReload = reload;
    a.clientId = "5:edge:42";
    a.registry = &reg_;
    engine_ = NewActiveClient(a, log_, "[synag] ").value();
  }
  // Posts the records as one mvflow batch, as another agent's client would.
  void post(const std::vector<record::Record>& recs) {
    record::BatchWriter w(4096);
    std::vector<record::FLX> v(recs.begin(), recs.end());
    std::string body(80, '\0');
    w.Pack(v, &body, true);
    httplib::Client http("127.0.0.1", port_);
    auto res = http.Post("/flx?sender_id=5:agent:1", body, "application/flx");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  std::vector<record::Record> take(size_t n) {
    std::vector<record::Record> out;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < end)
      if (auto r = records_.PopFor(100ms)) out.push_back(std::move(*r));
    return out;
  }
  std::optional<int64_t> firstSeen(int task) {
    pqxx::connection c(t_->conninfo);
    pqxx::nontransaction tx(c);
    auto r = tx.exec(
        "SELECT extract(epoch FROM flow_first_seen)::bigint FROM mn_synth_task "
        "WHERE id = " +
        std::to_string(task));
    if (r[0][0].is_null()) return std::nullopt;
    return r[0][0].as<int64_t>();
  }

  testsupport::RelayDb* db_ = nullptr;
  std::unique_ptr<testsupport::RelayDb::Test> t_;
  runtime::Logger log_{runtime::Level::Info};
  metrics::Registry reg_;
  test::GeoStandIn geo_;
  runtime::Random rng_{1};
  snmp::InterfaceTables tables_{log_, nullptr, COMPANY, DEVICE, nullptr, rng_};
  int port_ = 0;
  std::unique_ptr<client::Client> client_;
  RecordQueue records_{10000};
  std::unique_ptr<Active> engine_;
};

TEST_F(Synag, APingResultIsEnrichedAndItsTaskMarked) {
  start();
  test::LogCapture cap;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  post({AgentRecord(100, 1, "10.2.2.2", {30, 60, 45, 9}),
        AgentRecord(100, 1, "10.2.2.2", {10, 20, 15, 3})});
  auto got = take(2);
  ASSERT_EQ(got.size(), 2u);
  const double m = 0.01242742 * Active::calculateDistanceKm(48.8566, 2.3522, 51.5074, -0.1278);
  ASSERT_GT(m, 1);
  test::Rec r = test::Read(got[0], Columns());
  EXPECT_EQ(r.src, "10.1.1.1");
  EXPECT_EQ(r.dst, "10.2.2.2");
  EXPECT_EQ(r.inBytes, 1234u);
  EXPECT_EQ(
      Entries(got[0]),
      (std::vector<Entry>{U32("APP_PROTOCOL", 10), U64("INT64_00", 100), U64("INT64_01", 1),
                          U32("INT00", 1), U64("INT03", 30), U64("INT04", 60), U64("INT05", 45),
                          U64("INT06", 9), U64("INT64_03", Weighted(30, m)),
                          U64("INT64_04", Weighted(60, m)), U64("INT64_05", Weighted(45, m)),
                          U64("INT64_06", Weighted(9, m)), U32("INT08", PackGeo(51.5074, -0.1278)),
                          U32("ULT_EXIT_DEVICE_ID", 8), U32("ULT_EXIT_PORT", 4),
                          U32("ULT_EXIT_NETWORK_BNDRY", 20), U32("ULT_EXIT_CONNECT_TYPE", 75)}));
  EXPECT_EQ(Weighted(30, m), uint64_t(30 / m - 1));
  // The first record of the task stored its first-seen time; the second found it set.
  auto seen = firstSeen(1);
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, before);
  EXPECT_EQ(engine_->synagCounters.firstSeenStored.load(), 1u);
  EXPECT_TRUE(test::Eventually([&] { return engine_->synagCounters.records.load() == 2; }));
  // The geo service was asked once; the second record came from the cache.
  EXPECT_EQ(geo_.Asks().size(), 1u);
}

TEST_F(Synag, ATraceResultBecomesHopRecords) {
  start();
  const std::string trace =
      R"([{"Hop":1,"Nodes":{"10.9.0.3":[0,9],"10.9.0.1":[5,7]}},{"hop":2,"nodes":{}},)"
      R"({"HOP":3,"NODES":{"10.2.2.2":[20,22,24]}}])";
  post({AgentRecord(100, 2, "10.2.2.2", {30, 60, 45, 9}, 4, trace)});
  // Four hop records (two nodes, an empty hop, one node), then the enriched record.
  auto got = take(5);
  ASSERT_EQ(got.size(), 5u);
  auto enriched = Entries(got[4]);
  ASSERT_EQ(enriched.size(), 9u + 9u);
  EXPECT_EQ(enriched[9], U64("INT64_03", 3));    // the number of hops, not a latency
  EXPECT_EQ(firstSeen(2), int64_t{1700000000});  // already set: not stored again

  const std::string agent = "10.1.1.1";
  const std::string idAgent = Crc32(agent), idHop0 = Crc32("10.9.0.1,10.9.0.3"),
                    idHop1 = Crc32(agent + "-2"), idHop2 = Crc32("10.2.2.2");
  EXPECT_EQ(std::to_string(Active::getNodeID(agent, nullptr)), idAgent);
  const double brussels = Active::calculateDistanceKm(48.8566, 2.3522, 50.8503, 4.3517);
  const double london = Active::calculateDistanceKm(48.8566, 2.3522, 51.5074, -0.1278);
  struct Want {
    std::string dst, times;
    uint64_t km, number;
    uint32_t lo, hi, avg;
    std::string prev, self;
    uint32_t lost;
    std::vector<uint32_t> ic;
  } want[] = {
      {"10.9.0.1",
       R"({"10.9.0.1":[5,7]})",
       TruncU64(brussels),
       0,
       5,
       7,
       6,
       idAgent,
       idHop0,
       0,
       {0, 0, 0, 0}},
      // Times 0 then 9: the minimum is 9. Answered without a position: distance 0.
      {"10.9.0.3", R"({"10.9.0.3":[0,9]})", 0, 0, 9, 9, 4, idAgent, idHop0, 0, {0, 0, 0, 0}},
      // A hop without nodes: the enriched record's destination stays; every probe lost.
      {"10.2.2.2", R"({"":null})", 0, 1, 0, 0, 0, idHop0, idHop1, 4, {8, 4, 20, 75}},
      {"10.2.2.2",
       R"({"10.2.2.2":[20,22,24]})",
       TruncU64(london),
       100,
       20,
       24,
       22,
       idHop1,
       idHop2,
       1,
       {8, 4, 20, 75}},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const Want& w = want[i];
    test::Rec r = test::Read(got[i], Columns());
    EXPECT_EQ(r.src, agent);
    EXPECT_EQ(r.dst, w.dst);
    auto e = Entries(got[i]);
    ASSERT_EQ(e.size(), enriched.size() + 13);
    // The enriched record's entries, STR00 and APP_PROTOCOL rewritten.
    for (size_t k = 0; k < enriched.size(); k++) {
      Entry x = enriched[k];
      if (x.name == "STR00") x.text = w.times;
      if (x.name == "APP_PROTOCOL") x.num = 11;
      EXPECT_EQ(e[k], x) << k;
    }
    std::vector<Entry> tail(e.begin() + enriched.size(), e.end());
    EXPECT_EQ(tail, (std::vector<Entry>{
                        U64("INT64_04", w.km), U64("INT64_05", 3), U64("INT64_06", w.number),
                        U32("INT03", w.lo), U32("INT04", w.hi), U32("INT05", w.avg),
                        U32("ULT_EXIT_DEVICE_ID", w.ic[0]), U32("ULT_EXIT_PORT", w.ic[1]),
                        U32("ULT_EXIT_NETWORK_BNDRY", w.ic[2]),
                        U32("ULT_EXIT_CONNECT_TYPE", w.ic[3]), U32("INT07", std::stoull(w.prev)),
                        U32("INT08", std::stoull(w.self)), U32("INT06", w.lost)}));
  }
  // All positions of the trace in one geo call (the agent and every node).
  auto asks = geo_.Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(std::set<std::string>(asks[1].begin(), asks[1].end()),
            (std::set<std::string>{"10.9.0.1", "10.9.0.3"}));
}

TEST_F(Synag, WhatCannotBePlacedIsDroppedAndCounted) {
  start();
  test::LogCapture cap;
  std::string huge = "[";
  for (int h = 0; h < 100; h++) {
    huge += std::string(h ? "," : "") + "{\"Hop\":" + std::to_string(h) + ",\"Nodes\":{";
    for (int n = 0; n < 20; n++)
      huge += std::string(n ? "," : "") + "\"10.7." + std::to_string(h) + "." + std::to_string(n) +
              "\":[1]";
    huge += "}}";
  }
  huge += "]";
  post({AgentRecord(100, 99, "10.2.2.2", {1}),            // no such task
        AgentRecord(101, 3, "10.2.2.2", {1}),             // the agent's address is no address
        AgentRecord(100, 1, nullptr, {1}),                // no destination
        AgentRecord(100, 2, "10.2.2.2", {1}, 4, "[{"),    // a trace that does not parse
        AgentRecord(100, 2, "10.2.2.2", {1}, 4, huge)});  // 100 hops of 20 nodes
  // The broken trace's record goes on without hops; the huge one is cut to 64 hops of 16.
  auto got = take(2 + 64 * 16);
  EXPECT_EQ(got.size(), 2u + 64 * 16);
  EXPECT_TRUE(test::Eventually([&] { return engine_->synagCounters.taken.load() == 5; }));
  const SynagCounters& c = engine_->synagCounters;
  EXPECT_EQ(c.unknownTask.load(), 1u);
  EXPECT_EQ(c.badAgentAddr.load(), 1u);
  EXPECT_EQ(c.noDestination.load(), 1u);
  EXPECT_EQ(c.badTraces.load(), 1u);
  EXPECT_EQ(c.cutHops.load(), 36u);
  EXPECT_EQ(c.cutNodes.load(), 64u * 4);
  EXPECT_TRUE(test::Eventually([&] { return c.records.load() == 2; }));  // counted once queued
  EXPECT_EQ(c.hopRecords.load(), 64u * 16);
  // Each kind logged once, and counted in its meter.
  std::string text = cap.Text();
  for (const char* line :
       {"Dropping synthetic-agent record: agent 100 has no task 99",
        "Dropping synthetic-agent record: task 3 names the agent address \"not-an-ip\"",
        "Dropping synthetic-agent record of task 1: no destination address", "Cannot parse trace: ",
        "Trace of task 2 cut to 64 hops of 16 nodes: 36 hops and 256 nodes left out"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  auto meter = [&](const char* name) {
    auto m = std::dynamic_pointer_cast<metrics::Meter>(reg_.Get(name));
    return m ? m->Count() : -1;
  };
  EXPECT_EQ(meter("client_SynagDropsUnknownTask.5.edge.42"), 1);
  EXPECT_EQ(meter("client_SynagDropsBadAgentAddr.5.edge.42"), 1);
  EXPECT_EQ(meter("client_SynagDropsNoDestination.5.edge.42"), 1);
  // The one geo call of the huge trace asked for the agent and the 1024 nodes kept, no more.
  size_t most = 0;
  for (const auto& a : geo_.Asks()) most = std::max(most, a.size());
  EXPECT_LE(most, 1024u);
}

TEST_F(Synag, TheReloadReplacesTheTableAndTheStopEndsEveryTask) {
  test::LogCapture cap;  // before the start: the loader's task says it runs on its own thread
  start(400ms);
  post({AgentRecord(100, 4, "10.2.2.2", {1})});  // not a task yet
  EXPECT_TRUE(test::Eventually([&] { return engine_->synagCounters.unknownTask.load() == 1; }));
  t_->Exec(
      "INSERT INTO mn_synth_task VALUES (4, 42, 'ping', 'A', '{}', 10, NULL);"
      "INSERT INTO mn_synth_agent_task_map VALUES (100, 4)");
  ASSERT_TRUE(test::Eventually([&] {
    auto t = engine_->Agents();
    return t && t->count(100) && t->at(100).count(4);
  }));
  post({AgentRecord(100, 4, "10.2.2.2", {1})});
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_TRUE(firstSeen(4));
  EXPECT_TRUE(cap.Wait("Added 2 agent task mappings"));
  EXPECT_NE(cap.Text().find("AgentTask loader, running"), std::string::npos);
  // The relay gone: the reload fails, the table stays.
  t_->server->Close();
  EXPECT_TRUE(cap.Wait("Error pulling latest agent-task mappings: "));
  EXPECT_TRUE(engine_->Agents()->at(100).count(4));
  // Close returns once the enrichment, the reload and the geo cache's task have ended (a thread
  // that has ended its task may still be leaving /proc for a moment after).
  const int threads = test::Threads();
  engine_->Close();
  EXPECT_TRUE(test::Eventually([&] { return test::Threads() <= threads - 3; }, 2s))
      << test::Threads() << " threads, " << threads << " before the close";
  EXPECT_TRUE(cap.Wait("Client Synag finished"));
  engine_.reset();
}

TEST(SynagTrace, TheTraceTextsRules) {
  uint64_t cutH = 0, cutN = 0;
  auto ok = ParseTrace(R"([{"hOp":7,"nOdEs":{"b":[1,2],"a":null}},null,{"Hop":null}])", 64, 16,
                       &cutH, &cutN);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_TRUE(ok.value());
  const auto& hops = *ok.value();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].Hop, 7u);
  ASSERT_EQ(hops[0].Nodes.size(), 2u);
  EXPECT_EQ(hops[0].Nodes[0].first, "a");  // in address order
  EXPECT_FALSE(hops[0].Nodes[0].second);
  EXPECT_EQ(hops[0].Nodes[1].second, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(hops[1].Nodes.empty());
  EXPECT_EQ(hops[2].Hop, 0u);
  auto null = ParseTrace("null", 64, 16, &cutH, &cutN);
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value());
  auto empty = ParseTrace("[]", 64, 16, &cutH, &cutN);
  ASSERT_TRUE(empty.ok() && empty.value());
  EXPECT_TRUE(empty.value()->empty());
  for (const char* bad :
       {"{}", "[1]", R"([{"Hop":-1}])", R"([{"Hop":1.5}])", R"([{"Hop":4294967296}])",
        R"([{"Nodes":[]}])", R"([{"Nodes":{"a":[-1]}}])", R"([{"Nodes":{"a":"x"}}])", "[", ""})
    EXPECT_FALSE(ParseTrace(bad, 64, 16, &cutH, &cutN).ok()) << bad;
  EXPECT_EQ(cutH + cutN, 0u);
}

}  // namespace
}  // namespace flx::active
