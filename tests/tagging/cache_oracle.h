// What the tag cache's tests and benchmark share (no test framework needed): a brute-force
// matcher that holds the tags as the service sent them and runs every tag's own side test on
// every flow (no index), fed the same updates as the cache; and seeded random well-formed tags,
// flows and updates over small value domains, so that tags and flows meet often.
//
// Well-formed: presence flags as UpdateHasBools sets them, string criteria of action 1 or 2,
// next hops of one family per tag and per flow side, every flexible column present in every flow
// (the indexes read an absent column as 0 or "", a tag's own test fails on it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_tag.h"
#include "tagging/resolution.h"
#include "tagging/tagging.pb.h"

namespace flx::tagging::testing {

using Rng = std::mt19937_64;

// One flow side as the brute-force matcher sees it.
struct ExpectedSide {
  std::multiset<std::string> names;  // the plain tags that match
};
// Column id to (the latest edit date among the matching key-value tags writing it, the values
// the tags of that date write).
using ExpectedColumns = std::map<uint32_t, std::pair<int64_t, std::set<uint32_t>>>;

class BruteForceMatcher {
 public:
  // The cache's rule for creates it cannot take (written from the rule, not shared with it).
  // A next-hop text that does not parse refuses its tag only when no text of its list parses
  // (the tag's own test skips the others).
  static bool Refused(const FlowTag& t) {
    if (t.id() == 0) return true;
    const auto bad = [](const std::string& s) {
      const size_t slash = s.find('/');
      if (slash == std::string::npos) return true;
      const std::string addr = s.substr(0, slash);
      return addr.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos ||
             addr.empty() || s.size() == slash + 1;
    };
    const auto allBad = [&](const auto& texts) {
      return !texts.empty() && std::all_of(texts.begin(), texts.end(), bad);
    };
    if (allBad(t.nexthopv4s()) || allBad(t.nexthopv6s())) return true;
    for (int slot = FLEX_INET_SLOT; slot < FLEX_SLOT_COUNT; slot++) {
      for (const FlexIPAddress& a : FlexIPAddresses(t, slot)) {
        if ((a.ip().size() != 4 && a.ip().size() != 16) || a.ipmask().size() != a.ip().size())
          return true;
      }
    }
    return false;
  }

  void Apply(const ClientCacheUpdate& u) {
    if (u.replacescache()) tags_.clear();
    // A delete of a cached tag drops the interfaces resolved for it (a create that replaces a
    // cached tag keeps them, as a replace-all keeps every resolution).
    for (uint64_t id : u.deletes()) {
      if (tags_.erase(id) > 0) interfaces_.erase(id);
    }
    for (const FlowTag& t : u.creates()) {
      if (!Refused(t)) tags_.insert_or_assign(t.id(), t);
    }
    rebuild();
  }
  void Apply(const ClientASNCacheUpdate& u) {
    lastHop_ = LastHopASNIDsPerTag(u);
    nextHop_ = NextHopASNIDsPerTag(u);
    rebuild();
  }
  void Apply(const ClientInterfacesCacheUpdate& u) {
    interfaces_ = SNMPIDsForTagID(u);
    rebuild();
  }

  size_t TagCount() const { return tags_.size(); }
  const std::map<uint64_t, FlowTag>& Tags() const { return tags_; }

  // Every tag's side test; key-value tags into cols, source side and destination side alike.
  ExpectedSide Match(const record::FLX& flow, bool isSource, ExpectedColumns& cols) const {
    ExpectedSide out;
    for (const auto& [id, ct] : client_) {
      const bool m = isSource ? ct.MatchesFlowSource(flow) : ct.MatchesFlowDestination(flow);
      if (!m) continue;
      const FlowTag& t = ct.Tag();
      if (!t.iskvtag()) {
        out.names.insert(t.tag());
        continue;
      }
      const auto& kvs = isSource ? t.sourcetagkvs() : t.destinationtagkvs();
      if (kvs.empty() || t.edateunixnano() <= 0) continue;
      auto& [date, values] = cols[kvs[0].id()];
      if (t.edateunixnano() > date) date = t.edateunixnano(), values.clear();
      if (t.edateunixnano() == date) values.insert(kvs[0].value());
    }
    return out;
  }

