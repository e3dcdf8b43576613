// The dial-out receivers on device messages written with the generated code: the format
// classification, the Junos and IOS XR counters as records (deltas, kinds, sample rate, columns
// a set lacks), the inventory and its report, bad payloads counted and never fatal, Auto's
// hand-over and the targets of NewDialoutServer.
#include "telemetry/st/dialout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "client/client.h"
#include "client/settings.h"
#include "dialout_support.h"
#include "telemetry/st/dialout_service.h"

namespace flx::telemetry::st {
namespace {

using namespace test;
using Cols = std::map<std::string, std::string>;

Bytes bytesOf(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
client::Packet packetOf(const std::string& s) { return client::Packet(s.begin(), s.end()); }

// A service listing of three interfaces (description -> index).
snmp::DeviceData listing(std::vector<std::pair<std::string, uint32_t>> ifcs) {
  snmp::DeviceData d;
  d.InterfaceData.emplace();
  for (auto& [name, idx] : ifcs) {
    auto i = std::make_shared<snmp::InterfaceData>();
    i->Index = std::to_string(idx);
    i->Description = name;
    (*d.InterfaceData)[i->Index] = i;
    d.SetInterfaceName(name, idx);
  }
  return d;
}

class Dialout : public ::testing::Test {
 protected:
  metrics::Registry reg;
  std::shared_ptr<metrics::ClientMetrics> met = metrics::NewClientMetrics("1:dev:2", &reg);
  runtime::Logger log{runtime::Level::Info};
  client::DialoutQueue raw{100};
  RecordQueue flx{10000};
  snmp::APIQueue api{100};
  flow::ColumnMap columns = DialoutColumns();
  std::vector<std::pair<std::string, uint32_t>> known = {{"GigabitEthernet0/0/0/1", 11},
                                                         {"Bundle-Ether1", 12}};
  int lookups = 0;
  bool lookupFails = false;

  DialoutSettings settings() {
    DialoutSettings s;
    s.rawChan = &raw;
    s.flxChan = &flx;
    s.snmpChan = &api;
    s.customCols = flow::NewCustomColumn(columns);
    s.interfaceLookupFunc = [this]() -> runtime::Result<snmp::DeviceData> {
      lookups++;
      if (lookupFails) return runtime::Error("interface listing: 503");
      return listing(known);
    };
    s.metrics = met.get();
    s.log = &log;
    s.clientId = "1:dev:2";
    s.registry = &reg;
    return s;
  }
  std::vector<record::Record> drain() {
    std::vector<record::Record> out;
    while (auto r = flx.TryPop()) out.push_back(std::move(*r));
    return out;
  }
  int64_t errors() { return met->STErrors->Count(); }
  int64_t counted(std::string_view name) {
    auto m = reg.FindMeter(metrics::LogOnceMeterName("dialout_", name, "1:dev:2"));
    return m ? m->Count() : 0;
  }
};

// ---- classification ----

TEST(DialoutFormats, ClassifyTable) {
  jn::TelemetryStream qmon = JunosStream("10.0.0.1", "/junos/qmon/");
  Juniper(qmon)
      ->MutableExtension(jn::jnpr_qmon_ext)
      ->add_queue_monitor_element_info()
      ->set_if_name("xe-0/0/0");
  jn::TelemetryStream noExt = JunosStream("10.0.0.1");
  noExt.mutable_enterprise();
  std::string junos = JunosPort("10.0.0.1", {{"xe-0/0/0", 5, Ramp(100)}});
  std::string ios = XRGeneric({{"Bundle-Ether1", Ramp(100)}});
  xr::Telemetry badUtf8;
  badUtf8.set_encoding_path("x");
  std::string badPath = badUtf8.SerializeAsString();
  badPath.back() = char(0xff);  // the path's only byte: no UTF-8
  std::mt19937 rng(7);
  std::string random(300, '\0');
  for (char& c : random) c = char(rng());
  struct Case {
    const char* what;
    std::string payload;
    Format want;
  };
  const Case cases[] = {
      {"garbage", std::string(64, char(0xff)), Format::Unknown},
      {"random bytes", random, Format::Unknown},
      {"port sensor", junos, Format::Junos},
      {"queue monitor", qmon.SerializeAsString(), Format::Junos},
      {"generic counters", ios, Format::IOS},
      {"junos cut short", junos.substr(0, junos.size() - 3), Format::Unknown},
      {"ios cut short", ios.substr(0, ios.size() - 3), Format::Unknown},
      // A stream without the Juniper extension decodes as a Telemetry message too.
      {"junos without juniperNetworks", noExt.SerializeAsString(), Format::IOS},
      {"ios path not UTF-8", badPath, Format::Unknown},
      {"empty payload (an empty message)", "", Format::IOS},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(bytesOf(c.payload)), c.want) << c.what;
}

TEST(DialoutFormats, DecodersAgreeWithGeneratedCode) {
  PortIfc a{"xe-0/0/1", 7, Ramp(1000), "uplink", 10000};
  a.raw[IN_ERRORS] = 4294967297ull;
  std::string p = JunosPort("r1", {a, {"xe-0/0/2", 0, Ramp(5)}});
  JunosMessage m;
  ASSERT_EQ(DecodeJunos(bytesOf(p), m), WireError::None);
  EXPECT_EQ(m.systemId, "r1");
  EXPECT_EQ(m.sensor, JunosSensor::Port);
  ASSERT_EQ(m.interfaces.size(), 2u);
  EXPECT_EQ(m.interfaces[0].name, "xe-0/0/1");
  EXPECT_EQ(m.interfaces[0].description, "uplink");
  EXPECT_EQ(m.interfaces[0].speed, 10000u);
  EXPECT_EQ(m.interfaces[0].raw, a.raw);
  EXPECT_EQ(m.interfaces[1].index, 0u);

  Counters big = Ramp(1ull << 40);
  std::string x = XRGeneric({{"Gi0/0/0/1", big}});
  XRMessage xm;
  ASSERT_EQ(DecodeXR(bytesOf(x), xm), WireError::None);
  EXPECT_EQ(xm.encodingPath, XR_GENERIC_COUNTERS_PATH);
  ASSERT_EQ(xm.rows.size(), 1u);
  std::string_view name;
  Counters got;
  ASSERT_EQ(DecodeXRGenericKeys(xm.rows[0].keys, name), WireError::None);
  ASSERT_EQ(DecodeXRGenericCounters(xm.rows[0].content, got), WireError::None);
  EXPECT_EQ(name, "Gi0/0/0/1");
  for (Counter c : {IN_ERRORS, OUT_ERRORS, IN_DISCARDS, OUT_DISCARDS})
    big[c] = uint32_t(big[c]);  // the model's 32-bit counters
  EXPECT_EQ(got, big);
}

// ---- Junos ----

TEST_F(Dialout, JunosPhysicalDeltasKindsAndInventory) {
  auto s = settings();
  s.sampleRate = 10;
  auto j = std::move(NewJTimon(s).value());
  j->Handle(bytesOf(JunosPort(
      "10.1.1.1", {{"xe-0/0/1", 7, Ramp(1000), "uplink", 10000}, {"xe-0/0/2", 0, Ramp(50)}})));
  auto first = drain();
  ASSERT_EQ(first.size(), 2u);
  Cols zero = {{"APP_PROTOCOL", "u32:6"}, {"INT00", "u32:0"}, {"INT01", "u32:0"}};
  for (int i = 0; i <= 9; i++) zero[runtime::Sprintf("INT64_%02d", i)] = "u64:0";
  EXPECT_EQ(Columns(first[0]), zero);
  EXPECT_EQ(first[0].InputPort(), 7u);
  EXPECT_EQ(first[0].InPkts(), 0u);
  EXPECT_EQ(first[0].Protocol(), 30u);
  EXPECT_EQ(first[0].SampleRate(), 1u);
  EXPECT_TRUE(first[0].SampleAdj());
  EXPECT_EQ(first[1].InputPort(), 0u);  // no snmp_if_index: index 0
  EXPECT_EQ(first[1].OutputPort(), 0u);

  Counters next = Ramp(1000);
  for (uint64_t& v : next) v += 100;
  next[IN_UCAST] += 5;
  next[IN_ERRORS] += 4294967296ull;  // a 64-bit delta whose low 32 bits are 100
  next[OUT_OCTETS] = 10;             // went back: 0
  j->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7, next, "uplink", 10000}})));
  auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  Cols want = {{"APP_PROTOCOL", "u32:6"}, {"INT64_00", "u64:100"}, {"INT64_01", "u64:105"},
               {"INT64_02", "u64:0"},     {"INT64_03", "u64:100"}, {"INT00", "u32:100"},
               {"INT01", "u32:100"},      {"INT64_04", "u64:100"}, {"INT64_05", "u64:100"},
               {"INT64_06", "u64:100"},   {"INT64_07", "u64:100"}, {"INT64_08", "u64:100"},
               {"INT64_09", "u64:100"}};
  EXPECT_EQ(Columns(second[0]), want) << "a physical interface's columns are not scaled";
  EXPECT_EQ(second[0].InPkts(), 105u);
  EXPECT_EQ(second[0].InBytes(), 100u);
  EXPECT_EQ(second[0].OutPkts(), 100u);
  EXPECT_EQ(second[0].OutBytes(), 0u);

  auto inv = j->Inventory();
  ASSERT_EQ(inv.size(), 2u);
  const snmp::InterfaceData& e = *inv.at("7");
  EXPECT_EQ(e.Description, "xe-0/0/1");
  EXPECT_EQ(e.Alias, "uplink");
  EXPECT_EQ(e.Speed, 10000u);
  EXPECT_EQ(e.Address, "10.1.1.1");
  EXPECT_EQ(e.ExtraInfo->at("ifConnectorPresent"), "physical");
  EXPECT_TRUE(inv.count("0"));
  EXPECT_EQ(j->SensorName(), "/junos/interfaces/_10.1.1.1");
  EXPECT_EQ(errors(), 0);
}

