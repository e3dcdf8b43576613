// The client's own behaviour through the real flxclient binary, black box against the stand-in:
// the build values it shows, and what it does with hostile datagrams.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "encode.h"
#include "flow/nf_wire.h"
#include "runtime/asan.h"
#include "support/loopback.h"

namespace {

using namespace flx::e2e;

std::string clientBin() {
  const char* b = std::getenv("FLX_CLIENT_BIN");
  return b && *b ? b : FLX_BINARY_DIR "/cmd/flxclient/flxclient";
}

// The status text from the client's health port (flow port + 1), asked a bounded number of
// times while the port comes up.
std::string askStatus(int flowPort) {
  std::string got;
  for (int i = 0; i < 100; i++) {
    got = flx::testsupport::AskLoopback(flowPort + 1, "status\n");
    if (got.rfind("GOOD\n", 0) == 0) return got;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

// A stand-in of the service in a directory of its own, and clients of the real binary against it.
class ClientBinary : public ::testing::Test {
 protected:
  ClientBinary() : dir_("flxclientbin"), api_(dir_.path) {}
  // A running client of the flow type, with its health port on; the test fails when it does not
  // come up.
  std::unique_ptr<FlowClient> start(const std::string& type, std::vector<std::string> extra,
                                    bool tcp) {
    EXPECT_TRUE(api_.Ok());
    extra.push_back("-healthcheck=127.0.0.1");
    auto c = std::make_unique<FlowClient>(api_, dir_.path, type, extra, tcp);
    EXPECT_TRUE(c->Ready()) << c->Log();
    return c;
  }
  WorkDir dir_;
  StandIn api_;
};

// The banner, the API's User-Agent, the flow posts' User-Agent and the status text all name the
// same build: commit, build host, distribution and date.
TEST_F(ClientBinary, OneSetOfBuildValuesEverywhere) {
  Program version({clientBin(), "-v"}, {}, dir_.path / "version.log");
  ASSERT_EQ(version.Wait(10s), 0);
  std::string banner = version.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(banner, m, std::regex("FLXAgent: (([0-9a-f]{40}) Built on .+) \n")))
      << banner;
  const std::string build = m[1];

  auto client = start("v9", {}, false);
  ASSERT_TRUE(client->Ready());
  std::string status = askStatus(client->Port());
  std::vector<Json> posts = api_.WaitFlowPosts(1, 10s);
  EXPECT_EQ(client->Stop(), 0);

  EXPECT_NE(status.find("\nFLX Client: " + build + "\n"), std::string::npos) << status;
  std::vector<Json> lookups = api_.Requests("device");
  ASSERT_FALSE(lookups.empty());
  for (const Json& r : lookups) {
    EXPECT_EQ(r.value("user_agent", "").rfind("Morvex: " + build + ": ", 0), 0u) << r.dump();
  }
  ASSERT_FALSE(posts.empty()) << client->Log();
  for (const Json& p : posts) {
    std::string ua = p.value("user_agent", "");
    EXPECT_EQ(ua.rfind("Morvex: " + build + ": " + client->ClientId(), 0), 0u) << ua;
    EXPECT_TRUE(ua.ends_with(" AGENT")) << ua;
  }
}

// SIGQUIT stops the client as SIGTERM does: a graceful shutdown and exit code 0, after the
// health port has answered.
TEST_F(ClientBinary, SigquitIsAGracefulStop) {
  auto client = start("v9", {}, false);
  ASSERT_TRUE(client->Ready());
  EXPECT_EQ(askStatus(client->Port()).rfind("GOOD\n", 0), 0u);
  EXPECT_EQ(client->Stop(30s, SIGQUIT), 0) << client->Log();
  const std::string log = client->Log();
  EXPECT_NE(log.find(std::string("Processing signal: ") + strsignal(SIGQUIT)), std::string::npos)
      << log;
  EXPECT_NE(log.find("Graceful shutdown complete, using code 0"), std::string::npos) << log;
}

// The status text's heap figures are the allocator's (tcmalloc in the shipped binary): a running
// client holds megabytes of heap (queues, the log's slots, receive buffers).
TEST_F(ClientBinary, StatusTextShowsTheHeap) {
  if (FLX_ASAN) GTEST_SKIP() << "the address sanitizer's allocator answers mallinfo2 with zeros";
  auto client = start("v9", {}, false);
  ASSERT_TRUE(client->Ready());
  std::string status = askStatus(client->Port());
  EXPECT_EQ(client->Stop(), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      status, m,
      std::regex("\\* Memory MB: Sys: (\\d+), HeapSys: (\\d+), HeapAlloc: (\\d+), HeapIdle: "
                 "(\\d+), HeapReleased: (\\d+)\n")))
      << status;
  const long sys = std::stol(m[1]), heapSys = std::stol(m[2]), alloc = std::stol(m[3]),
             idle = std::stol(m[4]), released = std::stol(m[5]);
  EXPECT_GT(heapSys, 0) << status;
  EXPECT_GT(alloc, 0) << status;
  EXPECT_LE(alloc, heapSys);
  EXPECT_LE(released, idle + 1);  // each figure is cut to whole megabytes on its own
  EXPECT_GE(sys, heapSys);
}

// Control bytes from outside reach the log escaped: a command line on the health port and a
// short body posted to the flow listener each become one log line, with no raw control byte.
TEST_F(ClientBinary, OutsideControlBytesAreEscapedInTheLog) {
  auto client = start("mvflow", {}, true);
  ASSERT_TRUE(client->Ready());
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); i++) {
    answer = flx::testsupport::AskLoopback(client->Port() + 1, "show\x1b[2J\rFAKE LINE\x07\n");
    if (answer == "<refused>") answer.clear(), std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "Unknown command\n");
  httplib::Client http("127.0.0.1", client->Port());
  auto res = http.Post("/flx?sender_id=" + client->ClientId(), std::string("ab\ncd\0\x1b]0;x", 11),
                       "application/flx");
  ASSERT_TRUE(res);
  EXPECT_EQ(client->Stop(), 0);

  const std::string log = client->Log();
  EXPECT_NE(log.find("Unknown cmd show\\x1b[2J\\x0dFAKE LINE\\x07\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid message: "), std::string::npos) << log;
  for (char c : log) {
    auto u = static_cast<unsigned char>(c);
    ASSERT_TRUE(u >= 0x20 || c == '\n') << "a raw control byte " << int(u) << " in the log";
  }
}

