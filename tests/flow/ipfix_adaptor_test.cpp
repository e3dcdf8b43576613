// The IPFIX and NetFlow v9 adaptor: field mapping, template tracking, options data and the
// application table, drop rules and template-only datagrams.
#include "flow/ipfix_adaptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "adaptor_test_util.h"
#include "nf_wire.h"
#include "record/dump.h"

namespace flx::flow {
namespace {

using namespace testwire;
using testutil::Captured;
using testutil::MeterCount;

const F SRC{8, ip4(10, 1, 2, 3)};
const F DST{12, ip4(192, 168, 1, 9)};
const F BYTES{1, be(1000, 8)};
const F PKTS{2, be(10, 8)};

std::shared_ptr<const ExtensibleColumnSet> extSet(std::vector<ExtensibleColumn> cols) {
  runtime::Logger log;
  ColumnMap names;
  for (const auto& c : cols) names[c.ColumnName] = c.ColumnId;
  return NewExtensibleColumnSet(std::move(cols), names, log);
}
ExtensibleColumn ext(uint32_t ent, uint16_t field, std::string name, uint32_t id) {
  ExtensibleColumn c;
  c.Enterprise = ent;
  c.Field = field;
  c.ColumnName = std::move(name);
  c.Label = c.ColumnName;
  c.ColumnId = id;
  return c;
}

const record::Custom* findCustom(const std::vector<record::Custom>& cs, uint32_t id) {
  for (const auto& c : cs)
    if (c.Id() == id) return &c;
  return nullptr;
}

class IPFixTest : public ::testing::Test {
 protected:
  std::unique_ptr<IPFix> make(std::shared_ptr<const CustomColumn> cc = nullptr,
                              std::shared_ptr<const ExtensibleColumnSet> ec = nullptr) {
    IPFixOptions o;
    o.registry = &reg;
    o.sink = log.Sink();
    return std::make_unique<IPFix>(logger, "1:dev:7", std::move(cc), std::move(ec), o);
  }
  // One v9 datagram with the template and one record of the fields.
  DecodeResult one(IPFix& a, const std::vector<F>& fs, ClientFlowControl* ctl = nullptr) {
    return a.Decode(v9(1, {v9Template(300, fs), dataSet(300, {fs})}), ctl);
  }
  int64_t count(IPFix& a, IPFix::Counter c) { return MeterCount(reg, a.MeterName(c)); }
  runtime::Logger logger;
  metrics::Registry reg;
  Captured log;
};

TEST_F(IPFixTest, FieldMapping) {
  auto cc = NewCustomColumn({{"dscp", 50}, {"DST_SR_SIDPATH", 51}, {"FRAGMENTS", 52}});
  auto ec = extSet({ext(0, 33000, "c200", 60), ext(9, 8, "c9", 61), ext(0, 231, "init", 62)});
  Bytes v6s = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes v6d = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char* name;
    std::vector<F> fields;
    std::function<void(const record::Record&, const std::vector<record::Custom>&)> check;
  };
  std::vector<Case> cases = {
      {"v4 addresses, ports, protocol, flags, counters, interfaces, AS, next hop",
       {SRC,
        DST,
        BYTES,
        PKTS,
        {7, be(1234, 2)},
        {11, be(443, 2)},
        {4, be(6, 1)},
        {6, be(0x12, 2)},
        {10, be(3, 4)},
        {14, be(4, 4)},
        {16, be(65001, 4)},
        {17, be(65002, 4)},
        {15, ip4(10, 0, 0, 1)}},
       [](const auto& r, const auto&) {
         EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A010203u);
         EXPECT_EQ(r.Ipv4DstAddr(), 0xC0A80109u);
         EXPECT_EQ(r.InBytes(), 1000u);
         EXPECT_EQ(r.InPkts(), 10u);
         EXPECT_EQ(r.L4SrcPort(), 1234u);
         EXPECT_EQ(r.L4DstPort(), 443u);
         EXPECT_EQ(r.Protocol(), 6u);
         EXPECT_EQ(r.TcpFlags(), 0x12u);
         EXPECT_EQ(r.InputPort(), 3u);
         EXPECT_EQ(r.OutputPort(), 4u);
         EXPECT_EQ(r.SrcAs(), 65001u);
         EXPECT_EQ(r.DstAs(), 65002u);
         EXPECT_EQ(r.Ipv4NextHop(), 0x0A000001u);
         EXPECT_EQ(r.SampleRate(), 0u);
       }},
      {"v6 addresses and MACs",
       {{27, v6s},
        {28, v6d},
        BYTES,
        {56, {1, 2, 3, 4, 5, 6}},
        {80, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}}},
       [&](const auto& r, const auto&) {
         EXPECT_EQ(Bytes(r.Ipv6SrcAddr().begin(), r.Ipv6SrcAddr().end()), v6s);
         EXPECT_EQ(Bytes(r.Ipv6DstAddr().begin(), r.Ipv6DstAddr().end()), v6d);
         EXPECT_EQ(r.SrcEthMac(), 0x010203040506u);
         EXPECT_EQ(r.DstEthMac(), 0x0a0b0c0d0e0fu);
       }},
      {"prefix after the address",
       {SRC, {9, be(24, 1)}, DST, {13, be(32, 1)}, BYTES},
       [](const auto& r, const auto&) {
         EXPECT_EQ(r.SrcRoutePrefix(), 0x0A010200u);
         EXPECT_EQ(r.SrcRouteLength(), 24);
         EXPECT_EQ(r.DstRoutePrefix(), 0xC0A80109u);
         EXPECT_EQ(r.DstRouteLength(), 32);
       }},
      {"prefix before the address",
       {{9, be(16, 1)}, {13, be(0, 1)}, SRC, DST, BYTES},
       [](const auto& r, const auto&) {
         EXPECT_EQ(r.SrcRoutePrefix(), 0x0A010000u);
         EXPECT_EQ(r.SrcRouteLength(), 16);
         EXPECT_EQ(r.DstRoutePrefix(), 0u);
         EXPECT_EQ(r.DstRouteLength(), 0);
       }},
      {"ToS in the table",
       {SRC, DST, BYTES, {5, be(0xB8, 1)}},
       [](const auto& r, const auto& cs) {
         EXPECT_EQ(r.Tos(), 184u);
         auto* c = findCustom(cs, 50);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->Value().Which(), record::CustomValue_Which::UINT32_VAL);
         EXPECT_EQ(c->Value().Uint32Val(), 46u);
       }},
      {"ToS outside the table",
       {SRC, DST, BYTES, {5, be(0x2E, 1)}},
       [](const auto& r, const auto& cs) {
         EXPECT_EQ(r.Tos(), 0x2Eu);
         EXPECT_EQ(findCustom(cs, 50), nullptr);
       }},
      {"ToS then DSCP element: the later wins",
       {SRC, DST, BYTES, {5, be(0xB8, 1)}, {195, be(10, 1)}},
       [](const auto&, const auto& cs) {
         auto* c = findCustom(cs, 50);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->Value().Which(), record::CustomValue_Which::UINT8_VAL);
         EXPECT_EQ(c->Value().Uint8Val(), 10u);
       }},
      {"egress direction",
       {SRC, DST, BYTES, PKTS, {61, be(1, 1)}},
       [](const auto& r, const auto&) {
         EXPECT_EQ(r.OutBytes(), 1000u);
         EXPECT_EQ(r.OutPkts(), 10u);
         EXPECT_EQ(r.InBytes(), 0u);
         EXPECT_EQ(r.InPkts(), 0u);
       }},
      {"ingress direction",
       {SRC, DST, BYTES, PKTS, {61, be(0, 1)}},
       [](const auto& r, const auto&) {
         EXPECT_EQ(r.InBytes(), 1000u);
         EXPECT_EQ(r.OutBytes(), 0u);
       }},
      {"ICMP type",
       {SRC, DST, BYTES, {4, be(1, 1)}, {32, be(0x0303, 2)}},
       [](const auto& r, const auto&) { EXPECT_EQ(r.L4SrcPort(), 771u); }},
      {"TCP keeps its port with a type",
       {SRC, DST, BYTES, {4, be(6, 1)}, {7, be(99, 2)}, {32, be(0x0303, 2)}},
       [](const auto& r, const auto&) { EXPECT_EQ(r.L4SrcPort(), 99u); }},
      {"segment-routing path",
       {SRC,
        DST,
        BYTES,
        {70, {0x00, 0x3E, 0x81}},
        {71, {0, 0, 1}},
        {72, {0x05, 0xDC, 0x51}},
        {73, {0, 0, 0, 1}}},
       [](const auto&, const auto& cs) {
         auto* c = findCustom(cs, 51);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->Value().StrVal(), "1000 24005");
       }},
      {"extensible column, raw bytes as hex",
       {SRC, DST, BYTES, {33000, {0x01, 0xFF}}},
       [](const auto&, const auto& cs) {
         auto* c = findCustom(cs, 60);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->Value().StrVal(), "0x01ff");
       }},
      {"an enterprise field goes only to its enterprise's columns",
       {SRC, DST, BYTES, {8, {7, 7, 7, 7}, 9}},
       [](const auto& r, const auto& cs) {
         // Unknown in enterprise 9: no value for its column, and the address stays.
         EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A010203u);
         EXPECT_EQ(findCustom(cs, 61), nullptr);
       }},
      {"initiator octets feed the byte count",
       {SRC, DST, {231, be(5555, 8)}},
       [](const auto& r, const auto&) { EXPECT_EQ(r.InBytes(), 5555u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make(cc, ec);
    bool ipfix = false;
    for (const auto& f : c.fields) ipfix |= f.enterprise != 0;
    auto d = ipfix ? testwire::ipfix(5, {ipfixTemplate(400, c.fields), dataSet(400, {c.fields})})
                   : v9(1, {v9Template(300, c.fields), dataSet(300, {c.fields})});
    auto res = a->Decode(d, nullptr);
    ASSERT_TRUE(res.ok);
    ASSERT_EQ(res.records.size(), 1u);
    auto cs = res.records[0].Custom().ToArray();
    for (const auto& x : cs) EXPECT_NE(x.Id(), 0u);
    c.check(res.records[0], cs);
  }
}

TEST_F(IPFixTest, DropRules) {
  auto ec = extSet({ext(0, 33000, "c200", 60)});
  auto cc = NewCustomColumn({{"FRAGMENTS", 52}});
  struct Case {
    const char* name;
    std::vector<F> fields;
    IPFix::Counter counter;
    const char* line;
  } cases[] = {
      {"two-byte source address",
       {{8, {1, 2}}, DST, BYTES},
       IPFix::BAD_FIELD_TYPE,
       "unexpected type for field IPV4_SRC_ADDR"},
      {"mask 33",
       {SRC, {9, be(33, 1)}, DST, BYTES},
       IPFix::BAD_MASK,
       "IPV4_SRC_MASK: must be [0-32], but got 33"},
      {"no destination",
       {SRC, BYTES},
       IPFix::MISSING_ADDRESSES,
       "without an IPv4 or IPv6 source and destination address (template 300 of observation "
       "domain 1)"},
      {"no byte count, only a named custom",
       {SRC, DST, {57552, be(1, 4)}},
       IPFix::MISSING_BYTES,
       "without IN_BYTES set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    metrics::Registry r;
    IPFix a(logger, "1:d:2", cc, ec, IPFixOptions{&r, log.Sink()});
    for (int i = 0; i < 2; i++) {
      auto res = one(a, c.fields);
      EXPECT_TRUE(res.ok);
      EXPECT_TRUE(res.records.empty());
    }
    EXPECT_EQ(MeterCount(r, a.MeterName(c.counter)), 2);
    EXPECT_TRUE(log.Has(c.line));
  }
  // The same record with an extensible column filled survives without a byte count.
  auto a = make(cc, ec);
  EXPECT_EQ(one(*a, {SRC, DST, {33000, {1}}}).records.size(), 1u);
}

// Fixed-size templates are read by compiled steps; with them turned off every record goes
// through its decoded fields. Both give the same records, counts and lines, v9 and IPFIX.
TEST_F(IPFixTest, CompiledTemplatesDecodeAsDecodedFields) {
  using Rec = std::vector<F>;
  Bytes v6a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes v6b = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  auto gen = [](uint32_t k) {  // a flow of the generator's layout, varied by k
    return Rec{{1, be(1500 * k + 40, 8)},
               {2, be(k + 1, 8)},
               {4, be(k % 2 ? 6 : 17, 1)},
               {5, be(k * 0x24, 1)},
               {6, be(0x12, 1)},
               {7, be(1024 + k, 2)},
               {8, ip4(10, 0, 0, uint8_t(k))},
               {9, be(8 + k, 1)},
               {10, be(k, 4)},
               {11, be(443, 2)},
               {12, ip4(172, 16, uint8_t(k), 1)},
               {13, be(32 - k, 1)},
               {14, be(7, 4)},
               {15, ip4(192, 168, 0, 1)},
               {16, be(64512 + k, 4)},
               {17, be(64999, 4)},
               {21, be(3600000, 4)},
               {22, be(3500000 + k, 4)}};
  };
  struct Case {
    const char* name;
    std::vector<Rec> records;
    bool compiled, compiledWithColumns;  // whether the template compiles (with extensible columns)
  } cases[] = {
      {"the generator's layout", {gen(0), gen(1), gen(2)}, true, true},
      {"short and long numbers",
       {{SRC,
         DST,
         {1, be(70000, 4)},
         {2, be(5, 4)},
         {4, be(0x1106, 2)},
         {7, be(99, 2)},
         {16, be(65000, 2)},
         {10, be(0x010203, 3)},
         {6, be(2, 1)}},
        {SRC,
         DST,
         {1, be(1, 4)},
         {2, be(0, 4)},
         {4, be(0x0100, 2)},
         {7, be(0xFFFF, 2)},
         {16, be(1, 2)},
         {10, be(0xFFFFFF, 3)},
         {6, be(0x3F, 1)}}},
       true,
       true},
      {"ICMP types and flow directions",
       {{SRC, DST, BYTES, PKTS, {4, be(1, 1)}, {32, be(0x0303, 2)}, {61, be(1, 1)}},
        {SRC, DST, BYTES, PKTS, {4, be(6, 1)}, {32, be(0x0800, 2)}, {61, be(0, 1)}}},
       true,
       true},
      {"v6 addresses and MACs",
       {{{27, v6a}, {28, v6b}, BYTES, {56, {1, 2, 3, 4, 5, 6}}, {80, {9, 8, 7, 6, 5, 4}}},
        {{27, v6b}, {28, v6a}, BYTES, {56, {0, 0, 0, 0, 0, 1}}, {80, {0, 0, 0, 0, 0, 0}}}},
       true,
       true},
      {"a mask of 33 in the second record",
       {{SRC, DST, BYTES, {9, be(24, 1)}, {13, be(16, 1)}},
        {SRC, DST, BYTES, {9, be(33, 1)}, {13, be(16, 1)}},
        {SRC, DST, BYTES, {9, be(0, 1)}, {13, be(40, 1)}}},
       true,
       true},
      // The later of two fields for one record field wins, whatever their lengths.
      {"a field twice",
       {{SRC,
         DST,
         {1, be(7, 3)},
         {1, be(9, 8)},
         {10, be(5, 4)},
         {10, be(6, 2)},
         {5, be(32, 1)},
         {5, be(64, 1)}},
        {SRC,
         DST,
         {1, be(70000, 3)},
         {1, be(0, 8)},
         {10, be(0, 4)},
         {10, be(65535, 2)},
         {5, be(0, 1)},
         {5, be(160, 1)}}},
       true,
       true},
      {"no byte count", {{SRC, DST, PKTS}, {SRC, DST, PKTS}}, true, true},
      {"no destination", {{SRC, BYTES}, {SRC, BYTES}}, true, true},
      {"a two-byte source address", {{{8, {1, 2}}, DST, BYTES}}, false, false},
      {"a four-byte port", {{SRC, DST, BYTES, {7, be(80, 4)}}}, false, false},
      {"an extensible column", {{SRC, DST, BYTES, {60, {4}}}}, true, false},
  };
  auto cc = NewCustomColumn({{"dscp", 50}});
  for (const auto& c : cases) {
    for (auto ec :
         {std::shared_ptr<const ExtensibleColumnSet>(), extSet({ext(0, 60, "version", 60)})}) {
      for (bool ipfixWire : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (ipfixWire ? " (IPFIX)" : " (v9)") +
                     (ec ? " with extensible columns" : ""));
        const Rec& first = c.records.front();
        Bytes d = ipfixWire ? ipfix(4, {ipfixTemplate(300, first), dataSet(300, c.records)})
                            : v9(4, {v9Template(300, first), dataSet(300, c.records)});
        struct Run {
          std::vector<std::string> records;
          std::vector<int64_t> counts;
          decltype(Captured::lines) lines;
        };
        auto run = [&](bool compiled) {
          metrics::Registry r;
          Captured lines;
          IPFixOptions o{&r, lines.Sink()};
          o.compiledPlans = compiled;
          IPFix a(logger, "1:d:2", cc, ec, o);
          Run out;
          for (int i = 0; i < 2; i++) {
            auto res = a.Decode(d, nullptr);
            EXPECT_TRUE(res.ok);
            for (const auto& rec : res.records) out.records.push_back(record::ToJSON(rec));
          }
          EXPECT_EQ(a.Compiled(4, 300), compiled && (ec ? c.compiledWithColumns : c.compiled));
          for (int k = 0; k < IPFix::COUNTERS; k++)
            out.counts.push_back(MeterCount(r, a.MeterName(IPFix::Counter(k))));
          out.lines = lines.lines;
          return out;
        };
        Run fast = run(true), slow = run(false);
        EXPECT_EQ(fast.records, slow.records);
        EXPECT_EQ(fast.counts, slow.counts);
        EXPECT_EQ(fast.lines, slow.lines);
      }
    }
  }
}

TEST_F(IPFixTest, BadDatagramsAndTemplateTracking) {
  auto a = make();
  for (int i = 0; i < 3; i++) EXPECT_FALSE(a->Decode({}, nullptr).ok);
  EXPECT_EQ(count(*a, IPFix::PARSE_FAILED), 3);
  auto v5d = v5(0, {V5Rec{1, 2}});
  auto res = a->Decode(v5d, nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(count(*a, IPFix::BAD_MESSAGE_TYPE), 1);
  EXPECT_EQ(log.lines.size(), 2u);

  log.lines.clear();
  std::vector<F> fs = {SRC, DST, BYTES};
  auto tmpl = v9(77, {v9Template(256, fs)});
  res = a->Decode(tmpl, nullptr);
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.records.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, runtime::Level::Info);
  EXPECT_EQ(log.lines[0].second,
            "received new v9 template for observation domain id 77, template id 256:  8 (4), 12 "
            "(4), 1 (8), ");
  a->Decode(tmpl, nullptr);
  EXPECT_EQ(log.lines.size(), 1u);
  a->Decode(v9(77, {v9Template(256, {SRC, DST})}), nullptr);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].first, runtime::Level::Warn);
  EXPECT_TRUE(log.Has("received modified v9 template for observation domain id 77"));
  // IPFIX text form.
  a->Decode(testwire::ipfix(3, {ipfixTemplate(400, {SRC, {5, {1}, 9}})}), nullptr);
  EXPECT_TRUE(
      log.Has("received new ipfix template for observation domain id 3, template id "
              "400:  0:8 (4), 9:5 (1), "));
  // Repeats are told from the tracked template without a line; a change back is a change.
  const size_t lines = log.lines.size();
  a->Decode(testwire::ipfix(3, {ipfixTemplate(400, {SRC, {5, {1}, 9}})}), nullptr);
  a->Decode(v9(77, {v9Template(256, {SRC, DST})}), nullptr);
  EXPECT_EQ(log.lines.size(), lines);
  a->Decode(tmpl, nullptr);
  ASSERT_EQ(log.lines.size(), lines + 1);
  EXPECT_EQ(log.lines.back().first, runtime::Level::Warn);
  EXPECT_EQ(log.lines.back().second,
            "received modified v9 template for observation domain id 77, template id 256:  8 (4), "
            "12 (4), 1 (8), ");
}

