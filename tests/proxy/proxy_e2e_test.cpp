// Proxy mode through the real entry against the stand-in: devices send from loopback aliases
// with flowgen. The test build with recording senders shows what each device's sender slot is
// handed; the shipped binary shows that it looks every unknown source up once and remembers
// the failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "netns_util.h"
#include "support/loopback.h"
#include "support/peer_harness.h"
#include "support/process.h"
#include "support/standin_proc.h"

namespace {

using namespace std::chrono_literals;
namespace ts = flx::testsupport;

constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "e2e-proxy-token";
constexpr const char* DEVICES = R"({"devices": [
  {"id": "42", "company_id": "7", "device_name": "edge2", "device_flow_type": "netflow.v9",
   "sending_ips": ["127.0.0.2"], "max_flow_rate": 1000},
  {"id": "43", "company_id": "7", "device_name": "edge4", "sending_ips": ["127.0.0.4"]},
  {"id": "44", "company_id": "7", "device_name": "edge5", "sending_ips": ["127.0.0.5"]},
  {"id": "45", "company_id": "7", "device_name": "poster", "device_flow_type": "mvflow"}
]})";

std::string clientId() {
  static int n = 0;
  return "9:e2eproxy" + std::to_string(getpid()) + "x" + std::to_string(n++) + ":3";
}

