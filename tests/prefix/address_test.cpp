#include "prefix/address.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace flx::prefix {
namespace {

std::string Describe(const runtime::Result<ParsedIP>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (r->v4 && r->v6) return "both";
  if (r->v4) return "v4 " + r->v4->String();
  if (r->v6) return "v6 " + r->v6->String();
  return "none";
}

TEST(PrefixParse, ParseIPFromString) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "v4 10.1.2.3/32"},
      {"10.1.2.3/8", "v4 10.0.0.0/8"},
      {"10.1.2.3/08", "v4 10.0.0.0/8"},
      {"0.0.0.0/0", "v4 0.0.0.0/0"},
      {"255.255.255.255/32", "v4 255.255.255.255/32"},
      {"2001:db8::1", "v6 2001:db8::1/128"},
      {"2001:DB8::1/32", "v6 2001:db8::/32"},
      {"2001:db8:ffff:ffff::/63", "v6 2001:db8:ffff:fffe::/63"},
      {"::/0", "v6 ::/0"},
      {"::1", "v6 ::1/128"},
      {"::10.0.0.1", "v6 ::a00:1/128"},
      // The bare mapped address: its /32 network is all zero, not mapped, so an IPv6 key.
      {"::ffff:10.1.2.3", "v6 ::ffff:10.1.2.3/128"},
      // Mapped networks with a 128-bit length are IPv4 keys of the length beyond 96.
      {"::ffff:10.1.2.3/128", "v4 10.1.2.3/32"},
      {"::ffff:10.0.0.0/104", "v4 10.0.0.0/8"},
      {"::ffff:10.0.0.0/96", "v4 0.0.0.0/0"},
      {"::ffff:10.0.0.0/95", "v6 ::fffe:0:0/95"},
      {"1:2:3:4:5:6:1.2.3.4", "v6 1:2:3:4:5:6:102:304/128"},
      // Lengths.
      {"10.1.2.3/33", "error: couldn't parse either v4 or v6 address"},
      {"10.1.2.3/129", "error: Invalid CIDR: 129"},
      {"2001:db8::/129", "error: Invalid CIDR: 129"},
      {"10.1.2.3/256",
       "error: couldn't parse CIDR to int: strconv.ParseUint: parsing \"256\": value out of range"},
      {"10.1.2.3/x",
       "error: couldn't parse CIDR to int: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"10.1.2.3/",
       "error: couldn't parse CIDR to int: strconv.ParseUint: parsing \"\": invalid syntax"},
      {"10.1.2.3/-1",
       "error: couldn't parse CIDR to int: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"10.1.2.3/+8",
       "error: couldn't parse CIDR to int: strconv.ParseUint: parsing \"+8\": invalid syntax"},
      // Not an address.
      {"10.1.2.3/8/8", "error: couldn't parse either v4 or v6 address"},
      {"", "error: couldn't parse either v4 or v6 address"},
      {"# a comment", "error: couldn't parse either v4 or v6 address"},
      {" 10.1.2.3", "error: couldn't parse either v4 or v6 address"},
      {"10.1.2.3 ", "error: couldn't parse either v4 or v6 address"},
      {"010.1.2.3", "error: couldn't parse either v4 or v6 address"},
      {"10.1.2", "error: couldn't parse either v4 or v6 address"},
      {"10.1.2.3.4", "error: couldn't parse either v4 or v6 address"},
      {"10.1.2.256", "error: couldn't parse either v4 or v6 address"},
      {"10..2.3", "error: couldn't parse either v4 or v6 address"},
      {"fe80::1%eth0", "error: couldn't parse either v4 or v6 address"},
      {"1::2::3", "error: couldn't parse either v4 or v6 address"},
      {"1:2:3:4:5:6:7:8:9", "error: couldn't parse either v4 or v6 address"},
      {"1:2:3:4:5:6:7:8::", "error: couldn't parse either v4 or v6 address"},
      {"1:2:3:4:5:6:7", "error: couldn't parse either v4 or v6 address"},
      {"12345::", "error: couldn't parse either v4 or v6 address"},
      {":1::", "error: couldn't parse either v4 or v6 address"},
      {"1:", "error: couldn't parse either v4 or v6 address"},
      {"1:2:3:4:5:1.2.3.4", "error: couldn't parse either v4 or v6 address"},
      {"::1.2.3.4:5", "error: couldn't parse either v4 or v6 address"},
      {"::g", "error: couldn't parse either v4 or v6 address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseIPFromString(c.text)), c.want) << "text: \"" << c.text << "\"";
  }

  // The key words themselves.
  auto mapped = ParseIPFromString("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped.ok() && mapped->v6);
  EXPECT_EQ(mapped->v6->Left, 0u);
  EXPECT_EQ(mapped->v6->Right, 0x0000ffff0a010203ull);
  auto v4 = ParseIPFromString("10.1.2.3");
  ASSERT_TRUE(v4.ok() && v4->v4);
  EXPECT_EQ(v4->v4->Address, 0x0a010203u);
}

