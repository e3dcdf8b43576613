// TCP relay delivery against loopback listeners of the test's, every record read back with the
// relay's TcpRec reader: the source address of each record (after newIP too), a broken
// connection, connections handed over and kept during a hand-over, connect bounds, and a relay
// sender end to end. The tees (raw sockets) in a network namespace of the test's.
#include "proxy/tcp_send.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "netns_util.h"
#include "proxy/sender.h"
#include "proxy/tcprec.h"
#include "proxy_test_util.h"
#include "runtime/format.h"
#include "support/loopback.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

SourceAddr addr(const char* text) { return *SourceAddr::Parse(text); }

// A loopback TCP listener; its accepted connections are read back record by record.
class Peer {
 public:
  explicit Peer(int backlog = 16) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    ln_ = runtime::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ln_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(ln_.get(), backlog) != 0)
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    port_ = runtime::LocalPort(ln_.get());
  }
  int Port() const { return port_; }
  void StopListening() { ln_.reset(); }

  // The next connection (waited for at most 10 s), or -1.
  int Accept() {
    pollfd p{ln_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    int c = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.emplace_back(c);
    return c;
  }
  // Whether another connection waits to be accepted now.
  bool Pending() {
    pollfd p{ln_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // One record from connection c, as the relay's reader takes it (at most 10 s).
  runtime::Result<TcpRec> Read(int c) {
    SocketSource src(c, wake_.get());
    src.StartRecord(10s, 10s);
    TcpRec r;
    if (runtime::Error err = r.Decode(src, MAX_RELAY_DATA)) return err;
    return r;
  }
  // Ends connection c with a reset, so the sender's next writes fail.
  static void Reset(int c) {
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(c, SHUT_RDWR);
  }

 private:
  runtime::OwnedFd ln_, wake_;
  int port_ = 0;
  std::vector<runtime::OwnedFd> conns_;
};

// The "ip:port" of the far end of connection c (the sender's own end).
std::string peerOf(int c) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  ::getpeername(c, reinterpret_cast<sockaddr*>(&ss), &l);
  return runtime::AddrText(reinterpret_cast<sockaddr*>(&ss));
}

class FakeDest final : public Destination {
 public:
  FakeDest(std::string host, int port) : host_(std::move(host)), port_(port) {}
  void Close() override {}
  std::string HTTPConn() const override { return ""; }
  void Kill() override {
    kills++;
    if (exit) (void)exit->TryPush(0);  // the child has ended
  }
  std::pair<std::string, int> UdpEndpoint() const override { return {host_, port_}; }

  std::atomic<int> kills{0};
  std::shared_ptr<ChildExitQueue> exit;

 private:
  std::string host_;
  int port_;
};

// A connection as an earlier process would have handed it over.
class HandedConn final : public handoff::RelayConn {
 public:
  explicit HandedConn(int fd) : fd_(fd) {}
  std::string RemoteAddr() const override { return "handed"; }
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }
  int Fd() const override { return fd_.get(); }

 private:
  runtime::OwnedFd fd_;
};

std::vector<MsgAndDiscard> msgs(std::initializer_list<const char*> data) {
  std::vector<MsgAndDiscard> run;
  for (const char* d : data) run.push_back(MsgAndDiscard{d});
  return run;
}

// Sends one-packet runs until a write fails (at most 1000); the number sent.
int sendUntilError(TcpSend& ts) {
  for (int i = 1; i <= 1000; i++) {
    auto run = msgs({"x"});
    if (ts.send(run)) return i;
  }
  return 0;
}

