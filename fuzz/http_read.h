// What the fuzz targets of the HTTP listeners share: the bytes of one connection read into
// requests as the shared HTTP server reads them (its head and chunk parsers, its caps).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/listen/http_server.h"

namespace flx::fuzz {

using client::listen::HttpHead;
using client::listen::HttpRequest;
using client::listen::HttpServerOptions;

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
inline bool ReadRequest(Input& in, const HttpServerOptions& o, HttpRequest* req) {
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

}  // namespace flx::fuzz
