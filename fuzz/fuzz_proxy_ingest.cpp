// The proxy's HTTP ingest on the bytes of one connection: request lines, queries (sender_id,
// sid), headers (lengths, codings, auth) and bodies, read as its server reads them (with the
// ingest's options: encoded bodies and unreadable lengths handed to the handler) and answered
// by the ingest's handler. The first byte picks the proxy or a relay process. Every body handed
// on is within the cap and has a content type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_read.h"
#include "proxy/listener.h"

namespace {

using flx::client::listen::HttpAnswer;
using flx::client::listen::HttpServer;

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Panic};
  HttpServer::Handler handlers[2];
  flx::client::listen::HttpServerOptions server;
  size_t forwarded = 0;

  Setup() {
    for (int relay = 0; relay < 2; relay++) {
      handlers[relay] =
          flx::proxy::IngestHandler(log, relay == 1, relay == 1,
                                    [this](std::string, std::string body, const std::string&,
                                           const std::string&, const std::string& ctype) {
                                      if (body.size() > flx::proxy::MAX_HTTP_BODY || ctype.empty())
                                        std::abort();
                                      forwarded++;
                                      return true;
                                    });
    }
    // Small bodies keep each input cheap; gzip bodies are inflated under the full cap.
    server.maxBody = 1u << 16;
    server.passEncodedBodies = true;
    server.passBadLength = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process
  if (size == 0) return 0;
  flx::fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  const HttpServer::Handler& handle = s->handlers[data[0] & 1];
  for (int n = 0; n < 8; n++) {  // kept alive: more requests on the same bytes
    flx::client::listen::HttpRequest req;
    if (!flx::fuzz::ReadRequest(in, s->server, &req)) break;
    HttpAnswer a = handle(req);
    if (a.status < 200 || a.status > 599) std::abort();
  }
  return 0;
}
