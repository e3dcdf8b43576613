// Relay-frame reassembly: the input is a sequence of datagrams, each as a 2-byte length, a
// selector byte (bit 0: the sender, bit 1: whether it may open a frame) and a time step byte,
// then its bytes. Every byte fed comes out exactly once: as flow (a plain datagram or one
// handed back by a frame given up), inside a complete frame, or still held.
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/raw/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using flx::client::raw::FrameReader;
  constexpr size_t MAX_FRAME = 1u << 16, PIECE = 64;
  FrameReader r(FrameReader::Options{MAX_FRAME, std::chrono::seconds(2), PIECE});
  flx::client::raw::Peer peers[2];
  peers[0].family = 2;
  peers[0].port = 1;
  peers[1].family = 2;
  peers[1].port = 2;
  flx::runtime::TimePoint now{};
  size_t fed = 0, out = 0;
  auto released = [&](const auto& held) {
    for (const auto& d : held) out += d.size();
  };
  size_t i = 0;
  for (int n = 0; n < 4096 && i + 4 <= size; n++) {
    size_t len = (size_t(data[i]) << 8) | data[i + 1];
    const auto& from = peers[data[i + 2] & 1];
    const bool mayStart = (data[i + 2] & 2) != 0;
    now += std::chrono::milliseconds(data[i + 3] * 20);
    i += 4;
    if (len > size - i) len = size - i;
    released(r.Expire(now));
    auto o = r.Feed(std::span<const uint8_t>(data + i, len), from, now, mayStart);
    fed += len;
    released(o.released);
    if (o.kind == FrameReader::Kind::Datagram) out += len;
    if (o.kind == FrameReader::Kind::Frame) {
      if (o.payload.size() > MAX_FRAME + PIECE) __builtin_trap();
      out += o.payload.size() + flx::client::raw::HeaderLen + 1;
    }
    if (r.Buffered() > MAX_FRAME + flx::client::raw::HeaderLen) __builtin_trap();
    i += len;
  }
  if (out + r.Buffered() != fed) __builtin_trap();
  return 0;
}