TEST_F(IPFixTest, V1DatagramsAreCountedWithOneLine) {
  // A v1 header (16 bytes) and one zeroed 48-byte record.
  std::vector<uint8_t> v1d = {0, 1, 0, 1, 0, 0, 3, 232, 101, 83, 241, 0, 0, 0, 0, 0};
  v1d.resize(16 + 48);
  auto a = make();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; i++) EXPECT_FALSE(a->Decode(v1d, nullptr).ok);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(*a, IPFix::BAD_MESSAGE_TYPE), 5);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.Has("unexpected message of type *netflow1.Packet"));
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Fills the template store's share of one observation domain (4096 templates, v9 or IPFIX) in
// datagrams of 1024 templates (an IPFIX message holds at most 65535 bytes).
void fillDomain(IPFix& a, uint32_t domain, bool v9wire) {
  for (uint16_t first = 256; first < 256 + 4096; first += 1024) {
    std::vector<Bytes> sets;
    for (uint16_t id = first; id < first + 1024; id++) {
      sets.push_back(v9wire ? v9Template(id, {SRC, DST, BYTES, PKTS})
                            : ipfixTemplate(id, {SRC, DST, BYTES, PKTS}));
    }
    ASSERT_TRUE(a.Decode(v9wire ? v9(domain, sets) : testwire::ipfix(domain, sets), nullptr).ok);
  }
}

