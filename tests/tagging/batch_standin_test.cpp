// Batch tagging end to end through a real tagging-service client against the Python stand-in of
// the service (main and backup) and librdkafka's mock cluster: a tagged batch (local cache tags
// pushed by the stand-in, then its own tag and AS numbers), answers that do not fit, answers for
// another request or too late, a connection cut while the request waits (resent and answered;
// cut twice: given up), a connection that stalls (closed, the backup takes over), no connection,
// no mapping, the classifier's columns of batches left untagged, batches while a large update is
// applied and while the service floods status requests; and the wrapper running real service
// clients.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "batch_fixtures.h"
#include "service_fixture.h"
#include "tagging/batch_tagging.h"
#include "tagging/service_factory.h"
#include "tagging/tag_cache.h"
#include "tagging/wrapper.h"

namespace flx::tagging::testing {
namespace {

constexpr uint32_t A = 0x0A000001, B = 0x0A000002;

std::multiset<std::string> split(const std::string& s) {
  std::multiset<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.insert(part);
  return out;
}

class BatchStandin : public ClientFixture {
 protected:
  // A client with the local tag cache, started against the two servers, with its mapping.
  void Start(TagServer& main, TagServer& backup,
             const std::function<void(ClientConfig&)>& more = {},
             const std::function<void(TagCache&)>& onCache = {}) {
    ClientConfig cfg = Config(main.address(), backup.address());
    if (more) more(cfg);
    cfg.newTagCache = [onCache](metrics::Logger& log, const std::string& prefix,
                                std::shared_ptr<TSDBClientMetrics> m,
                                std::shared_ptr<MapRecycler> r) {
      std::unique_ptr<TagCache> cache = NewTagCache(&log, prefix, std::move(m), r.get());
      if (onCache) onCache(*cache);
      return std::shared_ptr<TagCacheUpdater>(cache.release(),
                                              [r](TagCacheUpdater* c) { delete c; });
    };
    StartClient(std::move(cfg));
    ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
    ASSERT_TRUE(log_.WaitFor("flexible column mappings from http://")) << log_.Text();
    svc_ = std::make_unique<ServiceClientTagService>(client_);
  }
  void MakeBatch() {
    batch_ = std::make_unique<TestBatch>(2, false);
    (*batch_)[0].SetIpv4SrcAddr(A), (*batch_)[0].SetIpv4DstAddr(B);
    (*batch_)[1].SetIpv4SrcAddr(B), (*batch_)[1].SetSrcAs(65001);
  }
  FetchTagsResult Fetch() { return FetchTags(*svc_, batch_->Flows(), workers_); }
  void ExpectUntouched() {
    for (size_t i = 0; i < batch_->size(); i++) {
      EXPECT_EQ((*batch_)[i].SrcFlowTags(), "") << i;
      EXPECT_TRUE(CustomEntries((*batch_)[i]).empty()) << i;
    }
    EXPECT_EQ((*batch_)[0].SrcAs(), 0u);
    EXPECT_EQ((*batch_)[1].SrcAs(), 65001u);
  }
  int64_t Drops() { return client_->Metrics()->BatchDrops().Count(); }

  std::unique_ptr<ServiceClientTagService> svc_;
  std::unique_ptr<TestBatch> batch_;
  BatchWorkers workers_{2};
};

TEST_F(BatchStandin, TaggedAndMisfits) {
  TagServer main("main"), backup("backup");
  ASSERT_GT(main.port(), 0) << main.log();
  Start(main, backup);
  // The service pushes two tags without criteria into the local cache.
  main.Control("send?what=update&ids=1,2");
  ASSERT_TRUE(log_.WaitFor("tag-cache")) << log_.Text();
  for (int i = 0; i < 100 && svc_->LocalTagCache()->TagCount() < 2; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(svc_->LocalTagCache()->TagCount(), 2u);

  MakeBatch();
  ASSERT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
  const std::string t0 = (*batch_)[0].SrcFlowTags();
  EXPECT_NE(t0.find("tag1"), std::string::npos) << t0;
  EXPECT_NE(t0.find("tag2"), std::string::npos) << t0;
  EXPECT_EQ(t0.substr(t0.size() - 8), ",standin") << "the service's tag after the cache's";
  EXPECT_EQ((*batch_)[0].SrcAs(), 64513u);  // 64512 + the last octet
  EXPECT_EQ((*batch_)[0].DstAs(), 64514u);
  EXPECT_EQ((*batch_)[1].SrcAs(), 65001u) << "kept";
  auto reqs = main.Received("TagRequestBatch");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["macs"], Json::array({0})) << "both MACs of each record, 0 once";
  EXPECT_EQ(Drops(), 0);

  // One address more in the answer than in the request: nothing touched.
  main.Control("answer?mode=wrong_lengths");
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::AnswerMisfit);
  ExpectUntouched();
  EXPECT_EQ(Drops(), 1);
  EXPECT_EQ(Count("Response doesn't fit its request (IPv4ASNs has 3 entries for 2 IPv4 "
                  "addresses); these flows won't have tags"),
            1);

