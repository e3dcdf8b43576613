// Every field index kind against a brute-force matcher written from the kind's own predicate, on
// seeded random tags and flows: transactions of adds, deletes and re-adds (with new criteria),
// the slot lists and their status checked after every transaction, then a batch of random flows
// asked on both sides.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "index_fixtures.h"
#include "prefix/address.h"
#include "tagging/inet_index.h"
#include "tagging/prefix_index.h"
#include "tagging/resolution.h"
#include "tagging/server_index.h"
#include "tagging/tcp_flags_index.h"
#include "tagging/text_case.h"
#include "tagging/value_index.h"

namespace flx::tagging {
namespace {

using namespace testing;
using Ids = std::set<uint64_t>;
using Rng = std::mt19937_64;

uint64_t pick(Rng& rng, uint64_t n) { return rng() % n; }

// One kind under test: how to build it, how to draw a tag and a flow, whether a tag is
// constrained, and the brute-force answer for one flow side.
struct Kind {
  std::string name;
  std::function<std::unique_ptr<TagFieldIndex>(MapRecycler*)> make;
  std::function<FlowTag(Rng&)> tag;
  std::function<bool(const FlowTag&)> constrains;
  // A flow, given the live tags (so that values at their edges come up).
  std::function<Flow(Rng&, const std::vector<const FlowTag*>&)> flow;
  std::function<bool(const FlowTag&, const record::FLX&, const FlowScan&, int f, bool src)> matches;
};

void runKind(const Kind& k, uint64_t seed, int transactions) {
  SCOPED_TRACE(k.name + " seed " + std::to_string(seed));
  Rng rng(seed);
  MapRecycler recycler;
  std::unique_ptr<TagFieldIndex> index = k.make(&recycler);
  IndexDriver d(index.get());
  std::map<uint64_t, FlowTag> live;
  std::vector<uint64_t> deleted;
  uint64_t nextID = 1;
  for (int tx = 0; tx < transactions; tx++) {
    d.Begin();
    const int ops = 1 + int(pick(rng, 8));
    for (int op = 0; op < ops; op++) {
      const uint64_t what = pick(rng, 10);
      if (what < 3 && !live.empty()) {
        auto it = std::next(live.begin(), long(pick(rng, live.size())));
        const uint64_t id = it->first;
        d.Delete(id);
        live.erase(it);
        deleted.push_back(id);
      } else if (live.size() < 150) {
        uint64_t id;
        if (what < 5 && !deleted.empty()) {  // a re-add, with new criteria
          const size_t at = size_t(pick(rng, deleted.size()));
          id = deleted[at];
          deleted.erase(deleted.begin() + long(at));
        } else {
          id = nextID++;
        }
        FlowTag t = k.tag(rng);
        t.set_id(id);
        d.Add(t, k.constrains(t));
        live[id] = t;
      }
    }
    d.Commit();
    d.CheckSlots(tx % 100 == 0);
    if (::testing::Test::HasFailure()) return;

    std::vector<const FlowTag*> tags;
    for (const auto& [id, t] : live) tags.push_back(&t);
    Batch b;
    for (int i = 0; i < 16; i++) b.flows.push_back(k.flow(rng, tags));
    b.Finish();
    for (int f = 0; f < int(b.records.size()); f++) {
      for (bool src : {true, false}) {
        Ids want;
        for (const auto& [id, t] : live) {
          if (k.constrains(t) && k.matches(t, b.records[size_t(f)], b.scan, f, src)) {
            want.insert(id);
          }
        }
        ASSERT_EQ(d.Match(f, src, b.records[size_t(f)], b.scan), want)
            << "transaction " << tx << " flow " << f << (src ? " source" : " destination");
      }
    }
  }
}

class FieldIndexRandom : public WithFlexMapping {
 protected:
  void run(const Kind& k, int transactions = 250) {
    for (uint64_t seed : {1, 2, 3}) runKind(k, seed, transactions);
  }
};

// --- integer values and ranges -----------------------------------------------------------------

constexpr uint32_t MAX32 = std::numeric_limits<uint32_t>::max();

// A value near one of the domain's interesting places (0, the middle, the largest value).
template <typename V>
V someValue(Rng& rng) {
  const V max = std::numeric_limits<V>::max();
  const V bases[] = {V(0), V(max / 2), V(max - 70000)};
  return V(bases[pick(rng, 3)] + V(pick(rng, 70000)));
}

// A range: short, reversed, at the expansion limit and one past it, wide, ending at the largest
// value.
template <typename V>
std::pair<V, V> someRange(Rng& rng) {
  constexpr V max = std::numeric_limits<V>::max();
  const V s = someValue<V>(rng);
  auto clampAdd = [](V a, uint64_t b) { return V(max - a < b ? max : a + b); };
  switch (pick(rng, 20)) {
    case 0:
      return {s, s > 0 ? V(s - 1 - pick(rng, s)) : s};  // reversed, or a single 0
    case 1:
      return {s, clampAdd(s, RANGE_EXPANSION_LIMIT)};
    case 2:
      return {s, clampAdd(s, RANGE_EXPANSION_LIMIT + 1)};
    case 3:
    case 4:
      return {s, clampAdd(s, RANGE_EXPANSION_LIMIT + 1 + pick(rng, 200000))};
    case 5:
      return {V(max - pick(rng, 30000)), max};
    case 6:
      return {V(0), max};
    default:
      return {s, clampAdd(s, pick(rng, 40))};
  }
}

// A flow value: near a live range's edge, or anywhere near the interesting places.
template <typename V>
V edgeValue(Rng& rng, const std::vector<std::pair<V, V>>& ranges) {
  if (!ranges.empty() && pick(rng, 3) != 0) {
    const auto& [s, e] = ranges[size_t(pick(rng, ranges.size()))];
    const V edges[] = {V(s - 1), s, V(s + 1), V(e - 1), e, V(e + 1)};
    return edges[pick(rng, 6)];
  }
  return someValue<V>(rng);
}

TEST_F(FieldIndexRandom, Uint32RangeIndex) {
  Kind k;
  k.name = "port";
  k.make = [](MapRecycler* r) { return PortIndex(r); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    const int n = int(pick(rng, 4));
    for (int i = 0; i < n; i++) {
      auto [s, e] = someRange<uint32_t>(rng);
      PortRange* p = t.add_portranges();
      p->set_start(s);
      p->set_end(e);
    }
    t.set_hasports(pick(rng, 10) != 0);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.hasports() && t.portranges_size() > 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>& tags) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const FlowTag* t : tags) {
      for (const PortRange& p : t->portranges()) ranges.emplace_back(p.start(), p.end());
    }
    Flow f;
    f.R().SetL4SrcPort(edgeValue<uint32_t>(rng, ranges));
    f.R().SetL4DstPort(edgeValue<uint32_t>(rng, ranges));
    return f;
  };
  k.matches = [](const FlowTag& t, const record::FLX& f, const FlowScan&, int, bool src) {
    const uint32_t v = src ? f.L4SrcPort() : f.L4DstPort();
    for (const PortRange& p : t.portranges()) {
      if (p.start() <= v && v <= p.end()) return true;
    }
    return false;
  };
  run(k);
}

