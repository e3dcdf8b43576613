// The health and interface-poll publishers against a real snmpd and librdkafka's mock cluster:
// the counter loop's poll (interface counters and a Juniper component) becomes one health
// report, an interface poll one message per interface; what landed is read back with kcat and
// decoded with protoc --decode, and compared field by field with what the device serves.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "fixtures.h"
#include "kafka/health_producer.h"
#include "kafka/partition.h"
#include "kafka/poll_producer.h"
#include "kafka_test_support.h"
#include "kcat_reader.h"
#include "log_capture.h"
#include "metrics/log_once.h"
#include "metrics/registry.h"
#include "snmp/kafka_publish.h"
#include "snmp/poller.h"
#include "snmpd_fixture.h"
#include "support/process.h"

namespace flx::snmp {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t COMPANY = 1013, DEVICE = 42;  // no byte of either is a line feed

using kafka::testing::Decode;
using kafka::testing::Have;
using kafka::testing::Landed;
using kafka::testing::ReadWithKcat;

std::string U32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

const flow::ColumnMap COLUMNS = {{"APP_PROTOCOL", 1}, {"INT64_00", 10}, {"INT64_01", 11},
                                 {"INT64_02", 12},    {"INT00", 20},    {"STR00", 30},
                                 {"STR01", 31},       {"INT64_04", 14}, {"INT64_05", 15}};

std::string Counters(uint64_t in, uint64_t out) {
  return ".1.3.6.1.2.1.2.2.1.2.1 string xe-0/0/1\n"
         ".1.3.6.1.2.1.31.1.1.1.6.1 counter64 " +
         std::to_string(in) + "\n.1.3.6.1.2.1.31.1.1.1.10.1 counter64 " + std::to_string(out) +
         "\n"
         ".1.3.6.1.4.1.2636.3.1.13.1.5.9.1.0.0 string Routing Engine 0\n"
         ".1.3.6.1.4.1.2636.3.1.13.1.8.9.1.0.0 gauge 12\n"
         ".1.3.6.1.4.1.2636.3.1.13.1.10.9.1.0.0 gauge 0\n"
         ".1.3.6.1.4.1.2636.3.1.13.1.11.9.1.0.0 gauge 37\n"
         ".1.3.6.1.4.1.2636.3.1.13.1.15.9.1.0.0 gauge 512\n";
}

class Publishers : public snmptest::SnmpdSuite<Publishers> {
 public:
  static snmptest::SnmpdOptions Options() {
    snmptest::SnmpdOptions o;
    o.sysDescr = snmptest::QFX_DESCR;  // a Juniper device: its components are read too
    o.fixture = Counters(1000, 2000);
    return o;
  }

 protected:
  void SetUp() override {
    SnmpdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Have("kcat")) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
    if (!Have("protoc")) GTEST_SKIP() << "protoc is not installed (scripts/install-deps)";
    kafka::InitializePartitionsPerTopic(kafka::StartupPartitionsPerTopic());
    cluster_.CreateTopic(std::string(kafka::health::Topic), 128);
    cluster_.CreateTopic(std::string(kafka::poll::Topic), 128);
    opts_.registry = &reg_;
    opts_.clientId = "1013:dev:42";
  }
  int32_t partition(std::string_view topic) {
    return kafka::PartitionForCompanyID(COMPANY, topic).value();
  }
  kafka::testing::MockCluster cluster_;
  metrics::Registry reg_;
  PublisherOptions opts_;
};

