// The small pieces the tag cache, its indexes and the batch path share: address lists, the
// readings of resolution updates, populators, id sets and their recycler, the throttle and the
// client's metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "tag_fixtures.h"
#include "tagging/client_metrics.h"
#include "tagging/flex_ip.h"
#include "tagging/map_recycler.h"
#include "tagging/populator.h"
#include "tagging/resolution.h"
#include "tagging/throttle.h"

namespace flx::tagging {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<uint8_t> v6(std::initializer_list<uint8_t> head, uint8_t last) {
  return V6Bytes(head, last);
}

TEST(FlexIPAddresses, Contains) {
  const ClientFlexIPAddresses empty;
  EXPECT_TRUE(empty.Contains(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(empty.AnyContains(TypedV4(1, 2, 3, 4).bytes));

  const uint64_t refused = RefusedNetworkTexts();
  const ClientFlexIPAddresses l = NewClientFlexIPAddressesFromStrs(std::vector<std::string>{
      "10.0.0.0/8", "bogus", "2001:db8::/32", "10.1.2.3", "::ffff:192.168.0.0/112"});
  ASSERT_EQ(l.IPNets().size(), 3u);
  EXPECT_EQ(RefusedNetworkTexts() - refused, 2u);  // skipped and counted
  struct Case {
    const char* name;
    std::vector<uint8_t> addr;
    bool want;
  } cases[] = {
      {"IPv4 inside", TypedV4(10, 1, 2, 3).bytes, true},
      {"IPv4 outside", TypedV4(11, 0, 0, 1).bytes, false},
      {"IPv6 inside", TypedV6(v6({0x20, 0x01, 0x0d, 0xb8}, 5)).bytes, true},
      {"IPv6 outside", TypedV6(v6({0x20, 0x01, 0x0d, 0xb9}, 5)).bytes, false},
      {"IPv4-mapped IPv6 in an IPv4 network",
       TypedV6(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 9}, 9)).bytes, true},
      {"IPv4 in a network written in mapped form", TypedV4(192, 168, 7, 7).bytes, true},
      {"family byte 5",
       [] {
         auto b = TypedV4(10, 1, 2, 3).bytes;
         b[0] = 5;
         return b;
       }(),
       false},
      {"16 bytes: no family byte", v6({10, 1, 2, 3}, 0), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(l.Contains(c.addr), c.want) << c.name;
}

TEST(FlexIPAddresses, FromTheTagsNetworks) {
  google::protobuf::RepeatedPtrField<FlexIPAddress> none;
  EXPECT_EQ(NewClientFlexIPAddressesOrNil(none), nullptr);

  auto net = [](std::vector<uint8_t> ip, std::vector<uint8_t> mask) {
    FlexIPAddress a;
    a.set_ip(std::string(ip.begin(), ip.end()));
    a.set_ipmask(std::string(mask.begin(), mask.end()));
    a.set_isipv4(false);  // not read
    return a;
  };
  google::protobuf::RepeatedPtrField<FlexIPAddress> list;
  // Host bits in the network address: address and network are masked alike.
  *list.Add() = net({10, 1, 2, 3}, {255, 0, 0, 0});
  // A mapped address with a 4-byte mask, and with a 16-byte mask.
  *list.Add() = net(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 172, 16}, 0), {255, 255, 0, 0});
  std::vector<uint8_t> m16(16, 0xFF);
  m16[15] = 0;
  *list.Add() = net(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2}, 0), m16);
  // Sizes no network has: contain nothing.
  *list.Add() = net(v6({0x20, 0x01}, 0), {255, 0, 0, 0});
  *list.Add() = net({1, 2, 3, 4, 5}, {255, 255, 255, 255, 255});
  auto l = NewClientFlexIPAddressesOrNil(list);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->IPNets().size(), 5u);
  EXPECT_TRUE(l->Contains(TypedV4(10, 200, 0, 1).bytes));
  EXPECT_TRUE(l->Contains(TypedV4(172, 16, 9, 9).bytes));
  EXPECT_TRUE(l->Contains(TypedV4(192, 0, 2, 200).bytes));
  EXPECT_FALSE(l->Contains(TypedV4(192, 0, 3, 1).bytes));
  EXPECT_FALSE(l->Contains(TypedV6(v6({0x20, 0x01}, 1)).bytes));
  EXPECT_FALSE(l->Contains(TypedV4(1, 2, 3, 4).bytes));

  google::protobuf::RepeatedPtrField<FlexIPAddress> bad;
  *bad.Add() = net({1, 2, 3}, {255, 255, 255});
  auto b = NewClientFlexIPAddressesOrNil(bad);
  EXPECT_TRUE(b->IsSet());
  EXPECT_FALSE(b->Contains(TypedV4(1, 2, 3, 0).bytes));  // a list of nothing usable holds nothing
}

