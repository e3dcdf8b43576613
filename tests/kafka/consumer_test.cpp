#include "kafka/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kafka/producer.h"
#include "kafka_test_support.h"

namespace flx::kafka {
namespace {

using testing::CaptureLog;
using testing::MockCluster;

const std::string TOPIC = "morvex.test.requests";
constexpr int32_t PARTITION = 2;

// Puts messages on the test partition with a producer of our own.
class Writer {
 public:
  explicit Writer(const std::vector<std::string>& brokers) {
    auto p = NewPartitionProducer(log_, "", brokers, [](const std::string&) {
      return runtime::Result<std::unique_ptr<Partitioner>>(std::make_unique<fixed>());
    });
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) p_ = std::move(p.value());
  }
  void Write(const std::string& value) {
    ProducerMessage m;
    m.Topic = TOPIC;
    m.Key = "key-" + value;
    m.Value = value;
    m.Headers = {{"h", value}};
    auto d = p_->SendMessage(m);
    ASSERT_TRUE(d.ok()) << d.error().message();
  }

 private:
  struct fixed : Partitioner {
    runtime::Result<int32_t> Partition(const ProducerMessage&, int32_t) override {
      return PARTITION;
    }
    bool RequiresConsistency() const override { return true; }
  };
  CaptureLog log_;
  std::unique_ptr<PartitionProducer> p_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.CreateTopic(TOPIC, 4); }
  void TearDown() override {
    if (consumer) consumer->Close();
    if (loop.joinable()) loop.join();
  }
  // A consumer whose loop runs from `offset` on a thread of its own.
  void start(int64_t offset) {
    auto c = NewPartitionConsumer(log, "[test] ", PARTITION, TOPIC, cluster.Brokers(),
                                  [this] { reached++; });
    ASSERT_TRUE(c.ok()) << c.error().message();
    consumer = std::move(c.value());
    loop = std::thread([this, offset] { consumer->Consume(offset); });
  }
  bool waitReached() {
    for (int i = 0; i < 2000 && reached.load() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reached.load() == 1;
  }
  std::string next(MessageQueue& q) {
    auto m = q.PopFor(std::chrono::seconds(10));
    return m ? m->Value : "<none>";
  }

  MockCluster cluster;
  CaptureLog log;
  std::atomic<int> reached{0};
  std::unique_ptr<PartitionConsumer> consumer;
  std::thread loop;
};

TEST_F(ConsumerTest, CatchesUpCallsBackOnceAndKeepsForwarding) {
  Writer w(cluster.Brokers());
  for (const char* v : {"m0", "m1", "m2"}) w.Write(v);
  start(OFFSET_OLDEST);
  ASSERT_TRUE(consumer->WaitForInitialization());
  auto q = consumer->Messages();
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(consumer->Partition(), PARTITION);
  auto first = q.value()->PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Topic, TOPIC);
  EXPECT_EQ(first->Partition, PARTITION);
  EXPECT_EQ(first->Offset, 0);
  EXPECT_EQ(first->Key, "key-m0");
  EXPECT_EQ(first->Headers, (std::vector<Header>{{"h", "m0"}}));
  EXPECT_EQ(reached.load(), 0);  // two of the old messages are still to come
  EXPECT_EQ(next(*q.value()), "m1");
  EXPECT_EQ(next(*q.value()), "m2");
  // The callback comes as the last old message is handed over (the queue holds one).
  EXPECT_TRUE(waitReached());
  // The queue stays open: a new message still comes, and the callback is not called again.
  w.Write("m3");
  EXPECT_EQ(next(*q.value()), "m3");
  EXPECT_EQ(reached.load(), 1);
  EXPECT_FALSE(q.value()->Closed());
}

TEST_F(ConsumerTest, PastMessagesCloseOnceCaughtUp) {
  Writer w(cluster.Brokers());
  for (const char* v : {"m0", "m1"}) w.Write(v);
  start(1);
  auto q = consumer->PastMessages();
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(next(*q.value()), "m1");
  EXPECT_EQ(q.value()->PopFor(std::chrono::seconds(10)), std::nullopt);
  EXPECT_TRUE(q.value()->Done());
  EXPECT_EQ(reached.load(), 1);  // before the queue closed
  EXPECT_NE(
      log.Text().find("[test] [morvex.test.requests:2] Starting offset: 1, high water mark: 2"),
      std::string::npos)
      << log.Text();
}

TEST_F(ConsumerTest, NewestOnAnEmptyPartitionIsCurrentAtOnce) {
  start(OFFSET_NEWEST);
  auto q = consumer->Messages();
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(reached.load(), 1);
  Writer w(cluster.Brokers());
  w.Write("fresh");
  EXPECT_EQ(next(*q.value()), "fresh");
  EXPECT_EQ(reached.load(), 1);
}