TEST_F(IPFixTest, RefusedTemplatesAndTheirRecordsAreCounted) {
  auto a = make();
  fillDomain(*a, 9, true);
  log.lines.clear();
  EXPECT_EQ(count(*a, IPFix::TEMPLATE_REFUSED), 0);

  // A new template of the full domain is refused; its five records are counted, each time the
  // template is announced again it is not counted again, and a record of a stored template of
  // the same datagram still arrives.
  std::vector<F> fs = {SRC, DST, BYTES};
  Bytes d = v9(9, {v9Template(5000, fs), dataSet(5000, {fs, fs, fs, fs, fs}),
                   dataSet(256, {{SRC, DST, BYTES, PKTS}})});
  for (int i = 0; i < 2; i++) {
    auto res = a->Decode(d, nullptr);
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.records.size(), 1u);
  }
  EXPECT_EQ(count(*a, IPFix::TEMPLATE_REFUSED), 1);
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_RECORDS), 10);
  // One line each, however often (the other line says the template lines ran out).
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const auto& l) { return l.second.find("refused") != l.second.npos; }),
            2);
  EXPECT_TRUE(
      log.Has("v9 template 5000 of observation domain 9 refused: the template store is "
              "full"));
  EXPECT_TRUE(log.Has("dropping 5 records of template 5000 of observation domain 9"));
  // The refused template's sets are not data before a template; data of a template never
  // announced is, and is not counted as lost to a refusal.
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_SETS), 0);
  a->Decode(v9(9, {dataSet(6000, {fs})}), nullptr);
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_RECORDS), 10);
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_SETS), 1);

  // IPFIX with a variable-length field: one record with a one-byte length, one with the
  // three-byte form, then padding.
  fillDomain(*a, 10, false);
  Bytes tmpl = {0x17, 0x70, 0, 2, 0, 8, 0, 4, 0, 82, 0xFF, 0xFF};  // id 6000: addr, name (var)
  Bytes data = {10, 0, 0, 1, 3, 'e', 't', 'h', 10, 0, 0, 2, 255, 0, 2, 'l', 'o', 0, 0};
  auto res =
      a->Decode(testwire::ipfix(10, {testwire::set(2, tmpl), testwire::set(6000, data)}), nullptr);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(count(*a, IPFix::TEMPLATE_REFUSED), 2);
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_RECORDS), 12);
}

