// The request builder: address sides of both families, duplicates and the positions the answer
// is read back by, and the two operations on the answer.
#include "tagging/request_builder.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace flx::tagging {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

std::vector<uint8_t> v6(uint64_t left, uint64_t right) {
  std::vector<uint8_t> v(16);
  for (int i = 0; i < 8; i++) {
    v[i] = uint8_t(left >> (56 - 8 * i));
    v[8 + i] = uint8_t(right >> (56 - 8 * i));
  }
  return v;
}

TEST(TagRequestBuilder, FlowIPSides) {
  struct Case {
    const char* name;
    uint32_t v4;
    std::vector<uint8_t> v6;
    IPType type;
    uint32_t wantV4;
    std::string wantV6;
  };
  std::vector<uint8_t> seventeen = v6(1, 2);
  seventeen.push_back(0xFF);
  const Case cases[] = {
      {"nothing", 0, {}, IPType::None, 0, ""},
      {"ipv4", 0x0A000001, {}, IPType::IPv4, 0x0A000001, ""},
      {"both: ipv4 wins", 0x0A000001, v6(1, 2), IPType::IPv4, 0x0A000001, ""},
      {"loopback ::1", 0, v6(0, 1), IPType::IPv6, 0, "0,1"},
      {"2001:db8::ff", 0, v6(0x20010DB800000000ull, 0xFF), IPType::IPv6, 0,
       "2306139568115548160,255"},
      {"largest halves", 0, v6(~0ull, ~0ull), IPType::IPv6, 0,
       "18446744073709551615,18446744073709551615"},
      {"short ipv6 reads as zero", 0, bytes({1, 2, 3}), IPType::IPv6, 0, "0,0"},
      {"15 bytes", 0, std::vector<uint8_t>(15, 0xFF), IPType::IPv6, 0, "0,0"},
      {"17 bytes: first 16 count", 0, seventeen, IPType::IPv6, 0, "1,2"},
  };
  for (const Case& c : cases) {
    FlowIP ip = NewFlowIP(c.v4, c.v6);
    EXPECT_EQ(ip.Type, c.type) << c.name;
    EXPECT_EQ(ip.IPv4, c.wantV4) << c.name;
    EXPECT_EQ(ip.IPv6, c.wantV6) << c.name;
  }
}

// Sides of several records: each distinct address once, and every side finds the position that
// holds its own address.
TEST(TagRequestBuilder, DistinctAddressesAndPositions) {
  struct Side {
    uint32_t v4;
    std::vector<uint8_t> v6;
    uint64_t mac;
  };
  const std::vector<Side> sides = {
      {0x0A000001, {}, 0x001122334455}, {0x0A000002, {}, 0x001122334455},
      {0x0A000001, {}, 0x00AABBCCDDEE}, {0, v6(0, 1), 0},
      {0, v6(5, 6), 0x001122334455},    {0, v6(0, 1), 0},
      {0xC0A80001, v6(7, 8), 0},        {0, {}, 0},
  };
  TagRequestBatchBuilder b;
  for (const Side& s : sides) {
    b.Add(NewFlowIP(s.v4, s.v6));
    if (s.mac) b.AddMACAddress(s.mac);
  }
  EXPECT_EQ(b.IPCount(), 5);  // 3 IPv4 + 2 IPv6; MACs do not count
  TagRequestBatch req = b.Batch(42);
  EXPECT_EQ(req.batchid(), 42u);
  EXPECT_GT(req.requesttimeunixnano(), 0);
  ASSERT_EQ(req.ipv4addresses_size(), 3);
  ASSERT_EQ(req.ipv6addresses_size(), 2);
  ASSERT_EQ(req.macaddresses_size(), 2);
  EXPECT_EQ((std::set<uint32_t>(req.ipv4addresses().begin(), req.ipv4addresses().end())),
            (std::set<uint32_t>{0x0A000001, 0x0A000002, 0xC0A80001}));
  EXPECT_EQ((std::set<std::string>(req.ipv6addresses().begin(), req.ipv6addresses().end())),
            (std::set<std::string>{"0,1", "5,6"}));
  for (const Side& s : sides) {
    FlowIP ip = NewFlowIP(s.v4, s.v6);
    if (ip.Type == IPType::IPv4) {
      EXPECT_EQ(req.ipv4addresses(b.RequestIndexForIPv4Address(ip.IPv4)), ip.IPv4);
    } else if (ip.Type == IPType::IPv6) {
      EXPECT_EQ(req.ipv6addresses(b.RequestIndexForIPv6Address(ip.IPv6)), ip.IPv6);
    }
    if (s.mac) {
      EXPECT_EQ(req.macaddresses(b.RequestIndexForMACAddress(s.mac)), s.mac);
    }
  }
  // The IPv6 address of a side that also has IPv4 was not requested.
  EXPECT_DEATH(b.RequestIndexForIPv6Address("7,8"), "Could not find v6 address in request batch");
}

