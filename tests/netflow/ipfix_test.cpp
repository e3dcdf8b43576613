#include "netflow/ipfix.h"

#include <gtest/gtest.h>

#include <ostream>

#include "builder.h"
#include "netflow/netflow9.h"

namespace flx::netflow::ipfix {
namespace {

using testing::Buf;
using testing::Ipfix;
using testing::Set;
using testing::TemplateRecord;

struct Decoded {
  std::unique_ptr<BasicSession> session = session::New();
  Message m;
  runtime::Error Read(const Buf& b) { return ipfix::Read(b, session.get(), m); }
};

// Template 256: sourceIPv4Address (4), octetDeltaCount (4).
Buf tmpl256() { return Set(2, TemplateRecord(256, {{8, 4}, {1, 4}})); }
Buf data256(int records, size_t pad = 0) {
  Buf b;
  for (int i = 0; i < records; i++) b.raw({10, 0, 0, uint8_t(i)}).u32(1000 + i);
  b.zeros(pad);
  return Set(256, b);
}

struct ErrCase {
  const char* name;
  Buf datagram;
  const char* want;
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

class IpfixErrorTest : public ::testing::TestWithParam<ErrCase> {};

TEST_P(IpfixErrorTest, FailsWithItsMessage) {
  Decoded d;
  runtime::Error e = d.Read(GetParam().datagram);
  EXPECT_EQ(e.message(), GetParam().want);
}

Buf header(uint16_t length) { return Buf().u16(10).u16(length).u32(0).u32(0).u32(1); }
Buf withBody(uint16_t length, size_t total) {
  Buf b = header(length);
  b.zeros(total - 16);
  return b;
}

const ErrCase ERR_CASES[] = {
    {"header_cut_version", Buf().u8(0),
     "ipfix header truncated while reading version field: unexpected EOF"},
    {"header_cut_domain", Buf().u16(10).u16(20).u32(0).u32(0).u16(1),
     "ipfix header truncated while reading observation-domain-id field: unexpected EOF"},
    {"length_12", header(12), "short buffer"},
    {"length_16", header(16), "ipfix message has illegal size 16 bytes"},
    {"version_11", Buf().u16(11).u16(20).u32(0).u32(0).u32(0).u32(0),
     "version 11 is not a valid IPFIX message version"},
    {"truncated", withBody(120, 100),
     "ipfix message truncated; header says 104 bytes, but message contains only 84: unexpected "
     "EOF"},
    {"truncated_empty", header(40),
     "ipfix message truncated; header says 24 bytes, but message contains only 0: EOF"},
    {"set_len_4_first", Ipfix(1, {Buf().u16(256).u16(4)}), "ipfix Set 0 has illegal size 0 bytes"},
    {"set_len_0_third", Ipfix(1, {tmpl256(), data256(1), Buf().u16(300).u16(0)}),
     "ipfix Set 2 has illegal size -4 bytes"},
    {"set_id_1", Ipfix(1, {Set(1, Buf().u32(0))}), "protocol error: received invalid set id"},
    {"second_set_cut", Ipfix(1, {tmpl256(), Buf().u16(256).u16(20).u32(1)}), "unexpected EOF"},
    {"stray_1_byte", Ipfix(1, {tmpl256(), Buf().u8(0)}), "unexpected EOF"},
    {"stray_2_bytes", Ipfix(1, {tmpl256(), Buf().u16(0)}), "EOF"},
    {"scope_above_count", Ipfix(1, {Set(3, Buf().u16(300).u16(2).u16(3).u32(0).u32(0).u32(0))}),
     "protocol error: scope field count 3 higher than field count 2"},
    {"template_count_too_big", Ipfix(1, {Set(2, Buf().u16(256).u16(1000).u16(8).u16(4))}),
     "unexpected EOF"},
    {"enterprise_cut", Ipfix(1, {Set(2, Buf().u16(256).u16(1).u16(0x8001).u16(4).u16(0))}),
     "unexpected EOF"},
};

INSTANTIATE_TEST_SUITE_P(Malformed, IpfixErrorTest, ::testing::ValuesIn(ERR_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(IpfixTest, TemplatesServeLaterSetsAndLaterMessages) {
  Decoded d;
  // Data before its template stays raw; the template then serves the next message.
  ASSERT_TRUE(d.Read(Ipfix(5, {data256(2), tmpl256()})).ok());
  ASSERT_EQ(d.m.DataSets.size(), 1u);
  EXPECT_TRUE(d.m.DataSets[0].Records.empty());
  EXPECT_EQ(d.m.DataSets[0].Bytes.size(), 16u);
  ASSERT_TRUE(d.Read(Ipfix(5, {data256(3)})).ok());
  ASSERT_EQ(d.m.DataSets[0].Records.size(), 3u);
  const auto& f = d.m.DataSets[0].Records[2].Fields;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Name(), "sourceIPv4Address");
  EXPECT_EQ(f[0].value.kind, translate::ValueKind::IP);
  EXPECT_EQ(f[0].Bytes()[3], 2);
  EXPECT_EQ(f[1].Name(), "octetDeltaCount");
  EXPECT_EQ(f[1].value.kind, translate::ValueKind::Uint64);  // the element's kind, not 4 bytes'
  EXPECT_EQ(f[1].value.u, 1002u);
  // Another observation domain does not see the template.
  ASSERT_TRUE(d.Read(Ipfix(6, {data256(1)})).ok());
  EXPECT_TRUE(d.m.DataSets[0].Records.empty());
}

TEST(IpfixTest, ResentTemplateReplacesTheStoredOne) {
  Decoded d;
  ASSERT_TRUE(d.Read(Ipfix(1, {tmpl256()})).ok());
  ASSERT_TRUE(
      d.Read(Ipfix(1, {Set(2, TemplateRecord(256, {{7, 2}})), Set(256, Buf().u16(80))})).ok());
  ASSERT_EQ(d.m.DataSets[0].Records.size(), 1u);
  EXPECT_EQ(d.m.DataSets[0].Records[0].Fields[0].Name(), "sourceTransportPort");
  EXPECT_EQ(d.m.DataSets[0].Records[0].Fields[0].value.u, 80u);
}

TEST(IpfixTest, TemplateSentAgainUnchangedKeepsTheStoredOne) {
  // The stored object is kept (and what was compiled for it), and it decodes as before; any
  // difference in a field, an enterprise number included, replaces it.
  Decoded d;
  ASSERT_TRUE(d.Read(Ipfix(1, {tmpl256()})).ok());
  auto first = d.session->GetTemplate(1, 256);
  ASSERT_TRUE(d.Read(Ipfix(1, {tmpl256(), data256(2)})).ok());
  EXPECT_EQ(d.session->GetTemplate(1, 256), first);
  ASSERT_EQ(d.m.TemplateSets[0].Records.size(), 1u);
  EXPECT_EQ(d.m.TemplateSets[0].Records[0].get(), first.get());
  ASSERT_EQ(d.m.DataSets[0].Records.size(), 2u);
  EXPECT_EQ(d.m.DataSets[0].Records[1].Fields[1].value.u, 1001u);
  Buf enterprise;
  enterprise.u16(256).u16(2).u16(8).u16(4).u16(0x8001).u16(4).u32(9);
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(2, enterprise)})).ok());
  auto changed = d.session->GetTemplate(1, 256);
  EXPECT_NE(changed, first);
  ASSERT_TRUE(d.Read(Ipfix(1, {tmpl256()})).ok());
  EXPECT_NE(d.session->GetTemplate(1, 256), changed);
}

