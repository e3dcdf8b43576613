// The in-house services without peers: the interface lookup tables against a brute-force
// resolver written from the lookup rules, their edge cases, the top next-hop ASN tracker on a
// manual clock (windows, caps, the feeder's waits) and the top-ASN upload body.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "brute_force.h"
#include "log_capture.h"
#include "snmp/interface_tables.h"
#include "snmp/top_tracker.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using snmptest::v4;

constexpr uint32_t OWN = 5;  // the client's device

Interface row(uint32_t device, uint32_t snmp, std::string addr, std::string mask, uint32_t conn = 0,
              uint32_t boundary = 0, uint32_t site = 0, uint64_t vrf = 0,
              std::vector<sqlrelay::ASNStat> top = {}, std::vector<sqlrelay::Addr> alias = {}) {
  Interface i;
  i.DeviceId = device;
  i.SNMPId = snmp;
  i.Addr_ = {std::move(addr), std::move(mask)};
  i.ConnectivityType = conn;
  i.NetworkBoundary = boundary;
  i.SiteId = site;
  i.VrfId = vrf;
  i.TopASN = std::move(top);
  i.AliasAddr = std::move(alias);
  return i;
}

std::vector<uint8_t> v6(const char* text) {
  std::vector<uint8_t> b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

class Tables : public ::testing::Test {
 protected:
  runtime::Logger log_{runtime::Level::Off};
  runtime::Random rng_{7};
  InterfaceTables t_{log_, nullptr, 1, OWN, nullptr, rng_};
};

TEST(InterfacePrefixes, AddressesAndMasks) {
  struct Case {
    std::string addr;
    std::vector<std::string> masks;
    std::vector<std::string> want;
    bool err;
  } cases[] = {
      {"10.1.2.3", {"255.255.255.0"}, {"10.1.2.3/24", "10.1.2.3/32"}, false},
      {"10.1.2.3/24", {"255.255.0.0/16"}, {"10.1.2.3/16", "10.1.2.3/32"}, false},
      {"2001:db8::1", {"ffff:ffff::"}, {"2001:db8::1/32", "2001:db8::1/128"}, false},
      {"::ffff:10.9.8.7", {"255.255.255.252"}, {"10.9.8.7/30", "10.9.8.7/32"}, false},
      {"127.0.0.1", {"255.0.0.0"}, {}, false},      // loopback
      {"169.254.1.1", {"255.255.0.0"}, {}, false},  // link-local
      {"fe80::1", {"ffff::"}, {}, false},
      {"224.0.0.5", {"255.255.255.0"}, {}, false},
      {"255.255.255.255", {"255.255.255.255"}, {}, false},
      {"0.0.0.0", {"0.0.0.0"}, {}, false},
      {"192.168.1.1", {"255.255.255.0"}, {"192.168.1.1/24", "192.168.1.1/32"}, false},  // private
      {"10.1.2.x", {"255.255.255.0"}, {}, true},
      {"10.1.2.3", {"255.255.x.0", "255.0.0.0"}, {}, true},  // the masks after it are not added
      {"10.1.2.3", {"255.0.0.0", "bad"}, {"10.1.2.3/8"}, true},
      // A mask that is not a run of ones would make a /0 that covers everything: refused.
      {"10.1.2.3", {"255.0.255.0"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::vector<std::string> got;
    runtime::Error err = InterfacePrefixes(c.addr, c.masks, &got);
    EXPECT_EQ(bool(err), c.err) << err.message();
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Tables, TheLookupRulesEdgeCases) {
  const uint64_t VRF = 777;
  // Device 8 carries ASN 65001 through interfaces 3 (100 packets) and 4 (300 packets).
  std::vector<Interface> rows = {
      row(7, 1, "10.0.0.1", "255.255.255.252", 15, 10, 2),
      row(8, 1, "10.0.0.2", "255.255.255.252", 25, 20, 3),
      row(8, 3, "10.8.3.1", "255.255.255.0", 65, 10, 3, 0, {{65001, 100}}),
      row(8, 4, "10.8.4.1", "255.255.255.0", 75, 20, 3, VRF, {{65001, 300}, {65009, 0}}),
      row(8, 5, "", "", 0, 0, 3, 0, {{65009, 0}}),
      row(9, 1, "127.0.0.1", "255.0.0.0"),
      row(9, 2, "169.254.9.9", "255.255.0.0"),
      row(OWN, 10, "10.5.0.1", "255.255.255.0", 35, 20, 3),
      row(OWN, 11, "10.5.1.1", "255.255.255.0", 45, 10, 3, VRF),
      row(OWN, 12, "", "", 55, 20, 3),
  };
  t_.Publish(rows);
  EXPECT_FALSE(t_.AnswersZeros());
  EXPECT_EQ(t_.DeviceSiteId(), 3u);

  // The shared /30: its first tag is device 7's; 10.0.0.2 has its own host prefix.
  EXPECT_EQ(t_.LookupICForIP(v4("10.0.0.2"), {}).deviceId, 8u);
  EXPECT_EQ(t_.LookupICForIP(v4("10.0.0.3"), {}).deviceId, 7u);
  auto mapped = v6("::ffff:10.0.0.2");
  EXPECT_EQ(t_.LookupICForIP(0, mapped).deviceId, 8u);
  // Loopback and link-local interfaces are not added.
  EXPECT_EQ(t_.LookupICForIP(v4("127.0.0.1"), {}).deviceId, 0u);
  EXPECT_EQ(t_.LookupICForIP(v4("169.254.9.9"), {}).deviceId, 0u);
  auto ic = t_.LookupICForIP(v4("10.8.4.200"), {});
  EXPECT_EQ((std::vector<uint32_t>{ic.deviceId, ic.interfaceId, ic.netClass, ic.connType}),
            (std::vector<uint32_t>{8, 4, 20, 75}));

  // Next hop on the own device: the flow's output port, flags 3, the exit codes of that port.
  auto own = t_.LookupInterface(v4("10.5.0.9"), {}, 0, 10, 11);
  EXPECT_TRUE(own.okUE && own.okIC);
  EXPECT_EQ(own.deviceId, OWN);
  EXPECT_EQ(own.snmpId, 11u);
  EXPECT_EQ(own.flags, 3u);
  EXPECT_EQ(own.ueNetClass, 10u);
  EXPECT_EQ(own.ueConnType, 45u);
  EXPECT_EQ(own.srcNetClass, 20u);
  EXPECT_EQ(own.srcConnType, 35u);
  EXPECT_EQ(own.dstNetClass, 10u);
  EXPECT_EQ(own.dstConnType, 45u);
  EXPECT_EQ(own.outVrfId, VRF);
  EXPECT_EQ(own.inVrfId, 0u);

  // Device 8 on the client's site: flags 2, interface 4 about three times in four.
  std::map<uint32_t, int> picks;
  for (int i = 0; i < 4000; i++) {
    auto r = t_.LookupInterface(v4("10.0.0.2"), {}, 65001, 10, 12);
    ASSERT_TRUE(r.okUE);
    EXPECT_EQ(r.flags, 2u);
    picks[r.snmpId]++;
  }
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_GT(picks[4], 2800);
  EXPECT_LT(picks[4], 3200);
  auto four = t_.LookupInterface(v4("10.0.0.2"), {}, 65001, 10, 12);
  if (four.snmpId == 4) {
    EXPECT_EQ(four.ueNetClass, 20u);
    EXPECT_EQ(four.ueConnType, 75u);
  }
  // No entry for the ASN: exit port 0, and still an exit.
  auto noAsn = t_.LookupInterface(v4("10.0.0.2"), {}, 64999, 10, 12);
  EXPECT_TRUE(noAsn.okUE);
  EXPECT_EQ(noAsn.snmpId, 0u);
  EXPECT_EQ(noAsn.flags, 2u);
  // Device 7 is on another site.
  EXPECT_EQ(t_.LookupInterface(v4("10.0.0.1"), {}, 65001, 10, 12).flags, 0u);
  // An input port in the VRF that only interface 4 carries: always 4.
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(t_.LookupInterface(v4("10.0.0.2"), {}, 65001, 11, 12).snmpId, 4u);
  // Candidates that carried no packets: the first, never a draw from an empty range.
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(t_.LookupInterface(v4("10.0.0.2"), {}, 65009, 10, 12).snmpId, 4u);
  // Unknown ports and no next hop: zeros and no flags.
  auto none = t_.LookupInterface(0, {}, 65001, 99, 98);
  EXPECT_FALSE(none.okUE || none.okIC);
  EXPECT_EQ(none.deviceId, 0u);

  auto vrf = t_.LookupInterfaceVRF(11, 10);
  EXPECT_EQ(vrf.inVrf, VRF);
  EXPECT_EQ(vrf.outVrf, 0u);
  EXPECT_FALSE(vrf.ok);
}

TEST_F(Tables, TheAgentRoleAndBeforeTheFirstLoadAnswerZeros) {
  EXPECT_TRUE(t_.AnswersZeros());
  EXPECT_TRUE(t_.loadCidrs().ok());  // no SQL client: nothing loaded
  EXPECT_TRUE(t_.AnswersZeros());
  auto r = t_.LookupInterface(v4("10.0.0.2"), {}, 65001, 1, 2);
  EXPECT_FALSE(r.okUE || r.okIC);
  EXPECT_EQ(r.flags, 0u);
  auto v = t_.LookupInterfaceVRF(1, 2);
  EXPECT_EQ(v.inVrf + v.outVrf, 0u);
  auto ic = t_.LookupICForIP(v4("10.0.0.2"), {});
  EXPECT_EQ(ic.deviceId + ic.interfaceId + ic.netClass + ic.connType, 0u);
}

TEST_F(Tables, TenThousandInterfacesAgreeWithTheBruteForceResolver) {
  std::mt19937 gen(42);
  std::vector<Interface> rows;
  for (uint32_t d = 1; d <= 200; d++) {
    for (uint32_t s = 1; s <= 50; s++) {
      auto addr = [&] {
        uint32_t a = (10u << 24) | (gen() & 0x0003ffff);  // 10.0.0.0/14: overlaps are common
        return std::string(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255));
      };
      auto mask = [&] {
        uint32_t len = 20 + gen() % 11;
        uint32_t m = ~uint32_t(0) << (32 - len);
        return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." +
               std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255);
      };
      std::vector<sqlrelay::Addr> alias;
      if (gen() % 4 == 0) alias.push_back({addr(), mask()});
      rows.push_back(row(d, s, addr(), mask(), gen() % 150, gen() % 30, d % 7, 0, {}, alias));
    }
  }
  t_.Publish(rows);
  snmptest::BruteForce bf(rows);
  int hits = 0;
  for (int i = 0; i < 3000; i++) {
    const uint32_t a = (10u << 24) | (gen() & 0x0003ffff);
    const Interface* want = bf.find(a);
    ICInfo got = t_.LookupICForIP(a, {});
    client::InterfaceInfo li = t_.LookupInterface(a, {}, 0, 0, 0);
    if (!want) {
      EXPECT_EQ(got.deviceId, 0u);
      EXPECT_FALSE(li.okUE);
      continue;
    }
    hits++;
    ASSERT_EQ(got.deviceId, want->DeviceId) << a;
    ASSERT_EQ(got.interfaceId, want->SNMPId) << a;
    ASSERT_EQ(got.netClass, want->NetworkBoundary);
    ASSERT_EQ(got.connType, want->ConnectivityType);
    ASSERT_TRUE(li.okUE);
    ASSERT_EQ(li.deviceId, want->DeviceId);
  }
  EXPECT_GT(hits, 1000);
}

// ---- the tracker ----

record::Record flow(uint32_t port, uint32_t asn, uint32_t rate, uint64_t in, uint64_t out) {
  record::Record r = record::NewFLX();
  r.SetOutputPort(port);
  r.SetDstNextHopAs(asn);
  r.SetSampleRate(rate);
  r.SetInPkts(in);
  r.SetOutPkts(out);
  return r;
}

class Tracker : public ::testing::Test {
 protected:
  void make(bool start = true) {
    TopTrackerOptions o;
    o.clock = &clock_;
    o.registry = &reg_;
    o.clientId = "1:dev:5";
    o.start = start;
    tracker_ = std::make_unique<TopTracker>(log_, o);
  }
  // Ends the window: the tick, then the published table.
  std::shared_ptr<const TopKASNsByPort> endWindow() {
    auto before = tracker_->GetTopK();
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(TOP_ASN_WINDOW);
    for (int i = 0; i < 1000; i++) {
      auto t = tracker_->GetTopK();
      if (t != before) return t;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no table published";
    return nullptr;
  }
  runtime::Logger log_{runtime::Level::Off};
  runtime::ManualClock clock_{runtime::TimePoint(std::chrono::seconds(1700000000))};
  metrics::Registry reg_;
  std::unique_ptr<TopTracker> tracker_;
};

TEST_F(Tracker, WindowsCountsAndCaps) {
  make();
  EXPECT_EQ(tracker_->GetTopK(), nullptr);
  tracker_->Observe(flow(3, 65000, 10, 3, 2));  // 10 x (3 + 2)
  tracker_->Observe(flow(3, 65000, 1, 1, 0));
  tracker_->Observe(flow(3, 0, 100, 100, 100));  // no next-hop ASN: nothing
  tracker_->Observe(flow(0, 64512, 2, 1, 1));    // port 0 counts like any other
  // Port 9: 250 ASNs, ASN n with n packets; port 10: five.
  for (uint32_t n = 1; n <= 250; n++) tracker_->Observe(flow(9, n, 1, n, 0));
  for (uint32_t n = 1; n <= 5; n++) tracker_->Observe(flow(10, n, 1, 1, 0));
  tracker_->Flush();
  auto t = endWindow();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size(), 4u);
  ASSERT_EQ(t->at(3).size(), 1u);
  EXPECT_EQ(t->at(3)[0].Asn, 65000u);
  EXPECT_EQ(t->at(3)[0].Packets, 51u);
  EXPECT_EQ(t->at(0)[0].Packets, 4u);
  ASSERT_EQ(t->at(9).size(), TOP_ASNS_PER_PORT);
  EXPECT_EQ(t->at(9).front().Asn, 250u);
  EXPECT_EQ(t->at(9).back().Asn, 51u);
  for (size_t i = 1; i < t->at(9).size(); i++)
    EXPECT_GE(t->at(9)[i - 1].Packets, t->at(9)[i].Packets);
  EXPECT_EQ(t->at(10).size(), 5u);

  // The next window starts from nothing; 2001 distinct ASNs on one port: the last is never
  // counted, the first 2000 go on counting.
  for (uint32_t n = 1; n <= MAX_ASNS_PER_PORT + 1; n++) tracker_->Observe(flow(4, n, 1, 1, 0));
  tracker_->Observe(flow(4, MAX_ASNS_PER_PORT + 1, 1, 1000, 0));
  tracker_->Observe(flow(4, 1, 1, 1000, 0));
  tracker_->Flush();
  auto next = endWindow();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->count(3), 0u);
  ASSERT_EQ(next->at(4).size(), TOP_ASNS_PER_PORT);
  EXPECT_EQ(next->at(4).front().Asn, 1u);
  EXPECT_EQ(next->at(4).front().Packets, 1001u);
  for (const TopValue& v : next->at(4)) EXPECT_NE(v.Asn, MAX_ASNS_PER_PORT + 1);

  // A window without next-hop ASNs publishes an empty table.
  auto empty = endWindow();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(tracker_->Waits(), 0u);
}

TEST_F(Tracker, AFullQueueMakesTheFeederWaitAndIsCounted) {
  make(/*start=*/false);
  const size_t runs = TRACKER_QUEUE_RECORDS / TRACKER_RUN;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (size_t i = 0; i < (runs + 1) * TRACKER_RUN; i++) tracker_->Observe(flow(1, 7, 1, 1, 0));
    tracker_->Flush();
    fed = true;
  });
  for (int i = 0; i < 1000 && tracker_->Waits() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tracker_->Waits(), 1u);
  EXPECT_FALSE(fed.load());  // waiting, not dropping
  tracker_->Start();
  feeder.join();
  auto t = endWindow();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at(1)[0].Packets, (runs + 1) * TRACKER_RUN);
  auto meter =
      std::dynamic_pointer_cast<metrics::Meter>(reg_.Get("client_TopTrackerWaits.1.dev.5"));
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->Count(), 1);
}

