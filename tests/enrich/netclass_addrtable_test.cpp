// The classifier's address table against the three sets it flattens: for random sets of nested,
// overlapping and repeated networks (IPv4, IPv6, the /0 ones), every address near a network's
// edges and many random ones must get exactly the answers the sets' own trees give.
#include <gtest/gtest.h>

#include <random>

#include "enrich/netclass/addrtable.h"
#include "prefix/address.h"

namespace flx::enrich::netclass {
namespace {

struct Net {
  std::vector<uint8_t> first, last;  // 4 or 16 bytes
  std::string text;
};

// A network near one of a few bases, so that networks nest and share edges.
Net randomNet(std::mt19937& rng, bool v6) {
  const int width = v6 ? 128 : 32;
  const int len = int(rng() % (width + 1));
  std::vector<uint8_t> a(v6 ? 16 : 4);
  static const uint8_t bases[3][16] = {{10, 1}, {192, 168, 7}, {0x26, 0x00, 0x1f}};
  const uint8_t* base = bases[v6 ? 2 : rng() % 2];
  for (size_t i = 0; i < a.size(); i++) a[i] = i < 3 && rng() % 4 ? base[i] : uint8_t(rng());
  Net n;
  n.first = n.last = a;
  for (int bit = 0; bit < width; bit++) {
    const uint8_t m = uint8_t(0x80 >> (bit % 8));
    if (bit < len) continue;
    n.first[bit / 8] &= uint8_t(~m);
    n.last[bit / 8] |= m;
  }
  n.text = prefix::FormatIP(n.first) + "/" + std::to_string(len);
  return n;
}

// The address one below or above (wrapping at the ends of the family).
std::vector<uint8_t> step(std::vector<uint8_t> a, int d) {
  for (size_t i = a.size(); i-- > 0;) {
    const uint8_t before = a[i];
    a[i] = uint8_t(a[i] + d);
    if ((d > 0 && before != 0xff) || (d < 0 && before != 0)) break;
  }
  return a;
}

std::vector<uint8_t> mapped(const std::vector<uint8_t>& v4) {
  std::vector<uint8_t> m(16, 0);
  m[10] = m[11] = 0xff;
  std::copy(v4.begin(), v4.end(), m.begin() + 12);
  return m;
}

void expectSameAnswers(const AddressTable& t, const std::vector<std::vector<uint8_t>>& addrs) {
  const RuleSet& rules = *t.Rules();
  const ApplicationSet& apps = *t.Apps();
  for (const auto& a : addrs) {
    const AddressTable::Answer got = t.Find(a);
    const std::string* appTag = prefix::FindDeepestTagOfAddress(apps.V4Tree(), apps.V6Tree(), a);
    std::pair<std::string_view, std::string_view> cloud;
    if (t.Clouds()) cloud = t.Clouds()->GetCloud(a);
    const std::string at = prefix::FormatIP(a);
    ASSERT_EQ(Uint32(got.ipMatch), Uint32(rules.AddressRules().Check(a))) << at;
    ASSERT_EQ(got.app, apps.EntryOfTag(appTag)) << at;
    ASSERT_EQ(got.cloud, cloud.first) << at;
    ASSERT_EQ(got.cloudService, cloud.second) << at;
    // The texts point into the set itself, not into a copy.
    if (!cloud.second.empty()) ASSERT_EQ(got.cloudService.data(), cloud.second.data()) << at;
  }
}

TEST(AddressTable, AnswersAsTheSetsTreesDo) {
  for (unsigned seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Net> nets;
    NetworkRule rule, clouds;
    rule.UsePrivateSubnets = seed % 2;
    std::vector<ApplicationIdent> appList;
    std::string cloudMap;
    const int count = seed == 1 ? 0 : int(20 + rng() % 300);
    for (int i = 0; i < count; i++) {
      const Net n = randomNet(rng, rng() % 4 == 0);
      nets.push_back(n);
      switch (rng() % 6) {
        case 0:
          rule.InternalIps += (rule.InternalIps.empty() ? "" : ",") + n.text;
          break;
        case 1:
          (rng() % 2 ? clouds.AWSSubnets : clouds.GCESubnets).push_back(n.text);
          break;
        case 2:
        case 3:
          appList.push_back({6, uint32_t(rng() % 3), 0, rng() % 9 == 0 ? "" : n.text,
                             "app-" + std::to_string(i)});
          break;
        default:
          cloudMap += "x," + n.text + "," +
                      (rng() % 3 == 0 ? "gcp"
                       : rng() % 2    ? "aws/ec2"
                                      : "azure/vm/west") +
                      "\n";
      }
    }
    // A network that is internal and a cloud subnet at once (the first rule record wins), and
    // one that is repeated in the application list.
    if (!nets.empty()) {
      clouds.AzureSubnets.push_back(nets[0].text);
      rule.InternalIps += (rule.InternalIps.empty() ? "" : ",") + nets[0].text;
      appList.push_back({17, 0, 0, nets[0].text, "repeated"});
    }
    auto rs = NewRuleSet({rule, clouds}, nullptr, "");
    auto as = NewApplicationSet(appList, nullptr, "");
    ASSERT_TRUE(rs.ok() && as.ok());
    std::shared_ptr<const CloudSet> cs;
    if (seed % 3 != 0) {
      auto c = NewCloudSetFromText(cloudMap, {}, nullptr, "");
      ASSERT_TRUE(c.ok());
      cs = *c;
    }
    const AddressTable t(*rs, *as, cs);

    std::vector<std::vector<uint8_t>> addrs;
    for (const Net& n : nets) {
      for (const auto& a : {n.first, n.last, step(n.first, -1), step(n.last, 1)}) {
        addrs.push_back(a);
        if (a.size() == 4) addrs.push_back(mapped(a));
      }
    }
    for (int i = 0; i < 2000; i++) {
      std::vector<uint8_t> a(rng() % 4 ? 4 : 16);
      for (uint8_t& b : a) b = uint8_t(rng());
      if (rng() % 2) {
        const uint8_t base[3] = {uint8_t(a.size() == 4 ? 10 : 0x26), 1, 7};
        std::copy(base, base + 2, a.begin());
      }
      addrs.push_back(a);
    }
    addrs.push_back({0, 0, 0, 0});
    addrs.push_back({255, 255, 255, 255});
    addrs.push_back(std::vector<uint8_t>(16, 0));
    addrs.push_back(std::vector<uint8_t>(16, 0xff));
    addrs.push_back({});         // neither family: the trees' zero key
    addrs.push_back({1, 2, 3});  // likewise
    expectSameAnswers(t, addrs);
  }
}

}  // namespace
}  // namespace flx::enrich::netclass
