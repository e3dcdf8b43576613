// The top next-hop ASN loader against the service stand-in (tools/standin) on manual clocks:
// no table yet, then the hourly PATCH at the tag URL without "tags/", its body field by field,
// and a stalled API that costs one upload, not the loop.
#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "snmp/top_tracker.h"
#include "support/standin_proc.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

record::Record flow(uint32_t port, uint32_t asn, uint64_t pkts) {
  record::Record r = record::NewFLX();
  r.SetOutputPort(port);
  r.SetDstNextHopAs(asn);
  r.SetSampleRate(1);
  r.SetInPkts(pkts);
  return r;
}

std::vector<Json> patches(const testsupport::StandinProc& s) {
  std::vector<Json> out;
  for (const Json& r : s.Requests())
    if (r.value("endpoint", "") == "top_nexthop_asns") out.push_back(r);
  return out;
}

template <class Cond>
bool Eventually(Cond c) {
  for (int i = 0; i < 1000; i++) {
    if (c()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return c();
}

TEST(TopAsnLoader, TheHourlyPatchAndAStalledAPI) {
  testsupport::StandinProc standin(
      FLX_STANDIN, R"({"devices":[{"id":"3","company_id":"1","device_name":"dev"}]})",
      "ops@example.com", "tok", {"-prefix=/api/internal", "-delay=top_nexthop_asns=3000:1"});
  ASSERT_TRUE(standin.Up());
  runtime::Logger log(runtime::Level::Info);
  runtime::ManualClock trackerClock{runtime::TimePoint(std::chrono::seconds(1700000000))};
  runtime::ManualClock loaderClock{runtime::TimePoint(std::chrono::seconds(1700000000))};
  metrics::Registry reg;
  TopTrackerOptions to;
  to.clock = &trackerClock;
  to.registry = &reg;
  TopTracker tracker(log, to);
  runtime::Random rng(5);
  InterfaceTables tables(log, nullptr, 1, 3, nullptr, rng);
  Interface backbone;
  backbone.DeviceId = 3;
  backbone.SNMPId = 7;
  backbone.ConnectivityType = 35;
  tables.Publish({backbone});

  UploadEnv up;
  up.log = &log;
  up.companyId = 1;
  up.deviceId = 3;
  up.requestTimeout = 1s;
  up.credentials = [] { return APICredentials{"ops@example.com", "tok"}; };
  LoaderOptions lo;
  lo.clock = &loaderClock;
  lo.rng = &rng;
  snmptest::LogCapture cap;
  TopAsnLoader loader(up,
                      standin.BaseURL() + "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags",
                      &tracker, &tables, lo);

  // Before the tracker's first window has ended: a warning, nothing sent.
  ASSERT_TRUE(loaderClock.WaitForSleepers(1));
  loaderClock.Advance(1h);
  ASSERT_TRUE(Eventually([&] {
    return cap.Text().find("Issue updating top asns: No ASNs found") != std::string::npos;
  }));

  tracker.Observe(flow(1, 65001, 30));
  tracker.Observe(flow(1, 65002, 40));
  tracker.Observe(flow(7, 65003, 5));
  tracker.Flush();
  ASSERT_TRUE(trackerClock.WaitForSleepers(1));
  trackerClock.Advance(TOP_ASN_WINDOW);
  ASSERT_TRUE(Eventually([&] { return tracker.GetTopK() != nullptr; }));

  // The next upload meets a stalled API (3 s against the worker's 1 s): given up, logged.
  ASSERT_TRUE(loaderClock.WaitForSleepers(1));
  loaderClock.Advance(1h);
  ASSERT_TRUE(Eventually([&] {
    return cap.Text().find("interfaces/top_nexthop_asns| Error submitting API request for SNMP") !=
           std::string::npos;
  })) << cap.Text();
  // The loop goes on: the one after it is patched.
  ASSERT_TRUE(loaderClock.WaitForSleepers(1));
  loaderClock.Advance(1h);
  ASSERT_TRUE(Eventually([&] {
    return cap.Text().find("SNMP ASN: Patched Info (204). Count: Sent 2") != std::string::npos;
  })) << cap.Text();
  ASSERT_TRUE(Eventually([&] { return patches(standin).size() == 2; }));
  loader.Close();

  std::string text = cap.Text();
  EXPECT_NE(text.find("Starting ASN loader: " + standin.BaseURL() +
                      "/api/internal/company/COMPANY_ID/device/DEVICE_ID/"),
            std::string::npos)
      << text;
  for (const Json& p : patches(standin)) {
    EXPECT_EQ(p["method"], "PATCH");
    EXPECT_EQ(p["path"], "/api/internal/company/1/device/3/interfaces/top_nexthop_asns");
    EXPECT_EQ(p["token_ok"], true);
    const Json& b = p["body"];
    EXPECT_EQ(b["manufacturer"], "");
    EXPECT_TRUE(b["interface_data_delete"].is_null());
    ASSERT_EQ(b["interface_data"].size(), 2u);
    const Json& one = b["interface_data"]["1"];
    EXPECT_EQ(one["index"], "1");
    EXPECT_EQ(one["top_nexthop_asns"],
              Json::parse(R"([{"Asn":65002,"Packets":40},{"Asn":65001,"Packets":30}])"));
    for (const char* empty :
         {"address", "netmask", "desc", "alias", "vrf_name", "vrf_desc", "vrf_rd", "vrf_rt"})
      EXPECT_EQ(one[empty], "") << empty;
    for (const char* zero : {"speed", "type", "vrf_ext_rd"}) EXPECT_EQ(one[zero], 0) << zero;
    EXPECT_TRUE(one["alias_address"].is_null());
    EXPECT_TRUE(one["extra_info"].is_null());
    // A backbone interface of the device goes with an empty list.
    EXPECT_EQ(b["interface_data"]["7"]["top_nexthop_asns"], Json::array());
  }
}

}  // namespace
}  // namespace flx::snmp
