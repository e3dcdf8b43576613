// Tag criteria: the normal form, the text form (golden texts), digests that must and must not be
// alike, the reading of users' JSON objects, the JSON forms (golden texts), definition validation
// as tables of messages, lookups and cache-update building.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tagging/criteria/json_writer.h"
#include "tagging/criteria/lookup.h"
#include "tagging/criteria/tag_criteria.h"
#include "tagging/criteria/validate.h"
#include "tagging/wire.h"

namespace flx::tagging {
namespace {

using Strs = std::vector<std::string>;
using google::protobuf::util::MessageDifferencer;

template <typename M>
M parse(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) {
    ADD_FAILURE() << "bad text format: " << text;
  }
  return m;
}
TagCriteria C(const std::string& text) { return parse<TagCriteria>(text); }

Strs texts(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return Strs(f.begin(), f.end());
}

// Text format of a list field holding n entries "<prefix><i>".
std::string many(const char* field, int n, const std::string& prefix = "") {
  std::string out;
  for (int i = 0; i < n; i++) out += std::string(field) + ": '" + prefix + std::to_string(i) + "' ";
  return out;
}

// --- normal form -------------------------------------------------------------------------------

TEST(CriteriaNormalize, FieldByField) {
  TagCriteria c =
      C("Direction: 'src ' Protocols: [17, 6, 17] PortRanges: ['443', '80-81', 'x'] "
        "CountryCodes: ['US', 'CA']");
  Normalize(c);
  EXPECT_EQ(c.direction(), "EITHER");  // the upper-cased text with its blank is neither
  EXPECT_EQ(std::vector<uint32_t>(c.protocols().begin(), c.protocols().end()),
            (std::vector<uint32_t>{6, 17, 17}));
  EXPECT_EQ(texts(c.portranges()), (Strs{"80-81", "443"}));
  EXPECT_EQ(texts(c.countrycodes()), (Strs{"CA", "US"}));

  c =
      C("Direction: 'dst' ASNRanges: ['20-30', 'x', '5'] VLanRanges: ['4096', '7-7'] "
        "NextHopASNRanges: ['9-9', '1-2'] LastHopASNNames: ['b', 'a', 'b'] "
        "NextHopASNNames: ['Z', 'a'] BGPASPaths: ['_2_', 'bad', '_1_'] "
        "BGPCommunities: ['2:2', 'x', '1:1'] TCPFlags: 300 "
        "IPAddresses: ['10.0.0.1', 'bogus', '10.0.0.0/8'] "
        "MACAddresses: ['00:1b:44:11:3a:b7', '001B44113AB7', '00-1B-44-11-3A-B7'] "
        "SiteNameRegexes: ['s2', 's1'] DeviceTypeRegexes: ['t2', 't1'] "
        "InterfaceNameRegexes: ['i2', 'I1'] DeviceNameRegexes: ['d2', 'd1'] "
        "NextHopIPAddresses: ['::1', '10.0.0.1'] Protocols: [300] "
        "Int00: ['9', '10', '1-2'] AppProtocol: ['x', '5'] Int6403: ['b', 'a'] "
        "Inet04: ['2001:db8::1', '10.1.1.1', 'nope']");
  Normalize(c);
  EXPECT_EQ(c.direction(), "DST");
  EXPECT_EQ(texts(c.asnranges()), (Strs{"5", "20-30"}));
  EXPECT_EQ(texts(c.vlanranges()), (Strs{"7"}));
  EXPECT_EQ(texts(c.nexthopasnranges()), (Strs{"1-2", "9"}));
  EXPECT_EQ(texts(c.lasthopasnnames()), (Strs{"a", "b", "b"}));  // duplicates stay
  EXPECT_EQ(texts(c.nexthopasnnames()), (Strs{"Z", "a"}));       // byte order
  EXPECT_EQ(texts(c.bgpaspaths()), (Strs{"_1_", "_2_"}));
  EXPECT_EQ(texts(c.bgpcommunities()), (Strs{"1:1", "2:2"}));
  EXPECT_EQ(c.tcpflags(), 300u);  // unchanged
  EXPECT_EQ(texts(c.ipaddresses()), (Strs{"10.0.0.0/8", "10.0.0.1/32", "bogus"}));
  EXPECT_EQ(texts(c.macaddresses()), (Strs{"00-1B-44-11-3A-B7", "00:1b:44:11:3a:b7"}));
  EXPECT_EQ(texts(c.sitenameregexes()), (Strs{"s1", "s2"}));
  EXPECT_EQ(texts(c.devicetyperegexes()), (Strs{"t1", "t2"}));
  EXPECT_EQ(texts(c.interfacenameregexes()), (Strs{"I1", "i2"}));
  EXPECT_EQ(texts(c.devicenameregexes()), (Strs{"d1", "d2"}));
  EXPECT_EQ(texts(c.nexthopipaddresses()), (Strs{"10.0.0.1/32", "::1/128"}));
  EXPECT_TRUE(c.protocols().empty());
  EXPECT_EQ(texts(c.int00()), (Strs{"1-2", "10", "9"}));  // sorted as texts, not read
  EXPECT_EQ(texts(c.appprotocol()), (Strs{"5", "x"}));
  EXPECT_EQ(texts(c.int6403()), (Strs{"a", "b"}));
  EXPECT_EQ(texts(c.inet04()), (Strs{"10.1.1.1/32", "2001:db8::1/128", "nope"}));

  for (const char* d : {"", "either", "Src", "sRC", "dSt", "up"}) {
    TagCriteria x;
    x.set_direction(d);
    Normalize(x);
    const std::string want = std::string(d) == "Src" || std::string(d) == "sRC" ? "SRC"
                             : std::string(d) == "dSt"                          ? "DST"
                                                                                : "EITHER";
    EXPECT_EQ(x.direction(), want) << d;
  }
}

TEST(CriteriaNormalize, FlexStrings) {
  TagCriteria c =
      C("Str07 {Action: 'Prefix' Value: 'Foo'} Str07 {Action: 'EXACT' Value: 'bar'} "
        "Str07 {Action: 'exact' Value: 'ÄB'} Str07 {Action: 'exact' Value: 'Bar'}");
  Normalize(c);
  EXPECT_NE(String(c).find("Str07:[]FlexStringCriteria{FlexStringCriteria{Action:exact,Value:bar,},"
                           "FlexStringCriteria{Action:exact,Value:bar,},"
                           "FlexStringCriteria{Action:exact,Value:äb,},"
                           "FlexStringCriteria{Action:prefix,Value:foo,},},"),
            std::string::npos)
      << String(c);
  FlexStringCriteria f = parse<FlexStringCriteria>("Action: 'PREFIX' Value: 'ΣΑΣ'");
  Normalize(f);
  EXPECT_EQ(String(f), "&FlexStringCriteria{Action:prefix,Value:σασ,}");
}

// --- text form and digests ---------------------------------------------------------------------

TEST(CriteriaText, GoldenForms) {
  TagCriteria onlyDirection;
  onlyDirection.set_direction("EITHER");
  EXPECT_EQ(
      String(onlyDirection),
      "&TagCriteria{Direction:EITHER,PortRanges:[],Protocols:[],ASNRanges:[],VLanRanges:[],Last"
      "HopASNNames:[],NextHopASNRanges:[],NextHopASNNames:[],BGPASPaths:[],BGPCommunities:[],TC"
      "PFlags:0,IPAddresses:[],MACAddresses:[],CountryCodes:[],SiteNameRegexes:[],DeviceTypeReg"
      "exes:[],InterfaceNameRegexes:[],DeviceNameRegexes:[],NextHopIPAddresses:[],Str00:[]FlexS"
      "tringCriteria{},Str01:[]FlexStringCriteria{},Str02:[]FlexStringCriteria{},Str03:[]FlexSt"
      "ringCriteria{},Str04:[]FlexStringCriteria{},Str05:[]FlexStringCriteria{},Str06:[]FlexStr"
      "ingCriteria{},Str07:[]FlexStringCriteria{},Str08:[]FlexStringCriteria{},Str09:[]FlexStri"
      "ngCriteria{},Str10:[]FlexStringCriteria{},Str11:[]FlexStringCriteria{},Str12:[]FlexStrin"
      "gCriteria{},Str13:[]FlexStringCriteria{},Str14:[]FlexStringCriteria{},Str15:[]FlexString"
      "Criteria{},Str16:[]FlexStringCriteria{},Int6400:[],Int6401:[],Int6402:[],Int6403:[],Int6"
      "404:[],AppProtocol:[],Int00:[],Int01:[],Int02:[],Int03:[],Int04:[],Int05:[],Inet00:[],In"
      "et01:[],Inet02:[],Inet03:[],Inet04:[],}");

  TagCriteria c =
      C("Direction: 'src' PortRanges: ['443-444', '80', 'bad'] Protocols: [17, 6, 300] "
        "CountryCodes: ['US', 'CA'] TCPFlags: 18 "
        "Str03 {Action: 'PREFIX' Value: 'Ba R'} Str03 {Action: 'Exact' Value: 'FOO'} "
        "Int6404: ['10', '1-2'] Inet02: ['::1', '10.0.0.0/8']");
  Normalize(c);
  EXPECT_EQ(
      String(c),
      "&TagCriteria{Direction:SRC,PortRanges:[80 443-444],Protocols:[6 17],ASNRanges:[],VLanRan"
      "ges:[],LastHopASNNames:[],NextHopASNRanges:[],NextHopASNNames:[],BGPASPaths:[],BGPCommun"
      "ities:[],TCPFlags:18,IPAddresses:[],MACAddresses:[],CountryCodes:[CA US],SiteNameRegexes"
      ":[],DeviceTypeRegexes:[],InterfaceNameRegexes:[],DeviceNameRegexes:[],NextHopIPAddresses"
      ":[],Str00:[]FlexStringCriteria{},Str01:[]FlexStringCriteria{},Str02:[]FlexStringCriteria"
      "{},Str03:[]FlexStringCriteria{FlexStringCriteria{Action:exact,Value:foo,},FlexStringCrit"
      "eria{Action:prefix,Value:ba r,},},Str04:[]FlexStringCriteria{},Str05:[]FlexStringCriteri"
      "a{},Str06:[]FlexStringCriteria{},Str07:[]FlexStringCriteria{},Str08:[]FlexStringCriteria"
      "{},Str09:[]FlexStringCriteria{},Str10:[]FlexStringCriteria{},Str11:[]FlexStringCriteria{"
      "},Str12:[]FlexStringCriteria{},Str13:[]FlexStringCriteria{},Str14:[]FlexStringCriteria{}"
      ",Str15:[]FlexStringCriteria{},Str16:[]FlexStringCriteria{},Int6400:[],Int6401:[],Int6402"
      ":[],Int6403:[],Int6404:[1-2 10],AppProtocol:[],Int00:[],Int01:[],Int02:[],Int03:[],Int04"
      ":[],Int05:[],Inet00:[],Inet01:[],Inet02:[10.0.0.0/8 ::1/128],Inet03:[],Inet04:[],}");
}

TEST(CriteriaHash, NormalFormsThatHashAlike) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  } cases[] = {
      {"80-80 and 80", "PortRanges: '80-80'", "PortRanges: '80'"},
      {"ports in another order", "PortRanges: ['443', '80']", "PortRanges: ['80', '443']"},
      {"a malformed port is dropped", "PortRanges: ['80', 'x', '9-1']", "PortRanges: '80'"},
      {"direction in any case", "Direction: 'Src'", "Direction: 'SRC'"},
      {"empty and unknown directions are either", "Direction: ''", "Direction: 'sideways'"},
      {"protocols in another order", "Protocols: [17, 6]", "Protocols: [6, 17, 999]"},
      {"ASN ranges", "ASNRanges: ['00100-200', '7']", "ASNRanges: ['7-7', '100-200']"},
      {"next-hop ASN ranges written alike", "NextHopASNRanges: ' 5 '", "NextHopASNRanges: '5-5'"},
      {"VLANs", "VLanRanges: ['10-10', '5000']", "VLanRanges: '10'"},
      {"an address and its host prefix", "IPAddresses: '10.0.0.1'", "IPAddresses: '10.0.0.1/32'"},
      {"next hops", "NextHopIPAddresses: ['::1', '10.0.0.1']",
       "NextHopIPAddresses: ['10.0.0.1/32', '::1/128']"},
      {"invalid patterns and MACs are dropped", "BGPASPaths: ['_1_', 'x'] MACAddresses: 'bad'",
       "BGPASPaths: '_1_'"},
      {"string flexible entries in any case and order",
       "Str00 {Action: 'EXACT' Value: 'Foo'} Str00 {Action: 'prefix' Value: 'a'}",
       "Str00 {Action: 'prefix' Value: 'A'} Str00 {Action: 'exact' Value: 'foo'}"},
      {"address flexible lists", "Inet01: '10.0.0.1'", "Inet01: '10.0.0.1/32'"},
      {"integer flexible lists in another order", "Int02: ['2', '1']", "Int02: ['1', '2']"},
  };
  for (const Case& c : cases) {
    TagCriteria a = C(c.a), b = C(c.b);
    EXPECT_EQ(GenerateHash(a), GenerateHash(b)) << c.name;
  }
}

