// Field indexes wired to fields as the set-up wires them, for the index tests and benchmarks
// (no test framework needed).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/flx.h"
#include "tagging/flex_columns.h"
#include "tagging/flow_scan.h"
#include "tagging/flow_tag.h"
#include "tagging/prefix_index.h"
#include "tagging/server_index.h"
#include "tagging/value_index.h"

namespace flx::tagging::testing {

// "port": PortRanges when HasPorts, the source or destination port.
inline std::unique_ptr<Uint32RangeIndex> PortIndex(MapRecycler* r) {
  return NewUint32RangeIndex(
      "port", r,
      [](const ClientFlowTag& t) {
        std::vector<Uint32Range> out;
        if (!t.Tag().hasports()) return out;
        for (const PortRange& p : t.Tag().portranges()) out.push_back({p.start(), p.end()});
        return out;
      },
      [](int, bool src, const record::FLX& f, const FlowScan&) {
        return src ? f.L4SrcPort() : f.L4DstPort();
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasports(false); });
}

// "protocol": Protocols whatever HasProtocols says, the record's protocol on both sides.
inline std::unique_ptr<Uint32Index> ProtocolIndex(MapRecycler* r) {
  return NewUint32Index(
      "protocol", r,
      [](const ClientFlowTag& t) {
        return std::vector<uint32_t>(t.Tag().protocols().begin(), t.Tag().protocols().end());
      },
      [](int, bool, const record::FLX& f, const FlowScan&) { return f.Protocol(); },
      [](ClientFlowTag& t) { t.MutableTag().set_hasprotocols(false); });
}

// "int64_0n": Int640n when HasInt640n, flexible slot n.
inline std::unique_ptr<Uint64RangeIndex> Int64Index(MapRecycler* r, int n) {
  const int slot = FLEX_INT64_SLOT + n;
  return NewUint64RangeIndex(
      "int64_0" + std::to_string(n), r,
      [slot](const ClientFlowTag& t) {
        std::vector<Uint64Range> out;
        if (!FlexSlotFlag(t.Tag(), slot)) return out;
        for (const FlexUint64Range& x : FlexUint64Ranges(t.Tag(), slot)) {
          out.push_back({x.start(), x.end()});
        }
        return out;
      },
      [slot](int f, bool, const record::FLX&, const FlowScan& s) -> uint64_t {
        const record::CustomValue* v = s.FlexColumnValue(f, slot);
        return v ? v->Uint64Val() : 0;
      },
      [slot](ClientFlowTag& t) { SetFlexSlotFlag(t.MutableTag(), slot, false); });
}

// "STRnn" (given in lower case, as the index upper-cases it): Strnn, the text of slot 12 + n.
inline std::unique_ptr<PrefixFieldIndex> StrIndex(MapRecycler* r, int n) {
  const int slot = FLEX_STR_SLOT + n;
  char name[8];
  snprintf(name, sizeof(name), "str%02d", n);
  return NewPrefixFieldIndex(
      name, r,
      [slot](const ClientFlowTag& t) -> const auto& { return FlexStringMatches(t.Tag(), slot); },
      [slot](int f, const record::FLX&, const FlowScan& s) -> std::string_view {
        const record::CustomValue* v = s.FlexColumnValue(f, slot);
        return v ? v->StrValBytes() : std::string_view();
      },
      [slot](ClientFlowTag& t) { SetFlexSlotFlag(t.MutableTag(), slot, false); });
}

// "nexthop_as_name": HasNextHopASNames, the source or destination next-hop AS.
inline std::unique_ptr<ServerUint32Index> NextHopASNameIndex(MapRecycler* r) {
  return NewServerUint32Index(
      "nexthop_as_name", r, [](const ClientFlowTag& t) { return t.Tag().hasnexthopasnames(); },
      [](int, bool src, const record::FLX& f, const FlowScan&) {
        return src ? f.SrcNextHopAs() : f.DstNextHopAs();
      },
      [](ClientFlowTag& t) { t.MutableTag().set_hasnexthopasnames(false); });
}

}  // namespace flx::tagging::testing
