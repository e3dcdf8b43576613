// Dial-in streaming telemetry through the real flxclient (-st_v1): the client dials an
// in-process telemetry server in plain text, over TLS (with and without a client certificate)
// and over mutual TLS; its counter records
// reach the stand-in's flow server (compared column by column) and its interface inventory the
// stand-in's tag URL (compared field by field). A capture of the loopback traffic shows the
// password only where the settings asked for plain text.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "st_server.h"
#include "support/peer_harness.h"

namespace {

using namespace flx::e2e;
using flx::telemetry::st::test::Msg;
using flx::telemetry::st::test::Security;
using flx::telemetry::st::test::TelemetryServer;
using flx::telemetry::st::test::TestPKI;
using namespace std::chrono_literals;
namespace ts = flx::testsupport;

constexpr const char* PASSWORD = "e2e-St-Passw0rd";
const std::string IF = "/interfaces/interface[name='xe-0/0/1']/";
const std::string SUB =
    "/interfaces/interface[name='xe-0/0/1']/subinterfaces/subinterface[index='0']/";

TestPKI& pki() {
  static TestPKI p;
  return p;
}

// A device with one port: its index, description and speed, one address on its subinterface,
// and in-octets / out-octets that grow by 50 and 7 per message (every 50 ms).
TelemetryServer::Script device() {
  return [](int, grpc::ServerContext* ctx, grpc::ServerWriter<::telemetry::OpenConfigData>* w) {
    for (uint64_t i = 0; i < 2400 && !ctx->IsCancelled(); i++) {
      ::telemetry::OpenConfigData m = Msg("mx-e2e",
                                          {{"state/ifindex", 5},
                                           {"state/counters/in-octets", 1000 + 50 * i},
                                           {"state/counters/out-octets", 7 * i}},
                                          IF);
      auto* d = m.add_kv();
      d->set_key("state/description");
      d->set_str_value("uplink to core");
      auto* sp = m.add_kv();
      sp->set_key("state/high-speed");
      sp->set_int_value(10000);
      auto* pre = m.add_kv();
      pre->set_key("__prefix__");
      pre->set_str_value(SUB);
      auto* ix = m.add_kv();
      ix->set_key("state/ifindex");
      ix->set_uint_value(50);
      auto* ip = m.add_kv();
      ip->set_key("ipv4/addresses/address[ip='192.0.2.1']/state/prefix-length");
      ip->set_uint_value(24);
      if (!w->Write(m)) break;
      std::this_thread::sleep_for(50ms);
    }
    return grpc::Status::OK;
  };
}

// How the client is set up: plain text, full material against a TLS device and against one that
// demands the client's certificate, and the CA alone (TLS without a client certificate).
enum class Mode { PlainText, TLS, MutualTLS, CAOnly };

Security deviceOf(Mode m) {
  return m == Mode::PlainText   ? Security::Plain
         : m == Mode::MutualTLS ? Security::MutualTLS
                                : Security::TLS;
}

std::string settings(const std::string& dest, Mode mode) {
  Json j = {
      {"dest", dest}, {"username", "flx"}, {"password", PASSWORD}, {"generateInterfaces", "true"}};
  if (mode == Mode::PlainText) {
    j["plainText"] = "true";
    j["note"] = "device without TLS";  // six entries at least
  } else if (mode == Mode::CAOnly) {
    j["caCert"] = pki().ca;
    j["note"] = "TLS without a client certificate";
  } else {
    j["caCert"] = pki().ca;
    j["clientCert"] = pki().clientCert;
    j["clientKey"] = pki().clientKey;
  }
  return j.dump();
}

class STClient : public ::testing::TestWithParam<Mode> {};

TEST_P(STClient, RecordsAndInventoryReachTheStandIn) {
  const Mode mode = GetParam();
  const Security sec = deviceOf(mode);
  ASSERT_TRUE(pki().ok);
  TelemetryServer srv(sec, &pki());
  srv.SetScript(device());
  WorkDir dir("flxst");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());

