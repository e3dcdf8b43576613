// The functional-test loop with kcat as the test harness on the mock cluster (requests produced,
// responses consumed and decoded with protoc), and the flow sample server read back with Cap'n
// Proto's own stream reader.
#include <capnp/serialize.h>
#include <kj/io.h>

#include <atomic>
#include <future>

#include "flx.capnp.h"
#include "record/batch.h"
#include "runtime/clock.h"
#include "service_fixture.h"
#include "tagging/functest.pb.h"
#include "tagging/sample_server.h"

namespace flx::tagging::testing {
namespace {

std::string brokerList(kafka::testing::MockCluster& c) {
  std::string out;
  for (const std::string& b : c.Brokers()) out += (out.empty() ? "" : ",") + b;
  return out;
}

record::Record flow(uint32_t srcPort) {
  record::Record r = record::NewFLX();
  r.SetL4SrcPort(srcPort);
  r.SetIpv4SrcAddr(0x0A000001);
  return r;
}

std::string framed(std::vector<record::FLX> flows) {
  std::string out;
  record::BatchWriter().Pack(flows, &out, false);
  return out;
}

std::string requestBytes(uint32_t company, uint32_t device, const std::string& host, int32_t shard,
                         const std::string& scenario, const std::string& serialized) {
  FlowRequest r;
  r.set_companyid(company);
  r.set_deviceid(device);
  r.set_host(host);
  r.set_shardnumber(shard);
  r.set_scenarioname(scenario);
  r.set_serializedflow(serialized);
  r.set_fieldid(28);
  r.set_expectedfieldvalue("functest-tagged");
  return r.SerializeAsString();
}

class FunctestPeer : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (IsSkipped()) return;
    if (!ts::HaveProgram("/usr/bin/kcat")) GTEST_SKIP() << "kcat is not installed";
  }
  // kcat produces each file as one message to partition 0 of the request topic.
  void produce(const std::vector<std::string>& values) {
    std::vector<std::string> cmd = {"/usr/bin/kcat",
                                    "-P",
                                    "-b",
                                    brokerList(cluster_),
                                    "-t",
                                    std::string(FUNCTEST_REQUEST_TOPIC),
                                    "-p",
                                    "0"};
    for (size_t i = 0; i < values.size(); i++) {
      auto f = dir_.path / ("req" + std::to_string(files_++));
      std::ofstream(f, std::ios::binary) << values[i];
      cmd.push_back(f.string());
    }
    ts::Run(cmd, dir_.path);
  }
  // kcat reads the response topic from the beginning: "<size>:<value>" per message.
  std::vector<std::string> consumeResponses() {
    std::string out =
        ts::Run({"/usr/bin/kcat", "-C", "-q", "-b", brokerList(cluster_), "-t",
                 std::string(FUNCTEST_RESPONSE_TOPIC), "-o", "beginning", "-e", "-f", "%S:%s"},
                dir_.path);
    std::vector<std::string> values;
    size_t at = 0;
    while (at < out.size()) {
      size_t colon = out.find(':', at);
      if (colon == std::string::npos) break;
      size_t n = std::stoul(out.substr(at, colon - at));
      values.push_back(out.substr(colon + 1, n));
      at = colon + 1 + n;
    }
    return values;
  }
  std::string protocDecode(const std::string& value) {
    auto f = dir_.path / "value.bin";
    std::ofstream(f, std::ios::binary) << value;
    return ts::Run({"/bin/sh", "-c",
                    "protoc --decode=flx.tagging.FlowResponse -I " + SOURCE +
                        "/proto tagging/functest.proto < " + f.string()},
                   dir_.path);
  }
  ts::TempDir dir_{"flxfunctest"};
  int files_ = 0;
  runtime::ManualClock clock_;
};

