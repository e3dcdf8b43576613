// Network rules: the class of an address and AS number under a company's rules.
#include "enrich/netrules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace flx::enrich {
namespace {

std::vector<uint8_t> ip(const char* text) {
  std::vector<uint8_t> b(16);
  if (inet_pton(AF_INET, text, b.data()) == 1) {
    b.resize(4);
    return b;
  }
  if (inet_pton(AF_INET6, text, b.data()) == 1) return b;
  return {};
}

std::shared_ptr<const RuleSet> build(std::vector<NetworkRule> rules) {
  auto rs = NewRuleSet(rules, nullptr, "");
  EXPECT_TRUE(rs.ok());
  return rs.value();
}

TEST(RuleSet, ClassesOfAddressesAndASNumbers) {
  NetworkRule a;
  a.InternalIps = " 10.0.0.0/8 ,192.0.2.7,";
  a.InternalAsns = "65001, abc, 4294967296, 7";
  a.AWSSubnets = {"10.1.0.0/16", " 11.0.0.0/8"};  // the blank one adds nothing
  a.AzureSubnets = {"20.0.0.0/8"};
  a.GCESubnets = {"30.0.0.0/8", "10.0.0.0/8"};  // already internal: the first class stays
  a.IBMSubnets = {"2001:db8::/32"};
  auto rs = build({a});
  struct Case {
    const char* addr;
    uint32_t asn;
    Match want;
    bool internal;
  };
  const Case cases[] = {
      {"10.1.2.3", 0, Match::MatchAWSSubnet, false},
      {"10.1.2.3", 65001, Match::MatchAWSSubnet, true},  // the AS makes it internal
      {"10.2.0.1", 0, Match::MatchInternalIP, true},
      {"192.0.2.7", 0, Match::MatchInternalIP, true},
      {"192.0.2.8", 0, Match::MatchNone, false},
      {"11.0.0.1", 0, Match::MatchNone, false},
      {"11.0.0.1", 7, Match::MatchInternalASN, true},
      {"11.0.0.1", 65002, Match::MatchNone, false},
      {"20.1.1.1", 0, Match::MatchAzureSubnet, false},
      {"30.1.1.1", 0, Match::MatchGCPSubnet, false},
      {"2001:db8::1", 0, Match::MatchIBMSubnet, false},
      {"::ffff:10.1.2.3", 0, Match::MatchAWSSubnet, false},  // mapped: the IPv4 tree
      {"::ffff:10.9.2.3", 0, Match::MatchInternalIP, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rs->Check(ip(c.addr), c.asn), c.want) << c.addr << " " << c.asn;
    EXPECT_EQ(rs->IsInternal(ip(c.addr), c.asn), c.internal) << c.addr << " " << c.asn;
  }
}

TEST(RuleSet, PrivateRangesAndPrivateASNs) {
  NetworkRule a, b;
  a.UsePrivateSubnets = true;
  a.UsePrivateAsns = true;
  b.UsePrivateSubnets = true;  // adds nothing more
  auto rs = build({a, b});
  EXPECT_EQ(rs->Check(ip("198.18.0.1"), 0), Match::MatchPrivateIP);
  EXPECT_EQ(rs->Check(ip("fe80::1"), 0), Match::MatchPrivateIP);
  EXPECT_EQ(rs->Check(ip("fd00::1"), 0), Match::MatchPrivateIP);
  EXPECT_TRUE(rs->IsInternal(ip("172.16.5.5"), 0));
  EXPECT_FALSE(rs->IsInternal(ip("8.8.8.8"), 0));
  struct Case {
    uint32_t asn;
    Match want;
  };
  const Case asns[] = {{64511, Match::MatchNone},
                       {64512, Match::MatchPrivateASN},
                       {65534, Match::MatchPrivateASN},
                       {65535, Match::MatchNone},
                       {4199999999u, Match::MatchNone},
                       {4200000000u, Match::MatchPrivateASN},
                       {4294967294u, Match::MatchPrivateASN},
                       {4294967295u, Match::MatchNone}};
  auto plain = build({NetworkRule{}});
  for (const Case& c : asns) {
    EXPECT_EQ(rs->Check(ip("8.8.8.8"), c.asn), c.want) << c.asn;
    EXPECT_EQ(rs->IsInternal(ip("8.8.8.8"), c.asn), c.want == Match::MatchPrivateASN) << c.asn;
    EXPECT_EQ(plain->Check(ip("8.8.8.8"), c.asn), Match::MatchNone) << c.asn;
  }
}

TEST(RuleSet, EmptySetAndOddAddresses) {
  auto empty = build({});
  EXPECT_EQ(empty->Check(ip("10.0.0.1"), 65001), Match::MatchNone);
  EXPECT_FALSE(empty->IsInternal(ip("10.0.0.1"), 65001));
  NetworkRule all;
  all.InternalIps = "::/0";
  all.InternalAsns = "9";
  auto rs = build({all});
  // An address of another length is the zero IPv6 key: only ::/0 covers it.
  EXPECT_EQ(rs->Check({}, 9), Match::MatchInternalIP);
  EXPECT_EQ(empty->Check({}, 9), Match::MatchNone);
  NetworkRule asnOnly;
  asnOnly.InternalAsns = "9";
  EXPECT_EQ(build({asnOnly})->Check({}, 9), Match::MatchInternalASN);
}

TEST(NetworkRule, ReadsTheStoredJSON) {
  auto r = ParseNetworkRule(
      R"({"use_private_subnets":true,"internal_ips":"10.0.0.0/8","internal_asns":"7",)"
      R"("awsSubnets":["1.0.0.0/8"],"gceSubnets":null,"other":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->UsePrivateSubnets);
  EXPECT_FALSE(r->UsePrivateAsns);
  EXPECT_EQ(r->InternalIps, "10.0.0.0/8");
  EXPECT_EQ(r->AWSSubnets, std::vector<std::string>{"1.0.0.0/8"});
  EXPECT_FALSE(ParseNetworkRule(R"({"internal_ips":5})").ok());
  EXPECT_FALSE(ParseNetworkRule("[").ok());
}

}  // namespace
}  // namespace flx::enrich