TEST(FlexIPAddresses, JSON) {
  const ClientFlexIPAddresses l =
      NewClientFlexIPAddressesFromStrs(std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"});
  EXPECT_EQ(*l.MarshalJSON(), R"({"ip_cidrs":["10.0.0.0/8","2001:db8::/32"]})");
  EXPECT_EQ(*ClientFlexIPAddresses().MarshalJSON(), "{}");
  ClientFlexIPAddresses odd({prefix::IPNet{{10, 0, 0, 0}, {255, 0, 255, 0}}});
  EXPECT_EQ(*odd.MarshalJSON(), R"({"ip_cidrs":["10.0.0.0/ff00ff00"]})");

  ClientFlexIPAddresses r;
  EXPECT_TRUE(r.UnmarshalJSON(R"({"ip_cidrs":["10.0.0.0/8","x","1.2.3.4","::/0"]})").ok());
  EXPECT_EQ(*r.MarshalJSON(), R"({"ip_cidrs":["10.0.0.0/8","::/0"]})");
  EXPECT_TRUE(r.Contains(TypedV4(10, 0, 0, 1).bytes));
  for (const char* bad : {"garbage", R"({"ip_cidrs":5})", R"({"ip_cidrs":[1]})", "[1]", "{"}) {
    EXPECT_FALSE(r.UnmarshalJSON(bad).ok()) << bad;
    EXPECT_EQ(r.IPNets().size(), 2u) << bad;  // unchanged
  }
  EXPECT_TRUE(r.UnmarshalJSON(R"({"IP_CIDRS":["192.0.2.0/24"]})").ok());  // keys ignore case
  EXPECT_EQ(*r.MarshalJSON(), R"({"ip_cidrs":["192.0.2.0/24"]})");
  EXPECT_TRUE(r.UnmarshalJSON("{}").ok());
  EXPECT_FALSE(r.IsSet());
}

std::set<uint32_t> members(const SharedUint32Set& s) {
  return s ? std::set<uint32_t>(s->begin(), s->end()) : std::set<uint32_t>{};
}

TEST(TagResolution, ASNReadings) {
  ClientASNCacheUpdate u;
  for (uint64_t id : {5, 9, 5}) u.add_lasthoptagids(id);
  for (auto l : {std::vector<uint32_t>{1, 2}, {3}, {4}}) {
    ASNIDList* x = u.add_lasthopasnids();
    for (uint32_t a : l) x->add_asnids(a);
  }
  size_t missing = 99;
  SetsPerTag last = LastHopASNIDsPerTag(u, &missing);
  EXPECT_EQ(missing, 0u);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(members(last[5]), (std::set<uint32_t>{4}));
  EXPECT_EQ(members(last[9]), (std::set<uint32_t>{3}));

  // Next hop: a list shorter than the ids, and a surplus list on the last-hop side.
  for (uint64_t id : {1, 2, 3}) u.add_nexthoptagids(id);
  u.add_nexthopasnids()->add_asnids(7);
  u.add_lasthopasnids()->add_asnids(8);
  SetsPerTag next = NextHopASNIDsPerTag(u, &missing);
  EXPECT_EQ(missing, 2u);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(members(next[1]), (std::set<uint32_t>{7}));
  EXPECT_EQ(LastHopASNIDsPerTag(u, &missing).size(), 2u);
  EXPECT_EQ(missing, 0u);
  EXPECT_TRUE(NextHopASNIDsPerTag(ClientASNCacheUpdate()).empty());
}

TEST(TagResolution, InterfaceReadings) {
  ClientInterfacesCacheUpdate u;
  u.add_tagids(5), u.add_tagids(9), u.add_tagids(5), u.add_tagids(4);
  for (auto l : {std::vector<uint32_t>{10, 11}, {10}, {10}}) {
    SNMPIDList* x = u.add_snmpids();
    for (uint32_t a : l) x->add_snmpids(a);
  }
  size_t missing = 0;
  auto perSNMP = TagIDsForSNMPIDs(u, &missing);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(perSNMP[10], (std::vector<uint64_t>{5, 9, 5}));  // a pair given twice is listed twice
  EXPECT_EQ(perSNMP[11], (std::vector<uint64_t>{5}));
  auto perTag = SNMPIDsForTagID(u, &missing);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(members(perTag[5]), (std::set<uint32_t>{10}));  // the later list replaces
  EXPECT_EQ(members(perTag[9]), (std::set<uint32_t>{10}));
  EXPECT_EQ(perTag.count(4), 0u);
}

TEST(TagPopulators, EditTimes) {
  EXPECT_TRUE(Populator().IsOlderThan(1));
  EXPECT_FALSE(Populator().IsOlderThan(0));
  EXPECT_TRUE(Populator::Number(7, -5).IsOlderThan(-4));
  const Populator t = Populator::Text("evil.example");
  EXPECT_TRUE(t.IsString());
  EXPECT_EQ(t.StringValue(), "evil.example");
  EXPECT_EQ(t.EDateUnixNano(), 0);
  const Populator n = Populator::Number(42, 1700000000000000000);
  EXPECT_FALSE(n.IsString());
  EXPECT_EQ(n.IntValue(), 42u);
  EXPECT_FALSE(n.IsOlderThan(1700000000000000000));
}

// Random inserts, erases and clears against std::set, with zero and colliding values.
TEST(TagIDSets, AgainstAnOrderedSet) {
  std::mt19937_64 rng(47);
  for (int round = 0; round < 20; round++) {
    TagIDSet s;
    std::set<uint64_t> want;
    const uint64_t range = round % 2 ? 64 : 5000;
    for (int op = 0; op < 4000; op++) {
      const uint64_t v = (rng() % range) << (round % 3 ? 0 : 40);
      switch (rng() % 10) {
        case 0:
        case 1:
          EXPECT_EQ(s.Erase(v), want.erase(v) == 1);
          break;
        case 2:
          if (rng() % 50 == 0) s.Clear(), want.clear();
          break;
        default:
          EXPECT_EQ(s.Insert(v), want.insert(v).second);
      }
      ASSERT_EQ(s.Size(), want.size());
    }
    EXPECT_EQ(std::set<uint64_t>(s.begin(), s.end()), want);
    for (uint64_t v = 0; v < range; v++) ASSERT_EQ(s.Contains(v), want.count(v) == 1) << v;
  }
  Uint32Set z{0, 0, 7};
  EXPECT_EQ(z.Size(), 2u);
  EXPECT_TRUE(z.Contains(0));
  EXPECT_TRUE(z == (Uint32Set{7, 0}));
}

TEST(TagRecycler, SetsComeBackCleared) {
  MapRecycler r;
  r.Start();
  TagIDSetPtr s = r.GetUint64BoolMap();
  ASSERT_TRUE(s && s->Empty());
  for (uint64_t id = 1; id <= 100; id++) s->Insert(id);
  const TagIDSet* raw = s.get();
  r.RecycleUint64BoolMap(std::move(s));
  for (int i = 0; i < 500 && r.CleanCount() == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.CleanCount(), 1u);
  TagIDSetPtr again = r.GetUint64BoolMap();
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->Empty());
  r.Stop();
  r.Stop();  // once only
}

