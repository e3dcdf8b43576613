// One IPFIX message, decoded twice against one session so that its own templates serve its data
// sets on the second pass.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/ipfix.h"
#include "netflow/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::netflow;
  auto s = session::New({64, 64});
  ipfix::Message m;
  std::span<const uint8_t> dg(data, size);
  uint64_t sum = 0;
  for (int pass = 0; pass < 2; pass++) {
    ipfix::Read(dg, s.get(), m).Ignore();  // a refused datagram is an outcome like any other
    for (const auto& set : m.DataSets)
      for (const auto& r : set.Records)
        for (const auto& f : r.Fields) sum += translate::ValueString(f.value).size();
    for (const auto& set : m.OptionsDataSets)
      for (const auto& r : set.Records) {
        for (const auto& f : r.ScopeFields) sum += f.Bytes().size();
        for (const auto& f : r.Fields) sum += f.Bytes().size();
      }
  }
  return sum == 1 ? 1 : 0;
}