TEST_F(Dialout, JunosLogicalScaledBroadcastAndProtocol) {
  auto s = settings();
  s.sampleRate = 10;
  auto j = std::move(NewJTimon(s).value());
  LogicalIfc l{"xe-0/0/1.0", 500, 5000, 700000, 4000, 500, 3000, 90000, 2000, 100};
  j->Handle(bytesOf(JunosLogical("router-a", {l})));
  drain();
  l.inPackets += 1000, l.inUcast += 900, l.inMcast += 60, l.inOctets += 64000;
  l.outPackets += 10, l.outUcast += 10;  // out broadcast stays at 900
  j->Handle(bytesOf(JunosLogical("router-a", {l})));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  Cols want = {{"APP_PROTOCOL", "u32:6"}, {"INT64_00", "u64:640000"}, {"INT64_01", "u64:9000"},
               {"INT64_02", "u64:0"},     {"INT64_03", "u64:100"},    {"INT64_06", "u64:0"},
               {"INT64_07", "u64:0"},     {"INT64_08", "u64:60"},     {"INT64_09", "u64:40"}};
  EXPECT_EQ(Columns(r[0]), want) << "no error or discard columns; unicast and octets x10";
  EXPECT_EQ(r[0].InPkts(), 900u);
  EXPECT_EQ(r[0].InBytes(), 64000u);
  EXPECT_EQ(r[0].Protocol(), 20u);
  auto inv = j->Inventory();
  EXPECT_EQ(inv.at("500")->ExtraInfo->at("ifConnectorPresent"), "logical");
  EXPECT_EQ(inv.at("500")->Address, "") << "a host name is no address";
}

