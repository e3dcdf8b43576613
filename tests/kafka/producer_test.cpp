#include "kafka/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
  std::unique_ptr<CompanyPartitionProducer> open(KafkaConfigModFunc mod = nullptr,
                                                 ClientEnv env = {}) {
    auto p = NewCompanyPartitionProducer(log, "[test] ", cluster.Brokers(), std::move(mod), env);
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
  ClientEnv env;
  env.CloseTimeout = std::chrono::minutes(5);  // longer than the brokers stay down here
  auto p = open(&testing::QuickReconnect, env);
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

// The results of published messages, as the publish hook hears them.
class Results {
 public:
  PublishHook Hook() {
    return [this](const runtime::Error& err) {
      std::lock_guard lk(mu_);
      got_.push_back(err ? err.message() : "");
      cv_.notify_all();
    };
  }
  // The first n results (fewer when they do not come within 20 s).
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Brokers that cannot be reached hold up neither the producer's start (the metadata is fetched
// and retried on the producer's own thread, logged masked) nor a publish, and a send waits no
// longer than the delivery time-out; what never got through is reported.
TEST(ProducerStart, UnreachableBrokersHoldUpNeitherTheStartNorASend) {
  InitializePartitionsPerTopic(StartupPartitionsPerTopic());
  CaptureLog log;
  runtime::ManualClock clock;
  ClientEnv env;
  env.clock = &clock;
  env.MetadataRetries = 1;
  env.MetadataTimeout = std::chrono::milliseconds(300);
  env.DeliveryTimeout = std::chrono::milliseconds(300);
  // Port 9 on loopback: nothing listens there.
  const std::string broker = "kafka://ops:s3cret@127.0.0.1:9";
  auto p = NewCompanyPartitionProducer(log, "[test] ", {broker}, nullptr, env);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Results results;
  p.value()->SetPublishHook(results.Hook());
  EXPECT_FALSE(p.value()->Publish(companyMessage(1013, "queued")));
  ASSERT_TRUE(
      log.WaitFor("[test] Need to retry fetching Kafka metadata (attempt #1): backing off "
                  "for 1"))
      << log.Text();
  EXPECT_EQ(results.Wait(1), std::vector<std::string>{"Local: Message timed out"});
  auto sent = p.value()->SendMessage(companyMessage(1013, "sent"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "Local: Message timed out");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(log.WaitFor("[test] Giving up fetching Kafka metadata: ")) << log.Text();
  EXPECT_FALSE(p.value()->Producer().HasMetadata());
  EXPECT_FALSE(p.value()->Close());
  const std::string text = log.Text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(MaskedBrokers({broker, "ops:pw@10.0.0.1:9092", "10.0.0.2:9092"}),
            "kafka://ops:xxxxx@127.0.0.1:9,ops:xxxxx@10.0.0.1:9092,10.0.0.2:9092");
}

// A producer built while every broker is down is usable at once: what it publishes meanwhile
// waits in the client's queue and lands once the brokers are back, and so does what it
// publishes after.
TEST_F(ProducerTest, WhatIsPublishedWhileTheBrokersAreDownLandsOnceTheyAreBack) {
  cluster.SetAllDown(true);
  auto p = open(&testing::QuickReconnect);
  ASSERT_TRUE(p);
  Results results;
  p->SetPublishHook(results.Hook());
  EXPECT_FALSE(p->Publish(companyMessage(1013, "while down")));
  cluster.SetAllDown(false);
  EXPECT_EQ(results.Wait(1), std::vector<std::string>{""});
  EXPECT_FALSE(p->Publish(companyMessage(1013, "after")));
  EXPECT_EQ(results.Wait(2), (std::vector<std::string>{"", ""}));
  auto got = cluster.Read(POLL_TOPIC, 1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Value, "while down");
  EXPECT_EQ(got[1].Value, "after");
  // What cannot be queued is refused at once, and named.
  ProducerMessage noHeader = companyMessage(1001, "x");
  noHeader.Headers.clear();
  Refused r =
      p->PublishMessages({companyMessage(0, "refused"), noHeader, companyMessage(1013, "ok")});
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.err.message(), "Failed to queue 2 of 3 messages; message 0 to '" + POLL_TOPIC +
                                 "': invalid partition -83 for topic '" + POLL_TOPIC +
                                 "'; message 1 to '" + POLL_TOPIC +
                                 "': Cannot partition - 'company_id' header not found");
  EXPECT_EQ(results.Wait(3).size(), 3u);
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(p->Publish(companyMessage(1013, "late")).message(),
            "Can't send message - producer has already been closed");
}

// With the brokers gone, a full queue refuses a publish at once (never waits for room), and
// Close gives up on what is left after its time-out: the send waiting for the brokers returns
// with the purge error and each published message is reported given up.
TEST_F(ProducerTest, WithTheBrokersGoneNothingWaitsPastItsBound) {
  cluster.SetAllDown(true);
  ClientEnv env;
  env.DeliveryTimeout = std::chrono::minutes(10);  // far beyond anything the test waits for
  env.CloseTimeout = std::chrono::milliseconds(200);
  auto p = open(
      [](KafkaConfig& cfg) {
        testing::QuickReconnect(cfg);
        cfg["queue.buffering.max.messages"] = "3";
      },
      env);
  ASSERT_TRUE(p);
  Results results;
  p->SetPublishHook(results.Hook());
  EXPECT_FALSE(p->Publish(companyMessage(1013, "a")));
  EXPECT_FALSE(p->Publish(companyMessage(1013, "b")));
  runtime::Result<Delivery> sent = runtime::Error("not sent");
  std::thread sender([&] { sent = p->SendMessage(companyMessage(1013, "waits")); });
  for (int i = 0; i < 1000 && p->Producer().InFlight() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(p->Producer().InFlight(), 1);
  // The queue holds three: a fourth message finds no room.
  runtime::Error full;
  for (int i = 0; i < 4 && !full; i++) full = p->Publish(companyMessage(1013, "no room"));
  EXPECT_EQ(full.message(), "Local: Queue full");
  runtime::Error closed = p->Close();
  sender.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().message().starts_with("Local: Purged")) << sent.error().message();
  EXPECT_TRUE(closed.message().starts_with("Error stopping the producer: ")) << closed.message();
  EXPECT_NE(closed.message().find("messages given up)"), std::string::npos) << closed.message();
  for (const std::string& r : results.Wait(2)) {
    EXPECT_TRUE(r.starts_with("Local: Purged")) << r;
  }
}

}  // namespace
}  // namespace flx::kafka
