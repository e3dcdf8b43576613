// The subscriber's update side without gRPC: the path parser, the split of messages into
// updates, the path shapes, the per-interface state (indexes, descriptions, speeds, addresses,
// counter deltas), the minute's records and the inventory, and the update task on a manual clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tick.h"
#include "telemetry/st/update.h"

namespace flx::telemetry::st {
namespace {

SensorUpdate upd(const std::string& path, Value v) {
  SensorUpdate u;
  auto p = ParsePath(path);
  EXPECT_TRUE(p.ok()) << path << ": " << p.error().message();
  if (p.ok()) u.key.emplace(std::move(p.value()));
  u.val = std::move(v);
  return u;
}

const std::string IF = "/interfaces/interface[name='xe-0/0/1']";
const std::string SUB = IF + "/subinterfaces/subinterface[index='0']";

std::string counterPath(const std::string& c) { return IF + "/state/counters/" + c; }

TEST(STPath, Parse) {
  struct Case {
    std::string text;
    std::vector<std::string> names;  // empty with ok=false: an error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"/", {}},
      {"/a/b/c", {"a", "b", "c"}},
      {"a/b/", {"a", "b"}},
      {IF + "/state/ifindex", {"interfaces", "interface", "state", "ifindex"}},
      {"/x[k='a]/b'][j=2]/y", {"x", "y"}},
      {"/x[k=\"v/w\"]", {"x"}},
      {"//a", {}, false},
      {"/a[k]", {}, false},
      {"/a[=v]", {}, false},
      {"/a[k=v", {}, false},
      {"/a[k='v]", {}, false},
      {"/a[k=v]b", {}, false},
      {"/a]b", {}, false},
      {std::string(5000, 'a'), {}, false},
  };
  for (const Case& c : cases) {
    auto p = ParsePath(c.text);
    ASSERT_EQ(p.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    std::vector<std::string> got;
    for (size_t i = 0; i < p->Size(); i++) got.emplace_back(p->Name(i));
    EXPECT_EQ(got, c.names) << c.text;
  }
  auto p = ParsePath("/x[k='a]/b'][j=2]/y");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->KeyValue(0, "k"), "'a]/b'");  // quotes kept
  EXPECT_EQ(p->KeyValue(0, "j"), "2");
  EXPECT_EQ(p->KeyValue(0, "z"), "");
  EXPECT_EQ(p->KeyValue(1, "k"), "");
  // Element and key caps.
  std::string deep;
  for (int i = 0; i < 33; i++) deep += "/e";
  EXPECT_FALSE(ParsePath(deep).ok());
}

TEST(STSplit, MarkersPrefixesAndBadPaths) {
  STMessage m;
  m.systemId = "router1";
  m.kv = {{"state/ifindex", Value::OfUint(1)}, {"__prefix__", Value::OfStr(IF + "/")},
          {"state/ifindex", Value::OfUint(2)}, {"bad[", Value::OfUint(3)},
          {"__prefix__", Value::OfUint(9)},  // not a text: the prefix empties
          {"/a/b", Value::OfUint(4)}};
  std::vector<SensorUpdate> out;
  std::vector<std::string> bad;
  SplitMessage(m, out,
               [&](const std::string& path, const runtime::Error&) { bad.push_back(path); });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].marker);
  EXPECT_EQ(out[0].systemId, "router1");
  EXPECT_FALSE(out[0].key);
  EXPECT_EQ(out[1].key->Text(), "state/ifindex");
  EXPECT_EQ(out[2].key->Text(), IF + "/state/ifindex");
  EXPECT_EQ(out[2].val.u, 2u);
  EXPECT_EQ(out[3].key->Text(), "/a/b");
  EXPECT_EQ(bad, std::vector<std::string>{IF + "/bad["});

  // A new message starts without a prefix; no system id still gives a marker; a sync response
  // gives nothing at all.
  STMessage n;
  n.kv = {{"state/x", Value::OfUint(1)}};
  out.clear();
  SplitMessage(n, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].marker);
  EXPECT_EQ(out[0].systemId, "");
  EXPECT_EQ(out[1].key->Text(), "state/x");
  STMessage s;
  s.syncResponse = true;
  s.kv = {{"a", Value::OfUint(1)}};
  out.clear();
  SplitMessage(s, out);
  EXPECT_TRUE(out.empty());
}

