// The tagging-service client against the Python stand-in of the service (main and backup) and
// librdkafka's mock cluster: the connection loop, the dispatcher, answer matching, status
// replies, the mapping fetch.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

#include "runtime/asan.h"
#include "service_fixture.h"
#include "support/loopback.h"
#include "tagging/flex_columns.h"
#include "tagging/line_limit.h"
#include "tagging/request_builder.h"
#include "tagging/wire.h"

namespace flx::tagging::testing {
namespace {

// A loopback port nobody listens on (reserved for this process).
std::string closedAddress() {
  return "127.0.0.1:" + std::to_string(ts::FreeLoopbackPort(SOCK_STREAM));
}

// A listener that accepts connections and never answers: a silent server.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 8);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TagRequestBatch request(Client& c, TagRequestBatchBuilder& b) {
  b.AddIPv4Address(0x0A000001);
  b.AddIPv4Address(0x0A000002);
  b.AddIPv4Address(0x0A000003);
  b.AddIPv6Address("0,1");
  b.AddMACAddress(0x001122334455);
  return b.Batch(c.NextRequestID());
}

using TagClientPeer = ClientFixture;

// One connection to the main server: its address, the mapping fetched once per process, and
// answers handed to the request that waits for them by id, at the request's positions.
TEST_F(TagClientPeer, ConnectsFetchesMappingAndMatchesAnswers) {
  TagServer main("main"), backup("backup");
  ASSERT_GT(main.port(), 0) << main.log();
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  EXPECT_EQ(main.State()["paths"][0], "/api/5/company/12/device/34/tags?shardNum=0&shardCount=1");
  ASSERT_TRUE(log_.WaitFor("flexible column mappings from http://" + main.address() +
                           "/api/flex_columns in"))
      << log_.Text();
  EXPECT_TRUE(FlexColumnMappingsAreInitialized());
  EXPECT_TRUE(client_->Connected());
  // The start-up quiet period (200 ms here) ends.
  for (int i = 0; i < 200 && !client_->ClientIsEstablished(); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client_->ClientIsEstablished());
  EXPECT_TRUE(log_.WaitFor("Client now active for"));

  // A good answer, matched by id; the AS numbers sit at the positions the builder gave.
  TagRequestBatchBuilder b;
  TagRequestBatch req = request(*client_, b);
  EXPECT_EQ(req.batchid(), 1u);
  auto h = client_->AddInFlightRequest(req.batchid());
  ASSERT_TRUE(client_->EnqueueRequest(req));
  auto got = Client::WaitForResponse(*h, 5s);
  ASSERT_EQ(got.outcome, Client::WaitOutcome::Answered) << log_.Text();
  ASSERT_TRUE(got.answer.response);
  const TagResponseBatch& r = *got.answer.response;
  EXPECT_EQ(r.batchid(), req.batchid());
  ASSERT_EQ(r.ipv4asns_size(), 3);
  for (uint32_t a : {0x0A000001u, 0x0A000002u, 0x0A000003u}) {
    EXPECT_EQ(r.ipv4asns(b.RequestIndexForIPv4Address(a)), 64512 + (a & 0xFF));
  }
  EXPECT_EQ(IPAddressCount(r), 4);
  EXPECT_EQ(client_->InFlightRequestCount(), 0u);
  EXPECT_GE(client_->Metrics()->IPLookups().Count(), 4);

  // The stand-in saw the request as we built it.
  auto reqs = main.Received("TagRequestBatch");
  ASSERT_EQ(reqs.size(), 1u) << main.State().dump();
  EXPECT_EQ(reqs[0]["ipv6"], Json::array({"0,1"}));
  EXPECT_EQ(reqs[0]["macs"], Json::array({0x001122334455}));

  // Answers with the wrong id or too late reach nobody: a debug line, and the waiter times out.
  struct Case {
    const char* mode;
    Client::WaitOutcome want;
  };
  for (const Case& c : {Case{"wrong_id", Client::WaitOutcome::TimedOut},
                        Case{"late", Client::WaitOutcome::TimedOut},
                        Case{"wrong_lengths", Client::WaitOutcome::Answered}}) {
    main.Control(std::string("answer?mode=") + c.mode);
    TagRequestBatchBuilder b2;
    TagRequestBatch q = request(*client_, b2);
    auto hq = client_->AddInFlightRequest(q.batchid());
    ASSERT_TRUE(client_->EnqueueRequest(q));
    // The batch path waits 800 ms; an answer that must come is given longer (a loaded machine).
    auto w = Client::WaitForResponse(*hq, c.want == Client::WaitOutcome::Answered ? 10s : 800ms);
    EXPECT_EQ(w.outcome, c.want) << c.mode;
    if (c.want == Client::WaitOutcome::TimedOut) {
      client_->RemoveInFlightRequest(q.batchid());
      EXPECT_TRUE(log_.WaitFor(
          "Could not find response channel for request ID: " +
          std::to_string(c.mode == std::string("wrong_id") ? q.batchid() + 1000 : q.batchid())))
          << c.mode;
    } else {
      // The answer is handed over as it came: the batch path checks the lengths.
      EXPECT_EQ(w.answer.response->ipv4asns_size(), 4) << c.mode;
    }
  }

  // A second client in the same process does not fetch the mapping again.
  StopClient();
  const int fetched = main.State()["flex_requests"].get<int>();
  EXPECT_EQ(fetched, 1);
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(main.State()["flex_requests"].get<int>(), fetched);
  EXPECT_EQ(backup.State()["flex_requests"].get<int>(), 0);
}

// Every kind of frame the service may send: cache updates applied in arrival order (a
// replace-all above the WebSocket library's default limit included), members the client ignores
// or warns about, frames that do not decode, a text frame.
TEST_F(TagClientPeer, DispatchesEveryKindOfFrame) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  for (const char* what : {"send?what=update&ids=1,2,3", "send?what=asn", "send?what=interfaces",
                           "send?what=replace_all&bytes=17000000", "send?what=update&ids=9"}) {
    Json r = main.Control(what);
    ASSERT_TRUE(r["ok"].get<bool>()) << what << r.dump();
  }
  ASSERT_TRUE(cache_->WaitEvents(5)) << log_.Text();
  auto ev = cache_->Events();
  EXPECT_EQ(ev[0]["kind"], "tags");
  EXPECT_EQ(ev[0]["creates"], 3);
  EXPECT_EQ(ev[1]["kind"], "asn");
  EXPECT_EQ(ev[2]["kind"], "interfaces");
  EXPECT_EQ(ev[3]["replaces"], true);
  EXPECT_GT(ev[3]["bytes"].get<size_t>(), size_t(16) << 20);
  EXPECT_EQ(ev[4]["creates"], 1);
  EXPECT_EQ(main.State()["connections"], 1);  // the big update did not break the connection
  // The cache-size reporter records the cache's count (the replace-all's tags and one more).
  const int64_t want = ev[3]["creates"].get<int64_t>() + 1;
  for (int i = 0; i < 200 && client_->Metrics()->LocalTagCacheSize().Value() != want; i++) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(client_->Metrics()->LocalTagCacheSize().Value(), want);

