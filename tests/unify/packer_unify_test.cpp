// The packer's unifier (in-house role) through a real packer, its batch writer and HTTP senders,
// posting to the stand-in's flow server on loopback: the full stream and, every 60 s of the
// manual clock and at the end of input, the unified stream with its resample rate and the Big
// flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/packer.h"
#include "client/transmit/http_send.h"
#include "control/control.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/standin_proc.h"
#include "unify/unify.h"

namespace flx::unify {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr const char* EMAIL = "ops@example.com";
constexpr const char* TOKEN = "unify-token-1";
constexpr uint32_t RETRANS_IN = 101;

class FlowServer {
 public:
  FlowServer() {
    char tmpl[] = "/tmp/flx-unify-flows-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    flows_ = tmpl;
    sd_ = std::make_unique<testsupport::StandinProc>(FLX_STANDIN, "[]", EMAIL, TOKEN,
                                                     std::vector<std::string>{"-flows=" + flows_});
  }
  ~FlowServer() {
    sd_.reset();
    std::remove(flows_.c_str());
  }
  bool Up() const { return sd_->Up(); }
  std::string Base() const { return sd_->BaseURL(); }
  // The records posted, and the posts' count lines.
  void Read(std::vector<Json>* recs, std::vector<Json>* posts) const {
    std::istringstream in(testsupport::Slurp(flows_));
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // (a line the server is still writing)
      (j.contains("batch") ? posts : recs)->push_back(std::move(j));
    }
  }

 private:
  std::string flows_;
  std::unique_ptr<testsupport::StandinProc> sd_;
};

record::Record flow(uint32_t src, uint32_t proto = 6, uint32_t retrans = 0) {
  record::Record r = record::NewFLX();
  r.SetProtocol(proto);
  r.SetIpv4SrcAddr(src);
  r.SetIpv4DstAddr(0x0a000001);
  r.SetL4SrcPort(1000);
  r.SetL4DstPort(443);
  r.SetInBytes(100);
  r.SetInPkts(1);
  r.SetSampleRate(5);
  if (retrans) {
    record::Custom_List l = record::NewCustomList(r.Seg(), 1);
    l.At(0).SetId(RETRANS_IN);
    l.At(0).Value().SetUint32Val(retrans);
    r.SetCustom(l);
  }
  return r;
}

struct PackerRun {
  runtime::ManualClock clock;
  client::PackerQueue in{client::PIPELINE_QUEUE_LEN};
  client::transmit::PostQueue posts{client::transmit::POST_QUEUE_LEN};
  client::FlowServers servers{runtime::DefaultLogger()};
  std::shared_ptr<metrics::ClientMetrics> m;
  std::unique_ptr<client::UnifyService> service = NewUnifyService("7001:unify-test:1");
  std::unique_ptr<client::Packer> packer;
  std::jthread task;