  // An answer for another request reaches nobody; the batch times out.
  main.Control("answer?mode=wrong_id");
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::NotAnswered);
  ExpectUntouched();
  EXPECT_EQ(Count("Timed out waiting for TagResponseBatch after"), 1);
  EXPECT_TRUE(log_.WaitFor("Could not find response channel for request ID: 1003"));

  // An answer after 1.2 s: the batch has timed out; the late answer is discarded.
  main.Control("answer?mode=late");
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::NotAnswered);
  ExpectUntouched();
  EXPECT_EQ(Count("Timed out waiting for TagResponseBatch after"), 2);
  EXPECT_TRUE(log_.WaitFor("Could not find response channel for request ID: 4"));
  EXPECT_EQ(Drops(), 3);
  EXPECT_EQ(client_->InFlightRequestCount(), 0u);
}

// The connection is cut while the request waits: resent after 100 ms with the same id and
// answered on the next connection; cut twice: given up.
TEST_F(BatchStandin, ConnectionCutWhileWaiting) {
  for (int cuts : {1, 2}) {
    SCOPED_TRACE(cuts);
    // A client of its own: two cuts in a row end its connection loop (both servers failed
    // back to back), which is the case of the second retry mark.
    TagServer main("main"), backup("backup");
    Start(main, backup);
    const auto requests = [&] {
      return main.Received("TagRequestBatch").size() + backup.Received("TagRequestBatch").size();
    };
    const auto waitRequests = [&](size_t n) {
      for (int i = 0; i < 500; i++) {
        if (requests() >= n) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    main.Control("answer?mode=none");
    backup.Control("answer?mode=none");
    MakeBatch();
    auto result = std::async(std::launch::async, [&] { return Fetch(); });
    size_t backupSeen = 0;
    for (int k = 0; k < cuts; k++) {
      ASSERT_TRUE(waitRequests(size_t(k) + 1)) << log_.Text();
      if (cuts == 1) main.Control("answer?mode=good"), backup.Control("answer?mode=good");
      // Cut the connection the request came on. Not both servers: by the time the second is told,
      // the client may already have connected to it after the first cut, and a cut of that new
      // connection would be one more than the case asks.
      const size_t atBackup = backup.Received("TagRequestBatch").size();
      (atBackup > backupSeen ? backup : main).Control("reset");
      backupSeen = atBackup;
    }
    const FetchTagsResult r = result.get();
    if (cuts == 1) {
      EXPECT_EQ(r, FetchTagsResult::Tagged) << log_.Text();
      EXPECT_EQ(Count("Received successful response after retrying request - total response "
                      "time:"),
                1);
      EXPECT_NE((*batch_)[0].SrcFlowTags().find("standin"), std::string::npos);
      // The resend carried the same request id.
      std::vector<Json> all = main.Received("TagRequestBatch");
      for (const Json& j : backup.Received("TagRequestBatch")) all.push_back(j);
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0]["batch_id"], all[1]["batch_id"]);
    } else {
      EXPECT_EQ(r, FetchTagsResult::NotAnswered) << log_.Text();
      ExpectUntouched();
      EXPECT_EQ(Count("Giving up on server request after 2 tries and"), 1);
      EXPECT_EQ(requests(), 2u) << "offered twice, no more";
    }
    EXPECT_EQ(Count("Request in flight marked for retry after"), cuts == 1 ? 1 : 3);
    StopClient();
  }
}

