// The in-house role end to end: the harness (tests/inhouse/inhouse_harness.cpp) runs an in-house
// client against a throwaway PostgreSQL through the real SQL relay, and its records reach the
// stand-in's flow server. The settings, credentials, columns, interfaces, rules and flow servers
// come from rows the test writes; the enrichers talk to real peers: the BGP feed (a fake proxy
// on loopback), the tagging service (the Python stand-in, main and backup), the DNS-tag finder
// and service (in this process), librdkafka's mock cluster (in this process; read back with
// kcat and protoc), and, for the SNMP polls, a real snmpd.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "bgp_test_util.h"
#include "dnstag_services.h"
#include "encode.h"
#include "fixtures.h"
#include "kafka/health_producer.h"
#include "kafka/partition.h"
#include "kafka/poll_producer.h"
#include "kafka_test_support.h"
#include "kcat_reader.h"
#include "record/batch.h"
#include "runtime/services.h"
#include "snmpd_fixture.h"
#include "support/loopback.h"
#include "support/relay_db.h"
#include "tag_server.h"
#include "tagging/functest.h"
#include "test_records.h"
#include "unify/producers.h"

namespace {

using namespace flx::e2e;
using namespace std::chrono_literals;
using flx::kafka::testing::Decode;
using flx::kafka::testing::Have;
using flx::kafka::testing::MockCluster;
using flx::kafka::testing::ReadWithKcat;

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

// The value of a record's custom column (null when the record has none of that id).
Json custom(const Json& r, int id) {
  for (const Json& c : r.value("custom", Json::array())) {
    if (c.value("id", 0) == id && c.contains("value")) return c["value"];
  }
  return nullptr;
}
std::string customText(const Json& r, int id) {
  const Json v = custom(r, id);
  return v.is_object() ? v.value("strVal", "") : "";
}
int64_t customNumber(const Json& r, int id) {
  const Json v = custom(r, id);
  if (!v.is_object()) return -1;
  for (const char* k : {"uint32Val", "uint64Val", "int64Val"}) {
    if (v.contains(k)) return v[k].get<int64_t>();
  }
  return -1;
}

std::string joined(const std::vector<std::string>& brokers) {
  std::string s;
  for (const std::string& b : brokers) s += (s.empty() ? "" : ",") + b;
  return s;
}

// The rows every run needs: the device (and its group leader), the API user and the stand-in as
// the flow server.
std::string baseRows(int64_t company, const StandIn& api) {
  const std::string c = std::to_string(company);
  return "INSERT INTO mn_device (id, company_id, device_name, device_sample_rate, device_subtype) "
         "VALUES (42, " +
         c + ", 'edge', 10, 'fw'), (43, " + c +
         ", 'core', 10, 'fw');"
         "INSERT INTO mn_device_group VALUES (" +
         c + ", 42, 43, to_timestamp(" + std::to_string(UnixNow() - 86400) +
         "), NULL);"
         "INSERT INTO mn_user (company_id, user_email, user_level, user_group_id, user_kvs) "
         "VALUES (" +
         c + ", '" + StandIn::EMAIL + "', 1, NULL, 'api_token=>" + StandIn::TOKEN +
         "');"
         "INSERT INTO mn_flow_server (interface, port) VALUES ('127.0.0.1', " +
         std::to_string(api.Port()) + ");";
}

// The harness's settings file: the database, the relay on a unix socket, the ready file, the
// client's settings and the lines given.
fs::path writeSettings(const fs::path& dir, const std::string& conninfo, const std::string& lines) {
  const fs::path settings = dir / "inhouse.conf";
  std::ofstream(settings) << "pg=" << conninfo << "\n"
                          << "relay=unix:" << (dir / "relay.sock").string() << "\n"
                          << "ready_file=" << (dir / "ready").string() << "\n"
                          << lines;
  return settings;
}

// Sends rounds of v5 flows, each of `datagrams` datagrams of 10 flows.
class V5Sender {
 public:
  explicit V5Sender(int port) : tx_(port) {}
  void Round(size_t datagrams) {
    for (size_t i = 0; i < datagrams; i++) {
      ASSERT_EQ(enc_.Build(d_, sent_, 10, false, 1000), 10u);
      ASSERT_TRUE(tx_.Send(d_));
      sent_ += 10;
    }
  }
  size_t Sent() const { return sent_; }