TEST(STShapes, Checks) {
  struct Case {
    std::string path;
    bool (*check)(const Path&, std::string_view);
    std::string leaf;
    bool want;
  };
  const std::vector<Case> cases = {
      {IF + "/state/ifindex", verifyStatePath, "ifindex", true},
      {SUB + "/state/ifindex", verifyStatePath, "ifindex", true},
      {SUB + "/state/ifindex", verifyShortStatePath, "ifindex", false},
      {IF + "/state/ifindex", verifyStatePath, "description", false},
      {"/interfaces/interface[name='']/state/ifindex", verifyStatePath, "ifindex", false},
      {"/interfaces/interface/state/ifindex", verifyStatePath, "ifindex", false},
      {"/Interfaces" + IF.substr(11) + "/state/ifindex", verifyStatePath, "ifindex", false},
      {IF + "/subinterfaces/subinterface/state/ifindex", verifyStatePath, "ifindex", false},
      {IF + "/state/counters/in-octets", verifyCounter, "in-octets", true},
      {SUB + "/state/counters/in-octets", verifyCounter, "in-octets", true},
      {IF + "/state/other/in-octets", verifyCounter, "in-octets", false},
      {IF + "/x/state/counters/in-octets", verifyCounter, "in-octets", false},
      {SUB + "/ipv4/addresses/address[ip='10.0.0.1']/state/prefix-length", verifyIPPath,
       "prefix-length", true},
      {SUB + "/ipv6/addresses/address[ip='::1']/state/prefix-length", verifyIPPath, "prefix-length",
       true},
      {SUB + "/ipv5/addresses/address[ip='::1']/state/prefix-length", verifyIPPath, "prefix-length",
       false},
      {SUB + "/ipv4/addresses/address/state/prefix-length", verifyIPPath, "prefix-length", false},
  };
  for (const Case& c : cases) {
    auto p = ParsePath(c.path);
    ASSERT_TRUE(p.ok()) << c.path;
    EXPECT_EQ(c.check(*p, c.leaf), c.want) << c.path;
  }
}

TEST(STMask, Texts) {
  struct Case {
    bool v4;
    uint32_t len;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {true, 24, "255.255.255.0"},
      {true, 0, "0.0.0.0"},
      {true, 32, "255.255.255.255"},
      {true, 23, "255.255.254.0"},
      {true, 33, ""},
      {false, 64, "ffff:ffff:ffff:ffff::"},
      {false, 0, "::"},
      {false, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {false, 129, ""},
      {false, 17, "ffff:8000::"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(MaskText(c.v4, c.len, out), !c.want.empty()) << c.len;
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want) << c.len;
    }
  }
}

struct StateFixture {
  metrics::Registry reg;
  std::shared_ptr<metrics::ClientMetrics> mets = metrics::NewClientMetrics("1:dev:2", &reg);
  runtime::Logger log{runtime::Level::Off};
  UpdateState state{log, "[ST] ", mets.get()};
  std::shared_ptr<const flow::CustomColumn> colSet = flow::NewCustomColumn(
      {{"APP_PROTOCOL", 1}, {"INT64_00", 10}, {"INT64_02", 12}, {"INT00", 20}});
  CounterColumns cols = CounterColumns::Lookup(colSet.get());
  RecordQueue q{100};

  runtime::Error apply(const std::string& path, Value v, UpdateError* kind = nullptr) {
    return state.ProcessSingleUpdate(upd(path, std::move(v)), kind);
  }
  // The records of one tick: ifIndex -> column id -> value.
  std::map<uint32_t, std::map<uint32_t, uint64_t>> tick() {
    EXPECT_TRUE(state.SendAsFLX(q, cols));
    std::map<uint32_t, std::map<uint32_t, uint64_t>> out;
    while (auto r = q.TryPop()) {
      auto& m = out[r->InputPort()];
      record::Custom_List l = r->Custom();
      for (uint32_t i = 0; i < l.Len(); i++) {
        auto v = l.At(i).Value();
        m[l.At(i).Id()] =
            v.Which() == record::CustomValue_Which::UINT32_VAL ? v.Uint32Val() : v.Uint64Val();
      }
    }
    return out;
  }
};

