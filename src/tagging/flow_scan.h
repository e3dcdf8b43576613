// The flow scan of a batch: every record's flexible custom columns filed by flow position and
// slot (flex_columns.h), so that the field indexes and the tag tests read a column with one list
// read instead of walking the record's custom list each time.
//
// Flow f's filed values lie one after the other in slot order from its first value on, and a
// 34-bit mask of each flow tells which slots have one: the value of slot s is the one after as
// many values as the mask has bits below s (a batch whose records carry a few flexible columns
// takes 12 bytes a flow and 24 a value, where a table of every slot took 816 a flow). The values
// are handles into the batch's records: a scan is valid only while its batch is neither changed
// nor released. Built by the one task that tags a batch, then only read (by that task and the
// cache's workers at once); it needs no lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "record/flx.h"
#include "tagging/flex_columns.h"

namespace flx::tagging {

class FlowScan {
 public:
  FlowScan() = default;

  // The value filed for flow position f and slot s; null when the record has no column for the
  // slot. A position outside the batch or a slot outside 0-33 is a fault of the caller and stops
  // the process.
  const record::CustomValue* FlexColumnValue(int f, int slot) const {
    check(f, slot);
    const uint64_t mask = masks_[size_t(f)];
    if (((mask >> slot) & 1) == 0) return nullptr;
    const size_t below = size_t(std::popcount(mask & ((uint64_t{1} << slot) - 1)));
    return &values_[firsts_[size_t(f)] + below];
  }
  // INT64_0n (n 0-4), APP_PROTOCOL, INT0n (n 0-5), STRnn (n 0-16), INET_0n (n 0-4).
  const record::CustomValue* GetFlexInt64Value(int f, int n) const {
    return FlexColumnValue(f, FLEX_INT64_SLOT + n);
  }
  const record::CustomValue* GetFlexAppProtocol(int f) const {
    return FlexColumnValue(f, FLEX_APP_PROTOCOL_SLOT);
  }
  const record::CustomValue* GetFlexIntValue(int f, int n) const {
    return FlexColumnValue(f, FLEX_INT_SLOT + n);
  }
  const record::CustomValue* GetFlexStrValue(int f, int n) const {
    return FlexColumnValue(f, FLEX_STR_SLOT + n);
  }
  const record::CustomValue* GetFlexInetValue(int f, int n) const {
    return FlexColumnValue(f, FLEX_INET_SLOT + n);
  }

  // Flows scanned.
  size_t FlowCount() const { return masks_.size(); }

 private:
  friend FlowScan ScanFlows(std::span<const record::Record> flows);
  friend FlowScan ScanFlows(std::span<const record::FLX> flows);
  explicit FlowScan(size_t flows) : masks_(flows), firsts_(flows) {}
  // Files the flexible columns of the record at position f (each flow in turn from 0): its mask,
  // and the place of each of its columns in its custom list, in slot order, onto columns.
  void file(size_t f, const record::FLX& flow, std::vector<uint32_t>& columns);
  template <typename R>
  static FlowScan scan(std::span<const R> flows);
  // Stops the process for a read outside the batch or the slots.
  void check(int f, int slot) const {
    if (f < 0 || slot < 0 || slot >= FLEX_SLOT_COUNT || size_t(f) >= masks_.size()) {
      outside(f, slot);
    }
  }
  [[noreturn]] void outside(int f, int slot) const;

  std::vector<uint64_t> masks_;              // by flow: bit s for a value of slot s
  std::vector<uint32_t> firsts_;             // by flow: its first value's place in values_
  std::vector<record::CustomValue> values_;  // every flow's values, in flow then slot order
};

// The scan of a batch: for each record, each custom column in list order is looked up in the
// flexible-column mapping; a column without a slot is skipped, a later column of the same slot
// replaces an earlier one. The mapping must be installed (the caller checks
// FlexColumnMappingsAreInitialized first); reading a record's column without it stops the process
// with "Can't call GetFlexColumnMapping without first calling InitializeFlexColumnMappings".
FlowScan ScanFlows(std::span<const record::Record> flows);
FlowScan ScanFlows(std::span<const record::FLX> flows);

}  // namespace flx::tagging