  const int warnings = client_->Metrics()->Warnings().Count();
  main.Control("send?what=flexreq");
  main.Control("send?what=tagrequest");
  main.Control("send?what=empty");
  main.Control("send?what=garbage");
  main.Control("send?what=text_status&id=5");
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    for (const Json& m : s["received"]) {
      if (m["type"] == "ClientStatusResponse" && m["request_id"] == 5) return true;
    }
    return false;
  })) << log_.Text();
  EXPECT_EQ(Count("Unknown/unhandled Message.Request type"), 2) << log_.Text();
  EXPECT_EQ(client_->Metrics()->Warnings().Count(), warnings + 2);
  EXPECT_EQ(Count("Error unmarshalling Message: proto: cannot parse invalid wire-format data"), 1);
  EXPECT_EQ(client_->UndecodableMessages(), 1u);
  EXPECT_GE(client_->Metrics()->Errors().Count(), 1);
  // The service decides how many such frames come: their lines are limited in rate.
  for (int i = 0; i < 20; i++) main.Control("send?what=empty");
  main.Control("send?what=status&id=6");
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    for (const Json& m : s["received"]) {
      if (m["type"] == "ClientStatusResponse" && m["request_id"] == 6) return true;
    }
    return false;
  })) << log_.Text();
  EXPECT_EQ(Count("Unknown/unhandled Message.Request type"), LINE_BURST);
  EXPECT_EQ(main.State()["connections"], 1);
}