// Records added whole: each keeps where its addresses are, as the lookups give them, and the
// request is the one that adding the same addresses one by one gives.
TEST(TagRequestBuilder, RecordPositions) {
  struct Rec {
    uint32_t srcV4;
    std::vector<uint8_t> srcV6;
    uint32_t dstV4;
    std::vector<uint8_t> dstV6;
    uint64_t srcMAC, dstMAC;
  };
  std::vector<Rec> recs = {
      {0x0A000001, {}, 0x0A000002, {}, 0x001122334455, 0},
      {0x0A000002, {}, 0, v6(0, 1), 0, 0x001122334455},
      {0, {}, 0, {}, 0, 0},                             // no address on either side
      {0, v6(5, 6), 0xC0A80001, v6(7, 8), 0xAA, 0xBB},  // IPv4 wins on the destination
      {0x0A000001, {}, 0, v6(5, 6), 0xBB, 0xAA},        // every address seen before
  };
  for (uint32_t k = 0; k < 300; k++)  // enough for the address tables to grow a few times
    recs.push_back({0x0B000000 + k * 7919, {}, 0, v6(k % 11, k), k % 5, uint64_t(k) << 8});
  TagRequestBatchBuilder whole, oneByOne;
  for (const Rec& r : recs) {
    const FlowIP src = NewFlowIP(r.srcV4, r.srcV6), dst = NewFlowIP(r.dstV4, r.dstV6);
    whole.AddRecord(src, dst, r.srcMAC, r.dstMAC);
    oneByOne.Add(src), oneByOne.Add(dst);
    oneByOne.AddMACAddress(r.srcMAC), oneByOne.AddMACAddress(r.dstMAC);
  }
  TagRequestBatch req = whole.Batch(5), other = oneByOne.Batch(5);
  other.set_requesttimeunixnano(req.requesttimeunixnano());
  EXPECT_EQ(req.SerializeAsString(), other.SerializeAsString());
  ASSERT_EQ(whole.Positions().size(), recs.size());
  EXPECT_TRUE(oneByOne.Positions().empty());
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(i);
    const Rec& r = recs[i];
    const TagRequestBatchBuilder::RecordPositions& at = whole.Positions()[i];
    const auto side = [&](const FlowIP& ip, IPType type, int32_t pos) {
      EXPECT_EQ(type, ip.Type);
      switch (ip.Type) {
        case IPType::IPv4:
          EXPECT_EQ(pos, whole.RequestIndexForIPv4Address(ip.IPv4));
          EXPECT_EQ(req.ipv4addresses(pos), ip.IPv4);
          break;
        case IPType::IPv6:
          EXPECT_EQ(pos, whole.RequestIndexForIPv6Address(ip.IPv6));
          EXPECT_EQ(req.ipv6addresses(pos), ip.IPv6);
          break;
        case IPType::None:
          EXPECT_EQ(pos, -1);
          break;
      }
    };
    side(NewFlowIP(r.srcV4, r.srcV6), at.sourceType, at.source);
    side(NewFlowIP(r.dstV4, r.dstV6), at.destType, at.dest);
    EXPECT_EQ(req.macaddresses(at.sourceMAC), r.srcMAC);
    EXPECT_EQ(req.macaddresses(at.destMAC), r.dstMAC);
  }
}

TEST(TagRequestBuilder, EmptyBatchAndProgrammingErrors) {
  TagRequestBatchBuilder b;
  b.Add(NewFlowIP(0, {}));
  EXPECT_EQ(b.IPCount(), 0);
  EXPECT_DEATH(b.RequestIndexForIPv4Address(1), "Could not find v4 address in request batch");
  b.AddIPv4Address(1);
  // Before Batch no address has a position.
  EXPECT_DEATH(b.RequestIndexForIPv4Address(1), "Could not find v4 address in request batch");
  TagRequestBatchBuilder empty;
  TagRequestBatch req = empty.Batch(7);
  EXPECT_EQ(req.ipv4addresses_size(), 0);
  EXPECT_EQ(req.ipv6addresses_size(), 0);
  EXPECT_EQ(req.macaddresses_size(), 0);
  EXPECT_DEATH(empty.RequestIndexForMACAddress(9), "Could not find MAC address in request batch");
}

TEST(TagRequestBuilder, ResponseCountAndReset) {
  TagResponseBatch r;
  r.set_batchid(3);
  r.set_requesttimeunixnano(99);
  for (int i = 0; i < 3; i++) r.add_ipv4tagindexes()->add_indexes(i);
  for (int i = 0; i < 2; i++) r.add_ipv6tagindexes();
  for (int i = 0; i < 4; i++) r.add_macaddressindexes();
  r.add_tags()->set_bytes("x");
  r.add_globalmappings()->set_bytes("y");
  r.add_ipv4ipmappingindexes();
  r.add_ipv6ipmappingindexes();
  r.add_ipv4asns(1);
  r.add_ipv6asns(2);
  EXPECT_EQ(IPAddressCount(r), 5);
  ResetBatch(r, 11, 12345);
  EXPECT_EQ(r.batchid(), 11u);
  EXPECT_EQ(r.requesttimeunixnano(), 12345);
  EXPECT_EQ(IPAddressCount(r), 0);
  EXPECT_EQ(r.tags_size() + r.globalmappings_size() + r.macaddressindexes_size() +
                r.ipv4ipmappingindexes_size() + r.ipv6ipmappingindexes_size() + r.ipv4asns_size() +
                r.ipv6asns_size(),
            0);
}

}  // namespace
}  // namespace flx::tagging
