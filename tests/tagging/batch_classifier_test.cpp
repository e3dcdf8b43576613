// The classifier's columns from the network classifier itself, built on fixture sets (network
// rules and applications from an in-memory SQL client, a cloud map file): every record leaves
// with the nine values the classifier gives for it (after the AS fill), each in its column, and
// nothing for the columns the device lacks; and so does every batch that goes untagged (the
// service silent, refused or absent, no service client yet), with nothing else changed.
#include <gtest/gtest.h>

#include <fstream>

#include "batch_fixtures.h"
#include "enrich/netclass/classer.h"
#include "enrich/netclass_fake_sql.h"
#include "metrics/registry.h"
#include "support/peer_harness.h"
#include "tag_fixtures.h"
#include "tagging/batch_tagging.h"
#include "tagging/flow_scan.h"
#include "tagging/server_tags.h"
#include "tagging/service_factory.h"
#include "tagging/wrapper.h"

namespace flx::tagging {
namespace {

using namespace testing;
namespace nc = flx::enrich::netclass;

constexpr int64_t CID = 1013;

using ServerTagsClassifier = WithFlexMapping;

// The classifier on the fixture sets: an internal network, an AWS range, an internal application.
std::unique_ptr<nc::Classer> FixtureClasser(const flx::testsupport::TempDir& dir) {
  auto sql = std::make_shared<nc::FakeSQL>(CID);
  sql->rules = {flx::sqlrelay::NetworkRule{}};
  sql->rules[0].InternalIps = "10.0.0.0/8";
  sql->rules[0].AWSSubnets = {"52.0.0.0/8"};
  sql->apps = {{6, 5000, 0, "10.0.0.0/8", "internal-app"}};
  const auto cloudMap = dir.path / "cloud.csv";
  std::ofstream(cloudMap) << "a,52.0.0.0/8,aws/ec2\n";
  nc::ClasserOptions o;
  o.loader = false;
  auto made = nc::NewClasser(sql, CID, "router", "", cloudMap.string(), nullptr, nullptr, "", o);
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (!made.ok()) return nullptr;
  (*made)->doDpdate();
  return std::move(made).value();
}

ClassifierValues ValuesOf(const nc::ClassResultView& r) {
  ClassifierValues v;
  v.srcType = r.srcType, v.dstType = r.dstType, v.hostDirection = r.hostDir;
  v.application = r.application, v.srcCloud = r.srcCloud, v.dstCloud = r.dstCloud;
  v.srcCloudService = r.srcCloudService, v.dstCloudService = r.dstCloudService;
  v.trafficProfile = r.simpleNetProfile;
  return v;
}

// The entries the classifier's columns give a record, sorted by id (the device lacks
// "src_cloud_service" unless withCloudService).
std::vector<CustomEntry> ClassifierEntries(const nc::ClassResult& w, bool withCloudService) {
  std::vector<CustomEntry> expect = {{107, "#" + std::to_string(w.srcType)},
                                     {108, "#" + std::to_string(w.dstType)},
                                     {109, "#" + std::to_string(w.hostDir)},
                                     {110, w.application},
                                     {112, w.srcCloud},
                                     {113, w.dstCloud},
                                     {115, w.dstCloudService},
                                     {116, w.simpleNetProfile}};
  if (withCloudService) expect.push_back({114, w.srcCloudService});
  std::sort(expect.begin(), expect.end());
  return expect;
}

// The classifier of one batch, as the in-house role binds it: one snapshot of the classifier's
// tables, its texts handed on as they are.
ClassifyFunc BatchClassifier(const nc::Classer& c) {
  return [view = c.Snapshot()](const record::FLX& f, uint32_t ott, uint32_t app,
                               std::string_view s2, std::string_view s3) {
    return ValuesOf(view.GetType(f, ott, app, s2, s3));
  };
}

std::vector<CustomEntry> SortedEntries(const record::FLX& f) {
  std::vector<CustomEntry> got = CustomEntries(f);
  std::sort(got.begin(), got.end());
  return got;
}

struct Side {
  uint32_t v4;
  uint32_t port;
};
const std::vector<std::pair<Side, Side>> FIXTURE_RECORDS = {
    {{0x0A010101, 5000}, {0x08080808, 443}},    // internal to outside
    {{0x34000001, 51000}, {0x0A010101, 5000}},  // aws to internal, the internal application
    {{0x08080808, 1}, {0x08080404, 2}},         // outside to outside
    {{0, 0}, {0, 0}},                           // no addresses
};
void FillFixtureRecords(TestBatch& b) {
  for (size_t i = 0; i < FIXTURE_RECORDS.size(); i++) {
    const auto& [src, dst] = FIXTURE_RECORDS[i];
    b[i].SetIpv4SrcAddr(src.v4), b[i].SetL4SrcPort(src.port);
    b[i].SetIpv4DstAddr(dst.v4), b[i].SetL4DstPort(dst.port);
    b[i].SetProtocol(6);
  }
}

TEST_F(ServerTagsClassifier, ColumnsFromTheClassifier) {
  flx::testsupport::TempDir dir("flx-batch-netclass");
  std::unique_ptr<nc::Classer> made = FixtureClasser(dir);
  ASSERT_TRUE(made);
  nc::Classer& classer = *made;

  for (bool withCloudService : {true, false}) {
    SCOPED_TRACE(withCloudService);
    TestBatch b(FIXTURE_RECORDS.size(), false);
    FillFixtureRecords(b);
    auto req = RequestFor(b.Flows());
    AnswerSpec s;
    s.v4ASN[0x34000001] = 16509;
    const TagResponseBatch a = MakeAnswer(req->request, s);
    auto d = CheckAnswer(req->request, a);
    ASSERT_TRUE(d.ok());
    BatchAnswer in{req->builder, a, *d};
    BatchWorkers workers(2);
    FillASNs(b.Flows(), in, workers);

    // What the classifier says of each record as the application will see it.
    const ColumnIDByName cols =
        withCloudService ? ColumnsWithout({}) : ColumnsWithout({"src_cloud_service"});
    std::vector<nc::ClassResult> want;
    for (size_t i = 0; i < b.size(); i++)
      want.push_back(classer.GetType(b[i], cols("SERVICE_NAME"), APP_NAME_ID, "", ""));

    ServerTagSettings settings;
    settings.columns = LookupServerTagColumns(
        cols, [](std::string_view n) { return n == "Application Name" ? APP_NAME_ID : 0u; }, true);
    settings.classify = BatchClassifier(classer);
    FlowScan scan = ScanFlows(std::span<const record::FLX>(b.Flows()));
    LocalTagResults local;
    local.Reset(b.size());
    CheckServerTags(b.Flows(), local, in, scan, settings, workers);

    for (size_t i = 0; i < b.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(SortedEntries(b[i]), ClassifierEntries(want[i], withCloudService));
    }
    // The fixture sets do decide: the AWS source is classed and named as such.
    EXPECT_EQ(want[1].srcCloud, "aws");
    EXPECT_EQ(want[1].application, "internal-app");
    EXPECT_NE(want[0].srcType, want[0].dstType);
  }
}

// A tagging service that never tags a batch: not connected, silent (every wait runs out),
// answering with an error or with an answer that fits no request, or with its throttle full.
class UntaggedService : public TagService {
 public:
  explicit UntaggedService(ClasserFunc c)
      : metrics_(std::make_shared<TSDBClientMetrics>(registry_)), classify_(std::move(c)) {}

