// The UDP flow listener's dispatch of received datagrams: relay frames (assembled only from
// senders of this host, for the dial-out queue), control messages (refused from elsewhere) and
// flow. The input is a sequence of datagrams, each a 2-byte length, a selector byte (bit 0: a
// sender of this host or not) and a time step byte, then its bytes. The listener is bound once
// on loopback and never started: the datagrams go straight to its dispatch. Every input starts at
// the same time on the test clock (at most some 7 hours of steps an input), so that no run,
// however long, carries the clock to the end of its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "client/listen/udp_listen.h"
#include "runtime/clock.h"

using namespace flx::client;

namespace {

struct Setup {
  flx::runtime::ManualClock clock;
  flx::runtime::Logger log{flx::runtime::Level::Panic};
  flx::metrics::Registry registry;
  DialoutQueue dialout{64};
  std::unique_ptr<listen::UdpListen> l;
  raw::Peer peers[2];
  const flx::runtime::TimePoint start = clock.Now();

  Setup() {
    listen::UdpListenOptions o;
    o.clientId = "fuzz";
    o.clock = &clock;
    o.isLocal = [](const raw::Peer& p) { return p.port == 1; };
    o.frames.pieceLen = 64;  // frames of a few datagrams within one input
    o.frames.maxFrameLen = 1u << 16;
    o.readBuffer = 0;
    o.registry = &registry;
    auto r = listen::UdpListen::NewUdpListen("127.0.0.1", 0, &dialout, log, o);
    if (!r.ok()) std::abort();
    l = std::move(*r);
    for (int i = 0; i < 2; i++) {
      peers[i].family = 2;
      peers[i].port = static_cast<uint16_t>(i + 1);
      peers[i].addr[0] = 127;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  static std::vector<Packet> out;
  size_t fed = 0, delivered = 0;
  auto drain = [&] {
    for (const Packet& p : out) delivered += p.size();
    out.clear();
    while (s.dialout.TryPop()) {
    }
  };
  // Of what dispatch keeps, only an open frame holds a time, and the last input gave it up.
  s.clock.Set(s.start);
  size_t i = 0;
  for (int n = 0; n < 4096 && i + 4 <= size; n++) {
    size_t len = (size_t(data[i]) << 8) | data[i + 1];
    const raw::Peer& from = s.peers[data[i + 2] & 1];
    s.clock.Advance(std::chrono::milliseconds(data[i + 3] * 20));
    i += 4;
    if (len > size - i) len = size - i;
    if (len > listen::MAX_DATAGRAM) len = listen::MAX_DATAGRAM;
    s.l->Dispatch(std::span<const uint8_t>(data + i, len), from, &out);
    fed += len;
    drain();
    i += len;
  }
  // A frame still open is given up before the next input (a stall, then one empty datagram).
  s.clock.Advance(std::chrono::hours(1));
  s.l->Dispatch({}, s.peers[0], &out);
  drain();
  // Nothing comes out that was not fed.
  if (delivered > fed) std::abort();
  return 0;
}
