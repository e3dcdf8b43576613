// The engine, the records and the throughput test of our own client against our own server on
// loopback: records every report interval with their columns, the speed cap, the passive
// server, the UDP peer table, TLS, and a client that vanishes.
#include "active/active.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>

#include "active/json.h"
#include "active/protocol.h"
#include "support.h"
#include "support/test_cert.h"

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

// A loopback TCP connection pair.
struct TcpPair {
  std::shared_ptr<Conn> a, b;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(l, reinterpret_cast<sockaddr*>(&sa), len);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sa), len);
    int s = accept(l, nullptr, nullptr);
    close(l);
    a = std::make_shared<Conn>(c, false);
    b = std::make_shared<Conn>(s, false);
  }
};

// ---- records and accounting ----

TEST(Account, ReportsOnceTheIntervalHasPassedCountingTheCallThatCrossesIt) {
  RecordQueue q(10);
  auto agg = NewAggregate(&q, Dict().get(), false, CONN_CLIENT, 6, Log(), "");
  account acc;
  acc.update(100, 1h, "l", *agg, std::nullopt, std::nullopt);
  acc.update(200, 1h, "l", *agg, std::nullopt, std::nullopt);
  EXPECT_EQ(q.Size(), 0u);
  acc.prevTime -= 2h;  // the interval has passed by the third call
  acc.update(300, 1h, "l", *agg, std::nullopt, std::nullopt);
  ASSERT_EQ(q.Size(), 1u);
  Rec r = test::Read(*q.TryPop());
  EXPECT_EQ(r.inBytes, 600u);
  EXPECT_EQ(r.inPkts, 3u);
  EXPECT_EQ(r.outBytes, 0u);
  EXPECT_EQ(acc.size, 0u);
  EXPECT_EQ(acc.calls, 0u);
  acc.update(1, 1h, "l", *agg, std::nullopt, std::nullopt);  // a new interval
  EXPECT_EQ(q.Size(), 0u);
}

TEST(Account, RecordColumnsOverUdpAndTcp) {
  RecordQueue q(10);
  Addr mapped = *HostAddr("[::ffff:10.0.0.2]:51000");
  Addr v6 = *HostAddr("[2001:db8::1]:8080");
  {
    auto agg = NewAggregate(&q, Dict().get(), true, CONN_SERVER, 17, Log(), "");
    account acc;
    acc.prevTime -= 2s;
    acc.update(50, 1s, "0/0", *agg, mapped, v6);
    Rec r = test::Read(*q.TryPop());
    EXPECT_EQ(r.outBytes, 50u);
    EXPECT_EQ(r.outPkts, 1u);
    EXPECT_EQ(r.protocol, 17u);
    EXPECT_EQ(r.sampleRate, 1u);
    EXPECT_TRUE(r.sampleAdj);
    EXPECT_EQ(r.src, "10.0.0.2");  // an IPv4-mapped address is IPv4
    EXPECT_EQ(r.dst, "2001:db8::1");
    EXPECT_EQ(r.customs, 3u);  // label, type, kind: no statistics over UDP
    EXPECT_EQ(r.text["STR00"], "0/0");
    EXPECT_EQ(r.num["INT00"], 2u);
    EXPECT_EQ(r.num["APP_PROTOCOL"], 8u);
  }
  {
    TcpPair p;
    auto agg = NewAggregate(&q, Dict().get(), false, CONN_CLIENT, 6, Log(), "");
    agg->SetTCPInfo(p.a);
    account acc;
    acc.prevTime -= 2s;
    acc.update(1, 1s, "x", *agg, std::nullopt, std::nullopt);
    Rec r = test::Read(*q.TryPop());
    EXPECT_EQ(r.customs, 9u);
    EXPECT_GT(r.num["INT02"], 0u);  // the sender's MSS
    EXPECT_GT(r.num["INT01"], 0u);  // the receive space
    EXPECT_TRUE(r.num.count("INT64_00") && r.num.count("INT64_01") && r.num.count("INT64_02"));
    EXPECT_EQ(r.num["INT03"], 0u);
  }
}

