// The address masker: mask files good and bad, and the records of a batch as they leave.
#include "enrich/ipmask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "record/batch.h"
#include "support/peer_harness.h"

namespace flx::enrich {
namespace {

namespace fs = std::filesystem;

uint32_t v4(const char* t) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, t, &a), 1) << t;
  return ntohl(a.s_addr);
}
std::vector<uint8_t> v6(const char* t) {
  std::vector<uint8_t> b(16);
  EXPECT_EQ(inet_pton(AF_INET6, t, b.data()), 1) << t;
  return b;
}
std::string text4(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  in_addr x{htonl(a)};
  return inet_ntop(AF_INET, &x, buf, sizeof buf);
}
std::string text6(record::Bytes b) {
  if (b.size() != 16) return b.empty() ? "" : "?";
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
}

struct MaskFile {
  testsupport::TempDir dir{"flx-mask"};
  fs::path path = dir.path / "mask";
  explicit MaskFile(const std::string& body) { std::ofstream(path) << body; }
};

runtime::Result<std::unique_ptr<Masker>> load(const std::string& body) {
  MaskFile f(body);
  return Masker::NewMasker(f.path.string(), nullptr, "");
}

// One record's addresses: text of an IPv4 or IPv6 address ("" for none).
struct Addrs {
  std::string src, dst;
};

// Masks records with the given addresses and gives their texts afterwards.
std::vector<Addrs> mask(Masker& m, const std::vector<Addrs>& in) {
  record::BatchWriter w;
  w.Begin(static_cast<uint32_t>(in.size()));
  for (const Addrs& a : in) {
    record::FLX r = w.Next();
    auto set = [&](const std::string& t, bool src) {
      if (t.empty()) return;
      if (t.find(':') != std::string::npos) {
        std::vector<uint8_t> b = v6(t.c_str());
        src ? r.SetIpv6SrcAddr(b) : r.SetIpv6DstAddr(b);
      } else {
        src ? r.SetIpv4SrcAddr(v4(t.c_str())) : r.SetIpv4DstAddr(v4(t.c_str()));
      }
    };
    set(a.src, true);
    set(a.dst, false);
  }
  m.Mask(w.Records());
  std::vector<Addrs> out;
  for (uint32_t i = 0; i < w.Records().Len(); i++) {
    record::FLX r = w.Records().At(i);
    out.push_back({r.Ipv4SrcAddr() ? text4(r.Ipv4SrcAddr()) : text6(r.Ipv6SrcAddr()),
                   r.Ipv4DstAddr() ? text4(r.Ipv4DstAddr()) : text6(r.Ipv6DstAddr())});
  }
  return out;
}

TEST(Masker, MasksWhatTheMostSpecificListingSaysToMask) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<Addrs> in, want;
  };
  const Case cases[] = {
      {"a listed prefix",
       "24,64\n10.0.0.0/8\n",
       {{"10.1.2.3", "192.0.2.1"}},
       {{"10.1.2.0", "192.0.2.1"}}},
      {"an exclusion inside",
       "24,64\n10.0.0.0/8\n!10.1.0.0/16\n",
       {{"10.1.2.3", "10.2.3.4"}},
       {{"10.1.2.3", "10.2.3.0"}}},
      {"a prefix inside an exclusion",
       "24,64\n!10.0.0.0/8\n10.1.0.0/16\n",
       {{"10.1.2.3", "10.2.3.4"}},
       {{"10.1.2.0", "10.2.3.4"}}},
      {"the first listing decides",
       "24,64\n10.0.0.0/8\n!10.0.0.0/8\n",
       {{"10.1.2.3", ""}},
       {{"10.1.2.0", ""}}},
      {"the first listing decides (exclusion first)",
       "24,64\n!10.0.0.0/8\n10.0.0.0/8\n",
       {{"10.1.2.3", ""}},
       {{"10.1.2.3", ""}}},
      {"length 32 keeps", "32,128\n10.0.0.0/8\n", {{"10.1.2.3", ""}}, {{"10.1.2.3", ""}}},
      // 0.0.0.0 reads as a record without an IPv4 address.
      {"length 0 clears", "0,0\n10.0.0.0/8\n", {{"10.1.2.3", ""}}, {{"", ""}}},
      {"a bare address",
       "24,64\n192.0.2.7\n",
       {{"192.0.2.7", "192.0.2.8"}},
       {{"192.0.2.0", "192.0.2.8"}}},
      {"IPv6",
       "24,48\n2001:db8::/32\n",
       {{"2001:db8:1:2::5", "2001:db9::1"}},
       {{"2001:db8:1::", "2001:db9::1"}}},
      {"IPv6 length 0", "24,0\n::/0\n", {{"2001:db8:1:2::5", "fe80::1"}}, {{"::", "::"}}},
      {"neither address, ::/0 listed", "24,48\n::/0\n", {{"", ""}}, {{"", ""}}},
      {"blank lines and spaces anywhere",
       "\n  \n\t24,48 \n\n  10.0.0.0/8  \n\n",
       {{"10.1.2.3", ""}},
       {{"10.1.2.0", ""}}},
      {"an empty file", "", {{"10.1.2.3", "2001:db8::1"}}, {{"10.1.2.3", "2001:db8::1"}}},
      {"a header alone", "8,16\n", {{"10.1.2.3", ""}}, {{"10.1.2.3", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = load(c.file);
    ASSERT_TRUE(m.ok()) << m.error().message();
    std::vector<Addrs> got = mask(*m.value(), c.in);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].src, c.want[i].src) << i;
      EXPECT_EQ(got[i].dst, c.want[i].dst) << i;
    }
  }
}