TEST(CriteriaHash, NormalFormsThatDiffer) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  } cases[] = {
      {"other ports", "PortRanges: '80'", "PortRanges: '81'"},
      {"source and destination", "Direction: 'src'", "Direction: 'dst'"},
      {"prefixes are not masked", "IPAddresses: '10.0.0.0/8'", "IPAddresses: '10.1.2.3/8'"},
      {"country codes keep their case", "CountryCodes: 'us'", "CountryCodes: 'US'"},
      {"duplicates stay", "CountryCodes: 'US'", "CountryCodes: ['US', 'US']"},
      {"the same text in another field", "PortRanges: '80'", "ASNRanges: '80'"},
      {"the same entry in another flexible column", "Str00 {Action: 'exact' Value: 'a'}",
       "Str01 {Action: 'exact' Value: 'a'}"},
      {"integer flexible ranges are not read", "Int00: '1-2'", "Int00: '1-02'"},
      {"an unreadable address stays", "IPAddresses: 'bogus'", ""},
      {"TCP flags", "TCPFlags: 2", "TCPFlags: 0"},
      {"names are not case folded", "InterfaceNameRegexes: 'eth0'", "InterfaceNameRegexes: 'ETH0'"},
  };
  for (const Case& c : cases) {
    TagCriteria a = C(c.a), b = C(c.b);
    EXPECT_NE(GenerateHash(a), GenerateHash(b)) << c.name;
  }
}

