#include "enrich/netrules.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace flx::enrich {

namespace {

bool uint32Matches(const uint32_t& existing, const uint32_t& added) { return existing == added; }

}  // namespace

const std::vector<std::string>& INTERNAL_IPS() {
  static const std::vector<std::string> v = {
      "0.0.0.0/8",       "127.0.0.0/8",    "100.64.0.0/10", "10.0.0.0/8",     "172.16.0.0/12",
      "192.168.0.0/16",  "169.254.0.0/16", "192.0.0.0/24",  "192.0.2.0/24",   "198.18.0.0/15",
      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "192.88.99.0/24", "240.0.0.0/4",
      "fc00::/7",        "fe80::/10"};
  return v;
}

bool IsPrivateASN(uint32_t asn) {
  return (asn >= 64512 && asn <= 65534) || (asn >= 4200000000u && asn <= 4294967294u);
}

runtime::Result<NetworkRule> ParseNetworkRule(std::string_view text) {
  using Json = nlohmann::json;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return runtime::Error("not a JSON object");
  NetworkRule r;
  auto boolean = [&](const char* k, bool* out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
  };
  auto text_ = [&](const char* k, std::string* out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* k, std::vector<std::string>* out) -> bool {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const Json& e : *it) {
      if (!e.is_string()) return false;
      out->push_back(e.get<std::string>());
    }
    return true;
  };
  if (!boolean("use_private_subnets", &r.UsePrivateSubnets) ||
      !boolean("use_private_asns", &r.UsePrivateAsns) || !text_("internal_ips", &r.InternalIps) ||
      !text_("internal_asns", &r.InternalAsns) || !list("awsSubnets", &r.AWSSubnets) ||
      !list("gceSubnets", &r.GCESubnets) || !list("azureSubnets", &r.AzureSubnets) ||
      !list("ibmSubnets", &r.IBMSubnets))
    return runtime::Error("json: a network rule field has the wrong type");
  return r;
}

IPAddressRules::IPAddressRules() = default;

runtime::Error IPAddressRules::AddIPAddress(const std::string& text, Match m) {
  auto p = prefix::ParseIPFromString(text);
  if (!p.ok()) return runtime::Errorf("Error parsing IP address: %s", p.error().message());
  const uint32_t tag = Uint32(m);
  if (p.value().v4) {
    treeV4_.Add(*p.value().v4, tag, uint32Matches);
  } else if (p.value().v6) {
    treeV6_.Add(*p.value().v6, tag, uint32Matches);
  }
  return {};
}

Match IPAddressRules::Check(std::span<const uint8_t> addr) const {
  const uint32_t* t = prefix::FindDeepestTagOfAddress(treeV4_, treeV6_, addr);
  return t ? static_cast<Match>(*t) : Match::MatchNone;
}

Match RuleSet::Check(std::span<const uint8_t> addr, uint32_t asn) const {
  Match m = ipAddressRules_.Check(addr);
  if (m != Match::MatchNone) return m;
  return CheckASN(asn);
}

Match RuleSet::CheckASN(uint32_t asn) const {
  // (An empty map is not probed: a probe costs a division even then.)
  if (!asnRules_.empty()) {
    auto it = asnRules_.find(asn);
    if (it != asnRules_.end()) return it->second;
  }
  if (usePrivateASNs_ && IsPrivateASN(asn)) return Match::MatchPrivateASN;
  return Match::MatchNone;
}

bool RuleSet::IsInternal(std::span<const uint8_t> addr, uint32_t asn) const {
  auto it = asnRules_.find(asn);
  if (it != asnRules_.end() &&
      (it->second == Match::MatchInternalASN || it->second == Match::MatchPrivateASN))
    return true;
  Match m = ipAddressRules_.Check(addr);
  if (m == Match::MatchInternalIP || m == Match::MatchPrivateIP) return true;
  return usePrivateASNs_ && IsPrivateASN(asn);
}

runtime::Result<std::shared_ptr<const RuleSet>> NewRuleSet(const std::vector<NetworkRule>& rules,
                                                           runtime::Logger* log,
                                                           std::string logPrefix) {
  auto rs = std::make_shared<RuleSet>();
  rs->log_ = log;
  rs->logPrefix_ = std::move(logPrefix);
  bool privateAdded = false;
  // A text that is no address or prefix adds no rule; the rule set is built from the others.
  auto add = [&](const std::string& text, Match m) {
    rs->ipAddressRules_.AddIPAddress(text, m).Ignore();
  };
  for (const NetworkRule& r : rules) {
    if (!r.InternalIps.empty()) {
      for (const std::string& piece : runtime::SplitAll(r.InternalIps, ",")) {
        std::string t(runtime::TrimSpace(piece));
        add(t, Match::MatchInternalIP);
      }
    }
    if (!r.InternalAsns.empty()) {
      for (const std::string& piece : runtime::SplitAll(r.InternalAsns, ",")) {
        std::string_view t = runtime::TrimSpace(piece);
        uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size())
          rs->asnRules_[v] = Match::MatchInternalASN;
      }
    }
    for (const std::string& s : r.AWSSubnets) add(s, Match::MatchAWSSubnet);
    for (const std::string& s : r.AzureSubnets) add(s, Match::MatchAzureSubnet);
    for (const std::string& s : r.GCESubnets) add(s, Match::MatchGCPSubnet);
    for (const std::string& s : r.IBMSubnets) add(s, Match::MatchIBMSubnet);
    if (r.UsePrivateSubnets && !privateAdded) {
      for (const std::string& s : INTERNAL_IPS())
        add(std::string(runtime::TrimSpace(s)), Match::MatchPrivateIP);
      privateAdded = true;
    }
    if (r.UsePrivateAsns) rs->usePrivateASNs_ = true;
  }
  return std::shared_ptr<const RuleSet>(std::move(rs));
}

}  // namespace flx::enrich
