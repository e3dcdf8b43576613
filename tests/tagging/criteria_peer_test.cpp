// The tag criteria library against independent implementations: Python's protobuf runtime (pure
// Python) reads our golden bytes of every message on the same .proto files and writes the same
// bytes; hashlib's MD5 digests the text forms we build; Python's json module rewrites our JSON
// with sorted keys and must give our text back.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/peer_harness.h"
#include "tagging/criteria/lookup.h"
#include "tagging/criteria/tag_criteria.h"
#include "tagging/wire.h"

namespace flx::tagging {
namespace {

namespace ts = flx::testsupport;
using Json = nlohmann::json;

const std::string SOURCE = FLX_SOURCE_DIR;
const char* PYTHON = "/usr/bin/python3";

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

std::unique_ptr<google::protobuf::Message> newMessage(const std::string& type) {
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("flx.tagging." +
                                                                                type);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

template <typename M>
M parse(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) ADD_FAILURE() << text;
  return m;
}

class CriteriaPeers : public ::testing::Test {
 protected:
  CriteriaPeers() : dir_("flxcritpeer") {}
  void SetUp() override {
    for (const char* p : {PYTHON, "/usr/bin/protoc"}) {
      if (!ts::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    // Make sure the generated descriptors are linked in.
    (void)TagBatchEvent::descriptor();
    (void)TagLookupBatch::descriptor();
  }
  Json run(const Json& input) {
    const std::string in = (dir_.path / "input.json").string();
    std::ofstream(in) << input.dump();
    const std::string out =
        ts::Run({PYTHON, SOURCE + "/tests/tagging/peers/criteria_peer.py", SOURCE + "/proto", in},
                dir_.path);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  ts::TempDir dir_;
};

// A criteria record with every one of the 53 fields set.
std::string everyField() {
  std::string t =
      "Direction: 'EITHER' PortRanges: ['80', '443-444'] Protocols: [6, 17, 4294967295] "
      "ASNRanges: '7018' VLanRanges: '10-20' LastHopASNNames: 'ACME' NextHopASNRanges: '1' "
      "NextHopASNNames: 'Ünï' BGPASPaths: '_7018_' BGPCommunities: '65000:1' TCPFlags: 4294967295 "
      "IPAddresses: '10.0.0.0/8' MACAddresses: '00:1b:44:11:3a:b7' CountryCodes: 'US' "
      "SiteNameRegexes: 's' DeviceTypeRegexes: 't' InterfaceNameRegexes: 'i' "
      "DeviceNameRegexes: 'd' NextHopIPAddresses: '::1/128' ";
  for (int i = 0; i < 17; i++) {
    t += "Str" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
         " {Action: 'exact' Value: 'v" + std::to_string(i) + "'} ";
  }
  for (const char* f :
       {"Int6400", "Int6401", "Int6402", "Int6403", "Int6404", "AppProtocol", "Int00", "Int01",
        "Int02", "Int03", "Int04", "Int05", "Inet00", "Inet01", "Inet02", "Inet03", "Inet04"}) {
    t += std::string(f) + ": ['1', '2'] ";
  }
  return t;
}

TEST_F(CriteriaPeers, GoldenBytesBothWays) {
  struct Case {
    const char* name;
    const char* type;
    std::string text;
    const char* golden;  // nullptr where the message is too long to write out: both sides agree
  } cases[] = {
      {"a ping for company 0", "TagBatchEvent", "ActiveCompanyPing {}", "3200"},
      {"a ping for company 7", "TagBatchEvent", "ActiveCompanyPing {CompanyID: 7}", "32020807"},
      {"an empty ingest batch", "TagBatchEvent", "PortalAPIBatch {}", "0a00"},
      {"a column removal", "TagBatchEvent",
       "PortalCustomDimensionDeleteBatch {CompanyID: 1 FieldID: 2}", "1a0408011002"},
      {"a persist request", "TagBatchEvent", "PersistQueueToDBBatch {CompanyID: 1}", "22020801"},
      {"a load request", "TagBatchEvent",
       "LoadTagFromDBBatch {CompanyID: 1 FieldID: 2 TagValue: 't'}", "2a07080110021a0174"},
      {"no member", "TagBatchEvent", "", ""},
      {"criteria with packed protocols and the last field", "TagCriteria",
       "Direction: 'SRC' Protocols: [6, 17] TCPFlags: 18 Inet04: '10.0.0.0/8'",
       "0a035352431a02061158"
       "12aa030a31302e302e302e302f38"},
      {"a string flexible entry in the last string column", "TagCriteria",
       "Str16 {Action: 'exact' Value: 'x'}", "a2020a0a056578616374120178"},
      {"every field", "TagCriteria", everyField(), nullptr},
      {"an empty record", "TagCriteria", "", ""},
      {"an entry", "FlexStringCriteria", "Action: 'prefix' Value: 'é'", "0a067072656669781202c3a9"},
      {"an upsert", "TagUpsert", "Value: 'v' Criteria {}", "0a01761200"},
      {"a removal", "TagDelete", "Value: 'd'", "0a0164"},
      {"an ingest part", "TagIngestBatchPart",
       "ID: 1 BatchGUID: 'g' ReplaceAll: true IsComplete: true Upserts {} Deletes {Value: 'd'} "
       "TTLMinutes: 60",
       "0801120167180120012a0032030a0164383c"},
      {"an ingest part with its context", "TagIngestBatchPartInternal",
       "PartGUID: 'p' CompanyID: 1001 BatchPart {ID: 2}", "0a017010e9073a020802"},
      {"an upsert event edited before the epoch", "TagUpsertInternal", "EDateUnixNano: -1",
       "30ffffffffffffffffff01"},
      {"an upsert event", "TagUpsertInternal",
       "TagUpsert {Value: 'x'} UserID: 3 ColumnFieldID: 4 ValueLookup: 18446744073709551615 "
       "IsStringValue: true",
       "0a030a0178100318042"
       "0ffffffffffffffffff012801"},
      {"a removal event", "TagDeleteInternal", "TagDelete {} ColumnFieldID: 300", "0a0010ac02"},
      {"a ping batch", "TagChangeEventBatch", "IsPingMessage: true", "1801"},
      {"a batch of empty events", "TagChangeEventBatch", "Upserts {} Deletes {}", "0a001200"},
      {"a column removal alone", "PortalCustomDimensionDeleteBatch", "FieldID: 2", "1002"},
      {"a persist request alone", "PersistQueueToDBBatch", "CompanyID: 4294967295", "08ffffffff0f"},
      {"a load request alone", "LoadTagFromDBBatch", "TagValue: ''", ""},
      {"a company ping alone", "ActiveCompanyPing", "CompanyID: 1", "0801"},
      {"a lookup", "TagLookup", "CompanyID: 7 LookupID: 9 Value: 'a&b'", "080710091a03612662"},
      {"a lookup batch", "TagLookupBatch", "TagLookups {CompanyID: 1} CompanyID: 2",
       "0a0208011002"},
  };
  Json input = {{"messages", Json::array()}};
  std::map<std::string, std::string> ours;
  for (const Case& c : cases) {
    auto m = newMessage(c.type);
    ASSERT_NE(m, nullptr) << c.type;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, m.get())) << c.name;
    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    ours[c.name] = hex(bytes);
    if (c.golden != nullptr) {
      EXPECT_EQ(ours[c.name], c.golden) << c.name;
    }
    input["messages"].push_back(
        {{"name", c.name}, {"type", c.type}, {"text", c.text}, {"hex", ours[c.name]}});
  }
  Json got = run(input)["messages"];
  for (const Case& c : cases) {
    ASSERT_TRUE(got.contains(c.name)) << c.name;
    EXPECT_EQ(got[c.name]["hex"], ours[c.name]) << c.name;  // Python writes the same bytes
    EXPECT_TRUE(got[c.name]["equal"].get<bool>()) << c.name << ": " << got[c.name]["error"];
  }
}

TEST_F(CriteriaPeers, FramedMappings) {
  struct Case {
    const char* name;
    const char* mapping;
    uint32_t id;
  } cases[] = {
      {"id 258", "Value: 'bad.example' Type: 2", 258},
      {"the largest id", "Value: 'cdn'", 0xFFFFFFFF},
      {"an empty mapping", "", 0},
  };
  Json input = {{"framed", Json::array()}};
  for (const Case& c : cases) {
    runtime::Result<std::string> r = MarshalWithID(parse<IPMapping>(c.mapping), c.id);
    ASSERT_TRUE(r.ok());
    input["framed"].push_back({{"name", c.name}, {"hex", hex(*r)}, {"mapping", c.mapping}});
  }
  Json got = run(input)["framed"];
  for (const Case& c : cases) {
    EXPECT_EQ(got[c.name]["id"].get<uint64_t>(), c.id) << c.name;
    EXPECT_TRUE(got[c.name]["equal"].get<bool>()) << c.name;
  }
}

// Records from a small pool of values, so that normal forms differ in every field.
TagCriteria randomRecord(std::mt19937& rng) {
  const char* directions[] = {"", "src", "DST", "Either", "x"};
  const char* ports[] = {"80", "443-444", "x", "9-1", " 22 ", "1-2-3"};
  const char* texts[] = {"a", "B", "é", "Ünï", "", "z z", "<&>"};
  const char* addrs[] = {"10.0.0.1", "10.0.0.0/8", "2001:db8::1", "bogus", "::ffff:1.2.3.4/120"};
  const char* actions[] = {"EXACT", "prefix", "Prefix", "other"};
  TagCriteria c;
  c.set_direction(directions[rng() % 5]);
  for (int i = int(rng() % 4); i > 0; i--) c.add_portranges(ports[rng() % 6]);
  for (int i = int(rng() % 4); i > 0; i--) c.add_protocols(rng() % 300);
  for (int i = int(rng() % 3); i > 0; i--) c.add_asnranges(ports[rng() % 6]);
  for (int i = int(rng() % 3); i > 0; i--) c.add_countrycodes(texts[rng() % 7]);
  for (int i = int(rng() % 3); i > 0; i--) c.add_ipaddresses(addrs[rng() % 5]);
  for (int i = int(rng() % 3); i > 0; i--) c.add_interfacenameregexes(texts[rng() % 7]);
  if (rng() % 2) c.set_tcpflags(rng() % 300);
  for (int i = int(rng() % 3); i > 0; i--) {
    FlexStringCriteria* f = c.add_str09();
    f->set_action(actions[rng() % 4]);
    f->set_value(texts[rng() % 7]);
  }
  for (int i = int(rng() % 3); i > 0; i--) c.add_int6402(ports[rng() % 6]);
  for (int i = int(rng() % 3); i > 0; i--) c.add_inet01(addrs[rng() % 5]);
  return c;
}

TEST_F(CriteriaPeers, DigestsOfTextForms) {
  std::mt19937 rng(5161);
  Json input = {{"digests", Json::array()}, {"definitions", Json::array()}};
  std::map<std::string, std::string> criteriaHashes, definitionHashes;
  for (int i = 0; i < 200; i++) {
    TagCriteria c = randomRecord(rng);
    const std::string name = "record " + std::to_string(i);
    criteriaHashes[name] = GenerateHash(c);  // normalises c
    input["digests"].push_back({{"name", name}, {"text", String(c)}});
  }
  TagCriteria every = parse<TagCriteria>(everyField());
  criteriaHashes["every field"] = GenerateHash(every);
  input["digests"].push_back({{"name", "every field"}, {"text", String(every)}});

  for (int i = 0; i < 50; i++) {
    TagUpsert u;
    u.set_value("v" + std::to_string(i));
    Json forms = Json::array();
    for (int k = int(rng() % 4); k > 0; k--) {
      *u.add_criteria() = randomRecord(rng);
      TagCriteria n = *u.criteria().rbegin();
      Normalize(n);
      forms.push_back(String(n));
    }
    const std::string name = "definition " + std::to_string(i);
    definitionHashes[name] = GenerateHash(u);
    input["definitions"].push_back({{"name", name}, {"texts", forms}});
  }
  Json got = run(input);
  for (const auto& [name, h] : criteriaHashes) EXPECT_EQ(got["digests"][name]["md5"], h) << name;
  for (const auto& [name, h] : definitionHashes) {
    EXPECT_EQ(got["definitions"][name]["md5"], h) << name;
  }
}

TEST_F(CriteriaPeers, JSONWithSortedKeys) {
  struct Case {
    std::string name, json;
    bool html;
  };
  std::vector<Case> cases = {
      {"every field", MarshalJSON(parse<TagCriteria>(everyField())), true},
      {"an empty record", MarshalJSON(TagCriteria()), true},
      {"HTML characters, controls and quotes",
       MarshalJSON(parse<TagUpsert>(R"(Value: "<a href=\"x\">&amp;\\\n\001\037\b\f\r\t\177é€𝄞" )"
                                    R"(Criteria {CountryCodes: ['<', '>', '&']})")),
       true},
      {"an ingest part with its context",
       MarshalJSON(parse<TagIngestBatchPartInternal>(
           "PartGUID: 'p' CompanyID: 4294967295 BatchPart {ID: 18446744073709551615 Upserts "
           "{Value: 'u' Criteria {PortRanges: '80'}} Deletes {Value: 'd'}}")),
       true},
      {"an upsert event",
       MarshalJSON(
           parse<TagUpsertInternal>("TagUpsert {Value: 'x'} EDateUnixNano: -9223372036854775808")),
       true},
      {"a removal event", MarshalJSON(parse<TagDeleteInternal>("TagDelete {Value: 'y'}")), true},
      {"a batch",
       MarshalJSON(parse<TagChangeEventBatch>("Upserts {} Deletes {} IsPingMessage: true")), true},
      {"a lookup, HTML characters as they are",
       JSON(parse<TagLookup>("CompanyID: 4294967295 LookupID: 18446744073709551615 Value: "
                             "'<b>a&b</b>\\\"'")),
       false},
  };
  cases.push_back({"a column removal",
                   MarshalJSON(parse<PortalCustomDimensionDeleteBatch>("CompanyID: 1")), true});
  cases.push_back(
      {"a load request", MarshalJSON(parse<LoadTagFromDBBatch>("TagValue: '&'")), true});
  cases.push_back({"a persist request", MarshalJSON(PersistQueueToDBBatch()), true});
  cases.push_back({"a company ping", MarshalJSON(parse<ActiveCompanyPing>("CompanyID: 3")), true});
  cases.push_back({"an entry", MarshalJSON(parse<FlexStringCriteria>("Action: 'exact'")), true});
  cases.push_back({"a removal", MarshalJSON(parse<TagDelete>("Value: '>'")), true});
  cases.push_back({"an ingest part", MarshalJSON(TagIngestBatchPart()), true});
  Json input = {{"json", Json::array()}};
  for (const Case& c : cases) {
    input["json"].push_back({{"name", c.name}, {"text", c.json}, {"html", c.html}});
  }
  Json got = run(input)["json"];
  for (const Case& c : cases) EXPECT_EQ(got[c.name]["canonical"], c.json) << c.name;
}

}  // namespace
}  // namespace flx::tagging