  metrics::Logger& Log() override { return log; }
  const std::string& LogPrefix() const override { return prefix_; }
  TSDBClientMetrics* Metrics() override { return metrics_.get(); }
  runtime::Clock& Clock() override { return runtime::SystemClock(); }
  ThrottleCounter& FetchTagsThrottle() override { return throttle; }
  bool Connected() const override { return connected; }
  bool ClientIsEstablished() const override { return true; }
  uint64_t NextRequestID() override { return ++ids_; }
  class Pending : public PendingRequest {
   public:
    Pending(UntaggedService& s, uint64_t id) : s_(s), id_(id) {}
    Outcome Wait(runtime::Duration, IncomingAnswer& answer) override {
      return s_.wait(id_, answer);
    }

   private:
    UntaggedService& s_;
    uint64_t id_;
  };
  std::unique_ptr<PendingRequest> AddInFlightRequest(uint64_t id) override {
    return std::make_unique<Pending>(*this, id);
  }
  void RemoveInFlightRequest(uint64_t) override {}
  bool EnqueueMessage(std::string) override { return !outgoingFull; }
  const TagCache* LocalTagCache() const override { return nullptr; }
  MapRecycler* Recycler() override { return nullptr; }
  uint32_t LookupColumn(std::string_view name) const override { return ColumnsWithout({})(name); }
  uint32_t LookupExtensibleColumn(std::string_view name) const override {
    return name == "Application Name" ? APP_NAME_ID : 0;
  }
  const ClasserFunc& Classifier() const override { return classify_; }
  bool FlowSampleIsRequested() const override { return false; }
  void TeeSampleBatch(std::span<const record::FLX>) override {}
  int64_t Drops() const { return metrics_->BatchDrops().Count(); }