 private:
  void rebuild() {
    client_.clear();
    for (const auto& [id, t] : tags_) {
      ClientFlowTag ct = NewClientFlowTag(t);
      const auto find = [id](const SetsPerTag& table) -> SharedUint32Set {
        auto it = table.find(id);
        return it != table.end() ? it->second : nullptr;
      };
      ct.LastHopASNIDsFromNameRegexes = find(lastHop_);
      ct.NextHopASNIDsFromNameRegexes = find(nextHop_);
      ct.SNMPIDsFromRegexes = find(interfaces_);
      client_.emplace(id, std::move(ct));
    }
  }

  std::map<uint64_t, FlowTag> tags_;
  std::map<uint64_t, ClientFlowTag> client_;
  SetsPerTag lastHop_, nextHop_, interfaces_;
};

// --- random tags, flows and updates ------------------------------------------------------------

inline uint32_t Pick(Rng& rng, uint32_t n) { return uint32_t(rng() % n); }

inline const std::vector<std::string>& Words() {
  static const std::vector<std::string> w = {"alpha", "Alpha", "alp", "beta", "be", "gamma", "b"};
  return w;
}
inline const std::vector<std::string>& Paths() {
  static const std::vector<std::string> p = {"7018 3356", "701 174", "3356", "174 7018 2914", ""};
  return p;
}

// A tag with one to three criteria (sometimes none), a plain tag "t<id>" or a key-value tag
// writing one of the columns 1 to 3. `spread` above 1 widens the value domains and gives every
// tag two or three criteria, for batches of many tags where a flow meets a few.
inline FlowTag RandomTag(Rng& rng, uint64_t id, uint32_t spread = 1) {
  FlowTag t;
  t.set_id(id);
  t.set_tag("t" + std::to_string(id));
  // Many tags: two to three criteria each, so that a flow meets a few of them.
  const int criteria =
      spread == 1 ? (Pick(rng, 20) == 0 ? 0 : 1 + int(Pick(rng, 3))) : 2 + int(Pick(rng, 2));
  const auto range32 = [&](auto* list, uint32_t domain) {
    for (int n = 1 + int(Pick(rng, 2)); n > 0; n--) {
      auto* r = list->Add();
      const uint32_t a = Pick(rng, domain);
      r->set_start(a);
      r->set_end(Pick(rng, 8) == 0 ? a + 20000 : a + Pick(rng, 4));
    }
  };
  for (int c = 0; c < criteria; c++) {
    switch (Pick(rng, 21)) {
      case 0:
        t.add_protocols(std::array<uint32_t, 3>{1, 6, 17}[Pick(rng, 3)]);
        break;
      case 1:
        range32(t.mutable_portranges(), 100 * spread);
        break;
      case 2:
        range32(t.mutable_asnranges(), 50 * spread);
        break;
      case 3:
        range32(t.mutable_vlanranges(), 20 * spread);
        break;
      case 4:
        range32(t.mutable_nexthopasnranges(), 20 * spread);
        break;
      case 5:
        t.add_countries(Pick(rng, 6 * spread));
        break;
      case 6:
        t.set_tcpflags(1 + Pick(rng, 63));
        break;
      case 7:
        t.add_macs(1 + Pick(rng, 4 * spread));
        break;
      case 8:
        if (t.nexthopv6s().empty()) {
          t.add_nexthopv4s("10.0." + std::to_string(Pick(rng, 4)) + ".0/24");
        }
        break;
      case 9:
        if (t.nexthopv4s().empty()) {
          t.add_nexthopv6s("2001:db8:" + std::to_string(Pick(rng, 4)) + "::/48");
        }
        break;
      case 10:
        t.add_bgpaspaths(std::array<const char*, 3>{"_7018_", "701", "_3356"}[Pick(rng, 3)]);
        break;
      case 11:
        t.add_bgpcommunity(std::array<const char*, 2>{"65000:1", "_65000:2"}[Pick(rng, 2)]);
        break;
      case 12:
        t.add_interfacenameregexes("eth.*");
        break;
      case 13:
        t.add_lasthopasnames("AS-LAST");
        break;
      case 14:
        t.add_nexthopasnames("AS-NEXT");
        break;
      case 15:
        range32(MutableFlexUint32Ranges(t, FLEX_INT_SLOT + int(Pick(rng, 6))), 20 * spread);
        break;
      case 16:
        range32(MutableFlexUint32Ranges(t, FLEX_APP_PROTOCOL_SLOT), 20 * spread);
        break;
      case 17: {
        auto* r = MutableFlexUint64Ranges(t, FLEX_INT64_SLOT + int(Pick(rng, 5)))->Add();
        const uint64_t a = uint64_t(Pick(rng, 20 * spread)) << 40;
        r->set_start(a);
        r->set_end(a + (uint64_t(Pick(rng, 3)) << 40));
        break;
      }
      case 18:
      case 19: {
        FlexStringMatch* m = MutableFlexStringMatches(t, FLEX_STR_SLOT + int(Pick(rng, 17)))->Add();
        m->set_action(1 + Pick(rng, 2));
        m->set_value(Words()[Pick(rng, uint32_t(Words().size()))]);
        if (spread > 1) m->set_value(m->value() + std::to_string(Pick(rng, spread)));
        break;
      }
      case 20: {
        FlexIPAddress* a = MutableFlexIPAddresses(t, FLEX_INET_SLOT + int(Pick(rng, 5)))->Add();
        a->set_ip(std::string{10, char(spread > 1 ? Pick(rng, spread) : 1), char(Pick(rng, 4)), 0});
        a->set_ipmask(std::string{char(255), char(255), char(255), 0});
        a->set_isipv4(true);
        break;
      }
    }
  }
  UpdateHasBools(t);
  if (Pick(rng, 3) == 0) {
    t.set_iskvtag(true);
    const int sides = 1 + int(Pick(rng, 3));  // 1 source, 2 destination, 3 both
    if (sides & 1) {
      TagKV* kv = t.add_sourcetagkvs();
      kv->set_id(1 + Pick(rng, 3));
      kv->set_value(Pick(rng, 1000));
    }
    if (sides & 2) {
      TagKV* kv = t.add_destinationtagkvs();
      kv->set_id(1 + Pick(rng, 3));
      kv->set_value(Pick(rng, 1000));
    }
  }
  t.set_edateunixnano(int64_t(Pick(rng, 40)) - 2);
  return t;
}

// A flow over the same domains, every flexible column present (column id base + slot).
inline record::Record RandomFlow(Rng& rng, uint32_t flexIDBase, uint32_t spread = 1) {
  record::Record r = record::NewFLX();
  r.SetTcpFlags(Pick(rng, 64));
  r.SetProtocol(std::array<uint32_t, 4>{1, 6, 17, 47}[Pick(rng, 4)]);
  r.SetInputPort(Pick(rng, 6)), r.SetOutputPort(Pick(rng, 6));
  r.SetL4SrcPort(Pick(rng, 8) == 0 ? Pick(rng, 65536) : Pick(rng, 110 * spread));
  r.SetL4DstPort(Pick(rng, 8) == 0 ? Pick(rng, 65536) : Pick(rng, 110 * spread));
  r.SetSrcAs(Pick(rng, 55 * spread)), r.SetDstAs(Pick(rng, 55 * spread));
  r.SetVlanIn(Pick(rng, 25 * spread)), r.SetVlanOut(Pick(rng, 25 * spread));
  r.SetSrcNextHopAs(Pick(rng, 25 * spread)), r.SetDstNextHopAs(Pick(rng, 25 * spread));
  r.SetSrcEthMac(1 + Pick(rng, 5 * spread)), r.SetDstEthMac(1 + Pick(rng, 5 * spread));
  r.SetSrcGeo(Pick(rng, 7 * spread)), r.SetDstGeo(Pick(rng, 7 * spread));
  // One next-hop family per side.
  for (int side = 0; side < 2; side++) {
    if (Pick(rng, 2) == 0) {
      const uint32_t v4 = Pick(rng, 5) == 0 ? 0 : (10u << 24) | (Pick(rng, 5) << 8) | 7;
      side == 0 ? r.SetIpv4SrcNextHop(v4) : r.SetIpv4DstNextHop(v4);
    } else {
      std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, uint8_t(Pick(rng, 5))};
      v6.resize(16, 0);
      v6[15] = 1;
      side == 0 ? r.SetIpv6SrcNextHop(v6) : r.SetIpv6DstNextHop(v6);
    }
  }
  r.SetSrcBgpAsPath(Paths()[Pick(rng, 5)]), r.SetDstBgpAsPath(Paths()[Pick(rng, 5)]);
  r.SetSrcBgpCommunity(Pick(rng, 2) ? "65000:1" : "65000:2 65000:3");
  r.SetDstBgpCommunity(Pick(rng, 2) ? "65000:2" : "");
  record::Custom_List l = record::NewCustomList(r.Seg(), FLEX_SLOT_COUNT);
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    record::Custom c = l.At(uint32_t(s));
    c.SetId(flexIDBase + uint32_t(s));
    switch (FLEX_SLOTS[size_t(s)].kind) {
      case FlexKind::Uint64Ranges:
        c.Value().SetUint64Val(uint64_t(Pick(rng, 25 * spread)) << 40);
        break;
      case FlexKind::Uint32Ranges:
        c.Value().SetUint32Val(Pick(rng, 25 * spread));
        break;
      case FlexKind::Text: {
        std::string w = Words()[Pick(rng, uint32_t(Words().size()))];
        if (spread > 1) w += std::to_string(Pick(rng, spread));
        if (Pick(rng, 2)) w += "x";
        c.Value().SetStrVal(w);
        break;
      }
      case FlexKind::Address: {
        std::vector<uint8_t> a(17, 0);
        a[0] = 4, a[1] = 10, a[2] = uint8_t(spread > 1 ? Pick(rng, spread) : 1);
        a[3] = uint8_t(Pick(rng, 5)), a[4] = 9;
        c.Value().SetAddrVal(a);
        break;
      }
    }
  }
  r.SetCustom(l);
  return r;
}

