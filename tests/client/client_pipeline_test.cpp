// The device client: construction from settings, the pipeline end to end in-process, Close,
// the watchdogs on a manual clock, and the status text and commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "../flow/nf_wire.h"
#include "client/client.h"
#include "control/control.h"
#include "record/batch.h"
#include "record/dump.h"
#include "runtime/clock.h"
#include "support/log_capture.h"

namespace flx::client {
namespace {

using namespace std::chrono_literals;

ClientSettings baseSettings() {
  ClientSettings s;
  s.cType = "internal";
  s.host = "127.0.0.1";
  s.port = 0;
  s.clientID = "100:edge1:200";
  s.listenAddr = "tcp://127.0.0.1:9997";
  s.sampleRate = 1;
  s.customCols = "MEMBER_ID=9";
  s.maxHttpOutstanding = 2;
  return s;
}

// A manual clock that counts the sleeps begun on it, so a test knows a component has finished
// the work before its next sleep.
class CountingClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return m_.Now(); }
  bool SleepUntil(runtime::TimePoint when, std::stop_token st) override {
    {
      std::lock_guard lk(mu_);
      calls_++;
    }
    cv_.notify_all();
    return m_.SleepUntil(when, st);
  }
  void Advance(runtime::Duration d) { m_.Advance(d); }
  // Waits (bounded) until at least n sleeps have begun.
  bool WaitForCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_ >= n; });
  }

 private:
  runtime::ManualClock m_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

struct Env {
  metrics::Registry reg;
  CountingClock clock;
  std::atomic<int> exitCode{1000};
  std::promise<void> exited;
  std::atomic<bool> once{false};
  ClientEnv Make() {
    ClientEnv e;
    e.clock = &clock;
    e.registry = &reg;
    e.startPacker = false;
    e.exit = [this](int c) {
      exitCode = c;
      if (!once.exchange(true)) exited.set_value();
    };
    return e;
  }
};

TEST(NewClient, Settings) {
  struct Case {
    const char* name;
    std::string clientID;
    int64_t sampleRate, maxBig, totalShards;
    std::string customCols;
    std::string wantErr;  // empty: success
    int64_t wantMaxBig;
  } cases[] = {
      {"plain id", "100:edge1:200", 1, 30, 0, "", "", 30},
      {"four shards", "100:edge1:200", 1, 30, 4, "", "", 8},
      {"one shard", "100:edge1:200", 1, 30, 1, "", "", 30},
      {"leading colon", ":edge1:200", 1, 30, 0, "", "Invalid client id: :edge1:200", 0},
      {"no colon", "100", 1, 30, 0, "", "Invalid client id: 100", 0},
      {"bad company", "x:edge1:200", 1, 30, 0, "",
       "strconv.ParseInt: parsing \"x\": invalid syntax", 0},
      {"zero sample rate", "100:edge1:200", 0, 30, 0, "", "Invalid sample rate: 0", 0},
      {"bad column id", "100:edge1:200", 1, 30, 0, "A=x", "*", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    runtime::Logger log(runtime::Level::Off);
    ClientSettings s = baseSettings();
    s.clientID = c.clientID;
    s.sampleRate = c.sampleRate;
    s.maxBig = c.maxBig;
    s.totalShards = c.totalShards;
    if (!c.customCols.empty()) s.customCols = c.customCols;
    auto r = NewClient(s, log, env.Make());
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.ok());
      if (c.wantErr != "*") {
        EXPECT_EQ(r.error().message(), c.wantErr);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    Client& cl = *r.value();
    EXPECT_EQ(cl.CompanyId(), 100);
    EXPECT_EQ(cl.DeviceName(), "edge1");
    EXPECT_EQ(cl.DeviceId(), 200u);
    EXPECT_EQ(cl.BaseID(), "100:edge1:200");
    EXPECT_EQ(cl.ID(), "100:edge1:200.tcp://127.0.0.1:9997");
    EXPECT_EQ(cl.MaxBigFPS(), c.wantMaxBig);
  }
}

TEST(NewClient, RolesAndFlowTypes) {
  Env env;
  runtime::Logger log(runtime::Level::Off);
  ClientSettings s = baseSettings();
  s.isAgent = false;
  auto r = NewClient(s, log, env.Make());
  ASSERT_FALSE(r.ok());
  // The in-house role needs its services, which only a harness hands the client.
  EXPECT_EQ(r.error().message(), "the in-house role needs its services: none were given");

  s = baseSettings();
  s.cType = "nosuch";
  r = NewClient(s, log, env.Make());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Unknown flow type \"nosuch\": the flow types are "
            "v5|v9|ipfix|sflow|internal|mvflow|syslog|snmp_check");

  s = baseSettings();
  s.exitLowTraffic = true;
  s.alertFwd = "a,b";
  r = NewClient(s, log, env.Make());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value()->ExitLowTraffic());  // "internal" turns it off
  EXPECT_EQ(r.value()->AlertFwd(), (std::vector<std::string>{"a", "b"}));
}

