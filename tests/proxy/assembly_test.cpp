// The assembled proxy with its optional services, against the stand-in API, with stub children
// and devices sending from loopback aliases: remap and SNMP files changed while it runs, the
// early start of listed devices and the metrics relay to their children, the forward HTTP
// proxy, self-update with a fake package tool, and raw tee copies in a network namespace of the
// test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_test_util.h"
#include "netns_util.h"
#include "proxy/bootstrap.h"
#include "proxy/proxy.h"
#include "proxy_test_util.h"
#include "support/loopback.h"
#include "support/standin_proc.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

runtime::Logger quiet{runtime::Level::Off};
constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "assembly-token";

struct Dev {
  int64_t id;
  std::string name, src;  // src empty: no sending address
};

std::string devicesJson(const std::vector<Dev>& devs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devs) {
    nlohmann::json j = {{"id", std::to_string(d.id)},
                        {"company_id", "7"},
                        {"device_name", d.name},
                        {"device_flow_type", "netflow.v9"},
                        {"max_flow_rate", 1000000}};
    j["sending_ips"] = d.src.empty() ? nlohmann::json::array() : nlohmann::json::array({d.src});
    list.push_back(j);
  }
  return nlohmann::json{{"devices", list}}.dump();
}

void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

// A NetFlow v9 datagram: a template of two four-byte fields and `records` records of it.
std::string v9Packet(uint16_t records = 1) {
  using namespace testing::flowsets;
  Bytes b = header(9, 1);
  templateSet(b, 0, 256, 2);
  dataSet(b, 256, uint16_t(4 + 8 * records));
  return std::string(b.begin(), b.end());
}

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Init(&quiet, "1:proxy:5", false);
    registry_.NoHandoff();
    parts_.registry = &registry_;
    parts_.metricsRegistry = &mreg_;
    parts_.configureSink = false;
    parts_.fileWatch.interval = 100ms;
    s_.proxyID = "1:proxy:5";
    s_.apiEmail = EMAIL;
    s_.apiPassword = TOKEN;
    s_.userAgentBase = "Morvex: test";
    s_.sampleIntervalMs = 1000;
    s_.healthcheck = "off";
    s_.proxyIP = "127.0.0.1";
    s_.basePort = testsupport::FreeLoopbackPorts(12);  // six child port pairs reserved
    s_.executable = FLX_STUB_CHILD;
    s_.environ = {"STUB_CHILD_DIR=" + stub_.Path()};
  }
  std::unique_ptr<Proxy> start(const testsupport::StandinProc& standin) {
    s_.apiUrl = standin.BaseURL();
    s_.servers = standin.BaseURL();
    auto p = NewProxyFromAPI(quiet, s_, parts_);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    ProxyRunArgs a;
    a.listenUdpAddr = "127.0.0.1:0";
    EXPECT_FALSE((*p)->Run(a));
    return std::move(p.value());
  }
  // The child ports (base, base + 2, ...) that have started, in order.
  std::vector<int> startedPorts() const {
    std::vector<int> out;
    for (int i = 0; i < 6; i++)
      if (stub_.Starts(int(s_.basePort) + 2 * i) > 0) out.push_back(int(s_.basePort) + 2 * i);
    return out;
  }
  // The port of the child whose arguments name the device.
  int childOf(const std::string& name) const {
    for (int port : startedPorts())
      for (const auto& l : stub_.Lines(port, ".argv"))
        if (l == "-device_name=" + name || l.find(":" + name + ":") != std::string::npos)
          return port;
    return 0;
  }
  std::string envOf(int port, const std::string& key) const {
    for (const auto& l : stub_.Lines(port, ".env"))
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }

  handoff::Registry registry_;
  metrics::Registry mreg_;
  testing::StubDir stub_;
  ProxyParts parts_;
  ProxySettings s_;
};

