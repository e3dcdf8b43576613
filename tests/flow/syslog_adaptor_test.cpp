// The syslog adaptor: ASA, PFE, grok and default lines, the settings file and the columns.
#include "flow/syslog_adaptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace flx::flow {
namespace {

// STR00..STR05 = 100..105, INT00..INT05 = 200..205, INT64_00 = 300.
ColumnMap allColumns() {
  ColumnMap m;
  for (int i = 0; i < 6; i++) {
    m["STR0" + std::to_string(i)] = 100 + i;
    m["INT0" + std::to_string(i)] = 200 + i;
  }
  m["INT64_00"] = 300;
  return m;
}

// The custom list as "id:value" texts, in list order.
std::vector<std::string> customs(const record::FLX& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Custom().ToArray()) {
    std::string v;
    switch (c.Value().Which()) {
      case record::CustomValue_Which::STR_VAL:
        v = c.Value().StrVal();
        break;
      case record::CustomValue_Which::UINT64_VAL:
        v = "u64:" + std::to_string(c.Value().Uint64Val());
        break;
      default:
        v = "u32:" + std::to_string(c.Value().Uint32Val());
    }
    out.push_back(std::to_string(c.Id()) + ":" + v);
  }
  return out;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SyslogTest : public ::testing::Test {
 protected:
  std::unique_ptr<Syslog> make(ColumnMap cols = allColumns(), const std::string& conf = "",
                               uint32_t device = 42) {
    SyslogOptions o;
    o.registry = &registry_;
    auto s = NewSyslog(log_, "1:dev:42", device, NewCustomColumn(std::move(cols)), conf, o);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  std::string writeConf(const std::string& text) {
    std::string path = ::testing::TempDir() + "syslog_conf_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    std::ofstream(path) << text;
    return path;
  }
  record::Record one(Syslog& s, std::string_view text) {
    auto res = s.Decode(bytes(text), &ctl_);
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.records.size(), 1u);
    return res.records.empty() ? record::Record() : res.records[0];
  }

  runtime::Logger log_{runtime::Level::Off};
  metrics::Registry registry_;
  ClientFlowControl ctl_;
};

TEST_F(SyslogTest, AsaLines) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t src, dst, sport, dport;
    uint64_t bytes;
    std::vector<std::string> customs;
  };
  const std::string built =
      "%ASA-6-302013: Built outbound TCP connection 1234 for outside:10.0.0.1/443 (10.0.0.1/443) "
      "to inside:192.168.1.2/5555";
  const std::string teardown =
      "%ASA-6-302014: Teardown TCP connection 77 for outside:1.2.3.4/80 to inside:5.6.7.8/9 "
      "duration 0:00:01 bytes 300 bytes 999";
  const Case cases[] = {
      {"built",
       built,
       0x0A000001,
       0xC0A80102,
       443,
       5555,
       0,
       {"100:" + built, "300:u64:1234", "200:u32:6", "201:u32:302013"}},
      {"two byte counts, first used",
       teardown,
       0x01020304,
       0x05060708,
       80,
       9,
       300,
       {"100:" + teardown, "300:u64:77", "200:u32:6", "201:u32:302014"}},
      {"one address only",
       "%ASA-4-1: to x:1.1.1.1/5 bytes 7",
       0,
       0,
       0,
       0,
       7,
       {"100:%ASA-4-1: to x:1.1.1.1/5 bytes 7", "300:u64:0", "200:u32:4", "201:u32:1"}},
      {"four pieces",
       "x-%ASA-6-1: a:1.1.1.1/1 b:2.2.2.2/2",
       0x01010101,
       0x02020202,
       1,
       2,
       0,
       {"100:x-%ASA-6-1: a:1.1.1.1/1 b:2.2.2.2/2", "300:u64:0", "200:u32:0", "201:u32:0"}},
      {"no colon",
       "%ASA-6-1 nothing else",
       0,
       0,
       0,
       0,
       0,
       {"100:%ASA-6-1 nothing else", "300:u64:0", "200:u32:0", "201:u32:0"}},
      {"ASA wins over PFE",
       "%ASA-3-9: PFE_FW_SYSLOG",
       0,
       0,
       0,
       0,
       0,
       {"100:%ASA-3-9: PFE_FW_SYSLOG", "300:u64:0", "200:u32:3", "201:u32:9"}},
      {"port without address",
       "%ASA-1-2: a:host/10 b:nope/20",
       0,
       0,
       10,
       20,
       0,
       {"100:%ASA-1-2: a:host/10 b:nope/20", "300:u64:0", "200:u32:1", "201:u32:2"}},
  };
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = one(*s, c.text);
    EXPECT_EQ(r.Protocol(), 58u);
    EXPECT_EQ(r.InPkts(), 1u);
    EXPECT_EQ(r.Ipv4SrcAddr(), c.src);
    EXPECT_EQ(r.Ipv4DstAddr(), c.dst);
    EXPECT_EQ(r.L4SrcPort(), c.sport);
    EXPECT_EQ(r.L4DstPort(), c.dport);
    EXPECT_EQ(r.InBytes(), c.bytes);
    EXPECT_EQ(customs(r), c.customs);
  }
}