  LinesLogger log;
  ThrottleCounter throttle{5};
  bool connected = true, outgoingFull = false;
  std::function<PendingRequest::Outcome(uint64_t, IncomingAnswer&)> wait =
      [](uint64_t, IncomingAnswer&) { return PendingRequest::Outcome::TimedOut; };

 private:
  metrics::Registry registry_;
  std::shared_ptr<TSDBClientMetrics> metrics_;
  ClasserFunc classify_;
  std::string prefix_ = "[FLX] (tagging) ";
  std::atomic<uint64_t> ids_{0};
};

// A text column the record had before: it stays, in front of the classifier's.
constexpr uint32_t OWN_COLUMN = 900;
void AddOwnColumn(record::FLX& f) {
  record::Custom_List l = record::NewCustomList(f.Seg(), 1);
  l.At(0).SetId(OWN_COLUMN);
  l.At(0).Value().SetStrVal("own");
  f.SetCustom(l);
}

// Every way a batch goes untagged still leaves each record with the classifier's columns (the
// values the tagged path writes, from the same classifier), after the record's own entries; no
// tag text, no AS number; the batch drop counted as before.
TEST_F(ServerTagsClassifier, UntaggedBatchesKeepTheClassifierColumns) {
  flx::testsupport::TempDir dir("flx-batch-netclass");
  std::unique_ptr<nc::Classer> classer = FixtureClasser(dir);
  ASSERT_TRUE(classer);
  const ClasserFunc classify = [&c = *classer] { return BatchClassifier(c); };
  using O = PendingRequest::Outcome;
  struct Case {
    const char* name;
    std::function<void(UntaggedService&)> setUp;
    FetchTagsResult want;
  };
  const Case cases[] = {
      {"not connected", [](auto& s) { s.connected = false; }, FetchTagsResult::NotConnected},
      {"silent service", [](auto&) {}, FetchTagsResult::NotAnswered},
      {"outgoing queue full", [](auto& s) { s.outgoingFull = true; }, FetchTagsResult::NotAnswered},
      {"throttle full",
       [](auto& s) {
         for (int i = 0; i < 5; i++) (void)s.throttle.Increment();
       },
       FetchTagsResult::Throttled},
      {"error answer",
       [](auto& s) {
         s.wait = [](uint64_t, IncomingAnswer& a) {
           a.err = runtime::Error("server said no");
           return O::Answered;
         };
       },
       FetchTagsResult::ErrorAnswer},
      {"answer that fits no request",
       [](auto& s) {
         s.wait = [](uint64_t id, IncomingAnswer& a) {
           auto r = std::make_shared<TagResponseBatch>();
           r->set_batchid(id);
           a.response = r;
           return O::Answered;
         };
       },
       FetchTagsResult::AnswerMisfit},
      {"no flexible-column mapping yet", [](auto&) { FlexColumnMappingsTestHook::Uninstall(); },
       FetchTagsResult::NoFlexMapping},
  };
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", one message" : ", own messages"));
      FlexColumnMappingsTestHook::Replace(AllSlotsMapping());
      UntaggedService svc(classify);
      c.setUp(svc);
      TestBatch b(FIXTURE_RECORDS.size(), shared);
      FillFixtureRecords(b);
      AddOwnColumn(b[0]);
      std::vector<nc::ClassResult> want;
      for (size_t i = 0; i < b.size(); i++)
        want.push_back(classer->GetType(b[i], 111, APP_NAME_ID, "", ""));

