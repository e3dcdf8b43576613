// Flexible columns: the 34 custom columns that tags can test by fixed names, and the process-wide
// mapping from a record's column id to a flexible slot, installed once from the tagging service.
//
// Slots, by kind (the tag's criterion list and presence flag of each are named like the slot):
//   0-4    INT64_00..INT64_04   Int6400..Int6404, HasInt6400..   64-bit ranges (Uint64Val)
//   5      APP_PROTOCOL         AppProtocol, HasAppProtocol      32-bit ranges (Uint32Val)
//   6-11   INT00..INT05         Int00..Int05, HasInt00..         32-bit ranges (Uint32Val)
//   12-28  STR00..STR16         Str00..Str16, HasStr00..         text matches  (StrVal)
//   29-33  INET_00..INET_04     Inet00..Inet04, HasInet00..      address in networks (AddrVal)
// Bit n of a tag's bitmask stands for slot n; bits 34 to 63 are never set. The checks read the
// value field of their slot's kind whatever kind the column holds.
//
// The mapping is filled completely before it is published with one atomic store, and never
// changed after: readers test FlexColumnMappingsAreInitialized() (an atomic load) and then read
// it without a lock. Reading it before it is installed is a fault of the caller and stops the
// process; every caller checks first, so no input can reach those stops.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/flx.h"
#include "runtime/result.h"
#include "tagging/flow_tag.pb.h"

namespace flx::tagging {

class ClientFlowTag;

inline constexpr int FLEX_SLOT_COUNT = 34;
// First slot of each family.
inline constexpr int FLEX_INT64_SLOT = 0;         // INT64_00
inline constexpr int FLEX_APP_PROTOCOL_SLOT = 5;  // APP_PROTOCOL
inline constexpr int FLEX_INT_SLOT = 6;           // INT00
inline constexpr int FLEX_STR_SLOT = 12;          // STR00
inline constexpr int FLEX_INET_SLOT = 29;         // INET_00
// The bitmask offset of a column that maps to no slot: it satisfies no slot.
inline constexpr uint64_t FLEX_NO_SLOT = 63;

enum class FlexKind : uint8_t { Uint64Ranges, Uint32Ranges, Text, Address };

struct FlexSlot {
  std::string_view name;  // as the service names the column, upper case
  FlexKind kind;
};

inline constexpr std::array<FlexSlot, FLEX_SLOT_COUNT> FLEX_SLOTS = {{
    {"INT64_00", FlexKind::Uint64Ranges},
    {"INT64_01", FlexKind::Uint64Ranges},
    {"INT64_02", FlexKind::Uint64Ranges},
    {"INT64_03", FlexKind::Uint64Ranges},
    {"INT64_04", FlexKind::Uint64Ranges},
    {"APP_PROTOCOL", FlexKind::Uint32Ranges},
    {"INT00", FlexKind::Uint32Ranges},
    {"INT01", FlexKind::Uint32Ranges},
    {"INT02", FlexKind::Uint32Ranges},
    {"INT03", FlexKind::Uint32Ranges},
    {"INT04", FlexKind::Uint32Ranges},
    {"INT05", FlexKind::Uint32Ranges},
    {"STR00", FlexKind::Text},
    {"STR01", FlexKind::Text},
    {"STR02", FlexKind::Text},
    {"STR03", FlexKind::Text},
    {"STR04", FlexKind::Text},
    {"STR05", FlexKind::Text},
    {"STR06", FlexKind::Text},
    {"STR07", FlexKind::Text},
    {"STR08", FlexKind::Text},
    {"STR09", FlexKind::Text},
    {"STR10", FlexKind::Text},
    {"STR11", FlexKind::Text},
    {"STR12", FlexKind::Text},
    {"STR13", FlexKind::Text},
    {"STR14", FlexKind::Text},
    {"STR15", FlexKind::Text},
    {"STR16", FlexKind::Text},
    {"INET_00", FlexKind::Address},
    {"INET_01", FlexKind::Address},
    {"INET_02", FlexKind::Address},
    {"INET_03", FlexKind::Address},
    {"INET_04", FlexKind::Address},
}};

// --- a tag's criterion of one slot (slot numbers as above; a slot of another kind is a fault) --

bool FlexSlotFlag(const FlowTag& t, int slot);
void SetFlexSlotFlag(FlowTag& t, int slot, bool value);
// Slots 0-4.
const google::protobuf::RepeatedPtrField<FlexUint64Range>& FlexUint64Ranges(const FlowTag& t,
                                                                            int slot);
google::protobuf::RepeatedPtrField<FlexUint64Range>* MutableFlexUint64Ranges(FlowTag& t, int slot);
// Slots 5-11.
const google::protobuf::RepeatedPtrField<FlexUint32Range>& FlexUint32Ranges(const FlowTag& t,
                                                                            int slot);
google::protobuf::RepeatedPtrField<FlexUint32Range>* MutableFlexUint32Ranges(FlowTag& t, int slot);
// Slots 12-28.
const google::protobuf::RepeatedPtrField<FlexStringMatch>& FlexStringMatches(const FlowTag& t,
                                                                             int slot);
google::protobuf::RepeatedPtrField<FlexStringMatch>* MutableFlexStringMatches(FlowTag& t, int slot);
// Slots 29-33 (the received lists; tags test their parsed form, ClientFlowTag::InetList).
const google::protobuf::RepeatedPtrField<FlexIPAddress>& FlexIPAddresses(const FlowTag& t,
                                                                         int slot);
google::protobuf::RepeatedPtrField<FlexIPAddress>* MutableFlexIPAddresses(FlowTag& t, int slot);

// --- the process-wide mapping -------------------------------------------------------------------

// Column id to slot, immutable once made: an open-addressing table of at least four cells per
// mapped id, so that a lookup (once per custom column of a record) is a probe or two.
class FlexColumnTable {
 public:
  // The entries of a received table, in any order: names are compared upper-cased (Unicode simple
  // upper-case mappings, text_case.h); ids whose names are no slot name are left out. An id given
  // twice keeps its first slot name.
  explicit FlexColumnTable(const std::vector<std::pair<uint32_t, std::string>>& entries);
  // The slot of a column id, or -1.
  int Slot(uint32_t id) const {
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (c.slot < 0) return -1;
      if (c.id == id) return c.slot;
    }
  }
  // Mapped ids.
  size_t Size() const { return size_; }