TEST_F(FieldIndexRandom, Uint64RangeIndex) {
  Kind k;
  k.name = "int64_01";
  k.make = [](MapRecycler* r) { return Int64Index(r, 1); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    const int n = int(pick(rng, 4));
    for (int i = 0; i < n; i++) {
      auto [s, e] = someRange<uint64_t>(rng);
      FlexUint64Range* x = t.add_int6401();
      x->set_start(s);
      x->set_end(e);
    }
    t.set_hasint6401(pick(rng, 10) != 0);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.hasint6401() && t.int6401_size() > 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>& tags) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const FlowTag* t : tags) {
      for (const FlexUint64Range& x : t->int6401()) ranges.emplace_back(x.start(), x.end());
    }
    if (pick(rng, 8) == 0) return Flow();  // no column: the value 0
    return Flow().Cols({{FlexID(1), edgeValue<uint64_t>(rng, ranges)}});
  };
  k.matches = [](const FlowTag& t, const record::FLX&, const FlowScan& s, int f, bool) {
    const record::CustomValue* c = s.FlexColumnValue(f, 1);
    const uint64_t v = c ? c->Uint64Val() : 0;
    for (const FlexUint64Range& x : t.int6401()) {
      if (x.start() <= v && v <= x.end()) return true;
    }
    return false;
  };
  run(k);
}

TEST_F(FieldIndexRandom, Uint32Index) {
  Kind k;
  k.name = "protocol";
  k.make = [](MapRecycler* r) { return ProtocolIndex(r); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    const int n = int(pick(rng, 4));
    for (int i = 0; i < n; i++) t.add_protocols(uint32_t(pick(rng, 12)));
    if (pick(rng, 20) == 0) t.add_protocols(MAX32);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.protocols_size() > 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>&) {
    Flow f;
    f.R().SetProtocol(pick(rng, 10) == 0 ? MAX32 : uint32_t(pick(rng, 14)));
    return f;
  };
  k.matches = [](const FlowTag& t, const record::FLX& f, const FlowScan&, int, bool) {
    for (uint32_t p : t.protocols()) {
      if (p == f.Protocol()) return true;
    }
    return false;
  };
  run(k);
}