      BatchWorkers workers(2);
      EXPECT_EQ(FetchTags(svc, b.Flows(), workers), c.want);
      EXPECT_EQ(svc.Drops(), 1);
      for (size_t i = 0; i < b.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<CustomEntry> got = CustomEntries(b[i]);
        if (i == 0) {
          ASSERT_FALSE(got.empty());
          EXPECT_EQ(got.front(), CustomEntry(OWN_COLUMN, "own"));
          got.erase(got.begin());
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, ClassifierEntries(want[i], true));
        EXPECT_EQ(b[i].SrcFlowTagsBytes(), "");
        EXPECT_EQ(b[i].DstFlowTagsBytes(), "");
        EXPECT_EQ(b[i].SrcAs(), 0u);
        EXPECT_EQ(b[i].DstAs(), 0u);
      }
    }
  }
  // Without a classifier an untagged batch is left as it was.
  UntaggedService none{ClasserFunc()};
  none.connected = false;
  TestBatch b(FIXTURE_RECORDS.size(), false);
  FillFixtureRecords(b);
  EXPECT_EQ(FetchTags(none, b.Flows()), FetchTagsResult::NotConnected);
  for (size_t i = 0; i < b.size(); i++) EXPECT_TRUE(CustomEntries(b[i]).empty()) << i;
}

// The device's columns and extensible columns as the wrapper's settings carry them.
class DeviceColumnLookup final : public CustomColumnLookup {
 public:
  std::optional<uint32_t> LookupColumn(std::string_view name) const override {
    const uint32_t id = ColumnsWithout({})(name);
    if (id == 0) return std::nullopt;
    return id;
  }
};
class AppNameColumn final : public ExtensibleColumn {
 public:
  std::optional<uint32_t> LookupColumn(uint32_t, uint16_t) const override { return std::nullopt; }
  std::optional<uint32_t> LookupColumnByName(std::string_view name) const override {
    if (name != "Application Name") return std::nullopt;
    return APP_NAME_ID;
  }
};

// Before the wrapper has built its first service client (the tagging service not there at all),
// a batch is logged as skipped and still gets the classifier's columns; without a classifier it
// is left alone.
TEST_F(ServerTagsClassifier, NoServiceClientYet) {
  flx::testsupport::TempDir dir("flx-batch-netclass");
  std::unique_ptr<nc::Classer> classer = FixtureClasser(dir);
  ASSERT_TRUE(classer);
  for (bool withClassifier : {true, false}) {
    SCOPED_TRACE(withClassifier);
    wrapper::ServiceClientSettings s;
    s.customColumnLookup = std::make_shared<DeviceColumnLookup>();
    s.extends = std::make_shared<AppNameColumn>();
    if (withClassifier) s.classerFunc = [&c = *classer] { return BatchClassifier(c); };
    wrapper::Options o;
    o.getenv = [](const char* name) -> const char* {
      return std::string_view(name) == "KAFKA_BACKEND_BROKER_LIST_CSV" ? "127.0.0.1:1" : nullptr;
    };
    o.untagged = wrapper::ClassifierColumnsWriter(s);
    EXPECT_EQ(bool(o.untagged), withClassifier);
    LinesLogger log;
    auto w = wrapper::NewClient(&log, "[FLX] (tagging) ", wrapper::MakeServiceClientFactory(s),
                                std::move(o));
    ASSERT_TRUE(w.ok()) << w.error().message();

    TestBatch b(FIXTURE_RECORDS.size(), true);
    FillFixtureRecords(b);
    std::vector<nc::ClassResult> want;
    for (size_t i = 0; i < b.size(); i++)
      want.push_back(classer->GetType(b[i], 111, APP_NAME_ID, "", ""));
    (*w)->FetchTags(b.Flows());
    EXPECT_EQ(log.Count("Skipping flow tags - no tagging client initialized"), 1u);
    for (size_t i = 0; i < b.size(); i++) {
      SCOPED_TRACE(i);
      if (withClassifier)
        EXPECT_EQ(SortedEntries(b[i]), ClassifierEntries(want[i], true));
      else
        EXPECT_TRUE(CustomEntries(b[i]).empty());
    }
  }
}

}  // namespace
}  // namespace flx::tagging
