// The proxy's HTTP ingest on the bytes of one connection: request lines, queries (sender_id,
// sid), headers (lengths, codings, auth) and bodies, through the server's reading and the ingest
// routes, in memory. The first byte picks the proxy or a relay process. Every body handed on is
// within the cap.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/http_memory.h"
#include "proxy/listener.h"

namespace {

using Server = flx::api::MemoryServer<httplib::Server>;

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Panic};
  Server servers[2];
  size_t forwarded = 0;

  Setup() {
    for (int relay = 0; relay < 2; relay++) {
      flx::proxy::ConfigureIngest(servers[relay], log, relay == 1, relay == 1,
                                  [this](std::string, std::string body, const std::string&,
                                         const std::string&, const std::string& ctype) {
                                    if (body.size() > flx::proxy::MAX_HTTP_BODY || ctype.empty())
                                      std::abort();
                                    forwarded++;
                                  });
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup;  // lives as long as the process: its routes hold references
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out = s->servers[data[0] & 1].Answer(in);
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
