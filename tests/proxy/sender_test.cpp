// The per-device sender with the real launcher and a stub child: detection, launch, the
// limiter's budget with must-send packets, the control messages the child receives, and the
// ways a sender ends (a posting device's too, when its child takes no posts).
#include "proxy/sender.h"

#include <gtest/gtest.h>

#include "../snmp/log_capture.h"
#include "child_test_util.h"
#include "control/control.h"
#include "proxy/failer.h"
#include "proxy/http_send.h"
#include "proxy_test_util.h"
#include "support/loopback.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing::flowsets;
using testing::eventually;
using testing::Hex;
using testing::StubDir;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

Packet pkt(const Bytes& b) { return Packet(b.begin(), b.end()); }

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testsupport::FreeLoopbackPorts(8);  // even: four child port pairs reserved
    LauncherOptions lo;
    lo.clock = &clock_;
    launcher_ = std::make_unique<Launcher>(quiet, "127.0.0.1", base_, lo);
    registry_.Init(&quiet, "1:p:2", false);
    registry_.NoHandoff();
    settings_.launcher = launcher_.get();
    settings_.clock = &clock_;
    settings_.registry = &mreg_;
    settings_.handoff = &registry_;
    settings_.rng = &rng_;
    settings_.limiterDrain = runtime::Duration(0);  // the manual clock stands: taken at once
  }
  // A datagram device's sender; `wrap`, when given, makes the delivery around its UDP delivery,
  // and `env` is added to the stub child's environment.
  std::shared_ptr<ProxySender> make(
      std::shared_ptr<TestDevice> d,
      std::function<std::unique_ptr<TypedSend>(std::unique_ptr<UdpSend>)> wrap = {},
      std::vector<std::string> env = {}) {
    d->command = stub_.Command(std::move(env));
    SenderArgs a;
    a.addr = SourceAddr::Parse("127.0.0.2:9000");
    a.id = "127.0.0.2";
    a.sourceKey = a.addr->UdpKey();
    a.device = d;
    FailPair fp;
    registry_.AddDevice(*d, fp);
    auto udp = std::make_unique<UdpSend>(quiet, "5:42:0", *a.addr);
    std::unique_ptr<TypedSend> ts = wrap ? wrap(std::move(udp)) : std::move(udp);
    return std::make_shared<ProxySender>(quiet, a, exits_, settings_, std::move(ts));
  }
  // A posting device's sender (no source address), its posts tried without pauses.
  std::shared_ptr<ProxySender> makeHttp(std::shared_ptr<TestDevice> d, runtime::Logger& log) {
    d->command = stub_.Command();
    SenderArgs a;
    a.id = GetClientIDExternal(*d, 0);
    a.sourceKey = a.id;
    a.device = d;
    a.maxHttpOutstanding = 10;
    FailPair fp;
    registry_.AddDevice(*d, fp);
    HttpSendOptions o;
    o.registry = &mreg_;
    o.handoff = &registry_;
    auto tr = std::make_shared<client::transmit::Transport>();
    tr->retryPauseFirst = runtime::Duration(0);  // tries back to back
    o.transport = tr;
    return std::make_shared<ProxySender>(log, a, exits_, settings_,
                                         std::make_unique<HttpSend>(log, a.id, 10, false, o));
  }
  void send(ProxySender& s, Packet p) {
    std::vector<Packet> run{std::move(p)};
    s.Send(run);
  }

  runtime::ManualClock clock_;
  runtime::Random rng_{7};
  StubDir stub_;
  int base_ = 0;
  std::unique_ptr<Launcher> launcher_;
  handoff::Registry registry_;
  metrics::Registry mreg_;
  SenderSettings settings_;
  ExitQueue exits_{10};
};