// ---- the upload body ----

TEST_F(Tracker, TheTopASNUploadBody) {
  EXPECT_EQ(updateTopASNs(5, log_, nullptr, nullptr).error().message(), "No ASN tracker");
  make();
  EXPECT_EQ(updateTopASNs(5, log_, tracker_.get(), nullptr).error().message(), "No ASNs found");
  tracker_->Observe(flow(1, 65001, 1, 30, 0));  // connectivity 35 in the device's table
  tracker_->Observe(flow(1, 65002, 1, 10, 0));
  tracker_->Observe(flow(2, 65003, 1, 5, 0));  // connectivity 0
  tracker_->Observe(flow(3, 65004, 1, 7, 0));  // connectivity 45
  tracker_->Observe(flow(4, 65005, 1, 9, 0));  // not in the table
  tracker_->Flush();
  ASSERT_NE(endWindow(), nullptr);
  runtime::Random rng(1);
  InterfaceTables tables(log_, nullptr, 1, 5, nullptr, rng);
  tables.Publish(
      {row(5, 1, "", "", 35), row(5, 2, "", "", 0), row(5, 3, "", "", 45), row(6, 4, "", "", 35)});
  auto req = updateTopASNs(5, log_, tracker_.get(), &tables);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->Type, "interfaces/top_nexthop_asns");
  EXPECT_EQ(req->Method, "PATCH");
  Json body = Json::parse(req->JSONData);
  EXPECT_EQ(body["manufacturer"], "");
  EXPECT_TRUE(body["interface_data_delete"].is_null());
  EXPECT_FALSE(body.contains("device_metrics_metadata"));
  ASSERT_EQ(body["interface_data"].size(), 4u);
  auto top = [&](const char* port) { return body["interface_data"][port]["top_nexthop_asns"]; };
  EXPECT_EQ(top("1"), Json::array());
  EXPECT_EQ(top("2"), Json::array());
  EXPECT_EQ(top("3"), Json::parse(R"([{"Asn":65004,"Packets":7}])"));
  EXPECT_EQ(top("4"), Json::parse(R"([{"Asn":65005,"Packets":9}])"));
  for (const auto& [port, ifc] : body["interface_data"].items()) {
    EXPECT_EQ(ifc["index"], port);
    EXPECT_EQ(ifc["address"], "");
    EXPECT_EQ(ifc["speed"], 0);
    EXPECT_TRUE(ifc["alias_address"].is_null());
  }
  // Without interface tables every port keeps its list.
  Json plain = Json::parse(updateTopASNs(5, log_, tracker_.get(), nullptr)->JSONData);
  EXPECT_EQ(plain["interface_data"]["1"]["top_nexthop_asns"],
            Json::parse(R"([{"Asn":65001,"Packets":30},{"Asn":65002,"Packets":10}])"));

  snmptest::LogCapture cap;
  runtime::Logger info(runtime::Level::Info);
  auto logged = updateTopASNs(5, info, tracker_.get(), &tables);
  logged->ResponseHandler("http://api/x", 300, "");
  logged->ResponseHandler("http://api/x", 301, "moved");
  std::string text = cap.Text();
  EXPECT_NE(text.find("http://api/x| SNMP ASN: Patched Info (300). Count: Sent 4"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("http://api/x| SNMP: Error unmarshalling response: <nil>; response: moved"),
            std::string::npos)
      << text;
}

TEST(TopAsnBaseURL, TheFirstTagsIsRemoved) {
  EXPECT_EQ(TopAsnBaseURL("https://api/internal/company/COMPANY_ID/device/DEVICE_ID/tags"),
            "https://api/internal/company/COMPANY_ID/device/DEVICE_ID/");
  EXPECT_EQ(TopAsnBaseURL("http://h/tags/x/tags"), "http://h/x/tags/");
  EXPECT_EQ(TopAsnBaseURL("http://h/none"), "http://h/none/");
}

}  // namespace
}  // namespace flx::snmp