TEST(STUpdate, RefusedUpdates) {
  StateFixture f;
  struct Case {
    std::string path;  // "" : no path at all
    Value val;
    UpdateError want;
    std::string message;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"", Value::OfUint(1), UpdateError::NilKey, "nil key received: "},
      {"/", Value::OfUint(1), UpdateError::EmptyPath, "0-length path received: "},
      {IF + "/ifindex", Value::OfUint(1), UpdateError::StatePath,
       "'ifindex' recieved; verifyStatePath failed; update: "},
      {SUB + "/state/high-speed", Value::OfInt(1), UpdateError::ShortStatePath,
       "'high-speed' recieved; verifyShortStatePath failed; update: "},
      {SUB + "/counters/in-octets", Value::OfUint(1), UpdateError::CounterPath,
       "Known counter recieved; verifyCounter failed; update: "},
      {IF + "/state/foo/in-octets", Value::OfUint(1), UpdateError::CounterPath,
       "Known counter recieved; verifyCounter failed"},
      {IF + "/state/prefix-length", Value::OfUint(24), UpdateError::IPPath,
       "'prefix-length' recieved; verifyIPPath failed"},
      {counterPath("in-octets"), Value::OfStr("12"), UpdateError::ValueKind, "'in-octets'"},
      {IF + "/state/ifindex", Value::OfInt(3), UpdateError::ValueKind, "'ifindex'"},
      {IF + "/state/description", Value::OfUint(3), UpdateError::ValueKind, "'description'"},
      {IF + "/state/high-speed", Value::OfUint(3), UpdateError::ValueKind, "'high-speed'"},
      {SUB + "/ipv4/addresses/address[ip='10.0.0.300']/state/prefix-length", Value::OfUint(24),
       UpdateError::BadAddress, "Unparsable IP address: '10.0.0.300'"},
      {SUB + "/ipv4/addresses/address[ip='10.0.0.3']/state/prefix-length", Value::OfUint(40),
       UpdateError::BadPrefixLength, "Prefix length 40"},
  };
  for (const Case& c : cases) {
    SensorUpdate u = c.path.empty() ? SensorUpdate{} : upd(c.path, c.val);
    UpdateError kind;
    runtime::Error err = f.state.ProcessSingleUpdate(u, &kind);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(kind, c.want) << c.path;
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
  }
  // Refused counters and indexes changed nothing: no interface keeps state, no record.
  EXPECT_EQ(f.state.Interfaces(), 0u);
  EXPECT_TRUE(f.tick().empty());
  // A bad address leaves its interface entry and "logical" mark in place.
  snmp::DeviceData dd = f.state.TakeReport("sys");
  ASSERT_EQ(dd.InterfaceData->size(), 1u);
  EXPECT_EQ((*dd.InterfaceData->at("xe-0/0/1.0")->ExtraInfo)["ifConnectorPresent"], "logical");
  // An unlisted leaf is ignored: no error, no entry.
  EXPECT_FALSE(f.apply(IF + "/state/oper-status", Value::OfStr("UP")));
  EXPECT_EQ(f.state.SeenInterfaces(), 0u);
}

TEST(STUpdate, CounterDeltasAcrossTicks) {
  StateFixture f;
  const std::string oct = counterPath("in-octets");
  ASSERT_FALSE(f.apply(IF + "/state/ifindex", Value::OfUint(5)));
  // First sample: delta 0 (and the other known columns absent).
  ASSERT_FALSE(f.apply(oct, Value::OfUint(100)));
  EXPECT_EQ(f.tick(), (std::map<uint32_t, std::map<uint32_t, uint64_t>>{{5, {{1, 6}, {10, 0}}}}));
  // 100 -> 160, 170 within the minute: 70, and 170 becomes the basis.
  ASSERT_FALSE(f.apply(oct, Value::OfUint(160)));
  ASSERT_FALSE(f.apply(oct, Value::OfUint(170)));
  EXPECT_EQ(f.tick()[5][10], 70u);
  // A minute without samples: no records.
  EXPECT_TRUE(f.tick().empty());
  // Went back (reset): 0, and the lower value is the new basis.
  ASSERT_FALSE(f.apply(oct, Value::OfUint(20)));
  EXPECT_EQ(f.tick()[5][10], 0u);
  ASSERT_FALSE(f.apply(oct, Value::OfUint(25)));
  EXPECT_EQ(f.tick()[5][10], 5u);
  // A counter first sampled later starts at 0 while the other keeps its basis; in-errors goes
  // as its low 32 bits; a counter whose column the set lacks gets no entry.
  ASSERT_FALSE(f.apply(counterPath("in-errors"), Value::OfUint(1)));
  ASSERT_FALSE(f.apply(counterPath("in-discards"), Value::OfUint(1)));
  ASSERT_FALSE(f.apply(oct, Value::OfUint(30)));
  EXPECT_EQ(f.tick()[5], (std::map<uint32_t, uint64_t>{{1, 6}, {10, 5}, {20, 0}}));
  ASSERT_FALSE(f.apply(counterPath("in-errors"), Value::OfUint(4294967298ull)));
  EXPECT_EQ(f.tick()[5], (std::map<uint32_t, uint64_t>{{1, 6}, {20, 1}}));
}