// Requests for this client are queued only once it has read messages for 300 s (299 is not
// enough), tagged with the batch path and answered on the response topic; requests for other
// companies, devices, hosts or shards are ignored; bad requests are logged and skipped.
TEST_F(FunctestPeer, TagsRequestsMeantForThisClientAndAnswers) {
  TagServer main("main"), backup("backup");
  ClientConfig cfg = Config(main.address(), backup.address());
  cfg.timings.clock = &clock_;
  std::atomic<int> tagged{0};
  std::atomic<bool> flap{false};
  cfg.fetchTags = [&](std::span<record::FLX> flows) {
    for (record::FLX& f : flows) f.SetSrcFlowTags("functest-tagged");
    tagged += int(flows.size());
    if (flap) {
      // The server hangs up while the batch is tagged (the backup sends nothing after).
      main.Control("close?code=1000");
      for (int i = 0; i < 500 && client_->ReceivingMsgsSinceUnixTime() != 0; i++) {
        std::this_thread::sleep_for(10ms);
      }
    }
  };
  StartClient(std::move(cfg));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  main.Control("send?what=update&ids=1");  // the first message read starts the connection's time
  ASSERT_TRUE(cache_->WaitEvents(1));
  ASSERT_TRUE(log_.WaitFor("Fetched partition info - found that high water mark is"))
      << log_.Text();
  const std::string host = client_->HostName();
  ASSERT_FALSE(host.empty());
  const std::string one = framed({flow(1111)});

  clock_.Advance(299s);
  produce({requestBytes(12, 34, "", -1, "too-early", one)});
  ASSERT_TRUE(
      log_.WaitFor("Skipping queueing functest flow because we haven't been connected to "
                   "tagging server long enough"))
      << log_.Text();

  clock_.Advance(1s);
  record::Record r2a = flow(2001), r2b = flow(2002);
  produce({
      requestBytes(12, 34, "", -1, "any-shard", framed({flow(1234)})),
      requestBytes(99, 34, "", -1, "other-company", one),
      requestBytes(12, 35, "", -1, "other-device", one),
      requestBytes(12, 34, "other-host.invalid", -1, "other-host", one),
      requestBytes(12, 34, "", 1, "other-shard", one),
      std::string("\xff\xff\xff\xff", 4),
      requestBytes(12, 34, "", -1, "two-records", framed({r2a, r2b})),
      requestBytes(12, 34, "", -1, "bad-record", "not a capnp message"),
      requestBytes(0, 0, host, 0, "any-company-this-host", framed({flow(4321)})),
  });
  // The two requests for us may be tagged on one tick or on two.
  for (int i = 0; i < 400 && tagged.load() < 2; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tagged.load(), 2) << log_.Text();
  std::vector<std::string> values;
  for (int i = 0; i < 20 && (values = consumeResponses()).size() < 2; i++) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(Count("now enabling functest flow processing"), 1);
  EXPECT_EQ(Count("Error unmarshalling message from 'morvex.tagging.functest.flow.request'/0, "
                  "offset 6 to FlowRequest - skipping message"),
            1);
  EXPECT_EQ(Count("Error deserializing flow: Expected 1 flow record in response message, found 2"),
            1);
  EXPECT_EQ(Count("Error deserializing flow: Error deserializing flow record: error reading from "
                  "stream"),
            1);
  EXPECT_GE(Count("Submitted "), 1);  // "Submitted 2 ..." or twice "Submitted 1 ..."
  ASSERT_EQ(values.size(), 2u) << log_.Text();
  std::map<std::string, uint32_t> portByScenario;
  for (const std::string& v : values) {
    const std::string text = protocDecode(v);
    EXPECT_NE(text.find("CompanyID: 12"), std::string::npos) << text;
    EXPECT_NE(text.find("DeviceID: 34"), std::string::npos) << text;
    EXPECT_NE(text.find("Host: \"" + host + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("FieldID: 28"), std::string::npos) << text;
    EXPECT_NE(text.find("ExpectedFieldValue: \"functest-tagged\""), std::string::npos) << text;
    EXPECT_EQ(text.find("ShardNumber"), std::string::npos) << "shard 0 is not written: " << text;
    FlowResponse resp;
    ASSERT_TRUE(resp.ParseFromString(v));
    auto rec = DeserializeFlow(resp.serializedflow());
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->SrcFlowTags(), "functest-tagged");
    portByScenario[resp.scenarioname()] = rec->L4SrcPort();
  }
  EXPECT_EQ(portByScenario, (std::map<std::string, uint32_t>{{"any-shard", 1234},
                                                             {"any-company-this-host", 4321}}));

  // The connection flaps while a round is tagged: its responses are dropped. Then, not
  // connected, the next request empties the buffer and turns processing off.
  flap = true;
  produce({requestBytes(12, 34, "", -1, "flapped", one)});
  ASSERT_TRUE(
      log_.WaitFor("Dropping tagged functest flows because tagging server connection "
                   "flapped"))
      << log_.Text();
  EXPECT_TRUE(log_.WaitFor("Server is hanging up"));
  produce({requestBytes(12, 34, "", -1, "disconnected", one)});
  EXPECT_TRUE(log_.WaitFor(
      "Skipping queueing functest flow because we're not connected to tagging server"));
  EXPECT_EQ(consumeResponses().size(), 2u);
}

