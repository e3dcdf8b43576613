#include "kafka/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kafka_test_support.h"

namespace flx::kafka {
namespace {

using testing::CaptureLog;
using testing::MockCluster;

const std::string POLL_TOPIC = "morvex.interface_streaming.interface.poll";

ProducerMessage companyMessage(uint32_t cid, std::string value) {
  ProducerMessage m;
  m.Topic = POLL_TOPIC;
  m.Key = "k-" + std::to_string(cid);
  m.Value = std::move(value);
  m.Headers = {Uint32Header(COMPANY_ID_HEADER, cid), Uint32Header("snmp_id", 7)};
  return m;
}

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePartitionsPerTopic(StartupPartitionsPerTopic());
    cluster.CreateTopic(POLL_TOPIC, 128);
  }
  std::unique_ptr<CompanyPartitionProducer> open(KafkaConfigModFunc mod = nullptr) {
    auto p = NewCompanyPartitionProducer(log, "[test] ", cluster.Brokers(), std::move(mod));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p.value()) : nullptr;
  }
  MockCluster cluster;
  CaptureLog log;
};

TEST_F(ProducerTest, MessagesLandOnTheirCompanyPartitionWithKeyAndHeaders) {
  auto p = open();
  ASSERT_TRUE(p);
  struct Case {
    uint32_t cid;
    int32_t partition;
  } cases[] = {{1001, 0}, {1013, 1}, {2536, 127}, {5000, 77}};
  for (const auto& c : cases) {
    ProducerMessage m = companyMessage(c.cid, "v" + std::to_string(c.cid));
    auto d = p->SendMessage(m);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Partition, c.partition) << c.cid;
    EXPECT_EQ(d->Offset, 0) << c.cid;
    auto got = cluster.Read(POLL_TOPIC, c.partition, 1);
    ASSERT_EQ(got.size(), 1u) << c.cid;
    EXPECT_EQ(got[0].Key, m.Key);
    EXPECT_EQ(got[0].Value, m.Value);
    EXPECT_EQ(got[0].Headers, m.Headers);
  }
  EXPECT_FALSE(p->Close());
}

TEST_F(ProducerTest, BatchSendsTheGoodAndNamesEachFailedMessage) {
  auto p = open();
  ASSERT_TRUE(p);
  ProducerMessage noHeader = companyMessage(1001, "x");
  noHeader.Headers.erase(noHeader.Headers.begin());
  std::vector<ProducerMessage> batch = {companyMessage(1013, "a"), companyMessage(0, "b"), noHeader,
                                        companyMessage(1014, "c")};
  runtime::Error err = p->SendMessages(batch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Failed to deliver 2 of 4 messages; message 1 to '" + POLL_TOPIC +
                               "': invalid partition -83 for topic '" + POLL_TOPIC +
                               "'; message 2 to '" + POLL_TOPIC +
                               "': Cannot partition - 'company_id' header not found");
  auto got = cluster.Read(POLL_TOPIC, 1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Value, "a");
  EXPECT_EQ(got[1].Value, "c");
  EXPECT_FALSE(p->SendMessages({companyMessage(1001, "d")}));
}

TEST_F(ProducerTest, RefusedAfterCloseAndCloseLogsWithoutWaiting) {
  auto p = open();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Close());
  std::string text = log.Text();
  EXPECT_NE(text.find("[test] Closing partition producer - waiting for messages to finish sending"),
            std::string::npos);
  EXPECT_NE(text.find("[test] Closed partition processor in "), std::string::npos);
  auto d = p->SendMessage(companyMessage(1001, "late"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Can't send message - producer has already been closed");
  EXPECT_EQ(p->SendMessages({companyMessage(1001, "late")}).message(),
            "Can't send messages - producer has already been closed");
  EXPECT_EQ(cluster.Count(POLL_TOPIC, 0), 0);
  EXPECT_FALSE(p->Close());  // a second close does nothing
}

TEST_F(ProducerTest, CloseWaitsForTheSendUnderWay) {
  auto p = open(&testing::QuickReconnect);
  ASSERT_TRUE(p);
  // No broker answers, so the send stays under way until they come back.
  cluster.SetAllDown(true);
  runtime::Result<Delivery> sent = runtime::Error("not sent");
  std::thread sender([&] { sent = p->SendMessage(companyMessage(1013, "in flight")); });
  for (int i = 0; i < 1000 && p->Producer().InFlight() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(p->Producer().InFlight(), 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(p->Close());
    closed = true;
  });
  ASSERT_TRUE(log.WaitFor("Closing partition producer - waiting for messages to finish sending"));
  // The send cannot have finished, so neither can Close.
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(p->Producer().InFlight(), 1);
  EXPECT_EQ(log.Text().find("Closed partition processor"), std::string::npos);
  cluster.SetAllDown(false);
  sender.join();
  closer.join();
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->Partition, 1);
  EXPECT_EQ(cluster.Read(POLL_TOPIC, 1, 1).size(), 1u);
}

TEST_F(ProducerTest, ClientAndBrokerErrorsComeBackUnchanged) {
  auto p = open();
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    rd_kafka_resp_err_t err;
    size_t count;
    const char* want;  // "" for a delivered message
  } cases[] = {
      {"retried ten times", RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, 10, ""},
      {"outlasts the retries", RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, 11,
       "Broker: Not enough in-sync replicas"},
      {"not retried", RD_KAFKA_RESP_ERR_INVALID_REQUIRED_ACKS, 1,
       "Broker: Invalid required acks value"},
  };
  for (const auto& c : cases) {
    std::vector<rd_kafka_resp_err_t> errs(c.count, c.err);
    rd_kafka_mock_push_request_errors_array(cluster.Get(), testing::API_PRODUCE, errs.size(),
                                            errs.data());
    auto d = p->SendMessage(companyMessage(1001, c.name));
    if (*c.want == 0) {
      EXPECT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), c.want) << c.name;
    }
    rd_kafka_mock_clear_request_errors(cluster.Get(), testing::API_PRODUCE);
  }
  auto big = p->SendMessage(companyMessage(1001, std::string(MAX_MESSAGE_SIZE + 1, 'x')));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "Broker: Message size too large");
  auto fits = p->SendMessage(companyMessage(1001, std::string(800000, 'y')));
  EXPECT_TRUE(fits.ok()) << fits.error().message();
}

TEST(ProducerStart, UnreachableBrokersFailTheStartAndTheLogMasksThem) {
  CaptureLog log;
  runtime::ManualClock clock;
  ClientEnv env;
  env.clock = &clock;
  env.MetadataRetries = 1;
  env.MetadataTimeout = std::chrono::milliseconds(300);
  // Port 9 on loopback: nothing listens there.
  const std::string broker = "kafka://ops:s3cret@127.0.0.1:9";
  std::thread advance([&] {
    if (clock.WaitForSleepers(1)) clock.Advance(std::chrono::seconds(20));
  });
  auto p = NewCompanyPartitionProducer(log, "[test] ", {broker}, nullptr, env);
  advance.join();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with(
      "Error creating partition producer for CompanyPartitionProducer: "
      "Kafka producer failed to start: "))
      << p.error().message();
  std::string text = log.Text();
  EXPECT_NE(
      text.find("[test] Need to retry fetching Kafka metadata (attempt #1): backing off for 1"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(p.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(MaskedBrokers({broker, "ops:pw@10.0.0.1:9092", "10.0.0.2:9092"}),
            "kafka://ops:xxxxx@127.0.0.1:9,ops:xxxxx@10.0.0.1:9092,10.0.0.2:9092");
}

}  // namespace
}  // namespace flx::kafka