// The service's resolutions for the tags ids 1 to maxID: AS numbers for about half of them, and
// interface ids.
inline ClientASNCacheUpdate RandomASNUpdate(Rng& rng, uint64_t maxID) {
  ClientASNCacheUpdate u;
  for (uint64_t id = 1; id <= maxID; id++) {
    if (Pick(rng, 2)) {
      u.add_lasthoptagids(id);
      ASNIDList* l = u.add_lasthopasnids();
      for (int n = int(Pick(rng, 4)); n > 0; n--) l->add_asnids(Pick(rng, 55));
    }
    if (Pick(rng, 2)) {
      u.add_nexthoptagids(id);
      ASNIDList* l = u.add_nexthopasnids();
      for (int n = int(Pick(rng, 4)); n > 0; n--) l->add_asnids(Pick(rng, 25));
    }
  }
  return u;
}
inline ClientInterfacesCacheUpdate RandomInterfacesUpdate(Rng& rng, uint64_t maxID) {
  ClientInterfacesCacheUpdate u;
  for (uint64_t id = 1; id <= maxID; id++) {
    if (Pick(rng, 2)) {
      u.add_tagids(id);
      SNMPIDList* l = u.add_snmpids();
      for (int n = int(Pick(rng, 3)); n > 0; n--) l->add_snmpids(Pick(rng, 6));
    }
  }
  return u;
}

}  // namespace flx::tagging::testing