  PackerRun(const FlowServer& fs, bool isAgent, int64_t maxBig, bool withService) {
    static int n = 0;
    m = metrics::NewClientMetrics("unify:packer:" + std::to_string(++n));
    servers.SetAPICredentials(EMAIL, TOKEN);
    EXPECT_TRUE(servers.Connect({fs.Base()}).ok());
    client::PackerSettings s;
    s.isAgent = isAgent;
    s.maxBigFPS = maxBig;
    s.unify = withService ? service.get() : nullptr;
    s.fType = "netflow9";
    s.baseID = s.id = "7001:unify-test:1";
    s.numHttpSenders = 1;
    s.writers = 1;
    s.customColumns = flow::NewCustomColumn({{"RETRANSMITTED_IN_PKTS", RETRANS_IN}});
    packer = std::make_unique<client::Packer>(s, in, posts, servers, *m, runtime::DefaultLogger(),
                                              clock);
    task = std::jthread([this] { packer->PackAndSend(); });
  }
  ~PackerRun() { in.Close(); }  // (a failed assertion returns early)
  void Push(record::Record r) { ASSERT_TRUE(in.Push(client::parsedMessage(std::move(r)))); }
  void Discard(uint64_t d, uint64_t t) {
    ASSERT_TRUE(
        in.Push(client::parsedMessage(std::make_shared<control::DiscardedFlowMessage>(d, t, 0))));
  }
  // Lets the packer take what was pushed, then moves the clock (the packer's tickers sleep on it).
  void Advance(runtime::Duration d) {
    for (int i = 0; i < 10000 && in.Size() > 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(in.Size(), 0u);
    ASSERT_TRUE(clock.WaitForSleepers(2));
    clock.Advance(d);
  }
  void Finish() {
    in.Close();
    task.join();  // every window is written and posted before PackAndSend returns
  }
};

// One minute of records: 90 keys (one of them three times, its retransmits summed), two protocol
// 30 records and one protocol 20 record, then a proxy report of 50 discarded out of 100. The
// window keeps 60 keys: R = 90 / 60 x 100 / 50 = 3, so every unified record leaves with sample
// rate 5 x 100 x 3.
TEST(PackerUnify, UnifiedStreamReachesTheFlowServerEveryMinute) {
  FlowServer fs;
  ASSERT_TRUE(fs.Up());
  PackerRun run(fs, false, 1, true);  // -max_big 1: 60 keys a window
  for (uint32_t k = 1; k <= 90; k++) run.Push(flow(k, 6, k == 7 ? 1 : 0));
  run.Push(flow(7, 6, 2));
  run.Push(flow(7, 6, 3));
  run.Push(flow(500, 30));
  run.Push(flow(500, 30));
  run.Push(flow(600, 20));
  run.Discard(50, 100);
  run.Advance(60s);  // the unifier's tick (the dump ticks that fall due with it close batches)
  // The window's records reach the server while the next window runs.
  std::vector<Json> recs, posts;
  for (int i = 0; i < 1000; i++) {
    recs.clear();
    posts.clear();
    fs.Read(&recs, &posts);
    int big = 0;
    for (const Json& r : recs) big += r["big"].get<bool>();
    if (big >= 62) break;
    std::this_thread::sleep_for(10ms);
  }
  run.Push(flow(1000));  // the second window: one key, written at the end of input
  run.Finish();
  recs.clear();
  posts.clear();
  fs.Read(&recs, &posts);

  std::map<uint32_t, int> fullByKey;
  std::vector<Json> big;
  for (const Json& r : recs) {
    if (r["big"].get<bool>()) {
      big.push_back(r);
    } else {
      const uint32_t src = r["ipv4SrcAddr"];
      fullByKey[src]++;
      // The full stream: x100, and after the report times its factor 2.
      EXPECT_EQ(r["sampleRate"], src == 1000 ? 1000 : 500) << r.dump();
    }
  }
  EXPECT_EQ(fullByKey.size(), 90u + 3u);  // and 500, 600, 1000
  EXPECT_EQ(fullByKey[7], 3);
  ASSERT_EQ(big.size(), 60u + 2u + 1u);
  int proto30 = 0;
  for (size_t i = 0; i < 62; i++) {
    const Json& r = big[i];
    EXPECT_EQ(r["sampleRate"], 1500) << r.dump();
    EXPECT_EQ(r["sampleAdj"], true);
    const uint32_t src = r["ipv4SrcAddr"];
    EXPECT_NE(src, 600u);  // protocol 20 is not in the unified stream
    if (r["protocol"] == 30) {
      EXPECT_GE(i, 60u);  // after the kept records, unmerged
      EXPECT_EQ(r["inBytes"], 100);
      proto30++;
    } else if (src == 7) {
      EXPECT_EQ(r["inBytes"], 300);
      EXPECT_EQ(r["inPkts"], 3);
      EXPECT_EQ(r["custom"][0]["value"]["uint32Val"], 6);
    } else {
      EXPECT_EQ(r["inBytes"], 100);
    }
  }
  EXPECT_EQ(proto30, 2);
  // The last window, closed at the end of input: one key of one, and the report belonged to the
  // window before (the full stream's factor does not enter the unified stream): R is 1.
  EXPECT_EQ(big[62]["ipv4SrcAddr"], 1000);
  EXPECT_EQ(big[62]["sampleRate"], 500);
  for (const Json& p : posts) EXPECT_EQ(p["agent"], false);  // the in-house header
}

TEST(PackerUnify, OnlyTheInHouseRoleWithAMaxBigBuildsAUnifier) {
  struct Case {
    const char* name;
    bool isAgent;
    int64_t maxBig;
    bool service;
    const char* line;
  };
  const Case cases[] = {
      {"agent role", true, 5, true, "Turning off unify system"},
      {"max_big 0", false, 0, true, "Turning off unify system"},
      {"no unifier given", false, 3, false, "No flow unifier in this build: -max_big=3 ignored"},
      {"in-house with max_big 3", false, 3, true,
       "Starting unify system. Max FPS 3. Dumping every 1m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowServer fs;
    ASSERT_TRUE(fs.Up());
    testsupport::LogCapture logs;
    {
      PackerRun run(fs, c.isAgent, c.maxBig, c.service);
      run.Push(flow(1));
      run.Push(flow(1));
      run.Finish();
    }
    EXPECT_NE(logs.Text().find(c.line), std::string::npos) << logs.Text();
    std::vector<Json> recs, posts;
    fs.Read(&recs, &posts);
    int big = 0;
    for (const Json& r : recs) big += r["big"].get<bool>();
    const bool unified = !c.isAgent && c.maxBig >= 1 && c.service;
    EXPECT_EQ(big, unified ? 1 : 0);  // the two records merged into one
    EXPECT_EQ(recs.size(), unified ? 3u : 2u);
  }
}

}  // namespace
}  // namespace flx::unify