  // tshark on loopback for the device's port: the password must not be readable unless the
  // settings asked for plain text.
  const fs::path cap = dir.path / "st.pcapng";
  std::optional<Program> tshark;
  if (ts::HaveProgram("/usr/bin/tshark")) {
    tshark.emplace(
        std::vector<std::string>{"/usr/bin/tshark", "-i", "lo", "-f",
                                 "tcp port " + std::to_string(srv.Port()), "-w", cap.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir.path / "tshark.log");
    // "Capturing on" comes before the capture runs: a connection made between the two was
    // seen without its first packets. "Capture started." comes once the capture file is open.
    ASSERT_TRUE(tshark->WaitLog("Capture started.", 60s)) << tshark->Log();
  }

  FlowClient client(api, dir.path, "v9",
                    {"-st_v1=" + settings(srv.Address(), mode),
                     "-custom_cols=APP_PROTOCOL=1,INT64_00=200,INT64_02=202,INT00=100",
                     "-tag_url=" + api.Url() + "/company/COMPANY_ID/device/DEVICE_ID/tags"},
                    false);
  ASSERT_TRUE(client.Ready()) << client.Log();

  // Records: protocol 30, the port's ifIndex both ways, APP_PROTOCOL 6, deltas in steps of 50
  // and 7; the subinterface, whose counters never came, makes none.
  bool sawDeltas = false;
  for (size_t want = 2; want < 30 && !sawDeltas; want++) {
    for (const Json& r : api.WaitRecords(want, 10s)) {
      ASSERT_EQ(r.value("protocol", 0), 30) << r.dump();
      ASSERT_EQ(r.value("inputPort", 0), 5) << r.dump();
      ASSERT_EQ(r.value("outputPort", 0), 5) << r.dump();
      // The record's rate 1, as the packer writes every rate into a batch (times 100).
      ASSERT_EQ(r.value("sampleRate", 0), 100) << r.dump();
      ASSERT_TRUE(r.value("sampleAdj", false)) << r.dump();
      std::map<int, Json> cols;
      for (const Json& c : r["custom"]) cols[c["id"].get<int>()] = c["value"];
      ASSERT_EQ(cols.size(), 3u) << r.dump();
      ASSERT_EQ(cols[1].value("uint32Val", 0), 6) << r.dump();
      const uint64_t in = cols[200].value("uint64Val", uint64_t(0));
      const uint64_t out = cols[202].value("uint64Val", uint64_t(0));
      ASSERT_EQ(in % 50, 0u) << r.dump();
      ASSERT_EQ(out % 7, 0u) << r.dump();
      ASSERT_EQ(in / 50, out / 7) << r.dump();  // the same messages counted in both
      if (in > 0) sawDeltas = true;
    }
  }
  EXPECT_TRUE(sawDeltas) << client.Log();

  // The inventory at the stand-in's tag URL.
  std::vector<Json> puts;
  for (int i = 0; i < 600 && puts.empty(); i++) {
    puts = api.Requests("snmp");
    if (puts.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(puts.empty()) << client.Log();
  const Json& put = puts[0];
  EXPECT_EQ(put.value("method", ""), "PUT") << put.dump();
  EXPECT_NE(put.value("path", "").find("/company/1/device/"), std::string::npos) << put.dump();
  const Json& body = put["body"];
  EXPECT_EQ(body.value("manufacturer", ""), "mx-e2e") << body.dump();
  const Json& port = body["interface_data"]["xe-0/0/1"];
  EXPECT_EQ(port.value("index", ""), "5") << body.dump();
  EXPECT_EQ(port.value("desc", ""), "xe-0/0/1");
  EXPECT_EQ(port.value("alias", ""), "uplink to core");
  EXPECT_EQ(port.value("speed", 0), 10000);
  EXPECT_EQ(port["extra_info"], (Json{{"ifConnectorPresent", "physical"}}));
  const Json& sub = body["interface_data"]["xe-0/0/1.0"];
  EXPECT_EQ(sub.value("index", ""), "50") << body.dump();
  EXPECT_EQ(sub.value("address", ""), "192.0.2.1");
  EXPECT_EQ(sub.value("netmask", ""), "255.255.255.0");
  EXPECT_EQ(sub["extra_info"], (Json{{"ifConnectorPresent", "logical"}}));

  EXPECT_EQ(client.Stop(), 0) << client.Log();
  const std::string log = client.Log();
  EXPECT_EQ(log.find(PASSWORD), std::string::npos);
  EXPECT_EQ(log.find(pki().clientKey.substr(32, 40)), std::string::npos);
  ASSERT_GE(srv.Logins().size(), 1u);
  EXPECT_EQ(srv.Logins()[0].password, PASSWORD);

  if (tshark) {
    tshark->Stop(SIGINT, 20s);
    const std::string bytes = Slurp(cap);
    ASSERT_GT(bytes.size(), 200u) << tshark->Log();
    const bool clear = bytes.find(PASSWORD) != std::string::npos;
    EXPECT_EQ(clear, sec == Security::Plain) << "password in clear on the wire";
  }
}

INSTANTIATE_TEST_SUITE_P(Security, STClient,
                         ::testing::Values(Mode::PlainText, Mode::TLS, Mode::MutualTLS,
                                           Mode::CAOnly),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::PlainText:
                               return std::string("PlainText");
                             case Mode::TLS:
                               return std::string("TLS");
                             case Mode::MutualTLS:
                               return std::string("MutualTLS");
                             default:
                               return std::string("TLSWithoutAClientCertificate");
                           }
                         });

// Incomplete TLS material is a settings error: logged once, no dial at all, and the client
// runs on with its flow. (With a dial-out target the parse asks for no material, so the
// subscriber itself must refuse the part it got.)
TEST(STClientSettings, IncompleteMaterialIsRefused) {
  ASSERT_TRUE(pki().ok);
  TelemetryServer srv;
  WorkDir dir("flxst_partial");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  Json j = {{"dest", srv.Address()},          {"username", "flx"},
            {"password", PASSWORD},           {"caCert", pki().ca},
            {"clientCert", pki().clientCert}, {"dialoutServer", "auto"}};
  FlowClient client(api, dir.path, "v9", {"-st_v1=" + j.dump()}, false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  EXPECT_TRUE(client.WaitLog("OpenST error: TLS material incomplete (missing clientKey)", 30s))
      << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  EXPECT_EQ(srv.Subscriptions(), 0);
  EXPECT_TRUE(srv.Logins().empty());
  const std::string log = client.Log();
  EXPECT_EQ(log.find(PASSWORD), std::string::npos);
  size_t n = 0;
  for (size_t at = log.find("OpenST error"); at != std::string::npos;
       at = log.find("OpenST error", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 1u);
}

// A client on a shard other than 0 or 1 runs no telemetry, whatever its settings.
TEST(STClientSettings, OtherShardsRunNoTelemetry) {
  TelemetryServer srv;
  WorkDir dir("flxst_shard");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  FlowClient client(api, dir.path, "v9",
                    {"-st_v1=" + settings(srv.Address(), Mode::PlainText), "-shard_num=2"}, false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  EXPECT_TRUE(client.WaitLog("STv1: not running on this shard", 30s)) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
  EXPECT_EQ(srv.Subscriptions(), 0);
  EXPECT_EQ(client.Log().find("[ST] "), std::string::npos);
}

}  // namespace
