#include "tagging/flow_scan.h"

#include "runtime/format.h"
#include "tagging/stop.h"

namespace flx::tagging {

void FlowScan::outside(int f, int slot) const {
  ConsistencyStop(runtime::Sprintf("flow scan read outside its batch: flow %d, slot %d of %d flows",
                                   f, slot, FlowCount()));
}

void FlowScan::file(size_t f, const record::FLX& flow, std::vector<uint32_t>& columns) {
  firsts_[f] = static_cast<uint32_t>(columns.size());
  const record::Custom_List cols = flow.Custom();
  const uint32_t n = cols.Len();
  if (n == 0) return;
  const FlexColumnTable* table = FlexColumnMappings::Installed();
  // The column of each slot (a later column of a slot replaces an earlier one), then the columns
  // listed in slot order.
  uint32_t colOf[FLEX_SLOT_COUNT];  // read only where mask has the slot's bit
  uint64_t mask = 0;
  for (uint32_t i = 0; i < n; i++) {
    const record::Custom c = cols.At(i);
    int slot;
    if (table != nullptr) {
      slot = table->Slot(c.Id());
    } else {
      auto [s, ok] = GetFlexColumnMapping(c.Id());  // stops: the mapping is not installed
      slot = ok ? s : -1;
    }
    if (slot < 0) continue;
    colOf[slot] = i;
    mask |= uint64_t{1} << slot;
  }
  masks_[f] = mask;
  for (uint64_t m = mask; m != 0; m &= m - 1) columns.push_back(colOf[std::countr_zero(m)]);
}

template <typename R>
FlowScan FlowScan::scan(std::span<const R> flows) {
  FlowScan scan(flows.size());
  // Two passes: the slots and columns of every flow, then the values, once their number is known
  // (a list grown as they came would be copied over and over).
  std::vector<uint32_t> columns;
  columns.reserve(flows.size());
  for (size_t f = 0; f < flows.size(); f++) scan.file(f, flows[f], columns);
  scan.values_.resize(columns.size());
  for (size_t f = 0; f < flows.size(); f++) {
    const size_t first = scan.firsts_[f];
    const size_t end = f + 1 < flows.size() ? scan.firsts_[f + 1] : columns.size();
    if (first == end) continue;
    const record::Custom_List cols = static_cast<const record::FLX&>(flows[f]).Custom();
    for (size_t k = first; k < end; k++) scan.values_[k] = cols.At(columns[k]).Value();
  }
  return scan;
}

FlowScan ScanFlows(std::span<const record::Record> flows) { return FlowScan::scan(flows); }

FlowScan ScanFlows(std::span<const record::FLX> flows) { return FlowScan::scan(flows); }

}  // namespace flx::tagging