// Yields one record per 8-byte group of the datagram: InBytes from the group.
class GroupAdaptor : public flow::FlowAdaptor {
 public:
  void Cleanup() override {}
  flow::DecodeResult Decode(std::span<const uint8_t> d, flow::ClientFlowControl* ctl) override {
    flow::DecodeResult res;
    res.ok = d.size() % 8 == 0 && !d.empty();
    if (!res.ok || ctl->TemplateOnly) return res;
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      uint64_t v = 0;
      for (size_t j = 0; j < 8; j++) v = (v << 8) | d[i + j];
      record::Record r = record::NewFLX();
      r.SetInBytes(v);
      r.SetInPkts(1);
      res.records.push_back(std::move(r));
    }
    return res;
  }
};

Packet groups(std::initializer_list<uint64_t> vals) {
  Packet p;
  for (uint64_t v : vals) {
    for (int j = 7; j >= 0; j--) p.push_back(static_cast<uint8_t>(v >> (8 * j)));
  }
  return p;
}

struct PipelineFixture : ::testing::Test {
  Env env;
  runtime::Logger log{runtime::Level::Off};
  std::unique_ptr<Client> c;
  std::mutex mu;
  std::vector<std::string> crazy;
  void SetUp() override {
    auto r = NewClient(baseSettings(), log, env.Make());
    ASSERT_TRUE(r.ok()) << r.error().message();
    c = std::move(r.value());
    c->setListenerAndAdaptor(nullptr, std::make_unique<GroupAdaptor>());
    c->setCrazyLog([this](std::string_view p, std::string_view t) {
      std::lock_guard lk(mu);
      crazy.push_back(std::string(p) + std::string(t));
    });
    ASSERT_TRUE(c->Connect({"http://127.0.0.1:1"}).ok());
    c->StartPipeline();
  }
  // Everything that reached the packer queue once Close has drained the pipeline.
  std::vector<parsedMessage> CloseAndCollect() {
    c->Close();
    std::vector<parsedMessage> out;
    for (int i = 0; i < 100000; i++) {
      auto m = c->PackerQ().Pop();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }
};

TEST_F(PipelineFixture, RecordsAndControlMessagesReachThePacker) {
  const uint64_t LIMIT = uint64_t{1} << 40;
  ASSERT_TRUE(c->Raw()->Push(groups({1000, LIMIT, LIMIT + 1, LIMIT + 2})));
  ASSERT_TRUE(c->Raw()->Push(ToPacket(control::DiscardedFlowMsg(5, 10, 0))));
  ASSERT_TRUE(c->Raw()->Push(Packet{1, 2, 3}));  // the adaptor refuses it
  record::Record snmp = record::NewFLX();
  snmp.SetInBytes(LIMIT * 4);  // records from producers skip the counter check
  ASSERT_TRUE(c->SnmpFLX().Push(snmp));
  ASSERT_TRUE(c->StFLX().Push(record::NewFLX()));
  ASSERT_TRUE(c->ActiveFLX().Push(record::NewFLX()));

  auto out = CloseAndCollect();
  size_t records = 0, controls = 0;
  for (auto& m : out) {
    if (m.IsControl()) {
      controls++;
      auto* d = dynamic_cast<const control::DiscardedFlowMessage*>(m.control.get());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Total, 10u);
      continue;
    }
    records++;
    EXPECT_EQ(m.flx.DeviceId(), 200u);  // decoded
    EXPECT_LE(m.flx.InBytes(), LIMIT * 4);
  }
  EXPECT_EQ(records, 5u);  // 2 from the packet, 3 from the record queues
  EXPECT_EQ(controls, 1u);
  EXPECT_EQ(c->Metrics().Pkts->Count(), 3);
  EXPECT_EQ(c->Metrics().Total->Count(), 2);
  EXPECT_EQ(c->CrazyValues().Meter().Count(), 2);
  ASSERT_EQ(crazy.size(), 1u);
  EXPECT_EQ(crazy[0],
            "[FLX] dropping flow with an extreme InBytes value 1099511627777: flow 2 in message "
            "[0 0 0 0 0 0 3 232 0 0 1 0 0 0 0 0 0 0 1 0 0 0 0 1 0 0 1 0 0 0 0 2]");
}

