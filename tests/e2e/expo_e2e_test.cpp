// Metric expositions through the real flxclient (-http_udr) to the stand-in's flow server, with
// independent peers: the text of a real prometheus-node-exporter, checked family by family
// against prometheus_client's own parser of the same text, and a delimited body written by
// python3-protobuf from the published schema.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "support/loopback.h"
#include "support/peer_harness.h"

namespace {

using namespace flx::e2e;
namespace ts = flx::testsupport;

constexpr const char* NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";
constexpr const char* SCHEMA =
    "/usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/client/metrics.proto";
const std::string PEER = FLX_SOURCE_DIR "/tests/e2e/expo_peer.py";

// The generic columns: type INT00 = 100, value INT64_00 = 200, name and labels STR00.. = 300..
std::string columnsFlag() {
  std::string s = "-custom_cols=APP_PROTOCOL=1,INT00=100,INT64_00=200,INT64_01=201";
  for (int i = 0; i <= 6; i++) s += ",STR0" + std::to_string(i) + "=" + std::to_string(300 + i);
  return s;
}

// What the generic builder's records say, by family: [label pairs..., value] per record.
std::map<std::string, Json> byFamily(const std::vector<Json>& records,
                                     std::map<std::string, int>& types) {
  std::map<std::string, Json> out;
  for (const Json& r : records) {
    std::map<int, Json> v = CustomsById(r);
    if (!v.count(300)) continue;
    std::string name = v[300].get<std::string>();
    types[name] = v[100].get<int>();
    Json rec = Json::array();
    for (int i = 301; i <= 306 && v.count(i); i++) rec.push_back(v[i]);
    if (v.count(200)) rec.push_back(v[200]);
    out[name].push_back(rec);
  }
  for (auto& [k, list] : out) std::sort(list.begin(), list.end());
  return out;
}

void compare(const Json& want, const std::vector<Json>& records) {
  std::map<std::string, int> types;
  std::map<std::string, Json> got = byFamily(records, types);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, w] : want.items()) {
    Json recs = w["records"];
    std::sort(recs.begin(), recs.end());
    EXPECT_EQ(got[name], recs) << name;
    EXPECT_EQ(types[name], w["type"].get<int>()) << name;
  }
}

size_t recordCount(const Json& want) {
  size_t n = 0;
  for (const auto& [k, w] : want.items()) n += w["records"].size();
  return n;
}

class ExpoPeers : public ::testing::Test {
 protected:
  ExpoPeers() : dir_("flxexpo"), api_(dir_.path) {}
  void SetUp() override {
    for (const char* p : {NODE_EXPORTER, SCHEMA, "/usr/bin/python3", "/usr/bin/protoc"}) {
      if (!ts::HaveProgram(p) && ::access(p, R_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_TRUE(api_.Ok());
    expoPort_ = ts::FreeLoopbackPort(SOCK_STREAM);
    client_ = std::make_unique<FlowClient>(
        api_, dir_.path, "v9",
        std::vector<std::string>{"-http_udr=127.0.0.1:" + std::to_string(expoPort_), columnsFlag()},
        false);
    ASSERT_TRUE(client_->Ready()) << client_->Log();
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Stop(), 0) << client_->Log();
    }
  }
  httplib::Result post(const std::string& body, const std::string& type) {
    httplib::Client c("127.0.0.1", expoPort_);
    c.set_read_timeout(30);
    return c.Post("/expo", body, type.c_str());
  }
  Json peer(const std::vector<std::string>& args) {
    std::string out = ts::Run(args, dir_.path);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
  }

  WorkDir dir_;
  StandIn api_;
  int expoPort_ = 0;
  std::unique_ptr<FlowClient> client_;
};

// Without the APP_PROTOCOL column no exposition can be turned into records: the listener is not
// opened, and the client runs on with its flow (a proxy gives every child -http_udr).
TEST(ExpoClient, WithoutItsColumnsTheClientKeepsItsFlow) {
  WorkDir dir("flxexpo_nocols");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  const int expoPort = ts::FreeLoopbackPort(SOCK_STREAM);
  FlowClient client(api, dir.path, "v9",
                    {"-http_udr=127.0.0.1:" + std::to_string(expoPort), "-custom_cols=INT00=100"},
                    false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  EXPECT_NE(client.Log().find("Metric expositions disabled: APP_PROTOCOL not set"),
            std::string::npos)
      << client.Log();
  EXPECT_EQ(client.Stop(), 0) << client.Log();
}

TEST_F(ExpoPeers, NodeExporterTextMatchesAnIndependentParse) {
  const int nePort = ts::FreeLoopbackPort(SOCK_STREAM);
  pid_t ne = ts::Spawn({NODE_EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(nePort),
                        "--collector.disable-defaults", "--collector.loadavg",
                        "--collector.meminfo", "--collector.stat", "--collector.filefd",
                        "--collector.uname", "--collector.time", "--collector.netdev"},
                       dir_.path / "node-exporter.log");
  ASSERT_GT(ne, 0);
  std::string text;
  for (int i = 0; i < 100 && text.empty(); i++) {
    httplib::Client c("127.0.0.1", nePort);
    if (auto r = c.Get("/metrics"); r && r->status == 200) {
      text = r->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::kill(ne, SIGTERM);
  ts::WaitExit(ne, std::chrono::seconds(10));
  ASSERT_FALSE(text.empty()) << "node exporter did not answer";
  ASSERT_NE(text.find("# TYPE node_load1 gauge"), std::string::npos);
  { std::ofstream(dir_.path / "metrics.txt") << text; }
  Json want = peer({"/usr/bin/python3", PEER, "parse", (dir_.path / "metrics.txt").string()});
  ASSERT_GT(want.size(), 10u);
  ASSERT_TRUE(want.contains("node_load1"));

  auto r = post(text, "text/plain; version=0.0.4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GOOD");
  compare(want, api_.WaitRecords(recordCount(want), std::chrono::seconds(60)));
}

TEST_F(ExpoPeers, DelimitedBodyFromThePublishedSchema) {
  const std::string out = (dir_.path / "body.bin").string();
  Json want = peer({"/usr/bin/python3", PEER, "delimited", SCHEMA, out});
  ASSERT_EQ(want.size(), 4u);
  std::ifstream in(out, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = post(body,
                "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                "encoding=delimited");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GOOD");
  std::vector<Json> recs = api_.WaitRecords(recordCount(want), std::chrono::seconds(60));
  compare(want, recs);
  // The time stamps travel in INT64_01.
  int stamped = 0;
  for (const Json& rec : recs) {
    for (const Json& c : rec.value("custom", Json::array())) {
      if (c["id"] == 201 && c["value"].value("uint64Val", uint64_t(0)) >= 1700000000000u) stamped++;
    }
  }
  EXPECT_EQ(stamped, 3);
}

}  // namespace