TEST(IpfixTest, FailedLaterSetKeepsEarlierTemplates) {
  Decoded d;
  EXPECT_FALSE(d.Read(Ipfix(1, {tmpl256(), Buf().u16(256).u16(20).u32(1)})).ok());
  EXPECT_NE(d.session->GetTemplate(1, 256), nullptr);
}

TEST(IpfixTest, TemplateSetsWithPaddingAndBadRecords) {
  Decoded d;
  Buf two = TemplateRecord(300, {{8, 4}});
  two.raw(TemplateRecord(301, {{12, 4}}).b).zeros(2);
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(2, two)})).ok());
  EXPECT_NE(d.session->GetTemplate(1, 300), nullptr);
  EXPECT_NE(d.session->GetTemplate(1, 301), nullptr);
  // A set whose second record claims more specifiers than it holds registers none of its records.
  Buf bad = TemplateRecord(400, {{8, 4}});
  bad.u16(401).u16(5).u16(8).u16(4);
  EXPECT_FALSE(d.Read(Ipfix(1, {Set(2, bad)})).ok());
  EXPECT_EQ(d.session->GetTemplate(1, 400), nullptr);
}

TEST(IpfixTest, RecordsAreDecodedWhole) {
  const struct {
    const char* name;
    Buf tmpl;
    Buf data;
    size_t records;
  } cases[] = {
      // 3 bytes after the last whole record of two 4-byte fields: padding.
      {"pad_two_fields", tmpl256(), data256(2, 3), 2},
      // The same 3 bytes for one 4-byte field: still padding, never a zero-filled record.
      {"pad_one_field", Set(2, TemplateRecord(256, {{1, 4}})),
       Set(256, Buf().u32(1).u32(2).zeros(3)), 2},
      // A variable-length field running past the set drops its record and ends the set.
      {"varlen_past_end", Set(2, TemplateRecord(256, {{7, 2}, {96, 65535}})),
       Set(256, Buf().u16(1).u8(3).str("abc").u16(2).u8(9).str("ab")), 1},
      // A cut 3-byte length prefix likewise.
      {"varlen_cut_prefix", Set(2, TemplateRecord(256, {{7, 2}, {96, 65535}})),
       Set(256, Buf().u16(1).u8(0).u16(2).u8(255).u8(1)), 1},
      // A template without fields yields no records at all.
      {"zero_fields", Set(2, Buf().u16(256).u16(0).u16(257).u16(1).u16(8).u16(4)),
       Set(256, Buf().zeros(12)), 0},
      {"zero_length_fields", Set(2, TemplateRecord(256, {{1, 0}, {2, 0}})),
       Set(256, Buf().zeros(12)), 0},
  };
  for (const auto& c : cases) {
    Decoded d;
    ASSERT_TRUE(d.Read(Ipfix(1, {c.tmpl, c.data})).ok()) << c.name;
    ASSERT_EQ(d.m.DataSets.size(), 1u) << c.name;
    EXPECT_EQ(d.m.DataSets[0].Records.size(), c.records) << c.name;
  }
}