// After more refusals than the adaptor keeps layouts for, a template refused in a new domain
// (the whole store full) still has its records counted, and a line names that domain.
TEST_F(IPFixTest, RefusalsBeyondTheKeptLayoutsAreCounted) {
  for (bool v9wire : {true, false}) {
    SCOPED_TRACE(v9wire ? "v9" : "ipfix");
    auto a = make();
    // The registry outlives the first adaptor: counts are taken from here.
    int64_t refused0 = count(*a, IPFix::TEMPLATE_REFUSED);
    int64_t dropped0 = count(*a, IPFix::NO_TEMPLATE_RECORDS);
    // 16 domains of 4096 templates fill the store (65536); the next 5120 are refused.
    for (uint32_t domain = 1; domain <= 16; domain++) fillDomain(*a, domain, v9wire);
    fillDomain(*a, 17, v9wire);
    for (uint16_t id = 256; id < 256 + 1024; id++) {
      a->Decode(v9wire ? v9(18, {v9Template(id, {SRC, DST})})
                       : testwire::ipfix(18, {ipfixTemplate(id, {SRC, DST})}),
                nullptr);
    }
    ASSERT_EQ(count(*a, IPFix::TEMPLATE_REFUSED) - refused0, 5120);
    log.lines.clear();

    std::vector<F> fs = {SRC, DST, BYTES};
    std::vector<std::vector<F>> recs(7, fs);
    auto res = a->Decode(v9wire ? v9(99, {v9Template(700, fs), dataSet(700, recs)})
                                : testwire::ipfix(99, {ipfixTemplate(700, fs), dataSet(700, recs)}),
                         nullptr);
    EXPECT_TRUE(res.ok);
    EXPECT_TRUE(res.records.empty());
    EXPECT_EQ(count(*a, IPFix::TEMPLATE_REFUSED) - refused0, 5121);
    EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_RECORDS) - dropped0, 7);
    EXPECT_TRUE(log.Has("template 700 of observation domain 99 refused"));
    EXPECT_TRUE(log.Has("dropping 7 records of template 700 of observation domain 99"));
    // The most recent refusals are kept: a later datagram of the flood's last template counts.
    a->Decode(v9wire ? v9(18, {dataSet(256 + 1023, {{SRC, DST}, {SRC, DST}})})
                     : testwire::ipfix(18, {dataSet(256 + 1023, {{SRC, DST}, {SRC, DST}})}),
              nullptr);
    EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_RECORDS) - dropped0, 9);
  }
}