TEST_F(Dialout, JunosSensorsThatGiveNothing) {
  auto j = std::move(NewJTimon(settings()).value());
  jn::TelemetryStream both = JunosStream("10.0.0.1");
  Juniper(both)->MutableExtension(jn::jnpr_qmon_ext)->add_queue_monitor_element_info();
  FillPort(Juniper(both)->MutableExtension(jn::jnpr_interface_ext), {{"xe-0/0/0", 3}});
  jn::TelemetryStream other = JunosStream("10.0.0.1");
  Juniper(other)->MutableExtension(jn::jnpr_other_ext)->set_name("npu");
  jn::TelemetryStream noExt = JunosStream("10.0.0.1");
  noExt.mutable_enterprise();
  struct Case {
    const char* what;
    std::string payload;
    int64_t errors;
  };
  const Case cases[] = {
      {"queue monitor with a port sensor", both.SerializeAsString(), 0},
      {"another sensor", other.SerializeAsString(), 1},
      {"no juniperNetworks extension", noExt.SerializeAsString(), 1},
      {"garbage", std::string(40, char(0xff)), 1},
  };
  for (const Case& c : cases) {
    int64_t before = errors();
    j->Handle(bytesOf(c.payload));
    EXPECT_EQ(drain().size(), 0u) << c.what;
    EXPECT_EQ(errors() - before, c.errors) << c.what;
  }
  EXPECT_TRUE(j->Inventory().empty());
  EXPECT_EQ(counted("JunosUnusedSensors"), 1);
  EXPECT_EQ(counted("JunosNoExtension"), 1);
}

