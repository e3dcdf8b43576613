// The mvflow HTTP listener on the bytes of one connection: the server's reading of the request
// head (request line, query, headers, framing, chunk sizes) and the listener's handling of what
// it read (sender id, control headers, the batch). The first byte picks the sender (bit 0: an
// address of this host); the rest is what the connection carries. The listener is bound once
// on loopback; requests reach its handler straight, and what it queues is drained per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/listen/http_listen.h"
#include "http_read.h"

using namespace flx::client;
using namespace flx::client::listen;

namespace {

constexpr size_t MAX_BODY = 1u << 16;

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Panic};
  flx::metrics::Registry registry;
  DialoutQueue dialout{64};
  RawQueue raw{64};
  HttpServerOptions server;
  std::unique_ptr<HttpListen> l;

  Setup() {
    HttpListenOptions o;
    o.clientId = "fuzz";
    o.isLocal = [](const raw::Peer& p) { return p.port == 1; };
    o.maxBody = MAX_BODY;
    o.registry = &registry;
    auto r = HttpListen::NewHttpListen("127.0.0.1", 0, &dialout, log, o);
    if (!r.ok()) std::abort();
    l = std::move(*r);
    l->Start(&raw);
    server = o.server;
    server.maxBody = MAX_BODY;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size == 0) return 0;
  flx::fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  raw::Peer peer;
  peer.family = 2;
  peer.port = (data[0] & 1) ? 1 : 2;
  for (int n = 0; n < 8; n++) {  // kept alive: more requests on the same bytes
    HttpRequest req;
    req.peer = peer;
    if (!flx::fuzz::ReadRequest(in, s.server, &req)) break;
    (void)req.Param("sender_id");
    HttpAnswer a = s.l->Handle(req);
    if (a.status < 200 || a.status > 599) std::abort();
    while (s.raw.TryPop()) {
    }
    while (s.dialout.TryPop()) {
    }
  }
  return 0;
}