TEST(CriteriaHash, Definitions) {
  const TagUpsert one = parse<TagUpsert>(
      "Value: 'web' Criteria {PortRanges: '80'} Criteria {ASNRanges: '7018' Direction: 'dst'}");
  const TagUpsert reordered = parse<TagUpsert>(
      "Value: 'other' Criteria {Direction: 'DST' ASNRanges: '7018-7018'} Criteria {PortRanges: "
      "'80-80'}");
  EXPECT_EQ(GenerateHash(one), GenerateHash(reordered));
  // The criteria hashes, sorted and joined.
  TagCriteria a = one.criteria(0), b = one.criteria(1);
  std::vector<std::string> hashes = {GenerateHash(a), GenerateHash(b)};
  std::vector<std::string> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(GenerateHash(one), MD5Hex(sorted[0] + sorted[1]));
  EXPECT_EQ(TagHashFromCriteriaHashes(hashes), GenerateHash(one));
  EXPECT_EQ(hashes, sorted);  // sorted in place
  // The definition's records are not changed by its hash.
  EXPECT_EQ(one.criteria(0).portranges(0), "80");
  EXPECT_EQ(one.criteria(1).direction(), "dst");
  // A repeated record counts; no records is the digest of empty input.
  const TagUpsert twice =
      parse<TagUpsert>("Criteria {PortRanges: '80'} Criteria {PortRanges: '80'}");
  const TagUpsert once = parse<TagUpsert>("Criteria {PortRanges: '80'}");
  EXPECT_NE(GenerateHash(twice), GenerateHash(once));
  EXPECT_EQ(GenerateHash(TagUpsert()), "d41d8cd98f00b204e9800998ecf8427e");
  // A criteria hash is the digest of the normalised text form.
  TagCriteria c = C("PortRanges: ['443', '80']");
  const std::string h = GenerateHash(c);
  EXPECT_EQ(h, MD5Hex(String(c)));
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CriteriaDirection, Tests) {
  struct Case {
    const char* direction;
    bool source, destination;
  } cases[] = {
      {"", true, true},       {"src", true, false},       {"SRC", true, false},
      {"dst", false, true},   {"Dst", false, true},       {"either", true, true},
      {"EiThEr", true, true}, {"sideways", false, false}, {"src ", false, false},
  };
  for (const Case& c : cases) {
    TagCriteria t;
    t.set_direction(c.direction);
    EXPECT_EQ(DirectionAppliesToSource(t), c.source) << c.direction;
    EXPECT_EQ(DirectionAppliesToDestination(t), c.destination) << c.direction;
  }
}