TEST(Masker, BadFilesAreRefusedWithTheLineAndTheReason) {
  struct Case {
    const char* what;
    std::string file, want;
  };
  const Case cases[] = {
      {"one number", "24\n", "line 1: Invalid line: 24"},
      {"three numbers", "\n24,48,8\n", "line 2: Invalid line: 24,48,8"},
      {"a blank after the comma", "24, 48\n",
       "line 1: strconv.Atoi: parsing \" 48\": invalid syntax"},
      {"not a number", "x,48\n", "line 1: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"IPv4 length over 32", "33,48\n", "line 1: Invalid mask lengths: 33,48"},
      {"negative IPv4 length", "-1,48\n", "line 1: Invalid mask lengths: -1,48"},
      {"IPv6 length over 128", "24,129\n", "line 1: Invalid mask lengths: 24,129"},
      {"a comment", "24,48\n10.0.0.0/8\n# hidden\n",
       "line 3: couldn't parse either v4 or v6 address"},
      {"a blank after the exclusion mark", "24,48\n! 10.0.0.0/8\n",
       "line 2: couldn't parse either v4 or v6 address"},
      {"a bad length", "24,48\n10.0.0.0/x\n", "line 2: couldn't parse CIDR to int"},
      {"a line past 64 KiB", "24,48\n" + std::string(70000, '1') + "\n",
       "line 2: bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = load(c.file);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message().find(c.want), std::string::npos) << m.error().message();
  }
  auto none = Masker::NewMasker("/nonexistent/flx-mask", nullptr, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "open /nonexistent/flx-mask: No such file or directory");
}

TEST(Masker, WouldChangeIsWhatMaskChanges) {
  auto m = load("24,48\n10.0.0.0/8\n!10.1.0.0/16\n2001:db8::/32\n");
  ASSERT_TRUE(m.ok());
  const char* addrs[] = {"10.2.3.4",        "10.2.3.0",     "10.1.2.3",    "11.0.0.1",
                         "2001:db8:1:2::5", "2001:db8:1::", "2001:db9::1", "::ffff:10.2.3.4"};
  for (const char* a : addrs) {
    std::vector<Addrs> got = mask(*m.value(), {{a, ""}});
    bool changed = got[0].src != std::string(a);
    std::vector<uint8_t> b;
    if (std::string(a).find(':') != std::string::npos) {
      b = v6(a);
    } else {
      uint32_t x = v4(a);
      b = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
    }
    EXPECT_EQ(m.value()->WouldChange(b), changed) << a;
  }
}

// A batch of many records (IPv4 answered from runs cut at load, IPv6 looked up many at a time)
// comes out as a plain reading of the file says: the most specific listed prefix covering the
// address (the first listed of equal ones) decides. IPv4, IPv6, IPv4-mapped and absent addresses
// mixed, against a file of many nested prefixes and exclusions, with the edges of the IPv4 space.
TEST(Masker, ABatchIsMaskedAsTheMostSpecificListingSays) {
  std::mt19937 rng(5);
  struct Listed {
    std::vector<uint8_t> net;  // 4 or 16 bytes
    int len;
    bool exclude;
  };
  std::vector<Listed> listed;
  std::string file = "20,40\n";
  auto list = [&](const std::vector<uint8_t>& net, int len, bool exclude, const std::string& t) {
    listed.push_back({net, len, exclude});
    file += (exclude ? "!" : "") + t + "/" + std::to_string(len) + "\n";
  };
  for (int i = 0; i < 400; i++) {
    const uint32_t len = 8 + rng() % 21;
    const uint32_t a = (0x0A000000u | (rng() & 0x00FFFFFFu)) & (~uint32_t{0} << (32 - len));
    list({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}, int(len), i % 5 == 4,
         text4(a));
  }
  list({0, 0, 0, 0}, 4, false, "0.0.0.0");
  list({255, 255, 255, 0}, 24, false, "255.255.255.0");
  list({255, 255, 255, 255}, 32, true, "255.255.255.255");
  for (int i = 0; i < 40; i++) {
    char t[64];
    std::snprintf(t, sizeof t, "2001:db8:%x::", i * 7);
    list(v6(t), 32 + i % 17, i % 4 == 3, t);
  }
  // The plain reading: the longest covering listing, the first of equal ones.
  auto masked = [&](const std::vector<uint8_t>& a) {
    const Listed* best = nullptr;
    for (const Listed& l : listed) {
      if (l.net.size() != a.size()) continue;
      bool covers = true;
      for (int bit = 0; bit < l.len && covers; bit++)
        covers = ((a[bit / 8] ^ l.net[bit / 8]) & (0x80 >> (bit % 8))) == 0;
      if (covers && (best == nullptr || l.len > best->len)) best = &l;
    }
    return best != nullptr && !best->exclude;
  };
  auto m = load(file);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Each address of a record by its kind: 0 none, 1 IPv4, 2 IPv6, 3 IPv4-mapped.
  auto draw = [&](uint32_t kind) -> std::vector<uint8_t> {
    const uint32_t a = 0x0A000000u | (rng() & 0x00FFFFFFu);
    std::vector<uint8_t> b = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    if (kind == 1) return b;
    std::vector<uint8_t> b6(16);
    if (kind == 3) {
      b6[10] = b6[11] = 0xff;
      std::copy(b.begin(), b.end(), b6.begin() + 12);
    } else if (kind == 2) {
      b6 = v6("2001:db8::");
      b6[4] = uint8_t(rng() % 300 >> 1);
      for (size_t k = 5; k < 16; k++) b6[k] = uint8_t(rng());
    }
    return kind == 0 ? std::vector<uint8_t>{} : b6;
  };
  constexpr uint32_t N = 1000;
  record::BatchWriter w;
  w.Begin(N);
  std::vector<std::vector<uint8_t>> want;  // src, dst of each record after masking
  for (uint32_t i = 0; i < N; i++) {
    record::FLX r = w.Next();
    for (bool src : {true, false}) {
      std::vector<uint8_t> b = draw(i % 7 == 6 ? rng() % 4 : 1);
      if (i % 50 == 0) b = {255, 255, 255, uint8_t(254 + src)};  // masked; excluded
      if (i % 50 == 1) b = {0, 0, 16, uint8_t(1 + src)};
      std::vector<uint8_t> after = b;
      if (masked(b)) {
        const int len = b.size() == 4 ? 20 : 40;
        for (size_t k = 0; k < after.size(); k++) {
          const int bits = std::clamp(len - 8 * int(k), 0, 8);
          after[k] &= uint8_t(0xFF00 >> bits);
        }
      }
      want.push_back(after);
      // The tagger's question gets the same answer.
      EXPECT_EQ(m.value()->WouldChange(b), after != b) << "record " << i;
      if (b.size() == 4) {
        const uint32_t a = ip2int(b);
        src ? r.SetIpv4SrcAddr(a) : r.SetIpv4DstAddr(a);
      } else if (!b.empty()) {
        src ? r.SetIpv6SrcAddr(b) : r.SetIpv6DstAddr(b);
      }
    }
  }
  m.value()->Mask(w.Records());
  int changed = 0;
  for (uint32_t i = 0; i < N; i++) {
    record::FLX r = w.Records().At(i);
    for (bool src : {true, false}) {
      const uint32_t a = src ? r.Ipv4SrcAddr() : r.Ipv4DstAddr();
      std::vector<uint8_t> got;
      if (a != 0) {
        got = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
      } else {
        record::Bytes b = src ? r.Ipv6SrcAddr() : r.Ipv6DstAddr();
        got.assign(b.begin(), b.end());
      }
      const std::vector<uint8_t>& exp = want[2 * i + (src ? 0 : 1)];
      EXPECT_EQ(got, exp) << "record " << i << (src ? " src" : " dst");
    }
    changed += r.Ipv4SrcAddr() != 0 && (r.Ipv4SrcAddr() & 0xFFF) == 0;
  }
  EXPECT_GT(changed, 100);  // the file masks a good share: the comparison means something
}

}  // namespace
}  // namespace flx::enrich
