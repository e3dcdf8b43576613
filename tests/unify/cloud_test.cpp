// The cloud topology model without a broker: the entity registry, and the traffic and hierarchy
// messages as the producers build them, decoded field by field.
#include "unify/cloud.h"

#include <gtest/gtest.h>

#include "cloud/hierarchy.pb.h"
#include "cloud/traffic.pb.h"
#include "kafka/partition.h"
#include "unify/producers.h"

namespace flx::unify {
namespace {

class NullLog : public kafka::Logger {
 public:
  void Log(runtime::Level, std::string_view, std::string_view) override {}
};

TEST(LocalLookups, CaseFoldedIdsLatestSpellingAndEmptyText) {
  LocalLookups l;
  EXPECT_EQ(l.GetOrRegisterLookup("us-east-1"), 1u);
  EXPECT_EQ(l.GetOrRegisterLookup("US-EAST-1"), 1u);
  EXPECT_EQ(l.GetOrRegisterLookup("eu-west-1"), 2u);
  EXPECT_EQ(l.GetStrFromLookup(1), "US-EAST-1");
  EXPECT_EQ(l.GetOrRegisterLookup(""), 0u);
  EXPECT_EQ(l.GetOrRegisterLookup("us-east-1"), 1u);  // a spelling seen before, again the latest
  EXPECT_EQ(l.GetStrFromLookup(1), "us-east-1");
  EXPECT_EQ(l.GetStrFromLookup(0), "");
  EXPECT_EQ(l.GetStrFromLookup(3), "");  // never given out
  EXPECT_EQ(l.AllLookups(), (std::vector<std::string>{"", "us-east-1", "eu-west-1"}));
  EXPECT_EQ(l.LatestSpelling(1), 1u);  // the first spelling numbered, seen again
  EXPECT_EQ(l.SpellingText(l.LatestSpelling(2)), "eu-west-1");
}

// Texts are lower-cased over Unicode (each character's simple lower-case mapping, as the tag
// criteria do), not only their ASCII letters; lower-casing is not case folding.
TEST(LocalLookups, NonAsciiSpellingsShareAnIdWhenTheyDifferOnlyInCase) {
  struct Case {
    const char* first;
    const char* second;
    bool sameID;
  } cases[] = {
      {"zürich-1", "ZÜRICH-1", true},
      {"Île-de-France", "ÎLE-DE-FRANCE", true},
      {"москва-сити", "МОСКВА-СИТИ", true},
      {"αθήνα", "ΑΘΉΝΑ", true},
      {"k8s-east", "\u212A8S-EAST", true},  // the Kelvin sign lower-cases to k
      {"ǆungla", "ǅungla", true},           // a title-case letter too
      {"a\xff", "a\xfe", true},             // invalid bytes read as U+FFFD
      {"straße", "STRASSE", false},         // ß has no one-letter upper case
      {"zürich-1", "zurich-1", false},
      {"istanbul", "İSTANBUL", true},  // İ lower-cases to a plain i
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    LocalLookups l;
    const uint32_t a = l.GetOrRegisterLookup(c.first);
    const uint32_t b = l.GetOrRegisterLookup(c.second);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, c.sameID ? 1u : 2u);
    EXPECT_EQ(l.GetStrFromLookup(b), c.second);  // the latest spelling, as given
    EXPECT_EQ(l.GetOrRegisterLookup(c.first), a);
    EXPECT_EQ(l.AllLookups().size(), c.sameID ? 2u : 3u);
  }
}

TEST(LocalLookups, BoundedRegistryReadsNewTextsAsZero) {
  LocalLookups l(2);
  EXPECT_EQ(l.GetOrRegisterLookup("a"), 1u);
  EXPECT_EQ(l.GetOrRegisterLookup("b"), 2u);
  EXPECT_EQ(l.GetOrRegisterLookup("c"), 0u);
  EXPECT_EQ(l.GetOrRegisterLookup("d"), 0u);
  EXPECT_EQ(l.GetOrRegisterLookup("B"), 2u);  // known texts keep their ids
  EXPECT_EQ(l.Refused(), 2u);
  EXPECT_EQ(l.AllLookups().size(), 3u);
  // Many spellings of known texts do not grow it either.
  for (int i = 0; i < 1000; i++) {
    std::string s = "a";
    if (i & 1) s = "A";
    EXPECT_EQ(l.GetOrRegisterLookup(s), 1u);
  }
  EXPECT_EQ(l.AllLookups().size(), 3u);
}

using Time = runtime::TimePoint;
const Time START = Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(999);
const Time END = START + std::chrono::seconds(60);

::traffic::CompanyCloudTrafficSample decodeTraffic(const kafka::ProducerMessage& m) {
  ::traffic::CompanyCloudTrafficSample s;
  EXPECT_TRUE(s.ParseFromString(m.Value));
  return s;
}

TEST(TrafficMessages, OneMessagePerSourceRegionsFirst) {
  NullLog log;
  sample::Producer p(log, "[FLX] (cloudsample producer) ", nullptr, 1234, 42, 3, ::cloud::AWS);
  EntityLookupPairingSample regions = {{7, {{9, {1500, 20, 2}}}}, {8, {{9, {1, 2, 3}}}}};
  EntityLookupPairingSample vpcs, subnets = {{11, {{12, {5, 6, 1}}, {13, {7, 8, 1}}}}};
  runtime::Random rng(5);
  auto ms = p.TrafficMessages(START, END, regions, vpcs, subnets, {{7, "ignored for AWS"}}, rng);
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 3u);
  std::map<uint32_t, ::traffic::CompanyCloudTrafficSample> bySource;
  runtime::Random again(5);
  for (size_t i = 0; i < ms->size(); i++) {
    const kafka::ProducerMessage& m = (*ms)[i];
    EXPECT_EQ(m.Topic, "morvex.interface_streaming.topology.cloud.traffic.sample");
    EXPECT_FALSE(m.Key.has_value());
    EXPECT_EQ(m.Headers,
              (std::vector<kafka::Header>{{"company_id", std::string("\0\0\x04\xd2", 4)},
                                          {"device_id", std::string("\0\0\0\x2a", 4)},
                                          {"shard_number", std::string("\0\0\0\3", 4)}}));
    auto s = decodeTraffic(m);
    EXPECT_EQ(s.companyid(), 1234u);
    EXPECT_EQ(s.cloudtype(), ::cloud::AWS);
    EXPECT_EQ(s.randint(), again.Uint64());
    EXPECT_EQ(s.trafficsample().windowstartunixseconds(), 1700000000);
    EXPECT_EQ(s.trafficsample().windowendunixseconds(), 1700000060);
    EXPECT_TRUE(s.trafficsample().locallookups().empty());
    // Regions first (in no fixed order among themselves), the subnet last.
    EXPECT_EQ(s.trafficsample().cloudentitytype(), i < 2 ? ::cloud::Region : ::cloud::Subnet);
    bySource[s.trafficsample().sourceentity()] = s;
  }
  const auto& c = bySource[7].trafficsample().bytecounts();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.at(9).out(), 1500u);
  EXPECT_EQ(c.at(9).in(), 20u);
  EXPECT_EQ(c.at(9).flowcount(), 2u);
  EXPECT_EQ(bySource[11].trafficsample().bytecounts().size(), 2u);
  EXPECT_EQ(bySource[11].trafficsample().bytecounts().at(13).in(), 8u);

  // A window with no pairs sends no message.
  auto none = p.TrafficMessages(START, END, {}, {}, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(TrafficMessages, TextCloudsCarryTheTextsOfTheirIds) {
  NullLog log;
  sample::Producer p(log, "", nullptr, 1234, 42, 3, ::cloud::GCP);
  EntityLookupPairingSample regions = {{3, {{5, {1, 1, 1}}, {6, {2, 2, 1}}}}};
  auto ms = p.TrafficMessages(START, END, regions, {}, {},
                              {{3, "europe-west1"}, {5, ""}, {6, "us-central1"}, {9, "unused"}});
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 1u);
  auto s = decodeTraffic((*ms)[0]);
  const auto& l = s.trafficsample().locallookups();
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.at(3), "europe-west1");
  EXPECT_EQ(l.at(6), "us-central1");
  EXPECT_FALSE(l.contains(5));  // an empty text is left out
}