TEST(ClientPipeline, MissingMemberIdCountsEveryRecord) {
  // The reader marks the rules' counts once per packet or run: the count stays one per record.
  Env env;
  runtime::Logger log(runtime::Level::Off);
  ClientSettings s = baseSettings();
  s.customCols = "OTHER=3";
  auto r = NewClient(s, log, env.Make());
  ASSERT_TRUE(r.ok()) << r.error().message();
  Client& cl = *r.value();
  cl.setListenerAndAdaptor(nullptr, std::make_unique<GroupAdaptor>());
  ASSERT_TRUE(cl.Connect({"http://127.0.0.1:1"}).ok());
  cl.StartPipeline();
  ASSERT_TRUE(cl.Raw()->Push(groups({1, 2, 3})));
  ASSERT_TRUE(cl.Raw()->Push(groups({4})));
  ASSERT_TRUE(cl.Raw()->Push(ToPacket(control::ShardIncludeMsg(0))));
  ASSERT_TRUE(cl.SnmpFLX().Push(record::NewFLX()));
  ASSERT_TRUE(cl.StFLX().Push(record::NewFLX()));
  cl.Close();
  auto m = env.reg.FindMeter("client_MissingMemberId.100.edge1.200");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count(), 6);
  EXPECT_EQ(cl.Metrics().Pkts->Count(), 3);
  EXPECT_EQ(cl.Metrics().Total->Count(), 4);
}

TEST_F(PipelineFixture, ShardMessagesSwitchTemplateOnly) {
  // This client is unsharded: a message for another shard never stops its records.
  ASSERT_TRUE(c->Raw()->Push(ToPacket(control::ShardIncludeMsg(3))));
  ASSERT_TRUE(c->Raw()->Push(groups({1})));
  auto out = CloseAndCollect();
  size_t records = 0;
  for (auto& m : out) records += m.IsRecord();
  EXPECT_EQ(records, 1u);
}

TEST_F(PipelineFixture, CloseDrainsEveryQueue) {
  for (int i = 0; i < 500; i++) ASSERT_TRUE(c->Raw()->Push(groups({1, 2})));
  auto out = CloseAndCollect();
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_TRUE(c->Raw()->Done());
  EXPECT_TRUE(c->PackerQ().Done());
}

TEST(ClientWatchdogs, LowTrafficExitOnManualClock) {
  Env env;
  runtime::Logger log(runtime::Level::Off);
  auto r = NewClient(baseSettings(), log, env.Make());
  ASSERT_TRUE(r.ok()) << r.error().message();
  Client& c = *r.value();
  c.setExitLowTraffic(true);
  std::jthread run([&] { c.Run().Ignore(); });  // the exit it takes is what is watched
  auto fut = env.exited.get_future();
  // The metrics loop sleeps once per second of clock time; no packet ever arrives.
  int exitedAt = -1;
  for (int sec = 1; sec <= 1300; sec++) {
    ASSERT_TRUE(env.clock.WaitForCalls(sec));
    env.clock.Advance(1s);
    if (sec >= 1200 && sec % 60 == 0 &&
        fut.wait_for(sec == 1260 ? 5s : 0s) == std::future_status::ready) {
      exitedAt = sec;
      break;
    }
    if (sec % 60 == 0 && env.exitCode.load() != 1000) {
      exitedAt = sec;
      break;
    }
  }
  EXPECT_EQ(exitedAt, 1260);  // the 21st minute check, not the 20th
  EXPECT_EQ(env.exitCode.load(), EXIT_LOW_TRAFFIC);
  run.join();
  c.Close();
}