TEST_F(Dialout, JunosAddressKeptAcrossHostNamesAndOneEntryPerIndex) {
  auto j = std::move(NewJTimon(settings()).value());
  j->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}})));
  j->Handle(bytesOf(JunosPort("edge-1", {{"xe-0/0/1-renamed", 7}, {"xe-0/0/3", 9}})));
  auto inv = j->Inventory();
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv.at("7")->Description, "xe-0/0/1-renamed");
  EXPECT_EQ(inv.at("9")->Address, "10.1.1.1");
  EXPECT_EQ(j->SensorName(), "/junos/interfaces/_edge-1");
}

TEST_F(Dialout, ReportsTakeTheInventoryAndSkipEmptyOnes) {
  auto s = settings();
  s.generateInterfaces = true;
  auto j = std::move(NewJTimon(s).value());
  j->SendReport();  // nothing seen: an empty upload would remove the device's interfaces
  EXPECT_EQ(api.Size(), 0u);
  EXPECT_EQ(counted("EmptyInventories"), 1);
  j->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}, {"xe-0/0/2", 8}})));
  j->SendReport();
  auto req = api.TryPop();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Type, "snmp");
  EXPECT_NE(req->JSONData.find("\"manufacturer\":\"/junos/interfaces/_10.1.1.1\""),
            std::string::npos)
      << req->JSONData;
  EXPECT_NE(req->JSONData.find("\"xe-0/0/2\""), std::string::npos) << req->JSONData;
  EXPECT_TRUE(j->Inventory().empty()) << "a report starts the next inventory afresh";

  auto off = std::move(NewJTimon(settings()).value());
  off->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}})));
  off->SendReport();
  EXPECT_EQ(api.Size(), 0u);
  EXPECT_EQ(off->Inventory().size(), 1u) << "with reporting off the inventory is kept";
}

// ---- IOS XR ----

TEST_F(Dialout, CiscoDeltasScaledColumnsAndNameCase) {
  auto s = settings();
  s.sampleRate = 10;
  auto c = std::move(NewCiscoTelemetryMDT(s).value());
  EXPECT_EQ(lookups, 1);
  c->Handle(
      bytesOf(XRGeneric({{"gigabitethernet0/0/0/1", Ramp(100)}, {"Bundle-Ether1", Ramp(7)}})));
  auto first = drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].InputPort(), 11u) << "the name matches whatever its case";
  EXPECT_EQ(first[1].InputPort(), 12u);
  EXPECT_EQ(Columns(first[0]).at("INT64_01"), "u64:0");
  Counters next = Ramp(100);
  next[IN_UCAST] += 100;
  next[IN_MCAST] += 3;
  next[IN_ERRORS] += 2;
  next[OUT_BCAST] = 1;  // went back
  c->Handle(bytesOf(XRGeneric({{"GigabitEthernet0/0/0/1", next}})));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].InPkts(), 100u);
  Cols cols = Columns(r[0]);
  EXPECT_EQ(cols.at("INT64_01"), "u64:1000") << "unicast x sample rate";
  EXPECT_EQ(cols.at("INT64_08"), "u64:3") << "multicast not scaled";
  EXPECT_EQ(cols.at("INT00"), "u32:2");
  EXPECT_EQ(cols.at("INT64_07"), "u64:0");
  EXPECT_EQ(r[0].Protocol(), 30u);
  // The next delta is taken from the smaller value.
  next[OUT_BCAST] = 5;
  c->Handle(bytesOf(XRGeneric({{"GigabitEthernet0/0/0/1", next}})));
  EXPECT_EQ(Columns(drain().at(0)).at("INT64_07"), "u64:4");
}

