// The classifier's three sets of one moment, flattened for the per-record path: every IPv4 and
// IPv6 address falls in exactly one range of a sorted range table, and each range carries what
// the three trees answer for any address in it (the network-rule class of the address, the
// custom-application entry of its deepest application network, the cloud and service of its
// deepest cloud range). One search of that table replaces the three tree descents a record end
// made before (the rule set, the application set, the cloud set each walked its own tree for the
// same address).
//
// The table is a prefix::RangeTable per family (range_table.h). An address that is neither 4
// nor 16 bytes is asked of the sets themselves. The table is built whole from the three sets
// (kept alive by it) and never changes; any number of threads read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "enrich/netclass/appset.h"
#include "enrich/netrules.h"
#include "prefix/range_table.h"

namespace flx::enrich::netclass {

class AddressTable {
 public:
  // What the three sets say of one address.
  struct Answer {
    Match ipMatch = Match::MatchNone;            // RuleSet's address class (before its AS rules)
    const ApplicationSet::Entry* app = nullptr;  // null: the registered default applies
    std::string_view cloud, cloudService;        // CloudSet::GetCloud
  };

  AddressTable(std::shared_ptr<const RuleSet> rules, std::shared_ptr<const ApplicationSet> apps,
               std::shared_ptr<const CloudSet> clouds);

  Answer Find(std::span<const uint8_t> addr) const;

  const std::shared_ptr<const RuleSet>& Rules() const { return rules_; }
  const std::shared_ptr<const ApplicationSet>& Apps() const { return apps_; }
  const std::shared_ptr<const CloudSet>& Clouds() const { return clouds_; }  // may be null

  // Ranges of each family (for tests and benchmarks).
  size_t RangesV4() const { return v4_.Ranges(); }
  size_t RangesV6() const { return v6_.Ranges(); }
  // Bytes of the ranges and their index (the sets not counted).
  size_t MemoryBytes() const {
    return v4_.MemoryBytes() + v6_.MemoryBytes() + cloudTexts_.capacity() * sizeof(cloudTexts_[0]);
  }

 private:
  struct Value {
    uint32_t ipMatch = 0;
    uint32_t cloud = 0;  // index into cloudTexts_, 0: none
    const ApplicationSet::Entry* app = nullptr;
    bool operator==(const Value&) const = default;
  };
  Answer answer(const Value& v) const {
    return Answer{static_cast<Match>(v.ipMatch), v.app, cloudTexts_[v.cloud].first,
                  cloudTexts_[v.cloud].second};
  }

  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<const ApplicationSet> apps_;
  std::shared_ptr<const CloudSet> clouds_;
  // (cloud, service) by index; entry 0 the two empty texts. The texts point into clouds_.
  std::vector<std::pair<std::string_view, std::string_view>> cloudTexts_;
  prefix::RangeTable<uint32_t, Value> v4_;
  prefix::RangeTable<prefix::Uint128, Value> v6_;
};

}  // namespace flx::enrich::netclass