// The read loop never waits on the dispatcher: while a cache update is held, the updates behind
// it fill the updater's queue of 1 000, the dispatcher keeps the next one waiting, and the frames
// beyond the dispatcher's queue of 1 000 are dropped and counted, the run of drops logged once
// with its count; the connection stays up. Every frame sent behind the held update is accounted
// for, exactly: applied, answered, or counted where it was dropped.
TEST_F(TagClientPeer, ReadLoopDropsRatherThanWaits) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  cache_->Block();
  ASSERT_TRUE(main.Control("send?what=update&ids=1")["ok"].get<bool>());
  const size_t updates = Client::UPDATE_QUEUE_CAPACITY + Client::INCOMING_CAPACITY + 100;
  ASSERT_TRUE(
      main.Control("send?what=update_flood&count=" + std::to_string(updates))["ok"].get<bool>());
  ASSERT_TRUE(main.Control("send?what=status_flood&count=1100")["ok"].get<bool>());
  ASSERT_TRUE(log_.WaitFor("Error writing response to incomingChan - no room in channel"))
      << log_.Text();
  // The read loop goes on reading while the dispatcher waits.
  ASSERT_TRUE(main.Control("send?what=update&ids=2")["ok"].get<bool>());
  for (int i = 0; i < 400 && client_->DroppedIncomingFrames() < 100; i++) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GE(client_->DroppedIncomingFrames(), 100u);
  // Answers have their own room and turn: a batch's request is answered while the updates and
  // the status requests behind them wait.
  {
    TagRequestBatchBuilder b;
    TagRequestBatch req = request(*client_, b);
    auto h = client_->AddInFlightRequest(req.batchid());
    ASSERT_TRUE(client_->EnqueueRequest(req));
    EXPECT_EQ(Client::WaitForResponse(*h, 10s).outcome, Client::WaitOutcome::Answered)
        << log_.Text();
  }
  cache_->Release();
  ASSERT_TRUE(cache_->WaitEvents(1));

  // Behind the held update: the flood of updates, 1 100 status requests and the second update
  // (the answer aside: it is not counted below).
  const size_t sent = updates + 1100 + 1;
  auto accounted = [&] {
    return main.Received("ClientStatusResponse").size() + (cache_->Events().size() - 1) +
           client_->DroppedStatusRequests() + client_->DroppedIncomingFrames();
  };
  for (int i = 0; i < 400 && accounted() < sent; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accounted(), sent) << "answered " << main.Received("ClientStatusResponse").size()
                               << ", status dropped " << client_->DroppedStatusRequests()
                               << ", frames dropped " << client_->DroppedIncomingFrames();
  // One line for the run, one with its count once a frame is queued again with room to spare.
  EXPECT_EQ(Count("Error writing response to incomingChan - no room in channel"), 1);
  main.Control("send?what=status&id=1");
  ASSERT_TRUE(log_.WaitFor("frames in all while incomingChan was full")) << log_.Text();
  EXPECT_EQ(Count("Dropped " + std::to_string(client_->DroppedIncomingFrames()) +
                  " frames in all while incomingChan was full"),
            1);
  EXPECT_EQ(main.State()["connections"], 1);
}

