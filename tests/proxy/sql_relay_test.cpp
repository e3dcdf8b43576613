// The relay as a part of the proxy: Proxy::Run starts it on the relay address, and clients
// launched with their secret reach the database through it (here one that cannot be reached,
// whose failure comes back as the reply).
#include "proxy/sql_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "metrics/client_metrics.h"
#include "metrics/registry.h"
#include "proxy/handoff.h"
#include "sqlrelay/remote_client.h"

namespace flx::sqlrelay {
namespace {

using namespace std::chrono_literals;

// A connection to host:port, or -1.
int dial(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ProxyRelay, RunStartsTheRelay) {
  runtime::Logger quiet{runtime::Level::Off};
  auto nowhere = std::make_shared<PgPool>("host=/nonexistent port=1 user=postgres dbname=x", 1);
  metrics::Registry mreg;
  // One connection at a time (and one that has sent nothing), its refusals counted under the
  // proxy's metric id.
  ServerOptions so;
  so.maxConns = 1;
  so.maxIdleConns = 1;
  so.registry = &mreg;
  ProxyRelay relay(quiet, nowhere, nowhere, metrics::NewProxyMetrics("1:proxy:4", &mreg),
                   RelayKey::Random(), so);
  proxy::handoff::Registry registry;
  registry.Init(&quiet, "1:proxy:4", false);
  registry.NoHandoff();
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

  // A peer that connects and sends nothing holds the one idle place until another comes.
  const int silent = dial(relay.Addr());
  ASSERT_GE(silent, 0);
  const int newer = dial(relay.Addr());
  ASSERT_GE(newer, 0);
  auto client = NewRemoteSQLClient(quiet, relay.Addr(), 10s, {7, 42, relay.SecretFor(7, 42)});
  auto ifs = client->GetInterfaces(7);
  ASSERT_FALSE(ifs.ok());
  EXPECT_EQ(ifs.error().message().find("Request refused"), std::string::npos)
      << ifs.error().message();  // served: the database's failure, not a refusal
  auto stranger = NewRemoteSQLClient(quiet, relay.Addr(), 10s, {8, 42, relay.SecretFor(8, 42)});
  EXPECT_NE(stranger->GetInterfaces(7).error().message().find("Request refused"),
            std::string::npos);
  EXPECT_EQ(relay.Listen("127.0.0.1:0").message(), "the SQL relay is already listening");
  // The first silent peer was closed for the second, counted under the proxy's id.
  auto evicted = mreg.FindMeter("proxy_SqlRelayEvictedConns.1.proxy.4");
  ASSERT_TRUE(evicted);
  EXPECT_GE(evicted->Count(), 1);
  ::close(silent);
  ::close(newer);
  (*p)->Close(false);
}

}  // namespace
}  // namespace flx::sqlrelay
