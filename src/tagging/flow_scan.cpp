#include "tagging/flow_scan.h"

#include "runtime/format.h"
#include "tagging/stop.h"

namespace flx::tagging {

size_t FlowScan::entry(int f, int slot) const {
  const size_t i = size_t(f) * FLEX_SLOT_COUNT + size_t(slot);
  if (f < 0 || slot < 0 || slot >= FLEX_SLOT_COUNT || i >= flexColumnValues_.size()) {
    ConsistencyStop(runtime::Sprintf(
        "flow scan read outside its batch: flow %d, slot %d of %d flows", f, slot, FlowCount()));
  }
  return i;
}

void FlowScan::file(size_t f, const record::FLX& flow) {
  const record::Custom_List cols = flow.Custom();
  const uint32_t n = cols.Len();
  if (n == 0) return;
  const FlexColumnTable* table = FlexColumnMappings::Installed();
  record::CustomValue* out = flexColumnValues_.data() + f * FLEX_SLOT_COUNT;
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
    out[slot] = c.Value();
  }
}

FlowScan ScanFlows(std::span<const record::Record> flows) {
  FlowScan scan(flows.size());
  for (size_t f = 0; f < flows.size(); f++) scan.file(f, flows[f]);
  return scan;
}

FlowScan ScanFlows(std::span<const record::FLX> flows) {
  FlowScan scan(flows.size());
  for (size_t f = 0; f < flows.size(); f++) scan.file(f, flows[f]);
  return scan;
}

}  // namespace flx::tagging
