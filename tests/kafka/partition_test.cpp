#include "kafka/partition.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace flx::kafka {
namespace {

const std::string TOPIC = "morvex.health.updates";

TEST(Partition, CompanyIdsToPartitionsOf128) {
  InitializePartitionsPerTopic(StartupPartitionsPerTopic());
  struct Case {
    uint32_t cid;
    int32_t want;
  } cases[] = {
      {1001, 0}, {1012, 0}, {1013, 1}, {2536, 127}, {2537, 0},          {5000, 77},
      {1000, 0}, {990, 0},  {989, -1}, {0, -83},    {4294967295u, -83}, {2147483648u, 87},
  };
  for (const auto& c : cases) {
    auto p = PartitionForCompanyID(c.cid, TOPIC);
    ASSERT_TRUE(p.ok()) << c.cid;
    EXPECT_EQ(p.value(), c.want) << c.cid;
  }
}

TEST(Partition, TheTableDecidesTheCount) {
  InitializePartitionsPerTopic({{"one", 1}, {"zero", 0}, {TOPIC, 128}});
  for (uint32_t cid : {0u, 1001u, 5000u, 4294967295u}) {
    EXPECT_EQ(PartitionForCompanyID(cid, "one").value(), 0) << cid;
  }
  struct Case {
    const char* topic;
    const char* want;
  } cases[] = {
      {"zero", "Cannot partition - number of partitions incorrectly configured to 0 for 'zero'"},
      {"missing", "Cannot partition - number of partitions not configured for 'missing'"},
      {"MORVEX.HEALTH.UPDATES",
       "Cannot partition - number of partitions not configured for 'MORVEX.HEALTH.UPDATES'"},
  };
  for (const auto& c : cases) {
    auto p = PartitionForCompanyID(1001, c.topic);
    ASSERT_FALSE(p.ok()) << c.topic;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A later table replaces the earlier one.
  InitializePartitionsPerTopic({{"zero", 2}});
  EXPECT_EQ(PartitionForCompanyID(1013, "zero").value(), 1);
  EXPECT_FALSE(PartitionForCompanyID(1013, TOPIC).ok());
}

TEST(Partition, HeaderReader) {
  ProducerMessage m;
  m.Headers = {{"device_id", std::string("\0\0\0\x2a", 4)},
               {"company_id", std::string("\0\0\x03\xf5\xff\xff", 6)},  // 1013, then ignored bytes
               {"company_id", std::string("\0\0\0\x01", 4)},
               {"short", std::string("\x01\x02", 2)}};
  EXPECT_EQ(GetUint32ProducerHeader("company_id", m), 1013u);
  EXPECT_EQ(GetUint32ProducerHeader("device_id", m), 42u);
  EXPECT_EQ(GetUint32ProducerHeader("Company_id", m), std::nullopt);
  EXPECT_EQ(GetUint32ProducerHeader("short", m), std::nullopt);
  EXPECT_EQ(GetUint32ProducerHeader("absent", m), std::nullopt);
  Header h = Uint32Header("company_id", 0x01020304);
  EXPECT_EQ(h.Value, std::string("\x01\x02\x03\x04", 4));
}

TEST(Partition, CompanyPartitionerReadsTheMessagesOwnTopic) {
  InitializePartitionsPerTopic(StartupPartitionsPerTopic());
  auto made = NewCompanyPartitioner("made.for.another.topic");
  ASSERT_TRUE(made.ok());
  Partitioner& p = *made.value();
  EXPECT_TRUE(p.RequiresConsistency());
  ProducerMessage m;
  m.Topic = TOPIC;
  m.Headers = {Uint32Header("company_id", 5000)};
  EXPECT_EQ(p.Partition(m, 3).value(), 77);  // the client's count takes no part
  m.Headers = {Uint32Header("device_id", 5000)};
  EXPECT_EQ(p.Partition(m, 128).error().message(),
            "Cannot partition - 'company_id' header not found");
}

TEST(PartitionDeathTest, CompanyPartitionerRefusedBeforeTheTableIsInstalled) {
  // The child runs this test alone in a fresh process, where no table was installed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto made = NewCompanyPartitioner(TOPIC);
        bool refused =
            !made.ok() &&
            made.error().message() ==
                "Number of partitions per topic not configured - call InitializePartitionsPerTopic";
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace flx::kafka
