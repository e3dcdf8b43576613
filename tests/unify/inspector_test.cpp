// The cloud producers and the cloud flow inspector against librdkafka's mock cluster: per-cloud
// records with the entity columns, windows closed by the manual clock, the published traffic
// samples and hierarchies read back from their company's partition and compared field by field;
// construction errors; a stalled sender; a window too large to send.
#include "unify/inspector.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "cloud/hierarchy.pb.h"
#include "cloud/traffic.pb.h"
#include "kafka/partition.h"
#include "kafka_test_support.h"
#include "metrics/registry.h"
#include "test_records.h"

namespace flx::unify {
namespace {

using namespace std::chrono_literals;
using kafka::testing::CaptureLog;
using kafka::testing::MockCluster;
using record::CustomValue_Which;
using testrecords::Col;
using testrecords::setCustoms;

constexpr uint32_t COMPANY = 1013;  // partition 1 of 128
constexpr int32_t PARTITION = 1;

// The entity columns of every cloud get ids 1001 to 1008 in lookup order, beside other columns.
std::shared_ptr<const flow::CustomColumn> dictionaryFor(CloudType t,
                                                        std::string_view without = "") {
  flow::ColumnMap m = {{"OTHER_COL", 77}};
  const auto names = EntityColumnNames(t);
  for (size_t i = 0; i < names.size(); i++) {
    if (!names[i].empty() && names[i] != without) m.emplace(std::string(names[i]), 1001 + i);
  }
  return flow::NewCustomColumn(m);
}

// A record of a cloud's entities (0 or empty: the column is absent).
struct Entities {
  std::array<uint32_t, 8> ids{};
  std::array<std::string, 8> texts{};
};

record::Record cloudFlow(CloudType t, const Entities& e, uint64_t out, uint64_t in,
                         uint32_t sampleRate = 100) {
  record::Record r = record::NewFLX();
  r.SetOutBytes(out);
  r.SetInBytes(in);
  r.SetSampleRate(sampleRate);
  std::vector<Col> cols = {{77, CustomValue_Which::UINT32_VAL, 5}};
  const bool texts = StorageMethodOf(t) == EntityFlowStorageMethod::StringUDRColumns;
  for (uint32_t i = 0; i < 8; i++) {
    if (texts && !e.texts[i].empty())
      cols.push_back({1001 + i, CustomValue_Which::STR_VAL, 0, e.texts[i]});
    if (!texts && e.ids[i] != 0)
      cols.push_back({1001 + i, CustomValue_Which::UINT32_VAL, e.ids[i]});
  }
  setCustoms(r, cols);
  return r;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

struct Published {
  std::vector<::traffic::CompanyCloudTrafficSample> traffic;
  std::map<std::string, ::hierarchy::CloudHierarchy> hierarchies;  // by key
};

class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kafka::InitializePartitionsPerTopic(kafka::StartupPartitionsPerTopic());
    cluster.CreateTopic(std::string(sample::Topic), 128);
    cluster.CreateTopic(std::string(hierarchy::Topic), 128);
  }
  InspectorEnv env() {
    static int n = 0;
    InspectorEnv e;
    e.brokerListCsv = joined(cluster.Brokers());
    e.clock = &clock;
    e.kafkaConfig = kafka::testing::QuickReconnect;
    e.metricsId = "inspector:test:" + std::to_string(++n);
    return e;
  }
  std::unique_ptr<CloudFlowInspector> make(CloudType t, InspectorEnv e) {
    auto c = NewCloudFlowInspector(log, "[FLX] ", t, COMPANY, 42, 3, dictionaryFor(t).get(),
                                   std::move(e));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    return std::move(c.value());
  }
  // Closes the current window with the manual clock (the window task's ticker sleeps on it).
  void tick(CloudFlowInspector& c) {
    const uint64_t closed = c.ClosedWindows() + (c.HasWindow() ? 1 : 0);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(INSPECTOR_WINDOW);
    for (int i = 0; i < 2000 && c.ClosedWindows() < closed; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.ClosedWindows(), closed);
  }
  // What reached the company's partitions of both topics (waiting for the counts given).
  Published read(size_t traffic, size_t hierarchies) {
    Published p;
    for (const auto& m : cluster.Read(std::string(sample::Topic), PARTITION, traffic)) {
      ::traffic::CompanyCloudTrafficSample s;
      EXPECT_TRUE(s.ParseFromString(m.Value));
      p.traffic.push_back(s);
    }
    for (const auto& m : cluster.Read(std::string(hierarchy::Topic), PARTITION, hierarchies)) {
      ::hierarchy::CloudHierarchy h;
      EXPECT_TRUE(h.ParseFromString(m.Value));
      EXPECT_TRUE(m.Key.has_value());
      p.hierarchies[m.Key.value_or("")] = h;
    }
    return p;
  }
  int64_t meter(const std::string& name, const std::string& id) {
    auto m = std::dynamic_pointer_cast<metrics::Meter>(
        metrics::DefaultRegistry().Get(metrics::LogOnceMeterName("client_", name, id)));
    return m ? m->Count() : 0;
  }