// A main server that stops mid-frame (a frame's header and 10 of its 256 bytes, then nothing), or
// that reads a request and sends nothing back at all: the batch waiting on it is dropped and
// counted with its records untouched, the connection is closed once no byte has come for the
// stall time-out, and the next batch is tagged by the backup.
TEST_F(BatchStandin, StalledConnectionFailsOver) {
  int stalls = 0;
  for (const char* send : {"stall", ""}) {
    SCOPED_TRACE(send);
    TagServer main("main"), backup("backup");
    Start(main, backup);
    main.Control("answer?mode=none");
    if (*send) ASSERT_TRUE(main.Control(std::string("send?what=") + send)["ok"].get<bool>());
    MakeBatch();
    EXPECT_EQ(Fetch(), FetchTagsResult::NotAnswered);
    ExpectUntouched();
    EXPECT_EQ(Drops(), 1);
    ASSERT_TRUE(backup.WaitConnections(1)) << log_.Text();
    EXPECT_EQ(Count("Error receiving message - closing connection: no read progress for 5s"),
              ++stalls)
        << log_.Text();
    MakeBatch();
    EXPECT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
    EXPECT_NE((*batch_)[0].SrcFlowTags().find("standin"), std::string::npos);
    EXPECT_EQ(Drops(), 1);
    StopClient();
  }
}

// A replace-all of 200 000 tags (twice the cache's cap) is decoded and applied while batches go
// on: with the update held half-way (its step hook waits), six batches are tagged one after
// another, each with the tags cached before it (a batch sees one consistent cache) and the
// service's own; then the update completes with the cap's tags and the rest counted.
TEST_F(BatchStandin, BatchesAreTaggedWhileALargeUpdateApplies) {
  TagServer main("main"), backup("backup");
  std::mutex mu;
  std::condition_variable cv;
  bool inUpdate = false, batchesDone = false;
  TagCache* cache = nullptr;
  Start(main, backup, {}, [&](TagCache& c) {
    cache = &c;
    c.SetUpdateStepHook([&] {
      std::unique_lock lk(mu);
      inUpdate = true;
      cv.notify_all();
      cv.wait_for(lk, 120s, [&] { return batchesDone; });
    });
  });
  main.Control("send?what=update&ids=1,2");
  for (int i = 0; i < 250 && svc_->LocalTagCache()->TagCount() < 2; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(svc_->LocalTagCache()->TagCount(), 2u);
  ASSERT_TRUE(main.Control("send?what=update&fast=1&replace=1&count=200000")["ok"].get<bool>());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 120s, [&] { return inUpdate; })) << log_.Text();
  }
  for (int b = 0; b < 6; b++) {
    SCOPED_TRACE(b);
    MakeBatch();
    ASSERT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
    EXPECT_EQ(split((*batch_)[0].SrcFlowTags()),
              (std::multiset<std::string>{"tag1", "tag2", "standin"}));
  }
  EXPECT_EQ(svc_->LocalTagCache()->TagCount(), 2u) << "the update is still being applied";
  {
    std::lock_guard lk(mu);
    batchesDone = true;
  }
  cv.notify_all();
  // The update's counts are added after its last change is visible.
  for (int i = 0; i < 1200 && cache->Counts().SkippedUpdateEntries == 0; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cache->TagCount(), size_t(MAX_UPDATE_TAGS)) << log_.Text();
  EXPECT_EQ(cache->Counts().SkippedUpdateEntries, 200000u - MAX_UPDATE_TAGS);
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
  EXPECT_EQ(Drops(), 0);
}

// A status request is answered once every update read before it has been applied: the reply to
// one that follows a replace-all (built beside, so the old tags stay visible until it is swapped
// in) or an update in steps shows the cache with that update, though the update is held half-way
// when the request comes. Batches meanwhile are tagged (their answers do not wait for updates).
TEST_F(BatchStandin, StatusRepliesFollowTheUpdatesBeforeThem) {
  TagServer main("main"), backup("backup");
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  Start(main, backup, {}, [&](TagCache& c) {
    TagCacheLimits limits;
    limits.stepTags = 2;  // an update of a few tags goes in steps, the hook between them
    c.SetLimits(limits);
    c.SetUpdateStepHook([&] {
      std::unique_lock lk(mu);
      if (!hold) return;
      held = true;
      cv.notify_all();
      cv.wait_for(lk, 60s, [&] { return !hold; });
    });
  });
  main.Control("send?what=update&ids=1,2");
  for (int i = 0; i < 250 && svc_->LocalTagCache()->TagCount() < 2; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(svc_->LocalTagCache()->TagCount(), 2u);
  struct Case {
    const char* update;
    std::vector<uint64_t> want;  // the ids the reply lists
  };
  const Case cases[] = {
      {"send?what=update&fast=1&replace=1&count=5", {1, 2, 3, 4, 5}},
      {"send?what=update&ids=6,7,8,9,10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    id++;
    {
      std::lock_guard lk(mu);
      hold = true, held = false;
    }
    ASSERT_TRUE(main.Control(c.update)["ok"].get<bool>());
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return held; })) << log_.Text();
    }
    ASSERT_TRUE(main.Control("send?what=status&id=" + std::to_string(id))["ok"].get<bool>());
    const auto reply = [&]() -> std::optional<Json> {
      for (const Json& m : main.Received("ClientStatusResponse")) {
        if (m["request_id"] == id) return m;
      }
      return std::nullopt;
    };
    // A reply sent now would show the cache without the update (given a while to come).
    for (int i = 0; i < 40 && !reply(); i++) std::this_thread::sleep_for(50ms);
    MakeBatch();
    EXPECT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
    for (int i = 0; i < 400 && !reply(); i++) std::this_thread::sleep_for(25ms);
    const std::optional<Json> r = reply();
    ASSERT_TRUE(r) << log_.Text();
    ASSERT_TRUE((*r)["status"].is_string()) << r->dump();
    const Json status = Json::parse((*r)["status"].get<std::string>());
    const Json& tags = status["tag_cache"]["tags"];
    EXPECT_EQ(tags["count"], c.want.size()) << tags.dump();
    std::vector<uint64_t> ids;
    for (const Json& t : tags["tags"]) ids.push_back(t["id"].get<uint64_t>());
    EXPECT_EQ(ids, c.want);
  }
  EXPECT_EQ(Drops(), 0);
}