// --- users' JSON -------------------------------------------------------------------------------

TEST(CriteriaUserJSON, KeysAndMessages) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // the record afterwards, text format
    Problems problems;
  } cases[] = {
      // "direction"
      {"direction in any case, stored upper-cased",
       R"({"direction":"Either"})",
       "Direction: 'EITHER' PortRanges: '443'",
       {}},
      {"an empty direction", R"({"direction":""})", "PortRanges: '443'", {}},
      {"an unknown direction",
       R"({"direction":"up"})",
       "Direction: 'keep' PortRanges: '443'",
       {{"direction", "Must be 'src', 'dst', 'either'"}}},
      {"a direction that is no text",
       R"({"direction":5})",
       "Direction: 'keep' PortRanges: '443'",
       {{"direction", "Must be a string"}}},
      // lists of texts
      {"a list holding a number, beside a valid key",
       R"({"port":[80],"asn":["65000"]})",
       "Direction: 'keep' PortRanges: '443' ASNRanges: '65000'",
       {{"port", "Must be an array of strings"}}},
      {"an empty list empties the field", R"({"port":[]})", "Direction: 'keep'", {}},
      {"null is no list",
       R"({"addr":null})",
       "Direction: 'keep' PortRanges: '443'",
       {{"addr", "Must be an array of strings"}}},
      {"every text list",
       R"({"port":["1"],"asn":["2"],"vlans":["3"],"lasthop_as_name":["a"],
          "nexthop_asn":["4"],"nexthop_as_name":["b"],"bgp_aspath":["_1_"],
          "bgp_community":["1:1"],"addr":["10.0.0.1"],"mac":["m"],"country":["US"],
          "site":["s"],"device_type":["t"],"interface_name":["i"],"device_name":["d"],
          "nexthop":["::1"]})",
       "Direction: 'keep' PortRanges: '1' ASNRanges: '2' VLanRanges: '3' LastHopASNNames: 'a' "
       "NextHopASNRanges: '4' NextHopASNNames: 'b' BGPASPaths: '_1_' BGPCommunities: '1:1' "
       "IPAddresses: '10.0.0.1' MACAddresses: 'm' CountryCodes: 'US' SiteNameRegexes: 's' "
       "DeviceTypeRegexes: 't' InterfaceNameRegexes: 'i' DeviceNameRegexes: 'd' "
       "NextHopIPAddresses: '::1'",
       {}},
      {"every text list refused",
       R"({"asn":"2","vlans":{},"lasthop_as_name":[1],
          "nexthop_asn":[null],"nexthop_as_name":true,"bgp_aspath":[["x"]],"bgp_community":1,
          "mac":[false],"country":"US","site":[{}],"device_type":null,"interface_name":[2.5],
          "device_name":"d","nexthop":{"a":"b"}})",
       "Direction: 'keep' PortRanges: '443'",
       {{"asn", "Must be an array of strings"},
        {"vlans", "Must be an array of strings"},
        {"lasthop_as_name", "Must be an array of strings"},
        {"nexthop_asn", "Must be an array of strings"},
        {"nexthop_as_name", "Must be an array of strings"},
        {"bgp_aspath", "Must be an array of strings"},
        {"bgp_community", "Must be an array of strings"},
        {"mac", "Must be an array of strings"},
        {"country", "Must be an array of strings"},
        {"site", "Must be an array of strings"},
        {"device_type", "Must be an array of strings"},
        {"interface_name", "Must be an array of strings"},
        {"device_name", "Must be an array of strings"},
        {"nexthop", "Must be an array of strings"}}},
      // "protocol": number texts
      {"numbers and number texts",
       R"({"protocol":[6,"17",6.0,1e5,999999,"4294967295"]})",
       "Direction: 'keep' PortRanges: '443' Protocols: [6, 17, 6, 100000, 999999, 4294967295]",
       {}},
      {"a fraction",
       R"({"protocol":[6.5]})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"a negative number",
       R"({"protocol":[-1]})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"one million is written with an exponent",
       R"({"protocol":[1000000]})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"negative zero",
       R"({"protocol":[-0.0]})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"a text with a blank",
       R"({"protocol":[" 6"]})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"no list",
       R"({"protocol":6})",
       "Direction: 'keep' PortRanges: '443'",
       {{"protocol", "Must be an array of non-negative integers"}}},
      {"an empty list", R"({"protocol":[]})", "Direction: 'keep' PortRanges: '443'", {}},
      // "tcp_flags"
      {"a text holding 7",
       R"({"tcp_flags":"7"})",
       "Direction: 'keep' PortRanges: '443' TCPFlags: 7",
       {}},
      {"255", R"({"tcp_flags":255})", "Direction: 'keep' PortRanges: '443' TCPFlags: 255", {}},
      {"256",
       R"({"tcp_flags":256})",
       "Direction: 'keep' PortRanges: '443'",
       {{"tcp_flags", "Must be an integer between 0-255"}}},
      {"true",
       R"({"tcp_flags":true})",
       "Direction: 'keep' PortRanges: '443'",
       {{"tcp_flags", "Must be an integer between 0-255"}}},
      // other keys
      {"unknown and differently cased keys are ignored",
       R"({"Port":["80"],"str00":[{"action":"exact","value":"x"}],"int00":["1"]})",
       "Direction: 'keep' PortRanges: '443'",
       {}},
      {"not an object", R"(["port"])", "Direction: 'keep' PortRanges: '443'", {}},
  };
  for (const Case& c : cases) {
    TagCriteria t = C("Direction: 'keep' PortRanges: '443'");
    runtime::Result<api::json::Value> doc = api::json::Parse(c.json);
    ASSERT_TRUE(doc.ok()) << c.name;
    const UserJSONResult r = UpdateFromUserJSON(t, *doc);
    EXPECT_EQ(r.ok, c.problems.empty()) << c.name;
    EXPECT_EQ(r.problems, c.problems) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(t, C(c.want))) << c.name << ": " << t.ShortDebugString();
  }
}