  MockCluster cluster;
  CaptureLog log;
  runtime::ManualClock clock;
};

const ::cloud::CloudTrafficSample* find(const Published& p, ::cloud::CloudEntityType t,
                                        uint32_t src) {
  for (const auto& s : p.traffic) {
    if (s.trafficsample().cloudentitytype() == t && s.trafficsample().sourceentity() == src) {
      return &s.trafficsample();
    }
  }
  return nullptr;
}

TEST_F(InspectorTest, AwsWindowPublishesPairsAndHierarchies) {
  InspectorEnv e = env();
  const std::string id = e.metricsId;
  auto c = make(::cloud::AWS, e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogPrefix(), "[FLX] (AWS inspector) ");
  c->Start();
  const runtime::TimePoint start = clock.Now();
  Entities full{{7, 9, 3, 4, 11, 12, 21, 22}};
  Entities partial{{7, 0, 3, 4}};  // no destination region: a VPC pair only
  std::vector<record::Record> first = {
      cloudFlow(::cloud::AWS, full, 1500, 0, 100),   // 1500 bytes out
      cloudFlow(::cloud::AWS, full, 1500, 10, 250),  // 3750 out, 25 in
      cloudFlow(::cloud::AWS, partial, 100, 200, 100),
      cloudFlow(::cloud::AWS, Entities{}, 5, 5, 100),  // no entity columns: no pair
  };
  c->InspectFlows(std::vector<record::FLX>(first.begin(), first.end()), 1.0);
  std::vector<record::Record> second = {cloudFlow(::cloud::AWS, full, 1500, 0, 100)};
  c->InspectFlows(std::vector<record::FLX>(second.begin(), second.end()), 1.5);  // 2250 out
  tick(*c);

  Published p = read(3, 4);
  ASSERT_EQ(p.traffic.size(), 3u);
  for (const auto& s : p.traffic) {
    EXPECT_EQ(s.companyid(), COMPANY);
    EXPECT_EQ(s.cloudtype(), ::cloud::AWS);
    EXPECT_EQ(s.trafficsample().windowstartunixseconds(),
              std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
    EXPECT_EQ(s.trafficsample().windowendunixseconds() - s.trafficsample().windowstartunixseconds(),
              60);
    EXPECT_TRUE(s.trafficsample().locallookups().empty());
  }
  const auto* region = find(p, ::cloud::Region, 7);
  ASSERT_TRUE(region);
  ASSERT_EQ(region->bytecounts().size(), 1u);
  EXPECT_EQ(region->bytecounts().at(9).out(), 1500u + 3750u + 2250u);
  EXPECT_EQ(region->bytecounts().at(9).in(), 25u);
  EXPECT_EQ(region->bytecounts().at(9).flowcount(), 3u);
  const auto* vpc = find(p, ::cloud::VPC, 3);
  ASSERT_TRUE(vpc);
  EXPECT_EQ(vpc->bytecounts().at(4).out(), 1500u + 3750u + 2250u + 100u);
  EXPECT_EQ(vpc->bytecounts().at(4).in(), 225u);
  EXPECT_EQ(vpc->bytecounts().at(4).flowcount(), 4u);
  const auto* subnet = find(p, ::cloud::Subnet, 11);
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->bytecounts().at(12).flowcount(), 3u);

  // Both sides of each record, the all-zero ones skipped.
  std::set<std::string> keys;
  for (const auto& [k, h] : p.hierarchies) {
    keys.insert(k);
    EXPECT_EQ(h.companyid(), COMPANY);
    EXPECT_EQ(h.cloudtype(), ::cloud::AWS);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"cid:1013;cloud:aws;region:7;vpc:3;subnet:11;vm:21",
                                         "cid:1013;cloud:aws;region:9;vpc:4;subnet:12;vm:22",
                                         "cid:1013;cloud:aws;region:7;vpc:3;subnet:0;vm:0",
                                         "cid:1013;cloud:aws;region:0;vpc:4;subnet:0;vm:0"}));
  const auto& h = p.hierarchies["cid:1013;cloud:aws;region:9;vpc:4;subnet:12;vm:22"].hierarchy();
  EXPECT_EQ(h.region(), 9u);
  EXPECT_EQ(h.vpc(), 4u);
  EXPECT_EQ(h.subnet(), 12u);
  EXPECT_EQ(h.vminstance(), 22u);
  EXPECT_TRUE(log.WaitFor("[FLX] (cloudsample producer) Sent 3 AWS CloudTrafficSamples"));
  EXPECT_TRUE(log.WaitFor("[FLX] (cloudsample producer) Sent 4 CloudTopologySamples"));
  EXPECT_EQ(meter("CloudInspectorRecordsWithoutPairs", id), 1);

  // A minute without batches publishes nothing; Close publishes what came since, once.
  tick(*c);
  std::vector<record::Record> last = {cloudFlow(::cloud::AWS, Entities{{70, 90}}, 1, 1)};
  c->InspectFlows(std::vector<record::FLX>(last.begin(), last.end()), 1.0);
  c->Close();
  c->Close();
  Published after = read(4, 6);
  EXPECT_EQ(after.traffic.size(), 4u);
  EXPECT_TRUE(find(after, ::cloud::Region, 70));
  std::string text = log.Text();
  for (const char* line : {"[FLX] (AWS inspector) Starting...",
                           "[FLX] (AWS inspector) Watching outChan for sample windows to submit",
                           "[FLX] (AWS inspector) Closing... waiting for cleanup",
                           "[FLX] (AWS inspector) quitChan closed - exiting out of run loop",
                           "[FLX] (AWS inspector) closing outChan - no more work to submit",
                           "[FLX] (AWS inspector) outChan closed - no more work. Signaling",
                           "[FLX] (AWS inspector) Finished cleanup after "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  size_t closing = 0;
  for (size_t at = 0; (at = text.find("Closing... waiting", at)) != std::string::npos; at++) {
    closing++;
  }
  EXPECT_EQ(closing, 1u);
}

// Every cloud's columns: one record with all eight entities gives the cloud's pairs and two
// hierarchies of numbers (AWS, Azure) or of texts (GCP, IBM; GCP has no VPC columns).
TEST_F(InspectorTest, EveryCloudReadsItsColumns) {
  struct Case {
    CloudType cloud;
    size_t traffic;
  };
  const Case cases[] = {
      {::cloud::AWS, 3}, {::cloud::Azure, 3}, {::cloud::GCP, 2}, {::cloud::IBM, 3}};
  size_t traffic = 0, hierarchies = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(CloudTypeName(cs.cloud));
    auto c = make(cs.cloud, env());
    ASSERT_TRUE(c);
    c->Start();
    Entities e{{1, 2, 3, 4, 5, 6, 7, 8},
               {"r-src", "r-dst", "v-src", "v-dst", "s-src", "s-dst", "vm-src", "vm-dst"}};
    std::vector<record::Record> b = {cloudFlow(cs.cloud, e, 100, 50)};
    c->InspectFlows(std::vector<record::FLX>(b.begin(), b.end()), 1.0);
    c->Close();
    traffic += cs.traffic;
    hierarchies += 2;
    Published p = read(traffic, hierarchies);
    ASSERT_EQ(p.traffic.size(), traffic);
    const ::traffic::CompanyCloudTrafficSample& last = p.traffic.back();
    EXPECT_EQ(last.cloudtype(), cs.cloud);
    if (StorageMethodOf(cs.cloud) == EntityFlowStorageMethod::StringUDRColumns) {
      const auto& l = last.trafficsample().locallookups();
      EXPECT_EQ(l.size(), 2u);  // the source's text and its one destination's
      std::string cloud(CloudShortName(cs.cloud));
      const auto& h = p.hierarchies["cid:1013;cloud:" + cloud + ";region:0;vpc:0;subnet:0;vm:0"];
      EXPECT_EQ(h.cloudtype(), cs.cloud);
      EXPECT_EQ(h.hierarchy().region(), 0u);
      EXPECT_TRUE(h.hierarchy().regionstr() == "r-src" || h.hierarchy().regionstr() == "r-dst");
      EXPECT_EQ(h.hierarchy().vpcstr().empty(), cs.cloud == ::cloud::GCP);
    } else {
      std::string cloud(CloudShortName(cs.cloud));
      const auto& h = p.hierarchies["cid:1013;cloud:" + cloud + ";region:1;vpc:3;subnet:5;vm:7"];
      EXPECT_EQ(h.hierarchy().vminstance(), 7u);
      EXPECT_EQ(h.hierarchy().regionstr(), "");
      EXPECT_TRUE(p.hierarchies.count("cid:1013;cloud:" + cloud + ";region:2;vpc:4;subnet:6;vm:8"));
    }
  }
}