// A flood of 200 000 status requests (sent by the service between its other work) fails no
// batch: the replies are few and small beside the batch requests, which the writer takes first,
// so five batches run during the flood are all tagged.
TEST_F(BatchStandin, StatusFloodFailsNoBatch) {
  TagServer main("main"), backup("backup");
  Start(main, backup);
  ASSERT_TRUE(main.Control("send?what=status_flood&background=1&count=200000")["ok"].get<bool>());
  for (int i = 0; i < 500 && client_->DroppedStatusRequests() == 0; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(client_->DroppedStatusRequests(), 0u) << "the flood has begun";
  for (int b = 0; b < 5; b++) {
    SCOPED_TRACE(b);
    MakeBatch();
    EXPECT_EQ(Fetch(), FetchTagsResult::Tagged) << log_.Text();
  }
  EXPECT_EQ(main.State()["flood_sent"], 0) << "the batches ran while the flood went on";
  EXPECT_EQ(Drops(), 0);
  // The drops are logged once a run, not once a request.
  EXPECT_EQ(Count("Dropping status request"), 1);
}

// Not connected (a client never started) and no mapping (the server refuses it): dropped; the
// mapping line only once the client is established.
TEST_F(BatchStandin, NotConnectedAndNoMapping) {
  TagServer main("main"), backup("backup");
  {
    ClientConfig cfg = Config(main.address(), backup.address());
    auto c = NewClient(std::move(cfg));
    ASSERT_TRUE(c.ok()) << c.error().message();
    ServiceClientTagService svc(c.value());
    MakeBatch();
    EXPECT_EQ(FetchTags(svc, batch_->Flows(), workers_), FetchTagsResult::NotConnected);
    ExpectUntouched();
    EXPECT_EQ(c.value()->Metrics()->BatchDrops().Count(), 1);
    EXPECT_EQ(Count("we're not connected to the tagging server"), 0) << "not established yet";
    c.value()->Cleanup();
  }
  main.Control("flex?mode=status500");
  backup.Control("flex?mode=status500");
  StartClient(Config(main.address(), backup.address()));
  ASSERT_TRUE(main.WaitConnections(1));
  svc_ = std::make_unique<ServiceClientTagService>(client_);
  for (int i = 0; i < 200 && !client_->ClientIsEstablished(); i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client_->ClientIsEstablished());
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::NoFlexMapping);
  ExpectUntouched();
  EXPECT_EQ(Count("Received request for tags, but flexible column mappings haven't yet been "
                  "initialized by the tagging server"),
            1);
}

// The device's columns of the application (batch_fixtures.h) as a service client looks them up.
class DeviceColumnLookup final : public CustomColumnLookup {
 public:
  std::optional<uint32_t> LookupColumn(std::string_view name) const override {
    const uint32_t id = ColumnsWithout({})(name);
    if (id == 0) return std::nullopt;
    return id;
  }
};