// --- JSON forms --------------------------------------------------------------------------------

TEST(CriteriaJSON, GoldenTexts) {
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  } cases[] = {
      {"a criteria record writes direction alone when empty", MarshalJSON(TagCriteria()),
       R"({"direction":""})"},
      {"a criteria record with fields, sorted, HTML characters escaped",
       MarshalJSON(C("Direction: 'SRC' PortRanges: '80' Protocols: [6, 17] TCPFlags: 18 "
                     "IPAddresses: '10.0.0.0/8' Str00 {Action: 'exact' Value: 'a<b>&c'} "
                     "Int6400: '1-2' AppProtocol: '5' Inet04: '::1' NextHopASNNames: 'é'")),
       R"({"addr":["10.0.0.0/8"],"app_protocol":["5"],"direction":"SRC","inet_04":["::1"],)"
       R"("int64_00":["1-2"],"nexthop_as_name":["é"],"port":["80"],"protocol":[6,17],)"
       R"("str00":[{"action":"exact","value":"a\u003cb\u003e\u0026c"}],"tcp_flags":18})"},
      {"an entry", MarshalJSON(FlexStringCriteria()), R"({"action":"","value":""})"},
      {"an upsert",
       MarshalJSON(parse<TagUpsert>("Value: 'v' Criteria {} Criteria {Direction: 'DST'}")),
       R"({"criteria":[{"direction":""},{"direction":"DST"}],"value":"v"})"},
      {"an empty upsert", MarshalJSON(TagUpsert()), R"({"criteria":[],"value":""})"},
      {"a removal with quotes and controls",
       MarshalJSON(parse<TagDelete>(R"(Value: "q\"\\\n\t\001\r\b\f")")),
       R"({"value":"q\"\\\n\t\u0001\r\b\f"})"},
      {"an ingest part", MarshalJSON(TagIngestBatchPart()),
       R"({"complete":false,"deletes":[],"guid":"","id":0,"replace_all":false,"ttl_minutes":0,"upserts":[]})"},
      {"an ingest part with its context, the part not set",
       MarshalJSON(TagIngestBatchPartInternal()),
       R"({"batch_part":null,"company_id":0,"field_id":0,"field_name":"","is_string_field":false,"part_guid":"","user_id":0})"},
      {"an ingest part with its context",
       MarshalJSON(parse<TagIngestBatchPartInternal>(
           "PartGUID: 'p' CompanyID: 4294967295 UserID: 2 FieldName: 'f' FieldID: 3 "
           "IsStringField: true BatchPart {ID: 18446744073709551615 BatchGUID: 'g' ReplaceAll: "
           "true IsComplete: true Upserts {Value: 'u'} Deletes {Value: 'd'} TTLMinutes: 60}")),
       R"({"batch_part":{"complete":true,"deletes":[{"value":"d"}],"guid":"g",)"
       R"("id":18446744073709551615,"replace_all":true,"ttl_minutes":60,)"
       R"("upserts":[{"criteria":[],"value":"u"}]},"company_id":4294967295,"field_id":3,)"
       R"("field_name":"f","is_string_field":true,"part_guid":"p","user_id":2})"},
      {"an upsert event",
       MarshalJSON(parse<TagUpsertInternal>(
           "TagUpsert {Value: 'x'} UserID: 1 ColumnFieldID: 2 ValueLookup: 18446744073709551615 "
           "IsStringValue: true EDateUnixNano: -1700000000000000000")),
       R"({"column_field_id":2,"edate_unix_nano":-1700000000000000000,"is_string_value":true,)"
       R"("tag_upsert":{"criteria":[],"value":"x"},"user_id":1,"value_lookup":18446744073709551615})"},
      {"a removal event", MarshalJSON(TagDeleteInternal()),
       R"({"column_field_id":0,"tag_delete":null})"},
      {"a batch of no events leaves out the ping flag", MarshalJSON(TagChangeEventBatch()),
       R"({"Deletes":[],"Upserts":[]})"},
      {"a ping", MarshalJSON(parse<TagChangeEventBatch>("IsPingMessage: true Deletes {}")),
       R"({"Deletes":[{"column_field_id":0,"tag_delete":null}],"IsPingMessage":true,"Upserts":[]})"},
      {"a column removal",
       MarshalJSON(parse<PortalCustomDimensionDeleteBatch>("CompanyID: 1 FieldID: 2")),
       R"({"company_id":1,"field_id":2})"},
      {"a persist request", MarshalJSON(PersistQueueToDBBatch()), R"({"company_id":0})"},
      {"a load request", MarshalJSON(parse<LoadTagFromDBBatch>("TagValue: '<x>'")),
       R"({"company_id":0,"field_id":0,"tag_value":"\u003cx\u003e"})"},
      {"a company ping", MarshalJSON(parse<ActiveCompanyPing>("CompanyID: 7")),
       R"({"company_id":7})"},
      {"a lookup leaves HTML characters as they are",
       JSON(parse<TagLookup>("CompanyID: 7 LookupID: 9 Value: 'a&b'")),
       R"({"company_id":7,"lookup_id":9,"value":"a&b"})"},
      {"a lookup at its defaults", JSON(TagLookup()),
       R"({"company_id":0,"lookup_id":0,"value":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

TEST(CriteriaJSON, Writer) {
  // A byte that starts no valid sequence is written as U+FFFD; valid UTF-8 as it is.
  EXPECT_EQ(WriteJSON(nlohmann::json("a\xff"
                                     "b\xc3")),
            R"("a\ufffdb\ufffd")");
  EXPECT_EQ(WriteJSON(nlohmann::json("\xe2\x82\xac\x7f")), "\"\xe2\x82\xac\x7f\"");
  EXPECT_EQ(WriteJSON(nlohmann::json("<&>"), false), R"("<&>")");
  EXPECT_EQ(WriteJSON(nlohmann::json::parse(R"({"b":[1,-2,true,null],"a":{"<":""}})")),
            R"({"a":{"\u003c":""},"b":[1,-2,true,null]})");
}

// --- validation --------------------------------------------------------------------------------

TEST(CriteriaValidate, Records) {
  const std::string value201(201, 'v');
  struct Case {
    const char* name;
    std::string record;  // text format
    bool populator;
    Problems problems;
  } cases[] = {
      {"a populator's direction",
       "Direction: 'up' PortRanges: '80'",
       true,
       {{"direction", "Must be 'src', 'dst', or 'either'"}}},
      {"a tag's direction",
       "Direction: 'src' PortRanges: '80'",
       false,
       {{"direction", "Must be '' or 'either' for tags"}}},
      {"a populator may name a side", "Direction: 'src' PortRanges: '80'", true, {}},
      {"a tag may say either in any case", "Direction: 'Either' PortRanges: '80'", false, {}},
      {"101 ports: the count alone",
       many("PortRanges", 101, "x"),
       false,
       {{"port", "Too many port ranges: found 101, allowed: 100"}}},
      {"100 ports", many("PortRanges", 100), false, {}},
      {"an invalid port beside valid protocols",
       "PortRanges: ['x', '9-8'] Protocols: 6",
       false,
       {{"port", "invalid port: x; invalid port range: start (9) is greater than end (8)"}}},
      {"101 protocols",
       [] {
         std::string s;
         for (int i = 0; i < 101; i++) s += "Protocols: 300 ";
         return s;
       }(),
       false,
       {{"protocol", "Too many protocols: found 101, allowed: 100"}}},
      {"a protocol above 255",
       "Protocols: [6, 300]",
       false,
       {{"protocol", "invalid protocol: 300 is not between 0-255"}}},
      {"101 ASN ranges",
       many("ASNRanges", 101),
       false,
       {{"asn", "Too many ASN ranges: found 101, allowed: 100"}}},
      {"an invalid ASN", "ASNRanges: 'x'", false, {{"asn", "Invalid ASN: 'x'"}}},
      {"VLANs have no count limit", many("VLanRanges", 200), false, {}},
      {"an invalid VLAN", "VLanRanges: '5000'", false, {{"vlans", "invalid VLAN: 5000"}}},
      {"501 last-hop AS names",
       many("LastHopASNNames", 501),
       false,
       {{"lasthop_as_name", "Too many last-hop AS names: found 501, allowed: 500"}}},
      {"101 next-hop ASN ranges",
       many("NextHopASNRanges", 101),
       false,
       {{"nexthop_asn", "Too many next-hop ASN ranges: found 101, allowed: 100"}}},
      {"an invalid next-hop ASN range",
       "NextHopASNRanges: '1-2-3'",
       false,
       {{"nexthop_asn", "Invalid ASN range: '1-2-3'"}}},
      {"501 next-hop AS names",
       many("NextHopASNNames", 501),
       false,
       {{"nexthop_as_name", "Too many next-hop AS names: found 501, allowed: 500"}}},
      {"an invalid AS path",
       "BGPASPaths: ['_1_', 'a']",
       false,
       {{"bgp_aspath", "invalid BGP AS Path: 'a'"}}},
      {"an invalid community",
       "BGPCommunities: 'x'",
       false,
       {{"bgp_community", "invalid BGP community: 'x'"}}},
      {"TCP flags above 255",
       "TCPFlags: 256",
       false,
       {{"tcp_flags", "invalid tcp flags: must be 0-255"}}},
      {"an invalid address is still a criterion",
       "IPAddresses: ['10.0.0.0/8', 'bogus']",
       false,
       {{"addr", "Invalid IP address(es)"}}},
      {"an invalid MAC",
       "MACAddresses: '001B44113AB7'",
       false,
       {{"mac", "invalid MAC: 001B44113AB7"}}},
      {"501 site names",
       many("SiteNameRegexes", 501),
       false,
       {{"site", "Too many site names: found 501, allowed: 500"}}},
      {"101 device types",
       many("DeviceTypeRegexes", 101),
       false,
       {{"device_type", "Too many device types: found 101, allowed: 100"}}},
      {"an invalid next hop",
       "NextHopIPAddresses: '10.0.0.0/200'",
       false,
       {{"nexthop", "Invalid next-hop IP address(es)"}}},
      {"a string flexible list with an unknown action",
       "Str00 {Action: 'contains' Value: 'x'}",
       false,
       {{"str00", "Invalid 'action'"}, {"", "Missing criteria"}}},
      {"an empty entry",
       "Str05 {}",
       false,
       {{"str05", "Invalid 'action'; missing 'value'"}, {"", "Missing criteria"}}},
      {"a value of 201 bytes",
       "Str16 {Action: 'PREFIX' Value: '" + value201 + "'}",
       false,
       {{"str16", "'value' too long"}, {"", "Missing criteria"}}},
      {"a valid string flexible list",
       "Str16 {Action: 'Exact' Value: '" + value201.substr(1) + "'}",
       false,
       {}},
      {"a 32-bit flexible list",
       "Int00: 'x'",
       false,
       {{"int00", "Invalid input"}, {"", "Missing criteria"}}},
      {"beyond 32 bits",
       "Int05: '4294967296'",
       false,
       {{"int05", "Invalid input"}, {"", "Missing criteria"}}},
      {"app_protocol takes 64-bit numbers", "AppProtocol: '18446744073709551615'", false, {}},
      {"a 64-bit flexible list",
       "Int6404: ['1', '5-3']",
       false,
       {{"int64_04", "Start is greater than End"}, {"", "Missing criteria"}}},
      {"an invalid flexible address is still a criterion",
       "Inet03: 'bogus'",
       false,
       {{"inet_03", "Invalid IP address(es)"}}},
      {"no criteria", "Direction: 'either'", false, {{"", "Missing criteria"}}},
      {"names and patterns are not tested",
       "CountryCodes: 'whatever' InterfaceNameRegexes: '(' DeviceNameRegexes: '['",
       false,
       {}},
      {"TCP flags alone", "TCPFlags: 1", false, {}},
      {"every field's problem at once",
       "PortRanges: 'x' ASNRanges: 'y' TCPFlags: 999",
       true,
       {{"port", "invalid port: x"},
        {"asn", "Invalid ASN: 'y'"},
        {"tcp_flags", "invalid tcp flags: must be 0-255"}}},
  };
  for (const Case& c : cases) {
    const TagCriteria record = C(c.record);
    const TagCriteria before = record;
    const CriteriaValidation v = Validate(record, c.populator);
    EXPECT_EQ(v.problems, c.problems) << c.name;
    EXPECT_EQ(v.valid, c.problems.empty()) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(record, before)) << c.name;  // nothing changes
  }
}

TEST(CriteriaValidate, FlexStringLists) {
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"Str00 {Action: 'exact' Value: 'a'} Str00 {Action: 'PREFIX' Value: 'b'}", ""},
      {"Str00 {Action: 'ſtart' Value: 'a'}", "Invalid 'action'"},
      {"Str00 {Action: 'exact'} Str00 {Action: 'x' Value: 'v'}",
       "missing 'value'; Invalid 'action'"},
      {"Str00 {Action: 'EXACT' Value: 'ſ'} Str00 {Action: 'prefıx' Value: 'v'}",
       "Invalid 'action'"},
  };
  for (const Case& c : cases) {
    const TagCriteria t = C(c.list);
    const Validation v = validateFlexStringCriteria(t.str00());
    EXPECT_EQ(v.message, c.message) << c.list;
    EXPECT_EQ(v.valid, std::string(c.message).empty()) << c.list;
  }
}

