// Posted test results through the real binary: a client of flow type mvflow in the "http" mode
// of active measurements takes JSON bodies on its "/flx" listener, asks a geo stand-in on
// loopback for the positions and sends a ping and a trace record per result to the stand-in's
// flow server, where they are compared column by column.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "active/geo_standin.h"
#include "adaptor_e2e_harness.h"

namespace {

using namespace flx::e2e;

// APP_PROTOCOL 1, INTnn 100 + n, INT64_nn 200 + n, STRnn 300 + n.
std::string columnsFlag() {
  std::string s = "-custom_cols=APP_PROTOCOL=1";
  for (int i = 0; i <= 8; i++) s += ",INT0" + std::to_string(i) + "=" + std::to_string(100 + i);
  for (int i = 0; i <= 9; i++) s += ",INT64_0" + std::to_string(i) + "=" + std::to_string(200 + i);
  for (int i = 0; i <= 2; i++) s += ",STR0" + std::to_string(i) + "=" + std::to_string(300 + i);
  return s;
}

uint32_t v4(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
  const double p = M_PI / 180;
  const double a = 0.5 - std::cos((lat2 - lat1) * p) / 2 +
                   std::cos(lat1 * p) * std::cos(lat2 * p) * (1 - std::cos((lon2 - lon1) * p)) / 2;
  return 12742 * std::asin(std::sqrt(a));
}

uint64_t weighted(double t, double m) { return uint64_t(std::max(t / m - 1, 0.0) * 100 * 100); }

TEST(ResultsE2E, PostedResultsBecomeRecordsAtTheFlowServer) {
  WorkDir dir("flx-results-e2e");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  flx::active::test::GeoStandIn geo;
  geo.Set("10.1.1.1", 0, 0);
  geo.Set("10.2.2.2", 0, 1);
  FlowClient client(api, dir.path, "mvflow",
                    {columnsFlag(), "-active_protocol=http", "-active_servers=127.0.0.1:1",
                     "-active_geo_url=" + geo.Url()},
                    false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  ASSERT_TRUE(client.WaitLog("Client Http Running", std::chrono::seconds(10))) << client.Log();

  const std::string longText(5000, 'x');
  const std::vector<std::string> bodies = {
      // Valid: two results.
      R"([{"test_id":1,"agent_id":9,"start":100,"end":200,"agent_ip":"10.1.1.1","results":{
        "ping":{"pings":[{"timeout":false,"ttl":57,"time":2},{"timeout":true,"ttl":0,"time":4.5}],
        "target":"t1","targetRaw":"10.2.2.2","sent":2,"received":1},
        "trace":{"hops":[{"10.0.0.1":[1.25,1.5]},{"10.0.0.2":[2]}],"target":"t1",
        "targetRaw":"10.2.2.2"}}},
        {"test_id":2,"agent_ip":"10.1.1.1","results":{"ping":{"pings":[],"targetRaw":"10.2.2.2"},
        "trace":{"hops":[]}}}])",
      "[]",
      "{}",
      // Nulls for members.
      R"([{"test_id":3,"agent_ip":null,"results":{"ping":null,"trace":null}}])",
      // A wrongly typed result beside a good one; an element that is null.
      R"([{"test_id":"x"},null,{"test_id":4,"agent_ip":"10.1.1.1"}])",
      // Missing arrays.
      R"([{"test_id":5,"results":{"ping":{"target":"t5"},"trace":{"target":"t5"}}}])",
      // Over-long texts.
      R"([{"test_id":6,"results":{"ping":{"target":")" + longText + R"("}}}])",
      // Too many results: refused whole.
      [] {
        std::string s = "[";
        for (int i = 0; i <= 10000; i++) s += (i ? ",{}" : "{}");
        return s + "]";
      }(),
      // The last body: its records come after every other body's.
      R"([{"test_id":7}])",
  };
  httplib::Client http("127.0.0.1", client.Port());
  for (const std::string& b : bodies) {
    auto res = http.Post("/flx?sender_id=agent1", b, "application/json");
    ASSERT_TRUE(res) << "post failed";
    EXPECT_EQ(res->status, 200) << res->body;
  }

  // Two records per kept result: test ids 1, 2, 3, 4, 5, 6, 7.
  std::vector<Json> recs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    recs.clear();
    bool last = false;
    for (const Json& r : api.Records()) {
      auto v = CustomsById(r);
      if (v.count(1) && v[1] == 8 && v.count(100) && v[100] == 4) {
        recs.push_back(r);
        last = last || (v[202] == 7 && v[103] == 2);
      }
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(recs.size(), 14u) << client.Log();
  std::map<std::pair<uint64_t, uint64_t>, Json> byTest;  // (test id, type)
  for (const Json& r : recs) {
    auto v = CustomsById(r);
    byTest[{v[202].get<uint64_t>(), v[103].get<uint64_t>()}] = r;
  }
  ASSERT_EQ(byTest.size(), 14u);

  const double m = 0.01242742 * distanceKm(0, 0, 0, 1);
  const uint32_t agentGeo = 18000u << 16 | 18000u, targetGeo = 18000u << 16 | 18100u;
  const uint32_t defaultGeo = 1179797075u;
  {
    const Json& r = byTest[{1, 1}];
    std::map<int, Json> want = {
        {200, 100},
        {201, 200},
        {202, 1},
        {203, 9},
        {207, 200},
        {208, 450},
        {209, 325},
        {204, weighted(2, m)},
        {205, weighted(4.5, m)},
        {206, weighted(3.25, m)},
        {300, "t1"},
        {302, "10.2.2.2"},
        {100, 4},
        {103, 1},
        {1, 8},
        {104, 2},
        {101, 2},
        {102, 1},
        {106, agentGeo},
        {107, targetGeo},
        {301, R"([{"timeout":false,"ttl":57,"time":2},{"timeout":true,"ttl":0,"time":4.5}])"}};
    EXPECT_EQ(CustomsById(r), want);
    EXPECT_EQ(r.value("ipv4SrcAddr", 0u), v4(10, 1, 1, 1));
    EXPECT_EQ(r.value("ipv4DstAddr", 0u), v4(10, 2, 2, 2));
    EXPECT_EQ(r.value("protocol", 0), 1);
    EXPECT_TRUE(r.value("sampleAdj", false));
  }
  {
    const Json& r = byTest[{1, 2}];
    std::map<int, Json> want = {{200, 100},
                                {201, 200},
                                {202, 1},
                                {203, 9},
                                {300, "t1"},
                                {302, "10.2.2.2"},
                                {103, 2},
                                {100, 4},
                                {1, 8},
                                {104, 2},
                                {301, R"([{"10.0.0.1":[1.25,1.5]},{"10.0.0.2":[2]}])"}};
    EXPECT_EQ(CustomsById(r), want);
    EXPECT_EQ(r.value("ipv4SrcAddr", 0u), v4(10, 1, 1, 1));
    EXPECT_EQ(r.value("ipv4DstAddr", 0u), v4(10, 2, 2, 2));
  }
  // Empty arrays are "[]", statistics 0.
  EXPECT_EQ(CustomsById(byTest[{2, 1}])[301], "[]");
  EXPECT_EQ(CustomsById(byTest[{2, 1}])[207], 0);
  EXPECT_EQ(CustomsById(byTest[{2, 2}])[301], "[]");
  // Nulls and missing arrays: "null", no pings or hops, the default positions.
  for (uint64_t id : {3, 5}) {
    auto p = CustomsById(byTest[{id, 1}]);
    EXPECT_EQ(p[301], "null") << id;
    EXPECT_EQ(p[104], 0) << id;
    EXPECT_EQ(p[106], defaultGeo) << id;
    EXPECT_EQ(p[107], defaultGeo) << id;
    EXPECT_EQ(CustomsById(byTest[{id, 2}])[301], "null") << id;
    EXPECT_EQ(CustomsById(byTest[{id, 2}])[104], 0) << id;
  }
  EXPECT_EQ(CustomsById(byTest[{5, 1}])[300], "t5");
  // Cut to the column's limit.
  EXPECT_EQ(CustomsById(byTest[{6, 1}])[300], std::string(1024, 'x'));
  // The wrongly typed result and the null element left no records; their neighbour did.
  EXPECT_TRUE(byTest.count({4, 1}) && byTest.count({4, 2}));
  EXPECT_TRUE(client.WaitLog("Cannot parse HTTP msgs", std::chrono::seconds(1)));
  EXPECT_TRUE(client.WaitLog("Cannot store HTTP msg", std::chrono::seconds(1)));
  EXPECT_EQ(client.Stop(), 0) << client.Log();
  EXPECT_NE(client.Log().find("Client Http finished"), std::string::npos) << client.Log();
}

}  // namespace