TEST_F(FieldIndexRandom, TCPFlagsIndex) {
  Kind k;
  k.name = "tcp_flags";
  k.make = [](MapRecycler* r) { return NewTCPFlagsIndex(r); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    switch (pick(rng, 4)) {
      case 0:
        break;  // no criterion
      case 1:
        t.set_tcpflags(uint32_t(64 << pick(rng, 3)));  // bits above URG only
        break;
      default:
        t.set_tcpflags(uint32_t(pick(rng, 256)));
    }
    t.set_hastcpflags(t.tcpflags() != 0);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.tcpflags() != 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>&) {
    Flow f;
    f.R().SetTcpFlags(uint32_t(pick(rng, 4) == 0 ? 1u << pick(rng, 8) : pick(rng, 256)));
    return f;
  };
  k.matches = [](const FlowTag& t, const record::FLX& f, const FlowScan&, int, bool) {
    return (f.TcpFlags() & t.tcpflags() & 63) != 0;
  };
  run(k, 400);
}

// --- addresses ---------------------------------------------------------------------------------

std::vector<uint8_t> randomBytes(Rng& rng, size_t n, std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(pick(rng, 4) == 0 ? rng() : pick(rng, 3));
  size_t i = 0;
  for (uint8_t h : head) {
    if (i < n) b[i++] = h;
  }
  return b;
}

std::vector<uint8_t> prefixMask(size_t bytes, size_t ones) {
  std::vector<uint8_t> m(bytes, 0);
  for (size_t i = 0; i < ones && i < bytes * 8; i++) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m;
}

TEST_F(FieldIndexRandom, InetFieldIndex) {
  Kind k;
  k.name = "INET_01";
  k.make = [](MapRecycler* r) { return NewFlexInetFieldIndex(1, r); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    const int n = int(pick(rng, 4));
    for (int i = 0; i < n; i++) {
      std::vector<uint8_t> ip, mask;
      switch (pick(rng, 8)) {
        case 0:
        case 1:
        case 2:  // IPv4 in 10.0.0.0/14, of any length
          ip = randomBytes(rng, 4, {10});
          mask = prefixMask(4, size_t(pick(rng, 33)));
          break;
        case 3:
        case 4:  // IPv6 in 2001:db8::/32
          ip = randomBytes(rng, 16, {0x20, 0x01, 0x0d, 0xb8});
          mask = prefixMask(16, size_t(pick(rng, 129)));
          break;
        case 5:  // IPv4 in mapped form with a 16-byte mask
          ip = randomBytes(rng, 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10});
          mask = prefixMask(16, 96 + size_t(pick(rng, 33)));
          break;
        case 6:  // a mask that is no plain prefix mask
          ip = randomBytes(rng, 4, {10});
          mask = {0xFF, 0x00, 0xFF, uint8_t(rng())};
          break;
        default:  // sizes no address has
          ip = randomBytes(rng, size_t(pick(rng, 20)), {});
          mask = prefixMask(ip.size(), 8);
      }
      FlexIPAddress* a = t.add_inet01();
      a->set_ip(std::string(ip.begin(), ip.end()));
      a->set_ipmask(std::string(mask.begin(), mask.end()));
    }
    t.set_hasinet01(n > 0);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.inet01_size() > 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>&) {
    std::vector<uint8_t> v;
    switch (pick(rng, 8)) {
      case 0:
        return Flow();
      case 1:
      case 2:
      case 3:
        v = randomBytes(rng, 17, {4, 10});
        break;
      case 4:
      case 5:
        v = randomBytes(rng, 17, {6, 0x20, 0x01, 0x0d, 0xb8});
        break;
      case 6:  // a mapped IPv4 address with family 6
        v = randomBytes(rng, 17, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10});
        break;
      default:  // other lengths or families
        v = randomBytes(rng, size_t(pick(rng, 20)), {uint8_t(pick(rng, 8))});
    }
    return Flow().Cols({{FlexID(30), Addr{v}}});
  };
  // A network covers the address when their first `length` bits agree, in the family the network
  // is read as (the tree's own reading of the network value), with no family crossing.
  k.matches = [](const FlowTag& t, const record::FLX&, const FlowScan& s, int f, bool) {
    const record::CustomValue* c = s.FlexColumnValue(f, 30);
    if (c == nullptr) return false;
    const record::Bytes v = c->AddrVal();
    if (v.size() != 17 || (v[0] != 4 && v[0] != 6)) return false;
    for (const FlexIPAddress& a : t.inet01()) {
      prefix::IPNet net{{a.ip().begin(), a.ip().end()}, {a.ipmask().begin(), a.ipmask().end()}};
      auto p = prefix::ParseFromIPAddr(&net);
      if (!p.ok()) continue;
      if (p->v4 && v[0] == 4) {
        const uint32_t addr =
            uint32_t(v[1]) << 24 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 8 | v[4];
        const size_t len = p->v4->Length;
        if (len == 0 || ((addr ^ p->v4->Address) >> (32 - len)) == 0) return true;
      }
      if (p->v6 && v[0] == 6) {
        bool ok = true;
        for (size_t bit = 0; bit < p->v6->Length && ok; bit++) {
          const uint64_t word = bit < 64 ? p->v6->Left : p->v6->Right;
          const bool netBit = (word >> (63 - bit % 64)) & 1;
          const bool addrBit = (v[1 + bit / 8] >> (7 - bit % 8)) & 1;
          ok = netBit == addrBit;
        }
        if (ok) return true;
      }
    }
    return false;
  };
  run(k);
}

