// The relay stream readers: TcpRec records read back to back from the input until the first
// failure (a record never announces more than it may hold), the forward address of each, and
// the input taken as a relay datagram and as dial-out telemetry headers. A decoded record
// written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proxy/tcprec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace flx::proxy;
  constexpr int32_t MAX = 4096;
  MemorySource src(std::span<const uint8_t>(data, size));
  for (int n = 0; n < 1024; n++) {
    TcpRec r;
    if (r.Decode(src, MAX)) break;
    if (r.RecvAddr.size() < 9 || r.RecvAddr.size() > 47) __builtin_trap();
    if (r.Data.empty() || r.Data.size() > size_t(MAX)) __builtin_trap();
    ForwardAddr(r.RecvAddr, ":20016").Ignore();  // a refused address is an answer too
    std::string again = r.Encoded();
    MemorySource back(std::span(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    TcpRec r2;
    if (r2.Decode(back, MAX) || r2.RecvAddr != r.RecvAddr || r2.Data != r.Data) __builtin_trap();
  }
  bool empty = false;
  auto d = ParseRelayDatagram(std::string_view(reinterpret_cast<const char*>(data), size), ":20016",
                              &empty);
  if (d.ok() && !empty && d->packet.size() != size - RELAY_ADDR_PREFIX) __builtin_trap();
  for (size_t i = 0; i + DIALOUT_HEADER_LEN <= size && i < 64 * DIALOUT_HEADER_LEN;
       i += DIALOUT_HEADER_LEN) {
    uint8_t h[DIALOUT_HEADER_LEN];
    for (size_t j = 0; j < DIALOUT_HEADER_LEN; j++) h[j] = data[i + j];
    DialoutHeader dh = ParseDialoutHeader(h);
    if (dh.refusal == DialoutRefusal::NONE && dh.msgLen > uint32_t(MAX_RELAY_DATA))
      __builtin_trap();
  }
  return 0;
}
