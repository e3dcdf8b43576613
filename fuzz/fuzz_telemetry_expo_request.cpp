// Requests to "/expo": the bytes of one connection read as the shared HTTP server reads them
// (with the listener's options: encoded bodies handed on), each request answered by the
// listener's request handling (the path, the content encoding and its decoding under the cap,
// the media type choosing the text or the delimited reader, the body parsed onto the family
// queue). Every answer has a status the server can send; what is queued is converted by the
// listener's own converter into records that are taken off its queue.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_read.h"
#include "lsan_thread_start.h"
#include "process_setup.h"
#include "telemetry/expo/http_listen.h"

namespace {

using namespace flx::telemetry::expo;
using flx::client::listen::HttpAnswer;

struct Setup {
  flx::runtime::Logger log{flx::runtime::Level::Off};
  flx::metrics::Registry registry;
  flx::client::FLXRecordQueue records{1 << 20};
  std::shared_ptr<const flx::flow::CustomColumn> cols = flx::flow::NewCustomColumn(
      {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT64_00", 3}, {"STR00", 4}, {"STR01", 6}});
  std::unique_ptr<HttpListen> listen;
  flx::client::listen::HttpServerOptions server;

  Setup() {
    HttpListenOptions o;
    o.clientId = "1:fuzz:2";
    o.registry = &registry;
    // Small caps keep each input cheap; decoded bodies are held to the same cap.
    o.maxBody = 1u << 16;
    o.limits.maxMetrics = 4096;
    o.limits.maxLabels = 16384;
    auto l = HttpListen::NewHttpListen("127.0.0.1:0", &records, cols.get(), nullptr, log, 1, o);
    if (!l.ok()) __builtin_trap();
    listen = std::move(l.value());
    listen->Start();
    server.maxBody = o.maxBody;
    server.passEncodedBodies = true;
  }
  void Stop() { listen->Stop(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = flx::fuzz::ProcessSetup<Setup>();
  flx::fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  for (int n = 0; n < 8; n++) {  // kept alive: more requests on the same bytes
    flx::client::listen::HttpRequest req;
    if (!flx::fuzz::ReadRequest(in, s->server, &req)) break;
    if (req.path != "/expo") continue;  // answered 404 by the listener
    HttpAnswer a = s->listen->ParseRequest(req);
    if (a.status < 200 || a.status > 599) __builtin_trap();
    if (a.status != 200 && a.body.empty()) __builtin_trap();
  }
  while (s->records.TryPop()) {
  }
  return 0;
}