TEST_F(Dialout, CiscoUnknownInterfaceUntilARefreshAddsIt) {
  auto c = std::move(NewCiscoTelemetryMDT(settings()).value());
  c->Handle(bytesOf(XRGeneric({{"TenGigE0/0/0/9", Ramp(10)}})));
  EXPECT_EQ(drain().size(), 0u);
  EXPECT_EQ(counted("CiscoUnknownInterfaces"), 1);
  known.push_back({"TenGigE0/0/0/9", 19});
  lookupFails = true;
  c->Refresh();  // fails: the old list stays
  c->Handle(bytesOf(XRGeneric({{"TenGigE0/0/0/9", Ramp(20)}})));
  EXPECT_EQ(drain().size(), 0u);
  lookupFails = false;
  c->Refresh();
  c->Handle(bytesOf(XRGeneric({{"TenGigE0/0/0/9", Ramp(30)}})));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].InputPort(), 19u);
  EXPECT_EQ(Columns(r[0]).at("INT64_00"), "u64:0") << "the rows it dropped left no basis";
  EXPECT_EQ(errors(), 0);
}

TEST_F(Dialout, CiscoPayloadsThatGiveNothing) {
  columns.erase("INT64_09");
  auto c = std::move(NewCiscoTelemetryMDT(settings()).value());
  xr::Telemetry kv;
  kv.set_encoding_path(std::string(XR_GENERIC_COUNTERS_PATH));
  kv.add_data_gpbkv()->set_name("interface-name");
  xr::Telemetry badRow;
  badRow.set_encoding_path(std::string(XR_GENERIC_COUNTERS_PATH));
  auto* row = badRow.mutable_data_gpb()->add_row();
  row->set_keys(std::string("\x0a\x05", 2));  // a name running past the keys
  row->set_content("");
  std::string good = XRGeneric({{"Bundle-Ether1", Ramp(1)}});
  struct Case {
    const char* what;
    std::string payload;
    int64_t errors;
  };
  const Case cases[] = {
      {"a model the table knows",
       XRGeneric({{"Bundle-Ether1", Ramp(1)}},
                 "Cisco-IOS-XR-infra-statsd-oper:infra-statistics/"
                 "interfaces/interface/latest/data-rate"),
       0},
      {"a model the table does not know", XRGeneric({{"Bundle-Ether1"}}, "Cisco-IOS-XR-foo:bar"),
       0},
      {"rows in the key-value form only", kv.SerializeAsString(), 0},
      {"undecodable keys", badRow.SerializeAsString(), 0},
      {"truncated", good.substr(0, good.size() / 2), 1},
      {"garbage", std::string(2000, char(0xfe)), 1},
      {"garbage again (logged once, counted)", std::string(10, char(0xfe)), 1},
  };
  for (const Case& k : cases) {
    int64_t before = errors();
    c->Handle(bytesOf(k.payload));
    EXPECT_EQ(drain().size(), 0u) << k.what;
    EXPECT_EQ(errors() - before, k.errors) << k.what;
  }
  EXPECT_EQ(counted("CiscoUnknownPaths"), 1);
  EXPECT_EQ(counted("CiscoBadKeys"), 1);
  // A good payload after all of them still gives its record, without the column the set lacks.
  c->Handle(bytesOf(good));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Columns(r[0]).count("INT64_09"), 0u);
  EXPECT_EQ(Columns(r[0]).size(), 12u);
}

TEST_F(Dialout, ConstructionFailures) {
  lookupFails = true;
  auto c = NewCiscoTelemetryMDT(settings());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "interface listing: 503");
  lookupFails = false;
  columns.erase("APP_PROTOCOL");
  for (std::string_view t : {"junos", "ios"}) {
    auto r = NewDialoutServer(t, settings());
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().message(), "APP_PROTOCOL not set") << t;
  }
  // Without a column set at all the receivers run, with no counter columns.
  auto s = settings();
  s.customCols = nullptr;
  auto j = std::move(NewJTimon(s).value());
  j->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}})));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Columns(r[0]), (Cols{{"id0", "u32:6"}}));
}