TEST(IpfixTest, FieldsPerDatagramAreBounded) {
  // 1023 zero-length fields and one 1-byte field: a 4000-byte set would yield 4 million fields.
  Buf tmpl;
  tmpl.u16(256).u16(1024);
  for (int i = 0; i < 1023; i++) tmpl.u16(210).u16(0);
  tmpl.u16(4).u16(1);
  Decoded d;
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(2, tmpl), Set(256, Buf().zeros(4000))})).ok());
  size_t records = d.m.DataSets[0].Records.size();
  EXPECT_GT(records, 0u);
  EXPECT_LE(records * 1024, MAX_FIELDS_PER_DATAGRAM);
}

TEST(IpfixTest, VariableLengthFields) {
  Decoded d;
  Buf data;
  data.u8(0);                        // empty
  data.u8(255).u16(300).zeros(300);  // long form
  data.u8(3).str("web");
  Buf tmpl = TemplateRecord(256, {{96, 65535}, {94, 65535}, {96, 65535}});
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(2, tmpl), Set(256, data)})).ok());
  ASSERT_EQ(d.m.DataSets[0].Records.size(), 1u);
  const auto& f = d.m.DataSets[0].Records[0].Fields;
  EXPECT_EQ(f[0].value.kind, translate::ValueKind::Text);
  EXPECT_TRUE(f[0].Bytes().empty());
  EXPECT_EQ(f[1].Bytes().size(), 300u);
  EXPECT_EQ(f[2].value.text(), "web");
  EXPECT_EQ(f[2].length, 65535);
}

TEST(IpfixTest, EnterpriseAndReverseElements) {
  Decoded d;
  Buf tmpl;
  tmpl.u16(256).u16(4);
  tmpl.u16(0x8000 | 1).u16(4).u32(29305);     // reverseOctetDeltaCount
  tmpl.u16(0x8000 | 12232).u16(5).u32(9);     // Cisco applicationCategoryName
  tmpl.u16(0x8000 | 300).u16(4).u32(999999);  // unknown enterprise element
  tmpl.u16(1).u16(8);
  Buf data;
  data.u32(77).str("video").u32(5).u64(1234);
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(2, tmpl), Set(256, data)})).ok());
  const auto& spec = d.m.TemplateSets[0].Records[0]->Fields[2];
  EXPECT_EQ(spec.InformationElementID, 300);
  EXPECT_EQ(spec.EnterpriseNumber, 999999u);
  EXPECT_TRUE(spec.EnterpriseBitSet);
  const auto& f = d.m.DataSets[0].Records[0].Fields;
  EXPECT_EQ(f[0].Name(), "reverseOctetDeltaCount");
  EXPECT_EQ(f[0].value.u, 77u);
  EXPECT_EQ(f[1].Name(), "applicationCategoryName");
  EXPECT_EQ(f[1].value.text(), "video");
  EXPECT_EQ(f[2].entry, nullptr);
  EXPECT_EQ(f[2].enterprise, 999999u);
  EXPECT_EQ(f[2].id, 300);
  EXPECT_FALSE(f[2].value.has_value());
  EXPECT_EQ(f[3].value.u, 1234u);
}