TEST_F(Assembly, RemapAndSnmpFilesChangedWhileTheProxyRuns) {
  testsupport::StandinProc standin(
      FLX_STANDIN, devicesJson({{71, "snmpa", "127.0.0.4"}, {72, "snmpb", "127.0.0.5"}}), EMAIL,
      TOKEN);
  ASSERT_TRUE(standin.Up());
  testsupport::TempDir dir("flx_assembly_files");
  s_.snmpFile = (dir.path / "snmp.json").string();
  s_.remapFile = (dir.path / "remap.json").string();
  writeFile(s_.snmpFile, R"({"devices": [{"device_id": 71, "snmp_comm": "c-one"}]})");
  writeFile(s_.remapFile, R"({"devices": [{"old": "127.0.0.6", "new": "127.0.0.4"}]})");
  auto p = start(standin);
  ASSERT_TRUE(p);
  ASSERT_NE(p->Remapper(), nullptr);
  ASSERT_NE(p->SnmpFile(), nullptr);
  const int port = p->GetListener().UdpPort();

  // Device 71 starts with the file's community; 127.0.0.6 is looked up as 127.0.0.4.
  ASSERT_TRUE(testing::SendFrom("127.0.0.4", port, v9Packet()));
  ASSERT_TRUE(eventually([&] { return childOf("snmpa") != 0; }));
  EXPECT_EQ(envOf(childOf("snmpa"), "TW_SNMP_COMM"), "c-one");
  ASSERT_TRUE(testing::SendFrom("127.0.0.6", port, v9Packet()));
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : p->GetForwarder().GetCurrentClients())
      if (l.find("127.0.0.6") != std::string::npos && l.find("7:71:0") != std::string::npos)
        return true;
    return false;
  })) << p->GetStatus();

  // New versions of both files: a new SNMP row for device 72 and a new remap row.
  writeFile(s_.snmpFile, R"({"devices": [{"device_id": 72, "snmp_comm": "c-two"}]})");
  writeFile(s_.remapFile, R"({"devices": [{"old": "127.0.0.7", "new": "127.0.0.5"}]})");
  ASSERT_TRUE(eventually([&] { return p->SnmpFile()->Tables()->Values.count(72) == 1; }));
  ASSERT_TRUE(eventually([&] { return p->Remapper()->Values()->count("127.0.0.7") == 1; }));
  ASSERT_TRUE(testing::SendFrom("127.0.0.7", port, v9Packet()));
  ASSERT_TRUE(eventually([&] { return childOf("snmpb") != 0; })) << p->GetStatus();
  EXPECT_EQ(envOf(childOf("snmpb"), "TW_SNMP_COMM"), "c-two");
  for (const auto& l : stub_.Lines(childOf("snmpb"), ".argv"))
    EXPECT_EQ(l.find("c-two"), std::string::npos) << "the community is not an argument";

  // A file cut short keeps the tables in use.
  uint64_t passes = p->SnmpFile()->Watcher().Passes();
  writeFile(s_.snmpFile, R"({"devices": [{"device_id": 73, )");
  writeFile(s_.remapFile, "");
  ASSERT_TRUE(eventually([&] { return p->SnmpFile()->Watcher().Passes() > passes + 2; }));
  EXPECT_EQ(p->SnmpFile()->Tables()->Values.count(72), 1u);
  EXPECT_EQ(p->Remapper()->GetNewVal("127.0.0.7"), "127.0.0.5");
}

// Many new sources at once: their lookups go to the pool, never more of them in progress at the
// API than the pool's size, one for each source, and every device's child starts.
TEST_F(Assembly, ManyNewSourcesAreLookedUpNoMoreAtOnceThanThePoolAllows) {
  constexpr int N = 24, WORKERS = 3;
  std::vector<Dev> devs;
  for (int i = 0; i < N; i++)
    devs.push_back({900 + i, "pace" + std::to_string(i), "127.0.4." + std::to_string(1 + i)});
  // Each lookup answered slowly, so that the lookups of the sources overlap.
  testsupport::StandinProc standin(FLX_STANDIN, devicesJson(devs), EMAIL, TOKEN,
                                   {"-delay=device=100"});
  ASSERT_TRUE(standin.Up());
  s_.basePort = testsupport::FreeLoopbackPorts(2 * N);
  ASSERT_GT(s_.basePort, 0);
  s_.lookupWorkers = WORKERS;
  s_.lookupRate = 0;  // no pacing in time: only the pool's size holds them back
  auto p = start(standin);
  ASSERT_TRUE(p);
  const int port = p->GetListener().UdpPort();
  for (const Dev& d : devs) ASSERT_TRUE(testing::SendFrom(d.src.c_str(), port, v9Packet()));
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < N; i++) n += stub_.Starts(int(s_.basePort) + 2 * i) > 0;
    return n;
  };
  for (int i = 0; i < 3000 && started() < N; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(started(), N) << p->GetStatus();
  int lookups = 0, most = 0;
  for (const auto& r : standin.Requests()) {
    if (r.value("endpoint", "") != "device") continue;
    lookups++;
    most = std::max(most, r.value("at_once", 0));
  }
  EXPECT_EQ(lookups, N);
  EXPECT_LE(most, WORKERS);
  EXPECT_GE(most, 1);
  EXPECT_NE(p->GetStatus().find(runtime::Sprintf("\nDevice lookups: made %d, failed 0, ", N)),
            std::string::npos)
      << p->GetStatus();
}

