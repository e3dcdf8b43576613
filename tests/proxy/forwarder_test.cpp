// The forwarder with a lookup double and recording senders: keying, one lookup per new source,
// packets queued behind a lookup, failed sources, aliases, HTTP keys and credentials, ends.
#include "proxy/forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "metrics/client_metrics.h"
#include "proxy_test_util.h"
#include "recording_sender.h"
#include "test_device.h"

namespace flx::proxy {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeLookup;
using testing::RecordingFactory;
using testing::TestDevice;

runtime::Logger quiet{runtime::Level::Off};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Init(&quiet, "1:p:2", false);
    m_ = metrics::NewProxyMetrics("1:p:2", &mreg_);
  }
  std::unique_ptr<Forwarder> make(size_t udpQueue = 100000, bool open = true) {
    if (open) registry_.NoHandoff();
    ForwarderOptions o;
    o.lookup = &lookup_;
    o.senders = &senders_;
    o.registry = &registry_;
    o.clock = &clock_;
    o.metricsRegistry = &mreg_;
    o.udpQueue = udpQueue;
    o.queueBytes = queueBytes_;
    return std::make_unique<Forwarder>(quiet, m_, o);
  }
  static SourceAddr addr(const char* s) { return *SourceAddr::Parse(s); }
  // A meter of the forwarder's own, by its whole name (every part of it named, the proxy id
  // last, as in "proxy_Lookups.1.p.2"); -1 when there is none.
  int64_t meterCount(const std::string& name) const {
    auto m = mreg_.FindMeter(name);
    return m ? m->Count() : -1;
  }
  static std::shared_ptr<const DeviceInfo> dev(int64_t id, std::string name = "edge") {
    return std::make_shared<TestDevice>(7, id, std::move(name), "netflow.v9");
  }

  runtime::ManualClock clock_;
  handoff::Registry registry_;
  metrics::Registry mreg_;
  std::shared_ptr<metrics::ProxyMetrics> m_;
  FakeLookup lookup_;
  RecordingFactory senders_;
  uint64_t queueBytes_ = QUEUE_BYTES;
};

TEST_F(ForwarderTest, OneLookupPerSourceAndQueuedPacketsFollow) {
  lookup_.Add("127.0.0.2", dev(42));
  auto f = make();
  lookup_.Hold(true);
  f->Forward(addr("127.0.0.2:1000"), "first", true);
  ASSERT_TRUE(eventually([&] { return lookup_.Waiting() == 1; }));
  // More datagrams while the lookup is in flight wait behind it.
  for (int i = 0; i < 5; i++) f->Forward(addr("127.0.0.2:1000"), "more" + std::to_string(i), true);
  ASSERT_TRUE(eventually([&] { return f->Lookups().waiting == 5; }));
  lookup_.Hold(false);
  ASSERT_TRUE(eventually([&] {
    auto m = senders_.Made();
    return m.size() == 1 && m[0]->Got().size() == 6;
  }));
  auto got = senders_.Made()[0]->Got();
  EXPECT_EQ(got.front(), "first");
  EXPECT_EQ(got.back(), "more4");
  EXPECT_EQ(lookup_.Calls("127.0.0.2"), 1);
  EXPECT_EQ(senders_.Made()[0]->Args().id, "127.0.0.2");
  // Later datagrams go straight to the sender.
  f->Forward(addr("127.0.0.2:2000"), "later", true);
  ASSERT_TRUE(eventually([&] { return senders_.Made()[0]->Got().size() == 7; }));
  EXPECT_EQ(lookup_.Calls("127.0.0.2"), 1);
  EXPECT_EQ(m_->Goods->Count(), 6);  // five behind the lookup and the later one
  EXPECT_EQ(m_->Unknown->Count(), 1);
  EXPECT_EQ(m_->Clients->Count(), 1);
  EXPECT_EQ(registry_.Devices(), 1u);
  f->CloseSenders();
  EXPECT_EQ(registry_.Devices(), 0u);
}