TEST(TagRecycler, FullQueuesDropWithoutWaiting) {
  MapRecycler r;  // the clearing task never runs
  for (size_t i = 0; i < MapRecycler::QUEUE_CAPACITY; i++) {
    TagIDSetPtr s = std::make_unique<TagIDSet>();
    s->Insert(i + 1);
    r.RecycleUint64BoolMap(std::move(s));
  }
  EXPECT_EQ(r.DirtyCount(), MapRecycler::QUEUE_CAPACITY);
  r.RecycleUint64BoolMap(std::make_unique<TagIDSet>());  // dropped (freed), returns at once
  EXPECT_EQ(r.DirtyCount(), MapRecycler::QUEUE_CAPACITY);
  // Lending still works: a used set emptied on the spot.
  TagIDSetPtr s = r.GetUint64BoolMap();
  EXPECT_TRUE(s->Empty());
  EXPECT_EQ(r.DirtyCount(), MapRecycler::QUEUE_CAPACITY - 1);
  r.Stop();
  r.Start();  // no restart after Stop
  r.RecycleUint64BoolMap(std::move(s));
  EXPECT_EQ(r.DirtyCount(), MapRecycler::QUEUE_CAPACITY);
  EXPECT_EQ(r.CleanCount(), 0u);
}

TEST(TagRecycler, ManyTasksLendAndReturn) {
  MapRecycler r(64, 64);
  r.Start();
  std::atomic<int> dirty{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 6; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 20000; i++) {
        TagIDSetPtr s = r.GetUint64BoolMap();
        if (!s->Empty()) dirty++;
        for (int k = 0; k < 1 + i % 7; k++) s->Insert(uint64_t(w * 100 + k + 1));
        r.RecycleUint64BoolMap(std::move(s));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(dirty.load(), 0);
  r.Stop();
}

TEST(TagThrottle, SixCallersAtOnce) {
  ThrottleCounter c(5);
  std::barrier start(6);
  std::vector<std::pair<uint32_t, bool>> got(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      got[size_t(i)] = c.Increment();
    });
  }
  for (auto& t : ts) t.join();
  std::multiset<uint32_t> placed;
  int refused = 0;
  for (const auto& [v, ok] : got) {
    if (ok) {
      placed.insert(v);
    } else {
      refused++;
      EXPECT_EQ(v, 5u);
    }
  }
  EXPECT_EQ(placed, (std::multiset<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(c.Value(), 5u);
  for (int want = 4; want >= 0; want--) {
    EXPECT_EQ(c.Decrement(), std::make_pair(uint32_t(want), true));
  }
  EXPECT_EQ(c.Decrement(), std::make_pair(0u, false));
  EXPECT_EQ(c.Value(), 0u);
}

TEST(TagClientMetrics, NineNamesRegisteredAndRemoved) {
  metrics::Registry reg;
  auto taken = std::make_shared<metrics::Counter>();
  ASSERT_TRUE(reg.Register("warnings", taken));  // refused registration: ignored
  auto m = NewTSDBClientMetrics(reg);
  EXPECT_EQ(reg.Size(), 9u);
  EXPECT_EQ(reg.Get("warnings"), taken);
  EXPECT_EQ(reg.Get("cache_size").get(), &m->LocalTagCacheSize());
  EXPECT_EQ(reg.Get("fetch_tags_time")->GetKind(), metrics::Kind::Timer);

  m->RecordServerRequest(3ms, 17);
  m->RecordLocalCacheRequest(1ms, 100);
  m->RecordFetchTagsDuration(5ms);
  m->RecordLocalTagCacheCount(1234);
  m->RecordBatchDrop();
  m->RecordWarning();
  m->RecordError();
  m->RecordError();
  EXPECT_EQ(m->IPLookups().Count(), 17);
  EXPECT_EQ(m->LocalLookups().Count(), 100);
  EXPECT_EQ(m->ServerRequestDuration().Count(), 1);
  EXPECT_EQ(m->LocalCacheDuration().Snapshot().hist.Max(), 1000000);
  EXPECT_EQ(m->FetchTagsDuration().Count(), 1);
  EXPECT_EQ(m->LocalTagCacheSize().Value(), 1234);
  EXPECT_EQ(m->BatchDrops().Count(), 1);
  EXPECT_EQ(m->Warnings().Count(), 1);
  EXPECT_EQ(taken->Count(), 0);
  EXPECT_EQ(m->Errors().Count(), 2);

  m->Stop();
  for (const char* name : TSDBClientMetrics::NAMES) EXPECT_EQ(reg.Get(name), nullptr) << name;
  EXPECT_EQ(reg.Size(), 0u);
  m->RecordBatchDrop();  // still safe: the metric lives as long as its holders
  EXPECT_EQ(m->BatchDrops().Count(), 2);
}

TEST(TagClientMetrics, InTheTagLibrarysRegistry) {
  auto first = NewTSDBClientMetrics();
  for (const char* name : TSDBClientMetrics::NAMES) {
    EXPECT_NE(metrics::TagLibraryRegistry().Get(name), nullptr) << name;
    EXPECT_EQ(metrics::DefaultRegistry().Get(name), nullptr) << name;
  }
  first->Stop();
  // The next client registers a fresh set under the same names.
  auto second = NewTSDBClientMetrics();
  EXPECT_EQ(metrics::TagLibraryRegistry().Get("batch_drops").get(), &second->BatchDrops());
  second->Stop();
  for (const char* name : TSDBClientMetrics::NAMES) {
    EXPECT_EQ(metrics::TagLibraryRegistry().Get(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace flx::tagging