 private:
  flx::flowgen::Encoder enc_{flx::flowgen::Protocol::V5, 1, 7, 1700000000};
  flx::testsupport::UdpSender tx_;
  std::vector<uint8_t> d_;
  size_t sent_ = 0;
};

// The custom columns of device 42 in the every-enricher run.
enum Col : int {
  DST_RPKI = 11,
  SERVICE_NAME = 21,
  SERVICE_TYPE = 22,
  SERVICE_PROVIDER = 23,
  TRF_ORIGINATION = 31,
  TRF_TERMINATION = 32,
  HOST_DIRECTION = 33,
  APPLICATION = 34,
  SRC_THREAT_HOST = 41,
  DST_THREAT_HOST = 42,
  ULT_EXIT_DEVICE_ID = 51,
  ULT_EXIT_PORT = 52,
};

// Every enricher of the role on the v5 flows of one device: geo, BGP with RPKI, the classifier
// (the database's rules), DNS service tags, the company's tags and the service's tags and
// address mappings, the interface tables (the ultimate exit of the next hop), the leader's
// sender id and the in-house header; at the end of the run the unifier's last window.
TEST(InhouseHarness, RecordsCarryEveryEnrichment) {
  if (!flx::testsupport::HaveProgram("/usr/bin/python3") ||
      !flx::testsupport::HaveProgram("/usr/bin/protoc")) {
    GTEST_SKIP() << "python3 or protoc is not installed (scripts/install-deps installs them)";
  }
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  auto t = db->NewTest(log, 5, 42);
  ASSERT_NE(t, nullptr);

  WorkDir dir("inhouse-e2e");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  t->Exec(baseRows(5, api) +
          "INSERT INTO twv_mvflow VALUES (11, 'dst_rpki', 'A', 42), (13, 'c_bytes_sum', 'A', 42),"
          "(21, 'SERVICE_NAME', 'A', 42), (22, 'SERVICE_TYPE', 'A', 42),"
          "(23, 'SERVICE_PROVIDER', 'A', 42), (31, 'TRF_ORIGINATION', 'A', 42),"
          "(32, 'TRF_TERMINATION', 'A', 42), (33, 'host_direction', 'A', 42),"
          "(34, 'application', 'A', 42), (41, 'SRC_THREAT_HOST', 'A', 42),"
          "(42, 'DST_THREAT_HOST', 'A', 42), (51, 'ULT_EXIT_DEVICE_ID', 'A', 42),"
          "(52, 'ULT_EXIT_PORT', 'A', 42);"
          "INSERT INTO mn_device_subtype_cols VALUES "
          "('fw', 'c_bytes_sum', 9, 1, '{\"metric_type\":\"sum\"}', 'Bytes', 'unsigned64', 'A');"
          "INSERT INTO mn_interface_vlan_mapping VALUES (5, 42, 1, 100, 1001);"
          // The generator's sources (10/8) are inside, its destinations (172.16/12) outside.
          "INSERT INTO mn_network_traffic_rule VALUES (1, 5, '{\"internal_ips\":\"10.0.0.0/8\"}');"
          // The route's next hop (10.9.0.1, AS 65010) leaves through port 7 of the core device.
          "INSERT INTO mn_interface VALUES (5, 43, 7, '10.9.0.2', '255.255.255.0', NULL, "
          "'[{\"asn\":65010,\"packets\":100}]', 'transit', 'external', NULL);"
          "INSERT INTO mn_synth_agent VALUES (100, 'agent-a', '10.0.0.1');"
          "INSERT INTO mn_synth_task VALUES (1, 42, 'ping', 'A', '{}', 7, NULL);"
          "INSERT INTO mn_synth_agent_task_map VALUES (100, 1);");

  // The tagging service, main and backup; the functional-test topics on the mock cluster.
  flx::tagging::testing::TagServer main("main"), backup("backup");
  ASSERT_GT(main.port(), 0) << main.log();
  ASSERT_GT(backup.port(), 0) << backup.log();
  main.Control("answer?mode=good&mappings=1");
  MockCluster kafka;
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_REQUEST_TOPIC), 1);
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_RESPONSE_TOPIC), 1);

  // The DNS-tag finder names the service; the service tags every pair it is asked about.
  namespace dt = flx::enrich::dnstag::testing;
  dt::Finder finder;
  dt::Tags tags;
  dt::Server finderServer({&finder}), tagServer({&tags});
  ASSERT_TRUE(finderServer.Up() && tagServer.Up());
  finder.Set({tagServer.Addr()});
  tags.answer = [](grpc::ServerContext*, const ::dnstag::GetTagsRequest& req,
                   ::dnstag::GetTagsReply* reply) {
    for (const auto& p : req.v4pairs())
      dt::v4Entry(reply, p.first(), p.second(), "video", "streaming", "example-cdn");
    return grpc::Status::OK;
  };

  const int port = flx::testsupport::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  // The generator's sources and destinations in the United States (21843 is "US"), city 5,
  // region 7.
  const fs::path geo = dir.path / "geo.csv";
  std::ofstream(geo) << "network,geoname_id,city,region\n10.0.0.0/8,21843,5,7\n11.0.0.0/32,0,0,0\n"
                     << "172.16.0.0/12,21843,5,7\n172.32.0.0/32,0,0,0\n";
  flx::enrich::bgp::testutil::FakeProxy bgp;
  const fs::path settings = writeSettings(
      dir.path, t->conninfo,
      "tag_url_primary=" + main.address() + "\ntag_url_backup=" + backup.address() +
          "\nkafka_brokers=" + joined(kafka.Brokers()) + "\ngeo_file=" + geo.string() +
          "\nbgp_proxy=" + bgp.addr() + "\nbgp_neighbor_asn=65001\nrpki_cache=" + FLX_SOURCE_DIR +
          "/tests/enrich/testdata/bgp_roas.json\ntype=v5\nhost=127.0.0.1\nport=" +
          std::to_string(port) + "\nclient_id=5:edge:42\nlisten_addr=udp://127.0.0.1\ntag_url=" +
          api.Url() + "/api/tags\nactive_protocol=tcp\ndnstagd=" + finderServer.Addr() +
          "\nmax_big=1\ndevice_type=router\nnetclass_first_load_s=1\ninterface_first_load_s=1\n");
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client 5:edge:42 running", 20s)) << harness.Log();

  // The tagging service pushes two tags without criteria (they match every record) once the
  // client holds the flexible-column mapping.
  ASSERT_TRUE(harness.WaitLog("flexible column mappings from http://" + main.address(), 20s))
      << harness.Log();
  ASSERT_TRUE(main.WaitConnections(1)) << harness.Log();
  ASSERT_EQ(main.Control("send?what=update&ids=1,2").value("ok", false), true);

  const int feed = bgp.Accept();
  ASSERT_GE(feed, 0) << harness.Log();
  flx::enrich::bgp::testutil::send(feed, flx::enrich::bgp::testutil::line(
                                             R"({"attribute":{"as-path":[65010,65020]},
                    "announce":{"ipv4 unicast":{"10.9.0.1":["172.16.0.0/12"]}}})"));

  // What every record of the last round must carry. The first rounds may come before the route
  // is in the table, the tags in the cache, the DNS-tag service found, the rules and the
  // interfaces loaded (each on a task of its own).
  auto enriched = [](const Json& r) {
    const std::string src = r.value("srcFlowTags", ""), dst = r.value("dstFlowTags", "");
    return r.value("dstAs", 0) == 65020 && src.find("tag1") != std::string::npos &&
           src.find("tag2") != std::string::npos && src.find("standin") != std::string::npos &&
           dst.find("standin") != std::string::npos && customText(r, SERVICE_NAME) == "video" &&
           customNumber(r, TRF_ORIGINATION) == 10 && customNumber(r, ULT_EXIT_DEVICE_ID) == 43;
  };
  V5Sender tx(port);
  bool ready = false;
  size_t before = 0;
  Json last;
  for (int i = 0; i < 40 && !ready; i++) {
    before = tx.Sent();
    tx.Round(10);
    std::vector<Json> got = api.WaitRecords(tx.Sent(), 20s);
    ready = got.size() >= tx.Sent();
    for (size_t k = before; ready && k < got.size(); k++) ready = enriched(got[k]);
    if (!got.empty()) last = got.back();
  }
  ASSERT_TRUE(ready) << "last record: " << last.dump() << "\n" << harness.Log();
  before = tx.Sent();
  tx.Round(10);
  api.WaitRecords(tx.Sent(), 20s);
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0);
  const std::string text = harness.Log();

  // The full stream: every record sent, in order (each batch is posted as it closed). The
  // unified stream (Big) follows at the end of the run.
  std::vector<Json> full, unified;
  for (Json& r : api.Records()) (r.value("big", false) ? unified : full).push_back(std::move(r));
  ASSERT_EQ(full.size(), tx.Sent()) << text;
  for (size_t i = before; i < full.size(); i++) {
    const Json& r = full[i];
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(enriched(r));
    EXPECT_EQ(r.value("dstBgpAsPath", ""), "65010 65020");
    // The route's RPKI state in the database's "dst_rpki" column: no ROA covers it.
    EXPECT_TRUE(custom(r, DST_RPKI).contains("uint32Val"));
    // The DNS-tag service's three columns.
    EXPECT_EQ(customText(r, SERVICE_TYPE), "streaming");
    EXPECT_EQ(customText(r, SERVICE_PROVIDER), "example-cdn");
    // The classifier's columns: the source inside (10), the destination outside (20), a router
    // (60: not a host-based device), the application named by the DNS-tag service's
    // SERVICE_NAME (the DNS tags come first).
    EXPECT_EQ(customNumber(r, TRF_TERMINATION), 20);
    EXPECT_EQ(customNumber(r, HOST_DIRECTION), 60);
    EXPECT_EQ(customText(r, APPLICATION), "video");
    // The company's tags from the local cache, then the service's own; the service's address
    // mapping of both ends.
    const std::string src = r.value("srcFlowTags", "");
    EXPECT_EQ(src.substr(src.size() - 8), ",standin");
    EXPECT_EQ(customText(r, SRC_THREAT_HOST), "threat.example");
    EXPECT_EQ(customText(r, DST_THREAT_HOST), "threat.example");
    // The interface tables: the next hop's ultimate exit.
    EXPECT_EQ(customNumber(r, ULT_EXIT_PORT), 7);
  }
  for (const Json& r : full) {
    EXPECT_EQ(r.value("srcGeo", 0), 21843) << r.dump();
    EXPECT_EQ(r.value("dstGeo", 0), 21843) << r.dump();
    EXPECT_EQ(r.value("srcGeoCity", 0), 5) << r.dump();
    EXPECT_EQ(r.value("dstGeoRegion", 0), 7) << r.dump();
  }
  // The unifier's last window (-max_big 1: at most 60 flow keys), closed at the end of input.
  EXPECT_GE(unified.size(), 1u) << text;
  EXPECT_LE(unified.size(), 60u);
  for (const Json& r : unified) EXPECT_EQ(r.value("srcGeo", 0), 21843) << r.dump();

  // The tagging service saw one request per batch of the full stream.
  EXPECT_GE(main.Received("TagRequestBatch").size(), 1u);

  // Every post under the group leader's id, with the in-house header byte.
  std::vector<Json> batches = batchLines(dir.path / "flows.jsonl");
  ASSERT_FALSE(batches.empty());
  for (const Json& b : batches) {
    EXPECT_EQ(b.value("sender_id", ""), "5:core:43") << b.dump();
    EXPECT_EQ(b.value("agent", true), false) << b.dump();
  }
  EXPECT_NE(text.find("dt=client level=primary"), std::string::npos) << text;
  EXPECT_NE(text.find("5:edge:42 - using server sample rate of 10"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting unify system. Max FPS 1."), std::string::npos) << text;
  // The device's synthetic agents turn "tcp" without servers into the synag mode.
  EXPECT_NE(text.find("Starting Active measurements. Proto=synag, Talking to localhost."),
            std::string::npos);
  EXPECT_NE(text.find("Fetched new API credentials - user: " + std::string(StandIn::EMAIL)),
            std::string::npos);
  // The secrets never reach the log: the token from the database, the relay's secret.
  EXPECT_EQ(text.find(StandIn::TOKEN), std::string::npos);
  EXPECT_EQ(text.find(t->server->SecretFor(5, 42)), std::string::npos);
}

// The VRFs of the device's own ports (the database's VRF rows, by their route distinguishers)
// in the INPUT_VRF and OUTPUT_VRF columns, each record by its own input and output port; ports
// in no VRF give 0.
TEST(InhouseHarness, RecordsCarryTheVrfsOfTheirPorts) {
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  auto t = db->NewTest(log, 5, 42);
  ASSERT_NE(t, nullptr);
  WorkDir dir("inhouse-vrf");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  constexpr int INPUT_VRF = 61, OUTPUT_VRF = 62;
  constexpr int64_t RD_1_1 = (int64_t{1} << 48) + 1, RD_1_2 = (int64_t{1} << 48) + 2;
  // The generator's ports are 1 to 48: n % 3 == 1 in VRF 1:1, n % 3 == 2 in VRF 1:2, the rest
  // in none.
  t->Exec(baseRows(5, api) +
          "INSERT INTO twv_mvflow VALUES (61, 'INPUT_VRF', 'A', 42), (62, 'OUTPUT_VRF', 'A', 42);"
          "INSERT INTO mn_vrf VALUES (1, " +
          std::to_string(RD_1_1) + ", '1:1'), (2, " + std::to_string(RD_1_2) +
          ", '1:2');"
          "INSERT INTO mn_interface SELECT 5, 42, n, NULL, NULL, NULL, NULL, 'backbone', "
          "'internal', CASE n % 3 WHEN 1 THEN 1 WHEN 2 THEN 2 END FROM generate_series(1, 48) n;");
  auto vrfOf = [&](int64_t port) { return port % 3 == 1 ? RD_1_1 : port % 3 == 2 ? RD_1_2 : 0; };
  auto carries = [&](const Json& r) {
    return customNumber(r, INPUT_VRF) == vrfOf(r.value("inputPort", 0)) &&
           customNumber(r, OUTPUT_VRF) == vrfOf(r.value("outputPort", 0));
  };

  const int port = flx::testsupport::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  const fs::path settings = writeSettings(
      dir.path, t->conninfo,
      "tagging=none\ntag_url_primary=127.0.0.1:1\ntag_url_backup=127.0.0.1:1\ntype=v5\n"
      "host=127.0.0.1\nport=" +
          std::to_string(port) +
          "\nclient_id=5:edge:42\nlisten_addr=udp://127.0.0.1\ninterface_first_load_s=1\n");
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client 5:edge:42 running", 20s)) << harness.Log();
  ASSERT_TRUE(harness.WaitLog("42 SNMP: Loaded 48 interface classifications", 30s))
      << harness.Log();

  // The tables are in place once loaded; a round sent before they are gives zeros, so rounds go
  // until one carries the VRFs, then one more is checked whole.
  V5Sender tx(port);
  bool ready = false;
  size_t before = 0;
  for (int i = 0; i < 20 && !ready; i++) {
    before = tx.Sent();
    tx.Round(2);
    std::vector<Json> got = api.WaitRecords(tx.Sent(), 20s);
    ready = got.size() >= tx.Sent();
    for (size_t k = before; ready && k < got.size(); k++) ready = carries(got[k]);
  }
  ASSERT_TRUE(ready) << harness.Log();
  before = tx.Sent();
  tx.Round(5);
  api.WaitRecords(tx.Sent(), 20s);
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0);

  const std::vector<Json> got = api.Records();
  ASSERT_EQ(got.size(), tx.Sent()) << harness.Log();
  std::set<int64_t> seen;
  for (size_t i = before; i < got.size(); i++) {
    const Json& r = got[i];
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(carries(r));
    seen.insert(customNumber(r, INPUT_VRF));
    seen.insert(customNumber(r, OUTPUT_VRF));
  }
  // Fifty flows over 48 ports: both VRFs and ports without one.
  EXPECT_EQ(seen, (std::set<int64_t>{0, RD_1_1, RD_1_2}));
}