TEST(STUpdate, UnknownIfIndexAndGauges) {
  StateFixture f;
  const std::string sub = SUB + "/state/counters/out-octets";
  ASSERT_FALSE(f.apply(sub, Value::OfUint(1000)));
  EXPECT_TRUE(f.tick().empty());  // no ifIndex yet: no record
  EXPECT_EQ(f.mets->STIntTotal->Value(), 0);
  // The basis was kept: the first record after the ifIndex carries a real delta.
  ASSERT_FALSE(f.apply(SUB + "/state/ifindex", Value::OfUint(0x100000007ull)));  // low 32 bits
  ASSERT_FALSE(f.apply(SUB + "/state/ifindex", Value::OfUint(7)));               // the same again
  ASSERT_FALSE(f.apply(sub, Value::OfUint(1500)));
  EXPECT_EQ(f.tick()[7][12], 500u);
  EXPECT_EQ(f.mets->STIntTotal->Value(), 1);
  EXPECT_EQ(f.mets->STIntChanged->Value(), 1);
  // Gauges are set and updatedIfIdx reset even on a minute without counters.
  ASSERT_FALSE(f.apply(SUB + "/state/ifindex", Value::OfUint(8)));
  EXPECT_TRUE(f.tick().empty());
  EXPECT_EQ(f.mets->STIntChanged->Value(), 1);
  EXPECT_TRUE(f.tick().empty());
  EXPECT_EQ(f.mets->STIntChanged->Value(), 0);
}

TEST(STUpdate, InventoryFields) {
  StateFixture f;
  auto ip4 = [&](const std::string& ip, uint64_t len) {
    return f.apply(SUB + "/ipv4/addresses/address[ip='" + ip + "']/state/prefix-length",
                   Value::OfUint(len));
  };
  auto ip6 = [&](const std::string& ip, uint64_t len) {
    return f.apply(SUB + "/ipv6/addresses/address[ip=" + ip + "]/state/prefix-length",
                   Value::OfUint(len));
  };
  ASSERT_FALSE(f.apply(IF + "/state/ifindex", Value::OfUint(3)));
  ASSERT_FALSE(f.apply(IF + "/state/description", Value::OfStr("uplink")));
  ASSERT_FALSE(f.apply(IF + "/state/high-speed", Value::OfInt(10000)));
  ASSERT_FALSE(f.apply(SUB + "/state/ifindex", Value::OfUint(30)));
  ASSERT_FALSE(ip4("10.0.0.1", 24));
  ASSERT_FALSE(ip6("2001:db8::1", 64));
  ASSERT_FALSE(ip4("::ffff:192.0.2.9", 30));  // IPv4-mapped goes with the IPv4 addresses
  ASSERT_FALSE(ip4("10.0.0.1", 24));          // repeated: listed once
  ASSERT_FALSE(f.apply(counterPath("in-octets"), Value::OfUint(9)));
  ASSERT_FALSE(
      f.apply("/interfaces/interface[name=ge-1]/state/counters/in-octets", Value::OfUint(9)));

  snmp::DeviceData dd = f.state.TakeReport("mx960");
  EXPECT_EQ(dd.Manufacturer, "mx960");
  ASSERT_TRUE(dd.InterfaceData);
  ASSERT_EQ(dd.InterfaceData->size(), 3u);
  const snmp::InterfaceData& phys = *dd.InterfaceData->at("xe-0/0/1");
  EXPECT_EQ(phys.Index, "3");
  EXPECT_EQ(phys.Description, "xe-0/0/1");
  EXPECT_EQ(phys.Alias, "uplink");
  EXPECT_EQ(phys.Speed, 10000u);
  EXPECT_EQ(*phys.ExtraInfo,
            (std::map<std::string, std::string>{{"ifConnectorPresent", "physical"}}));
  EXPECT_EQ(phys.Address, "");
  const snmp::InterfaceData& logical = *dd.InterfaceData->at("xe-0/0/1.0");
  EXPECT_EQ(logical.Index, "30");
  EXPECT_EQ(logical.Address, "10.0.0.1");
  EXPECT_EQ(logical.Netmask, "255.255.255.0");
  EXPECT_EQ(logical.AliasAddr,
            (std::vector<snmp::IPAddr>{{"192.0.2.9", "255.255.255.252"},
                                       {"2001:db8::1", "ffff:ffff:ffff:ffff::"}}));
  EXPECT_EQ(logical.ExtraInfo->at("ifConnectorPresent"), "logical");
  // Counters only: listed with its name, an empty ExtraInfo and no index.
  const snmp::InterfaceData& bare = *dd.InterfaceData->at("ge-1");
  EXPECT_EQ(bare.Index, "");
  EXPECT_TRUE(bare.ExtraInfo && bare.ExtraInfo->empty());
  // The seen set starts again empty; the addresses stay for the next report.
  EXPECT_EQ(f.state.SeenInterfaces(), 0u);
  ASSERT_FALSE(f.apply(SUB + "/state/description", Value::OfStr("v6 only")));
  dd = f.state.TakeReport("mx960");
  ASSERT_EQ(dd.InterfaceData->size(), 1u);
  EXPECT_EQ(dd.InterfaceData->at("xe-0/0/1.0")->Address, "10.0.0.1");
}