TEST_F(ForwarderTest, FailedSourceIsDroppedUntilPruned) {
  auto f = make();
  lookup_.Hold(true);
  f->Forward(addr("127.0.0.9:5"), "a", true);
  ASSERT_TRUE(eventually([&] { return lookup_.Waiting() == 1; }));
  f->Forward(addr("127.0.0.9:5"), "b", true);
  ASSERT_TRUE(eventually([&] { return f->Lookups().waiting == 1; }));
  lookup_.Hold(false);
  ASSERT_TRUE(eventually([&] { return m_->Fails->Count() == 1; }));  // the queued one
  for (int i = 0; i < 3; i++) f->Forward(addr("127.0.0.9:6"), "c", true);
  ASSERT_TRUE(eventually([&] { return m_->Fails->Count() == 4; }));
  EXPECT_EQ(lookup_.Calls("127.0.0.9"), 1);
  auto fails = f->GetCurrentFails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].rfind("* Fail: 127.0.0.9:5. Added ", 0), 0u) << fails[0];
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(31min);
  ASSERT_TRUE(eventually([&] { return f->GetCurrentFails().empty(); }));
  f->Forward(addr("127.0.0.9:5"), "again", true);
  ASSERT_TRUE(eventually([&] { return lookup_.Calls("127.0.0.9") == 2; }));
  f->CloseSenders();
}