TEST(CriteriaValidate, Definitions) {
  const std::string letters25(25, 'a');
  const std::string p128(128, 'p');
  struct Case {
    const char* name;
    std::string upsert;
    uint32_t fieldID;
    bool isString;
    const char* message;
  } cases[] = {
      {"a valid tag", "Value: 'web-servers_1' Criteria {PortRanges: '80'}", 0, true, ""},
      {"a tag value with a dot", "Value: 'web.servers' Criteria {PortRanges: '80'}", 0, true,
       "value: Must only consist of alphanumeric characters, underscore, and dash"},
      {"an empty value", "Criteria {PortRanges: '80'}", 0, true, "value: Missing"},
      {"an empty populator value", "Criteria {PortRanges: '80'}", 12, true, "value: Missing"},
      {"25 letters", "Value: '" + letters25 + "' Criteria {PortRanges: '80'}", 0, true,
       "value: Must be between 1-20 characters long"},
      {"25 letters and a blank", "Value: '" + letters25 + " ' Criteria {PortRanges: '80'}", 0, true,
       "value: Must be between 1-20 characters long; value: Must only consist of alphanumeric "
       "characters, underscore, and dash"},
      {"a trailing line break", "Value: 'web\\n' Criteria {PortRanges: '80'}", 0, true,
       "value: Must only consist of alphanumeric characters, underscore, and dash"},
      {"a populator value of 128 bytes, any characters",
       "Value: '" + p128.substr(1) + ".' Criteria {PortRanges: '80'}", 12, true, ""},
      {"a populator value of 129 bytes", "Value: '" + p128 + "x' Criteria {PortRanges: '80'}", 12,
       true, "value: Must be between 1-128 characters long"},
      {"an integer column, 12a, no criteria", "Value: '12a'", 12, false,
       "Missing criteria; value: Invalid for uint32 custom dimension"},
      {"an integer column, the largest number", "Value: '4294967295' Criteria {TCPFlags: 2}", 12,
       false, ""},
      {"an integer column, beyond 32 bits", "Value: '4294967296' Criteria {TCPFlags: 2}", 12, false,
       "value: Invalid for uint32 custom dimension"},
      {"an integer column, a blank", "Value: ' 1' Criteria {TCPFlags: 2}", 12, false,
       "value: Invalid for uint32 custom dimension"},
      {"an integer column, empty", "Criteria {TCPFlags: 2}", 12, false,
       "value: Invalid for uint32 custom dimension"},
      {"no criteria", "Value: 'web'", 0, true, "Missing criteria"},
      {"a tag naming a side", "Value: 'web' Criteria {Direction: 'src' PortRanges: '80'}", 0, true,
       "direction: Must be '' or 'either' for tags"},
      {"a populator naming a side", "Value: 'web' Criteria {Direction: 'src' PortRanges: '80'}", 7,
       true, ""},
      {"a record without criteria is put in front",
       "Value: 'web' Criteria {Direction: 'src' PortRanges: '80'} Criteria {}", 0, true,
       "Missing criteria; direction: Must be '' or 'either' for tags"},
      {"value and records in order",
       "Value: 'web.x' Criteria {PortRanges: 'x'} Criteria {ASNRanges: 'y' TCPFlags: 999}", 0, true,
       "value: Must only consist of alphanumeric characters, underscore, and dash; port: invalid "
       "port: x; asn: Invalid ASN: 'y'; tcp_flags: invalid tcp flags: must be 0-255"},
  };
  for (const Case& c : cases) {
    const Validation v = Validate(parse<TagUpsert>(c.upsert), c.fieldID, c.isString);
    EXPECT_EQ(v.message, c.message) << c.name;
    EXPECT_EQ(v.valid, std::string(c.message).empty()) << c.name;
  }

  EXPECT_FALSE(Validate(TagDelete()).valid);
  EXPECT_EQ(Validate(TagDelete()).message, "value cannot be empty");
  EXPECT_TRUE(Validate(parse<TagDelete>("Value: 'x'")).valid);
  EXPECT_EQ(Validate(parse<TagDelete>("Value: 'x'")).message, "");
}