// Every data record an exporter sends that does not leave as a flow record is counted, in the
// counter of its cause, with a line naming the template and the observation domain (source id);
// zero padding is not a loss. Each case is decoded with compiled templates and without.
TEST_F(IPFixTest, LostRecordsAreCounted) {
  const std::vector<F> fs = {SRC, DST, BYTES};  // 16 bytes a record
  auto body = [](const std::vector<std::vector<F>>& recs, const Bytes& tail) {
    Bytes b = dataSet(300, recs);
    b.insert(b.end(), tail.begin(), tail.end());
    b[2] = uint8_t(b.size() >> 8), b[3] = uint8_t(b.size());
    return b;
  };
  auto withCount = [](Bytes d, uint16_t count) {
    d[2] = uint8_t(count >> 8), d[3] = uint8_t(count);
    return d;
  };
  const std::vector<F> station = {{366, {2, 0, 0, 0, 0, 1}}, BYTES};
  // IPFIX 310: a packet section (variable length) and a byte count.
  const Bytes sectionT = set(2, {0x01, 0x36, 0, 2, 0x01, 0x3B, 0xFF, 0xFF, 0, 1, 0, 8});
  Bytes sections = {4, 0x45, 0, 0, 40};
  for (int i = 0; i < 8; i++) sections.push_back(i == 7 ? 100 : 0);
  sections.insert(sections.end(), sections.begin(), sections.end());
  // v9 300: addresses and a field of length 65535, as some exporters declare text fields.
  const Bytes longT = set(0, {0x01, 0x2C, 0, 3, 0, 8, 0, 4, 0, 12, 0, 4, 0, 82, 0xFF, 0xFF});
  // IPFIX 320: addresses, bytes and a variable-length interface name.
  const Bytes namedT =
      set(2, {0x01, 0x40, 0, 4, 0, 8, 0, 4, 0, 12, 0, 4, 0, 1, 0, 8, 0, 82, 0xFF, 0xFF});
  Bytes named = {10, 1, 2, 3, 192, 168, 1, 9, 0, 0, 0, 0, 0, 0, 3, 232, 3, 'e', 't', 'h'};
  Bytes namedCut(named.begin(), named.begin() + 16);
  namedCut.insert(namedCut.end(), {200, 'l', 'o'});  // 200 bytes announced, 2 there
  named.insert(named.end(), namedCut.begin(), namedCut.end());
  // v9 330: 1000 fields of length 0 before the addresses and bytes: 1003 fields a record, so
  // the datagram's field budget (262144) holds 261 records of the 300 sent.
  std::vector<F> wide(1000, F{21, {}});
  wide.insert(wide.end(), fs.begin(), fs.end());
  const std::vector<std::vector<F>> many(300, wide);
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    size_t records;          // records that leave, all datagrams together
    IPFix::Counter counter;  // COUNTERS: nothing counted
    int64_t count;
    const char* line;
  } cases[] = {
      {"v9 data before its template",
       {v9(1, {dataSet(300, {fs, fs})}), v9(1, {v9Template(300, fs), dataSet(300, {fs})})},
       1,
       IPFix::NO_TEMPLATE_SETS,
       1,
       "data sets of template 300 of observation domain 1"},
      {"IPFIX data before its template",
       {testwire::ipfix(5, {dataSet(300, {fs}), ipfixTemplate(300, fs)})},
       0,
       IPFix::NO_TEMPLATE_SETS,
       1,
       "data sets of template 300 of observation domain 5"},
      {"a station address only (element 366)",
       {v9(1, {v9Template(300, station), dataSet(300, {station, station, station})})},
       0,
       IPFix::MISSING_ADDRESSES,
       3,
       "(template 300 of observation domain 1)"},
      {"packet sections (element 315)",
       {testwire::ipfix(6, {sectionT, set(310, sections)})},
       0,
       IPFix::MISSING_ADDRESSES,
       2,
       "(template 310 of observation domain 6)"},
      {"a source address only", {v9(1, {v9Template(300, {SRC, BYTES}), dataSet(300, {{SRC, BYTES}})})},
       0, IPFix::MISSING_ADDRESSES, 1, "without an IPv4 or IPv6 source and destination address"},
      {"v9 field of length 65535",
       {v9(1, {longT, body({fs, fs}, {})}), v9(1, {body({fs}, {})})},
       0,
       IPFix::CUT_RECORDS,
       2,
       "cut record of template 300 of observation domain 1: a data set ends in 32 bytes that "
       "are neither zero padding nor a whole record (a record of the template takes at least "
       "65543 bytes)"},
      {"v9 remainder that is not padding",
       {v9(1, {v9Template(300, fs), body({fs, fs}, {0, 0, 0, 7})})},
       2,
       IPFix::CUT_RECORDS,
       1,
       "a data set ends in 4 bytes"},
      {"v9 zero padding", {v9(1, {v9Template(300, fs), body({fs, fs}, {0, 0, 0, 0, 0, 0, 0})})},
       2, IPFix::COUNTERS, 0, nullptr},
      {"IPFIX variable-length field past its set",
       {testwire::ipfix(7, {namedT, set(320, named)})},
       1,
       IPFix::CUT_RECORDS,
       1,
       "cut record of template 320 of observation domain 7: a data set ends in 19 bytes"},
      {"past the field budget",
       {v9(1, {v9Template(330, wide), dataSet(330, many)})},
       261,
       IPFix::FIELD_BUDGET_SETS,
       1,
       "dropping the last 624 bytes of a data set of template 330 of observation domain 1"},
      {"v9 bytes after a malformed flowset past the count",
       {withCount(v9(1, {v9Template(300, fs), dataSet(300, {fs}), Bytes{0, 9, 0, 2, 1}}), 2)},
       1,
       IPFix::UNREAD_TAILS,
       1,
       "left the last 5 bytes of a datagram of observation domain 1 unread (a malformed flowset "
       "past the header's count)"},
      {"IPFIX bytes past the message's length",
       {[&] {
         Bytes d = testwire::ipfix(8, {ipfixTemplate(300, fs), dataSet(300, {fs})});
         d.insert(d.end(), {0, 0, 1});
         return d;
       }()},
       1,
       IPFix::UNREAD_TAILS,
       1,
       "left the last 3 bytes of a datagram of observation domain 8 unread (past the message's "
       "length)"},
      {"a datagram that fails after its records",
       {v9(1, {v9Template(300, fs), dataSet(300, {fs, fs}), Bytes{0, 1}})},
       0,
       IPFix::PARSE_FAILED_RECORDS,
       2,
       "dropping 2 records of observation domain 1 decoded from a datagram that then failed to "
       "decode (netflow9 FlowSetHeader 2 truncated)"},
  };
  const IPFix::Counter losses[] = {IPFix::NO_TEMPLATE_SETS, IPFix::MISSING_ADDRESSES,
                                   IPFix::CUT_RECORDS,      IPFix::FIELD_BUDGET_SETS,
                                   IPFix::UNREAD_TAILS,     IPFix::PARSE_FAILED_RECORDS};
  for (const auto& c : cases) {
    for (bool compiled : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (compiled ? "" : " (decoded fields)"));
      metrics::Registry r;
      Captured lines;
      IPFixOptions o{&r, lines.Sink()};
      o.compiledPlans = compiled;
      IPFix a(logger, "1:d:2", nullptr, nullptr, o);
      size_t records = 0;
      for (const Bytes& d : c.datagrams) records += a.Decode(d, nullptr).records.size();
      EXPECT_EQ(records, c.records);
      for (IPFix::Counter k : losses) {
        EXPECT_EQ(MeterCount(r, a.MeterName(k)), k == c.counter ? c.count : 0) << a.MeterName(k);
      }
      if (c.line) {
        EXPECT_TRUE(lines.Has(c.line));
        // What the status line lists: a once-only counter of the client that has counted.
        auto names = metrics::DeferredMeterNames();
        EXPECT_NE(std::find(names.begin(), names.end(), a.MeterName(c.counter)), names.end());
        EXPECT_EQ(a.MeterName(c.counter).rfind("client_", 0), 0u);
      }
    }
  }
}