TEST_F(SenderTest, BudgetMustsAndControlMessages) {
  auto d = std::make_shared<TestDevice>(5, 42, "edge", "netflow.v9");
  d->maxFps = 2;  // 30 flows per 15-s interval
  auto s = make(d);
  Bytes tmpl = header(9, 1);
  templateSet(tmpl, 0, 256, 5);  // one 20-byte record per flow
  send(*s, pkt(tmpl));           // detection; not delivered
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(
      eventually([&] { return s->GetClientInfo().find(" -> 127.0.0.1") != std::string::npos; }));
  EXPECT_EQ(registry_.Current("5:42:0")->FlowType, "netflow.v9");
  send(*s, pkt(tmpl));
  for (int i = 0; i < 40; i++) {
    Bytes data = header(9, 1);
    dataSet(data, 256, 24);  // one flow
    data.push_back(uint8_t(i));
    send(*s, pkt(data));
  }
  ASSERT_TRUE(eventually([&] {
    return mreg_.Get("proxy_MessagesIn.5.UDP.42") &&
           s->GetClientInfo().find("In1:") != std::string::npos;
  }));
  // The interval ends, and its kept packets are replayed over the next one.
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() >= 1; }));  // the limiter task waits
  std::this_thread::sleep_for(50ms);
  clock_.Advance(15s);
  for (int i = 0; i < 40 && stub_.Datagrams(base_).size() < 33; i++) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return stub_.Datagrams(base_).size() == 33; }))
      << stub_.Datagrams(base_).size();
  auto got = stub_.Datagrams(base_);
  // The must first, between the interval's counts for shard 1 and the shard-include for 0.
  auto dm = control::DiscardedFlowMsg(10, 40, 1);
  EXPECT_EQ(got[0], Hex(std::string(dm.begin(), dm.end())));
  EXPECT_EQ(got[1], Hex(std::string(tmpl.begin(), tmpl.end())));
  auto inc0 = control::ShardIncludeMsg(0);
  EXPECT_EQ(got[2], Hex(std::string(inc0.begin(), inc0.end())));
  for (size_t i = 3; i < got.size(); i++) EXPECT_EQ(got[i].size(), size_t(2 * (20 + 24 + 1)));

  // The child exits for good (code 50): the sender ends, not failed, its meters gone.
  stub_.Exit(base_, 50);
  auto e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  EXPECT_EQ(e->Id, "127.0.0.2");
  EXPECT_EQ(mreg_.Get("proxy_MessagesIn.5.UDP.42"), nullptr);
}

// A UDP delivery that counts the runs it is handed (each a wake-up of the child) and the
// messages in them.
class CountingSend final : public TypedSend {
 public:
  explicit CountingSend(std::unique_ptr<UdpSend> in) : in_(std::move(in)) {}
  void closeSender() override { in_->closeSender(); }
  void closeShard(int n) override { in_->closeShard(n); }
  void closeSink() override { in_->closeSink(); }
  runtime::Error connect(std::stop_token st, const DeviceInfo& d, Destination& dest) override {
    return in_->connect(st, d, dest);
  }
  bool isConnected() const override { return in_->isConnected(); }
  std::string logID() const override { return in_->logID(); }
  void newIP(const SourceAddr& a) override { in_->newIP(a); }
  runtime::Error send(std::vector<MsgAndDiscard>& run) override {
    if (!run.empty()) {
      runs_++;
      messages_ += run.size();
    }
    return in_->send(run);
  }
  bool shouldRetrySameDest() const override { return in_->shouldRetrySameDest(); }
  void tee(const std::vector<std::string>& destinations) override { in_->tee(destinations); }
  std::string transport() const override { return in_->transport(); }
  bool isHTTP() const override { return in_->isHTTP(); }
  bool countUndelivered(UndeliveredMeters m) override { return in_->countUndelivered(m); }
  bool sendsWithoutWaiting() const override { return in_->sendsWithoutWaiting(); }

  std::atomic<size_t> runs_{0}, messages_{0};

 private:
  std::unique_ptr<UdpSend> in_;
};