TEST_F(Assembly, WithAnSqlRelayEachChildGetsItsOwnSecretInItsEnvironment) {
  class Relay final : public SqlRelayServer {
   public:
    runtime::Error Listen(const std::string&) override { return {}; }
    std::string SecretFor(int64_t company, int64_t device) const override {
      return runtime::Sprintf("relay-secret-%d-%d", company, device);
    }
  } relay;
  parts_.sqlRelay = &relay;
  testsupport::StandinProc standin(FLX_STANDIN, devicesJson({{81, "sqla", "127.0.0.10"}}), EMAIL,
                                   TOKEN);
  ASSERT_TRUE(standin.Up());
  auto p = start(standin);
  ASSERT_TRUE(p);
  ASSERT_TRUE(testing::SendFrom("127.0.0.10", p->GetListener().UdpPort(), v9Packet()));
  ASSERT_TRUE(eventually([&] { return childOf("sqla") != 0; })) << p->GetStatus();
  EXPECT_EQ(envOf(childOf("sqla"), "TW_SQL_RELAY_SECRET"), "relay-secret-7-81");
  for (const auto& l : stub_.Lines(childOf("sqla"), ".argv"))
    EXPECT_EQ(l.find("relay-secret"), std::string::npos) << "the secret is not an argument";
}

TEST_F(Assembly, ListedDevicesGetChildrenBeforeAnyPacketAndTheRelayReachesThem) {
  const std::string pid = std::to_string(getpid());
  testsupport::StandinProc standin(FLX_STANDIN,
                                   devicesJson({{61, "boota" + pid, "127.0.0.2"},
                                                {62, "bootb" + pid, "127.0.0.3"},
                                                {63, "bootc" + pid, ""},
                                                {64, "bootd" + pid, "127.0.0.8"}}),
                                   EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  s_.httpUDR = "auto";  // each child serves /expo on its own port, over TCP
  auto p = start(standin);
  ASSERT_TRUE(p);
  const int relayPort = testsupport::FreeLoopbackPort(SOCK_STREAM);
  std::vector<BootDevice> list = {{"61", "boota" + pid, {"127.0.0.2"}},
                                  {"62", "bootb" + pid, {"127.0.0.3", "127.0.0.9"}},
                                  {"63", "bootc" + pid, {}},
                                  {"64", "bootd" + pid, {"127.0.0.8"}}};
  Forwarder& f = p->GetForwarder();
  BootstrapOptions bo;
  bo.wait = 100ms;
  Bootstrapper boot(
      quiet, " 61 , abc,62,63", list,
      [&f](const SourceAddr& a, Packet d, bool r) { f.Forward(a, std::move(d), r); },
      [&f] { return f.GetCurrentClients(); }, "127.0.0.1:" + std::to_string(relayPort), bo);

  // No device sent anything: 61 and 62 get children, 63 (no address) and 64 (not listed) none.
  ASSERT_TRUE(eventually([&] { return startedPorts().size() == 2; })) << p->GetStatus();
  ASSERT_TRUE(eventually([&] { return boot.Relay() != nullptr; }));
  EXPECT_EQ(boot.Booted(), 2u);
  const int a = childOf("boota" + pid), b = childOf("bootb" + pid);
  ASSERT_TRUE(a && b);
  // The children listen once the senders show them connected.
  ASSERT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& l : f.GetCurrentClients()) n += ChildOfClientLine(l).has_value();
    return n == 2;
  })) << p->GetStatus();

  httplib::Client cli("127.0.0.1", relayPort);
  cli.set_read_timeout(10s);
  httplib::Headers h = {{"X-Expo-Test", "hi"}};
  auto r = cli.Post("/metrics?name=bootb" + pid + "&job=x", h, "m_total 1", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "stored\n");
  r = cli.Get("/anything?id=61", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(eventually([&] { return !stub_.Lines(a, ".expo").empty(); }));
  EXPECT_EQ(stub_.Lines(b, ".expo"),
            std::vector<std::string>{"POST /expo?name=bootb" + pid + "&job=x hi m_total 1"});
  EXPECT_EQ(stub_.Lines(a, ".expo"), std::vector<std::string>{"GET /expo?id=61 hi "});

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/?name=nobody", 404, "No device with Name=nobody Found\n"},
      {"/", 404, "No device with Name= Found\n"},
      {"/?id=63", 404, "No sender with DID=63, Name= Found\n"},
      {"/?id=6", 404, "No sender with DID=6, Name= Found\n"},  // not device 61 or 62's child
  };
  for (const auto& c : cases) {
    auto got = cli.Get(c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->status, c.status) << c.target;
    EXPECT_EQ(got->body, c.body) << c.target;
  }

  // Device 62's child ends for good: the first request answers 500 and forgets the address.
  stub_.Exit(b, 50);
  ASSERT_TRUE(eventually([&] { return kill(std::stoi(stub_.Lines(b, ".starts")[0]), 0) != 0; }));
  auto got = cli.Get("/?name=bootb" + pid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, "Try again for sendder with DID=62, Name=bootb" + pid + " Found\n");
  got = cli.Get("/?name=bootb" + pid);
  ASSERT_TRUE(got);
  EXPECT_NE(got->status, 200);
}