TEST_F(ForwarderTest, AliasesAndKinds) {
  auto d = dev(42);
  lookup_.Add("127.0.0.2", d);
  lookup_.Add("127.0.0.3", d);
  lookup_.Add("42", d);
  auto f = make();
  f->Forward(addr("127.0.0.2:1"), "x", true);
  ASSERT_TRUE(eventually([&] { return senders_.Made().size() == 1; }));
  f->Forward(addr("127.0.0.3:1"), "y", true);
  ASSERT_TRUE(eventually([&] { return senders_.Made()[0]->Got().size() == 2; }));
  EXPECT_EQ(senders_.Made().size(), 1u);
  EXPECT_EQ(senders_.Made()[0]->Sources(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(f->GetCurrentClients().size(), 1u);
  // The same device posting over HTTP gets a sender of its own.
  f->ForwardHTTP("7:edge:42", "body", true, "", "", "application/flx");
  ASSERT_TRUE(eventually([&] { return senders_.Made().size() == 2; }));
  EXPECT_TRUE(senders_.Made()[1]->IsHTTP());
  EXPECT_EQ(f->GetCurrentClients().size(), 2u);
  // The end of the datagram sender removes it with its alias: the next datagram is new.
  senders_.Made()[0]->End(false);
  ASSERT_TRUE(eventually([&] { return f->GetCurrentClients().size() == 1; }));
  f->Forward(addr("127.0.0.3:1"), "z", true);
  ASSERT_TRUE(eventually([&] { return senders_.Made().size() == 3; }));
  EXPECT_EQ(lookup_.Calls("127.0.0.3"), 2);
  EXPECT_TRUE(f->GetCurrentFails().empty());
  f->CloseSenders();
}

TEST_F(ForwarderTest, HttpKeysAndCredentials) {
  struct Case {
    std::string key, lookedUp;
  } cases[] = {
      {"7:edge:42", "42"},
      {"43", "43"},
      {"44:edge", "44"},
      {"7:edge:45:extra", "45:extra"},
  };
  auto f = make();
  for (const auto& c : cases) {
    f->ForwardHTTP(c.key, "b", true, "", "", "");
    ASSERT_TRUE(eventually([&] { return lookup_.Calls(c.lookedUp) == 1; })) << c.key;
  }
  // The same key with other credentials is another source, looked up with them; one credential
  // alone is none (the key alone, which failed above: dropped without a lookup).
  lookup_.Add("42", dev(42));
  f->ForwardHTTP("7:edge:42", "b", true, "a@x", "t1", "");
  ASSERT_TRUE(eventually([&] { return senders_.Made().size() == 1; }));
  f->ForwardHTTP("7:edge:42", "b", true, "a@x", "t2", "");
  ASSERT_TRUE(eventually([&] { return lookup_.Calls("42") == 3; }));
  f->ForwardHTTP("7:edge:42", "b", true, "a@x", "", "");
  ASSERT_TRUE(eventually([&] { return m_->Fails->Count() == 1; }));
  EXPECT_EQ(lookup_.Calls("42"), 3);
  auto creds = lookup_.Creds();
  EXPECT_EQ(creds[creds.size() - 2], std::make_pair(std::string("a@x"), std::string("t1")));
  EXPECT_EQ(creds[creds.size() - 1], std::make_pair(std::string("a@x"), std::string("t2")));
  // The second credential pair found the same device: an alias of its HTTP sender.
  ASSERT_TRUE(eventually([&] { return senders_.Made()[0]->Got().size() == 2; }));
  EXPECT_EQ(senders_.Made().size(), 1u);
  EXPECT_EQ(senders_.Made()[0]->Args().id, "7:edge:42a@x<t1");
  f->CloseSenders();
}

TEST_F(ForwarderTest, FailedEndsAndMissingSenders) {
  lookup_.Add("127.0.0.2", dev(42));
  lookup_.Add("127.0.0.4", dev(44));
  auto f = make();
  f->Forward(addr("127.0.0.2:1"), "x", true);
  ASSERT_TRUE(eventually([&] { return senders_.Made().size() == 1; }));
  senders_.Made()[0]->End(true);
  ASSERT_TRUE(eventually([&] { return f->GetCurrentFails().size() == 1; }));
  EXPECT_EQ(f->GetCurrentFails()[0].rfind("* Fail: 127.0.0.2. Added", 0), 0u);
  // An end report without a sender still fails its source.
  f->Exits().Push(Exit{"9:ghost:9a@x<secret", "Hghost", true});
  ASSERT_TRUE(eventually([&] { return f->GetCurrentFails().size() == 2; }));
  for (const auto& l : f->GetCurrentFails()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  // A sender that cannot be made fails the source.
  senders_.Refuse(true);
  f->Forward(addr("127.0.0.4:1"), "x", true);
  ASSERT_TRUE(eventually([&] { return f->GetCurrentFails().size() == 3; }));
  // One that ends before the forwarder has recorded it (its end reported while its first
  // datagram is still being handed to it) is removed all the same, and stopping does not wait
  // for it.
  senders_.Refuse(false);
  senders_.EndAtOnce(true);
  senders_.Gate().Close("early");
  lookup_.Add("127.0.0.5", dev(45));
  f->Forward(addr("127.0.0.5:1"), "early", true);
  ASSERT_TRUE(eventually([&] { return senders_.Gate().Held() == 1; }));
  senders_.Gate().Open();
  ASSERT_TRUE(eventually([&] { return f->GetCurrentFails().size() == 4; }));
  EXPECT_TRUE(eventually([&] { return f->Senders() == 0; })) << "the ended sender stays";
  f->CloseSenders();
}

TEST_F(ForwarderTest, HeldDispatchDropsBeyondTheQueue) {
  lookup_.Add("127.0.0.2", dev(42));
  auto f = make(/*udpQueue=*/10, /*open=*/false);
  for (int i = 0; i < 13; i++) f->Forward(addr("127.0.0.2:1"), "p", true);
  EXPECT_EQ(f->DroppedUdp(), 3);
  EXPECT_EQ(m_->DroppedUdp->Count(), 3);
  EXPECT_EQ(meterCount("proxy_FwdDrops.1.p.2"), 3);
  registry_.NoHandoff();
  ASSERT_TRUE(eventually([&] {
    auto m = senders_.Made();
    return m.size() == 1 && m[0]->Got().size() == 10;
  }));
  f->CloseSenders();
}

// The queues that hold posts are bounded in bytes: past the bound a post is refused and counted,
// in the HTTP queue (while the dispatch is held) and in the lookup queue (while a lookup is slow).
TEST_F(ForwarderTest, PostsPastTheQueueBytesAreRefusedAndCounted) {
  queueBytes_ = 100;
  const std::string body(60, 'b');
  {
    auto f = make(100000, /*open=*/false);
    EXPECT_TRUE(f->ForwardHTTP("7:edge:42", body, true, "", "", ""));
    EXPECT_FALSE(f->ForwardHTTP("7:edge:42", body, true, "", "", ""));
    EXPECT_EQ(m_->DroppedHttp->Count(), 1);
    EXPECT_EQ(meterCount("proxy_HttpDrops.1.p.2"), 1);
    EXPECT_TRUE(f->ForwardHTTP("7:edge:42", "small", true, "", "", ""));
    registry_.NoHandoff();
    ASSERT_TRUE(eventually([&] { return lookup_.Calls("42") == 1; }));
    f->CloseSenders();
  }
  lookup_.Add("43", dev(43));
  auto f = make();
  lookup_.Hold(true);
  ASSERT_TRUE(f->ForwardHTTP("7:edge:43", body, true, "", "", ""));
  ASSERT_TRUE(eventually([&] { return lookup_.Waiting() == 1; }));
  ASSERT_TRUE(f->ForwardHTTP("7:edge:43", body, true, "", "", ""));
  ASSERT_TRUE(eventually([&] { return f->Lookups().waiting == 1; }));
  ASSERT_TRUE(
      f->ForwardHTTP("7:edge:43", body, true, "", "", ""));  // past the lookup queue's bytes
  ASSERT_TRUE(eventually([&] { return m_->DroppedUnk->Count() == 1; }));
  EXPECT_EQ(meterCount("proxy_UnknownDrops.1.p.2"), 1);
  lookup_.Hold(false);
  ASSERT_TRUE(eventually([&] {
    auto m = senders_.Made();
    return m.size() == 1 && m[0]->Got().size() == 2;
  }));
  EXPECT_EQ(f->UnknownsCh().Bytes(), 0u);
  f->CloseSenders();
}

TEST_F(ForwarderTest, ManySourcesInterleaved) {
  // Runs handed over per sender keep each source's order.
  for (int s = 0; s < 20; s++) lookup_.Add("127.0.1." + std::to_string(s), dev(100 + s));
  auto f = make();
  std::vector<UdpReq> batch;
  // Each source's first datagram makes its sender, and reaches it first (with those held behind
  // its lookup); the later rounds come once every sender is there. (A datagram that missed the
  // sender just before it was entered, still on its way to the lookup task, could be overtaken
  // by a later one: FirstDatagramsArriveFirst holds the later ones behind the lookups.)
  for (int s = 0; s < 20; s++)
    f->Forward(*SourceAddr::Parse("127.0.1." + std::to_string(s) + ":9"), "0", true);
  ASSERT_TRUE(eventually([&] { return f->GetCurrentClients().size() == 20; }));
  for (int round = 1; round < 50; round++) {
    for (int s = 0; s < 20; s++) {
      auto a = SourceAddr::Parse("127.0.1." + std::to_string(s) + ":9");
      batch.push_back(UdpReq{*a, std::to_string(round)});
    }
    f->ForwardMany(batch, true);
  }
  ASSERT_TRUE(eventually([&] {
    auto m = senders_.Made();
    if (m.size() != 20) return false;
    for (auto& s : m)
      if (s->Got().size() != 50) return false;
    return true;
  }));
  for (auto& s : senders_.Made()) {
    auto got = s->Got();
    for (int i = 0; i < 50; i++) EXPECT_EQ(got[i], std::to_string(i));
  }
  f->CloseSenders();
}

TEST_F(ForwarderTest, FirstDatagramsArriveFirst) {
  // A new source's first datagram, and those that came behind its lookup, reach its sender in
  // order before any later one can find the sender: here every source's first datagram is held
  // in its sender's Send while the later ones are forwarded, and must still come first.
  constexpr int SOURCES = 6, ROUNDS = 30;
  for (int s = 0; s < SOURCES; s++) lookup_.Add("127.0.2." + std::to_string(s), dev(200 + s));
  senders_.Gate().Close("0");
  auto f = make();
  auto from = [](int s) { return *SourceAddr::Parse("127.0.2." + std::to_string(s) + ":9"); };
  for (int s = 0; s < SOURCES; s++) f->Forward(from(s), "0", true);
  // The first of them is in its sender's hands (the others are looked up meanwhile).
  ASSERT_TRUE(eventually([&] { return senders_.Gate().Held() >= 1; }));
  std::vector<UdpReq> batch;
  for (int round = 1; round < ROUNDS; round++) {
    for (int s = 0; s < SOURCES; s++) batch.push_back(UdpReq{from(s), std::to_string(round)});
    f->ForwardMany(batch, true);
  }
  // Every later datagram has gone somewhere: held behind its source's lookup, or (were a sender
  // found before its first datagram reached it) handed to the sender.
  auto placed = [&] {
    int64_t n = f->Lookups().waiting;
    for (auto& s : senders_.Made())
      for (const auto& p : s->Got()) n += p != "0";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return placed() == SOURCES * (ROUNDS - 1); }))
      << placed() << " of " << SOURCES * (ROUNDS - 1);
  senders_.Gate().Open();
  ASSERT_TRUE(eventually([&] {
    auto m = senders_.Made();
    if (m.size() != size_t(SOURCES)) return false;
    for (auto& s : m)
      if (s->Got().size() != size_t(ROUNDS)) return false;
    return true;
  }));
  std::vector<Packet> inOrder;
  for (int i = 0; i < ROUNDS; i++) inOrder.push_back(std::to_string(i));
  for (auto& s : senders_.Made()) {
    auto got = s->Got();
    EXPECT_EQ(got.front(), "0") << s->Args().id << ": the first datagram first";
    EXPECT_EQ(got, inOrder) << s->Args().id;
  }
  f->CloseSenders();
}

}  // namespace
}  // namespace flx::proxy