TEST(PrefixParse, ParseCIDR) {
  struct Case {
    const char* text;
    const char* want;  // IPNet::String, or the error
    std::size_t ipBytes;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", 4},
      {"10.1.2.3/32", "10.1.2.3/32", 4},
      {"10.1.2.3/0", "0.0.0.0/0", 4},
      {"2001:db8::1/32", "2001:db8::/32", 16},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8", 16},
      {"10.0.0.0", "invalid CIDR address: 10.0.0.0", 0},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33", 0},
      {"10.0.0.0/ 8", "invalid CIDR address: 10.0.0.0/ 8", 0},
      {"10.0.0.0/8 ", "invalid CIDR address: 10.0.0.0/8 ", 0},
      {"::/129", "invalid CIDR address: ::/129", 0},
      {"::/0128", "invalid CIDR address: ::/0128", 0},
      {"x/8", "invalid CIDR address: x/8", 0},
  };
  for (const Case& c : cases) {
    auto r = ParseCIDR(c.text);
    if (c.ipBytes == 0) {
      EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->String(), c.want) << c.text;
    EXPECT_EQ(r->IP.size(), c.ipBytes) << c.text;
    EXPECT_EQ(r->Mask.size(), c.ipBytes) << c.text;
  }
}

TEST(PrefixParse, ParseFromIPAddr) {
  using B = std::vector<uint8_t>;
  const B mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  auto mask16 = [](int ones) {
    B m(16, 0);
    for (int i = 0; i < ones; i++) m[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return m;
  };
  struct Case {
    const char* name;
    IPNet net;
    const char* want;
  } cases[] = {
      {"v4 /8, bits unmasked", {{10, 1, 2, 3}, {255, 0, 0, 0}}, "v4 10.1.2.3/8"},
      {"v4 /32", {{10, 1, 2, 3}, {255, 255, 255, 255}}, "v4 10.1.2.3/32"},
      {"v4 mask with a hole", {{10, 1, 2, 3}, {255, 0, 255, 0}}, "v4 10.1.2.3/0"},
      {"mapped with a 4-byte mask", {mapped, {255, 255, 0, 0}}, "v4 10.1.2.3/16"},
      {"mapped with a 16-byte /120", {mapped, mask16(120)}, "v4 10.1.2.3/24"},
      {"mapped inside a /64", {mapped, mask16(64)}, "v6 ::ffff:10.1.2.3/64"},
      {"v6 /64",
       {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, mask16(64)},
       "v6 2001:db8::1/64"},
      {"5 bytes",
       {{1, 2, 3, 4, 5}, {255, 255, 255, 255, 255}},
       "error: couldn't parse either v4 or v6 address: <nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseFromIPAddr(&c.net)), c.want) << c.name;
  }
  EXPECT_EQ(Describe(ParseFromIPAddr(nullptr)), "error: Nil address: <nil>");
}

TEST(PrefixParse, KeysFromBytes) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const uint8_t v6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(NewIPv4AddressFromBytes(std::span(mapped, 4), 8), (IPv4Address{0, 8}));
  EXPECT_EQ(NewIPv4AddressFromBytes(mapped, 24), (IPv4Address{0xc0000201, 24}));
  EXPECT_EQ(NewIPv4AddressFromBytes(five, 32), (IPv4Address{0, 0}));
  EXPECT_EQ(NewIPv4AddressFromBytes(v6, 32), (IPv4Address{0, 0}));  // 16 bytes, not mapped
  EXPECT_EQ(NewIPv6Address(v6, 48), (IPv6Address{0x20010db800000000ull, 1, 48}));
  EXPECT_EQ(NewIPv6Address(std::span(v6, 15), 48), (IPv6Address{}));
}

TEST(PrefixParse, ShiftsAndMerges) {
  IPv4Address a{0x0a010203, 32};
  a.ShiftLeft(8);
  EXPECT_EQ(a, (IPv4Address{0x01020300, 24}));
  IPv4Address b{0xffffffff, 32};
  b.ShiftLeft(32);
  EXPECT_EQ(b, (IPv4Address{0, 0}));
  IPv6Address c{1, 2, 128};
  c.ShiftLeft(64);
  EXPECT_EQ(c, (IPv6Address{2, 0, 64}));
  IPv6Address d{0, 0x8000000000000000ull, 128};
  d.ShiftLeft(1);
  EXPECT_EQ(d, (IPv6Address{1, 0, 127}));
  EXPECT_TRUE((IPv4Address{0x80000000, 1}).IsLeftBitSet());
  EXPECT_FALSE((IPv6Address{0x7fffffffffffffffull, ~0ull, 128}).IsLeftBitSet());

  // 11 (length 2) joined with 1 (length 1) is 111; stray bits beyond either length stay out.
  Merged32 m = MergePrefixes32(0xffffffff, 2, 0xffffffff, 1);
  EXPECT_EQ(m.bits, 0xe0000000u);
  EXPECT_EQ(m.length, 3u);
  EXPECT_EQ(MergePrefixes32(0xdeadbeef, 32, 0xffffffff, 0).bits, 0xdeadbeefu);
  EXPECT_EQ(MergePrefixes32(0, 0, 0xabcdef01, 32).bits, 0xabcdef01u);

  EXPECT_EQ(_leftMasks32[0], 0u);
  EXPECT_EQ(_leftMasks32[1], 0x80000000u);
  EXPECT_EQ(_leftMasks32[32], 0xffffffffu);
  EXPECT_EQ(_leftMasks64[63], 0xfffffffffffffffeull);
  EXPECT_EQ(_leftMasks64[64], ~0ull);

  // MergePrefixes64 against a bit-by-bit join, lengths across the word boundary.
  using Bits = std::bitset<128>;
  auto toBits = [](uint64_t l, uint64_t r) {
    Bits b;
    for (int i = 0; i < 64; i++) {
      b[127 - i] = (l >> (63 - i)) & 1;
      b[63 - i] = (r >> (63 - i)) & 1;
    }
    return b;
  };
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; i++) {
    uint64_t ll = rng(), lr = rng(), rl = rng(), rr = rng();
    std::size_t llen = rng() % 129;
    std::size_t rlen = rng() % (129 - llen);
    Merged64 got = MergePrefixes64(ll, lr, llen, rl, rr, rlen);
    Bits left = toBits(ll, lr), right = toBits(rl, rr), want;
    for (std::size_t k = 0; k < llen; k++) want[127 - k] = left[127 - k];
    for (std::size_t k = 0; k < rlen; k++) want[127 - llen - k] = right[127 - k];
    ASSERT_EQ(toBits(got.left, got.right), want) << llen << " + " << rlen;
    ASSERT_EQ(got.length, llen + rlen);
  }
}