TEST(TcpSend, EachPacketIsOneRecordWithTheSourceAddress) {
  struct Case {
    const char* name;
    const char* source;
    const char* moved;  // the device's next address (newIP)
    bool registered;    // the device is in the registry's current table
  } cases[] = {
      {"ipv4", "192.0.2.7:2055", "198.51.100.9:6343", true},
      // The longest address text a record may carry (47 bytes).
      {"ipv6", "[2001:db8::7]:9995", "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    metrics::Registry mreg;
    handoff::Registry hreg;
    TestDevice dev(5, 42, "relay");
    if (c.registered) hreg.AddDevice(dev, FailPair{});
    TcpSend ts(quiet, "5:42:0", addr(c.source), &mreg, &hreg);
    EXPECT_EQ(ts.transport(), "UDP-over-TCP");
    EXPECT_TRUE(ts.shouldRetrySameDest());
    EXPECT_FALSE(ts.isConnected());
    EXPECT_EQ(ts.logID(), runtime::Sprintf("5:42:0: %s pending tcp connection", c.source));

    FakeDest dest("127.0.0.1", peer.Port());
    ASSERT_FALSE(ts.connect({}, dev, dest));
    int conn = peer.Accept();
    ASSERT_GE(conn, 0);
    const std::string server = runtime::Sprintf("127.0.0.1:%d", peer.Port());
    EXPECT_TRUE(ts.isConnected());
    EXPECT_EQ(ts.logID(), runtime::Sprintf("5:42:0: %s -> 127.0.0.1 [%s -> %s]", c.source,
                                           peerOf(conn), server));
    // A registered device's connection is recorded for a successor; an unregistered one is
    // only a warning.
    auto cur = hreg.Current("5:42:0");
    EXPECT_EQ(cur.has_value(), c.registered);
    if (cur) {
      EXPECT_NE(cur->sink, nullptr);
      EXPECT_EQ(cur->DestHost, "127.0.0.1");
      EXPECT_EQ(cur->ServerAddr, server);
    }

    // Control flags travel with nothing: the records are the packets alone.
    auto run = msgs({"first", "second", std::string(4096, 'z').c_str()});
    run[0].includeDiscard = true;
    run[0].discard = 3;
    run[0].total = 9;
    run[1].includeMust = true;
    ASSERT_FALSE(ts.send(run));
    ts.newIP(addr(c.moved));
    auto after = msgs({"moved"});
    ASSERT_FALSE(ts.send(after));

    const std::vector<std::pair<std::string, std::string>> want = {
        {c.source, "first"},
        {c.source, "second"},
        {c.source, std::string(4096, 'z')},
        {c.moved, "moved"}};
    for (const auto& [from, data] : want) {
      auto r = peer.Read(conn);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->RecvAddr, from);
      EXPECT_EQ(r->Data, data);
    }
    EXPECT_EQ(ts.logID(), runtime::Sprintf("5:42:0: %s -> 127.0.0.1 [%s -> %s]", c.moved,
                                           peerOf(conn), server));
  }
}

// A delivery for device 5:42 seen at 192.0.2.7:2055, connected to a peer of the test's.
class TcpSendConnected : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ts.connect({}, dev, dest));
    conn = peer.Accept();
    ASSERT_GE(conn, 0);
  }
  Peer peer;
  metrics::Registry mreg;
  handoff::Registry hreg;
  TestDevice dev{5, 42, "relay"};
  TcpSend ts{quiet, "5:42:0", addr("192.0.2.7:2055"), &mreg, &hreg};
  FakeDest dest{"127.0.0.1", peer.Port()};
  int conn = -1;
};

TEST_F(TcpSendConnected, AfterAWriteErrorNothingIsDeliveredAndSendSucceeds) {
  Peer::Reset(conn);
  ASSERT_GT(sendUntilError(ts), 0) << "writes to a reset connection never failed";
  EXPECT_FALSE(ts.isConnected());
  EXPECT_EQ(ts.logID(), "5:42:0: 192.0.2.7:2055 pending tcp connection");
  auto run = msgs({"lost", "lost too"});
  EXPECT_FALSE(ts.send(run)) << "without a connection a send reports success";
  ts.closeSink();  // nothing left to close
  EXPECT_FALSE(ts.isConnected());
}

