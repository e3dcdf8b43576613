#include "netflow/decoder.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "netflow/read.h"
#include "netflow/text.h"

namespace flx::netflow {
namespace {

using testing::Buf;

TEST(DecoderTest, VersionDispatch) {
  const struct {
    const char* name;
    Buf datagram;
    const char* want;  // "" for no error
    MessageKind kind;
  } cases[] = {
      {"empty", Buf(), "failed to read netflow version number: EOF", MessageKind::None},
      {"one_byte", Buf().u8(0), "failed to read netflow version number: unexpected EOF",
       MessageKind::None},
      {"version_8", Buf().u16(8).zeros(30), "netflow: unsupported version 8", MessageKind::None},
      {"version_2560", Buf().u16(0x0a00).zeros(30), "netflow: unsupported version 2560",
       MessageKind::None},
      {"ipfix_sees_its_header", Buf().u16(10).u16(12).zeros(12), "short buffer",
       MessageKind::Ipfix},
      {"v9", testing::V9(1, 0, {}), "", MessageKind::V9},
  };
  auto s = session::New();
  Decoder d = NewDecoder(s.get());
  Message m;
  for (const auto& c : cases) {
    EXPECT_EQ(d.Read(c.datagram, m).message(), c.want) << c.name;
    EXPECT_EQ(m.kind, c.kind) << c.name;
  }
}

Buf v5Header(uint16_t count, uint16_t version = 5) {
  return Buf()
      .u16(version)
      .u16(count)
      .u32(3723500)
      .u32(1700000000)
      .u32(1500000000)
      .u32(99)
      .u8(1)
      .u8(2)
      .u16(0x4064);
}
Buf v5Record(uint8_t last, size_t len = 48) {
  Buf r;
  r.raw({10, 0, 0, last}).raw({10, 0, 1, 1}).raw({10, 0, 0, 254});
  r.u16(3).u16(4).u32(10).u32(1500).u32(100).u32(200).u16(1234).u16(80);
  r.u8(0).u8(0x12).u8(6).u8(0x20).u16(65001).u16(65002).u8(24).u8(16).u16(0);
  if (len > 48) r.raw({192, 0, 2, 9});  // v6 Pad3 / v7 RouterSC
  return r;
}

TEST(DecoderTest, FixedFormatVersions) {
  auto s = session::New();
  Decoder d(s.get());
  Message m;
  // v5 with 31 and 32 records decodes: the bound is 32.
  for (uint16_t n : {1, 31, 32}) {
    Buf b = v5Header(n);
    for (int i = 0; i < n; i++) b.raw(v5Record(uint8_t(i)).b);
    b.zeros(5);  // extra bytes are ignored
    ASSERT_TRUE(d.Read(b, m).ok()) << n;
    ASSERT_EQ(m.kind, MessageKind::V5);
    ASSERT_EQ(m.v5.Records.size(), n);
  }
  const auto& r = m.v5.Records[31];
  EXPECT_EQ(netflow5::String(r), "10.0.0.31:1234 -> 10.0.1.1:80");
  EXPECT_EQ(r.Protocol, 6);
  EXPECT_EQ(r.SrcAS, 65001);
  EXPECT_EQ(r.SampleInterval(), 1);
  EXPECT_EQ(m.v5.Header.SamplingInterval, 0x4064);
  // Nanoseconds of a second or more carry into the seconds.
  EXPECT_EQ(m.v5.Header.UnixSec, 1700000001);
  EXPECT_EQ(m.v5.Header.UnixNsec, 500000000);

  const struct {
    const char* name;
    Buf b;
    const char* want;
  } bad[] = {
      {"count_33", v5Header(33), "protocol error: 33 flows out of bounds"},
      {"count_0", v5Header(0), "protocol error: 0 flows out of bounds"},
      {"v5_short_record",
       [] {
         Buf b = v5Header(1);
         b.raw(v5Record(1).b);
         b.b.pop_back();
         return b;
       }(),
       "unexpected EOF"},
      {"v5_missing_record",
       [] {
         Buf b = v5Header(2);
         b.raw(v5Record(1).b);
         return b;
       }(),
       "EOF"},
      {"v7_short_router",
       [] {
         Buf b = v5Header(1, 7);
         b.raw(v5Record(1, 52).b);
         b.b.pop_back();
         return b;
       }(),
       "unexpected EOF"},
  };
  for (const auto& c : bad) EXPECT_EQ(d.Read(c.b, m).message(), c.want) << c.name;

  Buf v7 = v5Header(1, 7);
  v7.raw(v5Record(1, 52).b);
  ASSERT_TRUE(d.Read(v7, m).ok());
  EXPECT_EQ(m.kind, MessageKind::V7);
  EXPECT_EQ(m.v7.Records[0].RouterSC, (IPv4{192, 0, 2, 9}));
  EXPECT_EQ(m.v7.Records[0].Flags, 0);
  Buf v6 = v5Header(1, 6);
  v6.raw(v5Record(1, 52).b);
  ASSERT_TRUE(d.Read(v6, m).ok());
  EXPECT_EQ(m.v6.Records[0].Pad3, 0xc0000209u);

  Buf v1 = Buf().u16(1).u16(1).u32(1000).u32(1700000000).u32(0);
  v1.raw({10, 1, 1, 1}).raw({10, 2, 2, 2}).zeros(4).u16(1).u16(2).u32(3).u32(400).u32(0).u32(0);
  v1.u16(53).u16(5353).u16(0).u8(17).u8(0).u8(0).u8(0).u16(0).u32(0);
  ASSERT_TRUE(d.Read(v1, m).ok());
  EXPECT_EQ(m.kind, MessageKind::V1);
  EXPECT_EQ(netflow1::String(m.v1.Records[0]), "10.1.1.1:53 -> 10.2.2.2:5353");
  EXPECT_EQ(m.v1.Records[0].Protocol, 17);
}

TEST(SessionTest, StoreIsBounded) {
  auto s = session::New({/*maxTemplates=*/6, /*maxPerSource=*/4});
  auto t = [](uint16_t id) {
    auto r = std::make_shared<netflow9::TemplateRecord>();
    r->TemplateID = id;
    return r;
  };
  // Templates are stored with the session's lock held, as the decoders store them.
  auto add = [&](uint32_t source, uint16_t id) {
    s->Lock();
    bool ok = s->AddTemplate(source, t(id));
    s->Unlock();
    return ok;
  };
  for (uint16_t id = 256; id < 262; id++) add(1, id);  // 4 kept, 2 refused
  EXPECT_EQ(s->Stats().templates, 4u);
  EXPECT_EQ(s->Stats().refused, 2u);
  EXPECT_TRUE(add(1, 256));  // replacing an existing key is never refused
  EXPECT_TRUE(add(2, 256));
  EXPECT_TRUE(add(3, 256));
  EXPECT_FALSE(add(4, 256));  // total cap
  EXPECT_EQ(s->Stats().templates, 6u);
  EXPECT_EQ(s->GetTemplate(4, 256), nullptr);
  EXPECT_NE(s->GetTemplate(3, 256), nullptr);
  s->Clear();
  EXPECT_EQ(s->Stats().templates, 0u);
  EXPECT_EQ(s->Stats().refused, 0u);
  EXPECT_EQ(s->GetTemplate(1, 256), nullptr);
  EXPECT_TRUE(add(4, 256));
}

// Where a data set's records end, what follows them is told apart: zero padding, a cut record
// (a remainder shorter than a record holding a non-zero byte, a v9 field of length 65535 that no
// set can hold, a variable-length field past the set), data before its template, the field
// budget; and bytes the walk never reaches. The same on the general form, with a visitor that
// takes runs of fixed-size records whole, and with one that takes them record by record.
TEST(DecoderTest, HowDataSetsEnd) {
  using testing::Set;
  using testing::TemplateRecord;
  const Buf v9t = Set(0, TemplateRecord(256, {{8, 4}, {1, 4}}));  // 8 bytes a record
  const Buf ipt = Set(2, TemplateRecord(256, {{8, 4}, {1, 4}}));
  auto records = [](int n) {
    Buf b;
    for (int i = 0; i < n; i++) b.raw({10, 0, 0, uint8_t(i + 1)}).u32(100 + i);
    return b;
  };
  // 1000 fields of length 0 and one byte: 1001 fields a one-byte record, 261 in the budget.
  Buf wide;
  wide.u16(257).u16(1001);
  for (int i = 0; i < 1000; i++) wide.u16(1).u16(0);
  wide.u16(4).u16(1);
  Buf bytes300;
  for (int i = 0; i < 300; i++) bytes300.u8(6);
  // IPFIX 258: an address and a variable-length name.
  const Buf named = Set(2, Buf().u16(258).u16(2).u16(8).u16(4).u16(82).u16(65535));
  const Buf oneNamed = Buf().raw({10, 0, 0, 1}).u8(3).str("eth");
  Buf opts;  // v9 options template 300: scope system (4), sampling interval (4)
  opts.u16(300).u16(4).u16(4).u16(1).u16(4).u16(34).u16(4);
  const struct {
    const char* name;
    Buf datagram;
    bool options;  // the options data set is looked at, else the last data set
    SetEnd end;
    uint16_t rest;
    size_t records;
    size_t unread = 0;
  } cases[] = {
      {"v9 zero padding", testing::V9(1, 2, {v9t, Set(256, records(2).zeros(3))}), false,
       SetEnd::Whole, 0, 2},
      {"v9 zero padding of 7 bytes", testing::V9(1, 2, {v9t, Set(256, records(2).zeros(7))}),
       false, SetEnd::Whole, 0, 2},
      {"v9 remainder with a non-zero byte",
       testing::V9(1, 2, {v9t, Set(256, records(2).raw({0, 0, 1}))}), false, SetEnd::CutRecord, 3,
       2},
      {"v9 field of length 65535",
       testing::V9(1, 2,
                   {Set(0, TemplateRecord(256, {{8, 4}, {82, 65535}})), Set(256, records(2))}),
       false, SetEnd::CutRecord, 16, 0},
      {"v9 data before its template", testing::V9(1, 2, {Set(256, records(2)), v9t}), false,
       SetEnd::NoTemplate, 16, 0},
      {"v9 past the field budget", testing::V9(1, 2, {Set(0, wide), Set(257, bytes300)}), false,
       SetEnd::FieldBudget, 39, 261},
      {"v9 options remainder with a non-zero byte",
       testing::V9(1, 2, {Set(1, opts), Set(300, Buf().u32(1).u32(64).u32(1).u16(64))}), true,
       SetEnd::CutRecord, 6, 1},
      {"ipfix zero padding", testing::Ipfix(1, {ipt, Set(256, records(3).zeros(5))}), false,
       SetEnd::Whole, 0, 3},
      {"ipfix remainder with a non-zero byte",
       testing::Ipfix(1, {ipt, Set(256, records(3).raw({0, 0, 0, 0, 0, 2}))}), false,
       SetEnd::CutRecord, 6, 3},
      {"ipfix variable-length field past the set",
       testing::Ipfix(1, {named, Set(258, Buf(oneNamed).raw({10, 0, 0, 2}).u8(200).str("lo"))}),
       false, SetEnd::CutRecord, 7, 1},
      {"ipfix zero bytes after a variable-length record",
       testing::Ipfix(1, {named, Set(258, Buf(oneNamed).zeros(3))}), false, SetEnd::Whole, 0, 1},
      {"v9 malformed flowset past the count",
       testing::V9(1, 1, {v9t, Set(256, records(1)), Buf().u16(258).u16(0).u32(7)}), false,
       SetEnd::Whole, 0, 1, 8},
      {"v9 zero bytes past the count", testing::V9(1, 1, {v9t, Set(256, records(1)), Buf().zeros(6)}),
       false, SetEnd::Whole, 0, 1, 0},
      {"ipfix bytes past the message's length",
       [&] {
         Buf m = testing::Ipfix(1, {ipt, Set(256, records(1))});
         return m.raw({0, 0, 9});
       }(),
       false, SetEnd::Whole, 0, 1, 3},
      {"ipfix zero bytes past the message's length",
       [&] {
         Buf m = testing::Ipfix(1, {ipt, Set(256, records(1))});
         return m.zeros(4);
       }(),
       false, SetEnd::Whole, 0, 1, 0},
  };
  struct Count : RecordVisitor {
    bool runs;
    size_t data = 0, options = 0;
    void OnRecord(const RecordView& r) override { (r.options ? options : data)++; }
    bool OnRecords(const RecordView&, std::span<const uint8_t>, size_t count, size_t) override {
      if (runs) data += count;
      return runs;
    }
  };
  for (const auto& c : cases) {
    for (int way = 0; way < 3; way++) {
      SCOPED_TRACE(std::string(c.name) + (way == 0 ? "" : way == 1 ? " (runs)" : " (records)"));
      auto s = session::New();
      Decoder d(s.get());
      Message m;
      Count v;
      v.runs = way == 1;
      ASSERT_TRUE(d.Read(c.datagram, m, way ? &v : nullptr).ok());
      const bool v9 = m.kind == MessageKind::V9;
      EXPECT_EQ(v9 ? m.v9.Unread : m.ipfix.Unread, c.unread);
      SetEnd end = SetEnd::Whole;
      uint16_t rest = 0;
      size_t n = 0;
      auto look = [&](const auto& set, size_t seen) {
        end = set.End, rest = set.Rest, n = way ? seen : set.Records.size();
      };
      if (c.options) {
        v9 ? look(m.v9.OptionsDataFlowSets.at(0), v.options)
           : look(m.ipfix.OptionsDataSets.at(0), v.options);
      } else {
        v9 ? look(m.v9.DataFlowSets.back(), v.data) : look(m.ipfix.DataSets.back(), v.data);
      }
      EXPECT_EQ(int(end), int(c.end));
      EXPECT_EQ(rest, c.rest);
      EXPECT_EQ(n, c.records);
    }
  }
}

TEST(ReadTest, WireReaders) {
  std::vector<uint8_t> one = {0xab};
  read::Stream s(one);
  uint16_t v = 0;
  EXPECT_EQ(read::Uint16(&v, s).message(), "unexpected EOF");
  EXPECT_EQ(v, 0xab00);

  const struct {
    const char* name;
    Buf in;
    size_t len;
    const char* err;
  } cases[] = {
      {"long_form", Buf().u8(0xff).u16(0x100).zeros(256), 256, ""},
      {"short_fill", Buf().u8(0xfe).zeros(10), 254, ""},
      {"cut_length", Buf().u8(0xff).u8(1), 0, "unexpected EOF"},
      {"empty", Buf().u8(0), 0, ""},
      {"at_end", Buf().u8(3), 0, "EOF"},
  };
  for (const auto& c : cases) {
    read::Stream st(c.in);
    auto r = read::VariableLength(st);
    EXPECT_EQ(r.error().message(), c.err) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.len) << c.name;
    }
  }
}

}  // namespace
}  // namespace flx::netflow

