// UDP delivery to a child on loopback: what cannot reach the child (a child down, a failed
// write) is counted, datagrams and flows, and runs sent from several threads at once arrive
// whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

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
  int closedPort = 0;
  {
    Receiver gone;
    closedPort = gone.Port();
  }
  FakeChild child(closedPort);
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