TEST_F(Publishers, TheCounterLoopsPollBecomesOneHealthReport) {
  agent_->WriteFixture(Counters(1000, 2000));
  runtime::ManualClock clock(runtime::TimePoint(std::chrono::seconds(1700000100)));  // :15:00
  opts_.clock = &clock;
  auto columns = flow::NewCustomColumn(COLUMNS);
  auto sender = health::NewSender(log_, columns.get(), COMPANY, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_NE(sender.value(), nullptr);

  runtime::Random rng(1);
  RecordQueue records(100);
  APIQueue uploads(100);
  PollHost host;
  host.log = &log_;
  host.companyId = COMPANY;
  host.deviceId = DEVICE;
  host.columns = columns;
  host.records = &records;
  host.uploads = &uploads;
  host.clock = &clock;
  host.rng = &rng;
  host.tuning = env_.tuning;
  host.port = uint16_t(agent_->Port());
  host.upload.log = &log_;
  host.health = sender.value()->CounterHook();
  PollSettings s;
  s.tagUrl = "http://127.0.0.1:1/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
  s.snmpCommunity = "public";
  s.snmpIP = agent_->Address();
  auto p = StartSNMPPolls(host, s);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(uploads.PopFor(10s));  // the start-up poll: its upload, no health
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(sender.value()->Sent(), 0u);
  agent_->WriteFixture(Counters(1300, 2500));
  clock.Advance(5min + 15s);
  ASSERT_TRUE(uploads.PopFor(10s));
  for (int i = 0; i < 500 && sender.value()->Sent() == 0; i++) std::this_thread::sleep_for(10ms);
  p.value()->Close();
  ASSERT_EQ(sender.value()->Sent(), 1u);

  auto got =
      ReadWithKcat(cluster_.Brokers(), kafka::health::Topic, partition(kafka::health::Topic));
  ASSERT_EQ(got.size(), 1u);
  const int64_t at = int64_t(1700000100 + 315) * 1000000000;
  EXPECT_EQ(got[0].key, "1013-42-" + std::to_string(at));  // the poll's time, not "-0"
  // kcat prints header values as C strings (cut at their first zero byte): the headers are
  // read with librdkafka's consumer.
  auto raw = cluster_.Read(std::string(kafka::health::Topic), partition(kafka::health::Topic), 1);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].Headers,
            (std::vector<kafka::Header>{{"company_id", U32(COMPANY)}, {"device_id", U32(DEVICE)}}));
  EXPECT_EQ(Decode("health.DeviceHealth", "health/health.proto", got[0].value),
            "CompanyID: 1013\n"
            "DeviceID: 42\n"
            "TimeUnixNano: " +
                std::to_string(at) +
                "\n"
                "DeviceFacts {\n"
                "  value: 1\n"
                "}\n"
                "Interfaces {\n"
                "  SNMPID: 1\n"
                "  InterfaceFacts {\n"
                "    value: 1\n"
                "  }\n"
                "  InterfaceFacts {\n"
                "    Type: InterfacePerformanceInOctets\n"
                "    value: 300\n"
                "  }\n"
                "  InterfaceFacts {\n"
                "    Type: InterfacePerformanceOutOctets\n"
                "    value: 500\n"
                "  }\n"
                "}\n"
                "Components {\n"
                "  ComponentName: \"Routing Engine 0\"\n"
                "  ComponentFacts {\n"
                "    value: 12\n"
                "  }\n"
                "  ComponentFacts {\n"
                "    Type: DeviceComponentPerformanceMemInUsePct\n"
                "    value: 37\n"
                "  }\n"
                "}\n");
}