namespace flx::netflow {
namespace {

TEST(TextTest, HexDumpLayout) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 18; i++) b.push_back(uint8_t(0x41 + i));
  b[1] = 0x01;
  EXPECT_EQ(text::HexDump(b),
            "00000000  41 01 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
            "00000010  51 52                                             |QR|\n");
}

TEST(DecoderTest, VisitorSeesV9DataAndOptionsRecords) {
  struct Collect : RecordVisitor {
    std::vector<std::pair<bool, uint64_t>> seen;
    void OnRecord(const RecordView& r) override {
      EXPECT_EQ(r.version, 9);
      EXPECT_EQ(r.sourceID, 3u);
      EXPECT_EQ(r.sysUpTime, 123456u);
      seen.push_back({r.options, r.fields[0].value.u});
      if (r.options) {
        EXPECT_EQ(r.scopeFields.size(), 1u);
      }
    }
  } c;
  Buf opts;
  opts.u16(300).u16(4).u16(4).u16(1).u16(4).u16(34).u16(4);
  Buf pkt = testing::V9(
      3, 4,
      {testing::Set(0, testing::TemplateRecord(256, {{1, 4}})), testing::Set(1, opts),
       testing::Set(256, Buf().u32(11).u32(12)), testing::Set(300, Buf().u32(1).u32(64))});
  auto s = session::New();
  Decoder d(s.get());
  Message m;
  ASSERT_TRUE(d.Read(pkt, m, &c).ok());
  EXPECT_EQ(c.seen, (std::vector<std::pair<bool, uint64_t>>{{false, 11}, {false, 12}, {true, 64}}));
  EXPECT_TRUE(m.v9.DataFlowSets[0].Records.empty());
  EXPECT_EQ(m.v9.TemplateFlowSets.size(), 1u);
}

}  // namespace
}  // namespace flx::netflow