// A device fed all the time, through its sender and limiter to its child: its limiter runs for
// every packet the sender queues (input taken at once here), and the child is still handed a run
// only once a replay step, four an interval, every packet delivered. A count of runs on a manual
// clock: handed a run for every input taken, the child would get twenty an interval.
TEST_F(SenderTest, AFedDevicesChildGetsARunAReplayStep) {
  settings_.samplingInterval = 1s;
  auto d = std::make_shared<TestDevice>(5, 42, "edge", "netflow.v9");
  d->maxFps = 100000;  // nothing discarded
  CountingSend* counting = nullptr;
  auto s = make(d, [&](std::unique_ptr<UdpSend> udp) {
    auto c = std::make_unique<CountingSend>(std::move(udp));
    counting = c.get();
    return c;
  });
  Bytes tmpl = header(9, 1);
  templateSet(tmpl, 0, 256, 5);
  send(*s, pkt(tmpl));  // detection; not delivered
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(
      eventually([&] { return s->GetClientInfo().find(" -> 127.0.0.1") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() >= 1; }));  // the limiter task waits
  send(*s, pkt(tmpl));
  // Five 1-s intervals in steps of 50 ms, two or three one-flow datagrams a step (45 a second).
  auto flowsIn = [&] {
    auto m = mreg_.Get("proxy_FlowsIn.5.UDP.42");
    return m ? std::dynamic_pointer_cast<metrics::Meter>(m)->Count() : int64_t(-1);
  };
  constexpr int SECONDS = 5;
  int64_t data = 0;
  for (int step = 0; step < SECONDS * 20; step++) {
    for (int k = 0; k < (step % 4 == 0 ? 3 : 2); k++) {
      Bytes b = header(9, 1);
      dataSet(b, 256, 24);
      b.push_back(uint8_t(data++));
      send(*s, pkt(b));
    }
    ASSERT_TRUE(eventually([&] { return flowsIn() >= data; })) << step << ": " << flowsIn();
    clock_.Advance(50ms);
  }
  // The last interval's replay: the limiter is due at every quarter of the interval.
  const size_t want = size_t(data) + 1;  // the template too
  for (int i = 0; i < 12 && counting->messages_.load() < want; i++) {
    clock_.Advance(250ms);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return counting->messages_.load() == want; }))
      << counting->messages_.load() << " of " << want;
  ASSERT_TRUE(eventually([&] { return stub_.Datagrams(base_).size() >= want; }));
  EXPECT_LE(counting->runs_.load(), size_t(4 * SECONDS + 2)) << "runs of " << want << " packets";
  EXPECT_GE(counting->runs_.load(), size_t(4 * SECONDS - 4));
  // The child exits for good: the sender ends before it is gone (its child's thread reports to
  // it until then).
  stub_.Exit(base_, 50);
  auto e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
}

TEST_F(SenderTest, DetectionFailures) {
  // Ten packets nobody can recognise for an auto-detected device: failed.
  auto d = std::make_shared<TestDevice>(5, 43, "auto", "auto");
  auto s = make(d);
  for (int i = 0; i < 10; i++) send(*s, Packet("\x00\x00\x00\x07\x01", 5));
  auto e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Fail);
  EXPECT_EQ(stub_.Starts(base_), 0u);
  // A shutdown request while still detecting: failed.
  auto d2 = std::make_shared<TestDevice>(5, 44, "quiet", "auto");
  auto s2 = make(d2);
  s2->Close();
  s2->Close();  // one request queued, both return
  e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Fail);
}

