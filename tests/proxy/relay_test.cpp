// TcpRec framing with bounded and hostile input, and the relay and dial-out telemetry sockets on
// loopback: what each forwards, what ends a connection, stalled and idle peers given up, the
// connection bound.
#include "client/raw/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/relay_listen.h"
#include "proxy/tcprec.h"
#include "proxy_test_util.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
runtime::Logger quiet{runtime::Level::Off};

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string rec(const std::string& addr, const std::string& data) {
  return TcpRec{addr, data}.Encoded();
}
std::string rawRec(int32_t addrLen, const std::string& addr, int32_t dataLen,
                   const std::string& data) {
  return std::string("\xDE\xAD\xBE\xEF", 4) + be32(uint32_t(addrLen)) + addr +
         be32(uint32_t(dataLen)) + data;
}
runtime::Error decodeAll(const std::string& bytes, std::vector<TcpRec>* out,
                         int32_t max = MAX_RELAY_DATA) {
  MemorySource src(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  for (int i = 0; i < 100; i++) {
    TcpRec r;
    if (runtime::Error e = r.Decode(src, max)) return e;
    out->push_back(std::move(r));
  }
  return runtime::Error("too many records");
}

TEST(TcpRec, RoundTripAndBounds) {
  const std::string a9 = "1.1.1.1:1", a47(47, '1');
  struct Case {
    std::string bytes;
    size_t records;
    std::string err;  // of the read after the last record
  } cases[] = {
      {"", 0, "EOF"},
      {rec("10.1.1.1:2055", "abc") + rec(a9, "x"), 2, "EOF"},
      {rec(a47, std::string(66560, 'd')), 1, "EOF"},
      {rawRec(8, "1.1.1.1:", 1, "x"), 0,
       "TcpRec.Decode: invalid recvAddr length: 8; expected 9-47"},
      {rawRec(48, std::string(48, '1'), 1, "x"), 0,
       "TcpRec.Decode: invalid recvAddr length: 48; expected 9-47"},
      {rawRec(-1, "", 1, "x"), 0, "TcpRec.Decode: invalid recvAddr length: -1; expected 9-47"},
      {rawRec(9, a9, 0, ""), 0,
       "TcpRec.Decode: Got a specified length of 0 bytes of data; expected > 0 and <= 66560"},
      {rawRec(9, a9, 66561, ""), 0,
       "TcpRec.Decode: Got a specified length of 66561 bytes of data; expected > 0 and <= 66560"},
      {rawRec(9, a9, int32_t(0x80000000u), ""), 0,
       "TcpRec.Decode: Got a specified length of -2147483648 bytes of data; expected > 0 and <= "
       "66560"},
      {"\xDE\xAD", 0, "TcpRec.Decode: Did not get sync-up bytes: unexpected EOF"},
      {"\xDE\xAD\xBE\xEE" + be32(9), 0, "TcpRec.Decode: Did not get sync-up bytes"},
      {rec("10.1.1.1:2055", "abc").substr(0, 6), 0, "unexpected EOF"},
      {rec("10.1.1.1:2055", "abc").substr(0, 8), 0, "unexpected EOF"},   // cut after a length
      {rec("10.1.1.1:2055", "abc").substr(0, 27), 0, "unexpected EOF"},  // cut in the data
      // A huge announced length is refused before anything is allocated for it.
      {rawRec(9, a9, 0x7fffffff, "x"), 0,
       "TcpRec.Decode: Got a specified length of 2147483647 bytes of data; expected > 0 and <= "
       "66560"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<TcpRec> got;
    runtime::Error e = decodeAll(c.bytes, &got);
    EXPECT_EQ(got.size(), c.records);
    EXPECT_EQ(e.message(), c.err);
    // Only a stream that ends between records ends cleanly: the listener tells it by the kind.
    EXPECT_EQ(e.kind() == runtime::ErrorKind::EndOfStream, c.err == "EOF");
  }
  std::vector<TcpRec> got;
  // The end of the stream is the table's case above: here the records are what is checked.
  decodeAll(rec("10.1.1.1:2055", "abc") + rec(a9, "x"), &got).Ignore();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RecvAddr, "10.1.1.1:2055");
  EXPECT_EQ(got[0].Data, "abc");
  EXPECT_EQ(got[1].RecvAddr, a9);
}

TEST(TcpRec, ForwardAddresses) {
  struct Case {
    const char* in;
    const char* out;  // "" when refused
  } cases[] = {
      {"10.1.1.1:2055", "10.1.1.1:20016"},
      {"[2001:db8::1]:2055", "[2001:db8::1]:20016"},
      {"10.1.1.1", ""},        // no port
      {":2055", ""},           // nothing before the colon
      {"flow.example:1", ""},  // names are not looked up
      {"10.1.1.1:2055:7", "10.1.1.1:20016"},
  };
  for (const Case& c : cases) {
    auto a = ForwardAddr(c.in, ":20016");
    EXPECT_EQ(a.ok() ? a->String() : "", c.out) << c.in;
  }
  bool empty = false;
  std::string pad = "  10.2.3.4:99" + std::string(64 - 13, ' ');
  const std::string datagram = pad + "P";  // the result's packet points into it
  auto d = ParseRelayDatagram(datagram, ":20016", &empty);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->from.String(), "10.2.3.4:20016");
  EXPECT_EQ(d->packet, "P");
  ParseRelayDatagram(pad, ":20016", &empty).Ignore();  // only the empty-payload flag is checked
  EXPECT_TRUE(empty);
  EXPECT_FALSE(ParseRelayDatagram(std::string(64, 'x') + "P", ":20016", &empty).ok());
}