// --- strings -----------------------------------------------------------------------------------

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> v = {"",      "a",      "A",      "ab",      "AB",
                                             "abc",   "b",      "straße", "STRASSE", "σοφ",
                                             "ΣΟΦΊΑ", "москва", "東京",   "\xff",    "K"};
  return v;
}

std::string someText(Rng& rng) {
  std::string s;
  const int n = int(pick(rng, 4));
  for (int i = 0; i < n; i++) s += vocabulary()[size_t(pick(rng, vocabulary().size()))];
  return s;
}

TEST_F(FieldIndexRandom, PrefixFieldIndex) {
  Kind k;
  k.name = "STR05";
  k.make = [](MapRecycler* r) { return StrIndex(r, 5); };
  k.tag = [](Rng& rng) {
    FlowTag t;
    const int n = int(pick(rng, 4));
    for (int i = 0; i < n; i++) {
      FlexStringMatch* m = t.add_str05();
      m->set_action(uint32_t(pick(rng, 4)));
      m->set_value(someText(rng));
    }
    t.set_hasstr05(n > 0);
    return t;
  };
  k.constrains = [](const FlowTag& t) { return t.str05_size() > 0; };
  k.flow = [](Rng& rng, const std::vector<const FlowTag*>& tags) {
    std::string text = someText(rng);
    // Often a live criterion's value, in another case, with or without more text behind it.
    if (!tags.empty() && pick(rng, 2) == 0) {
      const FlowTag* t = tags[size_t(pick(rng, tags.size()))];
      if (t->str05_size() > 0) {
        text = t->str05(int(pick(rng, size_t(t->str05_size())))).value();
        if (pick(rng, 2)) text = ToLower(text);
        if (pick(rng, 2)) text += someText(rng);
      }
    }
    if (pick(rng, 10) == 0) return Flow();  // no column: ""
    return Flow().Cols({{FlexID(17), text}});
  };
  k.matches = [](const FlowTag& t, const record::FLX&, const FlowScan& s, int f, bool) {
    const record::CustomValue* c = s.FlexColumnValue(f, 17);
    const std::string text = c ? ToLower(c->StrValBytes()) : "";
    if (text.empty()) return false;
    for (const FlexStringMatch& m : t.str05()) {
      if (m.action() == 0) continue;
      const std::string value = ToLower(m.value());
      if (m.action() == 1 ? text == value : text.starts_with(value)) return true;
    }
    return false;
  };
  run(k);
}

// --- server-resolved indexes -------------------------------------------------------------------

// Random AS-name tags and updates for "nexthop_as_name": the answer is what the last update filed
// under the flow's value, live tag or not.
TEST(FieldIndexRandomResolved, ServerUint32Index) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    MapRecycler r;
    auto ix = NextHopASNameIndex(&r);
    IndexDriver d(ix.get());
    std::map<uint32_t, Ids> model;
    std::set<uint64_t> live;
    for (int step = 0; step < 300; step++) {
      const uint64_t what = pick(rng, 10);
      if (what < 2) {
        SetsPerTag u;
        std::map<uint32_t, Ids> next;
        const int n = int(pick(rng, 30));
        for (int i = 0; i < n; i++) {
          const uint64_t id = 1 + pick(rng, 80);
          auto s = std::make_shared<Uint32Set>();
          for (int j = int(pick(rng, 4)); j > 0; j--) s->Insert(uint32_t(pick(rng, 20)));
          u[id] = s;
        }
        for (const auto& [id, s] : u) {
          for (uint32_t v : *s) next[v].insert(id);
        }
        ix->UpdateIndex(u);
        model = next;
      } else if (what < 5 && !live.empty()) {
        const uint64_t id = *std::next(live.begin(), long(pick(rng, live.size())));
        d.Delete(id);
        live.erase(id);
      } else {
        const uint64_t id = 1 + pick(rng, 80);
        if (live.count(id)) continue;
        FlowTag t;
        t.set_id(id);
        t.set_hasnexthopasnames(pick(rng, 3) != 0);
        d.Add(t, t.hasnexthopasnames());
        live.insert(id);
      }
      d.CheckSlots();
      for (uint32_t v = 0; v < 21; v++) {
        Flow f;
        f.R().SetSrcNextHopAs(v);
        f.R().SetDstNextHopAs(20 - v);
        ASSERT_EQ(d.Match(0, true, f, FlowScan()), model[v]) << step;
        ASSERT_EQ(d.Match(0, false, f, FlowScan()), model[20 - v]) << step;
      }
    }
  }
}

