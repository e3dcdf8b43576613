// The server against peers that break the exchange: sizes that cannot be buffers, bytes that
// are no options, silence, too many connections and peers, a UDP peer that stops sending, and
// options from a forged source inside a network namespace of the test's own. Also the TCP
// statistics of the records against what `ss -tin` shows for the same connection.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <random>
#include <regex>

#include "active/active.h"
#include "active/protocol.h"
#include "support.h"
#include "support/log_capture.h"
#include "support/peer_harness.h"

namespace flx::active {
namespace {

using namespace std::chrono_literals;
using test::Collect;
using test::Eventually;
using test::Rec;

runtime::Logger& Log() {
  static runtime::Logger l(runtime::Level::Info);
  return l;
}
std::shared_ptr<const flow::CustomColumn> Dict() {
  static auto d = flow::NewCustomColumn(test::Dictionary());
  return d;
}

std::string Options(int64_t read, int64_t write, double maxSpeed = 0, bool passive = false) {
  return EncodeOptions(options{1000000000, read, write, passive, maxSpeed, {}}).value();
}
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g());
  return s;
}

struct Server {
  int port = testsupport::FreeLoopbackPort(SOCK_STREAM);
  RecordQueue records{10000};
  std::unique_ptr<Active> e;
  explicit Server(Bounds b) {
    e = NewActiveServer(test::Loopback(port), 1, 50000, false, &records, Dict().get(), Log(),
                        "[test server] ", b)
            .value();
  }
  ~Server() { e->Close(); }
};

sockaddr_in LoopbackAddr(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Reads until the server closes (true) or the limit passes; *got counts the bytes read.
bool ServerCloses(Conn& c, size_t* got) {
  c.SetReadTimeout(10s);
  uint8_t b[4096];
  *got = 0;
  for (int i = 0; i < 1000; i++) {
    auto n = c.Read(b, sizeof b);
    if (!n.ok()) return n.error().kind() != runtime::ErrorKind::TimedOut;
    *got += n.value();
  }
  return false;
}

TEST(Hostile, TcpOptionsThatCannotBeServedCloseOnlyThatConnection) {
  Bounds b;
  b.optionsTimeout = 300ms;
  Server s(b);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ReadSize 0", Options(0, 50000)},
      {"ReadSize -1", Options(-1, 50000)},
      {"ReadSize 2^40", Options(int64_t{1} << 40, 50000)},
      {"WriteSize 2^40", Options(50000, int64_t{1} << 40)},
      {"WriteSize -1", Options(50000, -1)},
      {"random bytes", RandomBytes(256, 1)},
      {"a length of 2^40", std::string("\xf8\x00\x00\x01\x00\x00\x00\x00\x00", 9)},
      {"silence", ""},
  };
  uint64_t bad = 0;
  for (const Case& c : cases) {
    auto conn = DialConn("tcp", test::Loopback(s.port), 2s);
    ASSERT_TRUE(conn.ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.value()->WriteAll(c.bytes).ok());
    }
    size_t got = 0;
    EXPECT_TRUE(ServerCloses(*conn.value(), &got)) << c.name;
    EXPECT_EQ(got, 0u) << c.name << ": no ack, no data";
    EXPECT_TRUE(Eventually([&] { return s.e->Counters().badOptions.load() == bad + 1; })) << c.name;
    bad = s.e->Counters().badOptions.load();
  }
  EXPECT_TRUE(Eventually([&] { return s.e->NumClients() == 0; }));
  // A proper client is still served.
  auto good = DialConn("tcp", test::Loopback(s.port), 2s);
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(good.value()->WriteAll(Options(50000, 50000)).ok());
  ack a;
  good.value()->SetReadTimeout(5s);
  EXPECT_TRUE(ackRecv(false, *good.value(), &a).ok());
}

