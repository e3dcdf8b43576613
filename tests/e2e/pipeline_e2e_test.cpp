// The client pipeline through the real flxclient binary, black box against the stand-in: a batch
// every dump interval while idle at a high device flow rate, a discarded-flows message closing a
// batch and rescaling the sample rates after it, a stuck flow server making the client drop
// posts (counted, logged once) without stopping it, and SIGTERM under load posting every queued
// record. No timing is asserted: counts, and that things happen within generous bounded waits.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adaptor_e2e_harness.h"
#include "control/control.h"
#include "encode.h"
#include "runtime/asan.h"
#include "support/loopback.h"

namespace {

using namespace flx::e2e;

constexpr int64_t HIGH_RATE = 1000000;  // the device's max_flow_rate

using flx::testsupport::UdpSender;

// `n` NetFlow v5 flows in one datagram, the flows [first, first + n) of the generator.
std::vector<uint8_t> v5Datagram(flx::flowgen::Encoder& enc, uint64_t first, size_t n) {
  std::vector<uint8_t> d;
  EXPECT_EQ(enc.Build(d, first, n, false, 1000), n);
  return d;
}

// A work directory, the stand-in with a device of HIGH_RATE and one client of the flow type.
struct Rig {
  WorkDir dir;
  std::optional<StandIn> api;
  std::optional<FlowClient> client;
  Rig(const std::string& name, const std::string& type, const std::vector<std::string>& flags,
      std::vector<std::string> standinFlags = {})
      : dir("flx_pipe_" + name) {
    if (dir.path.empty()) return;
    api.emplace(dir.path, StandInSetup{.maxFlowRate = HIGH_RATE, .extra = std::move(standinFlags)});
    if (api->Ok()) client.emplace(*api, dir.path, type, flags, false);
  }
  // Empty when everything runs; else what went wrong.
  std::string Problem() const {
    if (dir.path.empty()) return "no work directory";
    if (!api->Ok()) return "stand-in: " + Slurp(dir.path / "standin.log");
    if (!client->Ready()) return "client: " + client->Log();
    return "";
  }
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Idle at a device rate of a million flows a second: a post every dump interval, each a small
// empty batch (packed and unpacked), and SIGTERM ends the client at once.
TEST(PipelineE2E, IdleClientPostsSmallBatchEveryInterval) {
  Rig rig("idle", "v5", {"-dump=200"});
  ASSERT_EQ(rig.Problem(), "");
  StandIn& api = *rig.api;
  FlowClient& client = *rig.client;
  ASSERT_NE(client.Log().find("Max FPS 1000000"), std::string::npos) << client.Log();

  const size_t want = 10;
  std::vector<Json> posts = api.WaitFlowPosts(want, 30s);
  ASSERT_GE(posts.size(), want) << client.Log();
  for (const Json& p : posts) {
    EXPECT_EQ(p["status"], 200) << p.dump();
    EXPECT_EQ(p["records"], 0) << p.dump();
    EXPECT_LE(p["batch_bytes"].get<uint64_t>(), 64u) << p.dump();
  }
  EXPECT_EQ(client.Stop(10s), 0) << client.Log();
}

// A discarded-flows message from this host changes the factor for the records after it without
// closing the open batch (the dump interval is a minute, so the stop posts it): the records
// before it keep the factor in force so far, those after it leave with their sample rate times
// total / (total - discarded), truncated, in the same post.
TEST(PipelineE2E, DiscardedFlowsMessageRescalesTheRecordsAfterIt) {
  Rig rig("dfm", "v5", {"-dump=60000"});
  ASSERT_EQ(rig.Problem(), "");
  StandIn& api = *rig.api;
  FlowClient& client = *rig.client;

  flx::flowgen::Encoder enc(flx::flowgen::Protocol::V5, 1, 7, 1700000000);
  UdpSender tx(client.Port());
  const size_t n = 10;
  // Each datagram is read before the next is sent, which keeps the three apart in the client's
  // queues; the last one is read before the stop, which drops what the socket still holds.
  ASSERT_TRUE(tx.Send(v5Datagram(enc, 0, n)));
  ASSERT_TRUE(flx::testsupport::WaitUdpRead(client.Port()));
  ASSERT_TRUE(tx.Send(flx::control::DiscardedFlowMsg(1, 4, 0)));
  ASSERT_TRUE(flx::testsupport::WaitUdpRead(client.Port()));
  ASSERT_TRUE(tx.Send(v5Datagram(enc, n, n)));
  ASSERT_TRUE(flx::testsupport::WaitUdpRead(client.Port()));

  EXPECT_EQ(api.FlowPosts().size(), 0u) << "the message closed a batch: " << client.Log();
  EXPECT_EQ(client.Stop(), 0) << client.Log();

  std::vector<std::vector<Json>> batches = api.Batches();
  ASSERT_EQ(batches.size(), 1u) << client.Log();
  ASSERT_EQ(batches[0].size(), 2 * n);
  for (size_t i = 0; i < n; i++) {
    const Json& before = batches[0][i];
    const Json& after = batches[0][n + i];
    EXPECT_TRUE(before["sampleAdj"].get<bool>());
    EXPECT_TRUE(after["sampleAdj"].get<bool>());
    uint64_t rate = before["sampleRate"].get<uint64_t>();
    EXPECT_EQ(rate % 100, 0u) << "the x100 of every non-mvflow record";
    EXPECT_EQ(after["sampleRate"].get<uint64_t>(),
              static_cast<uint64_t>(static_cast<double>(rate) * (4.0 / 3.0)));
  }
}

// A flow server that answers its first posts only after seconds: posts pile up behind it, the
// client drops what its queues cannot hold (logged once, however many), keeps running, and the
// records sent once the server answers again reach it.
TEST(PipelineE2E, StuckFlowServerDropsPostsAndRecovers) {
  Rig rig("stuck", "v5", {"-dump=20", "-num_http_send=1"}, {"-delay=flx=4000:3"});
  ASSERT_EQ(rig.Problem(), "");
  StandIn& api = *rig.api;
  FlowClient& client = *rig.client;

  auto dropped = [&] {
    std::string log = client.Log();
    return countOf(log, "Dropping flow for ") + countOf(log, "Dropping packer flow: Q at ");
  };
  for (int i = 0; i < 600 && dropped() == 0 && client.Running(); i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(dropped(), 1u) << "no post was dropped behind the stuck server\n" << client.Log();
  ASSERT_TRUE(client.Running()) << client.Log();

  // Once the delayed posts are answered the queue drains; then new records get through. On a
  // loaded machine the queue may still be full when the first records come (their batch is
  // dropped and counted, as any post behind a full queue): they are sent again, a few times.
  ASSERT_GE(api.WaitFlowPosts(50, 60s).size(), 50u) << client.Log();
  flx::flowgen::Encoder enc(flx::flowgen::Protocol::V5, 1, 11, 1700000000);
  UdpSender tx(client.Port());
  size_t got = 0;
  for (int round = 0; round < 6 && got < 5; round++) {
    ASSERT_TRUE(tx.Send(v5Datagram(enc, 5 * round, 5)));
    got = api.WaitRecords(5, 10s).size();
  }
  EXPECT_GE(got, 5u) << client.Log();
  EXPECT_EQ(client.Stop(), 0) << client.Log();
  EXPECT_LE(countOf(client.Log(), "Dropping flow for "), 1u)
      << "the sender's drop line is written once, however many posts it drops";
}

// SIGTERM after a burst, with the dump interval a minute so that the tail of the burst still
// waits in the open batch: the client ends with code 0 and the flow server has every flow the
// generator sent.
TEST(PipelineE2E, SigtermUnderLoadPostsEveryQueuedRecord) {
  // Under the address sanitizer the client and the stand-in post the 200 000 records more slowly
  // than the stop bound of a test run waits (15 s): the bound gives up on what is still queued.
  if (FLX_ASAN)
    GTEST_SKIP() << "posting 200 000 records takes longer than the 15 s stop bound "
                    "at the address sanitizer's speed";
  Rig rig("term", "v9", {"-dump=60000"});
  ASSERT_EQ(rig.Problem(), "");
  StandIn& api = *rig.api;
  FlowClient& client = *rig.client;

  Program gen({FLX_FLOWGEN_BIN, "-dst=127.0.0.1:" + std::to_string(client.Port()), "-proto=v9",
               "-count=200000", "-rate=100000", "-json"},
              {}, rig.dir.path / "flowgen.log");
  ASSERT_EQ(gen.Wait(60s), 0) << gen.Log();
  Json sent = Json::parse(gen.Log().substr(gen.Log().find('{')), nullptr, false);
  ASSERT_TRUE(sent.is_object()) << gen.Log();
  const uint64_t flows = sent["flows"].get<uint64_t>();
  ASSERT_EQ(flows, 200000u);
  // The listener reads what is in its socket (full batches are posted at once, the rest waits):
  // the stop drops what the socket still holds.
  ASSERT_TRUE(flx::testsupport::WaitUdpRead(client.Port())) << client.Log();

  EXPECT_EQ(client.Stop(60s), 0) << client.Log();
  uint64_t got = 0;
  for (const Json& p : api.FlowPosts()) {
    EXPECT_EQ(p["status"], 200) << p.dump();
    got += p["records"].get<uint64_t>();
  }
  EXPECT_EQ(got, flows) << client.Log();
}

}  // namespace