// Datagrams that begin with the relay-frame magic, sent by the device between its flow, take
// nothing with them: every flow record sent reaches the flow server.
TEST_F(ClientBinary, ForgedRelayFrameStartsLoseNoRecord) {
  auto client = start("v5", {}, false);
  ASSERT_TRUE(client->Ready());
  flx::flowgen::Encoder enc(flx::flowgen::Protocol::V5, 1, 5, 1700000000);
  flx::testsupport::UdpSender tx(client->Port());
  // A short start announcing a frame of 1 MiB, and a whole first piece of one.
  std::vector<uint8_t> shortStart = {0x88, 0x89, 0x90, 0x91, 0x92, 0x00, 0x10, 0x00, 0x00, 0};
  std::vector<uint8_t> pieceStart(4096, 0);
  std::copy(shortStart.begin(), shortStart.end(), pieceStart.begin());
  const size_t datagrams = 20, perDatagram = 10;
  std::vector<uint8_t> d;
  for (size_t i = 0; i < datagrams; i++) {
    if (i % 5 == 0) {
      ASSERT_TRUE(tx.Send(i % 10 == 0 ? shortStart : pieceStart));
    }
    ASSERT_EQ(enc.Build(d, i * perDatagram, perDatagram, false, 1000), perDatagram);
    ASSERT_TRUE(tx.Send(d));
  }
  std::vector<Json> got = api_.WaitRecords(datagrams * perDatagram, 20s);
  EXPECT_EQ(client->Stop(), 0);
  got = api_.Records();
  EXPECT_EQ(got.size(), datagrams * perDatagram) << client->Log();
}

// The value of one condition in the status text's "* Counted:" line, 0 when it is not there.
int64_t counted(const std::string& status, const std::string& name) {
  size_t line = status.find("\n* Counted:");
  if (line == std::string::npos) return -1;
  size_t end = status.find('\n', line + 1);
  std::string text = " " + status.substr(line + 11, end - line - 11) + " ";
  size_t at = text.find(" " + name + "=");
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + name.size() + 2));
}