TEST_F(Dialout, Targets) {
  struct Case {
    std::string target;
    std::string err;  // empty: built
  };
  const Case cases[] = {
      {"junos", ""},
      {"ios", ""},
      {"auto", ""},
      {"generateInterfaces:junos", ""},
      {"generateInterfaces:", "Invalid dialout target: . supported ones: junos|ios|auto"},
      {"Junos", "Invalid dialout target: Junos. supported ones: junos|ios|auto"},
      {"IOS", "Invalid dialout target: IOS. supported ones: junos|ios|auto"},
      {"auto ", "Invalid dialout target: auto . supported ones: junos|ios|auto"},
  };
  for (const Case& c : cases) {
    auto r = NewDialoutServer(c.target, settings());
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.target;
  }
  // The prefix turns reporting on.
  auto r = NewDialoutServer("generateInterfaces:junos", settings());
  auto* j = dynamic_cast<JTimon*>(r.value().get());
  ASSERT_TRUE(j);
  j->Handle(bytesOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}})));
  j->SendReport();
  EXPECT_EQ(api.Size(), 1u);
}

TEST(DialoutTarget, FlagFirstThenTheTelemetrySettings) {
  struct Case {
    std::string flag, stV1, want;
  };
  const Case cases[] = {
      {"ios", R"({"dialoutServer":"junos"})", "ios"},
      {"", R"({"dialoutServer":"junos"})", "junos"},
      {"", R"({"dialoutServer":"generateInterfaces:auto"})", "generateInterfaces:auto"},
      {"", "{}", ""},
      {"", "", ""},
      {"", "not json", ""},
  };
  for (const Case& c : cases) {
    client::ClientSettings s;
    s.dialoutServer = c.flag;
    s.stV1 = c.stV1;
    EXPECT_EQ(ClientDialoutService().Target(s), c.want) << c.flag << " " << c.stV1;
  }
}

// The client's construction: a target it cannot build fails it with the receiver's error; one
// it can gives the client its dial-out queue, and a payload on it becomes a record on stFLX.
TEST(DialoutClient, NewClientBuildsOrRefusesTheReceiver) {
  auto settingsFor = [](std::string target, std::string cols) {
    client::ClientSettings s;
    s.cType = "internal";
    s.host = "127.0.0.1";
    s.clientID = "100:edge1:200";
    s.listenAddr = "tcp://127.0.0.1:9997";
    s.sampleRate = 1;
    s.isAgent = true;
    s.customCols = cols;
    s.dialoutServer = target;
    return s;
  };
  const std::string cols = "APP_PROTOCOL=1,INT64_00=200";
  struct Case {
    std::string target, cols, err;
  };
  const Case cases[] = {
      {"Junos", cols,
       "Could not create dialout server: Invalid dialout target: Junos. supported ones: "
       "junos|ios|auto"},
      {"junos", "INT64_00=200", "Could not create dialout server: APP_PROTOCOL not set"},
  };
  runtime::Logger log;
  for (const Case& c : cases) {
    metrics::Registry reg;
    client::ClientEnv env;
    env.registry = &reg;
    env.startPacker = false;
    env.dialout = &ClientDialoutService();
    auto r = client::NewClient(settingsFor(c.target, c.cols), log, env);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().message(), c.err);
  }
  metrics::Registry reg;
  client::ClientEnv env;
  env.registry = &reg;
  env.startPacker = false;
  env.dialout = &ClientDialoutService();
  auto r = client::NewClient(settingsFor("junos", cols), log, env);
  ASSERT_TRUE(r.ok()) << r.error().message();
  client::Client& c = *r.value();
  ASSERT_TRUE(c.DialoutPkts());
  ASSERT_TRUE(
      c.DialoutPkts()->TryPush(packetOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7, Ramp(5)}}))));
  std::optional<record::Record> rec = c.StFLX().PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->InputPort(), 7u);
  EXPECT_EQ(Columns(*rec), (Cols{{"APP_PROTOCOL", "u32:6"}, {"INT64_00", "u64:0"}}));
  // Without a target there is no queue.
  auto none = client::NewClient(settingsFor("", cols), log, env);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value()->DialoutPkts(), nullptr);
}

