// The address index: for fields that hold one address per flow side and whose criteria are lists
// of networks (the next hop, "nexthop", and the five flexible address columns "INET_00" to
// "INET_04"). Tag ids sit in the nodes of an IPv4 and an IPv6 prefix tree (prefix/uint64_tree.h);
// a flow is answered with the tags of every network that covers its address, in one descent of
// one tree.
//
// A network is filed at its prefix as prefix::ParseFromIPAddr reads it (an IPv4-mapped network
// gives an IPv4 prefix; a mask that is no plain prefix mask gives length 0); a network of neither
// family is dropped from the criterion. The flow's value is a typed address (17 bytes, family 4
// or 6); any other value matches nothing, and a family-6 address is looked up among the IPv6
// networks only.
//
// Transactions have no effect: adds and deletes change the trees at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "prefix/uint64_tree.h"
#include "tagging/field_index.h"

namespace flx::tagging {

class InetFieldIndex final : public MatchingFieldIndex<InetFieldIndex> {
 public:
  InetFieldIndex(std::string fieldName, MapRecycler* mapRecycler,
                 inetFieldValueFetcherFunc tagFieldValueFetcher,
                 inetFlowFieldValueFetcherFunc flowFieldValueFetcher,
                 tagFieldClearerFunc tagFieldClearer);

  void AddTag(const ClientFlowTag& tag, int idPosition) override;
  void DeleteTag(uint64_t tagID, int idPosition) override;
  // "base_status", and "indexed_tags": {"count": n, "ids": {tag id: {"v4": [CIDR texts],
  // "v6": [...]}}}.
  nlohmann::json Status() const override;

 private:
  friend MatchingFieldIndex<InetFieldIndex>;
  // The tag of every network of the index that holds the flow's address.
  template <typename Out>
  void addMatches(int batchIndex, bool isSource, const record::FLX& flow, const FlowScan& flowScan,
                  Out& out) const;

  std::unordered_map<uint64_t, std::vector<prefix::IPv4Address>> indexedTagIDsV4_;
  std::unordered_map<uint64_t, std::vector<prefix::IPv6Address>> indexedTagIDsV6_;
  prefix::uint64_tree::TreeV4 v4Tree_;
  prefix::uint64_tree::TreeV6 v6Tree_;
  inetFieldValueFetcherFunc tagFieldValueFetcher_;
  inetFlowFieldValueFetcherFunc flowFieldValueFetcher_;
};

extern template class MatchingFieldIndex<InetFieldIndex>;

std::unique_ptr<InetFieldIndex> NewInetFieldIndex(
    std::string fieldName, MapRecycler* mapRecycler, inetFieldValueFetcherFunc tagFieldValueFetcher,
    inetFlowFieldValueFetcherFunc flowFieldValueFetcher, tagFieldClearerFunc tagFieldClearer);

// The index of flexible address column k (0-4): "INET_00" to "INET_04", the tag's parsed Inet0k
// list, the address bytes of flexible slot 29 + k for both sides (as the record holds them, no
// family byte added; an absent column gives no bytes), clearing HasInet0k. Any other k stops the
// process with "Invalid fieldIndex %d for INETXX column".
std::unique_ptr<TagFieldIndex> NewFlexInetFieldIndex(int fieldIndex, MapRecycler* mapRecycler);

}  // namespace flx::tagging