// GCP: two spellings of one region count as one pair, the traffic sample carries the latest
// spelling, and the hierarchy set holds one hierarchy per spelling seen.
TEST_F(InspectorTest, GcpSpellingsShareAnId) {
  auto c = make(::cloud::GCP, env());
  ASSERT_TRUE(c);
  c->Start();
  Entities a, b;
  a.texts = {"us-central1", "europe-west1", "", "", "", "", "", ""};
  b.texts = {"US-CENTRAL1", "europe-west1", "", "", "", "", "", ""};
  std::vector<record::Record> recs = {cloudFlow(::cloud::GCP, a, 10, 1),
                                      cloudFlow(::cloud::GCP, b, 20, 2)};
  c->InspectFlows(std::vector<record::FLX>(recs.begin(), recs.end()), 1.0);
  tick(*c);
  Published p = read(1, 3);
  ASSERT_EQ(p.traffic.size(), 1u);
  const auto& s = p.traffic[0].trafficsample();
  EXPECT_EQ(s.cloudentitytype(), ::cloud::Region);
  ASSERT_EQ(s.bytecounts().size(), 1u);
  const auto& [dst, bc] = *s.bytecounts().begin();
  EXPECT_EQ(bc.flowcount(), 2u);
  EXPECT_EQ(bc.out(), 30u);
  EXPECT_EQ(s.locallookups().at(s.sourceentity()), "US-CENTRAL1");
  EXPECT_EQ(s.locallookups().at(dst), "europe-west1");
  // The hierarchies all share one key (GCP keys carry no numbers): the last one read wins there,
  // so count the messages instead.
  EXPECT_EQ(cluster.Count(std::string(hierarchy::Topic), PARTITION), 3);
  c->Close();
}