// The packet the type is detected on and those queued while the child starts are not
// delivered: they are counted, packets and flows, on the device's status line.
TEST_F(SenderTest, PacketsTakenAtStartUpAreCounted) {
  auto d = std::make_shared<TestDevice>(5, 46, "edge", "netflow.v5");
  auto s = make(d);
  // Four v5 datagrams of 1, 2, 3 and 4 flows in one run: the first is detected on, the other
  // three wait in the sender's queue while the child starts.
  std::vector<Packet> run;
  for (char n = 1; n <= 4; n++)
    run.push_back(Packet(std::string("\x00\x05\x00", 3) + n + std::string(2, '\0')));
  s->Send(run);
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(eventually([&] { return s->GetClientInfo().find(" -> ") != std::string::npos; }));
  EXPECT_NE(s->GetClientInfo().find(". Start-up drops: 4 packets, 10 flows"), std::string::npos)
      << s->GetClientInfo();
  auto flows = mreg_.FindMeter("proxy_FlowsStartDropped.5.UDP.46");
  ASSERT_TRUE(flows);
  EXPECT_EQ(flows->Count(), 10);
  s->Close();
  auto e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  // Kept when the sender ends: the device's next sender counts on from it.
  flows = mreg_.FindMeter("proxy_FlowsStartDropped.5.UDP.46");
  ASSERT_TRUE(flows);
  EXPECT_EQ(flows->Count(), 10);

  // Detection that never succeeds: every packet it took is counted (their flows are unknown).
  auto d2 = std::make_shared<TestDevice>(5, 47, "auto", "auto");
  auto s2 = make(d2);
  for (int i = 0; i < 9; i++) send(*s2, Packet("\x00\x00\x00\x07\x01", 5));
  ASSERT_TRUE(eventually([&] {
    return s2->GetClientInfo().find(". Start-up drops: 9 packets, 0 flows") != std::string::npos;
  })) << s2->GetClientInfo();
}

// A v5 datagram of n flows (a header as far as the count).
Packet v5(char n) { return Packet(std::string("\x00\x05\x00", 3) + n + std::string(2, '\0')); }

// What reaches a closing sender (its input closed while its child drains) or reaches it once it
// has ended is dropped and counted, packets and flows, on the device's meters. Those outlive the
// sender: the device's next sender (after a settings change, say) shows them with its own.
TEST_F(SenderTest, AClosingSendersDropsAreCountedInFlowsAndOutliveIt) {
  auto d = std::make_shared<TestDevice>(5, 48, "edge", "netflow.v5");
  // A child that runs on after SIGTERM: the sender closes until the stop wait runs out.
  auto s = make(d, {}, {"STUB_ON_TERM=ignore"});
  send(*s, v5(1));  // detected on, not delivered
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(eventually([&] { return s->GetClientInfo().find(" -> ") != std::string::npos; }));
  s->Close();
  // The limiter has released what it held (nothing) and the child is told to stop: the
  // sender's input is closed.
  ASSERT_TRUE(eventually([&] { return stub_.Lines(base_, ".signals").size() == 1; }));
  std::vector<Packet> run{v5(2), v5(3), v5(4)};
  s->Send(run);
  EXPECT_NE(s->GetClientInfo().find(". Dropped: 3 packets, 9 flows. Start-up drops: 1 packets, "
                                    "1 flows"),
            std::string::npos)
      << s->GetClientInfo();
  std::optional<Exit> e;
  for (int i = 0; i < 100 && !e; i++) {
    clock_.Advance(CHILD_STOP_WAIT);  // the child is killed, and the sender ends
    e = exits_.PopFor(50ms);
  }
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  // Until the forwarder forgets the sender, packets still reach it: counted too.
  send(*s, v5(5));
  EXPECT_EQ(mreg_.FindMeter("proxy_MessagesIn.5.UDP.48"), nullptr) << "its own meters go";
  auto count = [&](const std::string& name) {
    auto m = mreg_.FindMeter(name + ".5.UDP.48");
    return m ? m->Count() : int64_t(-1);
  };
  EXPECT_EQ(count("proxy_MessagesDropped"), 4);
  EXPECT_EQ(count("proxy_FlowsDropped"), 14);
  EXPECT_EQ(count("proxy_FlowsStartDropped"), 1);

  // The device's next sender, its child on the next port pair.
  auto s2 = make(d);
  send(*s2, v5(6));
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_ + 2) == 1; }));
  ASSERT_TRUE(eventually([&] { return s2->GetClientInfo().find(" -> ") != std::string::npos; }));
  EXPECT_NE(s2->GetClientInfo().find(". Dropped: 4 packets, 14 flows. Start-up drops: 2 packets, "
                                     "7 flows"),
            std::string::npos)
      << s2->GetClientInfo();
  s2->Close();
  e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
}

