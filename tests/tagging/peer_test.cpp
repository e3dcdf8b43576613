// The tagging messages and patterns against independent implementations: Python's protobuf
// runtime (pure Python) writes and reads the same messages from the same .proto files, byte for
// byte both ways; Python's re runs the translated AS-path and community patterns beside RE2.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/peer_harness.h"
#include "tagging/flow_tag.h"
#include "tagging/wire.h"

namespace flx::tagging {
namespace {

namespace ts = flx::testsupport;
using Json = nlohmann::json;

const std::string SOURCE = FLX_SOURCE_DIR;
const char* PYTHON = "/usr/bin/python3";

class TagPeers : public ::testing::Test {
 protected:
  TagPeers() : dir_("flxtagpeer") {}
  void SetUp() override {
    for (const char* p : {PYTHON, "/usr/bin/protoc"}) {
      if (!ts::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
  }
  Json run(const std::string& script, const std::vector<std::string>& args, const Json& input) {
    const std::string in = (dir_.path / "input.json").string();
    std::ofstream(in) << input.dump();
    std::vector<std::string> cmd = {PYTHON, SOURCE + "/tests/tagging/peers/" + script};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(in);
    const std::string out = ts::Run(cmd, dir_.path);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  ts::TempDir dir_;
};

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Text-format cases: every member of ClientServerMessage, a flow tag with every kind of field,
// the messages serialized inside answers, and the protocol's edge cases.
struct WireCase {
  const char* name;
  const char* type;
  std::string text;
};

std::vector<WireCase> wireCases() {
  const std::string fullTag =
      "ID: 18446744073709551615 LookupID: 9 EDateUnixNano: -1700000000000000000 Tag: 'é,tag' "
      "Interfaces: [1, 4294967295] PortRanges {Start: 80 End: 443} PortRanges {} "
      "Protocols: [6, 17] ASNRanges {Start: 1 End: 2} NextHopASNRanges {End: 7} "
      "NextHopASNames: ['ACME.*'] LastHopASNames: [''] BGPASPaths: ['_7018_'] "
      "BGPCommunity: ['65000:1'] TCPFlags: 18 Addrs: ['10.0.0.0/8', '2001:db8::/32'] "
      "MACs: [281474976710655] Countries: [840] NextHopV4S: ['192.0.2.0/24'] "
      "NextHopV6S: ['::/0'] VLanRanges {Start: 10 End: 4096} SiteNameRegexes: ['site'] "
      "DeviceTypeRegexes: ['router'] InterfaceNameRegexes: ['eth[0-9]'] DeviceName: 'r1' "
      "DeviceID: 77 DeviceIDs: [1, 2, 3] SourceTagKVs {ID: 100 IsCustomDimension: true Value: 5} "
      "DestinationTagKVs {ID: 101 Value: 6} IsKVTag: true HasIPAddresses: true HasInterfaces: true "
      "HasInterfaceNameRegexes: true HasPorts: true HasProtocols: true HasASNs: true "
      "HasNextHopASNs: true HasLastHopASNames: true HasNextHopASNames: true HasBGPASPaths: true "
      "HasBGPCommunity: true HasTCPFlags: true HasMACs: true HasCountries: true "
      "HasNextHopV4S: true HasNextHopV6S: true HasVLans: true HasDeviceInfo: true "
      "Str00 {Action: 1 Value: 'abc'} Str16 {Action: 2 Value: 'Ünï'} "
      "Int6400 {Start: 18446744073709551614 End: 18446744073709551615} Int6404 {End: 1} "
      "AppProtocol {Start: 5 End: 6} Int00 {Start: 1} Int05 {End: 4294967295} "
      "Inet00 {IP: '\\n\\000\\000\\000' IPMask: '\\377\\000\\000\\000' IsIPv4: true} "
      "Inet04 {IP: ' \\001\\r\\270\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000' "
      "IPMask: '\\377\\377\\377\\377\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'} "
      "HasStr00: true HasStr16: true HasAppProtocol: true HasInt6400: true HasInt6404: true "
      "HasInt00: true HasInt05: true HasInet00: true HasInet04: true";
  FlowTag parsed;
  google::protobuf::TextFormat::ParseFromString(fullTag, &parsed);
  const std::string tagBytes = Marshal(parsed);
  IPMapping mapping;
  mapping.set_value("bad.example");
  mapping.set_type(2);
  auto quote = [](const std::string& b) {
    std::string out = "'";
    char buf[5];
    for (unsigned char c : b) std::snprintf(buf, sizeof buf, "\\%03o", c), out += buf;
    return out + "'";
  };
  return {
      {"flow tag with every kind of field", "FlowTag", fullTag},
      {"empty flow tag", "FlowTag", ""},
      {"ip mapping", "IPMapping", "Value: 'bad.example' Type: 2"},
      {"request", "ClientServerMessage",
       "TagRequestBatch {BatchID: 1 IPv4Addresses: [167772161, 0, 4294967295] "
       "IPv6Addresses: ['2001:db8::1'] MACAddresses: [1, 18446744073709551615] "
       "RequestTimeUnixNano: 1700000000123456789}"},
      {"request with empty lists", "ClientServerMessage",
       "TagRequestBatch {BatchID: 5 RequestTimeUnixNano: 6}"},
      {"answer", "ClientServerMessage",
       "TagResponseBatch {BatchID: 1 Tags {Bytes: " + quote(tagBytes) + "} Tags {} " +
           "GlobalMappings {Bytes: " + quote(Marshal(mapping)) + "} " +
           "IPv4TagIndexes {Indexes: [0, 1]} IPv4TagIndexes {} IPv6TagIndexes {Indexes: [1]} "
           "MACAddressIndexes {} IPv4IPMappingIndexes {Indexes: [0]} IPv4IPMappingIndexes {} "
           "IPv6IPMappingIndexes {} RequestTimeUnixNano: -1 IPv4ASNs: [7018, 0] IPv6ASNs: [3356]}"},
      {"cache update", "ClientServerMessage",
       "ClientCacheUpdate {ReplacesCache: true Deletes: [3, 300000000000] Creates {" + fullTag +
           "} Creates {ID: 2}}"},
      {"interfaces update", "ClientServerMessage",
       "ClientInterfacesCacheUpdate {TagIDs: [5, 9] SNMPIDs {SNMPIDs: [10, 11]} SNMPIDs {}}"},
      {"AS update", "ClientServerMessage",
       "ClientASNCacheUpdate {LastHopTagIDs: [5] LastHopASNIDs {ASNIDs: [4, 4294967295]} "
       "NextHopTagIDs: [1, 2] NextHopASNIDs {} NextHopASNIDs {ASNIDs: [7]}}"},
      {"status request", "ClientServerMessage", "ClientStatusRequest {RequestID: 7}"},
      {"status request with id 0", "ClientServerMessage", "ClientStatusRequest {}"},
      {"status answer", "ClientServerMessage",
       "ClientStatusResponse {RequestID: 7 Status: '{\"device_id\":1,\"x\":\"\\\\u003c\"}'}"},
      {"mapping request", "ClientServerMessage",
       "FlexibleColumnMappingsRequest {FlexibleColumnMappings {key: 1 value: 'STR00'} "
       "FlexibleColumnMappings {key: 2 value: 'INET_00'} FlexibleColumnMappings {key: 3 value: "
       "''}}"},
      {"empty mapping request", "ClientServerMessage", "FlexibleColumnMappingsRequest {}"},
      {"no member", "ClientServerMessage", ""},
      {"mapping answer", "FlexibleColumnMappingsResponse",
       "FlexibleColumnMappings {key: 4294967295 value: 'APP_PROTOCOL'} "
       "FlexibleColumnMappings {key: 0 value: 'str05'}"},
  };
}

std::unique_ptr<google::protobuf::Message> newMessage(const std::string& type) {
  if (type == "FlowTag") return std::make_unique<FlowTag>();
  if (type == "IPMapping") return std::make_unique<IPMapping>();
  if (type == "FlexibleColumnMappingsResponse") {
    return std::make_unique<FlexibleColumnMappingsResponse>();
  }
  return std::make_unique<ClientServerMessage>();
}

std::string deterministic(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream s(&out);
  google::protobuf::io::CodedOutputStream c(&s);
  c.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&c);
  c.Trim();
  return out;
}

TEST_F(TagPeers, MessagesByteForByteBothWays) {
  Json input = Json::array();
  std::map<std::string, std::string> ours;
  for (const WireCase& c : wireCases()) {
    auto m = newMessage(c.type);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, m.get())) << c.name;
    ours[c.name] = deterministic(*m);
    input.push_back(
        {{"name", c.name}, {"type", c.type}, {"text", c.text}, {"hex", hex(ours[c.name])}});
  }
  Json got = run("wire_peer.py", {SOURCE + "/proto"}, input);
  ASSERT_TRUE(got.is_object());
  for (const WireCase& c : wireCases()) {
    ASSERT_TRUE(got.contains(c.name)) << c.name;
    const Json& r = got[c.name];
    // Python wrote the same bytes ...
    EXPECT_EQ(r["hex"].get<std::string>(), hex(ours[c.name])) << c.name;
    // ... read ours back as the message the text describes ...
    EXPECT_TRUE(r["equal"].get<bool>()) << c.name << ": " << r["error"];
    // ... and our decoder reads Python's bytes as the same message.
    std::string theirs;
    const std::string h = r["hex"];
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      theirs += char(std::stoi(h.substr(i, 2), nullptr, 16));
    auto back = newMessage(c.type);
    EXPECT_TRUE(UnmarshalMessage(theirs, *back).ok()) << c.name;
    EXPECT_EQ(deterministic(*back), ours[c.name]) << c.name;
  }
  // The protocol's edge cases, as Python wrote them.
  EXPECT_EQ(got["request with empty lists"]["hex"], "0a0408052806");
  EXPECT_EQ(got["status request with id 0"]["hex"], "3200");
  EXPECT_EQ(got["empty mapping request"]["hex"], "4200");
  EXPECT_EQ(got["no member"]["hex"], "");
}

// AS paths and communities from a small pool of numbers, so that the patterns hit and miss.
std::vector<std::string> texts() {
  std::mt19937 rng(1303);
  const char* asns[] = {"174", "3356", "7018", "17018", "70180", "701", "65000", "1", "12"};
  std::vector<std::string> out = {
      "",      "7018",    "174 7018",           "7018 3356",       "174 7018 3356",
      "17018", "65000:1", "65000:12 65000:120", "174:7018 65000:1"};
  for (int i = 0; i < 400; i++) {
    std::string t;
    const int n = int(rng() % 6);
    for (int k = 0; k < n; k++) {
      if (k) t += ' ';
      t += asns[rng() % 9];
      if (rng() % 5 == 0) t += std::string(":") + asns[rng() % 9];
    }
    out.push_back(t);
  }
  return out;
}

TEST_F(TagPeers, PatternsAgainstPythonsRe) {
  const std::vector<std::string> patterns = {
      "_7018_",          "_7018",        "7018_",        "7018",           "_",
      "^174_",           "_3356$",       "_174_7018_",   "_(174|3356)_",   "^$",
      "_65000:1[0-9]*_", "174 .* 7018",  "[0-9]+_7018_", "^(174_)+",       ".*",
      "_70[0-9]_",       "\\d+:\\d{2}$", "_1_",          "(_12)+_",        "__",
      "_[^ ]+:7018_",    "^[0-9]{1,4}_", "x|_701$",      "7018_3356|_12_", "_1(7|2)0_"};
  const std::vector<std::string> t = texts();
  Json exprs = Json::array();
  std::vector<std::string> ours;
  for (const std::string& p : patterns) {
    const std::string e = getTagRegex(p);
    exprs.push_back(e);
    FlowTag tag;
    tag.add_bgpaspaths(p);
    tag.add_bgpcommunity(p);
    ClientFlowTag ct = NewClientFlowTag(tag);
    std::string row;
    for (const std::string& s : t) {
      const bool path = ct.MatchesBGPASPath(s);
      EXPECT_EQ(ct.MatchesBGPCommunity(s), path) << p << " on " << s;
      row += path ? '1' : '0';
    }
    ours.push_back(row);
  }
  Json got = run("pattern_peer.py", {}, {{"exprs", exprs}, {"texts", t}});
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); i++) {
    const std::string theirs = got[i];
    for (size_t k = 0; k < t.size(); k++) {
      EXPECT_EQ(ours[i][k], theirs[k])
          << patterns[i] << " as " << exprs[i] << " on '" << t[k] << "'";
    }
  }
}

}  // namespace
}  // namespace flx::tagging