TEST_F(Assembly, ForwardProxyAndSelfUpdateRunWithTheProxy) {
  testsupport::StandinProc standin(FLX_STANDIN, devicesJson({}), EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  s_.proxyHttp = "127.0.0.1:0";
  s_.autoUpdate = true;

  // A package tool that lists the agent and records what it is asked; its check runs env
  // through the updater's runner, which shows the environment the tools get.
  struct Seen {
    std::mutex mu;
    std::string env;
    std::vector<std::string> upgraded;
  };
  auto seen = std::make_shared<Seen>();
  class Fake final : public update::PackageSystem {
   public:
    Fake(update::CommandRunner& r, std::shared_ptr<Seen> s) : run_(r), s_(std::move(s)) {}
    update::CmdOutput CheckForUpdates() override {
      auto o = run_.Run("/usr/bin/env", {}, false, 10s);
      std::lock_guard g(s_->mu);
      s_->env = o.output;
      return {};
    }
    runtime::Result<std::vector<update::Package>> ListUpgradable() override {
      return std::vector<update::Package>{{"other", "upgradable", "amd64", "1"},
                                          {"flxagent", "upgradable", "amd64", "2.1.0"}};
    }
    update::CmdOutput Upgrade(const update::Package& p) override {
      std::lock_guard g(s_->mu);
      s_->upgraded.push_back(p.Name);
      return {};
    }
    bool IsAgent(const update::Package& p, std::string_view name) const override {
      return p.Name == name;
    }

   private:
    update::CommandRunner& run_;
    std::shared_ptr<Seen> s_;
  };
  std::atomic<int> exitCode{-1};
  parts_.update.period = 400ms;
  parts_.update.haltPause = 10ms;
  parts_.update.system = [seen](update::CommandRunner& r) {
    return std::unique_ptr<update::PackageSystem>(new Fake(r, seen));
  };
  parts_.update.exit = [&exitCode](int c) { exitCode = c; };
  auto p = start(standin);
  ASSERT_TRUE(p);

  ASSERT_NE(p->GetForwardProxy(), nullptr);
  httplib::Client via("127.0.0.1", standin.Port());
  via.set_proxy("127.0.0.1", p->GetForwardProxy()->Port());
  via.set_read_timeout(10s);
  auto r = via.Get("/hc");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 403);
  httplib::Client other("127.0.0.2", standin.Port());
  other.set_proxy("127.0.0.1", p->GetForwardProxy()->Port());
  r = other.Get("/hc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Only allowed to access " + standin.BaseURL() + " via this proxy\n");

  ASSERT_NE(p->Updater(), nullptr);
  ASSERT_TRUE(eventually([&] { return exitCode.load() != -1; }) ||
              eventually([&] { return exitCode.load() != -1; }));
  EXPECT_EQ(exitCode.load(), update::EXIT_UPGRADED);
  std::lock_guard g(seen->mu);
  EXPECT_EQ(seen->upgraded, std::vector<std::string>{"flxagent"});
  // The tools get the search path and the like of the proxy's environment, nothing else of it.
  EXPECT_EQ(seen->env.find("STUB_CHILD_DIR="), std::string::npos) << seen->env;
  EXPECT_NE(seen->env.find("PATH="), std::string::npos) << seen->env;
}