TEST(PrefixPrint, RFC5952) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::AbCd", "2001:db8::abcd"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1:", nullptr},
      {"::a00:0", "::a00:0"},  // glibc: ::10.0.0.0
      {"::10.0.0.1", "::a00:1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:ffff:a00:1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:fffe:a00:1", "::fffe:a00:1"},
      {"0:0:0:0:1:ffff:a00:1", "::1:ffff:a00:1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    ASSERT_EQ(a->size, 16) << c.in;
    EXPECT_EQ(FormatIP(a->span()), c.want) << c.in;
  }
  EXPECT_EQ(FormatIPv4(0x0a010203), "10.1.2.3");
  EXPECT_EQ((IPv4Address{0x0a010203, 8}).String(), "10.1.2.3/8");  // stored bits, unmasked
  EXPECT_EQ((IPv6Address{0x20010db800000000ull, 1, 32}).String(), "2001:db8::1/32");
  EXPECT_EQ(FormatIP({}), "<nil>");

  // Every printed address parses back to itself; zero groups are frequent so that every
  // compression case comes up.
  std::mt19937_64 rng(5952);
  for (int i = 0; i < 20000; i++) {
    std::array<uint8_t, 16> b{};
    for (int g = 0; g < 8; g++) {
      uint16_t v = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : 0;
      if (rng() % 7 == 0) v = static_cast<uint16_t>(rng() % 16);
      b[2 * g] = static_cast<uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(v);
    }
    std::string text = FormatIPv6(b);
    auto back = ParseAddr(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->bytes, b) << text;
    ASSERT_EQ(text.find(":::"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace flx::prefix
