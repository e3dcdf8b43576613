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

// The connection's bytes, a line (up to "\n", a "\r" before it dropped) or a run at a time.
struct Input {
  std::string_view rest;
  bool Line(std::string_view* out, size_t max) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos || lf > max) return false;
    *out = rest.substr(0, lf > 0 && rest[lf - 1] == '\r' ? lf - 1 : lf);
    rest.remove_prefix(lf + 1);
    return true;
  }
  bool Take(size_t n, std::string* out) {
    if (n > rest.size()) return false;
    out->append(rest.substr(0, n));
    rest.remove_prefix(n);
    return true;
  }
};

// One request read as the server reads it; false when the server would refuse it or the bytes
// run out.
bool readRequest(Input& in, const HttpServerOptions& o, HttpRequest* req) {
  HttpHead head;
  std::string_view line;
  size_t headerBytes = 0;
  auto next = [&] {
    if (!in.Line(&line, o.maxHeader)) return false;
    headerBytes += line.size() + 2;
    return headerBytes <= o.maxHeader;
  };
  bool gotLine = false;
  for (int i = 0; i < 4 && !gotLine; i++) {
    if (!next()) return false;
    gotLine = !line.empty();
  }
  if (!gotLine || !ParseRequestLine(line, req, &head)) return false;
  for (;;) {
    if (!next()) return false;
    if (line.empty()) break;
    if (!ParseHeaderLine(line, o, req, &head)) return false;
  }
  if (!ParseFraming(*req, o, &head)) {
    if (head.status < 400 || head.why.empty()) std::abort();
    return false;
  }
  if (head.haveLength) return in.Take(static_cast<size_t>(head.length), &req->body);
  if (!head.chunked) return true;
  for (;;) {
    uint64_t n = 0;
    if (!in.Line(&line, 1024) || !ParseChunkSize(line, o.maxBody - req->body.size(), &n, &head))
      return false;
    if (n == 0) break;
    std::string_view crlf;
    if (!in.Take(static_cast<size_t>(n), &req->body) || !in.Line(&crlf, 2) || !crlf.empty())
      return false;
  }
  if (req->body.size() > o.maxBody) std::abort();
  for (;;) {
    if (!next()) return false;
    if (line.empty()) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size == 0) return 0;
  Input in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  raw::Peer peer;
  peer.family = 2;
  peer.port = (data[0] & 1) ? 1 : 2;
  for (int n = 0; n < 8; n++) {  // kept alive: more requests on the same bytes
    HttpRequest req;
    req.peer = peer;
    if (!readRequest(in, s.server, &req)) break;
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
