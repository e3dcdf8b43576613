// The stateful decoder: the input is split into several datagrams (2-byte big-endian length
// prefixes) decoded in order against one session, so templates of one datagram serve the next.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/decoder.h"

namespace {
struct Touch : flx::netflow::RecordVisitor {
  uint64_t sum = 0;
  void OnRecord(const flx::netflow::RecordView& r) override {
    for (const auto& f : r.scopeFields) sum += f.value.u + f.Bytes().size();
    for (const auto& f : r.fields) sum += f.value.u + f.Bytes().size();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::netflow;
  auto s = session::New({/*maxTemplates=*/64, /*maxPerSource=*/16});
  Decoder d(s.get());
  Message m;
  Touch t;
  size_t pos = 0;
  for (int i = 0; i < 64 && pos + 2 <= size; i++) {
    size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    std::span<const uint8_t> dg(data + pos, n);
    pos += n;
    d.Read(dg, m, (i & 1) ? &t : nullptr).Ignore();  // what was decoded before an error is read
    for (const auto& set : m.v9.DataFlowSets)
      for (const auto& r : set.Records)
        for (const auto& f : r.Fields) t.sum += f.Bytes().size();
    for (const auto& set : m.ipfix.OptionsDataSets)
      for (const auto& r : set.Records)
        for (const auto& f : r.ScopeFields) t.sum += f.Bytes().size();
  }
  return 0;
}
