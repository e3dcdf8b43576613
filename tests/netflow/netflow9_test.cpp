#include "netflow/netflow9.h"

#include <gtest/gtest.h>

#include <ostream>

#include "builder.h"
#include "netflow/ipfix.h"

namespace flx::netflow::netflow9 {
namespace {

using testing::Buf;
using testing::Set;
using testing::TemplateRecord;
using testing::V9;

struct Decoded {
  std::unique_ptr<BasicSession> session = session::New();
  Packet p;
  runtime::Error Read(const Buf& b) { return netflow9::Read(b, session.get(), p); }
};

// Template 256: IPV4_SRC_ADDR (8, 4), IN_BYTES (1, 4), L4_SRC_PORT (7, 2).
Buf tmpl256() { return Set(0, TemplateRecord(256, {{8, 4}, {1, 4}, {7, 2}})); }
Buf data256(int records, size_t pad = 0) {
  Buf b;
  for (int i = 0; i < records; i++) b.raw({192, 0, 2, uint8_t(i)}).u32(500 + i).u16(1000 + i);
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
class V9ErrorTest : public ::testing::TestWithParam<ErrCase> {};

TEST_P(V9ErrorTest, FailsWithItsMessage) {
  Decoded d;
  EXPECT_EQ(d.Read(GetParam().datagram).message(), GetParam().want);
}

const ErrCase ERR_CASES[] = {
    {"header_cut_count", Buf().u16(9).u8(0),
     "netflow9 header truncated while reading count field: unexpected EOF"},
    {"header_cut_source", Buf().u16(9).u16(1).u32(0).u32(0).u32(0),
     "netflow9 header truncated while reading source-id field: EOF"},
    {"version_8", Buf().u16(8).u16(1).u32(0).u32(0).u32(0).u32(0),
     "version 8 is not a valid NetFlow packet version"},
    {"empty_body", V9(1, 3, {}), "netflow9 message has zero-length body"},
    {"flowset_len_4", V9(1, 3, {Buf().u16(256).u16(4)}),
     "netflow9 FlowSet 0 has illegal size 0 bytes"},
    {"flowset_len_0", V9(1, 3, {tmpl256(), Buf().u16(256).u16(0)}),
     "netflow9 FlowSet 1 has illegal size -4 bytes"},
    {"stray_bytes_within_count", V9(1, 3, {tmpl256(), Buf().u16(0).u8(1)}),
     "netflow9 FlowSetHeader 1 truncated"},
    {"flowset_truncated", V9(1, 3, {Buf().u16(256).u16(40).u32(0)}),
     "netflow9 FlowSet 0 truncated; header says 36 bytes, but message contains only 4"},
    {"template_claims_too_much", V9(1, 1, {Set(0, Buf().u16(256).u16(50).u16(8).u16(4))}),
     "unexpected EOF"},
    {"options_claims_too_much", V9(1, 1, {Set(1, Buf().u16(300).u16(4000).u16(4).u32(0))}),
     "unexpected EOF"},
};
INSTANTIATE_TEST_SUITE_P(Malformed, V9ErrorTest, ::testing::ValuesIn(ERR_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(V9Test, CountDoesNotBoundTheWalk) {
  // Count 1 (or 0) with three flowsets: all three are decoded, as exporters send such packets.
  for (uint16_t count : {0, 1, 2, 30}) {
    Decoded d;
    ASSERT_TRUE(d.Read(V9(7, count, {tmpl256(), data256(2), data256(1)})).ok()) << count;
    ASSERT_EQ(d.p.DataFlowSets.size(), 2u) << count;
    EXPECT_EQ(d.p.DataFlowSets[0].Records.size(), 2u);
    EXPECT_EQ(d.p.DataFlowSets[1].Records.size(), 1u);
  }
}

TEST(V9Test, MalformedTailBeyondCountKeepsWhatCameBefore) {
  Decoded d;
  ASSERT_TRUE(d.Read(V9(7, 2, {tmpl256(), data256(2), Buf().u16(256).u16(0), data256(1)})).ok());
  ASSERT_EQ(d.p.DataFlowSets.size(), 1u);
  EXPECT_EQ(d.p.DataFlowSets[0].Records.size(), 2u);
  Decoded e;
  ASSERT_TRUE(e.Read(V9(7, 2, {tmpl256(), data256(1), Buf().u8(0)})).ok());
}

TEST(V9Test, HeaderOnlyPacket) {
  Decoded d;
  ASSERT_TRUE(d.Read(V9(7, 0, {})).ok());
  EXPECT_EQ(d.p.Header.SourceID, 7u);
  EXPECT_EQ(d.p.Header.SysUpTime, 123456u);
}

TEST(V9Test, RecordsAreDecodedWhole) {
  const struct {
    const char* name;
    Buf packet;
    size_t records;
  } cases[] = {
      {"padding_3", V9(1, 2, {tmpl256(), data256(2, 3)}), 2},
      // 4 or more bytes short of a record are padding too, never a zero-filled record.
      {"padding_6", V9(1, 2, {tmpl256(), data256(2, 6)}), 2},
      {"zero_size_template", V9(1, 2, {Set(0, TemplateRecord(256, {})), Set(256, Buf().zeros(8))}),
       0},
      {"zero_length_fields",
       V9(1, 2, {Set(0, TemplateRecord(256, {{1, 0}})), Set(256, Buf().zeros(8))}), 0},
  };
  for (const auto& c : cases) {
    Decoded d;
    ASSERT_TRUE(d.Read(c.packet).ok()) << c.name;
    ASSERT_EQ(d.p.DataFlowSets.size(), 1u) << c.name;
    EXPECT_EQ(d.p.DataFlowSets[0].Records.size(), c.records) << c.name;
  }
}

TEST(V9Test, FieldsAreTranslated) {
  Decoded d;
  ASSERT_TRUE(d.Read(V9(1, 2, {tmpl256(), data256(2)})).ok());
  const auto& r = d.p.DataFlowSets[0].Records[1];
  EXPECT_EQ(r.TemplateID, 256);
  ASSERT_EQ(r.Fields.size(), 3u);
  EXPECT_EQ(r.Fields[0].Name(), "sourceIPv4Address");
  EXPECT_EQ(r.Fields[1].value.kind, translate::ValueKind::Uint64);
  EXPECT_EQ(r.Fields[1].value.u, 501u);
  EXPECT_EQ(r.Fields[2].value.kind, translate::ValueKind::Uint16);
  EXPECT_EQ(r.Fields[2].value.u, 1001u);
  EXPECT_EQ(d.p.TemplateFlowSets[0].Records[0]->Size(), 10u);
}

TEST(V9Test, VendorAndUnknownTypes) {
  Decoded d;
  Buf t = Set(0, TemplateRecord(260, {{57595, 4}, {33002, 2}, {12232, 4}, {60000, 2}}));
  Buf data = Set(260, Buf().u32(12).u16(5).u32(1).u16(9));
  ASSERT_TRUE(d.Read(V9(1, 2, {t, data})).ok());
  const auto& f = d.p.DataFlowSets[0].Records[0].Fields;
  EXPECT_EQ(f[0].Name(), "CLIENT_NW_LATENCY_MS");
  EXPECT_EQ(f[0].value.u, 12u);
  EXPECT_EQ(f[1].Name(), "firewallExtendedEventCode");
  EXPECT_EQ(f[2].entry, nullptr);  // enterprise-9 elements are IPFIX only
  EXPECT_EQ(f[3].entry, nullptr);
  EXPECT_EQ(f[3].id, 60000);
  EXPECT_TRUE(f[3].translated);
}

TEST(V9Test, TemplatesAcrossPackets) {
  Decoded d;
  ASSERT_TRUE(d.Read(V9(1, 2, {data256(1), tmpl256()})).ok());
  ASSERT_EQ(d.p.DataFlowSets.size(), 1u);
  EXPECT_TRUE(d.p.DataFlowSets[0].Records.empty());
  EXPECT_EQ(d.p.DataFlowSets[0].Bytes.size(), 10u);
  ASSERT_TRUE(d.Read(V9(1, 1, {data256(1)})).ok());
  EXPECT_EQ(d.p.DataFlowSets[0].Records.size(), 1u);
  ASSERT_TRUE(d.Read(V9(2, 1, {data256(1)})).ok());  // another source id
  EXPECT_TRUE(d.p.DataFlowSets[0].Records.empty());
}

TEST(V9Test, TemplateSentAgainUnchangedKeepsTheStoredOne) {
  Decoded d;
  Buf ot = Buf().u16(300).u16(4).u16(8).u16(1).u16(4).u16(34).u16(4).u16(48).u16(1);
  ASSERT_TRUE(d.Read(V9(1, 2, {tmpl256(), Set(1, ot)})).ok());
  auto first = d.session->GetTemplate(1, 256);
  auto options = d.session->GetTemplate(1, 300);
  ASSERT_TRUE(d.Read(V9(1, 3, {tmpl256(), Set(1, ot), data256(2)})).ok());
  EXPECT_EQ(d.session->GetTemplate(1, 256), first);
  EXPECT_EQ(d.session->GetTemplate(1, 300), options);
  ASSERT_EQ(d.p.DataFlowSets[0].Records.size(), 2u);
  EXPECT_EQ(d.p.DataFlowSets[0].Records[1].Fields[1].value.u, 501u);
  // A field of another length, or another scope, is another template.
  ASSERT_TRUE(d.Read(V9(1, 1, {Set(0, TemplateRecord(256, {{8, 4}, {1, 8}, {7, 2}}))})).ok());
  EXPECT_NE(d.session->GetTemplate(1, 256), first);
  Buf ot2 = Buf().u16(300).u16(4).u16(8).u16(2).u16(4).u16(34).u16(4).u16(48).u16(1);
  ASSERT_TRUE(d.Read(V9(1, 1, {Set(1, ot2)})).ok());
  EXPECT_NE(d.session->GetTemplate(1, 300), options);
}

TEST(V9Test, OptionsTemplatesAndData) {
  Decoded d;
  Buf ot;
  ot.u16(300).u16(4).u16(8).u16(1).u16(4).u16(34).u16(4).u16(48).u16(1);  // scope SYSTEM; rate, id
  ot.u16(301).u16(4).u16(4).u16(2).u16(2).u16(82).u16(4);                 // scope INTERFACE; name
  ot.zeros(2);
  Buf data300 = Buf().u32(1).u32(100).u8(3).zeros(3);  // one record and padding
  Buf data301 = Buf().u16(5).str("eth0");
  ASSERT_TRUE(d.Read(V9(1, 3, {Set(1, ot), Set(300, data300), Set(301, data301)})).ok());
  ASSERT_EQ(d.p.OptionsTemplateFlowSets[0].Records.size(), 2u);
  const auto& ot300 = *d.p.OptionsTemplateFlowSets[0].Records[0];
  EXPECT_EQ(ot300.ScopeFieldCount, 1);
  EXPECT_EQ(ot300.FieldCount, 2);
  ASSERT_EQ(d.p.OptionsDataFlowSets.size(), 2u);
  ASSERT_EQ(d.p.OptionsDataFlowSets[0].Records.size(), 1u);
  const auto& r = d.p.OptionsDataFlowSets[0].Records[0];
  EXPECT_EQ(r.ScopeFields.size(), 1u);
  EXPECT_EQ(r.Fields[0].Name(), "samplingInterval");
  EXPECT_EQ(r.Fields[0].value.u, 100u);
  EXPECT_EQ(r.Fields[1].value.u, 3u);
  const auto& r2 = d.p.OptionsDataFlowSets[1].Records[0];
  EXPECT_EQ(r2.Fields[0].value.text(), "eth0");
  EXPECT_EQ(String(ot300),
            "id=300 fields=2 (type=34 length=4,type=48 length=1) scope fields=1 (type=1 length=4)");
}

TEST(V9Test, IpfixTemplateUnderTheSameKeyIsRejected) {
  Decoded d;
  ipfix::Message m;
  ASSERT_TRUE(
      ipfix::Read(testing::Ipfix(1, {Set(2, TemplateRecord(256, {{8, 4}}))}), d.session.get(), m)
          .ok());
  EXPECT_EQ(d.Read(V9(1, 1, {data256(1)})).message(),
            "netflow9 DataFlowSet 0 with source-id 1, template-id 256, retrieved template record "
            "of type ipfix.TemplateRecord; rejected");
}

TEST(V9Test, ReusedPacketKeepsNoStaleRecords) {
  Decoded d;
  ASSERT_TRUE(d.Read(V9(1, 2, {tmpl256(), data256(20)})).ok());
  ASSERT_TRUE(d.Read(V9(1, 1, {data256(1)})).ok());
  ASSERT_EQ(d.p.DataFlowSets.size(), 1u);
  ASSERT_EQ(d.p.DataFlowSets[0].Records.size(), 1u);
  EXPECT_EQ(d.p.DataFlowSets[0].Records[0].Fields[1].value.u, 500u);
  EXPECT_TRUE(d.p.TemplateFlowSets.empty());
}

}  // namespace
}  // namespace flx::netflow::netflow9
