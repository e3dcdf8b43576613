#include "tagging/inet_index.h"

#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "tagging/flex_ip.h"
#include "tagging/flow_tag.h"
#include "tagging/stop.h"

namespace flx::tagging {

namespace {

// The tree matcher of every add and delete: the same tag id.
const prefix::uint64_tree::MatchesFunc& uint64MatchesFunc() {
  static const prefix::uint64_tree::MatchesFunc f =
      [](const uint64_t& payload, const uint64_t& val) { return payload == val; };
  return f;
}

}  // namespace

InetFieldIndex::InetFieldIndex(std::string fieldName, MapRecycler* mapRecycler,
                               inetFieldValueFetcherFunc tagFieldValueFetcher,
                               inetFlowFieldValueFetcherFunc flowFieldValueFetcher,
                               tagFieldClearerFunc tagFieldClearer)
    : MatchingFieldIndex(std::move(fieldName), mapRecycler, std::move(tagFieldClearer)),
      v4Tree_(prefix::uint64_tree::NewTreeV4()),
      v6Tree_(prefix::uint64_tree::NewTreeV6()),
      tagFieldValueFetcher_(std::move(tagFieldValueFetcher)),
      flowFieldValueFetcher_(std::move(flowFieldValueFetcher)) {}

void InetFieldIndex::AddTag(const ClientFlowTag& tag, int idPosition) {
  const uint64_t id = tag.ID();
  const std::shared_ptr<const ClientFlexIPAddresses> addresses = tagFieldValueFetcher_(tag);
  if (!addresses || addresses->IPNets().empty()) {
    SetUnindexed(id, idPosition);
    return;
  }
  SetIndexed(id, idPosition);
  std::vector<prefix::IPv4Address> v4s;
  std::vector<prefix::IPv6Address> v6s;
  for (const prefix::IPNet& net : addresses->IPNets()) {
    auto parsed = prefix::ParseFromIPAddr(&net);
    if (!parsed.ok()) continue;  // neither family: dropped from the criterion
    if (parsed->v4) {
      v4Tree_.Add(*parsed->v4, id, uint64MatchesFunc());
      v4s.push_back(*parsed->v4);
    } else if (parsed->v6) {
      v6Tree_.Add(*parsed->v6, id, uint64MatchesFunc());
      v6s.push_back(*parsed->v6);
    }
  }
  indexedTagIDsV4_[id] = std::move(v4s);
  indexedTagIDsV6_[id] = std::move(v6s);
}

void InetFieldIndex::DeleteTag(uint64_t tagID, int idPosition) {
  SetUnindexed(tagID, idPosition);
  if (auto it = indexedTagIDsV4_.find(tagID); it != indexedTagIDsV4_.end()) {
    for (const prefix::IPv4Address& p : it->second) v4Tree_.Delete(p, uint64MatchesFunc(), tagID);
    indexedTagIDsV4_.erase(it);
  }
  if (auto it = indexedTagIDsV6_.find(tagID); it != indexedTagIDsV6_.end()) {
    for (const prefix::IPv6Address& p : it->second) v6Tree_.Delete(p, uint64MatchesFunc(), tagID);
    indexedTagIDsV6_.erase(it);
  }
}

template <typename Out>
void InetFieldIndex::addMatches(int batchIndex, bool isSource, const record::FLX& flow,
                                const FlowScan& flowScan, Out& out) const {
  auto fn = [this, &out](uint64_t id) { put(out, id); };
  TypedAddressBuffer scratch;
  const std::span<const uint8_t> value =
      flowFieldValueFetcher_(batchIndex, isSource, flow, flowScan, scratch);
  if (value.size() != TYPED_ADDRESS_BYTES) return;
  if (value[0] == 4) {
    v4Tree_.ForEachTag(prefix::NewIPv4AddressFromBytes(value.subspan(1, 4), 32), fn);
  } else if (value[0] == 6) {
    v6Tree_.ForEachTag(prefix::NewIPv6Address(value.subspan(1, 16), 128), fn);
  }
}

template class MatchingFieldIndex<InetFieldIndex>;

nlohmann::json InetFieldIndex::Status() const {
  nlohmann::json ids = nlohmann::json::object();
  auto entry = [&ids](uint64_t id) -> nlohmann::json& {
    nlohmann::json& e = ids[std::to_string(id)];
    if (e.is_null()) e = {{"v4", nlohmann::json::array()}, {"v6", nlohmann::json::array()}};
    return e;
  };
  for (const auto& [id, prefixes] : indexedTagIDsV4_) {
    nlohmann::json& e = entry(id);
    for (const prefix::IPv4Address& p : prefixes) e["v4"].push_back(p.String());
  }
  for (const auto& [id, prefixes] : indexedTagIDsV6_) {
    nlohmann::json& e = entry(id);
    for (const prefix::IPv6Address& p : prefixes) e["v6"].push_back(p.String());
  }
  const size_t count = ids.size();
  return nlohmann::json{{"base_status", BaseStatus()},
                        {"indexed_tags", {{"count", count}, {"ids", std::move(ids)}}}};
}

std::unique_ptr<InetFieldIndex> NewInetFieldIndex(
    std::string fieldName, MapRecycler* mapRecycler, inetFieldValueFetcherFunc tagFieldValueFetcher,
    inetFlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer) {
  return std::make_unique<InetFieldIndex>(
      std::move(fieldName), mapRecycler, std::move(tagFieldValueFetcher),
      std::move(flowFieldValueFetcher), std::move(tagFieldClearer));
}

std::unique_ptr<TagFieldIndex> NewFlexInetFieldIndex(int fieldIndex, MapRecycler* mapRecycler) {
  if (fieldIndex < 0 || fieldIndex > 4) {
    ConsistencyStop(runtime::Sprintf("Invalid fieldIndex %d for INETXX column", fieldIndex));
  }
  const int slot = FLEX_INET_SLOT + fieldIndex;
  return NewInetFieldIndex(
      std::string(FLEX_SLOTS[size_t(slot)].name), mapRecycler,
      [fieldIndex](const ClientFlowTag& t) { return t.SharedInetList(fieldIndex); },
      [slot](int batchIndex, bool, const record::FLX&, const FlowScan& scan,
             TypedAddressBuffer&) -> std::span<const uint8_t> {
        const record::CustomValue* v = scan.FlexColumnValue(batchIndex, slot);
        if (v == nullptr) return {};
        return v->AddrVal();
      },
      [slot](ClientFlowTag& t) { SetFlexSlotFlag(t.MutableTag(), slot, false); });
}

}  // namespace flx::tagging