TEST_F(SyslogTest, PfeLines) {
  const std::string full =
      "PFE_FW_SYSLOG  a b c  d 00:11:22:33:44:55 e 0011.2233.4466 tcp 10.0.0.1 2001:db8::2 "
      "1000 53 (12";
  struct Case {
    const char* name;
    std::string text;
    uint32_t proto;
    uint64_t smac, dmac, pkts;
    uint32_t sport, dport;
  };
  const Case cases[] = {
      {"all fields, runs of blanks", full, 6, 0x001122334455, 0x001122334466, 12, 1000, 53},
      {"word 13 without parenthesis", "PFE_FW_SYSLOG 1 2 3 4 5 6 7 udp x y 1 2 12", 17, 0, 0, 2, 1,
       2},
      {"capital protocol", "PFE_FW_SYSLOG 1 2 3 4 5 6 7 TCP", 58, 0, 0, 0, 0, 0},
      {"short line", "PFE_FW_SYSLOG one", 0, 0, 0, 0, 0, 0},
  };
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = one(*s, c.text);
    EXPECT_EQ(r.Protocol(), c.proto);
    EXPECT_EQ(r.SrcEthMac(), c.smac);
    EXPECT_EQ(r.DstEthMac(), c.dmac);
    EXPECT_EQ(r.InPkts(), c.pkts);
    EXPECT_EQ(r.InBytes(), 1u);
    EXPECT_EQ(r.L4SrcPort(), c.sport);
    EXPECT_EQ(r.L4DstPort(), c.dport);
  }
  auto r = one(*s, full);
  EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A000001u);
  ASSERT_EQ(r.Ipv6DstAddr().size(), 16u);
  EXPECT_EQ(r.Ipv6DstAddr()[15], 2);
  EXPECT_EQ(customs(r), (std::vector<std::string>{"100:" + full, "101:a", "102:b", "103:c"}));
  EXPECT_EQ(customs(one(*s, "PFE_FW_SYSLOG one")),
            (std::vector<std::string>{"100:PFE_FW_SYSLOG one", "101:one"}));
}

TEST_F(SyslogTest, DefaultLinesAreCutIntoPieces) {
  auto s = make();
  for (size_t len : {1u, 64u, 65u, 400u}) {
    SCOPED_TRACE(len);
    std::string text(len, 'x');
    auto r = one(*s, text);
    EXPECT_EQ(r.Protocol(), 58u);
    auto c = customs(r);
    size_t want = std::min<size_t>(6, (len + 63) / 64);
    ASSERT_EQ(c.size(), want);
    for (size_t i = 0; i < want; i++) {
      size_t n = std::min<size_t>(64, len - 64 * i);
      EXPECT_EQ(c[i], std::to_string(100 + i) + ":" + std::string(n, 'x'));
    }
  }
  EXPECT_EQ(s->Unknown().Meter().Count(), 4);
  EXPECT_TRUE(s->Unknown().Logged());
}

TEST_F(SyslogTest, NothingWithoutTextOrColumns) {
  auto s = make();
  EXPECT_TRUE(s->Decode({}, &ctl_).ok);
  EXPECT_TRUE(s->Decode({}, &ctl_).records.empty());
  ColumnMap some = allColumns();
  some.erase("INT03");
  auto missing = make(some);
  ASSERT_FALSE(missing->AllColumnsFound());
  auto res = missing->Decode(bytes("%ASA-6-1: hello"), &ctl_);
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(res.records.empty());
  EXPECT_EQ(missing->Dropped().Meter().Count(), 1);
}