TEST(TcpSend, AHandedOverConnectionServesTheFirstConnectOnly) {
  Peer old, fresh;
  metrics::Registry mreg;
  handoff::Registry hreg;
  TestDevice dev(5, 42, "relay");
  hreg.AddDevice(dev, FailPair{});
  int client = testsupport::DialLoopback(old.Port());
  ASSERT_GE(client, 0);
  int oldConn = old.Accept();
  ASSERT_GE(oldConn, 0);
  handoff::PerClient handed;
  handed.Cid = 5;
  handed.Did = 42;
  handed.sink = std::make_shared<HandedConn>(client);
  handed.ServerAddr = runtime::Sprintf("127.0.0.1:%d", old.Port());
  hreg.HandOver(dev, handed);

  TcpSend ts(quiet, "5:42:0", addr("192.0.2.7:2055"), &mreg, &hreg);
  FakeDest dest("127.0.0.1", fresh.Port());
  ASSERT_FALSE(ts.connect({}, dev, dest));
  EXPECT_FALSE(fresh.Pending()) << "the handed-over connection is used, none is opened";
  EXPECT_EQ(hreg.TcpDest(dev).first, nullptr) << "handed out once";
  EXPECT_NE(ts.logID().find("-> 127.0.0.1:" + std::to_string(old.Port()) + "]"), std::string::npos)
      << ts.logID();
  auto one = msgs({"one"});
  ASSERT_FALSE(ts.send(one));
  auto r = old.Read(oldConn);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Data, "one");

  // The second connect opens a connection of its own and closes the handed-over one.
  ASSERT_FALSE(ts.connect({}, dev, dest));
  int freshConn = fresh.Accept();
  ASSERT_GE(freshConn, 0);
  auto two = msgs({"two"});
  ASSERT_FALSE(ts.send(two));
  r = fresh.Read(freshConn);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Data, "two");
  EXPECT_EQ(old.Read(oldConn).error().message(), "EOF");
  EXPECT_EQ(hreg.Current("5:42:0")->ServerAddr, runtime::Sprintf("127.0.0.1:%d", fresh.Port()));
}

TEST_F(TcpSendConnected, CloseSenderKeepsTheConnectionOnlyDuringAHandOver) {
  hreg.SetInHandoff(true);
  ts.closeSender();
  EXPECT_TRUE(ts.isConnected());
  auto still = msgs({"still"});
  ASSERT_FALSE(ts.send(still));
  auto r = peer.Read(conn);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Data, "still");

  hreg.SetInHandoff(false);
  ts.closeSender();
  EXPECT_FALSE(ts.isConnected());
  EXPECT_EQ(peer.Read(conn).error().message(), "EOF");
}

TEST(TcpSend, ConnectFailuresAreReturned) {
  metrics::Registry mreg;
  handoff::Registry hreg;
  TestDevice dev(5, 42, "relay");
  {
    Peer gone;
    gone.StopListening();
    TcpSend ts(quiet, "5:42:0", addr("192.0.2.7:2055"), &mreg, &hreg);
    FakeDest dest("127.0.0.1", gone.Port());
    runtime::Error err = ts.connect({}, dev, dest);
    EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();
    EXPECT_FALSE(ts.isConnected());
  }
  {
    // A listener whose queue is full drops the handshake: the connect waits, and a stop request
    // ends it.
    Peer full(0);
    int filler = testsupport::DialLoopback(full.Port());
    ASSERT_GE(filler, 0);
    runtime::OwnedFd hold(filler);
    std::stop_source stop;
    stop.request_stop();
    TcpSend ts(quiet, "5:42:0", addr("192.0.2.7:2055"), &mreg, &hreg);
    FakeDest dest("127.0.0.1", full.Port());
    runtime::Error err = ts.connect(stop.get_token(), dev, dest);
    EXPECT_NE(err.message().find("operation was canceled"), std::string::npos) << err.message();
    EXPECT_FALSE(ts.isConnected());
  }
}

