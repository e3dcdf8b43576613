// The mvflow receiver on arbitrary post bodies: refused bodies yield nothing, and every record
// that comes out is a copy in a message of its own.
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/mvflow.h"

using namespace flx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static runtime::Logger log(runtime::Level::Off);
  static metrics::Registry registry;
  static flow::EnrichQueue queue(4);
  static flow::MvFlow adaptor(&queue, flow::NewCustomColumn({{"APP_PROTOCOL", 7}}), log,
                              {"1:fuzz:1", &registry});
  flow::ClientFlowControl ctl;
  auto res = adaptor.Decode(std::span<const uint8_t>(data, size), &ctl);
  if (!res.ok && !res.records.empty()) __builtin_trap();
  for (const auto& r : res.records) {
    if (!r.message() || r.Big()) __builtin_trap();
    (void)r.Custom().Len();
  }
  while (queue.TryPop()) {
  }
  return 0;
}