// --- lookups and cache updates -----------------------------------------------------------------

TEST(CriteriaLookup, SubBatch) {
  struct Case {
    size_t count;
    std::vector<uint64_t> cut, kept;
  } cases[] = {
      {2, {1, 2}, {3, 4, 5}},
      {5, {1, 2, 3, 4, 5}, {}},
      {7, {1, 2, 3, 4, 5}, {}},
      {0, {}, {1, 2, 3, 4, 5}},
  };
  auto ids = [](const TagLookupBatch& b) {
    std::vector<uint64_t> out;
    for (const TagLookup& l : b.taglookups()) out.push_back(l.lookupid());
    return out;
  };
  for (const Case& c : cases) {
    TagLookupBatch b;
    b.set_companyid(42);
    for (uint64_t i = 1; i <= 5; i++) AddLookup(b, 7, i, "v" + std::to_string(i));
    EXPECT_EQ(b.companyid(), 42u);  // not touched by AddLookup
    TagLookupBatch sub = SubBatch(b, c.count);
    EXPECT_EQ(ids(sub), c.cut) << c.count;
    EXPECT_EQ(ids(b), c.kept) << c.count;
    EXPECT_EQ(Count(sub), c.cut.size());
    EXPECT_EQ(Count(b), c.kept.size());
    EXPECT_EQ(sub.companyid(), 42u);
    for (const TagLookup& l : sub.taglookups()) {
      EXPECT_EQ(l.companyid(), 7u);
      EXPECT_EQ(l.value(), "v" + std::to_string(l.lookupid()));
    }
    // Both batches can grow on their own.
    AddLookup(sub, 7, 100, "x");
    EXPECT_EQ(ids(b), c.kept) << c.count;
  }
}