// The Kafka topics of the in-house publishers on the mock cluster (128 partitions each).
void createPublisherTopics(MockCluster& kafka) {
  flx::kafka::InitializePartitionsPerTopic(flx::kafka::StartupPartitionsPerTopic());
  for (std::string_view topic : {flx::kafka::health::Topic, flx::kafka::poll::Topic,
                                 flx::unify::sample::Topic, flx::unify::hierarchy::Topic})
    kafka.CreateTopic(std::string(topic), 128);
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_REQUEST_TOPIC), 1);
  kafka.CreateTopic(std::string(flx::tagging::FUNCTEST_RESPONSE_TOPIC), 1);
}

// The settings of a client whose tagging servers are not there (its batches pass untagged) and
// whose Kafka brokers are the mock cluster's.
std::string noTaggingService(MockCluster& kafka) {
  return "tag_url_primary=127.0.0.1:1\ntag_url_backup=127.0.0.1:1\nkafka_brokers=" +
         joined(kafka.Brokers()) + "\n";
}

// Every message of the company's partition of a topic, decoded by protoc.
std::vector<std::string> landed(MockCluster& kafka, uint32_t company, std::string_view topic,
                                const std::string& type, const std::string& proto) {
  const int32_t partition = flx::kafka::PartitionForCompanyID(company, topic).value();
  std::vector<std::string> out;
  for (const auto& m : ReadWithKcat(kafka.Brokers(), topic, partition))
    out.push_back(Decode(type, proto, m.value));
  return out;
}