TEST(Hostile, UdpOptionsThatCannotBeServedGetNothingBack) {
  Server s(Bounds{});
  const sockaddr_in to = LoopbackAddr(s.port);
  const std::string bad[] = {Options(0, 1000), Options(-1, 1000), Options(1000, int64_t{1} << 40),
                             Options(1000, 65508), RandomBytes(300, 2)};
  std::vector<int> socks;
  for (const std::string& d : bad) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    socks.push_back(fd);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(d.size()));
  }
  ASSERT_TRUE(Eventually([&] { return s.e->Counters().badOptions.load() == 5; }));
  // A proper peer after them gets its data; by then none of them has any.
  int good = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string ok = Options(1000, 1000);
  ASSERT_GT(
      sendto(good, ok.data(), ok.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  timeval tv{5, 0};
  setsockopt(good, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2000];
  for (int i = 0; i < 5; i++) EXPECT_EQ(recv(good, buf, sizeof buf, 0), 1000);
  for (int fd : socks) {
    EXPECT_LT(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
    close(fd);
  }
  close(good);
}

// Clients that connect with bytes that are no options, and sources that send such datagrams, as
// often as they like: each line of a connection or a peer is the first of a minute, then the
// count.
TEST(Hostile, PeersAgainAndAgainAreLoggedOnceAMinute) {
  testsupport::LogCapture cap;
  Bounds b;
  b.optionsTimeout = 300ms;
  Server s(b);
  constexpr int N = 40;
  const sockaddr_in to = LoopbackAddr(s.port);
  const std::string junk = Options(0, 1000);  // a read size of 0: refused once read
  for (int i = 0; i < N; i++) {
    auto conn = DialConn("tcp", test::Loopback(s.port), 2s);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.value()->WriteAll(junk).ok());
    size_t got = 0;
    EXPECT_TRUE(ServerCloses(*conn.value(), &got)) << i;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);  // a source of its own each time
    ASSERT_EQ(
        sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        ssize_t(junk.size()));
    close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return s.e->Counters().badOptions.load() == 2 * N; }));
  const std::string logs = cap.Text();
  // The first of each; a run slow enough to pass a minute adds a summary each.
  for (const char* line : {"handleConnection: incoming: ", "handleConnection: options failure: ",
                           "handleUDP: incoming: ", "handleUDP: options failure: "}) {
    EXPECT_GE(testsupport::CountOf(logs, line), 1u) << line;
    EXPECT_LE(testsupport::CountOf(logs, line), 2u) << line;
  }
}

TEST(Hostile, ConnectionsAndPeersAreBounded) {
  Bounds b;
  b.maxConnections = 2;
  b.maxUDPPeers = 1;
  Server s(b);
  std::vector<std::shared_ptr<Conn>> held;
  for (int i = 0; i < 2; i++) {
    auto c = DialConn("tcp", test::Loopback(s.port), 2s);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value()->WriteAll(Options(1000, 1000, 0, true)).ok());
    ack a;
    c.value()->SetReadTimeout(5s);
    ASSERT_TRUE(ackRecv(false, *c.value(), &a).ok());
    held.push_back(c.value());
  }
  auto third = DialConn("tcp", test::Loopback(s.port), 2s);
  ASSERT_TRUE(third.ok());
  // Over the bound, it may be closed before the server takes it all: only the close matters.
  third.value()->WriteAll(Options(1000, 1000)).Ignore();
  size_t got = 0;
  EXPECT_TRUE(ServerCloses(*third.value(), &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s.e->Counters().refusedConns.load(), 1u);

  const sockaddr_in to = LoopbackAddr(s.port);
  const std::string opt = Options(1000, 1000, 0, true);
  int first = socket(AF_INET, SOCK_DGRAM, 0), second = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(first, opt.data(), opt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(Eventually([&] {
    sendto(second, opt.data(), opt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return s.e->Counters().refusedPeers.load() >= 1;
  }));
  close(first);
  close(second);
}

TEST(Hostile, UdpWriterStopsOnceItsPeerFallsSilentAndKeepsTheServersCap) {
  Bounds b;
  b.udpSilence = 500ms;
  b.serverMaxSpeedUDP = 100000;
  Server s(b);
  test::LogCapture logs;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = LoopbackAddr(s.port);
  const std::string opt = Options(1000, 1000, /*uncapped*/ 0);
  ASSERT_GT(
      sendto(fd, opt.data(), opt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(logs.Wait("serverWriterTo: exiting"));
  // The writer ends on its own silence check; the datagram loop's sweep (every 250 ms at most)
  // forgets and counts the peer after it.
  EXPECT_TRUE(Eventually([&] { return s.e->Counters().silentPeers.load() == 1u; }));
  size_t bytes = 0;
  char buf[2000];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) bytes += size_t(n);
  EXPECT_GT(bytes, 0u);
  // At most the cap for the silence limit and the sweep after it, with room for a slow machine.
  EXPECT_LE(bytes, size_t(100000 * 1.5)) << bytes;
  close(fd);
}

// One UDP datagram with a source address of our choosing, through a raw socket.
bool SendForged(int raw, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                const std::string& payload) {
  std::string pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4, ip->ihl = 5, ip->ttl = 64, ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(uint16_t(pkt.size()));
  ip->saddr = htonl(src), ip->daddr = htonl(dst);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(sport), udp->dest = htons(dport);
  udp->len = htons(uint16_t(sizeof(udphdr) + payload.size()));
  memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(dst);
  return sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(pkt.size());
}

TEST(Hostile, ForgedSourceInANamespaceGetsNoMoreThanTheCapForTheSilenceLimit) {
  std::string skip;
  uint64_t sent = 0, silent = 0;
  bool exited = false;
  // The namespace belongs to one thread: the server's threads, started from it, live there too.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    if (!up) {
      skip = std::string("cannot bring up the namespace's loopback: ") + strerror(errno);
      return;
    }
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) {
      skip = std::string("cannot open a raw socket: ") + strerror(errno);
      return;
    }
    Bounds b;
    b.udpSilence = 500ms;
    b.serverMaxSpeedUDP = 100000;
    const int port = 40123;
    auto e = NewActiveServer(test::Loopback(port), 1, 50000, false, nullptr, nullptr, Log(),
                             "[netns server] ", b)
                 .value();
    // Nobody is at 127.0.0.77:9: whatever the server sends there is reflected traffic.
    const bool ok = SendForged(raw, 0x7f00004d, 9, 0x7f000001, port, Options(1000, 1000, 0));
    close(raw);
    if (!ok) {
      skip = "the kernel refused the forged datagram";
      return;
    }
    exited = Eventually([&] { return e->Counters().silentPeers.load() == 1; });
    // The writer has stopped once the count stops moving after the peer was forgotten.
    uint64_t last = ~0ull;
    for (int i = 0; i < 100 && e->Counters().udpSentDatagrams.load() != last; i++) {
      last = e->Counters().udpSentDatagrams.load();
      std::this_thread::sleep_for(100ms);
    }
    sent = e->Counters().udpSentDatagrams.load();
    silent = e->Counters().silentPeers.load();
    e->Close();
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_TRUE(exited);
  EXPECT_EQ(silent, 1u);
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent * 1000, uint64_t(100000 * 1.5)) << sent << " datagrams of 1000 bytes";
}