// An exporter domain that fills the template store: the next template is refused, logged once
// and counted, and so are the records sent for it; records sent = received + counted.
TEST_F(ClientBinary, RefusedTemplateRecordsAreCounted) {
  using namespace flx::flow::testwire;
  auto client = start("v9", {}, false);
  ASSERT_TRUE(client->Ready());
  flx::testsupport::UdpSender tx(client->Port());
  const std::vector<F> fields = {
      {8, ip4(10, 0, 0, 1)}, {12, ip4(10, 0, 0, 2)}, {1, be(1000, 4)}, {2, be(10, 4)}};
  // 4096 templates of domain 9 (the store's share of one domain), 150 to a datagram.
  for (uint16_t first = 256; first < 256 + 4096; first += 150) {
    std::vector<Bytes> sets;
    for (uint16_t id = first; id < std::min(256 + 4096, first + 150); id++) {
      sets.push_back(v9Template(id, fields));
    }
    ASSERT_TRUE(tx.Send(v9(9, sets)));
  }
  const size_t datagrams = 5, perSet = 10;
  const std::vector<std::vector<F>> records(perSet, fields);
  for (size_t i = 0; i < datagrams; i++) {
    ASSERT_TRUE(
        tx.Send(v9(9, {v9Template(5000, fields), dataSet(5000, records), dataSet(256, records)})));
  }
  const size_t sent = 2 * datagrams * perSet;
  std::vector<Json> got = api_.WaitRecords(datagrams * perSet, 20s);
  std::string status;
  for (int i = 0; i < 100; i++) {
    status = askStatus(client->Port());
    if (counted(status, "IpfixNoTemplateRecords") >= int64_t(datagrams * perSet)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(client->Stop(), 0);
  got = api_.Records();
  EXPECT_EQ(counted(status, "IpfixTemplateRefused"), 1) << status;
  EXPECT_EQ(got.size() + size_t(counted(status, "IpfixNoTemplateRecords")), sent) << status;
  EXPECT_EQ(got.size(), datagrams * perSet);
  const std::string log = client->Log();
  size_t lines = 0;
  for (size_t at = log.find("template 5000 of observation domain 9"); at != std::string::npos;
       at = log.find("template 5000 of observation domain 9", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 2u) << "one refusal line and one line for its records";
}

// A client that stops reading while its device goes on sending: the kernel drops what the
// socket cannot hold. Those drops show in the status text with the client's own, and every
// record sent is received or counted there.
TEST_F(ClientBinary, KernelDropsAtTheSocketAreCounted) {
  auto client = start("v5", {}, false);
  ASSERT_TRUE(client->Ready());
  flx::flowgen::Encoder enc(flx::flowgen::Protocol::V5, 1, 9, 1700000000);
  flx::testsupport::UdpSender tx(client->Port());
  // More than the socket holds: the client asks for 8 MiB, the kernel caps that at rmem_max and
  // doubles it, and each small datagram takes about 1 KiB of it.
  size_t rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  const size_t held = 2 * std::min<size_t>(rmemMax ? rmemMax : (8u << 20), 8u << 20);
  const size_t datagrams = std::max<size_t>(40000, 2 * held / 512), perDatagram = 1,
               sent = datagrams * perDatagram;
  ASSERT_EQ(::kill(client->Pid(), SIGSTOP), 0);
  std::vector<uint8_t> d;
  for (size_t i = 0; i < datagrams; i++) {
    ASSERT_EQ(enc.Build(d, i * perDatagram, perDatagram, false, 1000), perDatagram);
    ASSERT_TRUE(tx.Send(d));
  }
  ASSERT_EQ(::kill(client->Pid(), SIGCONT), 0);
  std::string status;
  size_t received = 0;
  int64_t kernel = 0, raw = 0;
  for (int i = 0; i < 100; i++) {
    status = askStatus(client->Port());
    kernel = counted(status, "KernelDrops");
    raw = counted(status, "RawQueueDrops");
    received = api_.Records().size();
    if (received + size_t(kernel + raw) * perDatagram >= sent) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(client->Stop(), 0);
  EXPECT_GT(kernel, 0) << status;
  EXPECT_EQ(api_.Records().size(), received);
  EXPECT_EQ(received + size_t(kernel + raw) * perDatagram, sent) << status;
  EXPECT_NE(client->Log().find("The kernel dropped "), std::string::npos);
}

}  // namespace