TEST_F(SenderTest, CloseDrainsAndKillsTheChild) {
  auto d = std::make_shared<TestDevice>(5, 45, "edge", "netflow.v5");
  auto s = make(d);
  send(*s, Packet("\x00\x05\x00\x01\x00\x00", 6));
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(eventually([&] { return s->GetClientInfo().find(" -> ") != std::string::npos; }));
  for (int i = 0; i < 5; i++) send(*s, Packet("\x00\x05\x00\x01\x00\x01", 6));
  auto out = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get("proxy_MessagesOut.5.UDP.45"));
  ASSERT_TRUE(out);
  // The limiter takes packets in order: once it has counted the invalid one sent last, it has
  // decided on the five, which it holds until the interval ends.
  send(*s, Packet("\x00\x05\x00\x00", 4));
  ASSERT_TRUE(eventually([&] {
    auto m = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get("proxy_MessagesInvalid.5.UDP.45"));
    return m && m->Count() == 1;
  }));
  auto flowsIn = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get("proxy_FlowsIn.5.UDP.45"));
  ASSERT_TRUE(flowsIn);
  EXPECT_EQ(flowsIn->Count(), 5);
  EXPECT_EQ(out->Count(), 0) << "held until the interval ends";
  s->Close();  // the limiter releases what it holds at once, then the child is killed
  auto e = exits_.PopFor(10s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  EXPECT_EQ(out->Count(), 5);  // delivered before the kill (the child may not read them all)
  EXPECT_TRUE(launcher_->GetAllDevices().empty());
}

TEST_F(SenderTest, ClosingStopsTheChildWithSigtermAndLetsItDrain) {
  // A closing sender's child gets SIGTERM and the launcher's stop wait to send what it holds;
  // SIGKILL comes only after that wait. "hold": a child that reads what it was sent only when
  // told to stop; "ignore": one that does not end on SIGTERM.
  struct Case {
    const char* onTerm;
    bool drains;
  };
  for (const Case c : {Case{"hold", true}, Case{"ignore", false}}) {
    SCOPED_TRACE(c.onTerm);
    snmptest::LogCapture capture;
    runtime::Logger log{runtime::Level::Info};
    StubDir stub;
    const int base = testsupport::FreeLoopbackPorts(2);
    LauncherOptions lo;
    lo.clock = &clock_;
    Launcher launcher(log, "127.0.0.1", base, lo);
    settings_.launcher = &launcher;
    auto d = std::make_shared<TestDevice>(5, 47, "edge", "netflow.v5");
    d->command = stub.Command({std::string("STUB_ON_TERM=") + c.onTerm});
    SenderArgs a;
    a.addr = SourceAddr::Parse("127.0.0.2:9000");
    a.id = "127.0.0.2";
    a.sourceKey = a.addr->UdpKey();
    a.device = d;
    FailPair fp;
    registry_.AddDevice(*d, fp);
    auto s = std::make_shared<ProxySender>(log, a, exits_, settings_,
                                           std::make_unique<UdpSend>(log, "5:47:0", *a.addr));
    send(*s, Packet("\x00\x05\x00\x01\x00\x00", 6));
    ASSERT_TRUE(eventually([&] { return stub.Starts(base) == 1; }));
    ASSERT_TRUE(eventually([&] { return s->GetClientInfo().find(" -> ") != std::string::npos; }));
    for (int i = 0; i < 5; i++) send(*s, Packet("\x00\x05\x00\x01\x00\x01", 6));
    auto out = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get("proxy_MessagesOut.5.UDP.47"));
    ASSERT_TRUE(out);
    auto in = std::dynamic_pointer_cast<metrics::Meter>(mreg_.Get("proxy_MessagesIn.5.UDP.47"));
    ASSERT_TRUE(in);
    ASSERT_TRUE(eventually([&] { return in->Count() == 5; }));  // held by the limiter
    s->Close();  // the limiter releases its five, they are sent, then the child is stopped
    ASSERT_TRUE(eventually([&] { return stub.Lines(base, ".signals").size() == 1; }));
    EXPECT_EQ(out->Count(), 5);
    std::optional<Exit> e;
    if (c.drains) {
      e = exits_.PopFor(10s);  // the clock stands still: the stop wait cannot have run out
      ASSERT_TRUE(e);
      auto got = stub.Datagrams(base);  // the five, and the interval's counts before them
      EXPECT_EQ(std::count(got.begin(), got.end(), Hex(std::string("\x00\x05\x00\x01\x00\x01", 6))),
                5)
          << "the child drained what it held";
    } else {
      // The clock stands still: the child, SIGTERMed, runs on until the stop wait is over.
      int pid = std::atoi(stub.Lines(base, ".starts").at(0).c_str());
      EXPECT_EQ(::kill(pid, 0), 0) << "killed before its stop wait ran out";
      for (int i = 0; i < 100 && !e; i++) {
        clock_.Advance(CHILD_STOP_WAIT);
        e = exits_.PopFor(50ms);
      }
      ASSERT_TRUE(e);
    }
    EXPECT_FALSE(e->Fail);
    EXPECT_TRUE(launcher.GetAllDevices().empty());
    EXPECT_EQ(stub.Starts(base), 1u) << "a stopped child is not started again";
    std::string text = capture.Text();
    EXPECT_NE(text.find("Stopping agent 5:47:0: SIGTERM, then at most 35s to drain"),
              std::string::npos)
        << text;
    if (c.drains) {
      EXPECT_NE(text.find("]: ExitStatus 0"), std::string::npos) << text;
      EXPECT_EQ(text.find("]: signal 9"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Agent 5:47:0 did not end within 35s of SIGTERM; killing it"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("]: signal 9"), std::string::npos) << text;
    }
    s.reset();
    settings_.launcher = launcher_.get();
  }
}