TEST(ClientWatchdogs, PostQueueStuck) {
  struct Case {
    const char* name;
    int fullChecks;  // how many of the five later tests find the limit
    bool exits;
  } cases[] = {{"all five", 5, true}, {"four of five", 4, false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Env env;
    runtime::Logger log(runtime::Level::Off);
    auto r = NewClient(baseSettings(), log, env.Make());
    ASSERT_TRUE(r.ok());
    Client& c = *r.value();
    ASSERT_TRUE(c.Connect({}).ok());
    ASSERT_TRUE(env.clock.WaitForCalls(1));  // tested the empty queue, sleeping 20 s
    auto* q = c.HttpReqs();
    ASSERT_TRUE(q->Push({}));
    ASSERT_TRUE(q->Push({}));  // at the limit of 2
    env.clock.Advance(20s);
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(env.clock.WaitForCalls(2 + i));  // i tests of the series done
      if (i == cs.fullChecks) q->TryPop();
      env.clock.Advance(60s);
    }
    auto fut = env.exited.get_future();
    if (cs.exits) {
      ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(env.exitCode.load(), EXIT_QUEUE_STUCK);
    } else {
      ASSERT_TRUE(env.clock.WaitForCalls(7));  // back to 20 s sleeps with a fresh count
      EXPECT_EQ(env.exitCode.load(), 1000);
    }
    c.StartPipeline();
    c.Close();
  }
}

// What a client posted, record by record: the fields the test datagrams set, and each record
// whole (every field of the schema, as record::ToText prints it).
using Flow = std::tuple<uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t>;
struct Posted {
  std::vector<Flow> flows;
  std::vector<std::string> records;
};

Posted postedFlows(Client& c) {
  Posted out;
  while (std::optional<transmit::FLXHttpPost> p = c.HttpReqs()->TryPop()) {
    std::string_view body = p->Body();
    if (body.size() < BATCH_HEADER_LEN) continue;
    body.remove_prefix(BATCH_HEADER_LEN);
    auto b = record::ReadBatch({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, true);
    if (!b.ok()) continue;
    record::FLX_List l = b.value().Records();
    for (uint32_t i = 0; i < l.Len(); i++) {
      record::FLX r = l.At(i);
      out.flows.emplace_back(r.InBytes(), r.InPkts(), r.Ipv4SrcAddr(), r.Ipv4DstAddr(),
                             r.Protocol(), r.SampleRate());
      out.records.push_back(record::ToText(r));
    }
  }
  return out;
}

// Whether two runs posted the same records, whole, in any order (posts of lanes interleave); a
// failure names the first records that differ.
::testing::AssertionResult sameRecords(std::vector<std::string> got,
                                       std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got == want) return ::testing::AssertionSuccess();
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  auto r = ::testing::AssertionFailure();
  r << got.size() << " records where " << want.size() << " were wanted, " << extra.size()
    << " not wanted and " << missing.size() << " missing";
  if (!extra.empty()) r << "\nfirst not wanted: " << extra[0];
  if (!missing.empty()) r << "\nfirst missing:    " << missing[0];
  return r;
}

