// The tag model: a FlowTag as the service sends it (generated from proto/tagging/flow_tag.proto,
// with the operations below), and the ClientFlowTag that holds one for matching and answers, for
// one flow record, whether the flow matches the tag on its source side and on its destination
// side.
//
// A predicate tests a criterion only when the tag's presence flag of it is set; a set flag with
// an empty list matches nothing. The local tag cache's field indexes clear the flags of the
// criteria they answer, so that the tag's own predicate tests only what is left.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/flx.h"
#include "runtime/result.h"
#include "tagging/flex_ip.h"
#include "tagging/flow_tag.pb.h"
#include "tagging/id_set.h"

namespace flx::tagging {

// --- FlowTag operations (used where tags are built; matching does not call them) --------------

// Sets every presence flag from its list (set when the list is non-empty); HasTCPFlags when
// TCPFlags is not 0; HasDeviceInfo when DeviceID is not 0 or SiteNameRegexes, DeviceName or
// DeviceTypeRegexes is non-empty. IsKVTag is not changed.
void UpdateHasBools(FlowTag& t);
// True when at least one of the 52 presence flags is set.
bool IsValid(const FlowTag& t);
// True without device criteria; else DeviceID when it is not 0, else membership in the
// ascending DeviceIDs (a bisection).
bool MatchesDeviceID(const FlowTag& t, uint32_t deviceID);
// The 8-byte big-endian ID followed by the tag's encoding. Error: "Error serializing tag with ID:
// %d: %s".
runtime::Result<std::string> MarshalWithTagID(const FlowTag& t);
// Clears SiteNameRegexes and DeviceName and sets HasDeviceInfo false.
void PrepareForClientCache(FlowTag& t);

// --- patterns ----------------------------------------------------------------------------------

// Entries kept per pattern cache of a tag before it starts over.
inline constexpr size_t MAX_REGEX_CACHE_SIZE = 10000;
// The memory one compiled AS-path or community pattern may take; a pattern that needs more does
// not compile.
inline constexpr int64_t MAX_PATTERN_MEMORY = int64_t(1) << 20;

// The expression of an AS-path or community pattern, in which "_" stands for the start, the end
// or a blank: «_7018_» becomes «(^7018$|^7018 | 7018$| 7018 )+», «_7018» «(^7018| 7018)+»,
// «7018_» «(7018$|7018 )+», «7018» «(7018)+». An empty pattern has no expression ("").
std::string getTagRegex(std::string_view pattern);

// Patterns refused so far in the process (empty, or not compiled by the expression engine: bad
// syntax, a feature it lacks such as back-references, or more memory than MAX_PATTERN_MEMORY).
uint64_t RefusedTagPatterns();

// --- ClientFlowTag -----------------------------------------------------------------------------

class ClientFlowTag {
 public:
  // NewClientFlowTag: the tag with empty resolved tables, its patterns not yet compiled, its
  // parsed address lists and its flexible-column bitmask.
  explicit ClientFlowTag(FlowTag tag);

  // Copies share the compiled patterns and their result caches (they depend only on the pattern
  // lists, which never change) and the resolved tables; the FlowTag is copied.
  ClientFlowTag(const ClientFlowTag&) = default;
  ClientFlowTag& operator=(const ClientFlowTag&) = default;
  ClientFlowTag(ClientFlowTag&&) = default;
  ClientFlowTag& operator=(ClientFlowTag&&) = default;

  const FlowTag& Tag() const { return tag_; }
  // The received tag for the presence flags' clearing by the cache's indexes. Its lists must not
  // change after construction (the parsed forms are made from them once); after flags change,
  // UpdateFlexibleFlowColumnsBitmask brings the bitmask up to date.
  FlowTag& MutableTag() { return tag_; }
  uint64_t ID() const { return tag_.id(); }

  // Tables resolved by the service, shared and never changed in place (null holds nothing).
  // SNMP interface ids that the interface-name patterns select on this device.
  SharedUint32Set SNMPIDsFromRegexes;
  // AS numbers resolved from LastHopASNames and from NextHopASNames.
  SharedUint32Set LastHopASNIDsFromNameRegexes;
  SharedUint32Set NextHopASNIDsFromNameRegexes;
  void SetSNMPInterfaceIDsFromRegexes(SharedUint32Set s) { SNMPIDsFromRegexes = std::move(s); }
  void SetLastHopASNIDsFromNameRegexes(SharedUint32Set s) {
    LastHopASNIDsFromNameRegexes = std::move(s);
  }

