// One sampled packet header: the first byte picks the header protocol, the rest is the header,
// copied to a buffer of exactly its size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sflow/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> hdr(data + 1, data + size);
  flx::sflow::SFSample s;
  s.headerProtocol = data[0] % 20;
  s.header = hdr.data();
  s.headerLen = int32_t(hdr.size());
  flx::sflow::QuietSFlowCallbacks q;
  flx::sflow::sflow_decode_header(s, q, std::span<const uint8_t>(data, size));
  return s.gotIPV4 && s.gotIPV6 ? 1 : 0;
}