TEST_F(InspectorTest, ScaledBytesAndTheirSumsSaturate) {
  auto c = make(::cloud::AWS, env());
  ASSERT_TRUE(c);
  c->Start();
  // 2^63 x 100 x 1000 / 100 has no 64-bit form: it is counted as the largest one.
  std::vector<record::Record> recs = {
      cloudFlow(::cloud::AWS, Entities{{1, 2}}, 1ull << 63, 7, 1000),
      cloudFlow(::cloud::AWS, Entities{{1, 2}}, 5, 7, 100)};
  c->InspectFlows(std::vector<record::FLX>(recs.begin(), recs.end()), 100.0);
  tick(*c);
  Published p = read(1, 2);
  ASSERT_EQ(p.traffic.size(), 1u);
  const auto& bc = p.traffic[0].trafficsample().bytecounts().at(2);
  EXPECT_EQ(bc.out(), ~0ull);
  EXPECT_EQ(bc.in(), 7000u + 700u);
  c->Close();
}

TEST_F(InspectorTest, BoundedRegistryAndWindow) {
  InspectorEnv e = env();
  e.maxLookups = 3;
  e.maxWindowEntries = 4;
  const std::string id = e.metricsId;
  auto c = make(::cloud::GCP, e);
  ASSERT_TRUE(c);
  c->Start();
  std::vector<record::Record> recs;
  for (int i = 0; i < 5; i++) {
    Entities x;
    x.texts[0] = "src-" + std::to_string(i);
    x.texts[1] = "dst";
    recs.push_back(cloudFlow(::cloud::GCP, x, 1, 1));
  }
  c->InspectFlows(std::vector<record::FLX>(recs.begin(), recs.end()), 1.0);
  tick(*c);
  // dst, src-0 and src-1 got ids; src-2 .. src-4 read as 0 and form no pair. The window kept 4
  // pairs and hierarchies: two pairs, the first two of the hierarchies.
  Published p = read(2, 2);
  EXPECT_EQ(p.traffic.size(), 2u);
  EXPECT_EQ(meter("CloudInspectorTextsRefused", id), 3);
  EXPECT_TRUE(log.WaitFor("Entity registry full at 3 texts: new entity texts read as id 0"));
  EXPECT_GT(meter("CloudInspectorWindowEntriesDropped", id), 0);
  EXPECT_TRUE(log.WaitFor("Sample window full at 4 pairs and hierarchies"));
  c->Close();
}