// The status reply: golden JSON with sorted keys and the escapes, for the request's id; a flood
// of requests is answered by one replier, what does not fit is dropped and counted (by the
// replier's queue, or by the read loop when the dispatcher falls behind, as under a sanitizer).
TEST_F(TagClientPeer, AnswersStatusRequests) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(log_.WaitFor("Connected to ws://"));
  // Wait for the sample server, so its address is in the reply.
  for (int i = 0; i < 200 && client_->GetSampleServerListenOn().empty(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string listen = client_->GetSampleServerListenOn();
  ASSERT_FALSE(listen.empty());
  main.Control("send?what=status&id=7");
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    for (const Json& m : s["received"]) {
      if (m["type"] == "ClientStatusResponse") return true;
    }
    return false;
  }));
  auto st = main.Received("ClientStatusResponse");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["request_id"], 7);
  EXPECT_EQ(st[0]["status"],
            "{\"device_id\":34,\"sampler_listen_on\":\"" + listen +
                "\",\"tag_cache\":{\"index\":{\"name\":\"a\\u003cb \\u0026 c\\u003ed\",\"z\":[1,"
                "2]},\"tags\":2}}");

  // Nothing else is sent during the flood, so every frame the read loop drops is one of its
  // requests.
  ASSERT_EQ(client_->DroppedIncomingFrames(), 0u);
  const size_t flood = 2000;
  main.Control("send?what=status_flood&count=" + std::to_string(flood));
  // Every request is either answered or dropped and counted, exactly.
  auto accounted = [&] {
    return main.Received("ClientStatusResponse").size() - 1 + client_->DroppedStatusRequests() +
           client_->DroppedIncomingFrames();
  };
  for (int i = 0; i < 400 && accounted() < flood; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accounted(), flood) << "status dropped " << client_->DroppedStatusRequests()
                                << ", frames dropped " << client_->DroppedIncomingFrames();
  EXPECT_EQ(main.State()["connections"], 1);
}

// Failover and hang-ups: the main server down, the backup up; a close with 1000 is an info line,
// a reset an error line; each marks every waiting request for retry once; after a pass of at
// least the minimum, the next pass starts with the main server again.
TEST_F(TagClientPeer, FailsOverAndMarksWaitingRequestsOnHangUp) {
  TagServer backup("backup");
  const std::string down = closedAddress();
  ClientConfig cfg = Config(down, backup.address());
  cfg.timings.minPass = 200ms;
  StartClient(std::move(cfg));
  ASSERT_TRUE(backup.WaitConnections(1)) << log_.Text();
  EXPECT_TRUE(log_.WaitFor("Error dialing server URL: ws://" + down));

  struct Case {
    const char* control;
    const char* line;
    runtime::Level level;
  };
  int connections = 1;
  for (const Case& c :
       {Case{"close?code=1000", "Server is hanging up - shutting down message processing",
             runtime::Level::Info},
        Case{"reset", "Error receiving message - closing connection", runtime::Level::Error}}) {
    backup.Control("answer?mode=none");
    auto h = client_->AddInFlightRequest(client_->NextRequestID());
    std::this_thread::sleep_for(300ms);  // past the pass minimum: the loop goes on after this
    ASSERT_TRUE(backup.Control(c.control)["ok"].get<bool>()) << c.control;
    auto w = Client::WaitForResponse(*h, 5s);
    EXPECT_EQ(w.outcome, Client::WaitOutcome::Retry) << c.control;
    EXPECT_FALSE(h->shouldRetryChan.TryPop()) << "one mark per connection";
    ASSERT_TRUE(log_.WaitFor(c.line)) << log_.Text();
    bool atLevel = false;
    for (auto& [lvl, text] : log_.Lines()) {
      if (text.find(c.line) != std::string::npos && lvl == c.level) atLevel = true;
    }
    EXPECT_TRUE(atLevel) << c.control;
    connections++;
    ASSERT_TRUE(backup.WaitConnections(connections)) << log_.Text();
  }
  // Each new pass began with the main server.
  EXPECT_GE(Count("Attempting to connect to the main tagging server on ws://" + down), 3);
  EXPECT_EQ(Count("Marking 1 pending requests as needing retry"), 1);
  EXPECT_EQ(Count("Marking 2 pending requests as needing retry"), 1);
}

// Both servers refuse, or accept and stay silent (the dial's time-out): the first pass is short,
// and Start gives up. Stop of a client that never connected returns.
TEST_F(TagClientPeer, GivesUpWhenBothServersFail) {
  {
    StartClient(Config(closedAddress(), closedAddress()));
    ASSERT_TRUE(WaitStartReturned(10s)) << log_.Text();
    runner_ = {};
    EXPECT_FALSE(client_->Connected());
    EXPECT_EQ(Count("Error dialing server URL"), 2);
    StopClient();
  }
  log_.Clear();
  {
    SilentServer silent;
    ClientConfig cfg = Config(silent.address(), silent.address());
    cfg.timings.dialTimeout = 300ms;
    StartClient(std::move(cfg));
    ASSERT_TRUE(WaitStartReturned(20s)) << log_.Text();
    EXPECT_EQ(Count("websocket: handshake timed out"), 2) << log_.Text();
    StopClient();
  }
  // Never started at all.
  auto c = NewClient(Config(closedAddress(), closedAddress()));
  ASSERT_TRUE(c.ok());
  c.value()->Stop();
  c.value()->Cleanup();
}