// The rows of the health publisher's columns (APP_PROTOCOL and the interface octets, ids 1, 10
// and 12) and the AWS entity columns of the inspector (ids 61 to 68).
std::string healthAndAwsColumns() {
  const auto& app = flx::runtime::AppCols();
  std::string cols = "INSERT INTO twv_mvflow VALUES (1, 'APP_PROTOCOL', 'A', 42), (10, '" +
                     app.at("ifHCInOctets") + "', 'A', 42), (12, '" + app.at("ifHCOutOctets") +
                     "', 'A', 42)";
  const char* aws[] = {"mv_aws_src_region", "mv_aws_dst_region",    "mv_aws_src_vpc_id",
                       "mv_aws_dst_vpc_id", "mv_aws_src_subnet_id", "mv_aws_dst_subnet_id",
                       "mv_aws_src_vm_id",  "mv_aws_dst_vm_id"};
  for (int i = 0; i < 8; i++)
    cols += ", (" + std::to_string(61 + i) + ", '" + aws[i] + "', 'A', 42)";
  return cols + ";";
}

// The records of one post: two flows between AWS entities (region 1 -> 2, VPC 11 -> 12, subnet
// 21 -> 22, VM 31 -> 32) and the counters of two interfaces.
std::vector<flx::record::Record> cloudAndCounterRecords() {
  using flx::record::CustomValue_Which;
  using flx::unify::testrecords::Col;
  std::vector<flx::record::Record> recs;
  for (int i = 0; i < 2; i++) {
    recs.push_back(flx::record::NewFLX());
    flx::record::FLX r = recs.back();
    r.SetSampleRate(100);
    r.SetInBytes(1000);
    r.SetOutBytes(3000);
    std::vector<Col> c;
    const uint32_t entities[] = {1, 2, 11, 12, 21, 22, 31, 32};
    for (uint32_t k = 0; k < 8; k++)
      c.emplace_back(61 + k, CustomValue_Which::UINT32_VAL, entities[k]);
    flx::unify::testrecords::setCustoms(r, c);
  }
  for (uint32_t port : {1u, 2u}) {
    recs.push_back(flx::record::NewFLX());
    flx::record::FLX r = recs.back();
    r.SetSampleRate(1);
    r.SetInputPort(port);
    flx::unify::testrecords::setCustoms(r, {Col(1, CustomValue_Which::UINT32_VAL, 5),
                                            Col(10, CustomValue_Which::UINT64_VAL, 100 * port),
                                            Col(12, CustomValue_Which::UINT64_VAL, 200 * port)});
  }
  return recs;
}