// Random interface-name tags, transactions and interfaces updates, against a model of the two
// tables; predicates taken before a transaction keep their answers.
TEST(FieldIndexRandomResolved, SNMPInterfaceIndex) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    MapRecycler r;
    SNMPInterfaceIndex ix(&r);
    IndexDriver d(&ix);
    std::map<uint64_t, std::set<uint32_t>> committed;
    std::map<uint32_t, Ids> byInterface;
    std::set<uint64_t> live;
    auto predicate = [](const std::map<uint64_t, std::set<uint32_t>>& table, uint32_t snmp,
                        uint64_t id) {
      auto it = table.find(id);
      return it == table.end() || it->second.count(snmp) > 0;
    };
    for (int step = 0; step < 300; step++) {
      if (pick(rng, 4) == 0) {
        ClientInterfacesCacheUpdate u;
        committed.clear();
        byInterface.clear();
        const int n = int(pick(rng, 25));
        for (int i = 0; i < n; i++) {
          const uint64_t id = 1 + pick(rng, 60);
          u.add_tagids(id);
          SNMPIDList* l = u.add_snmpids();
          std::set<uint32_t> set;
          for (int j = int(pick(rng, 4)); j > 0; j--) {
            const uint32_t snmp = uint32_t(pick(rng, 12));
            l->add_snmpids(snmp);
            set.insert(snmp);
            byInterface[snmp].insert(id);
          }
          committed[id] = set;  // a tag id given again replaces its set
        }
        if (pick(rng, 5) == 0) u.add_tagids(999);  // no list: ignored
        ix.UpdateFromClientInterfacesCacheUpdate(u);
      }
      const SNMPIDMatcher before = ix.TagMatchesSNMPIDFunc();
      const auto beforeTable = committed;
      d.Begin();
      auto working = committed;
      for (int op = int(pick(rng, 6)); op > 0; op--) {
        if (pick(rng, 2) == 0 && !live.empty()) {
          const uint64_t id = *std::next(live.begin(), long(pick(rng, live.size())));
          d.Delete(id);
          live.erase(id);
          if (auto it = working.find(id); it != working.end()) {
            for (uint32_t snmp : it->second) byInterface[snmp].erase(id);
            working.erase(it);
          }
        } else {
          const uint64_t id = 1 + pick(rng, 60);
          if (live.count(id)) continue;
          FlowTag t;
          t.set_id(id);
          t.set_hasinterfacenameregexes(pick(rng, 4) != 0);
          d.Add(t, t.hasinterfacenameregexes());
          live.insert(id);
        }
      }
      d.Commit();
      committed = working;
      d.CheckSlots();
      Ids without;
      for (const auto& [id, c] : d.Constrained()) {
        if (!c) without.insert(id);
      }
      ASSERT_EQ(ToSet(ix.TagIDsWithoutInterfaceNameRegexes()), without) << step;
      for (uint32_t snmp = 0; snmp < 13; snmp++) {
        Flow f;
        f.R().SetInputPort(snmp);
        f.R().SetOutputPort(12 - snmp);
        ASSERT_EQ(d.Match(0, true, f, FlowScan()), byInterface[snmp]) << step;
        ASSERT_EQ(d.Match(0, false, f, FlowScan()), byInterface[12 - snmp]) << step;
        const SNMPIDMatcher now = ix.TagMatchesSNMPIDFunc();
        for (uint64_t id = 1; id <= 61; id++) {
          ASSERT_EQ(now(snmp, id), predicate(committed, snmp, id)) << step << " " << id;
          ASSERT_EQ(before(snmp, id), predicate(beforeTable, snmp, id)) << step << " " << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace flx::tagging