// Parses one `ss -tin` line's statistics.
std::map<std::string, double> SsStats(const std::string& text) {
  std::map<std::string, double> m;
  std::smatch g;
  if (std::regex_search(text, g, std::regex(R"( rtt:([0-9.]+)/([0-9.]+))")))
    m["rtt"] = std::stod(g[1]) * 1000, m["rttvar"] = std::stod(g[2]) * 1000;
  if (std::regex_search(text, g, std::regex(R"( mss:(\d+))"))) m["mss"] = std::stod(g[1]);
  if (std::regex_search(text, g, std::regex(R"( rcv_space:(\d+))")))
    m["rcv_space"] = std::stod(g[1]);
  m["retrans"] = 0;
  if (std::regex_search(text, g, std::regex(R"( retrans:(\d+)/)"))) m["retrans"] = std::stod(g[1]);
  return m;
}

TEST(TcpStats, RecordsAgreeWithSs) {
  const char* ss = testsupport::HaveProgram("/usr/bin/ss") ? "/usr/bin/ss" : "/bin/ss";
  if (!testsupport::HaveProgram(ss)) GTEST_SKIP() << "ss (iproute2) is not installed";
  Server s(Bounds{});
  ActiveClientArgs a;
  a.traceroute = false;  // the throughput records alone
  a.protocol = "tcp";
  a.servers = test::Loopback(s.port);
  a.maxSpeed = 2e6;
  a.bounds.passiveClient = true;
  RecordQueue q(10000);
  a.records = &q;
  a.columns = Dict();
  auto e = NewActiveClient(a, Log(), "[test client] ").value();
  // Each record and the ss line right after it. The client only reads (the server writes at
  // the cap), so after the exchange nothing it sends is acknowledged and its round-trip time,
  // variance, segment size and retransmissions stand still: they must agree to the
  // microsecond ss prints. The receive space is tuned up while data comes in, so ss, sampled
  // after the record, may show it grown by any factor: the record's is positive and no larger.
  int compared = 0;
  for (const Rec& r : Collect(q, 3, [](const Rec& r) { return r.inPkts > 0; })) {
    std::string out = testsupport::Run({ss, "-tinH", "dst", test::Loopback(s.port)},
                                       std::filesystem::temp_directory_path());
    auto m = SsStats(out);
    ASSERT_TRUE(m.count("rtt") && m.count("mss")) << out;
    EXPECT_NEAR(double(r.num.at("INT64_01")), m["rtt"], 1.5) << out;
    EXPECT_NEAR(double(r.num.at("INT64_02")), m["rttvar"], 1.5) << out;
    EXPECT_EQ(double(r.num.at("INT02")), m["mss"]) << out;
    EXPECT_EQ(double(r.num.at("INT03")), m["retrans"]) << out;
    if (m.count("rcv_space")) {
      EXPECT_GT(double(r.num.at("INT01")), 0) << out;
      EXPECT_LE(double(r.num.at("INT01")), m["rcv_space"]) << out;
    }
    compared++;
  }
  EXPECT_EQ(compared, 3);
  e->Close();
}

}  // namespace
}  // namespace flx::active
