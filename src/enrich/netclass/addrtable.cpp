#include "enrich/netclass/addrtable.h"

#include <unordered_map>

#include "prefix/address.h"

namespace flx::enrich::netclass {

AddressTable::AddressTable(std::shared_ptr<const RuleSet> rules,
                           std::shared_ptr<const ApplicationSet> apps,
                           std::shared_ptr<const CloudSet> clouds)
    : rules_(std::move(rules)), apps_(std::move(apps)), clouds_(std::move(clouds)) {
  cloudTexts_.emplace_back();
  std::unordered_map<const std::string*, uint32_t> cloudIndex;
  auto ruleOf = [](const auto&, const std::vector<uint32_t>& tags) { return tags.front(); };
  // The application entry and cloud texts by the network's own first tag, in place in the set.
  auto appOf = [this](const auto& tree) {
    return [this, t = &tree](const auto& key, const auto&) {
      return apps_->EntryOfTag(t->FindDeepestTagRef(key));
    };
  };
  auto cloudOf = [&](const auto& tree) {
    return [&, t = &tree](const auto& key, const auto&) -> uint32_t {
      const std::string* tag = t->FindDeepestTagRef(key);
      auto [it, added] = cloudIndex.try_emplace(tag, static_cast<uint32_t>(cloudTexts_.size()));
      if (added) cloudTexts_.push_back(CloudSet::CloudOfTag(tag));
      return it->second;
    };
  };
  // The three trees of one family as one table.
  auto table = [&](auto zero, const auto& ruleTree, const auto& appTree, const auto* cloudTree) {
    using Addr = decltype(zero);
    const auto r = prefix::Boundaries<Addr, uint32_t>(ruleTree, ruleOf);
    const auto a = prefix::Boundaries<Addr, const ApplicationSet::Entry*>(appTree, appOf(appTree));
    std::vector<std::pair<Addr, uint32_t>> c{{Addr(0), 0u}};
    if (cloudTree) c = prefix::Boundaries<Addr, uint32_t>(*cloudTree, cloudOf(*cloudTree));
    return prefix::RangeTable<Addr, Value>(prefix::MergeBoundaries<Addr, Value>(
        [&](size_t i, size_t j, size_t k) {
          return Value{r[i].second, c[k].second, a[j].second};
        },
        r, a, c));
  };
  const IPAddressRules& ip = rules_->AddressRules();
  v4_ = table(uint32_t{0}, ip.V4Tree(), apps_->V4Tree(), clouds_ ? &clouds_->V4Tree() : nullptr);
  v6_ = table(prefix::Uint128{0}, ip.V6Tree(), apps_->V6Tree(),
              clouds_ ? &clouds_->V6Tree() : nullptr);
}

AddressTable::Answer AddressTable::Find(std::span<const uint8_t> addr) const {
  if (prefix::HasIPv4Form(addr)) {
    const uint8_t* p = addr.data() + (addr.size() - 4);
    return answer(
        v4_.Find((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]));
  }
  if (addr.size() == 16) return answer(v6_.Find(prefix::V6Order(addr.data())));
  // Neither family: the trees' own answer (the zero IPv6 key, which only ::/0 holds).
  Answer out;
  out.ipMatch = rules_->AddressRules().Check(addr);
  out.app =
      apps_->EntryOfTag(prefix::FindDeepestTagOfAddress(apps_->V4Tree(), apps_->V6Tree(), addr));
  if (clouds_) std::tie(out.cloud, out.cloudService) = clouds_->GetCloud(addr);
  return out;
}

}  // namespace flx::enrich::netclass
