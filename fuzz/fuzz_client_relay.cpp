// Relay-frame reassembly: the input is a sequence of datagrams, each as a 2-byte length, a
// sender selector byte and a time step byte, then its bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/raw/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flx::client::raw::FrameReader;
  FrameReader r(FrameReader::Options{1u << 16, std::chrono::seconds(2)});
  flx::client::raw::Peer peers[2];
  peers[0].family = 2;
  peers[0].port = 1;
  peers[1].family = 2;
  peers[1].port = 2;
  flx::runtime::TimePoint now{};
  size_t i = 0;
  for (int n = 0; n < 4096 && i + 4 <= size; n++) {
    size_t len = (size_t(data[i]) << 8) | data[i + 1];
    const auto& from = peers[data[i + 2] & 1];
    now += std::chrono::milliseconds(data[i + 3] * 20);
    i += 4;
    if (len > size - i) len = size - i;
    r.Expire(now);
    auto o = r.Feed(std::span<const uint8_t>(data + i, len), from, now);
    if (o.kind == FrameReader::Kind::Frame && o.payload.size() > (1u << 16) + 4096)
      __builtin_trap();
    if (r.Buffered() > (1u << 16) + 9 + 65535) __builtin_trap();
    i += len;
  }
  return 0;
}