TEST_F(SenderTest, PostingDeviceWhoseChildTakesNoPostsEnds) {
  // The stub child listens for datagrams only: every post to its "/flx" is refused, the post
  // worker gives up, and the sender shuts down, kills the child and ends (not failed).
  snmptest::LogCapture capture;
  runtime::Logger log{runtime::Level::Info};
  auto d = std::make_shared<TestDevice>(5, 46, "poster", "");
  auto s = makeHttp(d, log);
  EXPECT_TRUE(s->IsHTTP());
  send(*s, Packet(R"({"detect":1})"));  // a posting source is mvflow; not delivered
  ASSERT_TRUE(eventually([&] { return stub_.Starts(base_) == 1; }));
  ASSERT_TRUE(eventually([&] {
    return s->GetClientInfo().find("* 5:poster:46 -> http://127.0.0.1:" + std::to_string(base_)) ==
           0;
  })) << s->GetClientInfo();
  EXPECT_NE(s->GetClientInfo().find("Sources: (agent/other)"), std::string::npos);
  EXPECT_EQ(registry_.Current("5:46:0")->FlowType, "mvflow");
  auto argv = stub_.Lines(base_, ".argv");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-type=mvflow"), argv.end());
  for (int i = 0; i < 5; i++) send(*s, Packet("{\"n\":" + std::to_string(i) + "}"));
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() >= 1; }));  // the limiter task waits
  std::optional<Exit> e;
  for (int i = 0; i < 400 && !e; i++) {
    clock_.Advance(1s);
    e = exits_.PopFor(25ms);
  }
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Fail);
  EXPECT_EQ(e->Id, "5:poster:46");
  EXPECT_EQ(mreg_.Get("proxy_MessagesIn.5.HTTP/mvflow.46"), nullptr);
  EXPECT_TRUE(launcher_->GetAllDevices().empty()) << "the child is killed";
  std::string text = capture.Text();
  EXPECT_NE(text.find("Multiple errors posting to http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("ts.send error in Sender.forward for 5:poster:46 -> http://127.0.0.1:"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace flx::proxy