TEST(Account, DictionaryWithoutColumnsWritesUnderIdZeroAndNoQueueStillResets) {
  TcpPair p;
  RecordQueue q(10);
  flow::ColumnMap m = test::Dictionary();
  m.erase("INT01");
  m.erase("INT02");
  auto dict = flow::NewCustomColumn(m);
  auto agg = NewAggregate(&q, dict.get(), false, CONN_CLIENT, 6, Log(), "");
  EXPECT_EQ(agg->tidRecWindow, 0u);
  EXPECT_EQ(agg->tidSenderMSS, 0u);
  agg->SetTCPInfo(p.a);
  account acc;
  acc.prevTime -= 2s;
  acc.update(1, 1s, "x", *agg, std::nullopt, std::nullopt);
  Rec r = test::Read(*q.TryPop(), m);
  auto st = ReadTCPStats(p.a->Fd());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(r.num["0"], st.value().sndMss);  // the MSS replaced the receive space under id 0

  auto none = NewAggregate(nullptr, nullptr, false, CONN_SERVER, 6, Log(), "");
  account b;
  b.prevTime -= 2s;
  b.update(5, 1s, "x", *none, std::nullopt, std::nullopt);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.calls, 0u);
}

TEST(Addresses, HostOfHostPort) {
  struct Case {
    const char* in;
    const char* want;  // "" = none
  } cases[] = {{"10.0.0.2:51000", "10.0.0.2"},
               {"[2001:db8::1]:8080", "2001:db8::1"},
               {"[fe80::1%eth0]:80", ""},
               {"10.0.0.9", "10.0.0.9"},
               {"name:80", ""},
               {"", ""}};
  RecordQueue q(10);
  auto agg = NewAggregate(&q, Dict().get(), false, CONN_CLIENT, 6, Log(), "");
  for (const Case& c : cases) {
    account acc;
    acc.prevTime -= 2s;
    acc.update(1, 1s, "x", *agg, std::nullopt, HostAddr(c.in));
    EXPECT_EQ(test::Read(*q.TryPop()).dst, c.want) << c.in;
  }
}

TEST(Json, FloatsWithSixDigitsAndNoHtmlEscapes) {
  nlohmann::json j = {{"a", 1.23456789}, {"b", 2.5}, {"c", "<&>"}, {"d", 3}, {"e", 1e-9}};
  EXPECT_EQ(MarshalJSON(j), R"({"a":1.234568,"b":2.5,"c":"<&>","d":3,"e":0})");
  EXPECT_FALSE(UnmarshalJSON("{").ok());
}

// ---- protocol ----

TEST(Protocol, SizesAreBoundedBeforeAnythingIsAllocated) {
  struct Case {
    int64_t read, write;
    bool passive, udp, ok;
  } cases[] = {
      {50000, 50000, false, false, true},        {0, 50000, false, false, false},
      {-1, 50000, false, false, false},          {int64_t{1} << 40, 50000, false, false, false},
      {50000, 0, false, false, false},           {50000, -1, false, true, false},
      {65507, 65507, false, true, true},         {65508, 100, false, true, false},
      {100, 65508, false, true, false},          {1 << 20, 1 << 20, false, false, true},
      {(1 << 20) + 1, 100, false, false, false}, {100, 0, true, true, true},
  };
  for (const Case& c : cases) {
    options o;
    o.ReadSize = c.read, o.WriteSize = c.write, o.PassiveServer = c.passive;
    EXPECT_EQ(CheckSizes(o, c.udp).ok(), c.ok) << c.read << " " << c.write << " " << c.udp;
  }
}

TEST(Protocol, AckMagicIsComparedExactly) {
  TcpPair p;
  EXPECT_EQ(ackSend(false, *p.a, "GOBEN-ACK", {}).message(),
            "ackSend: bad magic: expected=[goben-ack] got=[GOBEN-ACK]");
  // A peer's ack with the magic in other letters.
  gob::Encoder e;
  std::string out;
  ASSERT_TRUE(e.Encode(ack{"GOBEN-ACK", {}}, &out).ok());
  ASSERT_TRUE(p.b->WriteAll(out).ok());
  ack a;
  EXPECT_EQ(ackRecv(false, *p.a, &a).message(),
            "ackRecv: bad magic: expected=[goben-ack] got=[GOBEN-ACK]");
  ASSERT_TRUE(ackSend(false, *p.b, ACK_MAGIC, {}).ok());
  EXPECT_TRUE(ackRecv(false, *p.a, &a).ok());
  EXPECT_EQ(ackRecv(true, *p.a, &a).message(), "ackRecv: UDP FIXME WRITEME");
}

