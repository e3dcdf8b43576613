// The classification vocabularies: the tables by number and by name, their reverse tables, and
// the traffic-profile names, checked against the class-pair table they are spelled out in.
#include <gtest/gtest.h>

#include <set>

#include "sqlrelay/vocab.h"

namespace flx::sqlrelay {
namespace {

TEST(Vocab, NamesAndNumbers) {
  EXPECT_EQ(NETWORK_CLASS_NAME_TO_INT().at("gcp"), 100u);
  EXPECT_EQ(NETWORK_CLASS_NAME_TO_INT().at("not_a_host"), 60u);
  EXPECT_EQ(NETWORK_CLASS_INT_TO_NAME().at(90), "azure");
  EXPECT_EQ(CONNECTIVITY_TYPE_NAME_TO_INT().at("ix"), 75);
  EXPECT_EQ(CONNECTIVITY_TYPE_INT_TO_NAME().at(145), "datacenter_fabric");
  EXPECT_EQ(NETWORK_BOUNDARY_NAME_TO_INT().at("internal"), 20);
  EXPECT_EQ(NETWORK_BOUNDARY_INT_TO_NAME().at(10), "external");
  EXPECT_EQ(RPKI_NAME_TO_INT().at(""), 9u);
  EXPECT_EQ(RPKI_INT_TO_NAME().at(4), "RPKI Invalid: incorrect Origin ASN (should be AS%d)");
  EXPECT_EQ(RPKI_MIN_NAME_TO_INT().at("RPKI Invalid - covering Valid/Unknown"),
            (std::vector<uint32_t>{6, 7}));
  EXPECT_EQ(RPKI_MIN_NAME_TO_INT().at("RPKI Invalid - Will be dropped"),
            (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(RPKI_MIN_NAME_TO_INT().at("RPKI Valid"), (std::vector<uint32_t>{5}));

  // A name outside its table has no entry; the interface query reads it as 0.
  EXPECT_EQ(CONNECTIVITY_TYPE_NAME_TO_INT().count("IX"), 0u);
  EXPECT_EQ(NETWORK_BOUNDARY_NAME_TO_INT().count("edge"), 0u);
  EXPECT_EQ(ConnectivityTypeNameToInt("IX"), 0u);
  EXPECT_EQ(ConnectivityTypeNameToInt("transit"), 65u);
  EXPECT_EQ(NetworkBoundaryNameToInt("edge"), 0u);
  EXPECT_EQ(NetworkBoundaryNameToInt("external"), 10u);

  EXPECT_EQ(NETWORK_CLASS_INT_TO_NAME().size(), 10u);
  EXPECT_EQ(CONNECTIVITY_TYPE_INT_TO_NAME().size(), 15u);
  EXPECT_EQ(RPKI_INT_TO_NAME().size(), 9u);
}

// Every reverse table holds exactly the pairs of its table.
TEST(Vocab, ReverseTablesHoldTheSamePairs) {
  auto same = [](const auto& byNumber, const auto& byName) {
    EXPECT_EQ(byNumber.size(), byName.size());
    for (const auto& [n, name] : byNumber) {
      auto it = byName.find(name);
      ASSERT_NE(it, byName.end()) << name;
      EXPECT_EQ(it->second, n) << name;
    }
  };
  same(NETWORK_BOUNDARY_INT_TO_NAME(), NETWORK_BOUNDARY_NAME_TO_INT());
  same(NETWORK_CLASS_INT_TO_NAME(), NETWORK_CLASS_NAME_TO_INT());
  same(CONNECTIVITY_TYPE_INT_TO_NAME(), CONNECTIVITY_TYPE_NAME_TO_INT());
  same(RPKI_INT_TO_NAME(), RPKI_NAME_TO_INT());
  size_t numbers = 0;
  for (const auto& [name, list] : RPKI_MIN_NAME_TO_INT()) {
    for (uint32_t n : list) EXPECT_EQ(RPKI_INT_TO_MIN_NAME().at(n), name);
    numbers += list.size();
  }
  EXPECT_EQ(numbers, RPKI_INT_TO_MIN_NAME().size());
}

TEST(Vocab, TrafficNameFromNumbers) {
  struct Case {
    uint32_t o, d;
    std::string_view want;
  } cases[] = {
      {10, 20, "originated inside, to outside"},
      {20, 10, "from outside, terminated inside"},
      {20, 20, "through"},
      {10, 10, "internal"},
      {100, 100, "cloud internal"},
      {80, 110, "multi-cloud"},
      {20, 90, "from outside to cloud"},
      {110, 20, "from cloud to outside"},
      {90, 10, "from cloud to inside"},
      {10, 80, "from inside to cloud"},
      {10, 40, ""},
      {60, 60, ""},
      {0, 0, ""},
      {20, 70, ""},
      {80, 50, ""},
      {120, 120, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficNameFromNumbers(c.o, c.d), c.want) << c.o << " -> " << c.d;
  }
}

// The spelled-out table and the function agree on every pair of numbers of the class table
// (and a few outside it): the pairs of a name give that name, every other pair the empty text.
TEST(Vocab, ProfileTableMatchesTheFunction) {
  std::set<std::pair<uint32_t, uint32_t>> listed;
  for (const auto& [name, entries] : detail::trafficProfileNumbersByName()) {
    if (name.empty()) {
      EXPECT_TRUE(entries.empty());
    }
    for (const TrafficProfileNumbers& e : entries) {
      for (uint32_t o : e.OriginationNumbers) {
        for (uint32_t d : e.DestinationNumbers) {
          EXPECT_EQ(TrafficNameFromNumbers(o, d), name) << o << " -> " << d;
          listed.insert({o, d});
        }
      }
    }
  }
  std::vector<uint32_t> numbers = {0, 1, 30, 120};
  for (const auto& [n, name] : NETWORK_CLASS_INT_TO_NAME()) numbers.push_back(n);
  for (uint32_t o : numbers) {
    for (uint32_t d : numbers) {
      if (!listed.count({o, d})) {
        EXPECT_EQ(TrafficNameFromNumbers(o, d), "") << o << " -> " << d;
      }
    }
  }
  EXPECT_EQ(detail::trafficProfileNumbersByName().size(), 11u);
}

}  // namespace
}  // namespace flx::sqlrelay