// Stop while connected ends Start; batch-path calls on the ended client stay safe.
TEST_F(TagClientPeer, StopEndsTheConnectionLoop) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  client_->Stop();
  runner_ = {};
  EXPECT_TRUE(
      log_.WaitFor("Web socket connection dropped due to Stop() - exiting connection loop"));
  client_->Cleanup();
  // The batch side may still hold the client.
  auto h = client_->AddInFlightRequest(client_->NextRequestID());
  TagRequestBatchBuilder b;
  (void)client_->EnqueueRequest(b.Batch(99));
  EXPECT_EQ(Client::WaitForResponse(*h, 50ms).outcome, Client::WaitOutcome::TimedOut);
  client_->Metrics()->RecordBatchDrop();
  auto r = std::make_shared<TagResponseBatch>();
  r->set_batchid(12345);
  client_->ReturnResponse(r, {});
}

// An answer without a request time counts 100 ms of server time; the mapping fetch goes on to
// the backup when the main server's mapping is bad.
TEST_F(TagClientPeer, RequestTimeAndMappingFallback) {
  TagServer main("main"), backup("backup");
  main.Control("flex?mode=status500");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(
      log_.WaitFor("Received status code 500 when fetching flexible column mappings from "
                   "http://" +
                   main.address()))
      << log_.Text();
  ASSERT_TRUE(log_.WaitFor("flexible column mappings from http://" + backup.address()));
  auto h = client_->AddInFlightRequest(77);
  main.Control("send?what=response&id=77&time=0");
  auto w = Client::WaitForResponse(*h, 5s);
  ASSERT_EQ(w.outcome, Client::WaitOutcome::Answered);
  const auto& t = client_->Metrics()->ServerRequestDuration();
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Snapshot().hist.Max(), std::chrono::nanoseconds(100ms).count());
}

// The client reads the frames itself: those that come with the handshake's response are read
// first (the websocket layer read them ahead while it shook hands), and a ping is answered.
TEST_F(TagClientPeer, FramesWithTheHandshakeAndPings) {
  TagServer main("main"), backup("backup");
  ASSERT_TRUE(main.Control("greet?id=42")["ok"].get<bool>());
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    for (const Json& m : s["received"]) {
      if (m["type"] == "ClientStatusResponse" && m["request_id"] == 42) return true;
    }
    return false;
  })) << log_.Text();
  for (int i = 0; i < 3; i++) {
    Json r = main.Control("send?what=ping");
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump() << log_.Text();
  }
  EXPECT_EQ(client_->UndecodableMessages(), 0u);
  EXPECT_EQ(main.State()["connections"], 1);
}

// Text frames are read as binary ones: a status request whose bytes are not UTF-8 (32 03 08 c8 01,
// request 200), in one text frame and in a text frame with a continuation (request 201), is
// answered, and the connection stays up.
TEST_F(TagClientPeer, TextFramesAreReadAsBinary) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(log_.WaitFor("Connected to ws://"));
  // (The second is refused with no JSON answer when the first closed the connection.)
  const auto sent = [&](const std::string& what) {
    const Json r = main.Control(what);
    return r.is_object() && r.value("ok", false);
  };
  ASSERT_TRUE(sent("send?what=raw_text_status&id=200"));
  ASSERT_TRUE(sent("send?what=raw_text_status&id=201&split=1")) << log_.Text();
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    int n = 0;
    for (const Json& m : s["received"]) n += m["type"] == "ClientStatusResponse";
    return n >= 2;
  })) << log_.Text();
  std::vector<uint64_t> ids;
  for (const Json& m : main.Received("ClientStatusResponse")) ids.push_back(m["request_id"]);
  EXPECT_EQ(ids, (std::vector<uint64_t>{200, 201}));
  EXPECT_EQ(main.State()["connections"], 1);
  EXPECT_EQ(client_->UndecodableMessages(), 0u);
  EXPECT_EQ(Count("Error receiving message"), 0) << log_.Text();
}