// A classifier whose values name the record's source address.
ClassifyFunc FakeClass() {
  return [kept = std::make_shared<KeptTexts>()](const record::FLX& f, uint32_t, uint32_t,
                                                std::string_view, std::string_view) {
    ClassifierValues r;
    r.srcType = f.Ipv4SrcAddr() & 0xFF, r.dstType = 2, r.hostDirection = 3;
    r.application = kept->Keep("app" + std::to_string(f.Ipv4SrcAddr() & 0xFF));
    r.srcCloud = "sc", r.dstCloud = "dc", r.srcCloudService = "scs", r.dstCloudService = "dcs";
    r.trafficProfile = "tp";
    return r;
  };
}

// A silent service (no answer to the request, sent and resent) and a client never connected:
// the batch goes untagged, and its records still carry the classifier's nine columns.
TEST_F(BatchStandin, UntaggedBatchesKeepTheClassifierColumns) {
  const auto withClassifier = [](ClientConfig& cfg) {
    cfg.customColumnLookup = std::make_shared<DeviceColumnLookup>();
    cfg.classerFunc = FakeClass;
  };
  const auto expectClassified = [&](const char* what) {
    for (size_t i = 0; i < batch_->size(); i++) {
      const record::FLX& f = (*batch_)[i];
      const std::string n = std::to_string(f.Ipv4SrcAddr() & 0xFF);
      std::vector<CustomEntry> got = CustomEntries(f);
      std::sort(got.begin(), got.end());
      const std::vector<CustomEntry> want = {{107, "#" + n},   {108, "#2"},  {109, "#3"},
                                             {110, "app" + n}, {112, "sc"},  {113, "dc"},
                                             {114, "scs"},     {115, "dcs"}, {116, "tp"}};
      EXPECT_EQ(got, want) << what << ", record " << i;
      EXPECT_EQ(f.SrcFlowTags(), "") << what << ", record " << i;
    }
    EXPECT_EQ((*batch_)[0].SrcAs(), 0u) << what;
  };
  TagServer main("main"), backup("backup");
  {
    ClientConfig cfg = Config(main.address(), backup.address());
    withClassifier(cfg);
    auto c = NewClient(std::move(cfg));
    ASSERT_TRUE(c.ok()) << c.error().message();
    ServiceClientTagService svc(c.value());
    MakeBatch();
    EXPECT_EQ(FetchTags(svc, batch_->Flows(), workers_), FetchTagsResult::NotConnected);
    expectClassified("never connected");
    c.value()->Cleanup();
  }
  Start(main, backup, withClassifier);
  main.Control("answer?mode=none");
  backup.Control("answer?mode=none");
  MakeBatch();
  EXPECT_EQ(Fetch(), FetchTagsResult::NotAnswered) << log_.Text();
  EXPECT_EQ(Drops(), 1);
  expectClassified("silent service");
}

// The wrapper with real service clients: batches tagged through it; Stop ends it.
TEST_F(BatchStandin, WrapperRunsServiceClients) {
  TagServer main("main"), backup("backup");
  wrapper::ServiceClientSettings s;
  s.log = &log_;
  s.logPrefix = "[FLX] (tagging) ";
  s.serverURL = main.address();
  s.backupServerURL = backup.address();
  s.companyID = 12;
  s.deviceInfo = {34, 0, 1};
  s.timings = Config(main.address(), backup.address()).timings;
  std::string brokers;
  for (const std::string& b : cluster_.Brokers()) brokers += (brokers.empty() ? "" : ",") + b;
  wrapper::Options o;
  o.getenv = [brokers](const char* name) -> const char* {
    static std::string v;
    v = brokers;
    return std::string_view(name) == "KAFKA_BACKEND_BROKER_LIST_CSV" ? v.c_str() : nullptr;
  };
  auto w = wrapper::NewClient(&log_, "[FLX] (tagging) ", wrapper::MakeServiceClientFactory(s), o);
  ASSERT_TRUE(w.ok()) << w.error().message();
  std::thread loop([&] { (*w)->Start(); });
  ASSERT_TRUE(main.WaitConnections(1)) << log_.Text();
  ASSERT_TRUE(log_.WaitFor("flexible column mappings from http://")) << log_.Text();
  MakeBatch();
  (*w)->FetchTags(batch_->Flows());
  EXPECT_EQ((*batch_)[0].SrcFlowTags(), "standin") << log_.Text();
  EXPECT_EQ((*batch_)[0].SrcAs(), 64513u);
  (*w)->Stop();
  loop.join();
  // The ended client stays installed and turns batches away.
  MakeBatch();
  (*w)->FetchTags(batch_->Flows());
  ExpectUntouched();
}

}  // namespace
}  // namespace flx::tagging::testing
