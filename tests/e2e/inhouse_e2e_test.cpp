// The in-house role end to end: the harness (tests/inhouse/inhouse_harness.cpp) runs an in-house
// client against a throwaway PostgreSQL through the real SQL relay, and its records reach the
// stand-in's flow server: the settings, credentials, columns and flow servers come from rows
// the test writes, the posts go out under the group leader's id with the in-house header.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "bgp_test_util.h"
#include "encode.h"
#include "support/loopback.h"
#include "support/relay_db.h"

namespace {

using namespace flx::e2e;
using namespace std::chrono_literals;

std::vector<Json> batchLines(const fs::path& flows) {
  std::vector<Json> out;
  std::ifstream f(flows);
  std::string line;
  while (std::getline(f, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("batch")) out.push_back(j);
  }
  return out;
}

TEST(InhouseHarness, RecordsFromTheDatabasesSettingsReachTheFlowServer) {
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  auto t = db->NewTest(log, 5, 42);
  ASSERT_NE(t, nullptr);

  WorkDir dir("inhouse-e2e");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  const int64_t now = UnixNow();
  t->Exec(
      "INSERT INTO mn_device (id, company_id, device_name, device_sample_rate, device_subtype) "
      "VALUES (42, 5, 'edge', 10, 'fw'), (43, 5, 'core', 10, 'fw');"
      "INSERT INTO mn_device_group VALUES (5, 42, 43, to_timestamp(" +
      std::to_string(now - 86400) +
      "), NULL);"
      "INSERT INTO mn_user (company_id, user_email, user_level, user_group_id, user_kvs) VALUES "
      "(5, '" +
      std::string(StandIn::EMAIL) + "', 1, NULL, 'api_token=>" + StandIn::TOKEN +
      "');"
      "INSERT INTO twv_mvflow VALUES (11, 'dst_rpki', 'A', 42), (13, 'c_bytes_sum', 'A', 42);"
      "INSERT INTO mn_device_subtype_cols VALUES "
      "('fw', 'c_bytes_sum', 9, 1, '{\"metric_type\":\"sum\"}', 'Bytes', 'unsigned64', 'A');"
      "INSERT INTO mn_interface_vlan_mapping VALUES (5, 42, 1, 100, 1001);"
      "INSERT INTO mn_synth_agent VALUES (100, 'agent-a', '10.0.0.1');"
      "INSERT INTO mn_synth_task VALUES (1, 42, 'ping', 'A', '{}', 7, NULL);"
      "INSERT INTO mn_synth_agent_task_map VALUES (100, 1);"
      "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.1', " +
      std::to_string(api.Port()) + ")");

  const int port = flx::testsupport::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  // The generator's sources (10/8) and destinations (172.16/12) in the United States (21843 is
  // "US"), city 5, region 7.
  const fs::path geo = dir.path / "geo.csv";
  std::ofstream(geo) << "network,geoname_id,city,region\n10.0.0.0/8,21843,5,7\n11.0.0.0/32,0,0,0\n"
                     << "172.16.0.0/12,21843,5,7\n172.32.0.0/32,0,0,0\n";
  // The BGP proxy: one route for the destinations.
  flx::enrich::bgp::testutil::FakeProxy bgp;
  const fs::path settings = dir.path / "inhouse.conf";
  std::ofstream(settings) << "pg=" << t->conninfo << "\n"
                          << "relay=unix:" << (dir.path / "relay.sock").string() << "\n"
                          << "tag_url_primary=ws://127.0.0.1:1/tags\n"
                          << "tag_url_backup=ws://127.0.0.1:1/tags\n"
                          << "ready_file=" << (dir.path / "ready").string() << "\n"
                          << "geo_file=" << geo.string() << "\n"
                          << "bgp_proxy=" << bgp.addr() << "\nbgp_neighbor_asn=65001\n"
                          << "rpki_cache=" << FLX_SOURCE_DIR
                          << "/tests/enrich/testdata/bgp_roas.json\n"
                          << "type=v5\nhost=127.0.0.1\nport=" << port << "\n"
                          << "client_id=5:edge:42\nlisten_addr=udp://127.0.0.1\n"
                          << "tag_url=" << api.Url() << "/api/tags\n"
                          << "active_protocol=tcp\n";
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client 5:edge:42 running", 20s)) << harness.Log();

  const int feed = bgp.Accept();
  ASSERT_GE(feed, 0) << harness.Log();
  flx::enrich::bgp::testutil::send(feed, flx::enrich::bgp::testutil::line(
                                             R"({"attribute":{"as-path":[65010,65020]},
                    "announce":{"ipv4 unicast":{"10.9.0.1":["172.16.0.0/12"]}}})"));

  // Rounds of flows until the route is in the table (the feed is read on its own task), then
  // one more round, whose records all carry it.
  flx::flowgen::Encoder enc(flx::flowgen::Protocol::V5, 1, 7, 1700000000);
  flx::testsupport::UdpSender tx(port);
  const size_t datagrams = 10, perDatagram = 10;
  std::vector<uint8_t> d;
  size_t sent = 0;
  auto round = [&] {
    for (size_t i = 0; i < datagrams; i++) {
      ASSERT_EQ(enc.Build(d, sent, perDatagram, false, 1000), perDatagram);
      ASSERT_TRUE(tx.Send(d));
      sent += perDatagram;
    }
  };
  bool routed = false;
  for (int i = 0; i < 40 && !routed; i++) {
    round();
    for (const Json& r : api.WaitRecords(sent, 20s)) routed |= r.value("dstAs", 0) == 65020;
  }
  ASSERT_TRUE(routed) << harness.Log();
  const size_t before = sent;
  round();
  std::vector<Json> got = api.WaitRecords(sent, 20s);
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0);
  got = api.Records();
  const std::string text = harness.Log();
  EXPECT_EQ(got.size(), sent) << text;
  ASSERT_EQ(got.size(), sent);
  for (size_t i = before; i < got.size(); i++) {
    const Json& r = got[i];
    EXPECT_EQ(r.value("dstAs", 0), 65020) << r.dump();
    EXPECT_EQ(r.value("dstBgpAsPath", ""), "65010 65020") << r.dump();
    // The route's RPKI state in the database's "dst_rpki" column (11): no ROA covers it.
    bool rpki = false;
    for (const Json& c : r.value("custom", Json::array())) {
      rpki |= c.value("id", 0) == 11 && c.contains("value") && c["value"].contains("uint32Val");
    }
    EXPECT_TRUE(rpki) << r.dump();
  }
  for (const Json& r : got) {
    EXPECT_EQ(r.value("srcGeo", 0), 21843) << r.dump();
    EXPECT_EQ(r.value("dstGeo", 0), 21843) << r.dump();
    EXPECT_EQ(r.value("srcGeoCity", 0), 5) << r.dump();
    EXPECT_EQ(r.value("dstGeoRegion", 0), 7) << r.dump();
  }

  // Every post under the group leader's id, with the in-house header byte.
  std::vector<Json> batches = batchLines(dir.path / "flows.jsonl");
  ASSERT_FALSE(batches.empty());
  for (const Json& b : batches) {
    EXPECT_EQ(b.value("sender_id", ""), "5:core:43") << b.dump();
    EXPECT_EQ(b.value("agent", true), false) << b.dump();
  }
  EXPECT_NE(text.find("dt=client level=primary"), std::string::npos) << text;
  EXPECT_NE(text.find("5:edge:42 - using server sample rate of 10"), std::string::npos) << text;
  // The device's synthetic agents turn "tcp" without servers into the synag mode.
  EXPECT_NE(text.find("Starting Active measurements. Proto=synag, Talking to localhost."),
            std::string::npos);
  EXPECT_NE(text.find("Fetched new API credentials - user: " + std::string(StandIn::EMAIL)),
            std::string::npos);
  // The secrets never reach the log: the token from the database, the relay's secret.
  EXPECT_EQ(text.find(StandIn::TOKEN), std::string::npos);
  EXPECT_EQ(text.find(t->server->SecretFor(5, 42)), std::string::npos);
}

}  // namespace