TEST_F(SyslogTest, GrokLines) {
  auto path = writeConf(R"json({
    "patterns": {"FWACT": "(?:allow|deny)"},
    "devices": {
      "42": {"types": [
        "%{FWACT:action} %{IP:localip}:%{INT:lport} -> %{IP:clientip} bytes=%{NOTSPACE:bytes} pkts=%{INT:packets:int} r=%{NUMBER:ratio:float}",
        "%{WORD:Zeta} %{WORD:alpha} %{WORD:beta} %{WORD:gamma} %{WORD:delta} %{WORD:eps} %{WORD:zz}",
        "^(a+)+$"
      ]},
      "7": {"types": [], "skip_default": true}
    }})json");
  auto s = make(allColumns(), path);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->Matcher(), nullptr);
  EXPECT_EQ(s->LogTypes().size(), 3u);

  auto r = one(*s, "deny 10.1.1.1:80 -> 2001:db8::9 bytes=12x pkts=5 r=0.5");
  EXPECT_EQ(r.Protocol(), 58u);
  EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A010101u);
  EXPECT_EQ(r.Ipv6DstAddr().size(), 16u);
  EXPECT_EQ(r.InBytes(), 0u);  // "12x" is not wholly a number
  EXPECT_EQ(r.InPkts(), 5u);
  EXPECT_EQ(customs(r), (std::vector<std::string>{"100:action=deny", "101:lport=80"}));

  // Seven text captures: the first six in byte order, capitals first.
  auto seven = one(*s, "q w e r t y u");
  EXPECT_EQ(customs(seven), (std::vector<std::string>{"100:Zeta=q", "101:alpha=w", "102:beta=e",
                                                      "103:delta=t", "104:eps=y", "105:gamma=r"}));

  // A line that would backtrack for ever is stopped and falls to the default record.
  std::string bad(5000, 'a');
  bad += "!";
  auto d = one(*s, bad);
  EXPECT_EQ(customs(d).size(), 6u);
  EXPECT_EQ(s->GrokErrors().Meter().Count(), 1);
}

TEST_F(SyslogTest, SettingsFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool grok;
  };
  const Case cases[] = {
      {"no entry for the device", R"({"devices": {"7": {"types": ["%{INT:n}"]}}})", true, false},
      {"patterns only", R"({"patterns": {}})", true, false},
      {"empty types", R"({"devices": {"42": {"types": []}}})", true, true},
      {"not JSON", "{", false, false},
      {"wrong type", R"({"devices": {"42": {"types": "x"}}})", false, false},
      {"undefined pattern", R"({"patterns": {"A": "%{NOPE}"}, "devices": {"42": {}}})", false,
       false},
      {"skip default",
       R"({"patterns": {"A": "%{INT}"}, "devices": {"42": {"skip_default": true}}})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = writeConf(c.text);
    SyslogOptions o;
    o.registry = &registry_;
    auto s = NewSyslog(log_, "1:dev:42", 42, NewCustomColumn(allColumns()), path, o);
    ASSERT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().message());
    if (s.ok()) {
      EXPECT_EQ(s.value()->Matcher() != nullptr, c.grok);
    }
    std::remove(path.c_str());
  }
  auto missing = NewSyslog(log_, "1:dev:42", 42, nullptr, "/nonexistent/syslog.json");
  EXPECT_FALSE(missing.ok());
}

TEST(SyslogHelpersTest, Mac) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t v;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", true, 0x001122334455},
      {"AA-bb-CC-dd-EE-ff", true, 0xAABBCCDDEEFF},
      {"0011.2233.4455", true, 0x001122334455},
      {"01:02:03:04:05:06:07:08", true, 0x010203040506},
      {"00:11:22:33:44", false, 0},
      {"00:11-22:33:44:55", false, 0},
      {"0011.2233.445", false, 0},
      {"zz:11:22:33:44:55", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 0;
    EXPECT_EQ(syslogdetail::ParseMAC(c.text, &v), c.ok);
    EXPECT_EQ(v, c.v);
  }
}

TEST(SyslogHelpersTest, AsaAddressesDoNotCrossLines) {
  syslogdetail::AsaIP ips[2];
  EXPECT_EQ(syslogdetail::FindAsaIPs("a:b\nc/1 d:e/2", ips), 1u);
  EXPECT_EQ(ips[0].addr, "e");
  EXPECT_EQ(syslogdetail::FindAsaIPs(":/1", ips), 0u);
  EXPECT_EQ(syslogdetail::FindAsaIPs("::/1:x/22", ips), 2u);
  EXPECT_EQ(ips[0].addr, ":");
  EXPECT_EQ(ips[1].port, "22");
}

}  // namespace
}  // namespace flx::flow
