// Network rules: which kind of network an address (with its AS number) belongs to under a
// company's traffic rules: networks and AS numbers declared internal, subnets in four public
// clouds, the special-purpose address ranges and the private AS number ranges. A rule set is
// built once and never changes; new rules mean a new set, so readers need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "prefix/uint32_tree.h"
#include "runtime/logger.h"
#include "runtime/result.h"

namespace flx::enrich {

enum class Match : uint32_t {
  MatchNone = 0,
  MatchPrivateIP = 1,
  MatchInternalIP = 2,
  MatchAWSSubnet = 3,
  MatchAzureSubnet = 4,
  MatchGCPSubnet = 5,
  MatchInternalASN = 6,
  MatchPrivateASN = 7,
  MatchIBMSubnet = 8,
};
inline uint32_t Uint32(Match m) { return static_cast<uint32_t>(m); }

// A company's network-traffic rule set as stored (JSON keys in the comments).
struct NetworkRule {
  bool UsePrivateSubnets = false;         // "use_private_subnets"
  bool UsePrivateAsns = false;            // "use_private_asns"
  std::string InternalIps;                // "internal_ips", comma-separated
  std::string InternalAsns;               // "internal_asns", comma-separated
  std::vector<std::string> AWSSubnets;    // "awsSubnets"
  std::vector<std::string> GCESubnets;    // "gceSubnets"
  std::vector<std::string> AzureSubnets;  // "azureSubnets"
  std::vector<std::string> IBMSubnets;    // "ibmSubnets"
};

// Reads one stored rule set (unknown keys ignored; a key of the wrong type fails it).
runtime::Result<NetworkRule> ParseNetworkRule(std::string_view json);

// The special-purpose ranges added as MatchPrivateIP.
const std::vector<std::string>& INTERNAL_IPS();

bool IsPrivateASN(uint32_t asn);

class IPAddressRules {
 public:
  IPAddressRules();
  // Adds a network or single address (text) with its class; "Error parsing IP address: %s".
  runtime::Error AddIPAddress(const std::string& text, Match m);
  // The class of the most specific entry covering the address (4 or 16 bytes; an IPv4-mapped
  // address counts as IPv4; any other length is the zero IPv6 key of length 0).
  Match Check(std::span<const uint8_t> addr) const;
  const prefix::uint32_tree::TreeV4& V4Tree() const { return treeV4_; }
  const prefix::uint32_tree::TreeV6& V6Tree() const { return treeV6_; }

 private:
  prefix::uint32_tree::TreeV4 treeV4_;
  prefix::uint32_tree::TreeV6 treeV6_;
};

class RuleSet {
 public:
  Match Check(std::span<const uint8_t> addr, uint32_t asn) const;
  bool IsInternal(std::span<const uint8_t> addr, uint32_t asn) const;
  // Check in two steps, for callers that find the address class themselves: the class of the
  // address alone, then (when that is MatchNone) the class of the AS number.
  const IPAddressRules& AddressRules() const { return ipAddressRules_; }
  Match CheckASN(uint32_t asn) const;

 private:
  friend runtime::Result<std::shared_ptr<const RuleSet>> NewRuleSet(const std::vector<NetworkRule>&,
                                                                    runtime::Logger*, std::string);
  runtime::Logger* log_ = nullptr;
  std::string logPrefix_;
  IPAddressRules ipAddressRules_;
  std::unordered_map<uint32_t, Match> asnRules_;
  bool usePrivateASNs_ = false;
};

// Builds a set from the records in order; never fails (the error is always empty).
runtime::Result<std::shared_ptr<const RuleSet>> NewRuleSet(const std::vector<NetworkRule>& rules,
                                                           runtime::Logger* log,
                                                           std::string logPrefix);

}  // namespace flx::enrich