// Data before its template: one counter for v9 and IPFIX, the sets and their bytes, and a line
// for each template (source id and template id) the first time its data comes too early.
TEST_F(IPFixTest, DataBeforeItsTemplateIsCountedPerTemplate) {
  auto a = make();
  const std::vector<F> fs = {SRC, DST, BYTES};
  const Bytes datagrams[] = {
      v9(1, {dataSet(300, {fs, fs})}),
      v9(1, {dataSet(300, {fs})}),
      v9(1, {dataSet(301, {fs})}),
      v9(2, {dataSet(300, {fs})}),
      testwire::ipfix(1, {dataSet(300, {fs}), dataSet(302, {fs, fs, fs})}),
  };
  for (const Bytes& d : datagrams) EXPECT_TRUE(a->Decode(d, nullptr).records.empty());
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_SETS), 6);
  EXPECT_EQ(MeterCount(reg, a->NoTemplateBytesMeter()), 16 * 9);
  // v9 and IPFIX share the key space: (1, 300) is named once.
  for (const char* key :
       {"template 300 of observation domain 1 ",
        "template 301 of observation "
        "domain 1 ",
        "template 300 of observation domain 2 ", "template 302 of observation domain 1 "}) {
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const auto& l) { return l.second.find(key) != l.second.npos; }),
              1)
        << key;
  }
  EXPECT_EQ(log.lines.size(), 4u);
  // Once the template is known its data leaves, and nothing more is counted.
  EXPECT_EQ(a->Decode(v9(1, {v9Template(300, fs), dataSet(300, {fs, fs})}), nullptr).records.size(),
            2u);
  EXPECT_EQ(count(*a, IPFix::NO_TEMPLATE_SETS), 6);
}