TEST(IpfixTest, OptionsTemplatesAndData) {
  Decoded d;
  Buf ot;
  ot.u16(300).u16(2).u16(1).u16(149).u16(4).u16(96).u16(65535);  // scope: odid; name
  ot.u16(301).u16(1).u16(1).u16(10).u16(4);                      // scope only
  Buf data300 = Buf().u32(7).u8(4).str("http");
  Buf data301 = Buf().u32(3);
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(3, ot), Set(300, data300), Set(301, data301)})).ok());
  ASSERT_EQ(d.m.OptionsTemplateSets[0].Records.size(), 2u);
  ASSERT_EQ(d.m.OptionsDataSets.size(), 2u);
  const auto& r = d.m.OptionsDataSets[0].Records[0];
  EXPECT_EQ(r.ScopeFields[0].Name(), "observationDomainId");
  EXPECT_EQ(r.ScopeFields[0].value.u, 7u);
  EXPECT_EQ(r.Fields[0].value.text(), "http");
  // Only scope fields: kept untranslated.
  const auto& s = d.m.OptionsDataSets[1].Records[0];
  ASSERT_EQ(s.ScopeFields.size(), 1u);
  EXPECT_FALSE(s.ScopeFields[0].translated);
  EXPECT_FALSE(s.ScopeFields[0].value.has_value());
}

TEST(IpfixTest, ReservedSetsAreSkipped) {
  Decoded d;
  ASSERT_TRUE(d.Read(Ipfix(1, {Set(100, Buf().u32(0)), tmpl256(), data256(1)})).ok());
  EXPECT_EQ(d.m.DataSets[0].Records.size(), 1u);
}

TEST(IpfixTest, LengthBoundsTheMessage) {
  Decoded d;
  Buf m = Ipfix(1, {tmpl256(), data256(1)});
  size_t len = m.size();
  m.zeros(20);  // beyond Length: never read
  ASSERT_TRUE(d.Read(m).ok());
  EXPECT_EQ(d.m.Header.Length, len);
}

TEST(IpfixTest, V9TemplateUnderTheSameKeyIsRejected) {
  Decoded d;
  Buf v9 = testing::V9(1, 1, {Set(0, TemplateRecord(256, {{8, 4}}))});
  netflow9::Packet p;
  ASSERT_TRUE(netflow9::Read(v9, d.session.get(), p).ok());
  EXPECT_EQ(d.Read(Ipfix(1, {data256(1)})).message(),
            "ipfix DataSet 0 with observation-domain-id 1, template-id 256, retrieved template "
            "record of type netflow9.TemplateRecord; rejected");
}

TEST(IpfixTest, TextForms) {
  FieldSpecifier a{300, 4, 9, true}, b{8, 4, 0, false};
  EXPECT_EQ(String(FieldSpecifiers{a, b}), "id=300 length=4 enterprise=9,id=8 length=4");
  SetHeader h{256, 20};
  EXPECT_EQ(String(h), "id=256 (data set) length=20");
  h.ID = 3;
  EXPECT_EQ(String(h), "id=3 (options template set) length=20");
}

TEST(IpfixTest, VisitorSeesEveryRecordWithoutStoringThem) {
  struct Collect : RecordVisitor {
    std::vector<uint64_t> bytes;
    void OnRecord(const RecordView& r) override {
      EXPECT_EQ(r.version, 10);
      EXPECT_EQ(r.sourceID, 1u);
      bytes.push_back(r.fields[1].value.u);
    }
  } c;
  auto s = session::New();
  Message m;
  ASSERT_TRUE(ipfix::Read(Ipfix(1, {tmpl256(), data256(3)}), s.get(), m, &c).ok());
  EXPECT_EQ(c.bytes, (std::vector<uint64_t>{1000, 1001, 1002}));
  EXPECT_TRUE(m.DataSets[0].Records.empty());
}

}  // namespace
}  // namespace flx::netflow::ipfix
