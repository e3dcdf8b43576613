// Criteria value parsing: every parser as a table of entries, the values kept and the messages in
// entry order; the fixed patterns compiled; range lists as text; the prefix form of addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagging/criteria/parse.h"
#include "tagging/criteria/validate.h"

namespace flx::tagging {
namespace {

using Strs = std::vector<std::string>;
using Pair = std::pair<uint64_t, uint64_t>;

template <typename L>
std::vector<Pair> pairs(const L& l) {
  std::vector<Pair> out;
  for (const auto& r : l) out.emplace_back(r.start(), r.end());
  return out;
}

struct RangeCase {
  const char* name;
  Strs entries;
  std::vector<Pair> kept;
  std::string errs;
};

TEST(CriteriaParse, ASNs) {
  const RangeCase cases[] = {
      {"the five entries",
       {"65000", " 64512 - 64520 ", "70-60", "x-5", "1-2-3"},
       {{65000, 65000}, {64512, 64520}},
       "Invalid ASN range: '70-60'; Invalid ASN: 'x'; Invalid ASN range: '1-2-3'"},
      {"one part, not a number", {"AS7018", ""}, {}, "Invalid ASN: 'AS7018'; Invalid ASN: ''"},
      {"both parts not numbers, start first, as written",
       {"a - b"},
       {},
       "Invalid ASN: 'a '; Invalid ASN: ' b'"},
      {"above 32 bits",
       {"4294967296", "1-4294967296"},
       {},
       "Invalid ASN: '4294967296'; Invalid ASN: '4294967296'"},
      {"the bounds", {"0", "4294967295", "5-5"}, {{0, 0}, {4294967295, 4294967295}, {5, 5}}, ""},
      {"signs are no numbers", {"+5"}, {}, "Invalid ASN: '+5'"},
      {"blanks of other scripts", {"\u00a07018\u2003"}, {{7018, 7018}}, ""},
  };
  for (const RangeCase& c : cases) {
    std::string errs;
    EXPECT_EQ(pairs(ParseASNs(c.entries, &errs)), c.kept) << c.name;
    EXPECT_EQ(errs, c.errs) << c.name;
    EXPECT_EQ(pairs(ParseASNs(c.entries)), c.kept) << c.name << " (no accumulator)";
  }
  // The accumulator's own text comes first.
  std::string errs = "before";
  ParseASNs(Strs{"x"}, &errs);
  EXPECT_EQ(errs, "before; Invalid ASN: 'x'");
}

TEST(CriteriaParse, Ports) {
  const RangeCase cases[] = {
      {"single and range",
       {"80", "1024-2047", "70000"},
       {{80, 80}, {1024, 2047}, {70000, 70000}},
       ""},
      {"one part, not a number", {"http"}, {}, "invalid port: http"},
      {"empty start", {"-5"}, {}, "invalid port: "},
      {"both parts", {"a-"}, {}, "invalid port: a; invalid port: "},
      {"end below start", {"90-80"}, {}, "invalid port range: start (90) is greater than end (80)"},
      {"three parts", {"1-2-3"}, {}, "invalid port range: '1-2-3'"},
      {"in entry order",
       {"x", "443", "9-8"},
       {{443, 443}},
       "invalid port: x; invalid port range: start (9) is greater than end (8)"},
  };
  for (const RangeCase& c : cases) {
    std::string errs;
    EXPECT_EQ(pairs(ParsePorts(c.entries, &errs)), c.kept) << c.name;
    EXPECT_EQ(errs, c.errs) << c.name;
  }
}

TEST(CriteriaParse, VLans) {
  const RangeCase cases[] = {
      {"the largest id", {"4095", "0-4095"}, {{4095, 4095}, {0, 4095}}, ""},
      {"one part, not a number", {"x"}, {}, "invalid VLAN: x"},
      {"one part above 4095", {"4096"}, {}, "invalid VLAN: 4096"},
      {"end below start: the range message alone",
       {"10-5"},
       {},
       "invalid VLAN range: start (10) is greater than end (5)"},
      {"a start that is no number alone", {"x-5"}, {}, "invalid VLAN: x"},
      {"an end above 4095", {"5-4096"}, {}, "invalid VLAN: 4096"},
      {"start, end, then the order",
       {"5000-4999"},
       {},
       "invalid VLAN: 5000; invalid VLAN: 4999; invalid VLAN range: start (5000) is greater than "
       "end (4999)"},
      {"three parts", {"1-2-3"}, {}, "invalid VLAN: 1-2-3"},
  };
  for (const RangeCase& c : cases) {
    std::string errs;
    EXPECT_EQ(pairs(ParseVLans(c.entries, &errs)), c.kept) << c.name;
    EXPECT_EQ(errs, c.errs) << c.name;
  }
}

TEST(CriteriaParse, Protocols) {
  std::string errs;
  EXPECT_EQ(ParseProtocols(std::vector<uint32_t>{6, 256, 17, 255, 4294967295u}, &errs),
            (std::vector<uint32_t>{6, 17, 255}));
  EXPECT_EQ(errs,
            "invalid protocol: 256 is not between 0-255; invalid protocol: 4294967295 is not "
            "between 0-255");
}

TEST(CriteriaParse, FlexRanges) {
  struct Case {
    const char* name;
    Strs entries;
    std::vector<Pair> ranges32, ranges64;
    std::string message32, message64;
  } cases[] = {
      {"no entries", {}, {}, {}, "", ""},
      {"single and trimmed range", {"5", " 1 - 2 "}, {{5, 5}, {1, 2}}, {{5, 5}, {1, 2}}, "", ""},
      {"one part, not a number", {"x"}, {}, {}, "Invalid input", "Invalid input"},
      {"start not a number, end not looked at", {"x-y"}, {}, {}, "Invalid start", "Invalid start"},
      {"end not a number", {"1-y"}, {}, {}, "Invalid end", "Invalid end"},
      {"all or nothing",
       {"5", "9-3"},
       {},
       {},
       "Start is greater than End",
       "Start is greater than End"},
      {"three parts",
       {"1-2-3"},
       {},
       {},
       "Too many parts to range string: 1-2-3",
       "Too many parts to range string: 1-2-3"},
      {"the first bad entry ends it", {"x", "1-2-3"}, {}, {}, "Invalid input", "Invalid input"},
      {"beyond 32 bits", {"4294967296"}, {}, {{4294967296, 4294967296}}, "Invalid input", ""},
      {"the largest 64-bit number",
       {"18446744073709551615"},
       {},
       {{18446744073709551615u, 18446744073709551615u}},
       "Invalid input",
       ""},
      {"beyond 64 bits", {"18446744073709551616"}, {}, {}, "Invalid input", "Invalid input"},
  };
  for (const Case& c : cases) {
    const FlexRangeList<FlexUint32Range> r32 = NewFlexUint32RangesFromStrings(c.entries);
    const FlexRangeList<FlexUint64Range> r64 = NewFlexUint64RangesFromStrings(c.entries);
    EXPECT_EQ(pairs(r32.Ranges), c.ranges32) << c.name;
    EXPECT_EQ(r32.Message, c.message32) << c.name;
    EXPECT_EQ(pairs(r64.Ranges), c.ranges64) << c.name;
    EXPECT_EQ(r64.Message, c.message64) << c.name;
  }
}

TEST(CriteriaParse, Numbers) {
  EXPECT_EQ(parseUint32(" 17\t"), 17u);
  EXPECT_EQ(parseUint32("\u00a017\u3000"), 17u);  // no-break and ideographic spaces
  EXPECT_EQ(parseUint32("4294967295"), 4294967295u);
  EXPECT_EQ(parseUint32("0004294967295"), 4294967295u);
  for (const char* bad : {"", " ", "4294967296", "+5", "-0", "1 7", "1_000", "0x10",
                          "\xff"
                          "5"}) {
    EXPECT_FALSE(parseUint32(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseUint64("18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(parseUint64("18446744073709551616").has_value());
  EXPECT_EQ(parseExactUint32("17"), 17u);
  EXPECT_FALSE(parseExactUint32(" 17").has_value());
}

TEST(CriteriaParse, FixedPatternsCompile) {
  EXPECT_EQ(bgpStringPattern(), R"(^[\[\]\*:_\^\$\.0123456789\(\)\+\?, -]+$)");
  EXPECT_TRUE(bgpStringRegex().ok()) << bgpStringRegex().error();
  EXPECT_TRUE(validTagValueRegexp().ok()) << validTagValueRegexp().error();
  EXPECT_EQ(validTagValueRegexp().pattern(), "^[a-zA-Z0-9_-]+$");
}

TEST(CriteriaParse, BGPPatterns) {
  const Strs communities = {"65000:100", "^65000_.*$", "65000:abc", "", "[0-9]+:(1|2)"};
  std::string errs;
  EXPECT_EQ(SanitizeBGPCommunities(communities, &errs), (Strs{"65000:100", "^65000_.*$"}));
  EXPECT_EQ(errs,
            "invalid BGP community: '65000:abc'; invalid BGP community: ''; invalid BGP "
            "community: '[0-9]+:(1|2)'");

  // Every character of the list, alone and together; a trailing line break is not one.
  const Strs paths = {
      "[]*:_^$.0123456789()+?, -", "_7018_ 3356$", "(174)?", "7018\n", "\n", "7018a", "7018\t"};
  errs.clear();
  EXPECT_EQ(SanitizeBGPASPaths(paths, &errs),
            (Strs{"[]*:_^$.0123456789()+?, -", "_7018_ 3356$", "(174)?"}));
  EXPECT_EQ(errs,
            "invalid BGP AS Path: '7018\n'; invalid BGP AS Path: '\n'; invalid BGP AS Path: "
            "'7018a'; invalid BGP AS Path: '7018\t'");
  for (char c : std::string(BGP_PATTERN_CHARACTERS)) {
    EXPECT_EQ(SanitizeBGPASPaths(Strs{std::string(1, c)}).size(), 1u) << c;
  }
}

TEST(CriteriaParse, MACAddresses) {
  const Strs good = {
      "00:1B:44:11:3A:B7",   "00-1b-44-11-3a-b7",
      "001b.4411.3ab7",      "00:11:22:33:44:55:66:77",
      "0011.2233.4455.6677", "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13"};
  EXPECT_EQ(SanitizeMACAddresses(good), good);
  const Strs bad = {
      "001B44113AB7",    "00:1b-44:11:3a:b7", "00:1b:44:11:3a:g7",  "00:1b:44:11:3a:b7:c8",
      "001b.4411.3ab7.", "001b:4411:3ab7",    "00:1b:44:11:3a:b7 ", ""};
  std::string errs;
  EXPECT_TRUE(SanitizeMACAddresses(bad, &errs).empty());
  EXPECT_EQ(errs,
            "invalid MAC: 001B44113AB7; invalid MAC: 00:1b-44:11:3a:b7; invalid MAC: "
            "00:1b:44:11:3a:g7; invalid MAC: 00:1b:44:11:3a:b7:c8; invalid MAC: 001b.4411.3ab7.; "
            "invalid MAC: 001b:4411:3ab7; invalid MAC: 00:1b:44:11:3a:b7 ; invalid MAC: ");
}

TEST(CriteriaParse, EnsureCIDR) {
  struct Case {
    const char* in;
    const char* out;  // the prefix form, or the error
    bool ok;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1/32", true},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.1.2.3/8", true},  // not masked
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1/128", true},
      {"2001:db8::/32", "2001:db8::/32", true},
      {"10.0.0.0/x", "couldn't parse CIDR to int: strconv.ParseUint: parsing \"x\": invalid syntax",
       false},
      {"10.0.0.0/200", "Invalid CIDR: 200", false},
      {"10.0.0.0/40", "couldn't parse either v4 or v6 address", false},
      {"router.example", "couldn't parse either v4 or v6 address", false},
      {"10.0.0.1/8/8", "couldn't parse either v4 or v6 address", false},
  };
  for (const Case& c : cases) {
    runtime::Result<std::string> r = ensureCIDR(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? r.value() : r.error().message(), c.out) << c.in;
  }
  EXPECT_EQ(ensureCIDRs(Strs{"10.0.0.1", "bogus", "::1", "10.0.0.0/200"}),
            (Strs{"10.0.0.1/32", "bogus", "::1/128", "10.0.0.0/200"}));
}

template <typename R>
std::vector<R> ranges(std::vector<Pair> ps) {
  std::vector<R> out;
  for (auto [s, e] : ps) {
    R r;
    r.set_start(uint32_t(s));
    r.set_end(uint32_t(e));
    out.push_back(r);
  }
  return out;
}

TEST(CriteriaParse, RangeListsAsText) {
  ASNRangesSlice asns = ranges<ASNRange>({{100, 200}, {5, 5}, {5, 10}});
  EXPECT_EQ(String(asns), "5,5-10,100-200");
  EXPECT_EQ(pairs(asns), (std::vector<Pair>{{5, 5}, {5, 10}, {100, 200}}));  // sorted in place

  PortRangesSlice ports =
      ranges<PortRange>({{4294967295, 4294967295}, {80, 81}, {80, 80}, {80, 80}});
  EXPECT_EQ(ToStringArray(ports), (Strs{"80", "80", "80-81", "4294967295"}));
  EXPECT_EQ(pairs(ports),
            (std::vector<Pair>{{80, 80}, {80, 80}, {80, 81}, {4294967295, 4294967295}}));
  EXPECT_TRUE(Less(ports, 1, 2));
  EXPECT_FALSE(Less(ports, 0, 1));
  Swap(ports, 0, 3);
  EXPECT_EQ(ports[0].start(), 4294967295u);
  EXPECT_EQ(Len(ports), 4u);

  VLanRangesSlice none;
  EXPECT_EQ(String(none), "");
  EXPECT_TRUE(ToStringArray(none).empty());
}

}  // namespace
}  // namespace flx::tagging