// The launcher as a relay sender sees it: every child is a fake destination on one port.
class FakeLauncher final : public ChildLauncher {
 public:
  explicit FakeLauncher(int port) : port_(port) {}
  runtime::Result<std::shared_ptr<Destination>> StartClient(
      const DeviceInfo&, const std::string& flowType, std::shared_ptr<ShutdownQueue>,
      std::shared_ptr<ChildExitQueue> exit) override {
    std::lock_guard g(mu_);
    flowTypes_.push_back(flowType);
    dest_ = std::make_shared<FakeDest>("127.0.0.1", port_);
    dest_->exit = std::move(exit);
    return std::shared_ptr<Destination>(dest_);
  }
  bool KillAll(const IDable&, int) override { return false; }
  bool CloseAll(const IDable&, int) override { return false; }
  std::vector<std::string> GetAllDevices() override { return {}; }
  std::shared_ptr<FakeDest> Dest() {
    std::lock_guard g(mu_);
    return dest_;
  }
  std::vector<std::string> FlowTypes() {
    std::lock_guard g(mu_);
    return flowTypes_;
  }

 private:
  int port_;
  std::mutex mu_;
  std::shared_ptr<FakeDest> dest_;
  std::vector<std::string> flowTypes_;
};

TEST(RelaySender, PassesEveryPacketOnAsARecordAndKillsAnIdleChild) {
  Peer peer;
  FakeLauncher launcher(peer.Port());
  runtime::ManualClock clock;
  runtime::Random rng{7};
  metrics::Registry mreg;
  handoff::Registry hreg;
  hreg.NoHandoff();
  SenderSettings ss;
  ss.launcher = &launcher;
  ss.clock = &clock;
  ss.rng = &rng;
  ss.registry = &mreg;
  ss.handoff = &hreg;
  ProxySenderFactory factory(quiet, ss);
  ExitQueue exits{10};

  auto dev = std::make_shared<TestDevice>(5, 42, "relay", "netflow.v9");
  SenderArgs a;
  a.addr = addr("192.0.2.7:2055");
  a.id = "192.0.2.7";
  a.sourceKey = a.addr->UdpKey();
  a.device = dev;
  a.isRelay = true;
  hreg.AddDevice(*dev, FailPair{});
  auto made = factory.NewSender(a, exits);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Sender> s = *made;
  auto send = [&](const char* p) {
    std::vector<Packet> run{p};
    s->Send(run);
  };

  send("detect");  // starts the child; not delivered
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(
      eventually([&] { return s->GetClientInfo().find(" -> 127.0.0.1 [") != std::string::npos; }));
  EXPECT_EQ(launcher.FlowTypes(), std::vector<std::string>{"netflow.v9"}) << "the configured type";
  // What queued while the child started is dropped; the running phase counts what it takes.
  auto in = mreg.FindMeter("proxy_MessagesIn.5.UDP-over-TCP.42");
  ASSERT_TRUE(in);
  ASSERT_TRUE(eventually([&] {
    send("w");
    return in->Count() > 0;
  }));
  // Passed through at once: no interval holds them, no control message comes between.
  for (const char* p : {"p1", "p2", "p3"}) send(p);
  int warm = 0;
  for (const char* p : {"p1", "p2", "p3"}) {
    auto r = peer.Read(conn);
    for (; r.ok() && r->Data == "w" && warm < 2000; warm++) r = peer.Read(conn);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->RecvAddr, "192.0.2.7:2055");
    EXPECT_EQ(r->Data, p);
  }
  auto out = mreg.FindMeter("proxy_MessagesOut.5.UDP-over-TCP.42");
  ASSERT_TRUE(out);
  EXPECT_TRUE(eventually([&] { return out->Count() == in->Count(); }));
  EXPECT_EQ(out->Count(), warm + 3) << "one record per packet taken";

  // A day without packets: the child is killed, and its end ends the sender, not failed.
  auto dest = launcher.Dest();
  EXPECT_EQ(dest->kills.load(), 0);
  clock.Advance(24h + 1s);
  auto e = exits.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  EXPECT_GE(dest->kills.load(), 1);
  EXPECT_EQ(peer.Read(conn).error().message(), "EOF") << "the sender closed its connection";
}