// The records as one mvflow post's body.
std::string packedPost(const std::vector<flx::record::Record>& recs) {
  std::vector<flx::record::FLX> handles(recs.begin(), recs.end());
  flx::record::BatchWriter w;
  std::string body(80, '\0');
  w.Pack(handles, &body, true);
  return body;
}

// A cloud host device of the mvflow flow type (the level "secondary"): the batches posted to it
// feed the device-health publisher (each post's interface counters become one report) and the
// cloud inspector of AWS (the entity columns of the full stream become, when the client closes,
// the window's traffic sample and hierarchy), both published on Kafka.
TEST(InhouseHarness, MvflowPostsReachTheHealthAndCloudTopologyTopics) {
  if (!Have("kcat") || !Have("protoc")) GTEST_SKIP() << "kcat or protoc is not installed";
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  constexpr uint32_t COMPANY = 1013;  // 1001 and above: a partition of its own
  auto t = db->NewTest(log, COMPANY, 42);
  ASSERT_NE(t, nullptr);
  WorkDir dir("inhouse-mvflow");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  t->Exec(baseRows(COMPANY, api) + healthAndAwsColumns());

  MockCluster kafka;
  createPublisherTopics(kafka);
  const int port = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string clientId = std::to_string(COMPANY) + ":edge:42";
  const fs::path settings = writeSettings(
      dir.path, t->conninfo,
      noTaggingService(kafka) + "type=mvflow\nhost=127.0.0.1\nport=" + std::to_string(port) +
          "\nclient_id=" + clientId +
          "\ndevice_type=host-nprobe-dns-www\ndevice_subtype=aws_subnet\n");
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client " + clientId + " running", 20s)) << harness.Log();

  const std::vector<flx::record::Record> recs = cloudAndCounterRecords();
  const std::string body = packedPost(recs);
  httplib::Client http("127.0.0.1", port);
  auto res = http.Post("/flx?sender_id=" + clientId, body, "application/flx");
  ASSERT_TRUE(res) << harness.Log();
  EXPECT_EQ(res->status, 200);
  api.WaitRecords(recs.size(), 20s);
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0);
  const std::string text = harness.Log();
  EXPECT_EQ(api.Records().size(), recs.size()) << text;

  // One health report for the post: both interfaces with their octets.
  const std::vector<std::string> health = landed(kafka, COMPANY, flx::kafka::health::Topic,
                                                 "health.DeviceHealth", "health/health.proto");
  ASSERT_EQ(health.size(), 1u) << text;
  for (const std::string want :
       {"CompanyID: 1013\n", "DeviceID: 42\n", "SNMPID: 1\n", "SNMPID: 2\n",
        "Type: InterfacePerformanceInOctets\n    value: 200\n",
        "Type: InterfacePerformanceOutOctets\n    value: 400\n"})
    EXPECT_NE(health[0].find(want), std::string::npos) << want << "\n" << health[0];

  // The inspector's last window: at each level the two flows from the source entity to the
  // destination (3000 bytes out and 1000 in each, at the rate of 100 the records carry), and the
  // two hierarchies seen.
  const std::vector<std::string> traffic =
      landed(kafka, COMPANY, flx::unify::sample::Topic, "traffic.CompanyCloudTrafficSample",
             "cloud/traffic.proto");
  ASSERT_EQ(traffic.size(), 3u) << text;
  std::set<std::string> levels;
  for (const std::string& d : traffic) {
    SCOPED_TRACE(d);
    EXPECT_EQ(d.rfind("CompanyID: 1013\nCloudType: AWS\nTrafficSample {\n", 0), 0u);
    EXPECT_NE(d.find("value {\n      Out: 6000\n      In: 2000\n      FlowCount: 2\n"),
              std::string::npos);
    for (const char* level : {"Region\n  SourceEntity: 1\n  ByteCounts {\n    key: 2\n",
                              "VPC\n  SourceEntity: 11\n  ByteCounts {\n    key: 12\n",
                              "Subnet\n  SourceEntity: 21\n  ByteCounts {\n    key: 22\n"})
      if (d.find(std::string("CloudEntityType: ") + level) != std::string::npos)
        levels.insert(level);
  }
  EXPECT_EQ(levels.size(), 3u);
  std::vector<std::string> hier = landed(kafka, COMPANY, flx::unify::hierarchy::Topic,
                                         "hierarchy.CloudHierarchy", "cloud/hierarchy.proto");
  std::sort(hier.begin(), hier.end());
  const std::string head = "CompanyID: 1013\nCloudType: AWS\nHierarchy {\n";
  EXPECT_EQ(hier, (std::vector<std::string>{
                      head + "  Region: 1\n  VPC: 11\n  Subnet: 21\n  VMInstance: 31\n}\n",
                      head + "  Region: 2\n  VPC: 12\n  Subnet: 22\n  VMInstance: 32\n}\n"}))
      << text;
  EXPECT_NE(text.find("dt=client level=secondary"), std::string::npos) << text;
}