TEST(TcpRec, DialoutHeaders) {
  auto hdr = [](uint16_t flags, uint32_t len) {
    uint8_t h[DIALOUT_HEADER_LEN] = {0,
                                     1,
                                     0,
                                     2,
                                     0,
                                     3,
                                     uint8_t(flags >> 8),
                                     uint8_t(flags),
                                     uint8_t(len >> 24),
                                     uint8_t(len >> 16),
                                     uint8_t(len >> 8),
                                     uint8_t(len)};
    return ParseDialoutHeader(h);
  };
  EXPECT_EQ(hdr(0, 0).refusal, DialoutRefusal::NONE);
  EXPECT_EQ(hdr(0, 66560).refusal, DialoutRefusal::NONE);
  EXPECT_EQ(hdr(0, 66561).refusal, DialoutRefusal::TOO_LONG);
  EXPECT_EQ(hdr(1, 10).refusal, DialoutRefusal::FLAGS);
  EXPECT_EQ(hdr(1, 0xffffffff).refusal, DialoutRefusal::TOO_LONG);  // the length is looked at first
}

// ---- The sockets ----

struct Got {
  SourceAddr from;
  Packet data;
  bool isRelay;
};

class Recorder {
 public:
  RelaySink Sink() {
    RelaySink s;
    s.forward = [this](const SourceAddr& f, Packet d, bool r) {
      std::lock_guard g(mu_);
      got_.push_back({f, std::move(d), r});
      cv_.notify_all();
    };
    return s;
  }
  // Waits (bounded) for n packets in all.
  std::vector<Got> Wait(size_t n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

int dial(int port) { return testsupport::DialLoopback(port); }
void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}
// Whether the peer closed the connection (read gives 0 or an error) within a bounded wait.
bool closedByPeer(int fd) {
  char b[256];
  for (int i = 0; i < 100; i++) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 100) > 0) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}
class RelaySockets : public ::testing::Test {
 protected:
  void open(RelayListenOptions o = {}, runtime::Logger& log = quiet) {
    l_ = std::make_unique<RelayListeners>(log, rec_.Sink(), reg_, o);
    ASSERT_TRUE(l_->OpenRelay("127.0.0.1", 0 + udpPort(), tcpPort()).ok());
    ASSERT_TRUE(l_->OpenDialout("127.0.0.1:0", "127.0.0.1:0").ok());
  }
  // Free ports: the relay's UDP port must be given (0 means "no relay sockets").
  int udpPort() { return testsupport::FreeLoopbackPort(SOCK_DGRAM); }
  int tcpPort() { return testsupport::FreeLoopbackPort(SOCK_STREAM); }