// A cache whose status is large (1 MiB), so that a few replies fill the socket buffers.
class LargeStatusCache : public RecordingCache {
 public:
  nlohmann::json Status() const override {
    return Json{{"pad", std::string(size_t(1) << 20, 'x')}};
  }
};

// Batches go first: while the service reads nothing and a flood of status requests backs the
// outgoing queue up, the replies take only their own places of it; replies that find none are
// dropped and counted, and every batch can still be queued. Once the service reads again every
// status request is answered or counted, and the batches' requests arrive.
TEST_F(TagClientPeer, StatusRepliesLeaveTheBatchesTheirPlaces) {
  cache_ = std::make_shared<LargeStatusCache>();
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(log_.WaitFor("Connected to ws://"));
  // The service reads nothing for 8 s.
  ASSERT_TRUE(main.Control("pause?ms=8000")["ok"].get<bool>());
  const size_t rounds = 4, perRound = 20;
  for (size_t r = 0; r < rounds; r++) {
    ASSERT_TRUE(
        main.Control("send?what=status_flood&count=" + std::to_string(perRound))["ok"].get<bool>());
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(log_.WaitFor("Dropping the reply to status request")) << log_.Text();
  // The batches' places are free: as many requests as batches may run at once are queued.
  TagRequestBatchBuilder b;
  std::vector<uint64_t> sent;
  for (uint32_t i = 0; i < Client::FETCH_TAGS_MAX; i++) {
    TagRequestBatch req = request(*client_, b);
    EXPECT_TRUE(client_->EnqueueRequest(req)) << i;
    sent.push_back(req.batchid());
  }
  const size_t flood = rounds * perRound;
  auto accounted = [&] {
    return main.Received("ClientStatusResponse").size() + client_->DroppedStatusRequests() +
           client_->DroppedIncomingFrames();
  };
  for (int i = 0;
       i < 600 && (accounted() < flood || main.Received("TagRequestBatch").size() < sent.size());
       i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(accounted(), flood) << "answered " << main.Received("ClientStatusResponse").size()
                                << ", status dropped " << client_->DroppedStatusRequests();
  std::vector<uint64_t> got;
  for (const Json& m : main.Received("TagRequestBatch")) got.push_back(m["batch_id"]);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(main.State()["connections"], 1);
}

// With the tagging service silent (nothing listens at either address) the mapping fetch pauses
// after each round that failed on both servers, 1 s doubling to a minute, on the client's retry
// clock (which the test moves): each round comes only once its pause is over.
TEST_F(TagClientPeer, MappingFetchBacksOff) {
  runtime::ManualClock clock;
  // The client sleeps on the clock: it stops before the clock goes, on every way out.
  const std::function<void()> stop = [this] { StopClient(); };
  struct StopFirst {
    const std::function<void()>& stop;
    ~StopFirst() { stop(); }
  } stopFirst{stop};
  ClientConfig cfg = Config(closedAddress(), closedAddress());
  cfg.timings.retryClock = &clock;
  StartClient(std::move(cfg));
  const std::string failed = "Error fetching flexible column mappings from";
  const auto waitCount = [&](const std::string& needle, int n) {
    for (int i = 0; i < 500 && Count(needle) < n; i++) std::this_thread::sleep_for(20ms);
    return Count(needle) >= n;
  };
  const std::vector<std::chrono::seconds> pauses = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t round = 0; round < pauses.size(); round++) {
    SCOPED_TRACE(round);
    const int lines = 2 * int(round + 1);  // main and backup
    ASSERT_TRUE(waitCount(failed, lines)) << log_.Text();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(Count("Fetching flexible column mappings again in " +
                    runtime::GoDuration(std::chrono::nanoseconds(pauses[round]).count())),
              round == 0 || pauses[round] != pauses[round - 1] ? 1 : int(round) - 5);
    // A moment before the pause is over: no new round.
    clock.Advance(pauses[round] - 1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Count(failed), lines);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(waitCount(failed, 2 * int(pauses.size() + 1)));
  EXPECT_FALSE(FlexColumnMappingsAreInitialized());
}

// Resident memory of this process, now and at its peak since ResetPeakResident (KiB).
int64_t statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The frames waiting to be handled are bounded in bytes: of 8 frames of 48 MiB that look like
// cache updates, behind a held cache update (so that they wait for the updater), those past the
// bound are dropped and counted (the first logged, then the run's count once), the resident peak
// stays well below what the frames weigh together, and once the frames are handled the read
// side gives their room back.
//
// The C library's allocator raises its mmap threshold to the largest block freed (up to 32 MiB)
// and its trim threshold to twice that, and a thread arena's free top is never handed back by
// malloc_trim: up to 64 MiB of freed frames stayed resident, depending on which arena the reading
// thread's strings landed in (which varies with the machine's load). With the threshold fixed,
// every block of a frame's size is mapped on its own and unmapped when freed, so the resident
// size reads what the client holds, not what the allocator keeps.
//
// Under the address sanitizer the allocator is the sanitizer's, which takes no mallopt setting
// (and keeps freed blocks in quarantine): the resident size says nothing there, so the case is
// skipped.
TEST_F(TagClientPeer, IncomingFramesAreBoundedInBytes) {
  if (FLX_ASAN)
    GTEST_SKIP() << "the address sanitizer's allocator takes no mallopt (it answers 0) and "
                    "keeps freed blocks in its quarantine: the resident size is its own";
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 1 << 20), 1);
  ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, 1 << 20), 1);
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(log_.WaitFor("Connected to ws://"));
  // The functional-test consumer has started (its buffers are not the frames').
  ASSERT_TRUE(log_.WaitFor("Starting offset:"));
  std::this_thread::sleep_for(500ms);
  malloc_trim(0);
  const int64_t before = statusKiB("VmRSS:");
  resetPeakResident();
  cache_->Block();
  ASSERT_TRUE(main.Control("send?what=update&ids=1")["ok"].get<bool>());
  const size_t frames = 8, frameBytes = size_t(48) << 20;
  ASSERT_TRUE(main.Control("send?what=big&update=1&count=" + std::to_string(frames) +
                           "&bytes=" + std::to_string(frameBytes))["ok"]
                  .get<bool>());
  // At least the frames past 256 MiB are dropped while the updater is held.
  const size_t pastBound = frames - Client::INCOMING_MAX_BYTES / frameBytes;
  for (int i = 0; i < 2000 && client_->DroppedIncomingOverBytes() < pastBound; i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(client_->DroppedIncomingOverBytes(), pastBound) << log_.Text();
  cache_->Release();
  ASSERT_TRUE(cache_->WaitEvents(1));
  auto accounted = [&] {
    return client_->UndecodableMessages() + client_->DroppedIncomingFrames();
  };
  for (int i = 0; i < 1200 && accounted() < frames; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(accounted(), frames);
  const int64_t peak = statusKiB("VmHWM:");
  EXPECT_EQ(client_->DroppedIncomingOverBytes(), client_->DroppedIncomingFrames());
  EXPECT_EQ(Count("does not fit the 268435456 bytes the waiting frames may hold; dropped"), 1);
  // A frame queued again ends the run: its count is logged once.
  main.Control("send?what=status&id=9");
  ASSERT_TRUE(
      log_.WaitFor("frames in all while the frames waiting in incomingChan held their "
                   "limit of 268435456 bytes"));
  EXPECT_EQ(
      Count("Dropped " + std::to_string(client_->DroppedIncomingOverBytes()) + " frames in all"),
      1);
  ASSERT_TRUE(main.WaitState([](const Json& s) {
    for (const Json& m : s["received"]) {
      if (m["type"] == "ClientStatusResponse") return true;
    }
    return false;
  }));
  // 8 frames of 48 MiB weigh 384 MiB, held all at once without the bound (and the read buffer
  // beside them); the bound lets 5 of them wait (each string holds its frame), beside the frame
  // being read: about 290 MiB.
  EXPECT_LT(peak - before, 360 << 10) << "peak resident growth (KiB)";
  // Less than one frame stays (the read side keeps none of them). The last frames are freed by
  // the dispatcher and read threads just after they are counted, so the growth is read again
  // for up to 10 s.
  int64_t after = 0;
  for (int i = 0; i < 100; i++) {
    malloc_trim(0);
    after = statusKiB("VmRSS:") - before;
    if (after < int64_t(frameBytes >> 10)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(after, int64_t(frameBytes >> 10)) << "resident growth after (KiB)";
  EXPECT_EQ(main.State()["connections"], 1);
}

// An update over half the byte bound, waiting for the held updater, holds what its frame holds
// (its string sized from the frame, not grown by doubling to 256 MiB), so the answers that come
// meanwhile find their room and reach their batches.
TEST_F(TagClientPeer, ALargeUpdateLeavesTheAnswersTheirRoom) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  cache_->Block();
  ASSERT_TRUE(main.Control("send?what=update&ids=1")["ok"].get<bool>());
  const size_t frameBytes = size_t(140) << 20;
  ASSERT_TRUE(
      main.Control("send?what=big&update=1&count=1&bytes=" + std::to_string(frameBytes))["ok"]
          .get<bool>());
  for (int i = 0; i < 1200 && client_->HeldFrameBytes() < frameBytes; i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(client_->HeldFrameBytes(), frameBytes) << log_.Text();
  EXPECT_LT(client_->HeldFrameBytes(), frameBytes + (size_t(1) << 20)) << "what the frame holds";
  for (int k = 0; k < 3; k++) {
    TagRequestBatchBuilder b;
    TagRequestBatch req = request(*client_, b);
    auto h = client_->AddInFlightRequest(req.batchid());
    ASSERT_TRUE(client_->EnqueueRequest(req));
    EXPECT_EQ(Client::WaitForResponse(*h, 10s).outcome, Client::WaitOutcome::Answered)
        << k << "\n"
        << log_.Text();
  }
  EXPECT_EQ(client_->DroppedIncomingFrames(), 0u);
  cache_->Release();
  for (int i = 0; i < 400 && client_->UndecodableMessages() < 1; i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(client_->UndecodableMessages(), 1u) << "the large frame was handled";
  for (int i = 0; i < 200 && client_->HeldFrameBytes() > 0; i++) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(client_->HeldFrameBytes(), 0u);
}

// An update that waits for a place at the held updater when its connection ends is applied after
// the next connection's start, in its order: none is lost, and the bytes it held are given back.
TEST_F(TagClientPeer, AnUpdateWaitingWhenItsConnectionEndsIsKept) {
  TagServer main("main"), backup("backup");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  cache_->Block();
  ASSERT_TRUE(main.Control("send?what=update&ids=1")["ok"].get<bool>());
  // One applied (held), a queue full, one waiting in the dispatcher, one behind it.
  const size_t updates = Client::UPDATE_QUEUE_CAPACITY + 2;
  ASSERT_TRUE(
      main.Control("send?what=update_flood&count=" + std::to_string(updates))["ok"].get<bool>());
  // The stand-in has sent them all when it answers, and its closing handshake comes after them;
  // the pause lets the dispatcher fill the updater's queue before the connection ends.
  std::this_thread::sleep_for(500ms);
  main.Control("close?code=1000");
  ASSERT_TRUE(backup.WaitConnections(1)) << log_.Text();
  cache_->Release();
  ASSERT_TRUE(cache_->WaitEvents(1 + updates)) << log_.Text();
  std::this_thread::sleep_for(200ms);
  const auto ev = cache_->Events();
  ASSERT_EQ(ev.size(), 1 + updates);
  for (const Json& e : ev) EXPECT_EQ(e["creates"], 1);
  EXPECT_EQ(Count("Unknown/unhandled Message.Request type"), 0);
  EXPECT_EQ(client_->DroppedIncomingFrames(), 0u);
  for (int i = 0; i < 200 && client_->HeldFrameBytes() > 0; i++) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(client_->HeldFrameBytes(), 0u) << "the bytes of every frame given back";
}

}  // namespace
}  // namespace flx::tagging::testing
