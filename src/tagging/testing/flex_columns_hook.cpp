// Test-only access to the process-wide flexible-column mapping (library flx_tagging_testing,
// linked by tests, fuzz targets and benchmarks, never by the agent): each case installs the
// mapping it needs. Replaced tables are kept, so a reader still holding one never sees it freed.
#include <memory>
#include <vector>

#include "runtime/thread_annotations.h"
#include "tagging/flex_columns.h"

namespace flx::tagging {

namespace {
struct Retired {
  runtime::Mutex mu;
  std::vector<std::unique_ptr<const FlexColumnTable>> tables FLX_GUARDED_BY(mu);
};
void retire(const FlexColumnTable* old) {
  static auto* r = new Retired();
  runtime::MutexLock lk(r->mu);
  if (old) r->tables.emplace_back(old);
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