  handoff::Registry reg_;
  Recorder rec_;
  std::unique_ptr<RelayListeners> l_;
};

TEST_F(RelaySockets, TcpRecordsForwardedUntilABadOne) {
  open();
  int fd = dial(l_->RelayTcpPort());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> body(4990, 'f');
  auto frame = client::raw::MakeRawPacket(0, body);  // 5000 bytes, length field 4991
  ASSERT_TRUE(frame.ok());
  sendAll(fd, rec("10.1.1.1:2055", "first") +
                  rec("10.1.1.2:9", std::string(frame->begin(), frame->end())) +
                  rec("10.1.1.3:9", std::string(4097, 'x')) + rec("10.1.1.4:9", "never"));
  auto got = rec_.Wait(2);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from.String(), "10.1.1.1:20016");
  EXPECT_EQ(got[0].data, "first");
  EXPECT_FALSE(got[0].isRelay);
  EXPECT_EQ(got[1].data.size(), 5000u);
  EXPECT_TRUE(eventually([&] { return l_->GetStats().badStreams == 1; }));
  EXPECT_EQ(l_->GetStats().records, 2u);
  EXPECT_TRUE(eventually([&] { return reg_.TcpConns() == 0 && l_->ActiveConns() == 0; }));
}

TEST_F(RelaySockets, CleanAndCutClosesStalledAndIdlePeers) {
  RelayListenOptions o;
  o.idleTimeout = 300ms;
  o.recordTimeout = 300ms;
  open(o);
  // A clean close between records is no fault; a close inside a record is.
  int a = dial(l_->RelayTcpPort());
  sendAll(a, rec("10.1.1.1:1", "ok"));
  ASSERT_EQ(rec_.Wait(1).size(), 1u);
  EXPECT_TRUE(eventually([&] { return reg_.TcpConns() == 1; }));
  ::close(a);
  EXPECT_TRUE(eventually([&] { return reg_.TcpConns() == 0; }));
  EXPECT_EQ(l_->GetStats().badStreams, 0u);
  int b = dial(l_->RelayTcpPort());
  sendAll(b, rec("10.1.1.1:1", "cut").substr(0, 10));
  ::close(b);
  EXPECT_TRUE(eventually([&] { return l_->GetStats().badStreams == 1; }));

  // A peer that stops inside a record, and one that never sends, are given up.
  int stalled = dial(l_->RelayTcpPort());
  sendAll(stalled, rec("10.1.1.1:1", "half").substr(0, 12));
  int idle = dial(l_->StTcpPort());
  EXPECT_TRUE(closedByPeer(stalled));
  EXPECT_TRUE(closedByPeer(idle));
  ::close(stalled);
  ::close(idle);
  EXPECT_TRUE(eventually([&] { return l_->ActiveConns() == 0; }));
}

TEST_F(RelaySockets, ConnectionsAreBounded) {
  RelayListenOptions o;
  o.maxConns = 2;
  open(o);
  int a = dial(l_->RelayTcpPort()), b = dial(l_->RelayTcpPort());
  ASSERT_TRUE(eventually([&] { return l_->ActiveConns() == 2; }));
  int c = dial(l_->RelayTcpPort());
  EXPECT_TRUE(closedByPeer(c));
  EXPECT_EQ(l_->GetStats().refusedConns, 1u);
  // The two held connections still work.
  sendAll(a, rec("10.1.1.1:1", "a"));
  sendAll(b, rec("10.1.1.2:1", "b"));
  EXPECT_EQ(rec_.Wait(2).size(), 2u);
  for (int fd : {a, b, c}) ::close(fd);
}