TEST_F(ConsumerTest, PastMessagesAtTheHighWaterMarkIsClosedAlready) {
  Writer w(cluster.Brokers());
  w.Write("m0");
  start(OFFSET_NEWEST);
  auto q = consumer->PastMessages();
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q.value()->Done());
  EXPECT_EQ(reached.load(), 1);
}

TEST_F(ConsumerTest, StartingOffsetsAreCheckedAndMovedIntoRange) {
  Writer w(cluster.Brokers());
  for (const char* v : {"m0", "m1", "m2"}) w.Write(v);
  struct Case {
    int64_t requested;
    const char* first;  // the first message read, "" when the start is the high-water mark
    const char* warning;
  } cases[] = {
      {10, "", "Requested starting offset 10, but latest offset is 3 - using that"},
      {3, "", nullptr},
      {0, "m0", nullptr},
  };
  for (const auto& c : cases) {
    log.Clear();
    reached = 0;
    start(c.requested);
    auto q = consumer->PastMessages();
    ASSERT_TRUE(q.ok()) << c.requested;
    std::vector<std::string> got;
    for (int i = 0; i < 10; i++) {
      auto m = q.value()->PopFor(std::chrono::seconds(10));
      if (!m) break;
      got.push_back(m->Value);
    }
    EXPECT_EQ(got.empty() ? "" : got[0], c.first) << c.requested;
    EXPECT_TRUE(q.value()->Done()) << c.requested;
    EXPECT_EQ(reached.load(), 1) << c.requested;
    std::string text = log.Text();
    EXPECT_EQ(text.find("Requested starting offset") != std::string::npos, c.warning != nullptr)
        << text;
    if (c.warning) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    }
    consumer->Close();
    loop.join();
  }
}

TEST_F(ConsumerTest, ABadOffsetFailsTheStartUp) {
  start(-3);
  EXPECT_FALSE(consumer->WaitForInitialization());
  auto q = consumer->Messages();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "Kafka client initialization was unsuccessful");
  EXPECT_TRUE(
      log.WaitFor("Starting offset -3 is below 0 and is neither -1 (newest) nor -2 (oldest)"));
  loop.join();  // the loop ended by itself
}

TEST_F(ConsumerTest, CloseReturnsAfterTheLoopHasCleanedUp) {
  Writer w(cluster.Brokers());
  w.Write("m0");
  start(OFFSET_OLDEST);
  ASSERT_TRUE(consumer->WaitForInitialization());
  auto q = consumer->Messages();
  ASSERT_TRUE(q.ok());
  consumer->Close();
  std::string text = log.Text();
  EXPECT_NE(text.find("Leaving consume loop"), std::string::npos) << text;
  EXPECT_NE(text.find("Finished consuming Err0rs channel"), std::string::npos) << text;
  loop.join();
  // The forwarding task has ended and closed its queue.
  for (int i = 0; i < 3 && q.value()->TryPop(); i++) {
  }
  EXPECT_TRUE(q.value()->Done());
  EXPECT_FALSE(consumer->Messages().ok());
}

TEST_F(ConsumerTest, CloseBeforeTheLoopStartsReleasesWaiters) {
  auto c = NewPartitionConsumer(log, "", PARTITION, TOPIC, cluster.Brokers());
  ASSERT_TRUE(c.ok());
  c.value()->Close();
  EXPECT_FALSE(c.value()->WaitForInitialization());
  c.value()->Consume(OFFSET_OLDEST);  // returns at once
  EXPECT_EQ(c.value()->Messages().error().message(),
            "Kafka client initialization was unsuccessful");
}

// Brokers that cannot be reached do not hold up the consumer's creation: the consume loop
// fetches the metadata (retried, logged masked), and Close ends that wait and the loop.
TEST(ConsumerStart, UnreachableBrokersHoldUpNeitherTheStartNorClose) {
  CaptureLog log;
  runtime::ManualClock clock;
  ClientEnv env;
  env.clock = &clock;
  env.MetadataTimeout = std::chrono::milliseconds(300);
  // Port 9 on loopback: nothing listens there.
  auto c = NewPartitionConsumer(log, "[test] ", PARTITION, TOPIC, {"ops:s3cret@127.0.0.1:9"},
                                nullptr, env);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::thread loop([&] { c.value()->Consume(OFFSET_NEWEST); });
  ASSERT_TRUE(log.WaitFor("Need to retry fetching Kafka metadata (attempt #1): backing off for "))
      << log.Text();
  c.value()->Close();
  loop.join();
  EXPECT_EQ(c.value()->Messages().error().message(),
            "Kafka client initialization was unsuccessful");
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace flx::kafka
