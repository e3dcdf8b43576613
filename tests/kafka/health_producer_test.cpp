#include "kafka/health_producer.h"

#include <gtest/gtest.h>

#include "kafka/partition.h"
#include "kafka_test_support.h"

namespace flx::kafka::health {
namespace {

using testing::CaptureLog;
using testing::MockCluster;

::health::DeviceHealth report() {
  ::health::DeviceHealth h;
  h.set_companyid(1013);
  h.set_deviceid(42);
  h.set_timeunixnano(1600000000000000000);
  auto* f = h.add_devicefacts();
  f->set_type(::health::DeviceAvailabilitySnmp);
  f->set_value(1);
  auto* i = h.add_interfaces();
  i->set_snmpid(7);
  for (auto [t, v] : {std::pair{::health::InterfaceAvailability, 1ull},
                      std::pair{::health::InterfacePerformanceInOctets, 123456789ull},
                      std::pair{::health::InterfacePerformanceOutOctets, 987ull}}) {
    auto* x = i->add_interfacefacts();
    x->set_type(t);
    x->set_value(v);
  }
  auto* c = h.add_components();
  c->set_componentname("cpu0");
  for (auto [t, v] : {std::pair{::health::DeviceComponentPerformanceCpuBusy, 55ull},
                      std::pair{::health::DeviceComponentPerformanceMemInUsePct, 70ull}}) {
    auto* x = c->add_componentfacts();
    x->set_type(t);
    x->set_value(v);
  }
  return h;
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePartitionsPerTopic(StartupPartitionsPerTopic());
    cluster.CreateTopic(std::string(Topic), PartitionCount);
    auto p = NewProducer(log, "[FLX] ", cluster.Brokers());
    ASSERT_TRUE(p.ok()) << p.error().message();
    producer = std::move(p.value());
  }
  MockCluster cluster;
  CaptureLog log;
  std::unique_ptr<Producer> producer;
};

TEST_F(HealthTest, OneReportLandsKeyedAndDecodesFieldByField) {
  ASSERT_FALSE(producer->SendHealth(report()));
  auto got = cluster.Read(std::string(Topic), 1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, "1013-42-1600000000000000000");
  EXPECT_EQ(got[0].Headers, (std::vector<Header>{{"company_id", std::string("\0\0\x03\xf5", 4)},
                                                 {"device_id", std::string("\0\0\0\x2a", 4)}}));
  ::health::DeviceHealth h;
  ASSERT_TRUE(h.ParseFromString(got[0].Value));
  EXPECT_EQ(h.companyid(), 1013u);
  EXPECT_EQ(h.deviceid(), 42u);
  EXPECT_EQ(h.timeunixnano(), 1600000000000000000);
  ASSERT_EQ(h.devicefacts_size(), 1);
  EXPECT_EQ(h.devicefacts(0).type(), ::health::DeviceAvailabilitySnmp);
  EXPECT_EQ(h.devicefacts(0).value(), 1u);
  ASSERT_EQ(h.interfaces_size(), 1);
  EXPECT_EQ(h.interfaces(0).snmpid(), 7u);
  ASSERT_EQ(h.interfaces(0).interfacefacts_size(), 3);
  EXPECT_EQ(h.interfaces(0).interfacefacts(0).type(), ::health::InterfaceAvailability);
  EXPECT_EQ(h.interfaces(0).interfacefacts(0).value(), 1u);
  EXPECT_EQ(h.interfaces(0).interfacefacts(1).type(), ::health::InterfacePerformanceInOctets);
  EXPECT_EQ(h.interfaces(0).interfacefacts(1).value(), 123456789u);
  EXPECT_EQ(h.interfaces(0).interfacefacts(2).type(), ::health::InterfacePerformanceOutOctets);
  EXPECT_EQ(h.interfaces(0).interfacefacts(2).value(), 987u);
  ASSERT_EQ(h.components_size(), 1);
  EXPECT_EQ(h.components(0).componentname(), "cpu0");
  ASSERT_EQ(h.components(0).componentfacts_size(), 2);
  EXPECT_EQ(h.components(0).componentfacts(0).type(), ::health::DeviceComponentPerformanceCpuBusy);
  EXPECT_EQ(h.components(0).componentfacts(0).value(), 55u);
  EXPECT_EQ(h.components(0).componentfacts(1).type(),
            ::health::DeviceComponentPerformanceMemInUsePct);
  EXPECT_EQ(h.components(0).componentfacts(1).value(), 70u);
}

TEST_F(HealthTest, CompanyZeroIsRefusedNamingTheTopic) {
  ::health::DeviceHealth h = report();
  h.set_companyid(0);
  runtime::Error err = producer->SendHealth(h);
  EXPECT_EQ(err.message(),
            "Error submitting a device health update to Kafka topic 'morvex.health.updates': "
            "invalid partition -83 for topic 'morvex.health.updates'");
}

TEST_F(HealthTest, AfterCloseTheSubmissionErrorWrapsTheRefusal) {
  EXPECT_FALSE(producer->Close());
  std::string text = log.Text();
  for (const char* line : {"[FLX] (health_fact producer) Shutting down",
                           "[FLX] (health_fact producer) Closing partition producer",
                           "[FLX] (health_fact producer) Shut down in "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(producer->SendHealth(report()).message(),
            "Error submitting a device health update to Kafka topic 'morvex.health.updates': "
            "Can't send message - producer has already been closed");
}

TEST(HealthMessage, EmptyListsAndZerosAreNotWritten) {
  ::health::DeviceHealth h;
  h.set_companyid(1);
  h.set_deviceid(2);
  h.set_timeunixnano(3);
  auto m = HealthMessage(h);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Value, std::string("\x08\x01\x10\x02\x18\x03", 6));
  EXPECT_EQ(m->Key, "1-2-3");
  EXPECT_EQ(m->Topic, "morvex.health.updates");
  auto empty = HealthMessage(::health::DeviceHealth());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Value, "");
  EXPECT_EQ(empty->Key, "0-0-0");
}

// A start fails only on what the client refuses (here: no brokers), saying which layer failed;
// brokers that cannot be reached do not fail it (nor hold it up).
TEST(HealthStart, AFailedStartSaysWhich) {
  CaptureLog log;
  ClientEnv env;
  env.MetadataRetries = 0;
  env.MetadataTimeout = std::chrono::milliseconds(200);
  auto p = NewProducer(log, "[FLX] ", {}, env);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "Error building CompanyPartitionProducer: Error creating partition producer for "
            "CompanyPartitionProducer: Kafka producer failed to start: no brokers listed");
  auto unreachable = NewProducer(log, "[FLX] ", {"127.0.0.1:9"}, env);
  EXPECT_TRUE(unreachable.ok()) << unreachable.error().message();
}

}  // namespace
}  // namespace flx::kafka::health
