// The interface poll against a real snmpd serving a Juniper switch's tables: the upload compared
// field by field with what the fixture serves, the QFX copy rule by company, the diff against the
// API's listing, the busiest-interface filter, the one-time system group.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "log_capture.h"
#include "snmp/interface_poll.h"
#include "snmpd_fixture.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using snmptest::Snmpd;

class InterfacePoll : public snmptest::SnmpdSuite<InterfacePoll> {
 public:
  static snmptest::SnmpdOptions Options() {
    snmptest::SnmpdOptions o;
    o.sysDescr = snmptest::QFX_DESCR;
    o.sysObjectID = ".1.3.6.1.4.1.2636.1.1.1.2.82";
    o.fixture = snmptest::InterfaceFixture();
    return o;
  }

 protected:
  void SetUp() override {
    SnmpdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    openPublic();
  }
  // One poll; its upload body.
  Json poll(int64_t company, const DeviceData* listed = nullptr, int64_t keep = 750,
            InterfacePollState* state = nullptr) {
    InterfaceTracker tracker(true, keep, keep);
    InterfacePollState own;
    auto r = PollSNMPInterface(log_, tracker, *session_, listed, nullptr, company, nullptr,
                               state ? *state : own, env_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return Json();
    EXPECT_EQ(r->Type, "snmp");
    EXPECT_EQ(r->Method, "PUT");
    return Json::parse(r->JSONData);
  }
};

TEST_F(InterfacePoll, TheModelMatchesTheFixtureFieldByField) {
  snmptest::LogCapture cap;
  Json up = poll(1);
  ASSERT_TRUE(up.is_object());
  EXPECT_EQ(up["manufacturer"], snmptest::QFX_DESCR);
  EXPECT_TRUE(up["interface_data_delete"].is_null());
  const Json& ifs = up["interface_data"];
  ASSERT_EQ(ifs.size(), 7u) << ifs.dump(1);

  Json one = {{"address", "192.0.2.1"},
              {"netmask", "255.255.255.0"},
              {"alias_address",
               {{{"address", "192.0.2.9"}, {"netmask", "255.255.255.128"}},
                {{"address", "2001:db8::1"}, {"netmask", "ffff:ffff:ffff:ffff::"}}}},
              {"index", "1"},
              {"speed", 10000},
              {"desc", "xe-0/0/1"},
              {"alias", "uplink"},
              {"type", 6},
              {"top_nexthop_asns", nullptr},
              {"vrf_name", ""},
              {"vrf_desc", ""},
              {"vrf_rd", ""},
              {"vrf_ext_rd", 0},
              {"vrf_rt", ""},
              {"extra_info",
               {{"ifAdminStatus", "1"},
                {"ifConnectorPresent", "physical"},
                {"ifLastChange", "1234"},
                {"ifMtu", "9192"},
                {"ifOperStatus", "2"},
                {"ifPhysAddress", "0x001a2b3c4d5e"},
                {"isBelow", "2"},
                {"lldpRemPortDesc", "et-1/0/0"},
                {"lldpRemPortId", "0x001a2b3c4d5e"},
                {"lldpRemPortIdSubtype", "3"},
                {"lldpRemSysName", "spine1"}}}};
  EXPECT_EQ(ifs["1"], one) << ifs["1"].dump(1);

  const Json& sub = ifs["2"];
  EXPECT_EQ(sub["alias"], "uplink (inherited from physical)");
  EXPECT_EQ(sub["type"], 53);
  EXPECT_EQ(sub["vrf_name"], "blue-vrf");
  EXPECT_EQ(sub["vrf_rd"], "65000:100");
  EXPECT_EQ(sub["vrf_ext_rd"], 0x0000FDE800000064ULL);
  EXPECT_EQ(sub["vrf_rt"], "target:65000:1");
  EXPECT_EQ(sub["extra_info"], (Json{{"ifConnectorPresent", "logical"}, {"isAbove", "1"}}));

  const Json& three = ifs["3"];
  EXPECT_EQ(three["alias"], "");  // company 1: no QFX copy
  EXPECT_EQ(three["address"], "");
  EXPECT_EQ(three["vrf_name"], "red-vrf");
  EXPECT_EQ(three["vrf_ext_rd"], 0);
  EXPECT_EQ(three["extra_info"], (Json{{"isBelow", "4"},
                                       {"lldpRemPortId", "Ethernet7"},
                                       {"lldpRemPortIdSubtype", "5"},
                                       {"lldpRemSysName", "leaf2"}}));
  EXPECT_EQ(ifs["4"]["address"], "10.1.1.1");
  EXPECT_EQ(ifs["4"]["netmask"], "255.255.255.252");
  EXPECT_EQ(ifs["4"]["extra_info"]["isAbove"], "3");
  // An interface answered only by ifDescr.
  EXPECT_EQ(ifs["5"], (Json{{"address", ""},
                            {"netmask", ""},
                            {"alias_address", nullptr},
                            {"index", "5"},
                            {"speed", 0},
                            {"desc", "ge-0/0/9"},
                            {"alias", ""},
                            {"type", 0},
                            {"top_nexthop_asns", nullptr},
                            {"vrf_name", ""},
                            {"vrf_desc", ""},
                            {"vrf_rd", ""},
                            {"vrf_ext_rd", 0},
                            {"vrf_rt", ""},
                            {"extra_info", Json::object()}}));
  EXPECT_EQ(ifs["6"]["desc"], std::string(128, 'd'));
  EXPECT_EQ(ifs["6"]["extra_info"], Json::object());  // stack value 3 refused

  // The system group travels with the first upload of the process.
  const Json& md = up["device_metrics_metadata"];
  EXPECT_EQ(md["sys_name"], "test-snmpd");
  EXPECT_EQ(md["sys_object_id"], ".1.3.6.1.4.1.2636.1.1.1.2.82");
  EXPECT_EQ(md["sys_descr"], snmptest::QFX_DESCR);
  EXPECT_EQ(md["sys_services"], 72);

  std::string text = cap.Text();
  for (const char* line :
       {"SNMP vrf: Invalid RD:192.0.2.1:70000", "SNMP_ifConnectorPresent: Unexpected value 7",
        "bad ifStackStatus value: .1.3.6.1.2.1.31.1.2.1.3.6.1 -> 3"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(InterfacePoll, QFXCopyOnlyForTheNewBehaviourCompanies) {
  Json up = poll(2009);
  const Json& three = up["interface_data"]["3"];
  EXPECT_EQ(three["alias"], "core (inherited from logical)");
  EXPECT_EQ(three["address"], "10.1.1.1");
  EXPECT_EQ(three["netmask"], "255.255.255.252");
  // xe-0/0/1 has no unit .0: nothing copied.
  EXPECT_EQ(up["interface_data"]["1"]["address"], "192.0.2.1");
}

TEST_F(InterfacePoll, TheUploadHoldsChangesAndDeletionsAgainstTheListing) {
  // The API lists 1 as polled (unchanged), 5 with another description, and 42 that is gone.
  InterfacePollState state;
  Json first = poll(1, nullptr, 750, &state);
  ASSERT_TRUE(first.contains("device_metrics_metadata"));
  std::string listing = Json::array({{{"snmp_id", "5"}, {"interface_description", "old"}},
                                     {{"snmp_id", "42"}, {"interface_description", "gone"}}})
                            .dump();
  std::optional<std::string> apiErr;
  auto listed = ParseInterfaceListing(listing, &apiErr);
  ASSERT_TRUE(listed.ok());
  // 1 as the poll reports it: put it in the listing from the first poll's JSON.
  const Json& one = first["interface_data"]["1"];
  auto ifc = std::make_shared<InterfaceData>();
  ifc->Index = "1";
  ifc->Address = one["address"];
  ifc->Netmask = one["netmask"];
  for (const auto& a : one["alias_address"]) ifc->AliasAddr.push_back({a["address"], a["netmask"]});
  ifc->Speed = one["speed"];
  ifc->Description = one["desc"];
  ifc->Alias = one["alias"];
  ifc->Type = one["type"];
  ifc->ExtraInfo = one["extra_info"].get<std::map<std::string, std::string>>();
  (*listed->InterfaceData)["1"] = ifc;

  Json up = poll(1, &listed.value(), 750, &state);
  EXPECT_FALSE(up["interface_data"].contains("1"));
  EXPECT_TRUE(up["interface_data"].contains("5"));
  EXPECT_TRUE(up["interface_data"].contains("7"));
  EXPECT_EQ(up["interface_data"].size(), 6u);
  ASSERT_EQ(up["interface_data_delete"].size(), 1u);
  EXPECT_EQ(up["interface_data_delete"]["42"]["desc"], "gone");
  // The system group went with the first upload only.
  EXPECT_FALSE(up.contains("device_metrics_metadata"));
}

// An agent whose answer has bad rows, poll after poll: each kind of row line is the first of a
// minute, then the count, not once a poll.
TEST_F(InterfacePoll, BadRowsOfPollAfterPollAreLoggedOnceAMinute) {
  snmptest::LogCapture cap;
  InterfacePollState state;
  constexpr int N = 5;
  for (int i = 0; i < N; i++) ASSERT_TRUE(poll(1, nullptr, 750, &state).is_object()) << i;
  const std::string text = cap.Text();
  for (const char* line :
       {"SNMP vrf: Invalid RD:192.0.2.1:70000", "SNMP_ifConnectorPresent: Unexpected value 7",
        "bad ifStackStatus value: .1.3.6.1.2.1.31.1.2.1.3.6.1 -> 3"}) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    // The first; a run slow enough to pass a minute adds the summary.
    EXPECT_GE(n, 1u) << line;
    EXPECT_LE(n, 2u) << line;
  }
}

TEST_F(InterfacePoll, TheFilterKeepsTheCountAndAnEmptyResultUploadsNothing) {
  // No counter poll yet: every interface ranks with 0; the shortest, smallest ifIndex texts stay.
  Json up = poll(1, nullptr, 3);
  ASSERT_EQ(up["interface_data"].size(), 3u);
  EXPECT_TRUE(up["interface_data"].contains("1"));
  EXPECT_TRUE(up["interface_data"].contains("3"));

  snmptest::LogCapture cap;
  InterfaceTracker none(true, 0, 0);
  InterfacePollState state;
  auto r = PollSNMPInterface(log_, none, *session_, nullptr, nullptr, 1, nullptr, state, env_);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(cap.Text().find("nothing uploaded"), std::string::npos);
}

}  // namespace
}  // namespace flx::snmp
