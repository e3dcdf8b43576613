#include "tagging/index_setup.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/format.h"
#include "tagging/flex_columns.h"
#include "tagging/flex_ip.h"
#include "tagging/flow_tag.h"
#include "tagging/inet_index.h"
#include "tagging/prefix_index.h"
#include "tagging/stop.h"
#include "tagging/tcp_flags_index.h"
#include "tagging/value_index.h"

namespace flx::tagging {

namespace {

// Ranges of a tag list (Start, End unchanged) when the flag is set, else none.
template <typename Range, typename List>
std::vector<Range> rangesIf(bool flag, const List& list) {
  std::vector<Range> out;
  if (!flag) return out;
  out.reserve(size_t(list.size()));
  for (const auto& r : list) out.push_back({r.start(), r.end()});
  return out;
}

// A fixed record field for the source side and another for the destination side.
template <uint32_t (record::FLX::*Src)() const, uint32_t (record::FLX::*Dst)() const>
uint32FlowFieldValueFetcherFunc sides() {
  return [](int, bool isSource, const record::FLX& f, const FlowScan&) {
    return isSource ? (f.*Src)() : (f.*Dst)();
  };
}

// The 32-bit or 64-bit value of a flexible slot, 0 when absent, the side not looked at.
uint32FlowFieldValueFetcherFunc flexUint32(int slot) {
  return [slot](int f, bool, const record::FLX&, const FlowScan& s) -> uint32_t {
    const record::CustomValue* v = s.FlexColumnValue(f, slot);
    return v != nullptr ? v->Uint32Val() : 0;
  };
}
uint64FlowFieldValueFetcherFunc flexUint64(int slot) {
  return [slot](int f, bool, const record::FLX&, const FlowScan& s) -> uint64_t {
    const record::CustomValue* v = s.FlexColumnValue(f, slot);
    return v != nullptr ? v->Uint64Val() : 0;
  };
}

tagFieldClearerFunc flexClearer(int slot) {
  return [slot](ClientFlowTag& t) { SetFlexSlotFlag(t.MutableTag(), slot, false); };
}

// "int00" to "int05": slots 6 to 11.
void registerFlexInt32s(std::vector<std::unique_ptr<TagFieldIndex>>& indexes, MapRecycler* r) {
  for (int k = 0; k < 6; k++) {
    const int slot = FLEX_INT_SLOT + k;
    indexes.push_back(NewUint32RangeIndex(
        "int0" + std::to_string(k), r,
        [slot](const ClientFlowTag& t) {
          return rangesIf<Uint32Range>(FlexSlotFlag(t.Tag(), slot),
                                       FlexUint32Ranges(t.Tag(), slot));
        },
        flexUint32(slot), flexClearer(slot)));
  }
}

// "int64_00" to "int64_04": slots 0 to 4.
void registerFlexInt64s(std::vector<std::unique_ptr<TagFieldIndex>>& indexes, MapRecycler* r) {
  for (int k = 0; k < 5; k++) {
    const int slot = FLEX_INT64_SLOT + k;
    indexes.push_back(NewUint64RangeIndex(
        "int64_0" + std::to_string(k), r,
        [slot](const ClientFlowTag& t) {
          return rangesIf<Uint64Range>(FlexSlotFlag(t.Tag(), slot),
                                       FlexUint64Ranges(t.Tag(), slot));
        },
        flexUint64(slot), flexClearer(slot)));
  }
}

}  // namespace

std::pair<stringMatchesFetcherFunc, tagFieldClearerFunc> getFlexColFuncs(int slot) {
  if (slot < FLEX_STR_SLOT || slot > FLEX_STR_SLOT + 16) {
    ConsistencyStop(
        runtime::Sprintf("Unimplemented flexible string column handler for index %d", slot));
  }
  return {
      [slot](const ClientFlowTag& t) -> const auto& { return FlexStringMatches(t.Tag(), slot); },
      flexClearer(slot)};  // namespace flx::tagging
}

bool SameValueBothSides(std::string_view n) {
  return n.starts_with("STR") || n.starts_with("INET_") || n.starts_with("int") ||
         n == "app_protocol" || n == "protocol" || n == "tcp_flags";
}

std::span<const uint8_t> TypedNextHop(bool isSource, const record::FLX& flow,
                                      TypedAddressBuffer& buf) {
  const uint32_t v4 = isSource ? flow.Ipv4SrcNextHop() : flow.Ipv4DstNextHop();
  if (v4 != 0) {
    buf.fill(0);
    buf[0] = 4;
    buf[1] = uint8_t(v4 >> 24), buf[2] = uint8_t(v4 >> 16), buf[3] = uint8_t(v4 >> 8);
    buf[4] = uint8_t(v4);
    return {buf.data(), buf.size()};
  }
  const auto v6 = isSource ? flow.Ipv6SrcNextHop() : flow.Ipv6DstNextHop();
  buf[0] = 6;
  if (v6.size() > buf.size() - 1) return {buf.data(), 1};  // longer than an address: none
  std::copy(v6.begin(), v6.end(), buf.begin() + 1);
  return {buf.data(), 1 + v6.size()};
}

std::vector<std::unique_ptr<TagFieldIndex>> SetUpIndexes(MapRecycler* r) {
  std::vector<std::unique_ptr<TagFieldIndex>> indexes;
  indexes.reserve(FIELD_INDEX_COUNT + 3);
  for (int slot = FLEX_STR_SLOT; slot <= FLEX_STR_SLOT + 16; slot++) {
    char name[8];
    std::snprintf(name, sizeof(name), "STR%02d", slot - FLEX_STR_SLOT);
    auto [fetcher, clearer] = getFlexColFuncs(slot);
    indexes.push_back(NewPrefixFieldIndex(
        name, r, std::move(fetcher),
        [slot](int f, const record::FLX&, const FlowScan& s) -> std::string_view {
          const record::CustomValue* v = s.FlexColumnValue(f, slot);
          return v != nullptr ? v->StrValBytes() : std::string_view();
        },
        std::move(clearer)));
  }
  for (int k = 0; k < 5; k++) indexes.push_back(NewFlexInetFieldIndex(k, r));
  registerFlexInt32s(indexes, r);
  registerFlexInt64s(indexes, r);
  indexes.push_back(NewTCPFlagsIndex(r));
  indexes.push_back(NewUint32RangeIndex(
      "port", r,
      [](const ClientFlowTag& t) {
        return rangesIf<Uint32Range>(t.Tag().hasports(), t.Tag().portranges());
      },
      sides<&record::FLX::L4SrcPort, &record::FLX::L4DstPort>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hasports(false); }));
  indexes.push_back(NewUint32Index(
      "protocol", r,
      [](const ClientFlowTag& t) {
        return std::vector<uint32_t>(t.Tag().protocols().begin(), t.Tag().protocols().end());
      },
      sides<&record::FLX::Protocol, &record::FLX::Protocol>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hasprotocols(false); }));
  indexes.push_back(NewUint32RangeIndex(
      "asn", r,
      [](const ClientFlowTag& t) {
        return rangesIf<Uint32Range>(t.Tag().hasasns(), t.Tag().asnranges());
      },
      sides<&record::FLX::SrcAs, &record::FLX::DstAs>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hasasns(false); }));
  indexes.push_back(NewUint32RangeIndex(
      "vlans", r,
      [](const ClientFlowTag& t) {
        return rangesIf<Uint32Range>(t.Tag().hasvlans(), t.Tag().vlanranges());
      },
      sides<&record::FLX::VlanIn, &record::FLX::VlanOut>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hasvlans(false); }));
  indexes.push_back(NewUint32RangeIndex(
      "nexthop_asn", r,
      [](const ClientFlowTag& t) {
        return rangesIf<Uint32Range>(t.Tag().hasnexthopasns(), t.Tag().nexthopasnranges());
      },
      sides<&record::FLX::SrcNextHopAs, &record::FLX::DstNextHopAs>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hasnexthopasns(false); }));
  indexes.push_back(NewInetFieldIndex(
      "nexthop", r,
      [](const ClientFlowTag& t) -> std::shared_ptr<const ClientFlexIPAddresses> {
        const FlowTag& g = t.Tag();
        if (g.nexthopv4s().empty() && g.nexthopv6s().empty()) return nullptr;
        std::vector<std::string_view> texts(g.nexthopv4s().begin(), g.nexthopv4s().end());
        texts.insert(texts.end(), g.nexthopv6s().begin(), g.nexthopv6s().end());
        return std::make_shared<const ClientFlexIPAddresses>(
            NewClientFlexIPAddressesFromStrs(texts));
      },
      [](int, bool isSource, const record::FLX& f, const FlowScan&, TypedAddressBuffer& buf) {
        return TypedNextHop(isSource, f, buf);
      },
      [](ClientFlowTag& t) {
        t.MutableTag().set_hasnexthopv4s(false);
        t.MutableTag().set_hasnexthopv6s(false);
      }));
  indexes.push_back(NewUint32Index(
      "country", r,
      [](const ClientFlowTag& t) {
        return std::vector<uint32_t>(t.Tag().countries().begin(), t.Tag().countries().end());
      },
      sides<&record::FLX::SrcGeo, &record::FLX::DstGeo>(),
      [](ClientFlowTag& t) { t.MutableTag().set_hascountries(false); }));
  indexes.push_back(NewUint32RangeIndex(
      "app_protocol", r,
      [](const ClientFlowTag& t) {
        return rangesIf<Uint32Range>(FlexSlotFlag(t.Tag(), FLEX_APP_PROTOCOL_SLOT),
                                     FlexUint32Ranges(t.Tag(), FLEX_APP_PROTOCOL_SLOT));
      },
      flexUint32(FLEX_APP_PROTOCOL_SLOT), flexClearer(FLEX_APP_PROTOCOL_SLOT)));
  return indexes;
}

}  // namespace flx::tagging