TEST(HierarchyMessages, KeysSkipsAndFieldNumbers) {
  NullLog log;
  hierarchy::Producer aws(log, "", nullptr, 1234, 42, 3, ::cloud::AWS);
  CloudHierarchy h;
  h.Region = 7;
  h.VPC = 8;
  h.Subnet = 9;
  h.VMInstance = 10;
  auto ms = aws.HierarchyMessages({CloudHierarchy(), h, CloudHierarchy()});
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 1u);  // the all-zero ones are skipped
  const kafka::ProducerMessage& m = (*ms)[0];
  EXPECT_EQ(m.Topic, "morvex.interface_streaming.topology.cloud.hierarchy");
  EXPECT_EQ(m.Key, "cid:1234;cloud:aws;region:7;vpc:8;subnet:9;vm:10");
  EXPECT_EQ(m.Headers,
            (std::vector<kafka::Header>{{"company_id", std::string("\0\0\x04\xd2", 4)}}));
  // CompanyID 1, CloudType 2, Hierarchy 3 holding Region 1 .. VMInstance 4.
  EXPECT_EQ(m.Value,
            std::string("\x08\xd2\x09\x10\x01\x1a\x08\x08\x07\x10\x08\x18\x09\x20\x0a", 15));

  hierarchy::Producer gcp(log, "", nullptr, 1234, 42, 3, ::cloud::GCP);
  CloudHierarchy g;
  g.RegionStr = "europe-west1";
  g.VMInstanceStr = "vm-1";
  auto gs = gcp.HierarchyMessages({g});
  ASSERT_TRUE(gs.ok());
  ASSERT_EQ(gs->size(), 1u);
  EXPECT_EQ((*gs)[0].Key, "cid:1234;cloud:gcp;region:0;vpc:0;subnet:0;vm:0");
  ::hierarchy::CloudHierarchy d;
  ASSERT_TRUE(d.ParseFromString((*gs)[0].Value));
  EXPECT_EQ(d.cloudtype(), ::cloud::GCP);
  EXPECT_EQ(d.hierarchy().regionstr(), "europe-west1");
  EXPECT_EQ(d.hierarchy().vminstancestr(), "vm-1");
  EXPECT_EQ(d.hierarchy().vpcstr(), "");

  hierarchy::Producer other(log, "", nullptr, 1234, 42, 3, ::cloud::UnknownCloudType);
  auto os = other.HierarchyMessages({h});
  ASSERT_TRUE(os.ok());
  EXPECT_TRUE(os->empty());
}