// Sends v9 from a loopback alias; the number of datagrams sent.
int flowgen(int port, const char* src, int flows) {
  ts::TempDir d("flx_proxy_flowgen");
  std::string out = ts::Run({FLX_FLOWGEN, "-dst=127.0.0.1:" + std::to_string(port),
                             std::string("-src=") + src, "-count=" + std::to_string(flows)},
                            d.path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(sent (\d+) datagrams)"))) return -1;
  return std::stoi(m[1]);
}

template <typename F>
bool eventually(F f, int tries = 500) {
  for (int i = 0; i < tries; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// One proxy process on free ports, stopped with SIGTERM by the test or at the end.
class ProxyProc {
 public:
  ProxyProc(const std::string& program, const ts::StandinProc& s,
            const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {})
      : dir_("flx_proxy_e2e"), id_(clientId()) {
    port_ = ts::FreeLoopbackPorts(2);  // and the health port above it
    std::vector<std::string> args = {program,
                                     "-api=" + s.BaseURL(),
                                     std::string("-api_email=") + EMAIL,
                                     "-client_id=" + id_,
                                     "-port=" + std::to_string(port_),
                                     "-metrics=none",
                                     "-servers=" + s.BaseURL(),
                                     "-tag_url=" + s.BaseURL(),
                                     "-stdout"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> e = {"FLX_TEST_FAST=1", std::string("MORVEX_API_TOKEN=") + TOKEN};
    e.insert(e.end(), env.begin(), env.end());
    pid_ = ts::Spawn(args, dir_.path / "out", e);
  }
  ~ProxyProc() {
    Stop();
    ::unlink(PidFile().c_str());
  }
  int Port() const { return port_; }
  std::string PidFile() const { return "/tmp/flxproxy_agent." + id_ + ".pid"; }
  std::string Status() const { return ts::AskLoopback(port_ + 1, "status\n"); }
  bool Ready() const {
    return eventually([&] { return Status().rfind("GOOD\n", 0) == 0; });
  }
  int Stop() {
    if (pid_ <= 0) return code_;
    kill(pid_, SIGTERM);
    code_ = ts::WaitExitCode(pid_, 10s);
    pid_ = -1;
    return code_;
  }
  std::string Out() const { return ts::Slurp((dir_.path / "out").string()); }

 private:
  ts::TempDir dir_;
  std::string id_;
  int port_ = 0;
  pid_t pid_ = -1;
  int code_ = -1;
};

TEST(ProxyE2E, RecordingSendersGetEachDevicesDatagrams) {
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN,
                          {"-status=device/127.0.0.4=401", "-delay=device/127.0.0.5=1500"});
  ASSERT_TRUE(standin.Up());
  int httpPort = ts::FreeLoopbackPort(SOCK_STREAM);
  ProxyProc p(FLX_RECORDER, standin, {"-http=127.0.0.1:" + std::to_string(httpPort)});
  ASSERT_TRUE(p.Ready()) << p.Out();
  EXPECT_EQ(ts::Slurp(p.PidFile()).empty(), false);

  // A known device, an unknown source, one the API refuses (401) and one whose lookup is slow
  // while more of its datagrams arrive.
  std::thread slow([&] {
    int a = flowgen(p.Port(), "127.0.0.5", 100);
    std::this_thread::sleep_for(200ms);
    int b = flowgen(p.Port(), "127.0.0.5", 100);
    EXPECT_GT(a + b, 1);
  });
  int sent2 = flowgen(p.Port(), "127.0.0.2", 200);
  ASSERT_GT(sent2, 0);
  ASSERT_GT(flowgen(p.Port(), "127.0.0.3", 50), 0);
  ASSERT_GT(flowgen(p.Port(), "127.0.0.4", 50), 0);
  slow.join();
  sent2 += flowgen(p.Port(), "127.0.0.2", 200);

  std::string want2 = "* 7:edge2:42 (packets " + std::to_string(sent2) + "). Sources: 127.0.0.2";
  ASSERT_TRUE(eventually([&] {
    std::string s = p.Status();
    return s.find(want2) != std::string::npos &&
           s.find("* 7:edge5:44 (packets") != std::string::npos &&
           s.find("* Fail: 127.0.0.3:") != std::string::npos &&
           s.find("* Fail: 127.0.0.4:") != std::string::npos;
  })) << p.Status();
  auto seen = standin.Seen();
  // One lookup per source; a failed request is tried once more (the 401).
  for (const char* src : {"127.0.0.2", "127.0.0.3", "127.0.0.5"})
    EXPECT_EQ(seen[std::string("device/") + src], 1) << src << " " << seen.dump();
  EXPECT_EQ(seen["device/127.0.0.4"], 2) << seen.dump();

  // Posts: with the account's credentials the device is found; with another's it is refused.
  httplib::Client c("127.0.0.1", httpPort);
  auto good = c.Post("/flx?sender_id=7:poster:45",
                     {{"X-TW-Auth-Email", EMAIL}, {"X-TW-Auth-API-Token", TOKEN}}, "{}",
                     "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "GOOD");
  auto bad = c.Post("/flx?sender_id=7:intruder:45",
                    {{"X-TW-Auth-Email", "other@example.com"}, {"X-TW-Auth-API-Token", "x"}}, "{}",
                    "application/json");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(eventually([&] {
    std::string s = p.Status();
    return s.find("* 7:poster:45 (packets 1)") != std::string::npos &&
           s.find("* Fail: 7:intruder:45.") != std::string::npos;
  })) << p.Status();
  EXPECT_EQ(p.Status().find(TOKEN), std::string::npos);

  EXPECT_EQ(p.Stop(), 0);
  EXPECT_TRUE(ts::Slurp(p.PidFile()).empty()) << "the pid file is removed on a stop signal";
  EXPECT_EQ(p.Out().find(TOKEN), std::string::npos) << "the token reached the log";
}

TEST(ProxyE2E, ShippedBinaryLooksUpOnceAndRemembersFailures) {
  // Unknown sources only (the children of known devices are the subject of the children test).
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  ProxyProc p(FLX_CLIENT_BIN, standin);
  ASSERT_TRUE(p.Ready()) << p.Out();
  EXPECT_EQ(p.Status(),
            "GOOD\n\nConnected\n\n\nFails\n\n\nCumulative buffers: 0\n"
            "Flow socket drops: kernel 0, oversize 0, short 0\n"
            "HTTP ingest drops: no usable key 0\n"
            "Device lookups: made 0, failed 0, 0.0/s over the last 10 s, 0 in flight, 0 packets "
            "waiting (at most 8 at once, 50 a second)\n");
  ASSERT_GT(flowgen(p.Port(), "127.0.0.3", 100), 0);
  ASSERT_GT(flowgen(p.Port(), "127.0.0.6", 100), 0);
  ASSERT_TRUE(eventually([&] {
    std::string s = p.Status();
    return s.find("* Fail: 127.0.0.3:") != std::string::npos &&
           s.find("* Fail: 127.0.0.6:") != std::string::npos;
  })) << p.Status();
  ASSERT_GT(flowgen(p.Port(), "127.0.0.3", 100), 0);
  // One socket and one reader: a new source sent after the failed one is looked up after any
  // lookup the failed one's datagrams could have caused.
  ASSERT_GT(flowgen(p.Port(), "127.0.0.7", 100), 0);
  ASSERT_TRUE(eventually([&] { return standin.Seen()["device/127.0.0.7"] == 1; }))
      << standin.Seen().dump();
  auto seen = standin.Seen();
  EXPECT_EQ(seen["device/127.0.0.3"], 1) << seen.dump();
  EXPECT_EQ(seen["device/127.0.0.6"], 1) << seen.dump();
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(p.Out().find("Proxy process halting"), std::string::npos);
}

// Whether a TCP connection to the loopback port is accepted now.
bool accepts(int port) {
  int fd = ts::DialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(ProxyE2E, HttpIngestAnswersWhileHundredsOfSlowPeersWait) {
  // Two hundred peers stuck in their heads and two hundred stuck in their bodies hold no slot
  // a post or the health check needs: the ingest closes the peer waited on longest for each.
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  int httpPort = ts::FreeLoopbackPort(SOCK_STREAM);
  ProxyProc p(FLX_CLIENT_BIN, standin, {"-http=127.0.0.1:" + std::to_string(httpPort)});
  ASSERT_TRUE(p.Ready()) << p.Out();
  ASSERT_TRUE(eventually([&] { return accepts(httpPort); }));
  struct Peers {
    std::vector<int> fds;
    ~Peers() {
      for (int fd : fds) ::close(fd);
    }
  } slow;
  const std::string head = "POST /flx?sender_id=7:poster:45 HTTP/1.1\r\nHost: h\r\nX-Slow: ";
  const std::string body =
      "POST /flx?sender_id=7:poster:45 HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 1000\r\n\r\nab";
  for (int i = 0; i < 400; i++) {
    const std::string& begin = i < 200 ? head : body;
    int fd = ts::DialLoopback(httpPort);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, begin.data(), begin.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(begin.size()));
    slow.fds.push_back(fd);
  }
  httplib::Client c("127.0.0.1", httpPort);
  c.set_read_timeout(60, 0);  // a bound on the wait only
  auto r = c.Post("/flx?sender_id=7:poster:45",
                  {{"X-TW-Auth-Email", EMAIL}, {"X-TW-Auth-API-Token", TOKEN}}, "{}",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GOOD");
  auto hc = c.Get("/hc");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->body, "GOOD\ningest-proxy\n");
  // The oldest slow peer was closed unanswered.
  char ch;
  EXPECT_EQ(::recv(slow.fds[0], &ch, 1, 0), 0);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(p.Out().find("closed for a newer connection"), std::string::npos) << p.Out();
}

// What the status tells: the packets a recording sender was handed, and the flow socket's drops.
int64_t handed(const std::string& status, const std::string& device) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("\\* " + device + R"( \(packets (\d+)\))")))
    return 0;
  return std::stoll(m[1]);
}
struct SocketDrops {
  int64_t kernel = -1, oversize = -1, shorter = -1;
  int64_t All() const { return kernel + oversize + shorter; }
};
SocketDrops socketDrops(const std::string& status) {
  std::smatch m;
  SocketDrops d;
  if (std::regex_search(
          status, m,
          std::regex(R"(Flow socket drops: kernel (\d+), oversize (\d+), short (\d+))"))) {
    d.kernel = std::stoll(m[1]);
    d.oversize = std::stoll(m[2]);
    d.shorter = std::stoll(m[3]);
  }
  return d;
}

// Every datagram sent is either handed to its device's sender or counted at the flow socket.
TEST(ProxyE2E, FrontSocketOverloadIsCountedAsKernelDrops) {
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  // A receive buffer of a few datagrams, and a device that sends as fast as it can.
  ProxyProc p(FLX_RECORDER, standin, {"-rcvbuf_size=1"});
  ASSERT_TRUE(p.Ready()) << p.Out();
  ASSERT_GT(flowgen(p.Port(), "127.0.0.2", 1), 0);  // makes the device's sender
  ASSERT_TRUE(eventually([&] { return handed(p.Status(), "7:edge2:42") == 1; })) << p.Status();
  int64_t sent = 0;
  for (int i = 0; i < 5; i++) {
    int n = flowgen(p.Port(), "127.0.0.2", 100000);
    ASSERT_GT(n, 0);
    sent += n;
  }
  // The kernel's count is read every second: wait until every datagram is accounted for.
  auto accounted = [&] {
    std::string s = p.Status();
    return handed(s, "7:edge2:42") - 1 + socketDrops(s).All();
  };
  ASSERT_TRUE(eventually([&] { return accounted() >= sent; }, 1000))
      << accounted() << " of " << sent << "\n"
      << p.Status();
  EXPECT_EQ(accounted(), sent) << p.Status();
  const SocketDrops d = socketDrops(p.Status());
  EXPECT_GT(d.kernel, 0) << "no overload: " << p.Status();
  EXPECT_EQ(d.oversize, 0);
  const std::string out = p.Out();
  EXPECT_NE(out.find("The kernel dropped "), std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(p.Stop(), 0);
}

// The lines of the output that hold `what`, by the source each names: "127.0.0.2" or
// "127.0.0.3" where `shown` (with "%s" for the address) stands in the line, else "other".
std::map<std::string, int> linesBySource(const std::string& out, const std::string& what,
                                         const std::string& shown) {
  std::map<std::string, int> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(what) == std::string::npos) continue;
    std::string source = "other";
    for (std::string s : {"127.0.0.2", "127.0.0.3"}) {
      std::string text = shown;
      text.replace(text.find("%s"), 2, s);
      if (line.find(text) != std::string::npos) source = s;
    }
    lines[source]++;
  }
  return lines;
}

