// Test-only access to the process-wide flexible-column mapping (library flx_tagging_testing,
// linked by tests, fuzz targets and benchmarks, never by the agent): each case installs the
// mapping it needs. Replaced tables are kept, so a reader still holding one never sees it freed.
#include <memory>
#include <mutex>
#include <vector>

#include "tagging/flex_columns.h"

namespace flx::tagging {

namespace {
std::mutex retiredMu;
std::vector<std::unique_ptr<const FlexColumnTable>>& retired() {
  static auto* r = new std::vector<std::unique_ptr<const FlexColumnTable>>();
  return *r;
}
void retire(const FlexColumnTable* old) {
  std::lock_guard lk(retiredMu);
  if (old) retired().emplace_back(old);
}
}  // namespace

void FlexColumnMappingsTestHook::Uninstall() {
  retire(FlexColumnMappings::installed_.exchange(nullptr));
}

void FlexColumnMappingsTestHook::Replace(
    const std::vector<std::pair<uint32_t, std::string>>& entries) {
  retire(FlexColumnMappings::installed_.exchange(new FlexColumnTable(entries)));
}

}  // namespace flx::tagging
