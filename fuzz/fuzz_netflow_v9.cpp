// One NetFlow v9 datagram, decoded twice against one session so that its own templates serve
// its data flowsets on the second pass.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/netflow9.h"
#include "netflow/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::netflow;
  auto s = session::New({64, 64});
  netflow9::Packet p;
  std::span<const uint8_t> dg(data, size);
  uint64_t sum = 0;
  for (int pass = 0; pass < 2; pass++) {
    netflow9::Read(dg, s.get(), p).Ignore();  // a refused datagram is an outcome like any other
    for (const auto& set : p.DataFlowSets)
      for (const auto& r : set.Records)
        for (const auto& f : r.Fields) sum += translate::ValueString(f.value).size();
    for (const auto& set : p.OptionsDataFlowSets)
      for (const auto& r : set.Records)
        for (const auto& f : r.Fields) sum += f.Bytes().size();
  }
  netflow9::Read(dg, nullptr, p).Ignore();  // the same without a session
  return sum == 1 ? 1 : 0;
}
