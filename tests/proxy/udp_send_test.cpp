// UDP delivery to a child on loopback: what cannot reach the child (a child down, a failed
// write) is counted, datagrams and flows; runs arrive as the datagrams they hold, in their order,
// however the delivery groups them into messages; runs sent from several threads at once arrive
// whole.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "control/control.h"
#include "netns_util.h"
#include "proxy/typed_send.h"
#include "runtime/reuse.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

runtime::Logger quiet{runtime::Level::Off};
const testing::TestDevice device(7, 42, "edge", "netflow.v9");

// A child as the delivery sees it: an address, and whether it is up.
class FakeChild final : public Destination {
 public:
  explicit FakeChild(int port) : port_(port) {}
  void Close() override {}
  std::string HTTPConn() const override { return ""; }
  void Kill() override {}
  std::pair<std::string, int> UdpEndpoint() const override { return {"127.0.0.1", port_}; }
  bool Up() const override { return up.load(); }
  std::atomic<bool> up{true};

 private:
  int port_;
};

// A bound loopback UDP socket that reads what arrives.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int big = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    port_ = runtime::LocalPort(fd_.get());
  }
  int Port() const { return port_; }
  // The datagrams that arrive until none has for 200 ms (bounded in count).
  std::vector<std::string> Drain(size_t most = 100000) {
    std::vector<std::string> got;
    char buf[70000];
    while (got.size() < most) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, size_t(n));
    }
    return got;
  }
  uint32_t KernelDrops() const {
    uint32_t d = 0;
    (void)runtime::SocketDrops(fd_.get(), &d);
    return d;
  }

 private:
  runtime::OwnedFd fd_;
  int port_ = 0;
};

MsgAndDiscard msg(const std::string& text, uint64_t flows, bool discard = false,
                  bool must = false) {
  MsgAndDiscard m;
  m.data = Packet(text.begin(), text.end());
  m.flows = flows;
  m.includeDiscard = discard;
  m.includeMust = must;
  return m;
}

struct Meters {
  metrics::Registry reg;
  UndeliveredMeters m{std::make_shared<metrics::DeferredMeter>("d", &reg),
                      std::make_shared<metrics::DeferredMeter>("f", &reg)};
  int64_t Datagrams() const { return m.datagrams->Count(); }
  int64_t Flows() const { return m.flows->Count(); }
};

// A loopback UDP port nobody listens on (a receiver's, closed again).
int ClosedPort() {
  Receiver gone;
  return gone.Port();
}

TEST(UdpSendTest, WhileTheChildIsDownEveryDatagramAndFlowIsCountedAndNothingIsWritten) {
  Receiver rx;
  FakeChild child(rx.Port());
  Meters meters;
  UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
  ASSERT_TRUE(u.countUndelivered(meters.m));
  ASSERT_FALSE(u.connect({}, device, child));

  // Up: a plain packet opening an interval (discard message + packet) and a must-send (three).
  std::vector<MsgAndDiscard> run = {msg("packet-one", 5, true), msg("template", 1, false, true)};
  ASSERT_FALSE(u.send(run));
  EXPECT_EQ(rx.Drain().size(), 5u);
  EXPECT_EQ(meters.Datagrams(), 0);

  // Down: the same run is written nowhere and counted whole.
  child.up = false;
  run = {msg("packet-one", 5, true), msg("template", 1, false, true), msg("packet-two", 7)};
  ASSERT_FALSE(u.send(run));
  EXPECT_EQ(meters.Datagrams(), 6);
  EXPECT_EQ(meters.Flows(), 13);
  EXPECT_EQ(u.Written(), 5u);

  // Back: delivered again, the counts stay.
  child.up = true;
  run = {msg("packet-three", 2)};
  ASSERT_FALSE(u.send(run));
  auto got = rx.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "packet-three");
  EXPECT_EQ(meters.Datagrams(), 6);
  EXPECT_EQ(meters.Flows(), 13);
}

TEST(UdpSendTest, WritesThatFailAreCountedSoSentEqualsWrittenPlusUndelivered) {
  // A port nobody listens on: the kernel refuses a datagram after each ICMP error.
  FakeChild child(ClosedPort());
  Meters meters;
  UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
  ASSERT_TRUE(u.countUndelivered(meters.m));
  ASSERT_FALSE(u.connect({}, device, child));
  uint64_t sent = 0, flows = 0;
  for (int i = 0; i < 200 && meters.Datagrams() == 0; i++) {
    std::vector<MsgAndDiscard> run = {msg("one", 3), msg("two", 4)};
    ASSERT_FALSE(u.send(run));
    sent += 2;
    flows += 7;
  }
  ASSERT_GT(meters.Datagrams(), 0) << "no write failed";
  EXPECT_EQ(u.Written() + uint64_t(meters.Datagrams()), sent);
  EXPECT_GT(meters.Flows(), 0);
  EXPECT_LE(uint64_t(meters.Flows()), flows);
}