TEST(STUpdate, IPv6OnlyAddresses) {
  StateFixture f;
  for (const char* ip : {"'fe80::1'", "'2001:db8::2'"}) {
    ASSERT_FALSE(
        f.apply(SUB + "/ipv6/addresses/address[ip=" + std::string(ip) + "]/state/prefix-length",
                Value::OfUint(64)));
  }
  snmp::DeviceData dd = f.state.TakeReport("");
  const snmp::InterfaceData& d = *dd.InterfaceData->at("xe-0/0/1.0");
  EXPECT_EQ(d.Address, "fe80::1");
  EXPECT_EQ(d.Netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(d.AliasAddr, (std::vector<snmp::IPAddr>{{"2001:db8::2", "ffff:ffff:ffff:ffff::"}}));
}

// The update task on a manual clock: records each minute, the inventory on the report tick (not
// when it is empty), and the task's end when the update queue closes.
TEST(STUpdateTask, TicksRecordsAndReports) {
  metrics::Registry reg;
  auto mets = metrics::NewClientMetrics("1:dev:2", &reg);
  runtime::Logger log{runtime::Level::Off};
  runtime::ManualClock clock;
  runtime::Random rng(1);
  auto cols = flow::NewCustomColumn({{"APP_PROTOCOL", 1}, {"INT64_00", 10}});
  UpdateQueue updates(UPDATE_QUEUE_LEN);
  RecordQueue records(100);
  snmp::APIQueue uploads(10);
  UpdateTaskArgs a;
  a.updates = &updates;
  a.records = &records;
  a.uploads = &uploads;
  a.customCols = cols.get();
  a.metrics = mets.get();
  a.log = &log;
  a.generateInterfaces = true;
  a.clock = &clock;
  a.rng = &rng;
  a.timing.reportPeriod = std::chrono::minutes(10);
  a.timing.reportWindowStart = a.timing.reportWindowEnd = 50;  // first report after 5 minutes
  std::jthread task([&](std::stop_token st) { ProcessUpdates(a, st); });
  ASSERT_TRUE(clock.WaitForSleepers(2));  // both tickers wait

  // A report with nothing seen is not sent. The minute's record step runs just before the report
  // step in the same turn of the task: once it has reset the gauge, the report has been decided.
  mets->STIntChanged->Update(99);
  clock.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 2000 && mets->STIntChanged->Value() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(mets->STIntChanged->Value(), 0);

  SensorUpdate marker;
  marker.marker = true;
  marker.systemId = "edge-7";
  ASSERT_TRUE(updates.Push(std::move(marker)));
  ASSERT_TRUE(updates.Push(upd(IF + "/state/ifindex", Value::OfUint(4))));
  ASSERT_TRUE(updates.Push(upd(counterPath("in-octets"), Value::OfUint(10))));
  ASSERT_TRUE(updates.Push(upd(IF + "/state/ifindex", Value::OfStr("x"))));  // refused
  // Wait until the task has taken them all, then pass a minute.
  for (int i = 0; i < 1000 && updates.Size() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock.Advance(std::chrono::minutes(1));
  auto rec = records.PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->InputPort(), 4u);
  EXPECT_EQ(mets->STErrors->Count(), 1);
  EXPECT_EQ(uploads.Size(), 0u);

  clock.Advance(std::chrono::minutes(10));  // the second report: one interface
  auto up = uploads.PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->Type, "snmp");
  EXPECT_NE(up->JSONData.find("\"manufacturer\":\"edge-7\""), std::string::npos) << up->JSONData;
  EXPECT_NE(up->JSONData.find("\"xe-0/0/1\""), std::string::npos);

  updates.Close();
  task.join();  // ends by itself once the queue is closed
}

}  // namespace
}  // namespace flx::telemetry::st