// How many destinations one source may have before its message passes the producer's limit of
// 900000 bytes (the README gives these figures): at the largest values of every field, and, for
// the text clouds, with a text of 64 bytes for every entity.
TEST(TrafficMessages, LargestSourceThatFitsAMessage) {
  NullLog log;
  auto size = [&](CloudType cloud, uint32_t dsts) {
    sample::Producer p(log, "", nullptr, 0xFFFFFFFF, 1, 1, cloud);
    EntityLookupPairingSample pairs;
    LookupTable texts;
    auto& d = pairs[0xFFFFFFFF];
    texts[0xFFFFFFFF] = std::string(64, 's');
    for (uint32_t i = 0; i < dsts; i++) {
      const uint32_t id = 0xFFFFFFFE - i;
      d[id] = ByteCount{~0ull, ~0ull, ~0ull};
      texts[id] = std::string(64, 'd');
    }
    auto ms = p.TrafficMessages(START, END, pairs, {}, {}, texts);
    EXPECT_TRUE(ms.ok());
    return (*ms)[0].Value.size();
  };
  const size_t LIMIT = kafka::MAX_MESSAGE_SIZE;
  EXPECT_LE(size(::cloud::AWS, 20929), LIMIT);
  EXPECT_GT(size(::cloud::AWS, 20930), LIMIT);
  EXPECT_LE(size(::cloud::GCP, 7691), LIMIT);
  EXPECT_GT(size(::cloud::GCP, 7692), LIMIT);
}

}  // namespace
}  // namespace flx::unify
