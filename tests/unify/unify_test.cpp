// The flow unifier on its own: the key and its text, the copy, the merge rules as a table of
// record pairs, the reservoir's choices over many seeded windows, the resample rate, the records
// that bypass the sampling, and a window past the remembered keys.
#include "unify/unify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "record/batch.h"
#include "runtime/logger.h"
#include "test_records.h"

namespace flx::unify {
namespace {

using record::CustomValue_Which;
using testrecords::Col;
using testrecords::customsText;
using testrecords::setCustoms;

// What one window wrote.
struct Written {
  std::mutex mu;
  int calls = 0;
  std::vector<record::Record> recs;
  double rate = 0;
  bool isFull = true;

  client::WriteFlowsFunc Func() {
    return [this](std::span<record::Record> col, double r, bool full) {
      std::lock_guard lk(mu);
      calls++;
      recs.assign(col.begin(), col.end());
      rate = r;
      isFull = full;
    };
  }
};

std::vector<uint8_t> v6(const char* text) {
  std::vector<uint8_t> b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

uint32_t v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

record::Record flow(uint32_t proto, uint32_t src, uint32_t dst, uint32_t sport, uint32_t dport,
                    uint64_t inBytes = 100) {
  record::Record r = record::NewFLX();
  r.SetProtocol(proto);
  r.SetIpv4SrcAddr(src);
  r.SetIpv4DstAddr(dst);
  r.SetL4SrcPort(sport);
  r.SetL4DstPort(dport);
  r.SetInputPort(3);
  r.SetOutputPort(7);
  r.SetInBytes(inBytes);
  r.SetInPkts(1);
  r.SetSampleRate(5);
  return r;
}

std::set<std::string> tagSet(std::string_view s) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    if (c == std::string_view::npos) c = s.size();
    out.emplace(s.substr(start, c - start));
    start = c + 1;
  }
  if (s.empty()) out.clear();
  return out;
}

// Column ids of the dictionary the tests use.
constexpr uint32_t RETRANS_IN = 101, ZERO_WIN = 102, LATENCY = 201, RECV_WIN = 202, PLAIN = 300,
                   EXT_SUM32 = 400, EXT_SUM64 = 401, EXT_GAUGE = 402;

std::shared_ptr<const flow::CustomColumn> dictionary() {
  return flow::NewCustomColumn({{"RETRANSMITTED_IN_PKTS", RETRANS_IN},
                                {"ZERO_WINDOWS", ZERO_WIN},
                                {"CLIENT_NW_LATENCY_MS", LATENCY},
                                {"RECEIVE_WINDOW", RECV_WIN},
                                {"PLAIN_COL", PLAIN},
                                {"EXT_SUM32", EXT_SUM32},
                                {"EXT_SUM64", EXT_SUM64},
                                {"EXT_GAUGE", EXT_GAUGE}});
}

std::shared_ptr<const flow::ExtensibleColumnSet> extensible() {
  std::vector<flow::ExtensibleColumn> cols;
  auto add = [&](const char* name, uint16_t field, const char* metric) {
    flow::ExtensibleColumn c;
    c.Label = name;
    c.ColumnName = name;
    c.Enterprise = 9;
    c.Field = field;
    c.MetricType = metric;
    cols.push_back(c);
  };
  add("EXT_SUM32", 1, "sum");
  add("EXT_SUM64", 2, "sum");
  add("EXT_GAUGE", 3, "gauge");
  flow::ColumnMap m = {
      {"EXT_SUM32", EXT_SUM32}, {"EXT_SUM64", EXT_SUM64}, {"EXT_GAUGE", EXT_GAUGE}};
  return flow::NewExtensibleColumnSet(cols, m, runtime::DefaultLogger());
}

// Runs one window over the records and returns what it wrote.
struct Window {
  Written out;
  std::unique_ptr<Unify> u;
  explicit Window(int64_t keep, UnifyOptions opts = {}) {
    u = NewUnify(keep, dictionary(), extensible(), runtime::DefaultLogger(), out.Func(),
                 std::move(opts));
  }
  Window& Add(const record::FLX& r) {
    u->Add(r);
    return *this;
  }
  Written& Finish() {
    u->Close();
    u->Wait();
    return out;
  }
};

TEST(UnifyKey, TextAndBinaryKey) {
  struct Case {
    const char* name;
    record::Record r;
    std::string want;
  };
  std::vector<Case> cases;
  {
    record::Record r = flow(6, v4("10.0.0.1"), v4("10.0.0.2"), 443, 51000);
    cases.push_back({"IPv4, a port above 32767", r, "6|167772161|167772162|443|65535|3|7"});
  }
  {
    record::Record r = flow(17, 0, 0, 53, 40000);
    r.SetInputPort(1);
    r.SetOutputPort(2);
    auto a = v6("2001:db8::1"), b = v6("2001:db8::2");
    r.SetIpv6SrcAddr(a);
    r.SetIpv6DstAddr(b);
    cases.push_back({"IPv6", r, "17|0|0|53|65535|1|2|2001:db8::1|2001:db8::2"});
  }
  {
    record::Record r = flow(6, 0, 5, 32767, 32768);
    auto a = v6("::ffff:192.0.2.7");
    r.SetIpv6SrcAddr(a);
    r.SetIpv6DstAddr(v6("2001:db8::9"));  // not in the key: the destination has IPv4
    cases.push_back({"only the source is 0: a mapped address reads dotted", r,
                     "6|0|5|32767|65535|3|7|192.0.2.7"});
  }
  {
    record::Record r = flow(6, 9, 0, 1, 2);
    cases.push_back(
        {"only the destination is 0, no address: the marker", r, "6|9|0|1|2|3|7|<nil>"});
  }
  {
    record::Record r = flow(1, 0, 0, 0, 0);
    const uint8_t four[4] = {198, 51, 100, 1}, three[3] = {1, 2, 3};
    r.SetIpv6SrcAddr(four);
    r.SetIpv6DstAddr(three);
    cases.push_back(
        {"a 4-byte address and one of no known length", r, "1|0|0|0|0|3|7|198.51.100.1|?010203"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(splitToString(c.r), c.want) << c.name;
  }
}

// The binary key tells records apart exactly as their text keys do, over a domain small enough
// that most pairs collide somewhere.
TEST(UnifyKey, BinaryKeyEqualsExactlyWhenTextKeysDo) {
  const std::vector<std::vector<uint8_t>> addrs = {
      {},        {192, 0, 2, 7}, v6("::ffff:192.0.2.7"), v6("2001:db8::1"), v6("2001:db8::"),
      {1, 2, 3}, {1, 2, 3, 4, 5}};
  const uint32_t ports[] = {1, 32767, 32768, 50000};
  runtime::Random rng(7);
  std::vector<record::Record> recs;
  for (int i = 0; i < 400; i++) {
    // Drawn one by one: the order in which a call's arguments are evaluated is the compiler's,
    // and every build must see the same records.
    const uint32_t dport = ports[rng.Uint64n(4)], sport = ports[rng.Uint64n(4)];
    const uint32_t dst = uint32_t(rng.Uint64n(2)), src = uint32_t(rng.Uint64n(2));
    const uint32_t protocol = rng.Uint64n(2) ? 6 : 17;
    record::Record r = flow(protocol, src, dst, sport, dport);
    r.SetIpv6SrcAddr(addrs[rng.Uint64n(addrs.size())]);
    r.SetIpv6DstAddr(addrs[rng.Uint64n(addrs.size())]);
    recs.push_back(r);
  }
  int equal = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    for (size_t j = i; j < recs.size(); j++) {
      const bool texts = splitToString(recs[i]) == splitToString(recs[j]);
      const bool keys = getKey(recs[i]) == getKey(recs[j]);
      ASSERT_EQ(keys, texts) << splitToString(recs[i]) << " vs " << splitToString(recs[j]);
      if (keys) {
        EXPECT_EQ(HashKey(getKey(recs[i])), HashKey(getKey(recs[j])));
        equal++;
      }
    }
  }
  EXPECT_GT(equal, static_cast<int>(recs.size()) * 2);  // the domain made keys meet
}

TEST(UnifyCopy, BigSetAdjClearedPortsCappedColumnsWhole) {
  record::Record src = flow(6, 1, 2, 32768, 32767);
  src.SetSampleAdj(true);
  src.SetSrcFlowTags("a,b");
  setCustoms(src, {{7, CustomValue_Which::FLOAT32_VAL, 3, "", true},
                   {8, CustomValue_Which::STR_VAL, 0, "text"},
                   {9, CustomValue_Which::UINT8_VAL, 4, "", true}});
  Copier copier;
  record::Record c = copier.copyForUnification(src);
  ASSERT_TRUE(c.IsValid());
  EXPECT_TRUE(c.Big());
  EXPECT_FALSE(c.SampleAdj());
  EXPECT_EQ(c.L4SrcPort(), 65535u);
  EXPECT_EQ(c.L4DstPort(), 32767u);
  EXPECT_EQ(c.SrcFlowTags(), "a,b");
  EXPECT_EQ(c.InBytes(), 100u);
  EXPECT_EQ(customsText(c), "7:f32=3d 8:str=text 9:u8=4d");
  EXPECT_TRUE(c.FullData());
  // The caller's record is as it was, and the copy lives apart from it.
  EXPECT_FALSE(src.Big());
  EXPECT_TRUE(src.SampleAdj());
  EXPECT_EQ(src.L4SrcPort(), 32768u);
  EXPECT_NE(c.Seg(), src.Seg());
  c.SetInBytes(1);
  EXPECT_EQ(src.InBytes(), 100u);

  // A record shorter than the schema's is copied at the full size.
  record::Message m;
  record::Segment* seg = m.First();
  uint32_t at = seg->Allocate(20 + 2);
  record::FLX shortRec(seg, at, 20 * 8, 2);
  shortRec.SetProtocol(6);
  record::Record c2 = copier.copyForUnification(shortRec);
  EXPECT_TRUE(c2.FullData());
  EXPECT_EQ(c2.Protocol(), 6u);
  EXPECT_TRUE(c2.Big());
}

// Two records of one key: the kept record after the later one merged into it.
TEST(UnifyMerge, RecordPairs) {
  using W = CustomValue_Which;
  struct Case {
    const char* name;
    std::vector<Col> kept, later;
    std::string want;
  };
  const Case cases[] = {
      {"a summed column adds",
       {{RETRANS_IN, W::UINT32_VAL, 3}},
       {{RETRANS_IN, W::UINT32_VAL, 4}},
       "101:u32=7"},
      {"a column without a metric type takes a non-zero later value",
       {{PLAIN, W::UINT32_VAL, 5}},
       {{PLAIN, W::UINT32_VAL, 9}},
       "300:u32=9"},
      {"... and keeps its own over a zero",
       {{PLAIN, W::UINT32_VAL, 5}},
       {{PLAIN, W::UINT32_VAL, 0}},
       "300:u32=5"},
      {"an extensible sum adds in 32 bits",
       {{EXT_SUM32, W::UINT32_VAL, 2}},
       {{EXT_SUM32, W::UINT32_VAL, 3}},
       "400:u32=5"},
      {"... and in 64",
       {{EXT_SUM64, W::UINT64_VAL, 1ull << 40}},
       {{EXT_SUM64, W::UINT64_VAL, 1}},
       "401:u64=1099511627777"},
      {"a 64-bit column of another metric type takes a non-zero later value",
       {{EXT_GAUGE, W::UINT64_VAL, 8}},
       {{EXT_GAUGE, W::UINT64_VAL, 6}},
       "402:u64=6"},
      {"a text takes a non-empty later text",
       {{8, W::STR_VAL, 0, "old"}},
       {{8, W::STR_VAL, 0, "new"}},
       "8:str=new"},
      {"... and keeps its own over an empty one",
       {{8, W::STR_VAL, 0, "old"}},
       {{8, W::STR_VAL, 0, ""}},
       "8:str=old"},
      {"an address likewise",
       {{9, W::ADDR_VAL, 0, "AAAA"}},
       {{9, W::ADDR_VAL, 0, "BBBB"}},
       "9:addr=BBBB"},
      {"a sum past 2^32 saturates",
       {{RETRANS_IN, W::UINT32_VAL, 4000000000u}},
       {{RETRANS_IN, W::UINT32_VAL, 4000000000u}},
       "101:u32=4294967295"},
      {"a later record of float columns only leaves the kept list as it is",
       {{7, W::FLOAT32_VAL, 3, "", true}, {RETRANS_IN, W::UINT32_VAL, 3}},
       {{7, W::FLOAT32_VAL, 9}, {RETRANS_IN, W::FLOAT32_VAL, 4}},
       "7:f32=3d 101:u32=3"},
      // A merge carries the kept record's float32, uint16 and uint8 columns and its dimension
      // flags over (they are not the later record's to drop).
      {"one 32-bit later column keeps the kept record's other kinds and flags",
       {{7, W::FLOAT32_VAL, 3, "", true},
        {RETRANS_IN, W::UINT32_VAL, 3, "", true},
        {11, W::UINT16_VAL, 12},
        {12, W::UINT8_VAL, 13, "", true}},
       {{RETRANS_IN, W::UINT32_VAL, 4}},
       "7:f32=3d 101:u32=7d 11:u16=12 12:u8=13d"},
      {"a column only the later record has is added, with its flag",
       {{PLAIN, W::UINT32_VAL, 5}},
       {{8, W::STR_VAL, 0, "x", true}, {PLAIN, W::UINT32_VAL, 6}},
       "300:u32=6 8:str=xd"},
      {"the same id of another kind does not combine",
       {{PLAIN, W::UINT32_VAL, 5}},
       {{PLAIN, W::STR_VAL, 0, "t"}},
       "300:u32=5 300:str=t"},
      {"the last of a later id counts",
       {{PLAIN, W::UINT32_VAL, 5}},
       {{PLAIN, W::UINT32_VAL, 6}, {PLAIN, W::UINT32_VAL, 7}},
       "300:u32=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record::Record a = flow(6, 1, 2, 3, 4, 100), b = flow(6, 1, 2, 3, 4, 50);
    setCustoms(a, c.kept);
    setCustoms(b, c.later);
    Window win(10);
    Written& w = win.Add(a).Add(b).Finish();
    ASSERT_EQ(w.recs.size(), 1u);
    EXPECT_EQ(customsText(w.recs[0]), c.want);
    EXPECT_EQ(w.recs[0].InBytes(), 150u);
  }
}

TEST(UnifyMerge, CountersFlagsAndTags) {
  record::Record a = flow(6, 1, 2, 3, 50000, 100), b = flow(6, 1, 2, 3, 60000, 40);
  a.SetTcpFlags(0x02);
  b.SetTcpFlags(0x10);
  a.SetOutBytes(7);
  b.SetOutBytes(8);
  b.SetInPkts(4);
  b.SetOutPkts(2);
  a.SetSrcFlowTags("a,b");
  b.SetSrcFlowTags("b, c");
  a.SetDstFlowTags("");
  b.SetDstFlowTags(" ");
  a.SetFlowTags("keep");
  b.SetFlowTags("other");
  a.SetDeviceId(11);
  b.SetDeviceId(12);
  Window win(10);
  Written& w = win.Add(a).Add(b).Finish();  // ports above 32767 share the key
  ASSERT_EQ(w.recs.size(), 1u);
  const record::FLX r = w.recs[0];
  EXPECT_EQ(r.InBytes(), 140u);
  EXPECT_EQ(r.OutBytes(), 15u);
  EXPECT_EQ(r.InPkts(), 5u);
  EXPECT_EQ(r.OutPkts(), 2u);
  EXPECT_EQ(r.TcpFlags(), 0x12u);
  EXPECT_EQ(tagSet(r.SrcFlowTagsBytes()), (std::set<std::string>{"a", "b", " c"}));
  EXPECT_EQ(r.DstFlowTags(), "");
  EXPECT_EQ(r.FlowTags(), "keep");
  EXPECT_EQ(r.DeviceId(), 11u);  // every other field is the first record's
  EXPECT_EQ(r.L4DstPort(), 65535u);
  EXPECT_TRUE(r.Big());
  EXPECT_EQ(w.rate, 1.0);
  EXPECT_FALSE(w.isFull);
}

TEST(UnifyMerge, AveragesCountNonZeroContributionsIn64Bits) {
  using W = CustomValue_Which;
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    uint32_t want;
  };
  const Case cases[] = {
      {"10, 0, 20 average over the two non-zero ones", {10, 0, 20}, 15},
      {"one record keeps its value", {42}, 42},
      {"integer division drops the remainder", {3, 4}, 3},
      {"sums past 2^32 still average right", {3000000000u, 3000000000u, 3000000000u}, 3000000000u},
      {"all zero stays zero", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window win(10);
    for (uint64_t v : c.values) {
      record::Record r = flow(6, 1, 2, 3, 4);
      setCustoms(r, {{LATENCY, W::UINT32_VAL, v}, {PLAIN, W::UINT32_VAL, v}});
      win.Add(r);
    }
    Written& w = win.Finish();
    ASSERT_EQ(w.recs.size(), 1u);
    // The column without a metric type is the last non-zero value, not averaged.
    uint64_t last = 0;
    for (uint64_t v : c.values) last = v ? v : last;
    EXPECT_EQ(customsText(w.recs[0]),
              "201:u32=" + std::to_string(c.want) + " 300:u32=" + std::to_string(last));
  }
}

// A heavy key whose texts keep changing does not grow its kept record without bound.
TEST(UnifyMerge, KeptRecordStaysCompactUnderManyMerges) {
  Window win(4);
  for (int i = 0; i < 20000; i++) {
    record::Record r = flow(6, 1, 2, 3, 4, 1);
    setCustoms(r, {{8, CustomValue_Which::STR_VAL, 0, "value-" + std::to_string(i % 7)}});
    r.SetSrcFlowTags("t" + std::to_string(i % 3));
    win.Add(r);
  }
  Written& w = win.Finish();
  ASSERT_EQ(w.recs.size(), 1u);
  EXPECT_EQ(w.recs[0].InBytes(), 20000u);
  EXPECT_EQ(customsText(w.recs[0]), "8:str=value-" + std::to_string(19999 % 7));
  EXPECT_EQ(tagSet(w.recs[0].SrcFlowTagsBytes()), (std::set<std::string>{"t0", "t1", "t2"}));
  EXPECT_LT(w.recs[0].Seg()->sizeWords(), 1024u);
}

// The seeded draws over many windows: with two keys kept, C always replaces A or B (one half
// each); D then replaces either kept key or is refused, one third each. The windows run side by
// side (a writing task each), each with a source of its own, so every window's draws are the
// same at every run.
TEST(UnifyReservoir, ChoicesOverManySeededWindows) {
  const int N = 2000, AT_ONCE = 100;
  std::map<std::string, int> afterC, afterD;
  int aAgainMerged = 0;
  for (int base = 0; base < N; base += AT_ONCE) {
    std::vector<std::unique_ptr<runtime::Random>> rngs;
    std::vector<std::unique_ptr<Window>> threes, fours;
    for (int i = base; i < base + AT_ONCE; i++) {
      rngs.push_back(std::make_unique<runtime::Random>(20240101 + i));
      UnifyOptions o;
      o.rng = rngs.back().get();
      threes.push_back(std::make_unique<Window>(2, o));
      for (uint32_t k : {1u, 2u, 3u}) threes.back()->Add(flow(6, k, 0, 1, 1));
      fours.push_back(std::make_unique<Window>(2, o));
      for (uint32_t k : {1u, 2u, 3u, 4u}) fours.back()->Add(flow(6, k, 0, 1, 1));
      fours.back()->Add(flow(6, 1, 0, 1, 1));  // A again: merged if kept, dropped if evicted
    }
    for (auto& w : threes) w->u->Close();
    for (auto& w : fours) w->u->Close();
    for (auto& win : threes) {
      std::string kept;
      for (auto& r : win->Finish().recs) kept += char('A' + r.Ipv4SrcAddr() - 1);
      afterC[kept]++;
    }
    for (auto& win : fours) {
      Written& w = win->Finish();
      EXPECT_EQ(w.rate, 2.0);  // four keys seen, two kept
      std::string kept;
      for (auto& r : w.recs) {
        kept += char('A' + r.Ipv4SrcAddr() - 1);
        if (r.Ipv4SrcAddr() == 1 && r.InBytes() == 200) aAgainMerged++;
      }
      afterD[kept]++;
    }
  }
  // Kept records come in admission order.
  EXPECT_EQ(afterC.size(), 2u);
  for (const auto& [k, n] : afterC) {
    EXPECT_TRUE(k == "AC" || k == "BC") << k;
    EXPECT_NEAR(n, N / 2, 5 * std::sqrt(N * 0.25)) << k;
  }
  // Final sets: A and B each survive with 1/3, C and D with 2/3.
  std::map<char, int> survives;
  for (const auto& [k, n] : afterD) {
    ASSERT_EQ(k.size(), 2u) << k;
    for (char c : k) survives[c] += n;
  }
  const double sd = 5 * std::sqrt(N * (1.0 / 3) * (2.0 / 3));
  EXPECT_NEAR(survives['A'], N / 3.0, sd);
  EXPECT_NEAR(survives['B'], N / 3.0, sd);
  EXPECT_NEAR(survives['C'], 2 * N / 3.0, sd);
  EXPECT_NEAR(survives['D'], 2 * N / 3.0, sd);
  EXPECT_EQ(aAgainMerged, survives['A']);  // every kept A got its second record, no other did
}

TEST(UnifyDump, ResampleRateFromKeysAndProxyCounts) {
  struct Case {
    const char* name;
    uint64_t discarded, total;
    double want;
  };
  const Case cases[] = {
      {"100 kept of 150", 0, 0, 1.5},
      {"with 25 of 100 discarded by the proxy", 25, 100, 2.0},
      {"all discarded: no proxy factor", 100, 100, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window win(100);
    for (uint32_t k = 1; k <= 150; k++) win.Add(flow(6, k, 0, 1, 1));
    win.u->Discard(c.discarded, c.total);
    Written& w = win.Finish();
    ASSERT_EQ(w.calls, 1);
    EXPECT_EQ(w.recs.size(), 100u);
    EXPECT_DOUBLE_EQ(w.rate, c.want);
    EXPECT_FALSE(w.isFull);
  }
  // Without evictions the written order is the order of arrival.
  Window win(10);
  for (uint32_t k : {5u, 3u, 9u, 3u}) win.Add(flow(6, k, 0, 1, 1));
  Written& w = win.Finish();
  ASSERT_EQ(w.recs.size(), 3u);
  EXPECT_EQ(w.recs[0].Ipv4SrcAddr(), 5u);
  EXPECT_EQ(w.recs[1].Ipv4SrcAddr(), 3u);
  EXPECT_EQ(w.recs[2].Ipv4SrcAddr(), 9u);
  EXPECT_EQ(w.recs[1].InBytes(), 200u);
}

TEST(UnifyDump, Protocols20And30AndEmptyWindows) {
  {
    Window win(10);
    win.Add(flow(20, 1, 2, 3, 4));
    win.Add(flow(6, 1, 2, 3, 4));
    for (int i = 0; i < 3; i++) win.Add(flow(30, 9, 9, 9, 9, 10 + i));  // one address and ports
    win.Add(flow(20, 1, 2, 3, 4));
    Written& w = win.Finish();
    ASSERT_EQ(w.recs.size(), 4u);
    EXPECT_EQ(w.recs[0].Protocol(), 6u);
    EXPECT_EQ(w.recs[0].InBytes(), 100u);  // protocol 20 took no part
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(w.recs[1 + i].Protocol(), 30u);
      EXPECT_EQ(w.recs[1 + i].InBytes(), 10u + i);  // unmerged, in arrival order
      EXPECT_TRUE(w.recs[1 + i].Big());
    }
    EXPECT_EQ(w.rate, 1.0);
  }
  {
    // Nothing kept: nothing written, not even the protocol 30 copies.
    Window win(10);
    win.Add(flow(30, 1, 2, 3, 4));
    win.Add(flow(20, 1, 2, 3, 4));
    win.u->Discard(1, 2);
    EXPECT_EQ(win.Finish().calls, 0);
  }
  {
    Window win(10);
    EXPECT_EQ(win.Finish().calls, 0);
  }
}

// Past the keys remembered exactly the window is counted approximately, in bounded memory, and a
// key refused once stays refused: the same keys offered again change neither the kept set nor
// the rate, and every kept record gets its second contribution.
// Keys 1 to `keys` offered to the window twice, in two passes; the window written.
Written& offerEveryKeyTwice(Window& win, uint32_t keys) {
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t k = 1; k <= keys; k++) win.Add(flow(6, k, 0, 1, 1, 1));
  }
  return win.Finish();
}

TEST(UnifyBounded, WindowPastTheRememberedKeys) {
  runtime::Random rng(99);
  UnifyOptions o;
  o.rng = &rng;
  o.maxLosers = 1000;
  o.approximated = std::make_shared<metrics::LogOnce>("unify_test_approximated", nullptr);
  Window win(10, o);
  const uint32_t keys = 200000;
  Written& w = offerEveryKeyTwice(win, keys);
  ASSERT_EQ(w.recs.size(), 10u);
  EXPECT_NEAR(w.rate, keys / 10.0, keys / 10.0 * 0.03);
  for (auto& r : w.recs) EXPECT_EQ(r.InBytes(), 2u) << r.Ipv4SrcAddr();
  EXPECT_EQ(o.approximated->Meter().Count(), 1);
  // Late keys still get kept: the sample is not only the first keys of the window.
  int late = 0;
  for (auto& r : w.recs) late += r.Ipv4SrcAddr() > 20000;
  EXPECT_GT(late, 0);
}

// Enough evictions that the admission list is compacted (more dead entries than live ones and
// 4096) while the key table grows: every kept key still merges its second record, and each is
// written once.
TEST(UnifyBounded, EvictionsPastCompactionKeepEveryKeyInPlace) {
  runtime::Random rng(64);
  Window win(1000, UnifyOptions{.rng = &rng});
  Written& w = offerEveryKeyTwice(win, 1000000);
  ASSERT_EQ(w.recs.size(), 1000u);
  std::set<uint32_t> seen;
  for (auto& r : w.recs) {
    EXPECT_EQ(r.InBytes(), 2u) << r.Ipv4SrcAddr();
    EXPECT_TRUE(seen.insert(r.Ipv4SrcAddr()).second) << r.Ipv4SrcAddr();
  }
}

TEST(UnifyBounded, NonRateLimitedCopiesAreBounded) {
  UnifyOptions o;
  o.maxNonRateLimited = 5;
  o.nonRateLimitedDropped = std::make_shared<metrics::LogOnce>("unify_test_nrl", nullptr);
  Window win(10, o);
  win.Add(flow(6, 1, 2, 3, 4));
  for (int i = 0; i < 8; i++) win.Add(flow(30, 1, 2, 3, 4));
  Written& w = win.Finish();
  EXPECT_EQ(w.recs.size(), 6u);
  EXPECT_EQ(o.nonRateLimitedDropped->Meter().Count(), 3);
}

}  // namespace
}  // namespace flx::unify
