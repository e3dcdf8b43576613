// Active measurements through the real binary: a proxy serving throughput tests on loopback
// (-active_listen) and a client testing against it (-active_servers); the client's measurement
// records reach the stand-in's flow server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "support/loopback.h"
#include "support/peer_harness.h"

namespace {

using namespace flx::e2e;
namespace ts = flx::testsupport;

std::string columnsFlag() {
  std::string s = "-custom_cols=APP_PROTOCOL=1";
  for (int i = 0; i <= 3; i++) s += ",INT0" + std::to_string(i) + "=" + std::to_string(100 + i);
  for (int i = 0; i <= 2; i++) s += ",INT64_0" + std::to_string(i) + "=" + std::to_string(200 + i);
  s += ",STR00=300";
  return s;
}

TEST(ActiveE2E, ClientTestsAgainstTheProxysServerAndPostsItsRecords) {
  WorkDir dir("flx-active-e2e");
  StandIn api(dir.path);
  ASSERT_TRUE(api.Ok());
  const int proxyPort = ts::FreeLoopbackPorts(2);
  const int activePort = ts::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_GT(proxyPort, 0);
  ASSERT_GT(activePort, 0);
  const std::string active = "127.0.0.1:" + std::to_string(activePort);
  Program proxy({FLX_CLIENT_BIN, "-type=proxy", "-api=" + api.Url(),
                 std::string("-api_email=") + StandIn::EMAIL, "-client_id=1:e2eproxy:9",
                 "-port=" + std::to_string(proxyPort), "-metrics=none", "-servers=" + api.Url(),
                 "-tag_url=" + api.Url(), "-healthcheck=off", "-active_listen=" + active},
                {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + StandIn::TOKEN},
                dir.path / "proxy.log");
  ASSERT_TRUE(proxy.WaitLog("Starting Active server. Bound on " + active, std::chrono::seconds(30)))
      << proxy.Log();
  FlowClient client(api, dir.path, "mvflow",
                    {columnsFlag(), "-active_servers=" + active, "-active_max_speed=1000000"},
                    false);
  ASSERT_TRUE(client.Ready()) << client.Log();
  EXPECT_TRUE(client.WaitLog("Starting Active measurements. Proto=tcp, Talking to " + active,
                             std::chrono::seconds(5)));
  // Two reports of each direction.
  std::vector<Json> out, in;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((out.size() < 2 || in.size() < 2) && std::chrono::steady_clock::now() < end) {
    out.clear(), in.clear();
    for (const Json& r : api.Records()) {
      auto v = CustomsById(r);
      // The throughput records (the traceroute's, connection type 3, go beside them).
      if (!v.count(1) || v[1] != 8 || !v.count(100) || v[100] != 1) continue;
      (r.value("outBytes", Json(0)).get<uint64_t>() > 0 ? out : in).push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(out.size(), 2u) << client.Log();
  ASSERT_GE(in.size(), 2u) << client.Log();
  for (const Json& r : out) {
    auto v = CustomsById(r);
    EXPECT_EQ(v[300], active + "_0/1");
    EXPECT_EQ(v[100], 1);  // the throughput client
    EXPECT_EQ(r.value("protocol", 0), 6);
    EXPECT_GT(v[102].get<uint64_t>(), 0u);  // the sender's segment size
    EXPECT_GT(r.value("outPkts", Json(0)).get<uint64_t>(), 0u);
  }
  EXPECT_EQ(client.Stop(), 0) << client.Log();
  proxy.Stop(SIGKILL);
}

}  // namespace