// The connection's end of stream is the decoder's end of input: before a message it is "EOF",
// inside one "unexpected EOF"; a silent peer is the read's time-out.
TEST(Protocol, OptionsReadTellsTheEndFromACutAndASilence) {
  options sent;
  sent.ReadSize = 50000;
  auto bytes = EncodeOptions(sent);
  ASSERT_TRUE(bytes.ok());
  struct Case {
    const char* name;
    size_t send;  // bytes of the message the peer sends before it closes
    bool close;
    const char* want;
  } const cases[] = {
      {"closed at once", 0, true, "EOF"},
      {"closed inside the message", bytes->size() / 2, true, "unexpected EOF"},
      {"silent", 0, false, "read: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    p.a->SetReadTimeout(200ms);
    ASSERT_TRUE(p.b->WriteAll(std::string_view(*bytes).substr(0, c.send)).ok());
    if (c.close) ::shutdown(p.b->Fd(), SHUT_WR);
    options got;
    EXPECT_EQ(RecvOptions(*p.a, &got).message(), c.want);
  }
}

// ---- the engine ----

struct Server {
  int port;
  RecordQueue records{10000};
  std::unique_ptr<Active> e;
  explicit Server(Bounds b = {}, bool withRecords = true) {
    port = testsupport::FreeLoopbackPort(SOCK_STREAM);
    e = NewActiveServer(test::Loopback(port), 1, 50000, false, withRecords ? &records : nullptr,
                        Dict().get(), Log(), "[test server] ", b)
            .value();
  }
  ~Server() { e->Close(); }
};

struct ClientRun {
  RecordQueue records{10000};
  std::unique_ptr<Active> e;
  std::vector<std::string> notBuilt;
  ClientRun(const std::string& proto, const std::string& servers, double maxSpeed = 0,
            Bounds b = {}, bool passive = false, int writeSize = 50000, bool trace = false) {
    ActiveClientArgs a;
    a.traceroute = trace;
    a.protocol = proto;
    a.servers = servers;
    a.maxSpeed = maxSpeed;
    a.passive = passive;
    a.writeSize = writeSize;
    a.records = &records;
    a.columns = Dict();
    a.bounds = b;
    e = NewActiveClient(a, Log(), "[test client] ", [this](std::string_view w) {
          notBuilt.emplace_back(w);
        }).value();
  }
  ~ClientRun() { e->Close(); }
};

bool isIn(const Rec& r) { return r.inPkts > 0; }
bool isOut(const Rec& r) { return r.outPkts > 0; }

TEST(Engine, TcpTestReportsEveryIntervalOnBothEnds) {
  Server s;
  ClientRun c("tcp", test::Loopback(s.port), 5e6);
  std::vector<Rec> out = Collect(c.records, 2, isOut);
  std::vector<Rec> in = Collect(c.records, 2, isIn);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(in.size(), 2u);
  for (const Rec& r : out) {
    EXPECT_EQ(r.protocol, 6u);
    EXPECT_EQ(r.num.at("INT00"), CONN_CLIENT);
    EXPECT_EQ(r.num.at("APP_PROTOCOL"), 8u);
    EXPECT_EQ(r.text.at("STR00"), test::Loopback(s.port) + "_0/1");
    EXPECT_EQ(r.src, "127.0.0.1");
    EXPECT_EQ(r.dst, "127.0.0.1");
    EXPECT_GT(r.num.at("INT02"), 0u);
    EXPECT_EQ(r.customs, 9u);
    // Held to the cap (an upper bound only: a loaded machine moves less).
    EXPECT_LT(r.outBytes, uint64_t(5e6 * 3));
  }
  std::vector<Rec> srv = Collect(s.records, 2, isIn);
  ASSERT_EQ(srv.size(), 2u);
  EXPECT_EQ(srv[0].num.at("INT00"), CONN_SERVER);
  EXPECT_NE(srv[0].text.at("STR00").find("_0/0"), std::string::npos);
  EXPECT_EQ(s.e->NumClients(), 1);
}

TEST(Engine, PassiveServerSendsNothing) {
  Server s;
  ClientRun c("tcp", test::Loopback(s.port), 0, {}, /*passive=*/true);
  // The server's reader reports twice; by then a writer would have reported too.
  ASSERT_EQ(Collect(s.records, 2, isIn).size(), 2u);
  EXPECT_TRUE(Collect(s.records, 1, isOut, 100ms).empty());
  EXPECT_TRUE(Collect(c.records, 1, isIn, 100ms).empty());
}

TEST(Engine, UdpPeersAreNumberedFromZeroIncludingMisconfiguredOnes) {
  Server s;
  // A first source whose options do not decode: peer 0, with no writer.
  int junk = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(s.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(junk, "garbage", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 7);
  ASSERT_TRUE(Eventually([&] { return s.e->Counters().badOptions.load() == 1; }));
  ClientRun c1("udp", test::Loopback(s.port), 0, {}, false, 1000);
  ClientRun c2("udp", test::Loopback(s.port), 0, {}, false, 1000);
  std::set<std::string> labels;
  Collect(s.records, 1, [&](const Rec& r) {
    if (!isIn(r)) return false;
    EXPECT_EQ(r.protocol, 17u);
    labels.insert(r.text.at("STR00"));
    return labels.count("1/0") && labels.count("2/0");
  });
  EXPECT_TRUE(labels.count("1/0") && labels.count("2/0")) << testing::PrintToString(labels);
  std::vector<Rec> back = Collect(c1.records, 1, isIn);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].protocol, 17u);
  EXPECT_EQ(back[0].customs, 3u);
  char b[64];
  EXPECT_LT(recv(junk, b, sizeof b, MSG_DONTWAIT), 0);  // the misconfigured peer got nothing
  close(junk);
}