// Kafka is a side channel of the in-house role: with its brokers unreachable from the start
// (a loopback port nobody listens on, the entry carrying a password), a cloud host device of the
// mvflow type is built and takes flow at once, every post's records reach the flow server, the
// health reports that could not be published are counted and logged, the broker list is logged
// masked, and SIGTERM ends the client.
TEST(InhouseHarness, KafkaUnreachableCostsNoFlowAndNoSecret) {
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  constexpr uint32_t COMPANY = 1013;
  auto t = db->NewTest(log, COMPANY, 42);
  ASSERT_NE(t, nullptr);
  WorkDir dir("inhouse-kafka-gone");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  t->Exec(baseRows(COMPANY, api) + healthAndAwsColumns());

  const int closed = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);  // nobody listens there
  const int port = flx::testsupport::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_GT(closed, 0);
  ASSERT_GT(port, 0);
  const std::string clientId = std::to_string(COMPANY) + ":edge:42";
  const fs::path settings = writeSettings(
      dir.path, t->conninfo,
      "tag_url_primary=127.0.0.1:1\ntag_url_backup=127.0.0.1:1\nkafka_brokers=flxuser:s3cret@"
      "127.0.0.1:" +
          std::to_string(closed) +
          "\nkafka_delivery_timeout_ms=500\ntype=mvflow\nhost=127.0.0.1\nport=" +
          std::to_string(port) + "\nclient_id=" + clientId +
          "\ndevice_type=host-nprobe-dns-www\ndevice_subtype=aws_subnet\n");
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client " + clientId + " running", 20s)) << harness.Log();

  const std::vector<flx::record::Record> recs = cloudAndCounterRecords();
  const std::string body = packedPost(recs);
  httplib::Client http("127.0.0.1", port);
  constexpr int POSTS = 3;
  for (int i = 0; i < POSTS; i++) {
    auto res = http.Post("/flx?sender_id=" + clientId, body, "application/flx");
    ASSERT_TRUE(res) << harness.Log();
    EXPECT_EQ(res->status, 200);
  }
  api.WaitRecords(POSTS * recs.size(), 20s);
  EXPECT_EQ(api.Records().size(), POSTS * recs.size()) << harness.Log();
  // The posts' health reports could not be published: counted and logged (once).
  EXPECT_TRUE(harness.WaitLog("unable to send health update to kafka: ", 20s)) << harness.Log();
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0) << harness.Log();
  const std::string text = harness.Log();
  EXPECT_NE(text.find("Local: Message timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("Health publisher closed: 0 reports published, 3 not published"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Using kafka_backend broker list: flxuser:xxxxx@127.0.0.1:" +
                      std::to_string(closed)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// A device whose SNMP the client polls itself (real snmpd on port 161 of a loopback address):
// each interface poll goes to Kafka as one message per interface, and the interface tables are
// reloaded after it (no interface loader runs), so the records carry the own ports' columns.
TEST(InhouseHarness, SnmpPollsReachTheInterfacePollTopic) {
  if (!flx::snmptest::Snmpd::Available()) GTEST_SKIP() << "snmpd is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "port 161 of a loopback address needs root";
  if (!Have("kcat") || !Have("protoc")) GTEST_SKIP() << "kcat or protoc is not installed";
  std::string why;
  flx::runtime::Logger log(flx::runtime::Level::Info);
  auto* db = flx::testsupport::RelayDb::Shared(&why);
  if (!db) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
  constexpr uint32_t COMPANY = 1013;
  auto t = db->NewTest(log, COMPANY, 42);
  ASSERT_NE(t, nullptr);
  flx::snmptest::SnmpdOptions o;
  o.sysDescr = flx::snmptest::QFX_DESCR;
  o.fixture = flx::snmptest::InterfaceFixture();
  o.port161 = true;
  auto agent = flx::snmptest::Snmpd::Start(o, &why);
  ASSERT_NE(agent, nullptr) << why;

  WorkDir dir("inhouse-snmp");
  StandIn api(dir.path, StandInSetup{4000, {"-prefix=/api/internal"}});
  ASSERT_TRUE(api.Ok());
  // Every input port of the generator's flows is an internal port of the device.
  t->Exec(baseRows(COMPANY, api) +
          "INSERT INTO twv_mvflow VALUES (71, 'src_network_bndry', 'A', 42);"
          "INSERT INTO mn_interface SELECT 1013, 42, n, '10.42.' || n || '.1', '255.255.255.0', "
          "NULL, NULL, 'backbone', 'internal', NULL FROM generate_series(1, 48) n;");
  MockCluster kafka;
  createPublisherTopics(kafka);
  const int port = flx::testsupport::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  const std::string clientId = std::to_string(COMPANY) + ":edge:42";
  const fs::path settings = writeSettings(
      dir.path, t->conninfo,
      noTaggingService(kafka) +
          "kafka_snmp_poll=true\ntype=v5\nhost=127.0.0.1\nport=" + std::to_string(port) +
          "\nclient_id=" + clientId + "\nlisten_addr=udp://127.0.0.1\nsnmp_ip=" + agent->Address() +
          "\nsnmp_community=public\ntag_url=" + api.Url() +
          "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags\n");
  Program harness({FLX_INHOUSE_HARNESS_BIN, "-settings=" + settings.string()}, {},
                  dir.path / "harness.log");
  ASSERT_TRUE(harness.WaitLog("in-house client " + clientId + " running", 20s)) << harness.Log();
  ASSERT_TRUE(harness.WaitLog("Loaded 48 interface classifications", 30s)) << harness.Log();

  V5Sender tx(port);
  tx.Round(2);
  std::vector<Json> got = api.WaitRecords(tx.Sent(), 20s);
  EXPECT_EQ(harness.Stop(SIGTERM, 30s), 0);
  const std::string text = harness.Log();
  ASSERT_EQ(got.size(), tx.Sent()) << text;
  for (const Json& r : got) EXPECT_GE(customNumber(r, 71), 0) << r.dump();
  EXPECT_NE(text.find("Feature enabled: SNMP-polled interfaces submitting to Kafka"),
            std::string::npos);
  EXPECT_EQ(text.find("SNMP running interface loader"), std::string::npos) << text;

  // The fixture's seven interfaces, one message each.
  const std::vector<std::string> polls = landed(kafka, COMPANY, flx::kafka::poll::Topic,
                                                "interfacepoll.InterfacePoll", "poll/poll.proto");
  ASSERT_GE(polls.size(), 7u) << text;
  std::set<std::string> ids;
  for (const std::string& d : polls) {
    EXPECT_NE(d.find("CompanyID: 1013\nDeviceID: 42\n"), std::string::npos) << d;
    ids.insert(d.substr(0, d.find('\n')));
  }
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_NE(polls[0].find("Description: \"xe-0/0/1\""), std::string::npos) << polls[0];
}

}  // namespace
