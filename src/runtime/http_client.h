// Outgoing HTTP requests: one request description (method, URL, header lines, body, time-outs,
// TLS files and verification, outbound proxy, redirects, a bounded reply) sent over libcurl,
// either on a fresh handle (Do) or on one kept with its connections from request to request
// (HttpClient). Error texts name URLs masked (MaskURL). This header stays free of libcurl's; the
// one caller that drives libcurl's handles itself (the flow post path) sets them up through
// http_curl.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace flx::runtime::http {

// How a request reaches its server: what a handle keeps from one request to the next.
struct Transport {
  // The outbound proxy: "" goes direct (and keeps libcurl from reading the proxy environment
  // variables); unset leaves the environment's choice to libcurl.
  std::optional<std::string> proxy = std::string();
  bool no_proxy = false;                         // never through a proxy (libcurl's NOPROXY "*")
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  std::chrono::milliseconds timeout{0};          // the whole request; 0: none
  std::chrono::seconds stall_time{0};  // fails a transfer below 1 byte/s this long; 0: never
  std::chrono::seconds keepalive{0};   // TCP keep-alive idle time and interval; 0: none
  // A kept connection older than this is not reused; 0: libcurl's own limit.
  std::chrono::seconds max_conn_age{0};
  std::string ca_file;    // "" : the system's roots
  std::string cert_file;  // client certificate ("" none)
  std::string key_file;
  bool clear_ca_path = false;  // the CA file alone, not libcurl's CA directory as well
  bool verify = true;          // the server's certificate and name are checked
  int max_redirects = 0;       // redirects followed (0: none; the reply is the 3xx)
  bool http11 = false;         // HTTP/1.1 only
  long upload_buffer = 0;      // libcurl's upload buffer in bytes (0: its own)
};

struct Request {
  std::string method = "GET";  // "GET" sends no body unless one is given
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name;" sends the header empty
  std::string_view body;             // kept alive by the caller until the request ends
  std::string user_agent;            // "" : no User-Agent header of libcurl's
  Transport transport;
  size_t max_reply_bytes = 64u << 20;  // the body is kept up to this; beyond it the request fails
  bool keep_body = true;               // false: the reply body is read and dropped
  bool cert_info = false;              // Reply::certificates filled on https
  // Asked with the address connected to, before the request is sent: false ends the request.
  std::function<bool(std::string_view ip)> allow_peer;
  // Each header line of the reply as it arrives (with its line end; the empty line ends the
  // head): false ends the request there.
  std::function<bool(std::string_view line)> on_header;
  // Asked now and then while the request runs: true ends it.
  std::function<bool()> cancel;
};

struct Reply {
  long status = 0;
  std::string body;
  // When the exchange failed: libcurl's text for it (its error buffer, else the text of its
  // code), URLs masked; code_text is the code's own text. Empty when the exchange completed.
  std::string failure;
  std::string code_text;
  bool too_long = false;     // the body passed max_reply_bytes
  bool aborted = false;      // allow_peer, on_header or cancel ended the request
  std::string redirect_url;  // where a 3xx points (not followed)
  std::string scheme;        // of the last URL reached, lower case ("https")
  long retry_after = 0;      // seconds, from a Retry-After header (0: none)
  // With cert_info on https: the PEM text of each certificate of the server's chain.
  std::vector<std::string> certificates;

  bool ok() const { return failure.empty(); }
};

// The request on a fresh handle (its connection closed at the end).
Reply Do(const Request& r);

// "<verb> "<masked url>": <failure>", the error text of a failed exchange.
Error RequestError(std::string_view verb, std::string_view url, const Reply& reply);

// A handle kept from request to request, so that its connections are reused. Not for use by
// several threads at once.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool ok() const { return handle_ != nullptr; }  // false: no handle could be made
  Reply Do(const Request& r);

 private:
  void* handle_ = nullptr;
};

// The parts of a URL as libcurl reads it.
struct URLParts {
  std::string scheme;
  std::string host;
};
struct URLOptions {
  bool any_scheme = false;    // schemes libcurl does not speak are accepted
  bool guess_scheme = false;  // a URL without one gets one guessed ("host:3128")
};
// The error reads "parse "<masked url>": <libcurl's text>".
Result<URLParts> ParseURL(std::string_view url, URLOptions o = {});

// Whether the URL's scheme is https (in any case).
bool IsHTTPS(std::string_view url);

// Whether a header value can stand in a header line (no CR, LF or NUL).
bool HeaderSafe(std::string_view v);

}  // namespace flx::runtime::http