 private:
  struct Cell {
    uint32_t id = 0;
    int32_t slot = -1;  // -1: empty
  };
  size_t home(uint32_t id) const { return size_t((id * 0x9E3779B1u) >> 8) & mask_; }

  std::vector<Cell> cells_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The installed table: one atomic pointer, written once.
class FlexColumnMappings final {
 public:
  // The table, or null before installation (acquire load).
  static const FlexColumnTable* Installed() { return installed_.load(std::memory_order_acquire); }

 private:
  friend runtime::Error installFlexColumnMappings(
      const std::vector<std::pair<uint32_t, std::string>>& entries);
  friend class FlexColumnMappingsTestHook;
  static std::atomic<const FlexColumnTable*> installed_;
};

// Tests only (defined in flx_tagging_testing, which production code does not link): takes the
// mapping away or installs another, so that each case starts from the state it needs.
class FlexColumnMappingsTestHook {
 public:
  static void Uninstall();
  // Installs a mapping of the given id to name entries whatever was installed before.
  static void Replace(const std::vector<std::pair<uint32_t, std::string>>& entries);
};

// The minimum number of entries a received table must have.
inline constexpr size_t FLEX_MIN_MAPPINGS = 34;

// Installs the mapping once: after a first success a call changes nothing and returns no error.
// A table of fewer than 34 entries (counted as received, recognised or not) is refused with
// "Received %d flex columns, but we expect at least %d - rejecting mappings" and leaves the
// mapping uninstalled.
runtime::Error InitializeFlexColumnMappings(const std::map<uint32_t, std::string>& colMappings);
runtime::Error InitializeFlexColumnMappings(
    const google::protobuf::Map<uint32_t, std::string>& colMappings);
bool FlexColumnMappingsAreInitialized();
// (slot, true) for a mapped id, (0, false) otherwise. Before installation it stops the process
// with "Can't call GetFlexColumnMapping without first calling InitializeFlexColumnMappings".
std::pair<int, bool> GetFlexColumnMapping(uint32_t columnID);

// Bit n set exactly when the tag's presence flag of slot n is set.
uint64_t GenerateFlexibleFlowColumnsBitmask(const FlowTag& t);
uint64_t GenerateFlexibleFlowColumnsBitmask(const ClientFlowTag& t);

// One custom column against a tag: (true, 63) for an id without a slot; else (the slot's check,
// slot). Before installation it stops the process with "Can't call CheckFlexColumnMatch without
// first calling InitializeFlexColumnMappings".
std::pair<bool, uint64_t> CheckFlexColumnMatch(uint32_t columnDBID,
                                               const record::CustomValue& customValue,
                                               const ClientFlowTag& tag);

// The checks of one slot's kind (isSet: the slot's presence flag). Text: action 1 equal ignoring
// case (simple case folding), 2 prefix of the lower-cased text, others never match; the first
// entry that matches decides. Ranges: inclusive, unsigned. Address: no list passes; else the
// list's Contains of the column's bytes.
bool checkFlexStrColumn(bool isSet, std::string_view value,
                        const google::protobuf::RepeatedPtrField<FlexStringMatch>& criterion);
bool checkFlexUint32Column(bool isSet, uint32_t value,
                           const google::protobuf::RepeatedPtrField<FlexUint32Range>& criterion);
bool checkFlexUint64Column(bool isSet, uint64_t value,
                           const google::protobuf::RepeatedPtrField<FlexUint64Range>& criterion);
class ClientFlexIPAddresses;
bool checkFlexInetColumn(bool isSet, std::span<const uint8_t> value,
                         const ClientFlexIPAddresses* criterion);

}  // namespace flx::tagging