  // The parsed network lists Inet00 to Inet04 (k = 0 to 4) of the flexible address criteria;
  // null when the tag's list is empty.
  const ClientFlexIPAddresses* InetList(int k) const { return inet_[size_t(k)].get(); }
  const std::shared_ptr<const ClientFlexIPAddresses>& SharedInetList(int k) const {
    return inet_[size_t(k)];
  }

  uint64_t CustomColumnsBitmask() const { return customColumnsBitmask_; }
  void UpdateFlexibleFlowColumnsBitmask();

  // Single-criterion tests (the flags are not looked at).
  bool MatchesTCPFlags(uint32_t flags) const { return (flags & tag_.tcpflags()) != 0; }
  bool MatchesProtocol(uint32_t protocol) const;
  bool MatchesPort(uint32_t port) const;
  bool MatchesVLan(uint32_t vlan) const;
  bool MatchesASN(uint32_t asn) const;
  bool MatchesNextHopASN(uint32_t asn) const;
  bool MatchesSNMPInterfaceIDsFromRegexes(uint32_t interfaceID) const {
    return SNMPIDsFromRegexes && SNMPIDsFromRegexes->Contains(interfaceID);
  }
  bool MatchesLastHopASNByName(uint32_t asn) const {
    return LastHopASNIDsFromNameRegexes && LastHopASNIDsFromNameRegexes->Contains(asn);
  }
  bool MatchesNextHopASNByName(uint32_t asn) const {
    return NextHopASNIDsFromNameRegexes && NextHopASNIDsFromNameRegexes->Contains(asn);
  }
  bool MatchesMAC(uint64_t mac) const;
  bool MatchesCountry(uint32_t country) const;
  // Inside some NextHopV4S (resp. NextHopV6S) prefix; texts that do not parse are skipped. An
  // IPv4 address and its IPv4-mapped IPv6 form are the same address.
  bool MatchesIPv4NextHopAddress(uint32_t address) const;
  bool MatchesIPv6NextHopAddress(std::span<const uint8_t> address) const;
  // Some pattern matches somewhere in the text; the result is kept per text (up to
  // MAX_REGEX_CACHE_SIZE texts, then the cache starts over).
  bool MatchesBGPASPath(std::string_view path) const;
  bool MatchesBGPCommunity(std::string_view community) const;
  bool MatchesBGPCommunityNoCache(std::string_view community) const;
  // The record's custom columns against the flexible criteria (flex_columns.h): every slot the
  // bitmask names needs a column mapped to it, and the first such column decides.
  bool MatchesFlexColumns(const record::FLX& flow) const;

  // The side tests: the tag's criteria in a fixed order, the first failing one ends the test.
  bool MatchesFlowSource(const record::FLX& flow) const;
  bool MatchesFlowDestination(const record::FLX& flow) const;

  // The criteria the side tests would still test: set bits of the bitmask plus one per set flag
  // among the fixed-field criteria.
  int ActiveFieldCount() const;

  // Results kept by the AS-path and community caches (for status and tests).
  size_t ASPathCacheSize() const;
  size_t CommunityCacheSize() const;

 private:
  struct Patterns;  // compiled patterns and result caches, shared by copies
  template <bool Source>
  bool matchesSide(const record::FLX& flow) const;
  const Patterns& patterns() const;  // compiled on first use

  FlowTag tag_;
  std::array<std::shared_ptr<const ClientFlexIPAddresses>, 5> inet_;
  // NextHopV4S and NextHopV6S parsed (the texts never change).
  std::shared_ptr<const ClientFlexIPAddresses> nextHopV4_, nextHopV6_;
  std::shared_ptr<Patterns> patterns_;  // null when the tag has no AS-path or community pattern
  uint64_t customColumnsBitmask_ = 0;
};

// For the tags of a per-batch answer.
inline ClientFlowTag NewClientFlowTag(FlowTag tag) { return ClientFlowTag(std::move(tag)); }
// For the local cache: as NewClientFlowTag, then the device and pattern texts the service
// evaluates are dropped (SiteNameRegexes, DeviceTypeRegexes, InterfaceNameRegexes, DeviceName,
// DeviceIDs), HasDeviceInfo is false and both AS-name tables are empty sets. Every other flag,
// HasInterfaceNameRegexes included, keeps its received value.
ClientFlowTag NewClientFlowTagForLocalCache(FlowTag tag);

}  // namespace flx::tagging