// Peers that connect and close at once, or send a bad record, as often as they like: each line
// of a connection's start and end is logged once a minute with the count, not once a connection.
TEST_F(RelaySockets, ManyShortLivedPeersAreLoggedOnceAMinute) {
  runtime::Logger log(runtime::Level::Info);
  testsupport::LogCapture cap;
  // The listeners log to `log` until they stop: they stop before it ends, however the test ends.
  struct Stop {
    std::unique_ptr<RelayListeners>& l;
    ~Stop() { l.reset(); }
  } stop{l_};
  open({}, log);
  constexpr int N = 60;
  // Each connection is closed by the peer and then by the listener before the next one.
  auto oneConn = [&](int port, const std::string& bytes) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
  };
  for (int i = 0; i < N; i++) {
    oneConn(l_->RelayTcpPort(), "");
    oneConn(l_->RelayTcpPort(), rawRec(8, "1.1.1.1:", 1, "x"));
    oneConn(l_->RelayTcpPort(), rec("flow.example:1", "not an address"));
    oneConn(l_->StTcpPort(), "");
    oneConn(l_->StTcpPort(), std::string(DIALOUT_HEADER_LEN - 2, '\0'));
  }
  EXPECT_TRUE(eventually([&] { return l_->ActiveConns() == 0; }));
  EXPECT_EQ(l_->GetStats().badStreams, uint64_t(3 * N));
  const std::string logs = cap.Text();
  // The first of each; a run slow enough to pass a minute adds one summary line each.
  for (const char* line : {"flxproxy accepted a new tcp connection from",
                           "EOF reading from TCP (source:", "Error reading from TCP (source:",
                           "Invalid fwd IP (source:", "flxproxy-relay accepted a new raw tcp",
                           "Err0r reading raw TCP Header"}) {
    EXPECT_GE(testsupport::CountOf(logs, line), 1u) << line;
    EXPECT_LE(testsupport::CountOf(logs, line), 2u) << line;
  }
}

TEST_F(RelaySockets, RelayDatagrams) {
  open();
  testsupport::UdpSender s(l_->RelayUdpPort());
  auto dgram = [](const std::string& addr, const std::string& p) {
    std::string d = addr + std::string(64 - addr.size(), ' ') + p;
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  ASSERT_TRUE(s.Send(dgram("10.5.5.5:1", "")));             // 64 bytes: no packet
  ASSERT_TRUE(s.Send(dgram("not-an-address", "dropped")));  // a bad address alone is dropped
  ASSERT_TRUE(s.Send(dgram("\t10.5.5.5:1", "P")));          // 65 bytes: one byte of packet
  ASSERT_TRUE(s.Send(dgram("[2001:db8::5]:7", "six")));
  auto got = rec_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from.String(), "10.5.5.5:20016");
  EXPECT_EQ(got[0].data, "P");
  EXPECT_FALSE(got[0].isRelay);
  EXPECT_EQ(got[1].from.String(), "[2001:db8::5]:20016");
  EXPECT_TRUE(eventually([&] { return l_->GetStats().badDatagrams == 2; }));
}

TEST_F(RelaySockets, DialoutTelemetry) {
  open();
  auto header = [](uint16_t flags, uint32_t len) {
    return std::string{0, 1, 0, 1, 0, 1, char(flags >> 8), char(flags)} + be32(len);
  };
  // TCP: a message and an empty one are forwarded as relay frames of type 0 under the sender's
  // address; a header with flags ends the connection.
  int t = dial(l_->StTcpPort());
  sendAll(t, header(0, 5) + "hello" + header(0, 0) + header(1, 3) + "abc");
  auto got = rec_.Wait(2);
  EXPECT_TRUE(closedByPeer(t));
  ASSERT_EQ(got.size(), 2u);
  auto frame = client::raw::MakeRawPacket(0, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(got[0].data, std::string(frame->begin(), frame->end()));
  EXPECT_TRUE(got[0].isRelay);
  EXPECT_EQ(got[0].from.IPText(), "127.0.0.1");
  EXPECT_EQ(got[1].data.size(), 10u);
  ::close(t);
  // Too long a message ends its connection before anything is read for it.
  int t2 = dial(l_->StTcpPort());
  sendAll(t2, header(0, 66561));
  EXPECT_TRUE(closedByPeer(t2));
  ::close(t2);

  // UDP: each datagram becomes one frame, 10 bytes longer.
  testsupport::UdpSender s(l_->StUdpPort());
  ASSERT_TRUE(s.Send({'t', 'e', 'l', 'e'}));
  got = rec_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].data.size(), 14u);
  EXPECT_TRUE(client::raw::IsRawPacket(
      std::span(reinterpret_cast<const uint8_t*>(got[2].data.data()), got[2].data.size())));
  EXPECT_TRUE(got[2].isRelay);
  EXPECT_EQ(l_->GetStats().badStreams, 2u);
}