TEST_F(Publishers, WhatTheHealthSenderLeavesOut) {
  auto columns = flow::NewCustomColumn(COLUMNS);
  snmptest::LogCapture cap;
  // No brokers, no dictionary, no APP_PROTOCOL column: no sender, and no error.
  for (auto [cols, brokers] : {std::pair{columns.get(), std::vector<std::string>{}},
                               std::pair{(const flow::CustomColumn*)nullptr, cluster_.Brokers()}}) {
    auto none = health::NewSender(log_, cols, COMPANY, DEVICE, brokers, opts_);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), nullptr);
  }
  auto noApp = flow::NewCustomColumn({{"INT64_00", 10}});
  auto none = health::NewSender(log_, noApp.get(), COMPANY, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
  std::string text = cap.Text();
  for (const char* line :
       {"No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV); won't publish to "
        "health",
        "No custom columns; won't publish to health",
        "No APP_PROTOCOL column; won't publish to health"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  auto s = health::NewSender(log_, columns.get(), COMPANY, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(s.ok() && s.value());
  auto rec = [](std::vector<std::pair<uint32_t, uint64_t>> u64, uint32_t app, uint32_t port,
                std::optional<std::string> component = std::nullopt) {
    record::Record r = record::NewFLX();
    auto l = record::NewCustomList(r.Seg(), uint32_t(u64.size() + 1 + bool(component)));
    uint32_t i = 0;
    l.At(i).SetId(1);
    l.At(i++).Value().SetUint32Val(app);
    for (auto [id, v] : u64) {
      l.At(i).SetId(id);
      l.At(i++).Value().SetUint64Val(v);
    }
    if (component) {
      l.At(i).SetId(31);
      l.At(i++).Value().SetStrVal(*component);
    }
    r.SetCustom(l);
    r.SetInputPort(port);
    return r;
  };
  const auto at = runtime::TimePoint(std::chrono::seconds(1700000000));
  // Flow records only, a counter record without its output octets: nothing.
  EXPECT_FALSE(s.value()->Report(std::vector<record::FLX>{rec({{10, 5}, {12, 6}}, 0, 1)}, at));
  EXPECT_FALSE(s.value()->Report(std::vector<record::FLX>{rec({{10, 5}}, 5, 1)}, at));
  // An error row of the device metrics (an empty component name, zero values): a component
  // with an empty name and facts 0; without its name entry: nothing.
  auto r = s.value()->Report(
      std::vector<record::FLX>{rec({{10, 5}}, 5, 1), rec({{10, 0}, {14, 0}}, 12, 0, "")}, at);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->components_size(), 1);
  EXPECT_EQ(r->components(0).componentname(), "");
  EXPECT_EQ(r->components(0).componentfacts(0).value(), 0u);
  EXPECT_EQ(r->interfaces_size(), 0);
  EXPECT_FALSE(s.value()->Report(std::vector<record::FLX>{rec({{10, 0}, {14, 0}}, 12, 0)}, at));
  auto named = s.value()->Report(std::vector<record::FLX>{rec({{10, 7}, {12, 8}}, 5, 3),
                                                          rec({{10, 1}, {14, 2}}, 12, 0, "re0")},
                                 at);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->interfaces_size(), 1);
  EXPECT_EQ(named->interfaces(0).snmpid(), 3u);
  ASSERT_EQ(named->components_size(), 1);
  EXPECT_EQ(named->components(0).componentname(), "re0");
  EXPECT_EQ(named->timeunixnano(), int64_t(1700000000) * 1000000000);

  // A report the brokers refuse (company 0: its partition comes out negative) is logged and
  // counted, and the sender goes on.
  auto zero = health::NewSender(log_, columns.get(), 0, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(zero.ok() && zero.value());
  zero.value()->FilterHealthFromFLXs(std::vector<record::FLX>{rec({{10, 5}, {12, 6}}, 5, 1)}, at);
  EXPECT_EQ(zero.value()->SendFailures(), 1u);
  EXPECT_EQ(zero.value()->Sent(), 0u);
  auto failures = std::dynamic_pointer_cast<metrics::Meter>(
      reg_.Get(metrics::LogOnceMeterName("client_", "HealthPublishFailures", opts_.clientId)));
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->Count(), 1);
  EXPECT_NE(cap.Text().find("unable to send health update to kafka: "), std::string::npos)
      << cap.Text();
}

TEST_F(Publishers, AnInterfacePollBecomesOneMessagePerInterface) {
  agent_->WriteFixture(snmptest::InterfaceFixture());
  openPublic();
  runtime::ManualClock clock(runtime::TimePoint(std::chrono::seconds(1700000000)));
  opts_.clock = &clock;
  auto sub = NewSNMPKafkaSubmitter(log_, "[FLX] ", COMPANY, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto zero = NewSNMPKafkaSubmitter(log_, "[FLX] ", COMPANY, 0, cluster_.Brokers(), opts_);
  ASSERT_TRUE(zero.ok());
  auto noCompany = NewSNMPKafkaSubmitter(log_, "[FLX] ", 0, DEVICE, cluster_.Brokers(), opts_);
  ASSERT_TRUE(noCompany.ok());
  snmptest::LogCapture cap;
  for (SNMPKafkaSubmitter* s : {sub.value().get(), zero.value().get(), noCompany.value().get()}) {
    InterfaceTracker tracker(true, 750, 750);
    InterfacePollState state;
    auto r = PollSNMPInterface(log_, tracker, *session_, nullptr, nullptr, COMPANY, s->Hook(),
                               state, env_);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::string text = cap.Text();
  EXPECT_NE(text.find("[FLX] snmp-kafka-submitter (cid:1013; did:42) Submitted 7 polled "
                      "interfaces to Kafka in "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(cid:1013; did:0) (interface-poll producer) Skipping record with "
                      "deviceID=0"),
            std::string::npos);

  EXPECT_NE(text.find("(cid:0; did:42) (interface-poll producer) Skipping record with "
                      "companyID=0"),
            std::string::npos);
  // Skipped, not failed.
  EXPECT_EQ(zero.value()->SendFailures() + noCompany.value()->SendFailures(), 0u);

  auto got = ReadWithKcat(cluster_.Brokers(), kafka::poll::Topic, partition(kafka::poll::Topic));
  ASSERT_EQ(got.size(), 7u);  // the polls of device 0 and company 0 sent nothing
  auto raw = cluster_.Read(std::string(kafka::poll::Topic), partition(kafka::poll::Topic), 7);
  ASSERT_EQ(raw.size(), 7u);
  const std::string start = std::to_string(int64_t(1700000000) * 1000000000);
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].key);
    const uint32_t snmp = uint32_t(i + 1);
    EXPECT_EQ(raw[i].Headers, (std::vector<kafka::Header>{{"company_id", U32(COMPANY)},
                                                          {"device_id", U32(DEVICE)},
                                                          {"snmp_id", U32(snmp)}}));
    std::string d = Decode("interfacepoll.InterfacePoll", "poll/poll.proto", got[i].value);
    EXPECT_NE(d.find("SNMPID: " + std::to_string(snmp) + "\n"), std::string::npos) << d;
    EXPECT_NE(d.find("PollStartDateUnixNano: " + start + "\n"), std::string::npos) << d;
    EXPECT_NE(d.find("PollInterfacesCount: 7\n"), std::string::npos) << d;
    if (i > 0) {
      EXPECT_NE(d.find("PollInterfacesIndex: " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_EQ(d.find("Index: \""), std::string::npos);  // never filled
  }
  EXPECT_EQ(Decode("interfacepoll.InterfacePoll", "poll/poll.proto", got[0].value),
            "SNMPID: 1\n"
            "CompanyID: 1013\n"
            "DeviceID: 42\n"
            "Address: \"192.0.2.1\"\n"
            "Netmask: \"255.255.255.0\"\n"
            "AliasAddresses {\n"
            "  Address: \"192.0.2.9\"\n"
            "  Netmask: \"255.255.255.128\"\n"
            "}\n"
            "AliasAddresses {\n"
            "  Address: \"2001:db8::1\"\n"
            "  Netmask: \"ffff:ffff:ffff:ffff::\"\n"
            "}\n"
            "SpeedMbps: 10000\n"
            "Description: \"xe-0/0/1\"\n"
            "Alias: \"uplink\"\n"
            "PollStartDateUnixNano: " +
                start +
                "\n"
                "PollInterfacesCount: 7\n"
                "IfMtu: \"9192\"\n"
                "IsBelow: \"2\"\n"
                "IfLastChange: \"1234\"\n"
                "IfOperStatus: \"2\"\n"
                "IfAdminStatus: \"1\"\n"
                "IfPhysAddress: \"0x001a2b3c4d5e\"\n"
                "LLDPRemPortID: \"0x001a2b3c4d5e\"\n"
                "LLDPRemSysName: \"spine1\"\n"
                "LLDPRemPortDesc: \"et-1/0/0\"\n"
                "LLDPRemPortIDSubType: \"3\"\n"
                "IfConnectorPresent: \"physical\"\n"
                "IfType: 6\n");
  std::string two = Decode("interfacepoll.InterfacePoll", "poll/poll.proto", got[1].value);
  for (const char* field :
       {"\nVRFName: \"blue-vrf\"\n", "\nVRFRouteDistinguisher: \"65000:100\"\n",
        "\nVRFExtRouteDistinguisher: 279172874240100\n", "\nVRFRouteTarget: \"target:65000:1\"\n",
        "\nIsAbove: \"1\"\n", "\nIfType: 53\n"})
    EXPECT_NE(two.find(field), std::string::npos) << field << two;
  EXPECT_EQ(two.find("\nType: "), std::string::npos);  // never filled

  // Closed, the submitter's next poll fails to send: logged and counted, nothing lands.
  sub.value()->Close();
  sub.value()->Close();
  InterfaceMap one = {{"9", std::make_shared<InterfaceData>()},
                      {"x", std::make_shared<InterfaceData>()}};
  one["9"]->Index = "9";
  one["x"]->Index = "x";
  sub.value()->SubmitInterfacePoll(one);
  EXPECT_EQ(sub.value()->SendFailures(), 1u);
  auto failures = std::dynamic_pointer_cast<metrics::Meter>(
      reg_.Get(metrics::LogOnceMeterName("client_", "PollPublishFailures", opts_.clientId)));
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->Count(), 1);
  text = cap.Text();
  EXPECT_NE(text.find("Closing SNMPPollProducer"), std::string::npos);
  EXPECT_NE(text.find("Couldn't parse SNMP: x"), std::string::npos);
  EXPECT_NE(text.find("Error sending 1 polled interfaces to Kafka: "), std::string::npos) << text;
  EXPECT_EQ(
      ReadWithKcat(cluster_.Brokers(), kafka::poll::Topic, partition(kafka::poll::Topic)).size(),
      7u);
}

// One interface-counter record (application protocol 5) of the port.
record::Record counterRecord(uint32_t port) {
  record::Record r = record::NewFLX();
  auto l = record::NewCustomList(r.Seg(), 3);
  l.At(0).SetId(1);
  l.At(0).Value().SetUint32Val(5);
  l.At(1).SetId(10);
  l.At(1).Value().SetUint64Val(100);
  l.At(2).SetId(12);
  l.At(2).Value().SetUint64Val(200);
  r.SetCustom(l);
  r.SetInputPort(port);
  return r;
}

// With every broker down the sender is built and takes its batches without waiting for Kafka;
// the reports that never got through are counted, and logged once; at its end the sender says
// what it published and what not.
TEST(HealthSender, KafkaDownCostsTheCallerNoWait) {
  kafka::InitializePartitionsPerTopic(kafka::StartupPartitionsPerTopic());
  kafka::testing::MockCluster cluster;
  cluster.CreateTopic(std::string(kafka::health::Topic), 128);
  cluster.SetAllDown(true);
  metrics::Registry reg;
  PublisherOptions o;
  o.registry = &reg;
  o.clientId = "1013:dev:42";
  o.kafka.DeliveryTimeout = std::chrono::milliseconds(300);
  auto columns = flow::NewCustomColumn(COLUMNS);
  runtime::Logger log(runtime::Level::Info);
  snmptest::LogCapture cap;
  auto sender = health::NewSender(log, columns.get(), COMPANY, DEVICE, cluster.Brokers(), o);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_NE(sender.value(), nullptr);
  health::Sender& s = *sender.value();
  const std::vector<record::Record> batch = {counterRecord(1), counterRecord(2)};
  std::vector<record::FLX> views(batch.begin(), batch.end());
  for (int i = 0; i < 3; i++) s.Batch(views);
  for (int i = 0; i < 2000 && s.SendFailures() < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.SendFailures(), 3u);
  EXPECT_EQ(s.Sent(), 0u);
  auto failures = std::dynamic_pointer_cast<metrics::Meter>(
      reg.Get(metrics::LogOnceMeterName("client_", "HealthPublishFailures", o.clientId)));
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->Count(), 3);
  sender.value().reset();
  const std::string text = cap.Text();
  const std::string line = "unable to send health update to kafka: ";
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Local: Message timed out", first), std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;  // once
  EXPECT_NE(text.find("Health publisher closed: 0 reports published, 3 not published"),
            std::string::npos)
      << text;
}

TEST(SNMPKafkaSubmitter, NoBrokersFailsAndTheListIsSplitAtCommas) {
  runtime::Logger log(runtime::Level::Off);
  EXPECT_EQ(NewSNMPKafkaSubmitter(log, "[FLX] ", 1, 2, {}).error().message(),
            "No kafka_backend brokers listed (ENV:KAFKA_BACKEND_BROKER_LIST_CSV)");
  EXPECT_TRUE(KafkaBrokers(nullptr).empty());
  EXPECT_TRUE(KafkaBrokers("").empty());
  EXPECT_EQ(KafkaBrokers("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
}

}  // namespace
}  // namespace flx::snmp
