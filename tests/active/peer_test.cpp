// The throughput test against Go's own encoder and decoder (tests/gob/peer): the peer plays the
// client against our server and the server against our client, over TCP and UDP. The options
// decode field by field in both directions, and a wrong ack magic is refused.
#include <gtest/gtest.h>

#include <regex>

#include "active/active.h"
#include "gob/peer_run.h"
#include "support.h"
#include "support/peer_harness.h"

namespace flx::active {
namespace {

using namespace std::chrono_literals;
using test::Collect;
using test::Eventually;
using test::Rec;
namespace ts = testsupport;
namespace fs = std::filesystem;

runtime::Logger& Log() {
  static runtime::Logger l(runtime::Level::Info);
  return l;
}
std::shared_ptr<const flow::CustomColumn> Dict() {
  static auto d = flow::NewCustomColumn(test::Dictionary());
  return d;
}

class GoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::GobPeerBuilt()) GTEST_SKIP() << "the Go peer is not built (golang-go missing)";
  }
  ts::TempDir dir_{"flx-active-peer"};
};

struct Case {
  const char* net;
  const char* received;  // how our server prints the peer's options
};

TEST_F(GoPeer, GoClientAgainstOurServer) {
  for (Case c : {Case{"tcp", "handleConnection: options received: "},
                 Case{"udp", "handleUDP: options received: "}}) {
    SCOPED_TRACE(c.net);
    test::LogCapture logs;
    RecordQueue records(10000);
    const int port = ts::FreeLoopbackPort(SOCK_STREAM);
    auto srv = NewActiveServer(test::Loopback(port), 1, 50000, false, &records, Dict().get(), Log(),
                               "[test server] ")
                   .value();
    const fs::path out = dir_.path / (std::string(c.net) + "-client.out");
    pid_t pid = ts::Spawn({ts::GobPeerPath(), "client", c.net, test::Loopback(port)}, out);
    ASSERT_GT(pid, 0);
    // Every field as the peer set it, and the report interval of 500 ms it asked for.
    EXPECT_TRUE(
        logs.Wait(std::string(c.received) + "{500000000 4000 3000 false 123456.5 map[k:v]}"));
    std::vector<Rec> in = Collect(records, 2, [](const Rec& r) { return r.inPkts > 0; });
    EXPECT_EQ(in.size(), 2u);
    EXPECT_EQ(ts::WaitExitCode(pid, 20s), 0) << ts::Slurp(out);
    std::string said = ts::Slurp(out);
    EXPECT_NE(said.find("ok read"), std::string::npos) << said;
    // Over UDP each datagram the server sends is one WriteSize the peer asked for.
    if (std::string(c.net) == "udp")
      EXPECT_NE(said.find("sizes map[3000:true]"), std::string::npos) << said;
    srv->Close();
  }
}

// Starts the Go server and gives its port (0 when it did not say).
int StartGoServer(const fs::path& out, const std::string& net, const std::string& magic,
                  pid_t* pid) {
  *pid = ts::Spawn({ts::GobPeerPath(), "serve", net, magic}, out);
  int port = 0;
  Eventually([&] {
    std::smatch m;
    std::string s = ts::Slurp(out);
    if (std::regex_search(s, m, std::regex(R"(port (\d+)\n)"))) port = std::stoi(m[1]);
    return port > 0;
  });
  return port;
}

TEST_F(GoPeer, OurClientAgainstGoServer) {
  for (const char* net : {"tcp", "udp"}) {
    SCOPED_TRACE(net);
    pid_t pid;
    const fs::path out = dir_.path / (std::string(net) + "-server.out");
    const int port = StartGoServer(out, net, "goben-ack", &pid);
    ASSERT_GT(port, 0) << ts::Slurp(out);
    ActiveClientArgs a;
    a.traceroute = false;  // the throughput test alone
    a.protocol = net;
    a.servers = test::Loopback(port);
    a.maxSpeed = 250000;
    RecordQueue records(10000);
    a.records = &records;
    a.columns = Dict();
    auto e = NewActiveClient(a, Log(), "[test client] ").value();
    EXPECT_EQ(Collect(records, 1, [](const Rec& r) { return r.inPkts > 0; }).size(), 1u);
    EXPECT_EQ(Collect(records, 1, [](const Rec& r) { return r.outPkts > 0; }).size(), 1u);
    EXPECT_EQ(ts::WaitExitCode(pid, 20s), 0) << ts::Slurp(out);
    EXPECT_NE(ts::Slurp(out).find("options ReportInterval=1000000000 ReadSize=50000 "
                                  "WriteSize=50000 PassiveServer=false MaxSpeed=250000 "
                                  "Table=map[]"),
              std::string::npos)
        << ts::Slurp(out);
    e->Close();
  }
}

TEST_F(GoPeer, WrongAckMagicIsRefused) {
  pid_t pid;
  const fs::path out = dir_.path / "magic.out";
  const int port = StartGoServer(out, "tcp", "GOBEN-ACK", &pid);
  ASSERT_GT(port, 0) << ts::Slurp(out);
  test::LogCapture logs;
  ActiveClientArgs a;
  a.traceroute = false;  // the throughput test alone
  a.protocol = "tcp";
  a.servers = test::Loopback(port);
  RecordQueue records(10000);
  a.records = &records;
  a.columns = Dict();
  auto e = NewActiveClient(a, Log(), "[test client] ").value();
  EXPECT_TRUE(
      logs.Wait("handleConnectionClient: receiving ack: ackRecv: bad magic: "
                "expected=[goben-ack] got=[GOBEN-ACK]"));
  EXPECT_TRUE(Eventually([&] { return e->NumClients() == 0; }));
  EXPECT_TRUE(records.Size() == 0);
  e->Close();
  ts::WaitExitCode(pid, 20s);
}

}  // namespace
}  // namespace flx::active