// One exporter's v9 datagrams, 8 records each, a template every 20 (redefined with the fields in
// reverse order from datagram 300 on), and a discarded-flows message before datagram 450: record
// k carries k + 1 bytes, and a type of service, flags, ports, interfaces and a next hop that
// vary with k.
std::vector<Packet> laneDatagrams() {
  using namespace flow::testwire;
  std::vector<Packet> out;
  for (uint32_t i = 0; i < 600; i++) {
    if (i == 450) out.push_back(ToPacket(control::DiscardedFlowMsg(1, 2, 0)));
    std::vector<std::vector<F>> recs;
    std::vector<F> layout;
    for (uint32_t j = 0; j < 8; j++) {
      const uint32_t k = i * 8 + j;
      const F bytes{1, be(k + 1, 8)}, pkts{2, be(k % 7 + 1, 4)},
          src{8, ip4(10, 0, uint8_t(k >> 8), uint8_t(k))},
          dst{12, ip4(192, 168, uint8_t(k >> 8), uint8_t(k))}, proto{4, be(k % 2 ? 6 : 17, 1)};
      // Fields no check below names one by one, for the comparison of whole records.
      const F tos{5, be(k % 4 * 8, 1)}, flags{6, be(k & 0x3F, 1)}, sport{7, be(1024 + k, 2)},
          inIf{10, be(1 + k % 5, 2)}, dport{11, be(k % 3 ? 443 : 53, 2)},
          outIf{14, be(10 + k % 3, 2)}, hop{15, ip4(10, 255, 0, uint8_t(k % 250))};
      layout =
          std::vector<F>{bytes, pkts, src, dst, proto, tos, flags, sport, inIf, dport, outIf, hop};
      if (i >= 300) std::reverse(layout.begin(), layout.end());
      recs.push_back(layout);
    }
    std::vector<Bytes> sets;
    if (i % 20 == 0) sets.push_back(v9Template(256, layout));
    sets.push_back(dataSet(256, recs));
    out.push_back(ToPacket(v9(7, sets)));
  }
  return out;
}

// Several decoding lanes post what one reader posts: each lane decodes its datagrams with the
// template in force at their place (the redefinition included), and the factor of the
// discarded-flows message holds from its place on.
TEST(ClientLanes, LanesPostWhatOneReaderPosts) {
  runtime::Logger log(runtime::Level::Off);
  // lanes; the backlog and the records of a dump interval that start them; the lanes used.
  auto run = [&](int lanes, size_t backlog, int64_t records, int* inUse) {
    metrics::Registry reg;
    ClientEnv env;
    env.registry = &reg;
    ClientSettings s = baseSettings();
    s.cType = "v9";
    s.customCols = "";
    s.numHttpSenders = 0;  // the posts stay in the post queue
    s.maxHttpOutstanding = 90;
    s.decodeLanes = lanes;
    s.laneBacklog = backlog;
    s.laneRecords = records;
    s.clientID = "100:lanes" + std::to_string(lanes) + ":200";
    auto c = NewClient(s, log, env);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return Posted{};
    Client& cl = *c.value();
    EXPECT_TRUE(cl.Connect({"http://127.0.0.1:1"}).ok());
    cl.StartPipeline();
    for (Packet& p : laneDatagrams()) EXPECT_TRUE(cl.Raw()->Push(std::move(p)));
    cl.Close();
    *inUse = cl.DecodeLanesInUse();
    return postedFlows(cl);
  };
  int one = -1, three = -1, two = -1;
  Posted single = run(1, 0, 0, &one);
  Posted threeLanes = run(3, 0, 1 << 30, &three);  // from the first run of datagrams
  // From the run in which 1000 records had come since the last tick (one reader before).
  Posted twoLater = run(2, 1 << 30, 1000, &two);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(three, 3);
  EXPECT_EQ(two, 2);
  std::vector<Flow>& want = single.flows;
  ASSERT_EQ(want.size(), 4800u);
  std::sort(want.begin(), want.end());
  for (uint32_t k = 0; k < 4800; k++) {
    const auto& [bytes, pkts, src, dst, proto, rate] = want[k];
    ASSERT_EQ(bytes, k + 1);
    EXPECT_EQ(pkts, k % 7 + 1);
    EXPECT_EQ(src, (10u << 24) | (k & 0xFFFF));
    EXPECT_EQ(dst, (192u << 24) | (168u << 16) | (k & 0xFFFF));
    EXPECT_EQ(proto, k % 2 ? 6u : 17u);
    EXPECT_EQ(rate, k < 450 * 8 ? 100u : 200u) << k;
  }
  // Every field of every record, not only those the datagrams set: a lane that drops or alters
  // any of them (the device's columns, the times, the flags) posts other records.
  EXPECT_TRUE(sameRecords(threeLanes.records, single.records));
  EXPECT_TRUE(sameRecords(twoLater.records, single.records));
}

