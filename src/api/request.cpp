#include "api/request.h"

#include "runtime/format.h"
#include "runtime/http_client.h"
#include "runtime/url.h"

namespace flx::api {

runtime::Error CheckProxyURL(const std::string& proxy) {
  return runtime::http::ParseURL(proxy).error();
}

runtime::Result<HttpReply> DoRequest(const HttpRequest& r) {
  const std::string masked = runtime::MaskURL(r.url);
  for (const std::string& h : r.headers)
    if (!runtime::http::HeaderSafe(h))
      return runtime::Errorf("invalid characters in a request header for %s", masked);
  runtime::http::Request req;
  req.method = r.method;
  req.url = r.url;
  req.headers = r.headers;
  req.body = r.body;
  req.transport.proxy = r.proxy;
  req.transport.connect_timeout = r.connect_timeout;
  req.transport.timeout = r.timeout;
  req.max_reply_bytes = r.max_reply_bytes;
  runtime::http::Reply reply = runtime::http::Do(req);
  if (reply.too_long)
    return runtime::Errorf("%s %q: reply longer than %d bytes", r.method, masked,
                           r.max_reply_bytes);
  if (!reply.ok()) return runtime::http::RequestError(r.method, r.url, reply);
  return HttpReply{reply.status, std::move(reply.body)};
}

}  // namespace flx::api
