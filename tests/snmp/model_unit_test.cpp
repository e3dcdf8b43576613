// The upload model and the pure rules of the polls: Equals, the diff, the listing reader, the
// Huawei fix, route distinguishers, parent descriptions, the manufacturer text, the tracker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "snmp/counter_poll.h"
#include "snmp/device_data.h"
#include "snmp/device_metrics.h"
#include "snmp/interface_poll.h"
#include "snmp/tracker.h"

namespace flx::snmp {
namespace {

using Json = nlohmann::json;

InterfaceData ifc(std::string idx, std::string desc = "", std::string alias = "") {
  InterfaceData d;
  d.Index = std::move(idx);
  d.Description = std::move(desc);
  d.Alias = std::move(alias);
  return d;
}

TEST(Equals, ComparesWhatTheUploadReports) {
  struct Case {
    const char* what;
    InterfaceData old, polled;
    bool equal;
  };
  InterfaceData speedOld = ifc("1");
  speedOld.Speed = 1000;
  speedOld.InitialSpeed = 10000;
  InterfaceData speedNew = ifc("1");
  speedNew.Speed = 10000;
  InterfaceData mtu = ifc("1");
  mtu.ExtraInfo = std::map<std::string, std::string>{{"ifMtu", "1500"}};
  InterfaceData lldp = ifc("1");
  lldp.ExtraInfo = std::map<std::string, std::string>{{"lldpRemSysName", "x"}};
  InterfaceData twoA = ifc("1"), twoB = ifc("1");
  twoA.AliasAddr = {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.0.0.0"}};
  twoB.AliasAddr = {{"10.0.0.2", "255.0.0.0"}, {"10.0.0.1", "255.0.0.0"}};
  InterfaceData initialAlias = ifc("1", "", "Core Link");
  initialAlias.InitialAlias = "core-link";
  InterfaceData vrfOld = ifc("1"), vrfNew = ifc("1");
  vrfNew.VrfName = "blue";
  const Case cases[] = {
      {"blanks and punctuation", ifc("1", "Uplink to core"), ifc("1", "Uplink-to-core"), true},
      {"html references", ifc("1", "R&amp;D lab"), ifc("1", "R&D-lab"), true},
      {"numeric reference", ifc("1", "A&#45;B"), ifc("1", "AB"), true},
      {"case counts", ifc("1", "Core"), ifc("1", "core"), false},
      {"initial speed", speedOld, speedNew, true},
      {"extra key the API lacks", ifc("1"), mtu, false},
      {"extra key the poll lacks", lldp, ifc("1"), true},
      {"alias addresses in another order", twoA, twoB, false},
      {"initial alias", initialAlias, ifc("1", "", "Core-Link"), true},
      {"vrf names are not compared", vrfOld, vrfNew, true},
      {"index", ifc("1"), ifc("2"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.old.Equals(c.polled), c.equal) << c.what;
}

TEST(FilterDeviceData, UploadsChangesAndDeletions) {
  runtime::Logger log(runtime::Level::Off);
  DeviceData polled;
  polled.Manufacturer = "m";
  polled.InterfaceData = InterfaceMap{};
  for (auto [k, d] : {std::pair{"2", "two-new"}, {"3", "three"}, {"4", "four"}})
    (*polled.InterfaceData)[k] = std::make_shared<InterfaceData>(ifc(k, d));
  // Without a listing the poll itself goes, its deletions null.
  DeviceData same = filterDeviceData(polled, nullptr, log, nullptr);
  EXPECT_TRUE(Json::parse(DeviceDataJSON(same))["interface_data_delete"].is_null());

  DeviceData listed;
  listed.InterfaceData = InterfaceMap{};
  for (auto [k, d] : {std::pair{"1", "one"}, {"2", "two"}, {"3", "three"}})
    (*listed.InterfaceData)[k] = std::make_shared<InterfaceData>(ifc(k, d));
  auto reg = std::make_unique<metrics::Registry>();
  auto mets = metrics::NewClientMetrics("1:d:2", reg.get());
  DeviceData up = filterDeviceData(polled, &listed, log, mets.get());
  Json j = Json::parse(DeviceDataJSON(up));
  EXPECT_EQ(j["manufacturer"], "m");
  EXPECT_EQ(j["interface_data"].size(), 2u);
  EXPECT_TRUE(j["interface_data"].contains("2"));
  EXPECT_TRUE(j["interface_data"].contains("4"));
  EXPECT_EQ(j["interface_data_delete"].size(), 1u);
  EXPECT_TRUE(j["interface_data_delete"].contains("1"));
  EXPECT_FALSE(j.contains("device_metrics_metadata"));
  EXPECT_EQ(mets->SnmpIntTotal->Value(), 3);
  EXPECT_EQ(mets->SnmpIntChanged->Value(), 2);
  // The upload shares its records with the poll.
  EXPECT_EQ((*up.InterfaceData)["4"], (*polled.InterfaceData)["4"]);

  // Exactly what the API lists: empty maps, not null.
  DeviceData nothing = filterDeviceData(listed, &listed, log, nullptr);
  Json n = Json::parse(DeviceDataJSON(nothing));
  EXPECT_EQ(n["interface_data"], Json::object());
  EXPECT_EQ(n["interface_data_delete"], Json::object());
}

TEST(InterfaceListing, ReadsTheAPIsListAndItsErrorObject) {
  std::optional<std::string> apiErr;
  auto l = ParseInterfaceListing(
      R"([{"snmp_id":"7","interface_description":"Gi0/1","snmp_speed":"1000","snmp_type":6,
           "initial_snmp_speed":"x","extra_info":{"ifMtu":"1500"},"unknown":true},
          {"snmp_id":"7","interface_description":"later"}, null])",
      &apiErr);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_FALSE(apiErr);
  ASSERT_EQ(l->InterfaceData->size(), 1u);
  EXPECT_EQ((*l->InterfaceData)["7"]->Description, "later");  // the later one of one snmp_id
  EXPECT_EQ(l->GetInterfaceByName("gi0/1"), 7u);
  EXPECT_EQ(l->GetInterfaceByName("nope"), 0u);

  auto speed =
      ParseInterfaceListing(R"([{"snmp_id":"1","snmp_speed":"1000","snmp_type":6}])", &apiErr);
  ASSERT_TRUE(speed.ok());
  EXPECT_EQ((*speed->InterfaceData)["1"]->Speed, 1000u);
  EXPECT_EQ((*speed->InterfaceData)["1"]->Type, 6u);

  EXPECT_FALSE(ParseInterfaceListing(R"([{"snmp_id":7}])", &apiErr).ok());  // a number
  auto err = ParseInterfaceListing(R"({"error":"no access"})", &apiErr);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(apiErr.value_or(""), "no access");
  EXPECT_TRUE(err->InterfaceData->empty());
  EXPECT_FALSE(ParseInterfaceListing("not json", &apiErr).ok());
}

TEST(Huawei, BrokenVersionsGetTheirIndexesReplaced) {
  struct Case {
    const char* manufacturer;
    bool broken;
  };
  const Case cases[] = {{"Huawei Versatile Routing Platform Software VRP (R) Version 3.10", true},
                        {"Huawei VRP Version 8.180", false},
                        {"HUAWEI Version 3.10", false},
                        {"Huawei", false}};
  for (const Case& c : cases) {
    DeviceData d;
    d.Manufacturer = c.manufacturer;
    EXPECT_EQ(d.IsBrokenHuawei(), c.broken) << c.manufacturer;
  }
  snmptest::FakeSession s;
  for (auto [idx, v] : {std::pair{"5", 6u}, {"6", 7u}}) {
    VarBind b;
    b.name = std::string(".1.3.6.1.4.1.2011.5.25.110.1.2.1.2.") + idx;
    b.type = Asn1::Integer;
    b.integer = v;
    s.table.push_back(b);
  }
  DeviceData d;
  d.InterfaceData = InterfaceMap{{"5", std::make_shared<InterfaceData>(ifc("5"))},
                                 {"6", std::make_shared<InterfaceData>(ifc("6"))},
                                 {"9", std::make_shared<InterfaceData>(ifc("9"))}};
  d.InterfaceDataDeleted = InterfaceMap{{"5", std::make_shared<InterfaceData>(ifc("5"))}};
  runtime::Logger log(runtime::Level::Off);
  ASSERT_TRUE(d.UpdateForHuawei(s, log).ok());
  ASSERT_EQ(d.InterfaceData->size(), 3u);
  EXPECT_EQ((*d.InterfaceData)["6"]->Index, "6");
  EXPECT_EQ((*d.InterfaceData)["7"]->Index, "7");
  EXPECT_EQ((*d.InterfaceData)["9"]->Index, "9");
  EXPECT_EQ((*d.InterfaceDataDeleted)["5"]->Index, "6");  // key stays
}

TEST(InterfaceRules, RouteDistinguishersAndParentDescriptions) {
  struct Case {
    const char* rd;
    uint64_t want;
  };
  const Case cases[] = {{"65000:100", 0x0000FDE800000064ULL},
                        {"65000:4000000000", 0x0000FDE8EE6B2800ULL},
                        {"192.0.2.1:7", 0x0001C00002010007ULL},
                        {"4200000000:5", 0x0002FA56EA000005ULL},
                        {"192.0.2.1:70000", 0},
                        {"1:2:3", 0},
                        {"abc:1", 0},
                        {"2001:db8::1:5", 0}};
  for (const Case& c : cases) EXPECT_EQ(getVRFExtRD(c.rd), c.want) << c.rd;
  EXPECT_EQ(parentInterfaceDescriptionFromDescription("ge-0/0/1.100"), "ge-0/0/1");
  EXPECT_EQ(parentInterfaceDescriptionFromDescription("Gi0/1"), "");
  EXPECT_EQ(parentInterfaceDescriptionFromDescription(".5"), "");
}

TEST(Manufacturer, CleanedEscapedAndCut) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Cisco IOS\r\nVersion 15 \n", "Cisco IOS/Version 15 /"},  // line feeds go first
      {"SnVuaXBlciBKVU5PUw==", "Juniper JUNOS"},                   // base64 text is decoded first
      {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
      {"tab\there", "tab\\there"},
      {"bell\a vt\v us\x1f", "bell\\a vt\\v us\\x1f"},
      {"caf\xc3\xa9 \xff", "caf\\u00e9 \\ufffd"},
      {std::string(200, 'x') + "!", std::string(128, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanManufacturer(c.in), c.out) << c.in;
  EXPECT_EQ(VendorOf("Juniper Networks"), Vendor::Juniper);
  EXPECT_EQ(VendorOf("JUNOS 18"), Vendor::Juniper);
  EXPECT_EQ(VendorOf("cisco and arista"), Vendor::Cisco);
  EXPECT_EQ(VendorOf("Arista Networks EOS"), Vendor::Arista);
  EXPECT_EQ(VendorOf("Linux"), Vendor::None);
}

TEST(Tracker, RanksByTrafficBetweenCounterPolls) {
  runtime::Logger log(runtime::Level::Off);
  EXPECT_EQ(sortInterfaces({{"9", 5}, {"10", 5}, {"11", 5}, {"2", 7}}),
            (std::vector<std::string>{"2", "9", "10", "11"}));
  InterfaceTracker t(true, 2, 1);
  t.BeginCounterPoll();
  t.ConsumeCounterData("1", 200);
  t.ConsumeCounterData("1", 101);  // 100 + 50
  t.ConsumeCounterData("2", 1000);
  t.ConsumeCounterData("2", 1000);
  t.ConsumeCounterData("3", 4000);  // in-octets only: no bytesSincePrevious
  t.EndCounterPoll();
  t.BeginCounterPoll();
  t.ConsumeCounterData("1", 1000);
  t.ConsumeCounterData("1", 1000);  // 1000: +850
  t.ConsumeCounterData("2", 800);
  t.ConsumeCounterData("2", 0);  // 400 after 1000: 2^64 - 601
  t.EndCounterPoll();
  InterfaceMap m;
  for (auto k : {"1", "2", "3"}) m[k] = std::make_shared<InterfaceData>(ifc(k));
  EXPECT_EQ(t.FilterInterfaceData(m, "x"), 1u);  // first filter keeps 2
  EXPECT_TRUE(m.count("2") && m.count("1"));
  EXPECT_EQ(t.FilterInterfaceData(m, "x"), 1u);  // later ones keep 1
  EXPECT_TRUE(m.count("2"));

  std::map<std::string, CounterSet> sets;
  for (auto k : {"1", "3", "4"}) sets[k] = NewCounterSetWithId(k);
  // Fewer candidates than the maximum: the other counter sets join with 0 octets; "2" has no
  // counter set and is passed over.
  auto chosen = t.FilterInterfaceCounterSet(sets, 3);
  EXPECT_EQ(chosen.size(), 3u);
  EXPECT_TRUE(chosen.count("1") && chosen.count("3") && chosen.count("4"));
  EXPECT_EQ(t.FilterInterfaceCounterSet(sets, 1).begin()->first, "1");

  CounterSet cs;
  EXPECT_EQ(cs.SetValueAndReturnDelta("x", 1000), 0u);
  EXPECT_EQ(cs.SetValueAndReturnDelta("x", 1500), 500u);
  EXPECT_EQ(cs.SetValueAndReturnDelta("x", 10), 0u);
  EXPECT_EQ(cs.GetDelta("x", 15), 5u);
  EXPECT_EQ(Json::parse(CounterSetsJSON({{"3", cs}})),
            (Json{{"3", {{"values", {{"x", 10}}}, {"intId", ""}}}}));
}

TEST(CounterRecords, DeltasAndColumns) {
  struct Case {
    std::optional<uint64_t> prev;
    uint64_t value;
    Asn1 type;
    bool restarted;
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 10, Asn1::Counter64, false, 0}, {1000, 1500, Asn1::Counter64, false, 500},
      {1000, 10, Asn1::Counter64, false, 0},         // reset, not a wrap
      {4294967290u, 5, Asn1::Counter32, false, 11},  // 32-bit wrap
      {4294967290u, 5, Asn1::Counter32, true, 0},    // the agent restarted
      {1000, 1500, Asn1::Counter64, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CounterDelta(c.prev, c.value, c.type, c.restarted), c.want) << c.value;

  CounterDeltas d = {{"7",
                      {{"ifHCInOctets", 1500},
                       {"ifInErrors", (uint64_t(1) << 32) + 5},
                       {"ifHCInMulticastPkts", 3}}},
                     {"eth", {{"ifHCInOctets", 1}}}};
  auto cols = flow::NewCustomColumn(
      {{"APP_PROTOCOL", 1}, {"INT64_00", 10}, {"INT00", 20}, {"INT64_08", 18}});
  auto recs = ConvertToFLX(d, cols.get(), 10);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    std::map<uint32_t, uint64_t> v;
    std::map<uint32_t, bool> u32;
    auto list = r.Custom();
    for (uint32_t i = 0; i < list.Len(); i++) {
      auto c = list.At(i);
      u32[c.Id()] = c.Value().Which() == record::CustomValue_Which::UINT32_VAL;
      v[c.Id()] = u32[c.Id()] ? c.Value().Uint32Val() : c.Value().Uint64Val();
    }
    EXPECT_EQ(v[1], 5u);
    EXPECT_TRUE(u32[1]);
    if (r.InputPort() == 7) {
      EXPECT_EQ(v[10], 15000u);  // in-octets times the metric sample rate
      EXPECT_EQ(v[20], 5u);      // errors: the low 32 bits
      EXPECT_TRUE(u32[20]);
      EXPECT_EQ(v[18], 3u);  // multicast: not multiplied
      EXPECT_EQ(r.OutputPort(), 7u);
    } else {
      EXPECT_EQ(r.InputPort(), 0u);  // an ifIndex of letters
      EXPECT_EQ(v[18], 0u);          // not reported: 0
    }
  }
  EXPECT_TRUE(ConvertToFLX(d, nullptr, 1).empty());
  auto onlyApp = flow::NewCustomColumn({{"APP_PROTOCOL", 1}});
  EXPECT_TRUE(ConvertToFLX(d, onlyApp.get(), 1).empty());
}

}  // namespace
}  // namespace flx::snmp