TEST(CriteriaLookup, CacheUpdates) {
  ClientCacheUpdate u;
  EXPECT_FALSE(HasChanges(u));
  EXPECT_EQ(Info(u), "deletes: 0; creates: 0");
  AddDelete(u, 3);
  EXPECT_TRUE(HasChanges(u));
  AddDelete(u, 18446744073709551615u);
  AddDelete(u, 3);
  EXPECT_EQ(Info(u), "deletes: 3; creates: 0");
  EXPECT_EQ(std::vector<uint64_t>(u.deletes().begin(), u.deletes().end()),
            (std::vector<uint64_t>{3, 18446744073709551615u, 3}));

  ClientCacheUpdate creates;
  struct Case {
    const char* name;
    const char* tag;
    const char* arrives;
  } cases[] = {
      {"device information is removed",
       "ID: 5 Tag: 't' SiteNameRegexes: ['s1', 's2'] DeviceName: 'r1' HasDeviceInfo: true "
       "DeviceTypeRegexes: 'router' InterfaceNameRegexes: 'eth.*' DeviceID: 9 DeviceIDs: [1, 2] "
       "PortRanges {Start: 80 End: 80} HasPorts: true",
       "ID: 5 Tag: 't' DeviceTypeRegexes: 'router' InterfaceNameRegexes: 'eth.*' DeviceID: 9 "
       "DeviceIDs: [1, 2] PortRanges {Start: 80 End: 80} HasPorts: true"},
      {"a tag without device information",
       "ID: 6 Tag: 'u' Addrs: '10.0.0.0/8' HasIPAddresses: true",
       "ID: 6 Tag: 'u' Addrs: '10.0.0.0/8' HasIPAddresses: true"},
  };
  for (const Case& c : cases) {
    const FlowTag tag = parse<FlowTag>(c.tag);
    AddCreate(creates, tag);
    EXPECT_TRUE(MessageDifferencer::Equals(*creates.creates().rbegin(), parse<FlowTag>(c.arrives)))
        << c.name << ": " << creates.creates().rbegin()->ShortDebugString();
    EXPECT_EQ(tag.devicename(), parse<FlowTag>(c.tag).devicename());  // a copy was prepared
  }
  EXPECT_TRUE(HasChanges(creates));
  EXPECT_EQ(Info(creates), "deletes: 0; creates: 2");
  EXPECT_FALSE(creates.replacescache());
}

TEST(CriteriaLookup, MarshalWithID) {
  const IPMapping m = parse<IPMapping>("Value: 'bad.example' Type: 2");
  runtime::Result<std::string> r = MarshalWithID(m, 258);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substr(0, 4), std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(r->substr(4), Marshal(m));
  EXPECT_EQ(r->size(), Marshal(m).size() + 4);
  r = MarshalWithID(IPMapping(), 0xFFFFFFFF);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\xff\xff\xff\xff");
}

}  // namespace
}  // namespace flx::tagging