// A packet of exactly `len` bytes that names itself.
std::string sized(const std::string& name, size_t len) {
  std::string p = name + ":";
  p.resize(len, char('a' + name.size() % 26));
  return p;
}
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// A relay frame of `payload` bytes (the five marker bytes and the length before them).
std::string relayFrame(size_t payload) {
  std::string f = {'\x88', '\x89', '\x90', '\x91', '\x92'};
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(char((payload >> shift) & 0xff));
  for (size_t i = 0; i < payload; i++) f.push_back(char(i % 251));
  return f;
}

TEST(UdpSendTest, EveryRunArrivesAsItsDatagramsInTheirOrder) {
  // Runs of datagrams of one length and of mixed lengths: the delivery may hand the kernel
  // several datagrams of one length as one message; the child must read the very datagrams of
  // the run, in its order, whatever their lengths and however many there are.
  struct Case {
    const char* name;
    std::vector<MsgAndDiscard> run;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // The name is the literal itself: a case outlives the call that made it.
  auto packets = [](const char* tag, std::vector<size_t> lens) {
    Case c{tag, {}, {}};
    for (size_t i = 0; i < lens.size(); i++) {
      std::string p = sized(tag + std::to_string(i), lens[i]);
      c.run.push_back(msg(p, 1));
      c.want.push_back(p);
    }
    return c;
  };
  cases.push_back(
      packets("more of one length than one message takes", std::vector<size_t>(150, 600)));
  cases.push_back(
      packets("more bytes of one length than one message takes", std::vector<size_t>(60, 1400)));
  cases.push_back(packets("a shorter one, then longer ones again", {500, 500, 300, 500, 500}));
  cases.push_back(packets("shorter ones between and after", {500, 300, 500, 300, 300, 299}));
  cases.push_back(packets("growing", {100, 200, 300, 300, 400}));
  cases.push_back(packets("one", {1200}));
  {
    const std::string a = sized("a", 600), b = sized("b", 600), t = sized("t", 600),
                      c = sized("c", 600);
    Case k{"the discarded-flows message first, a must-send between its shard messages", {}, {}};
    k.run = {msg(a, 3, true), msg(b, 3), msg(t, 1, false, true), msg(c, 3)};
    k.run[0].discard = 40;
    k.run[0].total = 100;
    k.want = {
        text(control::DiscardedFlowMsg(40, 100, 0)), a, b, text(control::ShardIncludeMsg(1)), t,
        text(control::ShardIncludeMsg(0)),           c};
    cases.push_back(std::move(k));
  }
  {
    const std::string a = sized("a", 4096), frame = relayFrame(10000), b = sized("b", 4096);
    Case k{"a relay frame in pieces between packets of the pieces' length", {}, {}};
    k.run = {msg(a, 1), msg(frame, 1), msg(b, 1)};
    k.want = {a, frame.substr(0, 4096), frame.substr(4096, 4096), frame.substr(8192), b};
    cases.push_back(std::move(k));
  }

  Receiver rx;
  FakeChild child(rx.Port());
  Meters meters;
  UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
  ASSERT_TRUE(u.countUndelivered(meters.m));
  ASSERT_FALSE(u.connect({}, device, child));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t written = u.Written();
    ASSERT_FALSE(u.send(c.run));
    auto got = rx.Drain(c.want.size() + 10);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], c.want[i]) << "datagram " << i << " of " << got.size();
    EXPECT_EQ(u.Written() - written, c.want.size());
  }
  EXPECT_EQ(meters.Datagrams(), 0);
  EXPECT_EQ(rx.KernelDrops(), 0u);
}