// ---- Tees, in a network namespace (raw sockets) ----

// Runs in the namespace: a delivery with one tee to a loopback receiver; a packet delivered, a
// reset connection, a packet after it, then a new connection and closeSender during a hand-over.
std::string teeScenario() {
  std::ostringstream out;
  runtime::OwnedFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int teePort = runtime::LocalPort(rx.get());

  Peer peer;
  metrics::Registry mreg;
  handoff::Registry hreg;
  TestDevice dev(5, 42, "relay");
  TcpSend ts(quiet, "5:42:0", addr("192.0.2.7:2055"), &mreg, &hreg);
  ts.tee({"127.0.0.1:" + std::to_string(teePort)});
  FakeDest dest("127.0.0.1", peer.Port());
  if (ts.connect({}, dev, dest)) return "ERROR connect\n";
  int conn = peer.Accept();
  auto first = msgs({"a"});
  out << "SENT_A " << !ts.send(first) << "\n";
  auto r = peer.Read(conn);
  out << "REC " << (r.ok() ? r->Data : "-") << "\n";
  Peer::Reset(conn);
  out << "FAILED_AFTER " << sendUntilError(ts) << "\n";
  auto after = msgs({"after"});
  out << "AFTER_OK " << !ts.send(after) << "\n";

  if (ts.connect({}, dev, dest)) return "ERROR reconnect\n";
  int conn2 = peer.Accept();
  hreg.SetInHandoff(true);
  ts.closeSender();
  auto held = msgs({"held"});
  out << "HELD_OK " << !ts.send(held) << "\n";
  r = peer.Read(conn2);
  out << "REC " << (r.ok() ? r->Data : "-") << "\n";

  char buf[2048];
  for (int i = 0; i < 2000; i++) {
    pollfd p{rx.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(rx.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    out << "TEE " << ip << ":" << ntohs(from.sin_port) << " " << std::string(buf, size_t(n))
        << "\n";
  }
  return out.str();
}

TEST(TcpSendNetns, TeesGetEveryPacketWithOrWithoutAConnectionUntilClosed) {
  testing::NetnsRun run = testing::RunInNetns(teeScenario);
  if (run.skipped) GTEST_SKIP() << "no network namespace for raw-socket tees: " << run.output;
  ASSERT_TRUE(run.ok) << run.output;
  ASSERT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  std::istringstream in(run.output);
  std::string kind, v;
  std::vector<std::string> recs, tees;
  std::map<std::string, std::string> facts;
  while (in >> kind >> v) {
    if (kind == "REC") {
      recs.push_back(v);
    } else if (kind == "TEE") {
      std::string data;
      in >> data;
      EXPECT_EQ(v, "192.0.2.7:56000") << "a copy leaves as the device";
      tees.push_back(data);
    } else {
      facts[kind] = v;
    }
  }
  EXPECT_EQ(facts["SENT_A"], "1");
  EXPECT_EQ(facts["AFTER_OK"], "1") << "without a connection a send reports success";
  EXPECT_EQ(facts["HELD_OK"], "1");
  EXPECT_EQ(recs, (std::vector<std::string>{"a", "held"})) << run.output;
  const int failedAfter = std::stoi(facts["FAILED_AFTER"]);
  ASSERT_GT(failedAfter, 0) << run.output;
  // Every packet reached the tee, the failed write's and the one after it included; once
  // closeSender ran, none.
  std::vector<std::string> want{"a"};
  want.insert(want.end(), size_t(failedAfter), "x");
  want.push_back("after");
  EXPECT_EQ(tees, want) << run.output;
}

}  // namespace
}  // namespace flx::proxy