TEST(Engine, DispatchByProtocol) {
  Server s;
  struct Case {
    const char* proto;
    bool connects;
    std::vector<std::string> notBuilt;
  } cases[] = {
      {"tcp", true, {}},   {"TCP", true, {}},   {"foo", true, {}},    {"udp", true, {}},
      {"icmp", false, {}}, {"http", false, {}}, {"synag", false, {}},
  };
  for (const Case& c : cases) {
    ClientRun r(c.proto, test::Loopback(s.port), 0, {}, false, 50000, /*trace=*/true);
    EXPECT_EQ(r.notBuilt, c.notBuilt) << c.proto;
    if (c.connects) {
      EXPECT_EQ(Collect(r.records, 1, isOut).size(), 1u) << c.proto;
    } else if (std::string(c.proto) == "icmp") {
      // The traceroute alone: one task for the server, whether or not raw sockets open.
      EXPECT_TRUE(Eventually([&] { return r.e->NumClients() == 1; })) << c.proto;
    } else {
      EXPECT_EQ(r.e->NumClients(), 0) << c.proto;
    }
  }
}

TEST(Engine, ServersThatRefuseOrAreEmptyPiecesLeaveTheOthersRunning) {
  Server s;
  const int refused = testsupport::FreeLoopbackPort(SOCK_STREAM);
  test::LogCapture logs;
  ClientRun c("tcp", test::Loopback(refused) + ",," + test::Loopback(s.port));
  EXPECT_EQ(Collect(c.records, 1, isOut).size(), 1u);
  std::string text = logs.Text();
  EXPECT_NE(text.find("open: dial tcp: " + test::Loopback(refused)), std::string::npos);
  EXPECT_NE(text.find("open: dial tcp: : "), std::string::npos);
  EXPECT_EQ(c.e->NumClients(), 1);
}

