// The flow scan of a batch: every record's flexible custom columns filed by flow position and
// slot (flex_columns.h), so that the field indexes and the tag tests read a column with one list
// read instead of walking the record's custom list each time.
//
// Entry 34 * f + s holds the value of flow f's column mapped to slot s, or nothing. The entries
// are handles into the batch's records: a scan is valid only while its batch is neither changed
// nor released. Built by the one task that tags a batch, then only read (by that task and the
// cache's workers at once); it needs no lock.
#pragma once

#include <cstddef>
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
    const size_t i = entry(f, slot);
    return flexColumnValues_[i].IsValid() ? &flexColumnValues_[i] : nullptr;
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
  size_t FlowCount() const { return flexColumnValues_.size() / FLEX_SLOT_COUNT; }

 private:
  friend FlowScan ScanFlows(std::span<const record::Record> flows);
  friend FlowScan ScanFlows(std::span<const record::FLX> flows);
  explicit FlowScan(size_t flows) : flexColumnValues_(flows * FLEX_SLOT_COUNT) {}
  // Files the flexible columns of the record at position f.
  void file(size_t f, const record::FLX& flow);
  size_t entry(int f, int slot) const;

  std::vector<record::CustomValue> flexColumnValues_;
};

// The scan of a batch: for each record, each custom column in list order is looked up in the
// flexible-column mapping; a column without a slot is skipped, a later column of the same slot
// replaces an earlier one. The mapping must be installed (the caller checks
// FlexColumnMappingsAreInitialized first); reading a record's column without it stops the process
// with "Can't call GetFlexColumnMapping without first calling InitializeFlexColumnMappings".
FlowScan ScanFlows(std::span<const record::Record> flows);
FlowScan ScanFlows(std::span<const record::FLX> flows);

}  // namespace flx::tagging