TEST(ClientStatus, TextAndCommands) {
  Env env;
  runtime::Logger log(runtime::Level::Off);
  auto r = NewClient(baseSettings(), log, env.Make());
  ASSERT_TRUE(r.ok());
  Client& c = *r.value();
  ASSERT_TRUE(c.Connect({"http://127.0.0.1:1", "http://127.0.0.1:2"}).ok());
  std::string st = c.GetStatus();
  EXPECT_EQ(
      st.rfind("GOOD\n\nConnected\n\nSending To: http://127.0.0.1:1,http://127.0.0.1:2\n\n", 0),
      0u);
  EXPECT_NE(st.find("* Raw: 0 Parsed: 0 Decoded: 0 Packer: 0 HTTP: 0\n"), std::string::npos);
  EXPECT_NE(st.find("* Rate1: 0.00. Rate15: 0.00\n"), std::string::npos);
  EXPECT_EQ(st.find("BGP"), std::string::npos);
  EXPECT_NE(st.find("\nFLX Client: "), std::string::npos);
  EXPECT_NE(st.find("\n* Counted: none\n"), std::string::npos) << st;
  // Once-only counters that counted are listed by condition, summed over their ids.
  metrics::DeferredMeter a("client_RawQueueDrops.1.dev.7", &env.reg);
  metrics::DeferredMeter b("client_RawQueueDrops.1.dev.7.tcp://x", &env.reg);
  metrics::DeferredMeter z("client_KernelDrops.1.dev.7", &env.reg);
  metrics::DeferredMeter other("proxy_Elsewhere.1", &env.reg);
  a.Mark(3), b.Mark(2), z.Mark(1), other.Mark(9);
  st = c.GetStatus();
  EXPECT_NE(st.find("\n* Counted: KernelDrops=1 RawQueueDrops=5\n"), std::string::npos) << st;

  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"show route 10.0.0.1", "No active rib"},
      {"show route ::ffff:10.0.0.1", "No active rib"},
      {"show route 10.1.2.3/8", "No active rib"},
      {"show route rd 1:1 2001:db8::1", "No active rib"},
      {"show route", "Unknown command\n"},
      {"show route rd 10.0.0.1", "Unknown command\n"},
      {"show  route 10.0.0.1", "Unknown command\n"},
      {"", "Unknown command\n"},
      {"show route 10.0.0.999", "Invalid command\n"},
  };
  {
    testsupport::LogCapture cap;
    log.SetLevel(runtime::Level::Error);
    for (const auto& cs : cases) EXPECT_EQ(c.HandleCmd(cs.line), cs.want) << cs.line;
    // A health-port peer repeating bad commands: the first line of a minute, then the count.
    for (int i = 0; i < 100; i++) {
      EXPECT_EQ(c.HandleCmd("show route 10.0.0.999"), "Invalid command\n");
      EXPECT_EQ(c.HandleCmd("help"), "Unknown command\n");
    }
    const std::string logs = cap.Text();
    size_t lines = 0;
    for (size_t at = logs.find("[Error] [FLX] "); at != std::string::npos;
         at = logs.find("[Error] [FLX] ", at + 1))
      lines++;
    EXPECT_NE(logs.find("Unknown cmd show route\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Invalid cmd show route 10.0.0.999: "), std::string::npos) << logs;
    EXPECT_LE(lines, 4u) << logs;  // a run slow enough to pass a minute adds the summaries
    log.SetLevel(runtime::Level::Off);
  }
  c.StartPipeline();
  c.Close();
}

}  // namespace
}  // namespace flx::client
