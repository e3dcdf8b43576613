#include "netflow/translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace flx::netflow::translate {
namespace {

using B = std::vector<uint8_t>;

struct ConvCase {
  const char* name;
  FieldType type;
  B bytes;
  ValueKind kind;
  uint64_t u = 0;  // unsigned kinds
  int64_t i = 0;   // signed kinds and Time (nanoseconds)
  double f = 0;    // floats
  bool b = false;  // Bool
};
// ctest lists a case by its name, not by its bytes (which hold pointers).
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class BytesTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(BytesTest, ConvertsByElementType) {
  const ConvCase& c = GetParam();
  Value v = Bytes(c.bytes, c.type);
  ASSERT_EQ(v.kind, c.kind) << ValueKindName(v.kind);
  EXPECT_EQ(B(v.bytes.begin(), v.bytes.end()), c.bytes);
  switch (v.kind) {
    case ValueKind::Uint8:
    case ValueKind::Uint16:
    case ValueKind::Uint32:
    case ValueKind::Uint64:
      EXPECT_EQ(v.u, c.u);
      break;
    case ValueKind::Int8:
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Int64:
    case ValueKind::Time:
      EXPECT_EQ(v.i, c.i);
      break;
    case ValueKind::Float32:
    case ValueKind::Float64:
      EXPECT_DOUBLE_EQ(v.f, c.f);
      break;
    case ValueKind::Bool:
      EXPECT_EQ(v.b, c.b);
      break;
    default:
      break;
  }
}

const ConvCase CONV_CASES[] = {
    {"empty_u8", FieldType::Unsigned8, {}, ValueKind::Bytes},
    {"empty_octets", FieldType::OctetArray, {}, ValueKind::Bytes},
    {"empty_type0", FieldType::None, {}, ValueKind::Bytes},
    {"empty_string", FieldType::String, {}, ValueKind::Text},
    {"u64_1", FieldType::Unsigned64, {7}, ValueKind::Uint64, 7},
    {"u64_2", FieldType::Unsigned64, {1, 0}, ValueKind::Uint64, 256},
    {"u64_3", FieldType::Unsigned64, {1, 0, 0}, ValueKind::Uint64, 65536},
    {"u64_4", FieldType::Unsigned64, {0, 0, 1, 0}, ValueKind::Uint64, 256},
    {"u64_8", FieldType::Unsigned64, {0, 0, 0, 0, 0, 0, 1, 0}, ValueKind::Uint64, 256},
    {"u64_5_raw", FieldType::Unsigned64, {0, 0, 0, 0, 1}, ValueKind::Bytes},
    {"u64_9_raw", FieldType::Unsigned64, B(9, 1), ValueKind::Bytes},
    {"u16_3_raw", FieldType::Unsigned16, {0, 0, 1}, ValueKind::Bytes},
    {"u16_1", FieldType::Unsigned16, {9}, ValueKind::Uint16, 9},
    {"u32_3", FieldType::Unsigned32, {0, 1, 0}, ValueKind::Uint32, 256},
    {"u32_1_keeps_kind", FieldType::Unsigned32, {200}, ValueKind::Uint32, 200},
    {"s32_3_raw", FieldType::Signed32, {0, 0, 1}, ValueKind::Bytes},
    {"s16_1_neg", FieldType::Signed16, {0xff}, ValueKind::Int16, 0, -1},
    {"s32_2_neg", FieldType::Signed32, {0xff, 0xfe}, ValueKind::Int32, 0, -2},
    {"s8_2", FieldType::Signed8, {0x80, 0x00}, ValueKind::Int8, 0, -128},
    {"s64_8",
     FieldType::Signed64,
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd},
     ValueKind::Int64,
     0,
     -3},
    {"u8_2", FieldType::Unsigned8, {5, 6}, ValueKind::Uint8, 5},
    {"f32_8_first4",
     FieldType::Float32,
     {0x3f, 0x80, 0, 0, 0x40, 0, 0, 0},
     ValueKind::Float32,
     0,
     0,
     1.0},
    {"f64_4", FieldType::Float64, {0x3f, 0x80, 0, 0}, ValueKind::Float64, 0, 0, 1.0},
    {"f64_8", FieldType::Float64, {0x40, 0, 0, 0, 0, 0, 0, 0}, ValueKind::Float64, 0, 0, 2.0},
    {"f64_6_raw", FieldType::Float64, B(6, 0), ValueKind::Bytes},
    {"bool_1", FieldType::Boolean, {1}, ValueKind::Bool, 0, 0, 0, true},
    {"bool_2", FieldType::Boolean, {2}, ValueKind::Bool, 0, 0, 0, false},
    {"bool_0", FieldType::Boolean, {0}, ValueKind::Bool, 0, 0, 0, false},
    {"bool_255", FieldType::Boolean, {255}, ValueKind::Bool, 0, 0, 0, false},
    {"mac_5_raw", FieldType::MacAddress, B(5, 1), ValueKind::Bytes},
    {"mac_8", FieldType::MacAddress, B(8, 1), ValueKind::HardwareAddr},
    {"ipv4_3_raw", FieldType::Ipv4Address, {10, 0, 0}, ValueKind::Bytes},
    {"ipv6_4_raw", FieldType::Ipv6Address, {10, 0, 0, 1}, ValueKind::Bytes},
    {"ipv4_16", FieldType::Ipv4Address, B(16, 1), ValueKind::IP},
    {"secs_0", FieldType::DateTimeSeconds, {0, 0, 0, 0}, ValueKind::Time, 0, 0},
    {"secs_max",
     FieldType::DateTimeSeconds,
     {0xff, 0xff, 0xff, 0xff},
     ValueKind::Time,
     0,
     4294967295LL * 1000000000LL},
    {"secs_8_first4",
     FieldType::DateTimeSeconds,
     {0, 0, 0, 1, 9, 9, 9, 9},
     ValueKind::Time,
     0,
     1000000000LL},
    {"ms_4_raw", FieldType::DateTimeMilliseconds, {0, 0, 3, 0xe8}, ValueKind::Bytes},
    {"ms_8",
     FieldType::DateTimeMilliseconds,
     {0, 0, 0, 0, 0, 0, 3, 0xe8},
     ValueKind::Time,
     0,
     1000000000LL},
    {"us_8",
     FieldType::DateTimeMicroseconds,
     {0, 0, 0, 0, 0, 0, 3, 0xe8},
     ValueKind::Time,
     0,
     1000000LL},
    {"ns_8",
     FieldType::DateTimeNanoseconds,
     {0, 0, 0, 0, 0, 0, 3, 0xe8},
     ValueKind::Time,
     0,
     1000LL},
    {"type_200", FieldType(200), {1, 2}, ValueKind::Bytes},
};

