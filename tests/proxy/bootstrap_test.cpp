// The early start of listed devices: which ids select which devices, the datagram each gets,
// how a child's address is read from the forwarder's client lines, and the metrics relay's
// exchange with a child.
#include "proxy/bootstrap.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

#include "proxy_test_util.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;

runtime::Logger quiet{runtime::Level::Off};

const std::vector<BootDevice> DEVICES = {
    {"12002", "core1", {"10.0.0.1", "10.0.0.9"}},
    {"1221", "edge2", {"10.0.0.2"}},
    {"77", "noaddr", {}},
    {"x9", "badid", {"10.0.0.3"}},
    {"1221", "edge2b", {"10.0.0.4"}},  // the same id again: the last one wins
};

TEST(Bootstrap, ListedIdsSelectDevicesWithASendingAddress) {
  struct Case {
    std::string ids;
    std::map<int64_t, std::string> ips;
  } cases[] = {
      {"12002 , 1221", {{12002, "10.0.0.1:0"}, {1221, "10.0.0.4:0"}}},
      {"12002,abc", {{12002, "10.0.0.1:0"}}},  // abc is logged as invalid
      {"12002,12002", {{12002, "10.0.0.1:0"}}},
      {"77", {}},  // no sending address: logged as missing
      {"5, 1221", {{1221, "10.0.0.4:0"}}},
      {" +1221 ,1221x", {{1221, "10.0.0.4:0"}}},
      // 0: every device with an address; an id that does not read counts as 0.
      {"0", {{12002, "10.0.0.1:0"}, {1221, "10.0.0.4:0"}, {0, "10.0.0.3:0"}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlanBootstrap(quiet, c.ids, DEVICES).deviceIPs, c.ips) << c.ids;
  BootPlan plan = PlanBootstrap(quiet, "0", DEVICES);
  EXPECT_EQ(plan.deviceNameToID.at("core1"), 12002);
  EXPECT_EQ(plan.deviceNameToID.at("edge2b"), 1221);
  EXPECT_EQ(plan.deviceNameToID.count("noaddr"), 0u);
}

TEST(Bootstrap, EachListedDeviceGetsOneInternalDatagramFromItsFirstAddress) {
  std::mutex mu;
  std::vector<std::pair<std::string, Packet>> got;
  runtime::Logger& log = quiet;
  BootstrapOptions o;
  o.wait = 50ms;
  {
    Bootstrapper b(
        log, "12002, 1221, 77", DEVICES,
        [&](const SourceAddr& a, Packet p, bool isRelay) {
          EXPECT_FALSE(isRelay);
          std::lock_guard g(mu);
          got.emplace_back(a.String(), std::move(p));
        },
        [] { return std::vector<std::string>(); }, "", o);
    ASSERT_TRUE(testing::eventually([&] { return b.Booted() == 2; }));
    EXPECT_EQ(b.Relay(), nullptr);  // no relay address: no relay
  }
  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> from;
  for (const auto& [a, p] : got) {
    from.insert(a);
    ASSERT_EQ(p.size(), 4096u);
    EXPECT_EQ(uint8_t(p[0]), 0x00);
    EXPECT_EQ(uint8_t(p[1]), 0x15);
    EXPECT_EQ(p.find_first_not_of('\0', 2), std::string::npos);
  }
  EXPECT_EQ(from, (std::set<std::string>{"10.0.0.1:0", "10.0.0.4:0"}));

  // Destroyed during its wait: nothing is handed over.
  size_t before = got.size();
  o.wait = 10s;
  {
    Bootstrapper b(
        log, "12002", DEVICES, [&](auto&&...) { got.push_back({}); }, {}, "", o);
  }
  EXPECT_EQ(got.size(), before);
}

TEST(Bootstrap, ChildAddressOfAClientLine) {
  const std::string stats =
      " (In1: 0.5, Out1: 0.5, In15: 0.1, Out15: 0.1). Last seen "
      "2026-12-15 14:48:55.1 +0000 UTC. Sources: 10.0.0.1";
  struct Case {
    std::string line;
    std::optional<std::pair<int64_t, std::string>> want;
  } cases[] = {
      {"* 7:77:0: 10.0.0.1:2055 -> 127.0.0.1 [127.0.0.1:40010]" + stats,
       std::make_pair(int64_t(77), std::string("127.0.0.1:40010"))},
      {"* 7:7:0: 10.0.0.2:2055 -> 127.0.0.1 [127.0.0.1:40012]" + stats,
       std::make_pair(int64_t(7), std::string("127.0.0.1:40012"))},
      {"* 7:12002:0: [2001:db8::1]:2055 -> ::1 [[::1]:40014]" + stats,
       std::make_pair(int64_t(12002), std::string("[::1]:40014"))},
      // Still detecting its flow type, or posting over HTTP: no child address.
      {"* 7:77:0: 10.0.0.1:2055 pending flow detection" + stats, std::nullopt},
      {"* 7:77:0: 10.0.0.1:2055 pending flow detection (In1: 1, Sources: [a b]", std::nullopt},
      {"* 7:x:0: 10.0.0.1:2055 -> h [h:1]" + stats, std::nullopt},
      {"7:77:0: 10.0.0.1:2055 -> h [h:1]", std::nullopt},
      {"* 7:77: 10.0.0.1:2055 -> h [h:1]", std::nullopt},
      {"* 7:77:0: 10.0.0.1:2055 -> h []", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildOfClientLine(c.line), c.want) << c.line;
}

// The relay passes a request on to the child's "/expo" (method, query, body, the caller's
// headers, X-Forwarded-For) and the child's answer back (status, headers, type, body), to a
// child on an IPv4 or an IPv6 loopback address.
TEST(Bootstrap, MetricsRelayPassesTheExchangeThrough) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    httplib::Server child;
    std::mutex mu;
    std::string seen;
    child.Post("/expo", [&](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lk(mu);
      seen = r.method + " " + r.target + " " + r.body +
             " xff=" + r.get_header_value("X-Forwarded-For") + " x-a=" + r.get_header_value("X-A");
      res.status = 202;
      res.set_header("X-Child", "yes");
      res.set_content("child body", "text/x-child");
    });
    const int childPort = child.bind_to_any_port(host);
    if (childPort <= 0) {
      if (host == "::1") continue;  // no IPv6 loopback here
      FAIL() << "cannot bind the child";
    }
    std::thread serving([&] { child.listen_after_bind(); });
    const std::string childAddr = host == "::1" ? "[::1]:" + std::to_string(childPort)
                                                : host + ":" + std::to_string(childPort);
    auto relay = MetricsRelay::Start(quiet, "127.0.0.1:0", {{"core1", 77}}, [&] {
      return std::vector<std::string>{"* 7:77:0: 10.0.0.1:2055 -> h [" + childAddr + "]"};
    });
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    httplib::Client c("127.0.0.1", (*relay)->Port());
    httplib::Headers h = {{"X-A", "1"}, {"X-Forwarded-For", "10.1.1.1"}};
    auto got = c.Post("/metrics?name=core1&x=y", h, "the body", "text/plain");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 202);
    EXPECT_EQ(got->body, "child body");
    EXPECT_EQ(got->get_header_value("X-Child"), "yes");
    EXPECT_EQ(got->get_header_value("Content-Type"), "text/x-child");
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen, "POST /expo?name=core1&x=y the body xff=10.1.1.1, 127.0.0.1 x-a=1");
    }
    (*relay)->Close();
    child.stop();
    serving.join();
  }
}

}  // namespace
}  // namespace flx::proxy
