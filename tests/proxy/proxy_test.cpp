// The proxy assembly against the stand-in, in process: construction, the status text, datagrams
// from two loopback aliases (one known device, one unknown), and Close.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy_test_util.h"
#include "recording_sender.h"
#include "support/standin_proc.h"

namespace flx::proxy {
namespace {

using testing::eventually;
using testing::RecordingFactory;

runtime::Logger quiet{runtime::Level::Off};

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "standin-token-9";
constexpr const char* DEVICES = R"({"devices": [
  {"id": "42", "company_id": "7", "device_name": "edge1", "device_flow_type": "netflow.v9",
   "sending_ips": ["127.0.0.2"], "max_flow_rate": 1000}]})";

TEST(ProxyAssembly, StatusAndSources) {
  testsupport::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  handoff::Registry registry;
  registry.Init(&quiet, "1:proxy:2", false);
  registry.NoHandoff();
  metrics::Registry mreg;
  RecordingFactory senders;
  ProxyParts parts;
  parts.senders = &senders;
  parts.registry = &registry;
  parts.metricsRegistry = &mreg;
  parts.configureSink = false;
  ProxySettings s;
  s.proxyID = "1:proxy:2";
  s.apiUrl = standin.BaseURL();
  s.apiEmail = EMAIL;
  s.apiPassword = TOKEN;
  s.userAgentBase = "Morvex: test";
  auto p = NewProxyFromAPI(quiet, s, parts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Proxy& px = **p;
  EXPECT_EQ(px.GetStatus(),
            "GOOD\n\nConnected\n\n\nFails\n\n\nCumulative buffers: 0\n"
            "Flow socket drops: kernel 0, oversize 0, short 0\n"
            "HTTP ingest drops: no usable key 0\n"
            "Device lookups: made 0, failed 0, 0.0/s over the last 10 s, 0 in flight, 0 packets "
            "waiting (at most 8 at once, 50 a second)\n");

  ProxyRunArgs a;
  a.listenUdpAddr = "127.0.0.1:0";
  ASSERT_FALSE(px.Run(a));
  int port = px.GetListener().UdpPort();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(testing::SendFrom("127.0.0.2", port, std::string("\x00\x09 datagram", 11)));
    ASSERT_TRUE(testing::SendFrom("127.0.0.3", port, std::string("\x00\x09 datagram", 11)));
  }
  ASSERT_TRUE(eventually([&] {
    auto m = senders.Made();
    return m.size() == 1 && m[0]->Got().size() == 3 &&
           px.GetForwarder().GetCurrentFails().size() == 1;
  }));
  std::string status = px.GetStatus();
  EXPECT_NE(
      status.find("\nConnected\n* 7:edge1:42 (packets 3). Sources: 127.0.0.2\n\nFails\n* Fail: "
                  "127.0.0.3:"),
      std::string::npos)
      << status;
  // Both sources were looked up once: one found, one not.
  EXPECT_NE(status.find("\nDevice lookups: made 2, failed 1, "), std::string::npos) << status;
  auto seen = standin.Seen();
  EXPECT_EQ(seen["device/127.0.0.2"], 1);
  EXPECT_EQ(seen["device/127.0.0.3"], 1);
  // A long failed-source table: the most recent lines and a count, not every source.
  for (int i = 0; i < 150; i++)
    px.GetForwarder().Failures().NewFail("k" + std::to_string(i), "src" + std::to_string(i));
  status = px.GetStatus();
  EXPECT_NE(status.find("\nFails\n* Fail: src149. Added "), std::string::npos) << status;
  EXPECT_EQ(status.find("* Fail: src49."), std::string::npos) << status;
  EXPECT_NE(status.find("\n* 151 failed sources, the 100 most recent shown; 0 more left the full "
                        "table\n\nCumulative buffers: 0\n"),
            std::string::npos)
      << status;
  px.Close(false);
  px.Close(false);  // only logs that it was called already
}

TEST(ProxyAssembly, AbsentPartsAreNotServed) {
  handoff::Registry registry;
  registry.Init(&quiet, "1:proxy:3", false);
  registry.NoHandoff();
  metrics::Registry mreg;
  ProxyParts parts;
  parts.registry = &registry;
  parts.metricsRegistry = &mreg;
  parts.configureSink = false;
  ProxySettings s;
  s.proxyID = "1:proxy:3";
  s.apiUrl = "http://127.0.0.1:1";
  s.rpkiCache = "file.json";  // without -rpki_bind: no cache, and construction succeeds
  auto p = NewProxyFromAPI(quiet, s, parts);
  ASSERT_TRUE(p.ok());
  ProxyRunArgs a;
  a.listenUdpAddr = "off";
  EXPECT_EQ((*p)->Run(a, "127.0.0.1", "127.0.0.1:0").message(),
            "Error creating SQL proxy: the SQL relay is not part of this build");
}

}  // namespace
}  // namespace flx::proxy
