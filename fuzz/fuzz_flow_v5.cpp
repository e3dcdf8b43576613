// The NetFlow v5 adaptor on arbitrary datagrams: the input is split into several datagrams at
// each 2-byte length prefix, all through one adaptor.
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/netflowv5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static flx::runtime::Logger log(flx::runtime::Level::Off);
  static flx::metrics::Registry reg;
  static auto cols = flx::flow::NewCustomColumn({{"dscp", 9}});
  static flx::flow::V5 a(log, "1:fuzz:1", cols, flx::flow::V5Options{&reg, nullptr});
  std::span<const uint8_t> in(data, size);
  for (int i = 0; i < 16 && in.size() >= 2; i++) {
    size_t n = (size_t(in[0]) << 8 | in[1]);
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    auto res = a.Decode(in.first(n), nullptr);
    if (!res.ok && !res.records.empty()) __builtin_trap();
    for (const auto& r : res.records) {
      for (uint32_t k = 0; k < r.Custom().Len(); k++) {
        if (r.Custom().At(k).Id() == 0) __builtin_trap();
      }
    }
    in = in.subspan(n);
  }
  return 0;
}