// The loop's buffer holds one batch of requests: those past it are dropped and counted, as they
// come and in the loop's result, with one warning at the first drop and the round's count at the
// tick; the full buffer is tagged at the tick, and the next round queues and tags again.
TEST(FunctestLoop, DropsAndCountsRequestsPastTheBufferAndGoesOn) {
  kafka::testing::CaptureLog log;
  runtime::ManualClock clock;
  const int64_t connectedSince =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() -
      300;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> rounds;
  std::atomic<uint64_t> dropped{0};
  FunctestLoopEnv env;
  env.log = &log;
  env.companyID = 12;
  env.deviceID = 34;
  env.receivingMsgsSinceUnixTime = [&] { return connectedSince; };
  env.fetchTags = [&](std::span<record::FLX> flows) {
    std::lock_guard lk(mu);
    rounds.push_back(flows.size());
    cv.notify_all();
  };
  // The queue is filled before the loop starts: the loop takes every request long before its
  // first tick.
  env.tickMin = env.tickMax = 3s;
  env.pauseMin = env.pauseMax = 0ms;
  env.clock = &clock;
  env.dropped = &dropped;
  auto waitRounds = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return rounds.size() >= n; });
  };

  constexpr size_t EXTRA = 25;
  FunctestQueue queue(FUNCTEST_BUFFER_MAX + EXTRA);
  FunctestRequest req;
  req.CompanyID = 12;
  req.DeviceID = 34;
  req.ShardNumber = -1;
  req.Flow = flow(1);  // the copies share the one record
  for (size_t i = 0; i < FUNCTEST_BUFFER_MAX + EXTRA; i++) ASSERT_TRUE(queue.Push(req));
  std::promise<uint64_t> result;
  std::future<uint64_t> done = result.get_future();
  std::jthread loop([&](std::stop_token st) { result.set_value(RunFunctestLoop(env, queue, st)); });

  ASSERT_TRUE(waitRounds(1)) << log.Text().substr(0, 2000);
  EXPECT_EQ(rounds[0], FUNCTEST_BUFFER_MAX);
  EXPECT_EQ(dropped.load(), EXTRA);

  for (int i = 0; i < 3; i++) ASSERT_TRUE(queue.Push(req));
  ASSERT_TRUE(waitRounds(2));
  EXPECT_EQ(rounds[1], 3u);
  EXPECT_EQ(dropped.load(), EXTRA);

  queue.Close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), EXTRA);
  const std::string text = log.Text();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count("Dropping functest flow requests: 10000 are queued already"), 1u);
  EXPECT_EQ(count("Dropped 25 functest flow requests since the last tick (25 dropped in all)"), 1u);
  EXPECT_EQ(count("Dropped "), 1u);
}

// The sample server: the next tagged batch, read with Cap'n Proto's stream reader in batch
// order; an empty answer when no batch came in time; more waiting requests than the bound are
// turned away.
using SamplePeer = ClientFixture;

TEST_F(SamplePeer, ServesTheNextTaggedBatch) {
  TagServer main("main"), backup("backup");
  ClientConfig cfg = Config(main.address(), backup.address());
  cfg.timings.sampleWait = 3s;  // long enough for five requests to overlap on a loaded machine
  StartClient(std::move(cfg));
  std::string listen;
  for (int i = 0; i < 500 && (listen = client_->GetSampleServerListenOn()).empty(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
  auto get = [listen] {
    api::HttpRequest r;
    r.url = "http://" + listen + "/sample";
    r.timeout = 20s;
    return api::DoRequest(r);
  };

  EXPECT_FALSE(client_->FlowSampleIsRequested());
  auto pending = std::async(std::launch::async, get);
  for (int i = 0; i < 500 && !client_->FlowSampleIsRequested(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client_->FlowSampleIsRequested());
  std::vector<record::Record> recs = {flow(1), flow(2), flow(3)};
  recs[1].SetSrcFlowTags("tagged");
  client_->TeeSampleBatch(std::vector<record::FLX>(recs.begin(), recs.end()));
  auto reply = pending.get();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  kj::ArrayInputStream in(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(reply->body.data()), reply->body.size()));
  capnp::InputStreamMessageReader reader(in);
  auto msgs = reader.getRoot<record::schema::PackedFLX>().getMsgs();
  ASSERT_EQ(msgs.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(msgs[i].getL4SrcPort(), i + 1);
  EXPECT_EQ(std::string(msgs[1].getSrcFlowTags().cStr()), "tagged");
  EXPECT_TRUE(log_.WaitFor("Sampled 3 flows"));
  // A batch while nobody waits goes nowhere.
  client_->TeeSampleBatch(std::vector<record::FLX>(recs.begin(), recs.end()));

  // Nobody tags: empty after the wait; a sixth waiting request finds the server full.
  std::vector<std::future<runtime::Result<api::HttpReply>>> waits;
  for (int i = 0; i < FlowSampleServer::MAX_WAITING + 1; i++) {
    waits.push_back(std::async(std::launch::async, get));
  }
  int ok = 0, refused = 0;
  for (auto& w : waits) {
    auto r = w.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (r->status == 200) {
      EXPECT_TRUE(r->body.empty());
      ok++;
    } else if (r->status == 503) {
      refused++;
    }
  }
  EXPECT_EQ(ok, FlowSampleServer::MAX_WAITING);
  EXPECT_EQ(refused, 1);
  EXPECT_GE(Count("Responding to sample request with 0 bytes of binary"), 4);
}

}  // namespace
}  // namespace flx::tagging::testing