TEST_F(IPFixTest, ResetForgetsWhatWasLearned) {
  auto a = make();
  std::vector<F> fs = {SRC, DST, BYTES, PKTS};
  ASSERT_EQ(a->Decode(v9(1, {v9Template(300, fs), dataSet(300, {fs})}), nullptr).records.size(),
            1u);
  a->Reset();
  EXPECT_TRUE(a->Decode(v9(1, {dataSet(300, {fs})}), nullptr).records.empty());
  EXPECT_EQ(a->Decode(v9(1, {v9Template(300, fs), dataSet(300, {fs})}), nullptr).records.size(),
            1u);
}

TEST_F(IPFixTest, DataBeforeItsTemplateAndTemplateOnly) {
  auto a = make();
  std::vector<F> fs = {SRC, DST, BYTES};
  auto d = v9(1, {dataSet(300, {fs}), v9Template(300, fs)});
  EXPECT_TRUE(a->Decode(d, nullptr).records.empty());
  EXPECT_EQ(a->Decode(v9(1, {dataSet(300, {fs, fs})}), nullptr).records.size(), 2u);

  auto b = make();
  ClientFlowControl ctl{true};
  std::vector<F> bad = {{8, {1, 2}}, DST, BYTES};
  auto res = b->Decode(
      v9(1, {v9Template(300, fs), v9Template(301, bad), dataSet(300, {fs}), dataSet(301, {bad})}),
      &ctl);
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.records.empty());
  EXPECT_TRUE(log.Has("received new v9 template"));
  // The record with a bad byte count was still converted and counted.
  EXPECT_EQ(count(*b, IPFix::BAD_FIELD_TYPE), 1);
  ctl.TemplateOnly = false;
  EXPECT_EQ(b->Decode(v9(1, {dataSet(300, {fs})}), &ctl).records.size(), 1u);
}

TEST_F(IPFixTest, ApplicationTable) {
  auto ec = extSet({ext(0, 96, "app", 70), ext(9, 12243, "tclass", 71)});
  auto a = make(nullptr, ec);
  F scope{95, {0x03, 0x00, 0x00, 0x50}};
  std::string name = "http";
  F nameF{96, Bytes(name.begin(), name.end())};
  nameF.value.push_back(0);
  nameF.value.push_back(0);
  std::string tc = "bulk";
  F cat{12232, Bytes{'w', 'e', 'b'}, 9};
  F tcF{12243, Bytes(tc.begin(), tc.end()), 9};
  std::vector<F> data = {SRC, DST, {95, {0x03, 0x00, 0x00, 0x50}}};
  // The options data set stands after the data set: the record still sees the name.
  auto d = testwire::ipfix(
      1, {ipfixOptionsTemplate(500, {scope}, {nameF, tcF}), ipfixTemplate(501, data),
          dataSet(501, {data}), dataSet(500, {{scope, nameF, tcF}})});
  auto res = a->Decode(d, nullptr);
  ASSERT_TRUE(res.ok);
  const NbarApp* app = a->Applications().Find(50331728);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->appName, "http");
  ASSERT_EQ(res.records.size(), 1u);
  auto cs = res.records[0].Custom().ToArray();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(findCustom(cs, 70)->Value().StrVal(), "http");
  EXPECT_EQ(findCustom(cs, 71)->Value().StrVal(), "bulk");
  // A later record for the same id carrying only the category keeps the name.
  a->Decode(
      testwire::ipfix(1, {ipfixOptionsTemplate(502, {scope}, {cat}), dataSet(502, {{scope, cat}})}),
      nullptr);
  EXPECT_EQ(app->appName, "http");
  EXPECT_EQ(app->appCategory, "web");
  // An id not in the table: the field is unmapped and the record without a byte count dropped.
  std::vector<F> other = {SRC, DST, {95, {1, 2}}};
  res = a->Decode(testwire::ipfix(1, {ipfixTemplate(503, other), dataSet(503, {other})}), nullptr);
  EXPECT_TRUE(res.records.empty());
  EXPECT_EQ(count(*a, IPFix::UNMAPPED_FIELD), 1);
  // Five-byte ids are refused.
  F five{95, {1, 2, 3, 4, 5}};
  a->Decode(testwire::ipfix(
                1, {ipfixOptionsTemplate(504, {five}, {nameF}), dataSet(504, {{five, nameF}})}),
            nullptr);
  EXPECT_TRUE(log.Has("expected 4 or fewer bytes, but got 5"));
  // v9: the id may stand among the non-scope fields; names are capped.
  std::string longName(300, 'n');
  F longF{96, Bytes(longName.begin(), longName.end())};
  F sys{1, {0, 0, 0, 1}};  // a system scope
  auto v = v9(1, {v9OptionsTemplate(600, {sys}, {{95, {1, 2}}, longF}),
                  dataSet(600, {{sys, {95, {1, 2}}, longF}})});
  a->Decode(v, nullptr);
  const NbarApp* v9app = a->Applications().Find(258);
  ASSERT_NE(v9app, nullptr);
  EXPECT_EQ(v9app->appName.size(), MAX_APP_TEXT);
}