// ---- Auto ----

TEST_F(Dialout, AutoGarbageThenJunosHandsOverTheDecidingPayload) {
  Auto a(settings());
  ASSERT_TRUE(raw.TryPush(packetOf(std::string(30, char(0xff)))));
  ASSERT_TRUE(raw.TryPush(packetOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}, {"xe-0/0/2", 8}}))));
  std::thread t([&] { a.Run(); });
  // The deciding payload's own records, before anything queued after it.
  std::optional<record::Record> r1 = flx.PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->InputPort(), 7u);
  ASSERT_TRUE(raw.TryPush(packetOf(JunosPort("10.1.1.1", {{"xe-0/0/3", 9}}))));
  std::optional<record::Record> r2 = flx.PopFor(std::chrono::seconds(10));
  std::optional<record::Record> r3 = flx.PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->InputPort(), 8u);
  EXPECT_EQ(r3->InputPort(), 9u);
  EXPECT_TRUE(dynamic_cast<JTimon*>(a.Chosen()));
  EXPECT_EQ(errors(), 1) << "the garbage";
  EXPECT_EQ(counted("UnknownPayloads"), 1);
  a.Close();
  t.join();
}

TEST_F(Dialout, AutoKeepsTryingCiscoUntilTheLookupWorks) {
  lookupFails = true;
  Auto a(settings());
  ASSERT_TRUE(raw.TryPush(packetOf(XRGeneric({{"Bundle-Ether1", Ramp(1)}}))));
  std::thread t([&] { a.Run(); });
  // The failed build is counted before the next payload is read.
  for (int i = 0; i < 1000 && errors() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(errors(), 1);
  EXPECT_EQ(a.Chosen(), nullptr);
  lookupFails = false;
  ASSERT_TRUE(raw.TryPush(packetOf(XRGeneric({{"Bundle-Ether1", Ramp(1)}}))));
  std::optional<record::Record> r = flx.PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->InputPort(), 12u);
  EXPECT_TRUE(dynamic_cast<CiscoTelemetryMDT*>(a.Chosen()));
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(counted("CiscoInitErrors"), 1);
  a.Close();
  t.join();
}

TEST_F(Dialout, AutoHandsOverWhenTheQueueIsFull) {
  // A queue of one that the listener fills again at once: a put-back of the deciding payload
  // would wait on the very task that empties the queue.
  client::DialoutQueue one(1);
  auto s = settings();
  s.rawChan = &one;
  Auto a(s);
  ASSERT_TRUE(one.TryPush(packetOf(JunosPort("10.1.1.1", {{"xe-0/0/1", 7}}))));
  std::thread t([&] { a.Run(); });
  std::string next = JunosPort("10.1.1.1", {{"xe-0/0/2", 8}});
  // The second payload goes in as soon as the task has taken the first (bounded in time, not in
  // tries: a slow build takes many yields).
  bool pushed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !(pushed = one.TryPush(packetOf(next))) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  std::optional<record::Record> r1 = flx.PopFor(std::chrono::seconds(10));
  std::optional<record::Record> r2 =
      pushed ? flx.PopFor(std::chrono::seconds(10)) : std::optional<record::Record>();
  a.Close();
  t.join();
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->InputPort(), 7u);
  EXPECT_EQ(r2->InputPort(), 8u);
}

TEST_F(Dialout, CloseEndsRunUndecidedAndDelegating) {
  {
    Auto a(settings());
    std::thread t([&] { a.Run(); });
    a.Close();
    t.join();
    a.Close();  // again: nothing waits
  }
  for (const char* target : {"ios", "junos"}) {
    Auto a(settings());
    ASSERT_TRUE(raw.TryPush(packetOf(std::string(target) == "ios"
                                         ? XRGeneric({{"Bundle-Ether1"}})
                                         : JunosPort("10.1.1.1", {{"xe-0/0/1", 7}}))));
    std::thread t([&] { a.Run(); });
    ASSERT_TRUE(flx.PopFor(std::chrono::seconds(10))) << target;
    a.Close();
    t.join();
  }
}

}  // namespace
}  // namespace flx::telemetry::st