// Runs in the namespace: the assembled proxy with a raw tee to a local receiver; one device sends
// datagrams; what the receiver and the child got comes back as text.
std::string teeThroughTheProxy() {
  std::ostringstream out;
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "ERROR bind\n";
  socklen_t al = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al);
  const int teePort = ntohs(a.sin_port);

  handoff::Registry reg;
  reg.Init(&quiet, "1:proxy:5", false);
  reg.NoHandoff();
  metrics::Registry mreg;
  testing::StubDir stub;
  testsupport::StandinProc standin(FLX_STANDIN, devicesJson({{81, "teed", "127.0.0.2"}}), EMAIL,
                                   TOKEN);
  if (!standin.Up()) return "ERROR standin\n";
  ProxyParts parts;
  parts.registry = &reg;
  parts.metricsRegistry = &mreg;
  parts.configureSink = false;
  ProxySettings s;
  s.proxyID = "1:proxy:5";
  s.apiEmail = EMAIL;
  s.apiPassword = TOKEN;
  s.apiUrl = standin.BaseURL();
  s.sampleIntervalMs = 1000;
  s.healthcheck = "off";
  s.proxyIP = "127.0.0.1";
  s.basePort = 41000;  // the namespace's own ports
  s.executable = FLX_STUB_CHILD;
  s.environ = {"STUB_CHILD_DIR=" + stub.Path()};
  s.teeTraffic = "127.0.0.1:" + std::to_string(teePort) + ",bogus,mvflow:127.0.0.1:1";
  auto p = NewProxyFromAPI(quiet, s, parts);
  if (!p.ok()) return "ERROR proxy " + p.error().message() + "\n";
  ProxyRunArgs ra;
  ra.listenUdpAddr = "127.0.0.1:0";
  if ((*p)->Run(ra)) return "ERROR run\n";
  const int port = (*p)->GetListener().UdpPort();

  // Packets until the child has some (the first ones only make the sender and its child), then
  // a last distinct one.
  const std::string pkt = v9Packet();
  for (int i = 0; i < 200 && stub.Datagrams(41000).size() < 3; i++) {
    testing::SendFrom("127.0.0.2", port, pkt);
    std::this_thread::sleep_for(50ms);
  }
  const std::string last = v9Packet(240);  // over one frame: fragments on the wire
  testing::SendFrom("127.0.0.2", port, last);
  std::vector<std::string> child;
  for (int i = 0; i < 100; i++) {
    child = stub.Datagrams(41000);
    if (std::find(child.begin(), child.end(), testing::Hex(last)) != child.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  out << "CHILD " << child.size() << "\n";
  if (std::find(child.begin(), child.end(), testing::Hex(last)) != child.end())
    out << "CHILD-LAST\n";
  static char buf[70000];
  for (int i = 0; i < 400; i++) {
    pollfd pf{rx, POLLIN, 0};
    if (::poll(&pf, 1, 1000) <= 0) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string_view got(buf, size_t(n));
    out << "TEE " << ip << ":" << ntohs(from.sin_port) << " "
        << (got == pkt    ? "pkt"
            : got == last ? "last"
                          : "other")
        << "\n";
    if (got == last) break;
  }
  (*p)->Close(true);
  return out.str();
}

TEST(AssemblyNetns, RawTeeCopiesLeaveTheRunningProxyAsTheDevice) {
  testing::NetnsRun run = testing::RunInNetns(teeThroughTheProxy, std::chrono::seconds(60));
  if (run.skipped) GTEST_SKIP() << "no network namespace for raw-socket tees: " << run.output;
  ASSERT_TRUE(run.ok) << run.output;
  const std::string& o = run.output;
  ASSERT_EQ(o.find("ERROR"), std::string::npos) << o;
  EXPECT_NE(o.find("CHILD-LAST\n"), std::string::npos) << "the child got the last packet: " << o;
  // Every copy comes from the device's address and the tee port, the same bytes as the child's.
  EXPECT_NE(o.find("TEE 127.0.0.2:56000 pkt\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TEE 127.0.0.2:56000 last\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("other"), std::string::npos) << o;
  std::istringstream in(o);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("TEE ", 0) == 0) {
      EXPECT_EQ(line.rfind("TEE 127.0.0.2:56000 ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace flx::proxy