// Datagrams over 4096 bytes are each counted and named once per source; 1-byte ones counted.
TEST(ProxyE2E, OversizeDatagramsAreCountedAndLoggedOncePerSource) {
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  ProxyProc p(FLX_RECORDER, standin);
  ASSERT_TRUE(p.Ready()) << p.Out();
  ts::UdpSender dev(p.Port(), "127.0.0.2"), other(p.Port(), "127.0.0.3");
  const std::vector<uint8_t> jumbo(5000, 0x0a), fine(100, 0x0a), tiny(1, 0x0a);
  // One from each source first, each seen before the next is sent, then many more.
  ASSERT_TRUE(dev.Send(fine));
  ASSERT_TRUE(eventually([&] { return handed(p.Status(), "7:edge2:42") == 1; })) << p.Status();
  ASSERT_TRUE(dev.Send(jumbo));
  ASSERT_TRUE(eventually([&] { return socketDrops(p.Status()).oversize == 1; })) << p.Status();
  ASSERT_TRUE(other.Send(jumbo));
  ASSERT_TRUE(eventually([&] { return socketDrops(p.Status()).oversize == 2; })) << p.Status();
  int64_t sent = 3;
  for (int i = 0; i < 4000; i++) {
    ASSERT_TRUE(dev.Send(i % 4 == 0 ? fine : i % 50 == 1 ? tiny : jumbo));
    ASSERT_TRUE(other.Send(jumbo));
    sent += 2;
  }
  auto accounted = [&] {
    std::string s = p.Status();
    return handed(s, "7:edge2:42") + socketDrops(s).All();
  };
  ASSERT_TRUE(eventually([&] { return accounted() >= sent; }, 1000))
      << accounted() << " of " << sent << "\n"
      << p.Status();
  EXPECT_EQ(accounted(), sent) << p.Status();
  const SocketDrops d = socketDrops(p.Status());
  EXPECT_GT(d.oversize, 2);
  EXPECT_GT(d.shorter, 0);
  // One line for each source, however many it sent.
  EXPECT_EQ(linesBySource(p.Out(), "exceeds payload length 4096", "%s:"),
            (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.3", 1}}));
  EXPECT_EQ(p.Stop(), 0);
}

// Posts a body to "/flx" from the loopback address `from` on a connection of its own; the
// answer's status line and body ("" when the connection failed).
std::string postFrom(const char* from, int port, const std::string& target,
                     const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "POST " + target +
                          " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char buf[4096];
    for (int i = 0; i < 100; i++) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  const size_t eol = got.find("\r\n"), blank = got.find("\r\n\r\n");
  if (eol == std::string::npos || blank == std::string::npos) return got;
  return got.substr(0, eol) + " " + got.substr(blank + 4);
}

// Posts without a usable key are answered "GOOD" and dropped: each is counted (the status's
// ingest line), and each source is named in one line, however many it posts.
TEST(ProxyE2E, PostsWithoutAKeyAreCountedAndLoggedOncePerSource) {
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  int httpPort = ts::FreeLoopbackPort(SOCK_STREAM);
  ProxyProc p(FLX_CLIENT_BIN, standin, {"-http=127.0.0.1:" + std::to_string(httpPort)});
  ASSERT_TRUE(p.Ready()) << p.Out();
  ASSERT_TRUE(eventually([&] { return accepts(httpPort); }));
  // No sender_id or sid, and no "^" in the first 80 bytes (or a body of 80 bytes or fewer).
  const std::string longBody = "BODYMARK" + std::string(400, 'z');
  const std::string shortBody = "BODYMARK" + std::string(40, 'y');
  int64_t posted = 0;
  for (int i = 0; i < 150; i++) {
    // The second source posts a third as often.
    for (const char* from : {"127.0.0.2", i % 3 == 0 ? "127.0.0.3" : nullptr}) {
      if (!from) continue;
      ASSERT_EQ(postFrom(from, httpPort, "/flx", i % 2 ? longBody : shortBody),
                "HTTP/1.1 200 OK GOOD")
          << from << " " << i;
      posted++;
    }
  }
  auto invalid = [&] {
    std::smatch m;
    std::string st = p.Status();
    if (!std::regex_search(st, m, std::regex(R"(HTTP ingest drops: no usable key (\d+))")))
      return int64_t(-1);
    return int64_t(std::stoll(m[1]));
  };
  EXPECT_EQ(invalid(), posted) << p.Status();
  EXPECT_EQ(p.Stop(), 0);
  const std::string out = p.Out();
  EXPECT_EQ(linesBySource(out, "Invalid Key", "from %s "),
            (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.3", 1}}))
      << out.substr(0, 6000);
  // A line quotes at most the 80 bytes looked at for a key, never a body.
  EXPECT_EQ(out.find(std::string(100, 'z')), std::string::npos);
}

TEST(ProxyE2E, OptionalServicesOfTheRunningProxy) {
  // Listed devices start before any flow, dial-out telemetry reaches the device's sender, the
  // remap file is read again when it changes, and the forward proxy serves the flow server only.
  ts::StandinProc standin(FLX_STANDIN, DEVICES, EMAIL, TOKEN);
  ASSERT_TRUE(standin.Up());
  ts::TempDir dir("flx_proxy_e2e_files");
  const std::string remap = (dir.path / "remap.json").string();
  auto writeRemap = [&](const std::string& text) {
    std::ofstream(remap + ".tmp") << text;
    std::rename((remap + ".tmp").c_str(), remap.c_str());
  };
  writeRemap(R"({"devices": [{"old": "127.0.0.9", "new": "127.0.0.2"}]})");
  const int st = ts::FreeLoopbackPort(SOCK_DGRAM), stTcp = ts::FreeLoopbackPort(SOCK_STREAM),
            fwd = ts::FreeLoopbackPort(SOCK_STREAM);
  ProxyProc p(FLX_RECORDER, standin,
              {"-bootstrap_devices= 42, 44,abc", "-remap_file=" + remap,
               "-st_udp_bind=127.0.0.1:" + std::to_string(st),
               "-st_tcp_bind=127.0.0.1:" + std::to_string(stTcp),
               "-proxy-http=127.0.0.1:" + std::to_string(fwd)});
  ASSERT_TRUE(p.Ready()) << p.Out();

  // One bootstrap datagram each, from the device's address; nothing sent by the devices.
  ASSERT_TRUE(eventually([&] {
    std::string s = p.Status();
    return s.find("* 7:edge2:42 (packets 1). Sources: 127.0.0.2") != std::string::npos &&
           s.find("* 7:edge5:44 (packets 1). Sources: 127.0.0.5") != std::string::npos;
  })) << p.Status()
      << p.Out();
  EXPECT_NE(p.Out().find("Invalid Device ID to bootstrap: abc"), std::string::npos);

  // Dial-out telemetry over UDP from the device: its sender gets it.
  ASSERT_GT(flowgen(st, "127.0.0.2", 1), 0);
  ASSERT_TRUE(eventually([&] {
    return p.Status().find("* 7:edge2:42 (packets 1). ") == std::string::npos;
  })) << p.Status();

  // And over TCP from device 44: a 12-byte header (flags 0, the length last), then the message.
  {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(uint16_t(stTcp));
    ASSERT_EQ(::bind(c, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    const std::string msg = std::string("\0\1\0\1\0\1\0\0\0\0\0\5", 12) + "hello";
    ASSERT_EQ(::send(c, msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
    ASSERT_TRUE(eventually([&] {
      return p.Status().find("* 7:edge5:44 (packets 2). ") != std::string::npos;
    })) << p.Status();
    ::close(c);
  }

  // 127.0.0.9 is looked up as 127.0.0.2; after the file changes, 127.0.0.10 as 127.0.0.5.
  ASSERT_GT(flowgen(p.Port(), "127.0.0.9", 1), 0);
  ASSERT_TRUE(eventually([&] {
    return p.Status().find("Sources: 127.0.0.2,127.0.0.9") != std::string::npos;
  })) << p.Status();
  writeRemap(R"({"devices": [{"old": "127.0.0.10", "new": "127.0.0.5"}]})");
  auto loads = [&] {
    std::string out = p.Out();
    int n = 0;
    for (size_t at = 0; (at = out.find("Updated remap values", at)) != std::string::npos; at++) n++;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return loads() == 2; })) << p.Out();  // looked at every 200 ms
  ASSERT_GT(flowgen(p.Port(), "127.0.0.10", 1), 0);
  ASSERT_TRUE(eventually([&] {
    return p.Status().find("Sources: 127.0.0.5,127.0.0.10") != std::string::npos;
  })) << p.Status();

  httplib::Client via("127.0.0.1", standin.Port());
  via.set_proxy("127.0.0.1", fwd);
  auto r = via.Get("/hc");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 403);
  httplib::Client other("127.0.0.2", standin.Port());
  other.set_proxy("127.0.0.1", fwd);
  r = other.Get("/hc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(p.Stop(), 0);
}

// Runs in a network namespace of its own: the shipped proxy with its tee setting from the
// environment, one device sending v9 from 127.0.0.2, a receiver at the tee's address; the
// copies' sources come back as text, one line each.
std::string teeOfTheShippedProxy(uid_t uid, gid_t gid) {
  std::string out;
  if (::getuid() != 0 && !flx::proxy::testing::BecomeRootInUserNs(uid, gid))
    return "ERROR uid map\n";
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t al = sizeof a;
  if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return "ERROR bind\n";
  const std::string name = "teed" + std::to_string(getpid());
  ts::StandinProc standin(FLX_STANDIN,
                          R"({"devices": [{"id": "4242", "company_id": "7", "device_name": ")" +
                              name +
                              R"(", "device_flow_type": "netflow.v9", "sending_ips": ["127.0.0.2"],
           "max_flow_rate": 100000, "device_sample_rate": "1"}]})",
                          EMAIL, TOKEN);
  if (!standin.Up()) return "ERROR standin\n";
  const std::string childPid = "/tmp/flxclient.7:" + name + ":4242.pid";
  {
    ProxyProc p(FLX_CLIENT_BIN, standin, {"-base_port=41000", "-sampleInterval=1000"},
                {"FLX_TEE_MVPROXY=127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    if (!p.Ready()) return "ERROR proxy " + p.Out() + "\n";
    static char buf[70000];
    int copies = 0;
    for (int round = 0; round < 40 && copies < 3; round++) {
      if (flowgen(p.Port(), "127.0.0.2", 20) <= 0) return "ERROR flowgen\n";
      for (int i = 0; i < 200; i++) {
        pollfd pf{rx, POLLIN, 0};
        if (::poll(&pf, 1, 250) <= 0) break;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) break;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        out += std::string("FROM ") + ip + ":" + std::to_string(ntohs(from.sin_port)) + "\n";
        copies++;
      }
    }
    if (p.Out().find("Teeing flow for ") == std::string::npos) out += "NO-TEE-LINE\n";
    if (copies == 0) out += "LOG " + p.Out() + "\n";
    p.Stop();
  }
  // The proxy leaves its child running: end it here.
  int cpid = std::atoi(ts::Slurp(childPid).c_str());
  if (cpid > 1) {
    kill(cpid, SIGKILL);
    eventually([&] { return kill(cpid, 0) != 0; });
  }
  ::unlink(childPid.c_str());
  return out;
}

TEST(ProxyE2E, ShippedProxyTeesEachDeviceAsTheDeviceInANetworkNamespace) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  auto run = flx::proxy::testing::RunInNetns([&] { return teeOfTheShippedProxy(uid, gid); },
                                             std::chrono::seconds(90));
  if (run.skipped) GTEST_SKIP() << "no network namespace for raw-socket tees: " << run.output;
  ASSERT_TRUE(run.ok) << run.output;
  ASSERT_EQ(run.output.find("ERROR"), std::string::npos) << run.output.substr(0, 4000);
  EXPECT_EQ(run.output.find("NO-TEE-LINE"), std::string::npos);
  ASSERT_NE(run.output.find("FROM "), std::string::npos) << "no copy arrived: " << run.output;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line, "FROM 127.0.0.2:56000");
}

}  // namespace