TEST_F(InspectorTest, ConstructionErrors) {
  struct Case {
    const char* name;
    CloudType cloud;
    std::string without;  // a column the dictionary lacks
    std::optional<std::string> brokers;
    bool noDictionary;
    std::string want;
  };
  const std::string csv = joined(cluster.Brokers());
  const Case cases[] = {
      {"Azure without its source VNet", ::cloud::Azure, "mv_az_src_vnet", csv, false,
       "Error registering Azure columns: Error finding column lookup for 'mv_az_src_vnet'"},
      {"AWS without its first column", ::cloud::AWS, "mv_aws_src_region", csv, false,
       "Error registering AWS columns: Error finding column lookup for 'mv_aws_src_region'"},
      {"IBM without a dictionary", ::cloud::IBM, "", csv, true,
       "Error registering IBM columns: Error finding column lookup for 'STR02'"},
      {"GCP without its last column", ::cloud::GCP, "STR03", csv, false,
       "Error registering GCP columns: Error finding column lookup for 'STR03'"},
      {"an unknown cloud type", ::cloud::UnknownCloudType, "", csv, false,
       "Unknown/unhandled cloud type"},
      {"a cloud type past IBM", static_cast<CloudType>(7), "", csv, false,
       "Unknown/unhandled cloud type"},
      {"no broker list", ::cloud::AWS, "", std::nullopt, false,
       "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)"},
      {"an empty broker list", ::cloud::AWS, "", "", false,
       "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InspectorEnv e = env();
    e.brokerListCsv = c.brokers;
    auto dict =
        dictionaryFor(c.cloud == static_cast<CloudType>(7) ? ::cloud::AWS : c.cloud, c.without);
    auto got = NewCloudFlowInspector(log, "[FLX] ", c.cloud, COMPANY, 42, 3,
                                     c.noDictionary ? nullptr : dict.get(), std::move(e));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A broker that cannot be reached does not hold up the construction (the producers fetch
  // the metadata on threads of their own).
  InspectorEnv e = env();
  e.brokerListCsv = "127.0.0.1:9";
  e.kafka.MetadataRetries = 0;
  e.kafka.MetadataTimeout = 200ms;
  auto got = NewCloudFlowInspector(log, "[FLX] ", ::cloud::AWS, COMPANY, 42, 3,
                                   dictionaryFor(::cloud::AWS).get(), std::move(e));
  ASSERT_TRUE(got.ok()) << got.error().message();
}

// With the brokers gone, Close waits for the last window no longer than the producers' close
// time-out: then they give up on it, and both of its batches are counted as failed.
TEST_F(InspectorTest, CloseWithTheBrokersGoneGivesUpOnTheLastWindow) {
  InspectorEnv e = env();
  const std::string id = e.metricsId;
  e.kafka.DeliveryTimeout = std::chrono::minutes(10);  // far beyond anything the test waits for
  e.kafka.CloseTimeout = 200ms;
  auto c = make(::cloud::AWS, e);
  ASSERT_TRUE(c);
  c->Start();
  cluster.SetAllDown(true);
  std::vector<record::Record> b = {cloudFlow(::cloud::AWS, Entities{{1, 2, 3, 4}}, 10, 10)};
  c->InspectFlows(std::vector<record::FLX>(b.begin(), b.end()), 1.0);
  c->Close();
  EXPECT_TRUE(log.WaitFor("[FLX] (AWS inspector) Kafka has not taken the last window after "));
  EXPECT_EQ(meter("CloudInspectorSendFailures", id), 2);
  cluster.SetAllDown(false);
}

// With the brokers down the sender waits on its send; the window task goes on closing windows
// into the queue of 100, and the one after is dropped. Once the brokers are back every queued
// window is published.
TEST_F(InspectorTest, StalledSenderFillsTheQueueThenDrops) {
  InspectorEnv e = env();
  e.kafka.CloseTimeout = std::chrono::minutes(5);  // the queued windows go out at Close
  const std::string id = e.metricsId;
  auto c = make(::cloud::AWS, e);
  ASSERT_TRUE(c);
  c->Start();
  // The brokers come back however the test ends: the sender's send under way waits for them.
  struct Up {
    MockCluster& cluster;
    ~Up() { cluster.SetAllDown(false); }
  } up{cluster};
  uint32_t n = 0;
  auto window = [&] {
    n++;
    std::vector<record::Record> b = {cloudFlow(::cloud::AWS, Entities{{n, 1000 + n}}, 1, 1)};
    c->InspectFlows(std::vector<record::FLX>(b.begin(), b.end()), 1.0);
    tick(*c);
  };
  window();  // published while the brokers are up (the topics' partitions are known then)
  ASSERT_EQ(read(1, 2).traffic.size(), 1u);
  cluster.SetAllDown(true);
  window();
  for (int i = 0; i < 2000 && c->QueuedWindows() > 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c->QueuedWindows(), 0u);  // the sender holds it, waiting on the brokers
  for (size_t i = 1; i <= OUT_CHAN_WINDOWS; i++) {
    window();
    ASSERT_EQ(c->QueuedWindows(), i);
  }
  EXPECT_EQ(log.Text().find("outChan full"), std::string::npos);
  window();
  EXPECT_TRUE(log.WaitFor("[FLX] (AWS inspector) Error queuing sample window: outChan full"));
  EXPECT_EQ(c->QueuedWindows(), OUT_CHAN_WINDOWS);
  EXPECT_EQ(meter("CloudInspectorWindowsDropped", id), 1);
  cluster.SetAllDown(false);
  c->Close();
  // The first window, the one the sender held, and the 100 queued: one traffic message each.
  EXPECT_EQ(cluster.Count(std::string(sample::Topic), PARTITION), int64_t(2 + OUT_CHAN_WINDOWS));
}

// A window the brokers refuse is logged with its times, counted and not retried: for a company
// whose partition comes out negative both batches fail; a source with more destinations than fit
// one message fails the traffic batch alone (the window counted as too large), while the other
// source of that batch and every hierarchy are delivered.
TEST_F(InspectorTest, FailedWindowsAreLoggedCountedAndNotRetried) {
  {
    InspectorEnv e = env();
    const std::string id = e.metricsId;
    auto got = NewCloudFlowInspector(log, "[FLX] ", ::cloud::AWS, 0, 42, 3,
                                     dictionaryFor(::cloud::AWS).get(), std::move(e));
    ASSERT_TRUE(got.ok()) << got.error().message();
    CloudFlowInspector& c = *got.value();
    c.Start();
    const runtime::TimePoint start = clock.Now();
    const std::string window =
        WindowTimeText(start) + "-" + WindowTimeText(start + INSPECTOR_WINDOW) + ": ";
    std::vector<record::Record> b = {cloudFlow(::cloud::AWS, Entities{{1, 2, 3, 4}}, 10, 10)};
    c.InspectFlows(std::vector<record::FLX>(b.begin(), b.end()), 1.0);
    tick(c);
    EXPECT_TRUE(log.WaitFor(
        "[FLX] (AWS inspector) Couldn't submit cloud traffic samples to Kafka for window " +
        window));
    EXPECT_TRUE(log.WaitFor(
        "[FLX] (AWS inspector) Couldn't submit cloud traffic hierarchy samples to Kafka for "
        "window " +
        window));
    EXPECT_EQ(meter("CloudInspectorSendFailures", id), 2);
    EXPECT_EQ(meter("CloudInspectorWindowsTooLarge", id), 0);
    tick(c);  // an empty window: the failed one is not sent again
    c.Close();
    EXPECT_EQ(meter("CloudInspectorSendFailures", id), 2);
  }

  InspectorEnv e = env();
  const std::string id = e.metricsId;
  auto c = make(::cloud::AWS, e);
  ASSERT_TRUE(c);
  c->Start();
  // Region 1 to 30 000 regions at the largest counts (about 34 bytes each), and region 5 to 6.
  const uint32_t N = 30000;
  std::vector<record::Record> b;
  for (uint32_t i = 0; i < N; i++)
    b.push_back(cloudFlow(::cloud::AWS, Entities{{1, 0xFFFFFFFF - i}}, ~0ull, ~0ull));
  b.push_back(cloudFlow(::cloud::AWS, Entities{{5, 6}}, 10, 10));
  c->InspectFlows(std::vector<record::FLX>(b.begin(), b.end()), 1.0);
  tick(*c);
  EXPECT_TRUE(log.WaitFor(
      "[FLX] (AWS inspector) Couldn't submit cloud traffic samples to Kafka for window "));
  // Region 1 once, each destination, regions 5 and 6.
  EXPECT_TRUE(log.WaitFor(runtime::Sprintf("Sent %d CloudTopologySamples", N + 3)));
  EXPECT_EQ(meter("CloudInspectorWindowsTooLarge", id), 1);
  EXPECT_EQ(meter("CloudInspectorSendFailures", id), 1);
  // (The one line of the first inspector's window only.)
  const std::string text = log.Text();
  const size_t first = text.find("Couldn't submit cloud traffic hierarchy samples");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Couldn't submit cloud traffic hierarchy samples", first + 1),
            std::string::npos);
  Published p = read(1, 0);
  ASSERT_EQ(p.traffic.size(), 1u);
  EXPECT_EQ(p.traffic[0].trafficsample().sourceentity(), 5u);
  EXPECT_EQ(cluster.Count(std::string(hierarchy::Topic), PARTITION), int64_t(N + 3));
  c->Close();
}

// A company whose partition comes out negative is refused; a source with more destinations than
// fit 900000 bytes fails its window's traffic batch (and is counted), the hierarchies go on.
TEST_F(InspectorTest, ProducersRefuseWhatCannotBeSent) {
  for (uint32_t company : {0u, 989u}) {
    auto p = NewProducer<sample::Producer>(log, "[FLX] ", cluster.Brokers(), company, ::cloud::AWS,
                                           1, 0);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EntityLookupPairingSample pairs = {{1, {{2, {1, 1, 1}}}}};
    runtime::Error err = (*p)->SendTrafficSamples(clock.Now(), clock.Now(), pairs, {}, {}, {});
    const int32_t part = kafka::PartitionForCompanyID(company, sample::Topic).value();
    EXPECT_LT(part, 0);
    // (The sizes vary with the message's random number.)
    EXPECT_TRUE(err.message().starts_with(
        "Error submitting a batch of 1 AWS CloudTrafficSamples with max size "))
        << err.message();
    EXPECT_TRUE(err.message().ends_with(runtime::Sprintf(
        "bytes to Kafka topic '%s': Failed to deliver 1 of 1 messages; message 0 to '%s': invalid "
        "partition %d for topic '%s'",
        sample::Topic, sample::Topic, part, sample::Topic)))
        << err.message();
    auto h = NewProducer<hierarchy::Producer>(log, "[FLX] ", cluster.Brokers(), company,
                                              ::cloud::AWS, 1, 0);
    ASSERT_TRUE(h.ok());
    CloudHierarchy one;
    one.Region = 1;
    EXPECT_TRUE((*h)->SendCloudHierarchies({one}).message().starts_with(
        "Error submitting a batch of 1 CloudTopologySamples to Kafka topic "
        "'morvex.interface_streaming.topology.cloud.hierarchy': Failed to deliver 1 of 1"));
    // Nothing at all is refused for an empty batch.
    EXPECT_FALSE((*h)->SendCloudHierarchies({CloudHierarchy()}));
    EXPECT_TRUE(log.WaitFor("Sent 0 CloudTopologySamples, total size 0 bytes to Kafka in "));
  }

  auto p =
      NewProducer<sample::Producer>(log, "[FLX] ", cluster.Brokers(), COMPANY, ::cloud::AWS, 1, 0);
  ASSERT_TRUE(p.ok());
  EntityLookupPairingSample big, small = {{5, {{6, {1, 1, 1}}}}};
  for (uint32_t i = 0; i < 25000; i++) big[1][0xFFFFFFFF - i] = ByteCount{~0ull, ~0ull, ~0ull};
  runtime::Error err = (*p)->SendTrafficSamples(clock.Now(), clock.Now(), big, {}, small, {});
  EXPECT_TRUE(
      err.message().starts_with("Error submitting a batch of 2 AWS CloudTrafficSamples "
                                "with max size 10"))  // over a million bytes
      << err.message();
  EXPECT_NE(err.message().find("Failed to deliver 1 of 2 messages"), std::string::npos);
  EXPECT_EQ((*p)->TooLarge(), 1u);
  EXPECT_EQ(cluster.Count(std::string(sample::Topic), PARTITION), 1);  // the small one went
  EXPECT_FALSE((*p)->Close());
  EXPECT_TRUE(log.WaitFor("[FLX] (cloudsample producer) Shut down in "));
}

}  // namespace
}  // namespace flx::unify
