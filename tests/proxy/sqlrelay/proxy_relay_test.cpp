// The relay as a part of the proxy: Proxy::Run starts it on the relay address, and clients
// launched with their secret reach the database through it (here one that cannot be reached,
// whose failure comes back as the reply).
#include "proxy/sqlrelay/proxy_relay.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "proxy/handoff.h"
#include "proxy/sqlrelay/remote_client.h"

namespace flx::sqlrelay {
namespace {

using namespace std::chrono_literals;

TEST(ProxyRelay, RunStartsTheRelay) {
  runtime::Logger quiet{runtime::Level::Off};
  auto nowhere = std::make_shared<PgPool>("host=/nonexistent port=1 user=postgres dbname=x", 1);
  ProxyRelay relay(quiet, nowhere, nowhere, nullptr);
  proxy::handoff::Registry registry;
  registry.Init(&quiet, "1:proxy:4", false);
  registry.NoHandoff();
  metrics::Registry mreg;
  proxy::ProxyParts parts;
  parts.registry = &registry;
  parts.metricsRegistry = &mreg;
  parts.configureSink = false;
  parts.sqlRelay = &relay;
  proxy::ProxySettings s;
  s.proxyID = "1:proxy:4";
  s.apiUrl = "http://127.0.0.1:1";
  auto p = proxy::NewProxyFromAPI(quiet, s, parts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  proxy::ProxyRunArgs a;
  a.listenUdpAddr = "off";
  auto err = (*p)->Run(a, "127.0.0.1", "127.0.0.1:0");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_FALSE(relay.Addr().empty());

  auto client = NewRemoteSQLClient(quiet, relay.Addr(), 10s, {7, 42, relay.SecretFor(7, 42)});
  auto ifs = client->GetInterfaces(7);
  ASSERT_FALSE(ifs.ok());
  EXPECT_EQ(ifs.error().message().find("Request refused"), std::string::npos)
      << ifs.error().message();  // served: the database's failure, not a refusal
  auto stranger = NewRemoteSQLClient(quiet, relay.Addr(), 10s, {8, 42, relay.SecretFor(8, 42)});
  EXPECT_NE(stranger->GetInterfaces(7).error().message().find("Request refused"),
            std::string::npos);
  EXPECT_EQ(relay.Listen("127.0.0.1:0").message(), "the SQL relay is already listening");
  (*p)->Close(false);
}

}  // namespace
}  // namespace flx::sqlrelay
