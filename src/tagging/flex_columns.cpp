#include "tagging/flex_columns.h"

#include <algorithm>

#include "runtime/format.h"
#include "tagging/flex_ip.h"
#include "tagging/flow_tag.h"
#include "tagging/stop.h"
#include "tagging/text_case.h"

namespace flx::tagging {

namespace {

using Str = google::protobuf::RepeatedPtrField<FlexStringMatch>;
using U32 = google::protobuf::RepeatedPtrField<FlexUint32Range>;
using U64 = google::protobuf::RepeatedPtrField<FlexUint64Range>;
using Inet = google::protobuf::RepeatedPtrField<FlexIPAddress>;

// Accessors of every slot's flag and list, by slot number.
// clang-format off
#define FLX_FLAGS(X)                                                                           \
  X(hasint6400) X(hasint6401) X(hasint6402) X(hasint6403) X(hasint6404) X(hasappprotocol)      \
  X(hasint00) X(hasint01) X(hasint02) X(hasint03) X(hasint04) X(hasint05)                      \
  X(hasstr00) X(hasstr01) X(hasstr02) X(hasstr03) X(hasstr04) X(hasstr05) X(hasstr06)          \
  X(hasstr07) X(hasstr08) X(hasstr09) X(hasstr10) X(hasstr11) X(hasstr12) X(hasstr13)          \
  X(hasstr14) X(hasstr15) X(hasstr16)                                                          \
  X(hasinet00) X(hasinet01) X(hasinet02) X(hasinet03) X(hasinet04)
#define FLX_U64(X) X(int6400) X(int6401) X(int6402) X(int6403) X(int6404)
#define FLX_U32(X) X(appprotocol) X(int00) X(int01) X(int02) X(int03) X(int04) X(int05)
#define FLX_STR(X)                                                                             \
  X(str00) X(str01) X(str02) X(str03) X(str04) X(str05) X(str06) X(str07) X(str08) X(str09)   \
  X(str10) X(str11) X(str12) X(str13) X(str14) X(str15) X(str16)
#define FLX_INET(X) X(inet00) X(inet01) X(inet02) X(inet03) X(inet04)
// Plain functions rather than pointers to members: one indirect call, and nothing a sanitizer
// misreads.
#define FLX_GET(f) [](const FlowTag& t) -> decltype(auto) { return t.f(); },
#define FLX_SET(f) [](FlowTag& t, bool v) { t.set_##f(v); },
#define FLX_MUT(f) [](FlowTag& t) { return t.mutable_##f(); },
constexpr bool (*GET_FLAG[FLEX_SLOT_COUNT])(const FlowTag&) = {FLX_FLAGS(FLX_GET)};
constexpr void (*SET_FLAG[FLEX_SLOT_COUNT])(FlowTag&, bool) = {FLX_FLAGS(FLX_SET)};
constexpr const U64& (*GET_U64[5])(const FlowTag&) = {FLX_U64(FLX_GET)};
constexpr U64* (*MUT_U64[5])(FlowTag&) = {FLX_U64(FLX_MUT)};
constexpr const U32& (*GET_U32[7])(const FlowTag&) = {FLX_U32(FLX_GET)};
constexpr U32* (*MUT_U32[7])(FlowTag&) = {FLX_U32(FLX_MUT)};
constexpr const Str& (*GET_STR[17])(const FlowTag&) = {FLX_STR(FLX_GET)};
constexpr Str* (*MUT_STR[17])(FlowTag&) = {FLX_STR(FLX_MUT)};
constexpr const Inet& (*GET_INET[5])(const FlowTag&) = {FLX_INET(FLX_GET)};
constexpr Inet* (*MUT_INET[5])(FlowTag&) = {FLX_INET(FLX_MUT)};
#undef FLX_GET
#undef FLX_SET
#undef FLX_MUT
#undef FLX_FLAGS
#undef FLX_U64
#undef FLX_U32
#undef FLX_STR
#undef FLX_INET
// clang-format on

// The family position of a slot, or a stop when the slot is not of that family.
size_t member(int slot, int first, int count, const char* what) {
  if (slot < first || slot >= first + count) {
    ConsistencyStop(runtime::Sprintf("Flexible slot %d is not a %s slot", slot, what));
  }
  return size_t(slot - first);
}

}  // namespace

bool FlexSlotFlag(const FlowTag& t, int slot) {
  return GET_FLAG[member(slot, 0, FLEX_SLOT_COUNT, "flexible")](t);
}
void SetFlexSlotFlag(FlowTag& t, int slot, bool value) {
  SET_FLAG[member(slot, 0, FLEX_SLOT_COUNT, "flexible")](t, value);
}
const U64& FlexUint64Ranges(const FlowTag& t, int slot) {
  return GET_U64[member(slot, FLEX_INT64_SLOT, 5, "64-bit")](t);
}
U64* MutableFlexUint64Ranges(FlowTag& t, int slot) {
  return MUT_U64[member(slot, FLEX_INT64_SLOT, 5, "64-bit")](t);
}
const U32& FlexUint32Ranges(const FlowTag& t, int slot) {
  return GET_U32[member(slot, FLEX_APP_PROTOCOL_SLOT, 7, "32-bit")](t);
}
U32* MutableFlexUint32Ranges(FlowTag& t, int slot) {
  return MUT_U32[member(slot, FLEX_APP_PROTOCOL_SLOT, 7, "32-bit")](t);
}
const Str& FlexStringMatches(const FlowTag& t, int slot) {
  return GET_STR[member(slot, FLEX_STR_SLOT, 17, "text")](t);
}
Str* MutableFlexStringMatches(FlowTag& t, int slot) {
  return MUT_STR[member(slot, FLEX_STR_SLOT, 17, "text")](t);
}
const Inet& FlexIPAddresses(const FlowTag& t, int slot) {
  return GET_INET[member(slot, FLEX_INET_SLOT, 5, "address")](t);
}
Inet* MutableFlexIPAddresses(FlowTag& t, int slot) {
  return MUT_INET[member(slot, FLEX_INET_SLOT, 5, "address")](t);
}

// --- the mapping -------------------------------------------------------------------------------

FlexColumnTable::FlexColumnTable(const std::vector<std::pair<uint32_t, std::string>>& entries) {
  size_t cap = 16;
  while (cap < entries.size() * 4) cap *= 2;
  cells_.assign(cap, Cell{});
  mask_ = cap - 1;
  std::string upper;
  for (const auto& [id, name] : entries) {
    // Upper-cased as the other text rules do, character by character over Unicode: "ſtr05"
    // names slot STR05 as "str05" does.
    upper.clear();
    AppendUpper(name, upper);
    int slot = -1;
    for (int s = 0; s < FLEX_SLOT_COUNT && slot < 0; s++) {
      if (FLEX_SLOTS[size_t(s)].name == upper) slot = s;
    }
    if (slot < 0) continue;
    size_t i = home(id);
    while (cells_[i].slot >= 0 && cells_[i].id != id) i = (i + 1) & mask_;
    if (cells_[i].slot >= 0) continue;  // an id given twice (no received dictionary does)
    cells_[i] = Cell{id, slot};
    size_++;
  }
}

std::atomic<const FlexColumnTable*> FlexColumnMappings::installed_{nullptr};

runtime::Error installFlexColumnMappings(
    const std::vector<std::pair<uint32_t, std::string>>& entries) {
  if (FlexColumnMappings::Installed() != nullptr) return {};
  if (entries.size() < FLEX_MIN_MAPPINGS) {
    return runtime::Errorf(
        "Received %d flex columns, but we expect at least %d - rejecting mappings", entries.size(),
        FLEX_MIN_MAPPINGS);
  }
  auto table = std::make_unique<const FlexColumnTable>(entries);
  const FlexColumnTable* expected = nullptr;
  // The table is complete before it is published; it lives for the process.
  if (FlexColumnMappings::installed_.compare_exchange_strong(expected, table.get(),
                                                             std::memory_order_acq_rel)) {
    table.release();
  }
  return {};
}

runtime::Error InitializeFlexColumnMappings(const std::map<uint32_t, std::string>& colMappings) {
  return installFlexColumnMappings({colMappings.begin(), colMappings.end()});
}

runtime::Error InitializeFlexColumnMappings(
    const google::protobuf::Map<uint32_t, std::string>& colMappings) {
  return installFlexColumnMappings({colMappings.begin(), colMappings.end()});
}

bool FlexColumnMappingsAreInitialized() { return FlexColumnMappings::Installed() != nullptr; }

std::pair<int, bool> GetFlexColumnMapping(uint32_t columnID) {
  const FlexColumnTable* m = FlexColumnMappings::Installed();
  if (m == nullptr) {
    ConsistencyStop(
        "Can't call GetFlexColumnMapping without first calling InitializeFlexColumnMappings");
  }
  const int slot = m->Slot(columnID);
  if (slot < 0) return {0, false};
  return {slot, true};
}

// --- tags against columns ----------------------------------------------------------------------

uint64_t GenerateFlexibleFlowColumnsBitmask(const FlowTag& t) {
  uint64_t mask = 0;
  for (int s = 0; s < FLEX_SLOT_COUNT; s++) {
    if (GET_FLAG[size_t(s)](t)) mask |= uint64_t(1) << s;
  }
  return mask;
}

uint64_t GenerateFlexibleFlowColumnsBitmask(const ClientFlowTag& t) {
  return GenerateFlexibleFlowColumnsBitmask(t.Tag());
}

bool checkFlexStrColumn(bool isSet, std::string_view value, const Str& criterion) {
  if (!isSet) return true;
  for (const FlexStringMatch& m : criterion) {
    if (m.action() == 1) {
      if (EqualFold(value, m.value())) return true;
    } else if (m.action() == 2) {
      if (HasPrefixLower(value, m.value())) return true;
    }
  }
  return false;
}

namespace {
template <typename Ranges, typename V>
bool inRanges(const Ranges& ranges, V v) {
  for (const auto& r : ranges) {
    if (r.start() <= v && v <= r.end()) return true;
  }
  return false;
}

// One column of slot `slot` against the tag.
bool checkSlot(int slot, const record::CustomValue& v, const ClientFlowTag& tag) {
  const FlowTag& t = tag.Tag();
  const bool isSet = GET_FLAG[size_t(slot)](t);
  if (slot < FLEX_APP_PROTOCOL_SLOT) {
    return checkFlexUint64Column(isSet, v.Uint64Val(), GET_U64[size_t(slot)](t));
  }
  if (slot < FLEX_STR_SLOT) {
    return checkFlexUint32Column(isSet, v.Uint32Val(),
                                 GET_U32[size_t(slot - FLEX_APP_PROTOCOL_SLOT)](t));
  }
  if (slot < FLEX_INET_SLOT) {
    return checkFlexStrColumn(isSet, v.StrValBytes(), GET_STR[size_t(slot - FLEX_STR_SLOT)](t));
  }
  return checkFlexInetColumn(isSet, v.AddrVal(), tag.InetList(slot - FLEX_INET_SLOT));
}

}  // namespace

bool checkFlexUint32Column(bool isSet, uint32_t value, const U32& criterion) {
  return !isSet || inRanges(criterion, value);
}

bool checkFlexUint64Column(bool isSet, uint64_t value, const U64& criterion) {
  return !isSet || inRanges(criterion, value);
}

bool checkFlexInetColumn(bool isSet, std::span<const uint8_t> value,
                         const ClientFlexIPAddresses* criterion) {
  if (!isSet || criterion == nullptr) return true;
  return criterion->Contains(value);
}

std::pair<bool, uint64_t> CheckFlexColumnMatch(uint32_t columnDBID,
                                               const record::CustomValue& customValue,
                                               const ClientFlowTag& tag) {
  const FlexColumnTable* m = FlexColumnMappings::Installed();
  if (m == nullptr) {
    ConsistencyStop(
        "Can't call CheckFlexColumnMatch without first calling InitializeFlexColumnMappings");
  }
  const int slot = m->Slot(columnDBID);
  if (slot < 0) return {true, FLEX_NO_SLOT};
  return {checkSlot(slot, customValue, tag), uint64_t(slot)};
}

bool ClientFlowTag::MatchesFlexColumns(const record::FLX& flow) const {
  uint64_t mask = customColumnsBitmask_;
  if (mask == 0) return true;
  const FlexColumnTable* m = FlexColumnMappings::Installed();
  if (m == nullptr) {
    ConsistencyStop(
        "Can't call CheckFlexColumnMatch without first calling InitializeFlexColumnMappings");
  }
  const record::Custom_List cols = flow.Custom();
  const uint32_t n = cols.Len();
  for (uint32_t i = 0; i < n; i++) {
    const record::Custom c = cols.At(i);
    const int slot = m->Slot(c.Id());
    if (slot < 0) continue;  // no slot: passes and satisfies nothing
    if (!checkSlot(slot, c.Value(), *this)) return false;
    mask &= ~(uint64_t(1) << slot);
    if (mask == 0) return true;
  }
  return false;
}

}  // namespace flx::tagging