INSTANTIATE_TEST_SUITE_P(Types, BytesTest, ::testing::ValuesIn(CONV_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BytesTest, StringKeepsTrailingZeros) {
  B b = {'a', 'b', 0, 0, ' '};
  Value v = Bytes(b, FieldType::String);
  ASSERT_EQ(v.kind, ValueKind::Text);
  EXPECT_EQ(v.text(), std::string_view("ab\0\0 ", 5));
}

TEST(BytesTest, CompiledConverterAgreesWithBytes) {
  // Every type at every length 0..17 converts the same through the converter resolved once.
  for (int t = 0; t <= 22; t++) {
    for (size_t len = 0; len <= 17; len++) {
      B b(len);
      for (size_t i = 0; i < len; i++) b[i] = uint8_t(0x81 + i * 7);
      Value a = Bytes(b, FieldType(t));
      Value c = Convert(MakeConverter(FieldType(t), uint32_t(len), false), FieldType(t), b);
      ASSERT_EQ(a.kind, c.kind) << t << " " << len;
      if (a.kind != ValueKind::Bytes && a.kind != ValueKind::Text && a.kind != ValueKind::IP &&
          a.kind != ValueKind::HardwareAddr && a.kind != ValueKind::Float32 &&
          a.kind != ValueKind::Float64) {
        EXPECT_EQ(a.u, c.u) << t << " " << len;
      }
    }
  }
}

// What the text of a value looks like wherever the decoders log or keep it.
TEST(ValueStringTest, RendersEachKindOfBytes) {
  struct Case {
    FieldType type;
    B bytes;
    const char* want;
  };
  const Case cases[] = {
      {FieldType::OctetArray, {}, "[]"},
      {FieldType::OctetArray, {0, 9, 10, 99, 100, 255}, "[0 9 10 99 100 255]"},
      {FieldType::Unsigned64, {0, 0, 0, 0, 1}, "[0 0 0 0 1]"},
      {FieldType::MacAddress, {0x00, 0x1b, 0xa0, 0xff, 0x0c, 0x7d}, "00:1b:a0:ff:0c:7d"},
      {FieldType::MacAddress, {0xab, 0, 1, 2, 3, 4, 5, 0xcd}, "ab:00:01:02:03:04:05:cd"},
      {FieldType::Ipv4Address, {192, 0, 2, 1}, "192.0.2.1"},
      {FieldType::Ipv6Address,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:db8::1"},
      {FieldType::Ipv6Address,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xfe},
       "?20010db8000000000000000000000001fe"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueString(Bytes(c.bytes, c.type)), c.want);
}

TEST(FieldTypesTest, NamesResolveExactly) {
  const struct {
    const char* text;
    FieldType want;
  } cases[] = {{"ipv6Address", FieldType::Ipv6Address}, {"unsigned8", FieldType::Unsigned8},
               {"ip4_addr", FieldType::None},           {"unsigned24", FieldType::None},
               {"octetarray", FieldType::None},         {"basicList", FieldType::None}};
  for (const auto& c : cases) {
    FieldType t = FieldType::Unsigned64;
    EXPECT_TRUE(UnmarshalText(c.text, &t).ok());
    EXPECT_EQ(t, c.want) << c.text;
  }
  EXPECT_EQ(FieldTypes().size(), 20u);
  EXPECT_EQ(MinLength(FieldType::Float64), 4u);
  EXPECT_EQ(MinLength(FieldType::DateTimeMilliseconds), 8u);
  EXPECT_EQ(MinLength(FieldType(77)), 0u);
}

TEST(ElementTableTest, HoldsEveryRow) {
  const ElementTable& t = Builtin();
  EXPECT_EQ(t.size(), 1199u);
  size_t reverse = 0, zero = 0;
  for (const auto& [k, e] : t.entries()) {
    reverse += (k >> 16) == 29305;
    zero += (k >> 16) == 0;
  }
  EXPECT_EQ(reverse, 430u);
  EXPECT_EQ(zero, 454u);
}

TEST(ElementTableTest, Lookups) {
  const struct {
    uint32_t ent;
    uint16_t id;
    const char* name;  // nullptr: not found
    FieldType type;
  } cases[] = {
      {0, 1, "octetDeltaCount", FieldType::Unsigned64},
      {29305, 1, "reverseOctetDeltaCount", FieldType::Unsigned64},
      {29305, 149, nullptr, FieldType::None},
      {29305, 210, nullptr, FieldType::None},
      {29305, 471, nullptr, FieldType::None},
      {29305, 33000, "reverseFirewallIngressACL", FieldType::OctetArray},
      {29305, 57581, "reverseRETRANSMITTED_IN_PKTS", FieldType::Unsigned32},
      {29305, 56701, "reversePaloAltoApplicationID", FieldType::String},
      {29305, 295, "reverseIPSecSPI", FieldType::Unsigned32},
      {0, 65, nullptr, FieldType::None},
      {0, 97, nullptr, FieldType::None},
      {0, 416, nullptr, FieldType::None},
      {0, 471, nullptr, FieldType::None},
      {9, 12230, "applicationFamilyName", FieldType::String},
      {9, 12232, "applicationCategoryName", FieldType::String},
      {9, 9360, "PolicyQosQueue INDEX", FieldType::Unsigned32},
      {9, 9268, "artCountRetransmissions ", FieldType::Unsigned32},
      {9, 8232, "PolicyQosClassificationHierarchy", FieldType::None},
      {5951, 203, "netscalerIcaClientIP", FieldType::None},
      {5951, 270, "netscalerUnknown270", FieldType::Unsigned32},
      {5951, 363, "netscalerUnknown363", FieldType::None},
      {0, 12232, nullptr, FieldType::None},
      {0, 57595, "CLIENT_NW_LATENCY_MS", FieldType::Unsigned32},
      {0, 33002, "firewallExtendedEventCode", FieldType::Unsigned16},
      {6871, 21, "reverseFlowDeltaMilliseconds", FieldType::DateTimeMilliseconds},
      {40842, 258, "a10Mystery258", FieldType::Unsigned16},
      {41916, 4322, "viptelaMystery", FieldType::Unsigned32},
      {23867, 27, "silverpeakApplicationCategory", FieldType::String},
      {29305, 23867, nullptr, FieldType::None},
      {0, 291, "basicList", FieldType::None},
  };
  Translate tr(nullptr);
  for (const auto& c : cases) {
    auto [e, found] = tr.Key({c.ent, c.id});
    ASSERT_EQ(found, c.name != nullptr) << c.ent << "/" << c.id;
    if (!found) continue;
    EXPECT_EQ(e.Name, c.name);
    EXPECT_EQ(e.Type, c.type) << c.name;
    EXPECT_EQ(e.FieldID, c.id);
    EXPECT_EQ(e.EnterpriseID, c.ent == 29305 ? 29305u : 0u);
  }
  // A 3-byte value of a type-0 element stays raw; a dateTimeMilliseconds of 4 bytes too.
  B three = {1, 2, 3};
  EXPECT_EQ(Bytes(three, tr.Key({9, 8232}).first.Type).kind, ValueKind::Bytes);
  B four = {1, 2, 3, 4};
  EXPECT_EQ(Bytes(four, tr.Key({5951, 203}).first.Type).kind, ValueKind::Bytes);
  EXPECT_EQ(Bytes(four, tr.Key({6871, 21}).first.Type).kind, ValueKind::Bytes);
}

}  // namespace
}  // namespace flx::netflow::translate