TEST(UdpSendTest, AfterARefusedDatagramTheRestOfItsRunIsStillWritten) {
  // A port nobody listens on: each datagram that arrives there leaves an error on the socket,
  // which refuses the next write. Runs of one length (which may go as one message): a refusal
  // loses the datagram it fell on, counted with its packet's flows, and the others of the run
  // are still written.
  FakeChild child(ClosedPort());
  Meters meters;
  UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
  ASSERT_TRUE(u.countUndelivered(meters.m));
  ASSERT_FALSE(u.connect({}, device, child));
  constexpr int RUNS = 50, PER_RUN = 4, FLOWS = 3;
  int refusedRuns = 0;
  for (int r = 0; r < RUNS; r++) {
    std::vector<MsgAndDiscard> run;
    for (int k = 0; k < PER_RUN; k++)
      run.push_back(msg(sized("r" + std::to_string(r) + "k" + std::to_string(k), 300), FLOWS));
    const uint64_t written = u.Written();
    const int64_t lost = meters.Datagrams();
    ASSERT_FALSE(u.send(run));
    const uint64_t w = u.Written() - written;
    const auto l = uint64_t(meters.Datagrams() - lost);
    EXPECT_EQ(w + l, uint64_t(PER_RUN)) << "run " << r;
    if (l > 0) {
      refusedRuns++;
      EXPECT_GT(w, 0u) << "run " << r << ": nothing of it written after a refusal";
    }
  }
  EXPECT_GT(refusedRuns, 0) << "no write was refused";
  EXPECT_EQ(meters.Flows(), meters.Datagrams() * FLOWS);
}

TEST(UdpSendTest, WhereThePathCannotCutAMessageDatagramsGoOneByOne) {
  // A loopback with a 1500-byte MTU (in a namespace of the test's own): datagrams of 2000 bytes
  // go in fragments, and a message of several of them cannot be cut by the kernel. Each still
  // arrives whole, none is counted as undelivered, and later runs go too.
  testing::NetnsRun r = testing::RunInNetns([]() -> std::string {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = 1500;
    const bool mtu = ::ioctl(s, SIOCSIFMTU, &ifr) == 0;
    ::close(s);
    if (!mtu) return "ERROR cannot set the loopback's MTU";
    Receiver rx;
    FakeChild child(rx.Port());
    Meters meters;
    UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
    u.countUndelivered(meters.m);
    if (u.connect({}, device, child)) return "ERROR connect";
    std::string out;
    for (int pass = 0; pass < 2; pass++) {
      std::vector<std::string> want;
      std::vector<MsgAndDiscard> run;
      for (size_t len : {2000, 2000, 2000, 1000, 1000}) {
        want.push_back(sized("p" + std::to_string(pass) + "-" + std::to_string(want.size()), len));
        run.push_back(msg(want.back(), 2));
      }
      if (u.send(run)) return "ERROR send";
      auto got = rx.Drain(20);
      if (got != want)
        out += "ERROR pass " + std::to_string(pass) + ": " + std::to_string(got.size()) +
               " datagrams arrived, or not as sent; ";
    }
    if (u.Written() != 10) out += "ERROR written " + std::to_string(u.Written()) + "; ";
    if (meters.Datagrams() != 0) out += "ERROR undelivered " + std::to_string(meters.Datagrams());
    return out.empty() ? "ok" : out;
  });
  if (r.skipped) GTEST_SKIP() << "no network namespace: " << r.output;
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "ok");
}

TEST(UdpSendTest, RunsSentFromSeveralThreadsArriveWhole) {
  Receiver rx;
  FakeChild child(rx.Port());
  UdpSend u(quiet, "7:42:0", *SourceAddr::Parse("127.0.0.2:9000"));
  ASSERT_FALSE(u.connect({}, device, child));
  constexpr int THREADS = 4, RUNS = 400, PER_RUN = 10;
  std::map<std::string, int> sent;
  for (int t = 0; t < THREADS; t++)
    for (int r = 0; r < RUNS; r++)
      for (int k = 0; k < PER_RUN; k++)
        sent["t" + std::to_string(t) + "r" + std::to_string(r) + "k" + std::to_string(k) +
             std::string(size_t(40 + 37 * k), char('a' + t))] = 1;
  std::vector<std::string> got;
  std::thread reader([&] { got = rx.Drain(); });
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; t++)
    senders.emplace_back([&, t] {
      for (int r = 0; r < RUNS; r++) {
        // Runs of different lengths, so that the datagram lists grow and shrink between them.
        std::vector<MsgAndDiscard> run;
        for (int k = 0; k < PER_RUN - (r % 3) * 3; k++)
          run.push_back(msg("t" + std::to_string(t) + "r" + std::to_string(r) + "k" +
                                std::to_string(k) + std::string(size_t(40 + 37 * k), char('a' + t)),
                            1));
        EXPECT_FALSE(u.send(run));
      }
    });
  for (auto& s : senders) s.join();
  reader.join();
  std::map<std::string, int> arrived;
  for (const auto& g : got) {
    EXPECT_TRUE(sent.count(g)) << "a datagram that was never sent: " << g.substr(0, 40);
    arrived[g]++;
  }
  for (const auto& [g, n] : arrived) EXPECT_EQ(n, 1) << g.substr(0, 40);
  EXPECT_EQ(got.size() + rx.KernelDrops(), u.Written());
}

}  // namespace
}  // namespace flx::proxy