// A dial-out datagram is read whole up to the UDP maximum (a Junos message of many interfaces is
// well over 4096 bytes); one longer than the socket reads is dropped and counted, and the next
// one still goes through.
TEST_F(RelaySockets, DialoutDatagramsUpToTheUdpMaximum) {
  open();
  testsupport::UdpSender s(l_->StUdpPort());
  for (size_t n : {size_t(4097), size_t(60000), MAX_DIALOUT_DATAGRAM - 28}) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = uint8_t(i * 7);
    ASSERT_TRUE(s.Send(d)) << n;
  }
  auto got = rec_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    const size_t n = i == 0 ? 4097 : i == 1 ? 60000 : MAX_DIALOUT_DATAGRAM - 28;
    ASSERT_EQ(got[i].data.size(), n + 10) << i;
    EXPECT_TRUE(client::raw::IsRawPacket(
        std::span(reinterpret_cast<const uint8_t*>(got[i].data.data()), got[i].data.size())));
    EXPECT_EQ(uint8_t(got[i].data.back()), uint8_t((n - 1) * 7)) << i;
  }
  EXPECT_EQ(l_->GetStats().cutDatagrams, 0u);

  l_.reset();
  RelayListenOptions o;
  o.stDatagramMax = 4096;
  metrics::Registry mreg;
  o.registry = &mreg;
  o.metricsId = "1:p:2";  // the proxy's id
  open(o);
  testsupport::UdpSender small(l_->StUdpPort());
  ASSERT_TRUE(small.Send(std::vector<uint8_t>(5000, 'c')));
  ASSERT_TRUE(small.Send(std::vector<uint8_t>(100, 'k')));
  got = rec_.Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].data.size(), 110u);
  EXPECT_EQ(l_->GetStats().cutDatagrams, 1u);
  EXPECT_EQ(l_->GetStats().datagrams, 1u);
  // On the proxy's meters, named for it.
  auto cut = mreg.FindMeter("proxy_StUdpTruncatedDrops.1.p.2");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Count(), 1);
  // A relay datagram over its 4096 bytes is counted apart.
  testsupport::UdpSender relay(l_->RelayUdpPort());
  ASSERT_TRUE(relay.Send(std::vector<uint8_t>(5000, 'r')));
  EXPECT_TRUE(eventually([&] {
    auto m = mreg.FindMeter("proxy_RelayUdpTruncatedDrops.1.p.2");
    return m && m->Count() == 1;
  }));
  EXPECT_EQ(cut->Count(), 1);
  l_.reset();  // before the registry it counts in
}

TEST_F(RelaySockets, CloseEndsOpenConnections) {
  open();
  int a = dial(l_->RelayTcpPort()), b = dial(l_->StTcpPort());
  ASSERT_TRUE(eventually([&] { return l_->ActiveConns() == 2; }));
  l_->Close();
  EXPECT_EQ(l_->ActiveConns(), 0u);
  EXPECT_TRUE(closedByPeer(a));
  EXPECT_TRUE(closedByPeer(b));
  ::close(a);
  ::close(b);
  EXPECT_EQ(reg_.TcpConns(), 0u);
}

}  // namespace
}  // namespace flx::proxy