TEST_F(IPFixTest, TextAndBitfieldValues) {
  auto cols = std::vector<ExtensibleColumn>{ext(0, 82, "ifname", 80), ext(0, 33001, "bits", 81)};
  cols[1].Bitfield = true;
  cols[1].Low = 4;
  cols[1].High = 12;
  auto a = make(nullptr, extSet(cols));
  F name{82, {'a', 'b', 'c', 0xC3, 0xA9, 0, 0}};
  auto res = one(*a, {SRC, DST, BYTES, name, {33001, {0xAB, 0xCD}}});
  ASSERT_EQ(res.records.size(), 1u);
  auto cs = res.records[0].Custom().ToArray();
  ASSERT_NE(findCustom(cs, 80), nullptr);
  EXPECT_EQ(findCustom(cs, 80)->Value().StrVal(), "abc");
  ASSERT_NE(findCustom(cs, 81), nullptr);
  EXPECT_EQ(findCustom(cs, 81)->Value().Uint32Val(), 0xBCu);
  EXPECT_EQ(ExtractBytesToUint32(Bytes{0xAB, 0xCD}, 0, 4), 0xAu);
  EXPECT_EQ(ExtractBytesToUint32(Bytes{0xAB, 0xCD}, 4, 4), 0u);
  EXPECT_EQ(ExtractBytesToUint32(Bytes{0xAB}, 0, 65), 0u);
}

// The dispatcher's scanner: which datagrams every decoding lane must see.
TEST(TemplateScan, DatagramsThatTeachReachEveryLane) {
  const std::vector<F> fs = {SRC, DST, BYTES};
  const std::vector<F> scope = {{1, be(1, 4)}};
  const std::vector<F> app = {{95, be(7, 4)}, {96, Bytes(8, 'a')}};
  Bytes withdrawal = {0x01, 0x2c, 0, 0};  // IPFIX template 300 withdrawn
  struct Case {
    const char* what;
    Bytes datagram;
    bool teaches;
  };
  const Case cases[] = {
      {"v9 data before its template", v9(1, {dataSet(300, {fs})}), true},
      {"v9 template and data", v9(1, {v9Template(300, fs), dataSet(300, {fs})}), true},
      {"v9 data of a known template", v9(1, {dataSet(300, {fs, fs})}), false},
      {"the same template id of another source", v9(2, {dataSet(300, {fs})}), true},
      {"v9 options template", v9(1, {v9OptionsTemplate(301, scope, app)}), true},
      {"v9 options data", v9(1, {dataSet(301, {app})}), true},
      {"a data template redefined as options", v9(1, {v9OptionsTemplate(300, scope, app)}), true},
      {"data of the template now options", v9(1, {dataSet(300, {app})}), true},
      {"v9 template again", v9(1, {v9Template(300, fs)}), true},
      {"known again", v9(1, {dataSet(300, {fs})}), false},
      {"IPFIX of the same ids is another version", ipfix(1, {dataSet(300, {fs})}), true},
      {"IPFIX template", ipfix(1, {ipfixTemplate(300, fs)}), true},
      {"IPFIX data", ipfix(1, {dataSet(300, {fs}), dataSet(300, {fs})}), false},
      {"IPFIX withdrawal", ipfix(1, {set(2, withdrawal)}), true},
      {"IPFIX data after the withdrawal", ipfix(1, {dataSet(300, {fs})}), true},
      {"a reserved set id", v9(1, {set(7, {0, 0, 0, 0})}), true},
      {"truncated header", Bytes{0, 9, 0, 1}, true},
      {"another version", Bytes(24, 0), true},
  };
  TemplateScan scan;
  for (const Case& c : cases) EXPECT_EQ(scan.Teaches(c.datagram), c.teaches) << c.what;

  // A set longer than its datagram, or a template record cut short: nothing is known any more.
  TemplateScan cut;
  ASSERT_TRUE(cut.Teaches(v9(1, {v9Template(300, fs)})));
  ASSERT_FALSE(cut.Teaches(v9(1, {dataSet(300, {fs})})));
  Bytes broken = v9(1, {v9Template(301, fs)});
  broken.resize(broken.size() - 2);
  broken[23] = uint8_t(broken.size() - 20);  // the set's length as cut
  EXPECT_TRUE(cut.Teaches(broken));
  EXPECT_TRUE(cut.Teaches(v9(1, {dataSet(300, {fs})})));
}

// A lane's adaptor knows what its parent learnt; Learn teaches without a record, line or count.
TEST_F(IPFixTest, ForkAndLearn) {
  auto a = make();
  const std::vector<F> fs = {SRC, DST, BYTES, PKTS};
  ASSERT_EQ(a->Decode(v9(1, {v9Template(300, fs), dataSet(300, {fs})}), nullptr).records.size(),
            1u);
  const size_t lines = log.lines.size();
  std::unique_ptr<FlowAdaptor> f = a->Fork();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Decode(v9(1, {dataSet(300, {fs, fs})}), nullptr).records.size(), 2u);

  // A new template learnt by the lane: no record, no line, no count; its data then decodes.
  const std::vector<F> other = {BYTES, DST, SRC};
  const Bytes bad = v9(1, {v9Template(301, other), dataSet(301, {other}), Bytes{1, 2, 3}});
  f->Learn(bad);
  f->Learn(v9(1, {v9Template(301, other), dataSet(301, {other})}));
  EXPECT_EQ(log.lines.size(), lines);
  EXPECT_EQ(count(*a, IPFix::PARSE_FAILED), 0);
  DecodeResult r = f->Decode(v9(1, {dataSet(301, {other})}), nullptr);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].InBytes(), 1000u);
  // The template the lane learnt is not "new" to it when it comes again: no line.
  EXPECT_EQ(f->Decode(v9(1, {v9Template(301, other)}), nullptr).records.size(), 0u);
  EXPECT_EQ(log.lines.size(), lines);
  // The parent never saw it.
  EXPECT_TRUE(a->Decode(v9(1, {dataSet(301, {other})}), nullptr).records.empty());
}

TEST(EscapeTextTest, ControlCharactersAreEscaped) {
  EXPECT_EQ(EscapeText("a\nb\x1b[31m"), "a\\x0ab\\x1b[31m");
  EXPECT_EQ(EscapeText("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(EscapeText("\xff"), "\\xff");
  EXPECT_EQ(EscapeText(std::string(10, 'x'), 4), "xxxx...");
}

}  // namespace
}  // namespace flx::flow