// The descriptors and threads of the process once they have stopped changing.
std::pair<int, int> Settled() {
  std::pair<int, int> last{-1, -1};
  for (int i = 0; i < 100; i++) {
    std::pair<int, int> now{test::OpenFds(), test::Threads()};
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

TEST(Engine, ClientThatVanishesCostsTheServerNothing) {
  Server s;
  auto visit = [&] {
    auto c = DialConn("tcp", test::Loopback(s.port), 2s);
    ASSERT_TRUE(c.ok());
    options o{1000000000, 50000, 50000, false, 0, {}};
    ASSERT_TRUE(c.value()->WriteAll(EncodeOptions(o).value()).ok());
    ack a;
    c.value()->SetReadTimeout(5s);
    ASSERT_TRUE(ackRecv(false, *c.value(), &a).ok());
    ASSERT_TRUE(Eventually([&] { return s.e->NumClients() == 1; }));
  };        // the client leaves without a word
  visit();  // warm-up: whatever the first connection sets up once is in the count
  ASSERT_TRUE(Eventually([&] { return s.e->NumClients() == 0; }));
  const auto [fds, threads] = Settled();
  for (int i = 0; i < 3; i++) visit();
  EXPECT_TRUE(Eventually([&] { return s.e->NumClients() == 0; }));
  EXPECT_TRUE(Eventually([&] { return test::OpenFds() <= fds && test::Threads() <= threads; }))
      << test::OpenFds() << " fds (was " << fds << "), " << test::Threads() << " threads (was "
      << threads << ")";
}

TEST(Engine, CloseEndsEveryTaskOnBothSides) {
  { Server warmUp; }  // what the process starts once (the log writer) is in the count
  const int threads = Settled().second;
  {
    Server s;
    ClientRun tcp("tcp", test::Loopback(s.port), 0, {}, false, 50000, /*trace=*/true);
    ClientRun udp("udp", test::Loopback(s.port));
    ASSERT_EQ(Collect(tcp.records, 1, isOut).size(), 1u);
    ASSERT_EQ(Collect(udp.records, 1, isOut).size(), 1u);
    tcp.e->Close();
    udp.e->Close();
    EXPECT_EQ(tcp.e->NumClients(), 0);
  }
  EXPECT_TRUE(Eventually([&] { return test::Threads() <= threads; }))
      << test::Threads() << " threads (was " << threads << ")";
}

TEST(Engine, TlsVerifiesTheServersCertificate) {
  testsupport::TestCert cert;
  Bounds sb;
  sb.tls = true, sb.tlsCert = cert.cert, sb.tlsKey = cert.key;
  Server s(sb);
  {
    Bounds cb;
    cb.tls = true, cb.tlsCAFile = cert.cert;
    ClientRun c("tcp", test::Loopback(s.port), 0, cb);
    std::vector<Rec> out = Collect(c.records, 1, isOut);
    ASSERT_EQ(out.size(), 1u);
  }
  {
    test::LogCapture logs;
    Bounds cb;
    cb.tls = true;  // the system roots do not know the test's certificate
    ClientRun c("tcp", test::Loopback(s.port), 0, cb);
    ASSERT_TRUE(logs.Wait("open: trying TLS: failure: tcp: " + test::Loopback(s.port)));
    EXPECT_NE(logs.Text().find("failed to verify certificate"), std::string::npos);
    EXPECT_EQ(c.e->NumClients(), 0);  // and no plain connection instead
  }
  {
    // A trusted certificate that names neither the address nor a name the client dialled.
    const int port = testsupport::FreeLoopbackPort(SOCK_STREAM);
    RecordQueue records(100);
    auto other = NewActiveServer("127.0.0.2:" + std::to_string(port), 1, 50000, false, &records,
                                 nullptr, Log(), "[test server] ", sb)
                     .value();
    test::LogCapture logs;
    Bounds cb;
    cb.tls = true, cb.tlsCAFile = cert.cert;
    ClientRun c("tcp", "127.0.0.2:" + std::to_string(port), 0, cb);
    ASSERT_TRUE(logs.Wait("open: trying TLS: failure: tcp: 127.0.0.2:"));
    EXPECT_NE(logs.Text().find("failed to verify certificate: IP address mismatch"),
              std::string::npos);
    EXPECT_EQ(c.e->NumClients(), 0);
    other->Close();
  }
}

}  // namespace
}  // namespace flx::active
